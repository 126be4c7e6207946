// Connection methods that report libpq's view of the connection.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/ref.hpp"

namespace tessera {

// connection.get_parameter_status(parameter): the value the server reported, or None.
PyObject* tess_conn_get_parameter_status(PyObject* self, PyObject* args);

// connection.fileno(): the socket, for select() loops and wait callbacks.
PyObject* tess_conn_fileno(PyObject* self, PyObject*);

// connection.cancel(): asks the server to cancel the command running on the connection.
PyObject* tess_conn_cancel(PyObject* self, PyObject*);

// connection.isexecuting()
PyObject* tess_conn_isexecuting(PyObject* self, PyObject*);

// connection.get_transaction_status(): libpq's PQTRANS_* value.
PyObject* tess_conn_get_transaction_status(PyObject* self, PyObject*);

// connection.get_dsn_parameters(): the effective parameters, without the password.
PyObject* tess_conn_get_dsn_parameters(PyObject* self, PyObject*);

// connection.get_backend_pid()
PyObject* tess_conn_get_backend_pid(PyObject* self, PyObject*);

// connection.get_native_connection(): the libpq handle in a capsule.
PyObject* tess_conn_get_native_connection(PyObject* self, PyObject*);

// connection.pgconn_ptr: the libpq handle's address, or None.
PyObject* tess_conn_get_pgconn_ptr(PyObject* self, void*);

// A dict of the effective parameters of a live connection, password left out; also
// behind ConnectionInfo.dsn_parameters. New reference.
Ref conn_dsn_parameters(ConnectionObject* self);

}  // namespace tessera
