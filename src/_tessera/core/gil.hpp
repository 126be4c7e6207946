// Scoped guards for the interpreter lock.
#pragma once

#include <Python.h>

namespace tessera {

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
    PyEval_RestoreThread(state_);
    struct Again {
      PyThreadState** s;
      ~Again() { *s = PyEval_SaveThread(); }
    } again{&state_};
    return f();
  }

 private:
  PyThreadState* state_;
};

}  // namespace tessera
