// The large object type (tessera2.extensions.lobject) and connection.lobject().
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "connection/connection.hpp"
#include "core/owned_string.hpp"
#include "core/ref.hpp"

namespace tessera {

// The record behind every large object. Zero-filled by tp_alloc; tp_new begins the
// lifetime of the owned fields (`conn`, `mode`) and sets `fd` to -1. A descriptor is only valid
// inside the server transaction that opened it, which `transaction_mark` identifies. Like a cursor,
// a large object has no lock of its own: its libpq calls are serialised by the connection's `lock`,
// and threads may not share one object.
struct LobjectObject {
  PyObject_HEAD
  Ref conn;               // a connection; null only before the initialiser ran
  long transaction_mark;  // the connection's mark when the object was opened
  OwnedString mode;       // normalised mode, empty before opening
  int mode_flags;         // LOBJECT_READ | LOBJECT_WRITE | LOBJECT_BINARY | LOBJECT_TEXT
  int fd;                 // large-object descriptor, -1 when not open
  Oid oid;
};

extern PyTypeObject LobjectType;

int lobject_type_ready();

inline bool is_lobject(PyObject* o) { return PyObject_TypeCheck(o, &LobjectType); }

// The object's connection record; null before the initialiser ran.
inline ConnectionObject* lobject_conn(LobjectObject* self) {
  return reinterpret_cast<ConnectionObject*>(self->conn.get());
}

// connection.lobject(oid=0, mode="", new_oid=0, new_file=None, lobject_factory=None):
// checks the connection and calls the factory. Returns a new reference.
PyObject* tess_conn_lobject(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
