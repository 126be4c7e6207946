// Scoped guards for the interpreter lock.
#pragma once

#include <Python.h>

namespace tessera {

// Takes the interpreter lock back from the thread state saved in `state`, runs f(),
// and releases the lock again, storing the new saved state in `state`.
template <typename F>
decltype(auto) with_gil_from(PyThreadState*& state, F&& f) {
  PyEval_RestoreThread(state);
  struct Again {
    PyThreadState*& s;
    ~Again() { s = PyEval_SaveThread(); }
  } again{state};
  return f();
}

// Releases the interpreter lock for the scope. with_gil() takes it back for a nested
// stretch that must touch Python objects.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

  template <typename F>
  decltype(auto) with_gil(F&& f) {
    return with_gil_from(state_, static_cast<F&&>(f));
  }

 private:
  PyThreadState* state_;
};

}  // namespace tessera
