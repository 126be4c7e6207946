// Accessors of the libpq connection: parameter status and socket.
#include "connection/connection_methods.hpp"

#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"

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

}  // namespace tessera
