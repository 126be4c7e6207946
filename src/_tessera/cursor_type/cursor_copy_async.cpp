// The steps of a COPY on an asynchronous connection, driven by an event loop one
// non-blocking libpq call at a time: _copy_start(), _copy_read(), _copy_write(),
// _copy_flush(), _copy_end().
#include "cursor_type/cursor_copy_async.hpp"

#include <climits>

#include "connection/connection.hpp"
#include "connection/guards.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "cursor/cursor.hpp"
#include "cursor_type/cursor_execute.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

namespace {

constexpr const char* not_async = "%s can only be used on asynchronous connections";
constexpr const char* not_copy_in = "the cursor is not in the data phase of a COPY FROM STDIN";
constexpr const char* not_copy_out = "the cursor is not in the data phase of a COPY TO STDOUT";

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// Every step but the first: the cursor holds the COPY result of the given status, on an
// open asynchronous connection. Non-blocking calls only, so no mutex, as for poll(): a
// close() from another thread needs the interpreter lock this code holds.
bool copy_phase_checks(CursorObject* self, ExecStatusType wanted, const char* message) {
  if (!curs_check_open(self)) return false;
  ConnectionObject* conn = curs_conn(self);
  if (!conn_check_open(conn)) return false;
  if (!self->copy_async || !self->pgres || PQresultStatus(self->pgres.get()) != wanted) {
    PyErr_SetString(exc::ProgrammingError, message);
    return false;
  }
  return true;
}

PyObject* copy_failed(ConnectionObject* conn) {
  if (PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
  PyErr_SetString(exc::OperationalError, PQerrorMessage(conn->pgconn));
  return nullptr;
}

// The data phase is over: the final result is read by poll() and handed to this cursor,
// which handles it as any statement's (rowcount and status, or the server's error).
PyObject* copy_await_final(CursorObject* self, int async_status) {
  ConnectionObject* conn = curs_conn(self);
  Ref weak = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(self), nullptr));
  if (!weak) return nullptr;
  // copy_async stays set: a further COPY in the same statement text gets its own data
  // phase instead of the blocking loops.
  self->pgres.reset();
  conn_set_result(conn, PgResult());
  conn->async_status = async_status;
  conn->async_cursor = std::move(weak);
  Py_RETURN_TRUE;
}

}  // namespace

PyObject* tess_curs_copy_start(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* sql;
  if (!PyArg_ParseTuple(args, "O", &sql)) return nullptr;
  if (!curs_check_open(self)) return nullptr;
  if (curs_conn(self)->async != 1) {
    PyErr_Format(exc::ProgrammingError, not_async, "_copy_start");
    return nullptr;
  }
  if (!curs_check_async(self, "_copy_start") || !curs_check_not_prepared(self, "_copy_start")) {
    return nullptr;
  }
  // The result of a COPY statement stays on the cursor instead of going to the blocking
  // transfer loops; any other result is handled as execute() would. COPY goes as text
  // whatever the cursor's `binary`, as the blocking copy methods send it.
  self->copy_async = 1;
  if (curs_execute(self, sql, Py_None, 1, 0, ResultFormat::text) < 0) {
    self->copy_async = 0;
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* tess_curs_copy_phase(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  long phase = 0;
  if (self->copy_async && self->pgres) {
    const ExecStatusType status = PQresultStatus(self->pgres.get());
    phase = status == PGRES_COPY_IN ? 1 : status == PGRES_COPY_OUT ? 2 : 0;
  }
  return PyLong_FromLong(phase);
}

PyObject* tess_curs_copy_read(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (!copy_phase_checks(self, PGRES_COPY_OUT, not_copy_out)) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  if (PQconsumeInput(conn->pgconn) == 0) return copy_failed(conn);
  char* buffer = nullptr;
  const int n = PQgetCopyData(conn->pgconn, &buffer, 1);
  if (n > 0) {
    PgMem owned(buffer);
    return PyBytes_FromStringAndSize(buffer, n);
  }
  if (n == 0) Py_RETURN_NONE;
  if (n == -1) return copy_await_final(self, ASYNC_READ);
  return copy_failed(conn);
}

PyObject* tess_curs_copy_write(PyObject* obj, PyObject* arg) {
  CursorObject* self = as_curs(obj);
  if (!copy_phase_checks(self, PGRES_COPY_IN, not_copy_in)) return nullptr;
  if (!PyBytes_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "the COPY data must be bytes, got %s", Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  const Py_ssize_t length = PyBytes_GET_SIZE(arg);
  if (length > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "a COPY data chunk must be shorter than 2 GiB");
    return nullptr;
  }
  ConnectionObject* conn = curs_conn(self);
  const int queued = PQputCopyData(conn->pgconn, PyBytes_AS_STRING(arg), static_cast<int>(length));
  if (queued == 1) Py_RETURN_TRUE;
  if (queued == 0) Py_RETURN_FALSE;
  return copy_failed(conn);
}

PyObject* tess_curs_copy_flush(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (!copy_phase_checks(self, PGRES_COPY_IN, not_copy_in)) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  const int flushed = PQflush(conn->pgconn);
  if (flushed == 0) Py_RETURN_FALSE;
  if (flushed == 1) Py_RETURN_TRUE;
  return copy_failed(conn);
}

PyObject* tess_curs_copy_end(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  const char* error = nullptr;
  if (!PyArg_ParseTuple(args, "|z", &error)) return nullptr;
  if (!copy_phase_checks(self, PGRES_COPY_IN, not_copy_in)) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  const int queued = PQputCopyEnd(conn->pgconn, error);
  if (queued == 1) return copy_await_final(self, ASYNC_WRITE);
  if (queued == 0) Py_RETURN_FALSE;
  return copy_failed(conn);
}

}  // namespace tessera
