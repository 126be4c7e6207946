// Raising for failed commands: class by SQLSTATE, message without severity prefix.
#include "execution/raise.hpp"

#include <cstring>

#include "connection/encoding.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "errors/sqlstate.hpp"

namespace tessera {

namespace {

// The message without its "ERROR:  " (or FATAL, PANIC) prefix; exactly 8 bytes stay.
const char* strip_severity(const char* msg) {
  if (std::strlen(msg) > 8 &&
      (std::strncmp(msg, "ERROR:  ", 8) == 0 || std::strncmp(msg, "FATAL:  ", 8) == 0 ||
       std::strncmp(msg, "PANIC:  ", 8) == 0)) {
    return msg + 8;
  }
  return msg;
}

// Decoded text for the exception's fields; a failure is reported and left out.
Ref field_text(ConnectionObject* conn, const char* text) {
  if (!text) return Ref();
  Ref value = conn_text_from_chars(conn, text);
  if (!value) {
    PyErr_Print();
  }
  return value;
}

}  // namespace

void pq_raise(ConnectionObject* conn, PyObject* cursor, PgResult* slot) {
  if (!conn) {
    PyErr_SetString(exc::DatabaseError, "tessera went psychotic and raised a null error");
    return;
  }
  PyObject* cls = nullptr;
  if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) {
    conn->closed = 2;
    cls = exc::OperationalError;
  }

  const char* err = nullptr;
  const char* code = nullptr;
  PGresult* result = slot ? slot->get() : nullptr;
  if (result) err = PQresultErrorMessage(result);
  if (err && *err == '\0' && result) {
    PyErr_Format(exc::DatabaseError, "error with status %s and no message from the libpq",
                 PQresStatus(PQresultStatus(result)));
    return;
  }
  if (result && err) {
    code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (code) {
      cls = sqlstate_exception(code);
    } else if (!cls) {
      cls = exc::DatabaseError;
    }
  } else {
    err = conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr;
    if (!err || !*err) {
      // Without a result the status at hand is the connection's own.
      PyErr_Format(
          exc::DatabaseError, "error with status %s and no message from the libpq",
          result ? PQresStatus(PQresultStatus(result))
                 : (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD ? "CONNECTION_BAD"
                                                                             : "CONNECTION_OK"));
      return;
    }
    if (!cls) cls = exc::DatabaseError;
  }

  Ref pgerror = field_text(conn, err);
  Ref pgcode = field_text(conn, code);
  TESS_TRACE_AS("pq_raise", "%s", err);

  // Every cursor given here belongs to `conn`: its codec decodes the message.
  Ref instance = tess_make_error_decoded(cls, cursor, strip_severity(err),
                                         cursor ? conn->codec_decoder.get() : nullptr);
  if (!instance) return;
  if (is_error(instance.get())) {
    auto* e = reinterpret_cast<ErrorObject*>(instance.get());
    e->decoder = conn->codec_decoder;
    e->pgerror = std::move(pgerror);
    e->pgcode = std::move(pgcode);
    // The failing result now belongs to the exception; the slot no longer holds it.
    if (slot && *slot) {
      e->pgres = std::move(*slot);
    } else {
      e->pgres.reset();
    }
  }
  PyErr_SetObject(cls, instance.get());
}

void pq_complete_error(ConnectionObject* conn) {
  TESS_TRACE_AS("pq_complete_error", "pgconn = %p, pgres = %p, error = %s",
                static_cast<void*>(conn->pgconn), static_cast<void*>(conn->pgres.get()),
                conn->error ? conn->error.get() : "(null)");
  if (conn->pgres) {
    pq_raise(conn, nullptr, &conn->pgres);
  } else {
    if (conn->error) {
      PyErr_SetString(exc::OperationalError, conn->error.get());
    } else if (!PyErr_Occurred()) {
      PyErr_SetString(exc::OperationalError, "unknown error");
    }
    if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
  }
  conn_set_error(conn, nullptr);
}

}  // namespace tessera
