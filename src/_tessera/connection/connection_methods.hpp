// Connection methods that report libpq's view of the connection.
#pragma once

#include <Python.h>

namespace tessera {

// connection.get_parameter_status(parameter): the value the server reported, or None.
PyObject* tess_conn_get_parameter_status(PyObject* self, PyObject* args);

// connection.fileno(): the socket, for select() loops and wait callbacks.
PyObject* tess_conn_fileno(PyObject* self, PyObject*);

}  // namespace tessera
