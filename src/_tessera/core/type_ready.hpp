// Readying the module's static types.
#pragma once

#include <Python.h>

namespace tessera {

// Sets the metatype to `type` and readies the static type. Returns 0 or -1.
inline int ready_static_type(PyTypeObject& t) {
  Py_SET_TYPE(&t, &PyType_Type);
  return PyType_Ready(&t);
}

}  // namespace tessera
