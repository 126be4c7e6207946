// Transaction control and session characteristics: the tables and conn_set_session.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"

namespace tessera {

// Applies new session characteristics; -1 leaves one unchanged. Takes the lock with
// the interpreter lock released. Returns 0, or -1 with an exception set.
int conn_set_session(ConnectionObject* self, int autocommit, int isolevel, int readonly,
                     int deferrable);

// One-phase commit and rollback of the open transaction, if any. 0 or -1.
int conn_commit(ConnectionObject* self);
int conn_rollback(ConnectionObject* self);

// The Python surface: attributes and methods of the connection type.
PyObject* tess_conn_get_autocommit(PyObject* self, void*);
int tess_conn_set_autocommit(PyObject* self, PyObject* value, void*);
PyObject* tess_conn_get_isolation_level(PyObject* self, void*);
int tess_conn_set_isolation_level_attr(PyObject* self, PyObject* value, void*);
PyObject* tess_conn_get_readonly(PyObject* self, void*);
int tess_conn_set_readonly(PyObject* self, PyObject* value, void*);
PyObject* tess_conn_get_deferrable(PyObject* self, void*);
int tess_conn_set_deferrable(PyObject* self, PyObject* value, void*);

PyObject* tess_conn_commit(PyObject* self, PyObject*);
PyObject* tess_conn_rollback(PyObject* self, PyObject*);
PyObject* tess_conn_set_session(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_conn_set_isolation_level(PyObject* self, PyObject* args);
PyObject* tess_conn_enter(PyObject* self, PyObject*);
PyObject* tess_conn_exit(PyObject* self, PyObject* args);
PyObject* tess_conn_reset(PyObject* self, PyObject*);

}  // namespace tessera

// Exported by name: the value sent for a session parameter, by off/on/default code.
extern "C" __attribute__((visibility("default"))) const char* const srv_state_guc[3];
