// The connection's two-phase commit methods.
#pragma once

#include <Python.h>

namespace tessera {

// connection.xid(format_id, gtrid, bqual): a new Xid, once the server can take it.
PyObject* tess_conn_xid(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
