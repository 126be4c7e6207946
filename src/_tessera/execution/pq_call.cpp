// Raising for the outcome of a locked libpq step.
#include "execution/pq_call.hpp"

#include <cstring>

#include "connection/guards.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "execution/raise.hpp"

namespace tessera {

// Builds the failure outcomes of a step run under the connection's lock and later turns an outcome
// into a Python exception. libpq_failed leaves the message on the connection for
// pq_complete_error, while libpq_error carries its own copy inside the outcome.
PqOutcome PqOutcome::libpq_failed(ConnectionObject* conn) noexcept {
  conn_set_error(conn, conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr);
  return failed();
}

PqOutcome PqOutcome::libpq_error(LockedSection& section) noexcept {
  ConnectionObject* conn = section.conn();
  PqOutcome o(Kind::libpq);
  const char* msg = conn->pgconn ? PQerrorMessage(conn->pgconn) : nullptr;
  // If strdup finds no memory the copy stays null, and raise() falls back to an empty message.
  o.libpq_message_.reset(msg ? strdup(msg) : nullptr);
  // `closed` is read by code holding only the interpreter lock.
  section.with_gil([conn] {
    if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
  });
  return o;
}

int PqOutcome::raise(ConnectionObject* conn) const {
  switch (kind_) {
    case Kind::ok:
      return 0;
    case Kind::closed:
      if (!PyErr_Occurred()) PyErr_SetString(exc::InterfaceError, conn_closed_message);
      break;
    case Kind::failed:
      pq_complete_error(conn);
      break;
    case Kind::libpq:
      if (!PyErr_Occurred()) {
        PyErr_SetString(exc::OperationalError, libpq_message_ ? libpq_message_.get() : "");
      }
      break;
    case Kind::refused: {
      // When the instance cannot be built, the exception from that attempt stands and -1 is still
      // returned.
      Ref instance = tess_make_error_decoded(cls_, nullptr, message_, nullptr);
      if (instance) PyErr_SetObject(cls_, instance.get());
      break;
    }
  }
  return -1;
}

}  // namespace tessera
