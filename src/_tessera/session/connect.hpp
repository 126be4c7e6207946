// Opening a connection: blocking and asynchronous connecting, setup and polling.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"

namespace tessera {

// Opens the libpq connection with `dsn` (the caller's string, password included).
// Blocking mode waits with the interpreter lock released. On failure `closed` is 2.
// Returns 0, or -1 with an exception set.
int conn_connect(ConnectionObject* self, const char* dsn, long async);

// Post-connection setup of a blocking connection (also used by reset()). Takes `lock`
// with the interpreter lock released. Returns 0, or -1 with an exception set.
int conn_setup(ConnectionObject* self);

// Advances connecting, or a running asynchronous command, without blocking. Returns a
// POLL_* value; POLL_ERROR normally with an exception set.
int conn_poll(ConnectionObject* self);

// connection.poll()
PyObject* tess_conn_poll(PyObject* self, PyObject*);

}  // namespace tessera
