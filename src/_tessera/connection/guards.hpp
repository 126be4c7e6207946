// The checks that open connection methods, with their messages.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "connection/callback_thread.hpp"
#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

// Each returns true when the check passes, else false with the exception set. There is
// one check per invariant; code that holds the connection's lock re-checks the handle
// through pq_locked (execution/pq_call.hpp), which raises the same message.

inline constexpr char conn_closed_message[] = "connection already closed";

// The connection is open: neither closed nor broken (methods of the connection).
inline bool conn_check_open(ConnectionObject* self) {
  // An object whose constructor never ran has no libpq connection either.
  if (self->closed || !self->pgconn) {
    PyErr_SetString(exc::InterfaceError, conn_closed_message);
    return false;
  }
  return true;
}

// A statement may be sent: this thread is not running Python code under the
// connection's lock (a notices sink, say: the lock would wait for itself), and libpq
// still has a working connection (a lost one is an OperationalError with its message).
inline bool conn_check_can_send(ConnectionObject* self) {
  if (conn_lock_held_here(self)) {
    PyErr_SetString(exc::ProgrammingError,
                    "statements cannot be sent from code running during another operation "
                    "of the same connection");
    return false;
  }
  if (!self->pgconn || PQstatus(self->pgconn) != CONNECTION_OK) {
    PyErr_SetString(exc::OperationalError,
                    self->pgconn ? PQerrorMessage(self->pgconn) : conn_closed_message);
    return false;
  }
  return true;
}

inline bool conn_check_sync(ConnectionObject* self, const char* method) {
  if (self->async == 1) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used in asynchronous mode", method);
    return false;
  }
  return true;
}

// Refuses an operation that would take `lock` while this very thread holds it: to run a
// statement through the wait callback (the callback itself, or a task it switched to
// on this thread), or around Python code such as a notices sink. Waiting for the lock
// would never end.
inline bool conn_check_not_in_callback(ConnectionObject* self, const char* method) {
  if (tess_callback_running_here(self) || conn_lock_held_here(self)) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used while an asynchronous query is underway",
                 method);
    return false;
  }
  return true;
}

inline bool conn_check_not_prepared(ConnectionObject* self, const char* method) {
  if (self->status == CONN_STATUS_PREPARED) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used with a prepared two-phase transaction",
                 method);
    return false;
  }
  return true;
}

}  // namespace tessera
