// The connection's two-phase commit methods.
#pragma once

#include <Python.h>

namespace tessera {

// The methods, for the connection's method table. New references, or null with an
// exception set.
PyObject* tess_conn_xid(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_conn_tpc_begin(PyObject* self, PyObject* args);
PyObject* tess_conn_tpc_prepare(PyObject* self, PyObject*);
PyObject* tess_conn_tpc_commit(PyObject* self, PyObject* args);
PyObject* tess_conn_tpc_rollback(PyObject* self, PyObject* args);
PyObject* tess_conn_tpc_recover(PyObject* self, PyObject*);

}  // namespace tessera
