// The cursor's type object, guards, result-state reset, cast context and recording errors.
#include "connection/connection.hpp"
#include "cursor/cursor.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

PyTypeObject CursorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool curs_check_connection(CursorObject* c) {
  if (!c->connection) {
    PyErr_SetString(exc::InterfaceError, "the cursor has no connection");
    return false;
  }
  return true;
}

bool curs_check_closed(CursorObject* c) {
  if (c->closed || curs_conn(c)->closed) {
    PyErr_SetString(exc::InterfaceError, "cursor already closed");
    return false;
  }
  return true;
}

bool curs_check_async(CursorObject* c, const char* method) {
  ConnectionObject* conn = curs_conn(c);
  // On a blocking connection the mark means an operation runs through the wait
  // callback. Only its own thread (and the tasks its callback switches to) must be
  // refused: waiting for `lock` there would never end. Other threads wait for it.
  if (conn->async_cursor && (conn->async == 1 || tess_callback_running_here(conn))) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used while an asynchronous query is underway",
                 method);
    return false;
  }
  return true;
}

bool curs_check_not_prepared(CursorObject* c, const char* method) {
  if (curs_conn(c)->status == CONN_STATUS_PREPARED) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used with a prepared two-phase transaction",
                 method);
    return false;
  }
  return true;
}

bool curs_check_mark(CursorObject* c) {
  if (!c->withhold && c->transaction_mark != curs_conn(c)->transaction_mark) {
    PyErr_SetString(exc::ProgrammingError, "named cursor isn't valid anymore");
    return false;
  }
  return true;
}

bool curs_cast_context_of(PyObject* obj, CastContext& out) noexcept {
  if (!is_cursor(obj)) return false;
  out = curs_cast_context(reinterpret_cast<CursorObject*>(obj));
  return true;
}

void curs_reset_state(CursorObject* c) noexcept {
  c->no_results = 1;
  c->rowcount = -1;
  c->rownumber = 0;
  c->description.reset();
  c->column_casts.reset();
}

Ref tess_make_error(PyObject* exc, PyObject* cursor, const char* msg) {
  // Messages from the server are shown with the codec of the cursor's connection.
  ConnectionObject* conn =
      cursor && is_cursor(cursor) ? curs_conn(reinterpret_cast<CursorObject*>(cursor)) : nullptr;
  return tess_make_error_decoded(exc, cursor, msg, conn ? conn->codec_decoder.get() : nullptr);
}

void tess_set_error(PyObject* exc, PyObject* cursor, const char* msg) {
  Ref instance = tess_make_error(exc, cursor, msg);
  if (instance) PyErr_SetObject(exc, instance.get());
}

}  // namespace tessera
