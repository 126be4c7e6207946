// connection.set_client_encoding(): the command, then the codecs.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"

namespace tessera {

// Changes the session's client encoding (rolling back an open transaction first) and
// then the codecs. Blocks with the interpreter lock released. Returns 0 or -1.
int conn_set_client_encoding(ConnectionObject* self, const char* pgenc);

// connection.set_client_encoding(encoding)
PyObject* tess_conn_set_client_encoding(PyObject* self, PyObject* args);

}  // namespace tessera
