// Two-phase commit on a connection.
#include "notifications/tpc.hpp"

#include "connection/connection.hpp"
#include "errors/exceptions.hpp"
#include "notifications/xid.hpp"

namespace tessera {

namespace {

// Servers before 8.1 have no PREPARE TRANSACTION.
bool conn_check_tpc_supported(ConnectionObject* self) {
  // The version is libpq's integer form: 8.1.0 is 80100 and passes, 8.0.2 is 80002 and is refused.
  if (self->server_version < 80100) {
    PyErr_Format(exc::NotSupportedError, "server version %d: two-phase transactions not supported",
                 self->server_version);
    return false;
  }
  return true;
}

}  // namespace

// Tests for a closed connection first, then the server version, and hands the arguments unchanged
// to the Xid constructor, which validates them.
PyObject* tess_conn_xid(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (self->closed >= 1) {
    PyErr_SetString(exc::InterfaceError, "connection already closed");
    return nullptr;
  }
  if (!conn_check_tpc_supported(self)) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(&XidType), args, kwargs);
}

}  // namespace tessera
