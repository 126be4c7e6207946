// The libpq large-object operations behind the lobject methods.
#pragma once

#include <Python.h>

#include "core/ref.hpp"
#include "lobject/lobject.hpp"

namespace tessera {

// Each operation takes the connection's `lock` with the interpreter lock released for
// its libpq calls (blocking there), and is called and returns with the interpreter lock
// held. A failure leaves an exception set: libpq's message through pq_complete_error,
// or InterfaceError / ProgrammingError when the connection was closed or the
// transaction ended while the caller waited for the lock. Called from inside a wait
// callback that holds the lock on this thread, they refuse instead of waiting for it.

// Opens (and, with a zero oid, first creates) the object inside the connection's
// transaction, opening one when due. `mode` is the caller's text (null: read, text);
// `new_file` a client-side path to import, or null. Returns 0 or -1.
int lobject_open(LobjectObject* self, Oid oid, const char* mode, Oid new_oid, const char* new_file);

// Closes the descriptor when it is still valid. Returns 0 or -1.
int lobject_close(LobjectObject* self);

// Up to `size` bytes from the current position; a negative size reads to the end.
// Returns new bytes, or empty with an exception set.
Ref lobject_read(LobjectObject* self, Py_ssize_t size);

// Writes `length` bytes; returns the count written, or -1.
Py_ssize_t lobject_write(LobjectObject* self, const char* data, Py_ssize_t length);

// Moves the position; returns the new position, or -1.
long long lobject_seek(LobjectObject* self, long long offset, int whence);

// The current position, or -1.
long long lobject_tell(LobjectObject* self);

// Cuts or extends the object to `length` bytes. Returns 0 or -1.
int lobject_truncate(LobjectObject* self, long long length);

// Closes the descriptor, then removes the object from the server. Returns 0 or -1.
int lobject_unlink(LobjectObject* self);

// Writes the whole object into the client-side file `filename`. Returns 0 or -1.
int lobject_export(LobjectObject* self, const char* filename);

}  // namespace tessera
