// Choosing the exception class for a SQLSTATE code.
#pragma once

#include <Python.h>

namespace tessera {

// Creates one class per known SQLSTATE (once per process), the module's
// `sqlstate_errors` dict and their names on tessera2.errors. Returns 0 or -1.
int sqlstate_errors_init(PyObject* module);

// The DB-API class of the base rule for `code`. Never fails; borrowed.
PyObject* sqlstate_base_exception(const char* code) noexcept;

// The class to raise for `code`: the entry of the module's `sqlstate_errors` dict when
// it has one, else the base rule. Never fails; borrowed.
PyObject* sqlstate_exception(const char* code) noexcept;

}  // namespace tessera
