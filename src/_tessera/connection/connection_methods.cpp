// Accessors of the libpq connection: parameter status and socket.
#include "connection/connection_methods.hpp"

#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "core/gil.hpp"
#include "core/text.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

PyObject* tess_conn_get_parameter_status(PyObject* obj, PyObject* args) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  const char* param;
  if (!PyArg_ParseTuple(args, "s", &param)) return nullptr;
  const char* value = PQparameterStatus(self->pgconn, param);
  if (!value) Py_RETURN_NONE;
  return conn_text_from_chars(self, value).release();
}

PyObject* tess_conn_fileno(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  return PyLong_FromLong(PQsocket(self->pgconn));
}

PyObject* tess_conn_cancel(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  if (!conn_check_not_prepared(self, "cancel")) return nullptr;
  if (self->status != CONN_STATUS_READY && self->status != CONN_STATUS_BEGIN) {
    PyErr_SetString(exc::OperationalError, "asynchronous connection attempt underway");
    return nullptr;
  }
  // No lock: this is meant to interrupt the command another thread is running while it
  // holds the lock. PQcancel opens a connection of its own and waits for the server, so
  // the interpreter lock is released meanwhile; the cancel key lives as long as the
  // object, which the call keeps alive.
  char errbuf[256];
  int ok;
  {
    GilRelease nogil;
    ok = PQcancel(self->cancel_key.get(), errbuf, sizeof(errbuf));
  }
  if (!ok) {
    PyErr_SetString(exc::OperationalError, errbuf);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* tess_conn_isexecuting(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (self->async != 1) Py_RETURN_FALSE;
  if (self->status != CONN_STATUS_READY || self->async_cursor) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* tess_conn_get_transaction_status(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  return PyLong_FromLong(PQtransactionStatus(self->pgconn));
}

Ref conn_dsn_parameters(ConnectionObject* self) {
  if (!conn_check_open(self)) return Ref();
  PgConninfo options(PQconninfo(self->pgconn));
  if (!options) {
    PyErr_NoMemory();
    return Ref();
  }
  return tess_dict_from_conninfo(options.get(), false);
}

PyObject* tess_conn_get_dsn_parameters(PyObject* obj, PyObject*) {
  return conn_dsn_parameters(reinterpret_cast<ConnectionObject*>(obj)).release();
}

PyObject* tess_conn_get_backend_pid(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  return PyLong_FromLong(PQbackendPID(self->pgconn));
}

PyObject* tess_conn_get_native_connection(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  // No destructor: the capsule does not own the handle, nor keep the connection alive.
  return PyCapsule_New(self->pgconn, "tessera2.connection.native_connection", nullptr);
}

PyObject* tess_conn_get_pgconn_ptr(PyObject* obj, void*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!self->pgconn) Py_RETURN_NONE;
  return PyLong_FromVoidPtr(self->pgconn);
}

}  // namespace tessera
