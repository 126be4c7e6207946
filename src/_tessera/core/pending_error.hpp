// PendingError: the pending Python exception set aside for a while.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace tessera {

// Takes the pending exception (if any) off the interpreter, so that other calls can
// run before it is raised again with restore() or dropped with the object.
// Interpreter lock held.
class PendingError {
 public:
  PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  // The exception instance (borrowed), null when none was pending.
  PyObject* value() const noexcept { return value_.get(); }

  // Raises the exception again, replacing whatever is pending; nothing when none was.
  void restore() noexcept {
    if (!value_) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  Ref type_;
  Ref traceback_;
#endif
  Ref value_;
};

}  // namespace tessera
