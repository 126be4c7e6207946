// LockedSection: the connection mutex held with the interpreter lock released.
#pragma once

#include <Python.h>
#include <pthread.h>

#include "connection/connection.hpp"
#include "core/gil.hpp"

namespace tessera {

// Releases the interpreter lock, then takes the connection's `lock`; on leaving, the
// `lock` is released before the interpreter lock is taken back. No thread therefore
// ever waits for `lock` while holding the interpreter lock. Functions named *_locked
// take the section as a parameter, so the call site shows that the lock is held.
class LockedSection {
 public:
  explicit LockedSection(ConnectionObject* conn) noexcept
      : conn_(conn), state_(PyEval_SaveThread()) {
    pthread_mutex_lock(&conn_->lock);
  }
  LockedSection(const LockedSection&) = delete;
  LockedSection& operator=(const LockedSection&) = delete;
  ~LockedSection() { leave(); }

  // Releases `lock` and takes the interpreter lock back before the scope ends.
  void leave() noexcept {
    if (!state_) return;
    pthread_mutex_unlock(&conn_->lock);
    PyEval_RestoreThread(state_);
    state_ = nullptr;
  }

  // Runs f() with the interpreter lock held and `lock` still held: for the short
  // stretches that touch Python objects (delivering notices, setting errors).
  template <typename F>
  decltype(auto) with_gil(F&& f) {
    return with_gil_from(state_, static_cast<F&&>(f));
  }

  ConnectionObject* conn() const noexcept { return conn_; }

 private:
  ConnectionObject* conn_;
  PyThreadState* state_;
};

}  // namespace tessera
