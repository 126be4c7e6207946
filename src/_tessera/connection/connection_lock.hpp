// LockedSection: the connection mutex held with the interpreter lock released.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <atomic>

#include "connection/connection.hpp"
#include "core/gil.hpp"

namespace tessera {

// Releases the interpreter lock, then takes the connection's `lock`; on leaving, the
// `lock` is released before the interpreter lock is taken back. No thread therefore
// ever waits for `lock` while holding the interpreter lock. Functions named *_locked
// take the section as a parameter, so the call site shows that the lock is held.
// True when this thread holds the connection's `lock` (inside a LockedSection).
inline bool conn_lock_held_here(const ConnectionObject* conn) noexcept {
  return pthread_equal(conn->lock_owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

class LockedSection {
 public:
  explicit LockedSection(ConnectionObject* conn) noexcept : conn_(conn), state_(gil_save()) {
    pthread_mutex_lock(&conn_->lock);
    conn_->lock_owner.store(pthread_self(), std::memory_order_relaxed);
  }
  LockedSection(const LockedSection&) = delete;
  LockedSection& operator=(const LockedSection&) = delete;
  ~LockedSection() { leave(); }

  // Releases `lock` and takes the interpreter lock back before the scope ends.
  void leave() noexcept {
    if (!state_) return;
    conn_->lock_owner.store(pthread_t{}, std::memory_order_relaxed);
    pthread_mutex_unlock(&conn_->lock);
    gil_restore(state_);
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
