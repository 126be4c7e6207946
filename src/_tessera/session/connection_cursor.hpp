// connection.cursor(): choosing the factory and making a cursor.
#pragma once

#include <Python.h>

namespace tessera {

// connection.cursor(name=None, cursor_factory=None, withhold=False, scrollable=None).
// New reference, or null with an exception set.
PyObject* tess_conn_cursor(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
