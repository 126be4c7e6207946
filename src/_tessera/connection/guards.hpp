// The checks that open connection methods, with their messages.
#pragma once

#include <Python.h>

#include "connection/callback_thread.hpp"
#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

// Each returns true when the check passes, else false with the exception set.

inline bool conn_check_open(ConnectionObject* self) {
  // An object whose constructor never ran has no libpq connection either.
  if (self->closed || !self->pgconn) {
    PyErr_SetString(exc::InterfaceError, "connection already closed");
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
