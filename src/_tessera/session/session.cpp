// Transaction control: autocommit, isolation level, read-only, deferrable, commit,
// rollback, with blocks and reset().
#include "session/session.hpp"

#include <strings.h>

#include <cstring>

#include "connection/connection_lock.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "errors/exceptions.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "session/connect.hpp"

// Validates Python-level transaction settings, turns them into small integer codes and applies
// them to the server and to the connection's fields. Property setters, set_session() and
// set_isolation_level() all end in conn_set_session, which decides whether a setting must be sent
// now or merely stored. Commit and rollback share one set of checks, and leaving a with block
// reaches them through the Python methods. The codes index the name tables, so the order of the
// entries in this array matters.
const char* const srv_state_guc[3] = {"off", "on", "default"};

namespace tessera {

namespace {

ConnectionObject* as_conn(PyObject* o) { return reinterpret_cast<ConnectionObject*>(o); }

// Marks a setting the caller wants left alone. It lies outside the valid codes, which start at 0.
constexpr int unchanged = -1;

// 1 to 5 for an isolation level given as None, a number or a name; -1 on error.
int conn_parse_isolevel(PyObject* obj) {
  if (obj == Py_None) return ISOLATION_LEVEL_DEFAULT;
  if (PyLong_Check(obj)) {
    const long level = PyLong_AsLong(obj);
    // A result of -1 is ambiguous, so only a pending exception means the conversion failed. A real
    // -1 goes on to the range check and gets the ValueError.
    if (level == -1 && PyErr_Occurred()) return -1;
    if (level < 1 || level > 4) {
      PyErr_SetString(PyExc_ValueError, "isolation_level must be between 1 and 4");
      return -1;
    }
    return static_cast<int>(level);
  }
  Ref bytes = tess_ensure_bytes(Ref::borrow(obj));
  if (!bytes) return -1;
  const char* name = PyBytes_AS_STRING(bytes.get());
  // The match ignores case, so "SERIALIZABLE" and "serializable" give the same level. The names
  // run to 5 while numbers stop at 4, so the last entry can be chosen by name but not by number.
  for (int level = 1; level <= 5; ++level) {
    if (strcasecmp(name, srv_isolation_levels[level]) == 0) return level;
  }
  PyErr_Format(PyExc_ValueError, "bad value for isolation_level: '%s'", name);
  return -1;
}

// 0, 1 or 2 (default) for readonly/deferrable values; -1 on error.
int conn_parse_onoff(PyObject* obj) {
  if (obj == Py_None) return STATE_DEFAULT;
  // Strings are handled before the truth test, because a non-empty one such as "off" would
  // otherwise count as true and switch the setting on.
  if (PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj)) {
    Ref bytes = tess_ensure_bytes(Ref::borrow(obj));
    if (!bytes) return -1;
    if (strcasecmp(PyBytes_AS_STRING(bytes.get()), "default") == 0) return STATE_DEFAULT;
    PyErr_Format(PyExc_ValueError, "the only string accepted is 'default'; got %s",
                 PyBytes_AS_STRING(bytes.get()));
    return -1;
  }
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return -1;
  return truth ? STATE_ON : STATE_OFF;
}

// The checks opening the setters and set_session.
bool conn_check_session_change(ConnectionObject* self) {
  if (!conn_check_open(self) || !conn_check_sync(self, "set_session")) return false;
  // Requiring READY keeps the settings from changing while a transaction is open.
  if (self->status != CONN_STATUS_READY) {
    PyErr_SetString(exc::ProgrammingError, "set_session cannot be used inside a transaction");
    return false;
  }
  return true;
}

// Python calls a setter with a null value for "del conn.attr". A true result means the exception
// is set and the setter must return -1.
bool refuse_delete(PyObject* value, const char* name) {
  if (value) return false;
  PyErr_Format(PyExc_AttributeError, "cannot delete the %s attribute", name);
  return true;
}

// The default state reads back as None, which is also a value the setters accept for it.
PyObject* onoff_value(int code, const char* name) {
  switch (code) {
    case STATE_OFF:
      Py_RETURN_FALSE;
    case STATE_ON:
      Py_RETURN_TRUE;
    case STATE_DEFAULT:
      Py_RETURN_NONE;
    default:
      PyErr_Format(exc::InternalError, "bad internal value for %s: %d", name, code);
      return nullptr;
  }
}

}  // namespace

// Applies any mix of the four settings, given as codes or as unchanged. Returns negative with an
// exception set on failure. Values must be parsed and checked beforehand, since isolevel, readonly
// and deferrable are used directly as array indexes.
int conn_set_session(ConnectionObject* self, int autocommit, int isolevel, int readonly,
                     int deferrable) {
  // The mode that will hold after the call. With autocommit already on and only readonly given, ac
  // is 1, so the new readonly value is sent at once.
  const int ac = autocommit != unchanged ? autocommit : self->autocommit;
  // Version numbers put 9.1.0 at 90100, so 90099 is the upper bound of the older releases.
  if (deferrable != unchanged && self->server_version <= 90099) {
    PyErr_SetString(exc::ProgrammingError,
                    "the 'deferrable' setting is only available from PostgreSQL 9.1");
    return -1;
  }
  if (deferrable == unchanged && self->server_version <= 79999) {
    // The old servers knew only two levels; the others map to the stricter one.
    if (isolevel == ISOLATION_LEVEL_READ_UNCOMMITTED) isolevel = ISOLATION_LEVEL_READ_COMMITTED;
    // The mapped level is also what gets stored, so asking such a server for REPEATABLE READ reads
    // back as SERIALIZABLE.
    if (isolevel == ISOLATION_LEVEL_REPEATABLE_READ) isolevel = ISOLATION_LEVEL_SERIALIZABLE;
  }

  if (!conn_check_not_in_callback(self, "set_session")) return -1;
  // The work runs with the connection locked. The setters' open check came before the lock was
  // taken, so the closed state has to be read again inside. If autocommit is off before and after
  // the call, neither branch below sends anything and just the fields change.
  return pq_locked_call(self, [&](LockedSection& section) {
    // A broken connection still has its handle.
    if (self->closed) return PqOutcome::closed();
    int res = 0;
    if (ac) {
      // No BEGIN will carry the characteristics: make them the session's defaults.
      if (isolevel != unchanged) {
        res = pq_set_guc_locked(section, "default_transaction_isolation",
                                srv_isolation_levels[isolevel]);
      }
      // Each step needs res to be 0, so the first failure stops the sequence and its status is
      // returned.
      if (res == 0 && readonly != unchanged) {
        res = pq_set_guc_locked(section, "default_transaction_read_only", srv_state_guc[readonly]);
      }
      if (res == 0 && deferrable != unchanged) {
        res =
            pq_set_guc_locked(section, "default_transaction_deferrable", srv_state_guc[deferrable]);
      }
    } else if (self->autocommit) {
      // Leaving autocommit: undo the session defaults it may have set.
      if (self->isolevel != ISOLATION_LEVEL_DEFAULT) {
        // Fields still at their default need no command. For example, turning autocommit off with
        // isolevel SERIALIZABLE and readonly default sends this one SET, and the stored isolevel
        // stays SERIALIZABLE.
        res = pq_set_guc_locked(section, "default_transaction_isolation", "default");
      }
      if (res == 0 && self->readonly != STATE_DEFAULT) {
        res = pq_set_guc_locked(section, "default_transaction_read_only", "default");
      }
      // Servers before 9.1 have no such parameter, and naming it would make the command fail.
      if (res == 0 && self->server_version > 90099 && self->deferrable != STATE_DEFAULT) {
        res = pq_set_guc_locked(section, "default_transaction_deferrable", "default");
      }
    }
    if (res == 0) {
      // Pending items are delivered with the GIL taken back for the call. The fields follow while
      // the lock is still held, and only after every command succeeded, so a failed call leaves
      // them as they were.
      section.with_gil([self] { conn_deliver_pending(self); });
      if (autocommit != unchanged) self->autocommit = autocommit;
      if (isolevel != unchanged) self->isolevel = isolevel;
      if (readonly != unchanged) self->readonly = readonly;
      if (deferrable != unchanged) self->deferrable = deferrable;
    }
    return PqOutcome::from_status(res);
  });
}

// Neither wrapper checks the connection's state, so callers must do that first.
int conn_commit(ConnectionObject* self) { return pq_commit(self); }
int conn_rollback(ConnectionObject* self) { return pq_abort(self); }

PyObject* tess_conn_get_autocommit(PyObject* obj, void*) {
  return PyBool_FromLong(as_conn(obj)->autocommit);
}

int tess_conn_set_autocommit(PyObject* obj, PyObject* value, void*) {
  if (refuse_delete(value, "autocommit")) return -1;
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_session_change(self)) return -1;
  // The truth test yields 0 or 1, so it can't collide with unchanged. Its own failure is negative
  // and has to be caught before the value is passed on.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  return conn_set_session(self, truth, unchanged, unchanged, unchanged);
}

// A level set by name reads back as its number.
PyObject* tess_conn_get_isolation_level(PyObject* obj, void*) {
  const int level = as_conn(obj)->isolevel;
  if (level == ISOLATION_LEVEL_DEFAULT) Py_RETURN_NONE;
  return PyLong_FromLong(level);
}

int tess_conn_set_isolation_level_attr(PyObject* obj, PyObject* value, void*) {
  if (refuse_delete(value, "isolation_level")) return -1;
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_session_change(self)) return -1;
  const int level = conn_parse_isolevel(value);
  // The parser's error value equals unchanged, so without this test a bad level would pass as a
  // request to change nothing.
  if (level < 0) return -1;
  return conn_set_session(self, unchanged, level, unchanged, unchanged);
}

PyObject* tess_conn_get_readonly(PyObject* obj, void*) {
  return onoff_value(as_conn(obj)->readonly, "readonly");
}

int tess_conn_set_readonly(PyObject* obj, PyObject* value, void*) {
  if (refuse_delete(value, "readonly")) return -1;
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_session_change(self)) return -1;
  const int code = conn_parse_onoff(value);
  if (code < 0) return -1;
  return conn_set_session(self, unchanged, unchanged, code, unchanged);
}

PyObject* tess_conn_get_deferrable(PyObject* obj, void*) {
  return onoff_value(as_conn(obj)->deferrable, "deferrable");
}

// On a server before 9.1 even None is refused, because it parses to the default code rather than
// to unchanged.
int tess_conn_set_deferrable(PyObject* obj, PyObject* value, void*) {
  if (refuse_delete(value, "deferrable")) return -1;
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_session_change(self)) return -1;
  const int code = conn_parse_onoff(value);
  if (code < 0) return -1;
  return conn_set_session(self, unchanged, unchanged, unchanged, code);
}

namespace {

// Runs the checks common to both methods, then calls finish. The name appears in the error
// messages.
PyObject* commit_or_rollback(PyObject* obj, const char* name, int (*finish)(ConnectionObject*)) {
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_open(self)) return nullptr;
  if (self->async == 1) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used in asynchronous mode", name);
    return nullptr;
  }
  if (!conn_check_not_in_callback(self, name)) return nullptr;
  // A connection holding a tpc_xid is refused before finish can send anything.
  if (self->tpc_xid) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used during a two-phase transaction", name);
    return nullptr;
  }
  if (finish(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* tess_conn_commit(PyObject* obj, PyObject*) {
  return commit_or_rollback(obj, "commit", conn_commit);
}

PyObject* tess_conn_rollback(PyObject* obj, PyObject*) {
  return commit_or_rollback(obj, "rollback", conn_rollback);
}

// None means "leave alone" here, whereas assigning None to a property selects the default. To go
// back to the default through this method, pass the string "default":
// set_session(readonly="default").
PyObject* tess_conn_set_session(PyObject* obj, PyObject* args, PyObject* kwargs) {
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_session_change(self)) return nullptr;
  static const char* kwlist[] = {"isolation_level", "readonly", "deferrable", "autocommit",
                                 nullptr};
  PyObject* isolation_obj = Py_None;
  PyObject* readonly_obj = Py_None;
  PyObject* deferrable_obj = Py_None;
  PyObject* autocommit_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", const_cast<char**>(kwlist),
                                   &isolation_obj, &readonly_obj, &deferrable_obj,
                                   &autocommit_obj)) {
    return nullptr;
  }
  // All arguments are parsed before anything is sent, so one bad value leaves every setting
  // untouched.
  int isolevel = unchanged, readonly = unchanged, deferrable = unchanged, autocommit = unchanged;
  if (isolation_obj != Py_None && (isolevel = conn_parse_isolevel(isolation_obj)) < 0) {
    return nullptr;
  }
  if (readonly_obj != Py_None && (readonly = conn_parse_onoff(readonly_obj)) < 0) return nullptr;
  if (deferrable_obj != Py_None && (deferrable = conn_parse_onoff(deferrable_obj)) < 0) {
    return nullptr;
  }
  if (autocommit_obj != Py_None && (autocommit = PyObject_IsTrue(autocommit_obj)) < 0) {
    return nullptr;
  }
  // A single call applies everything under one lock.
  if (conn_set_session(self, autocommit, isolevel, readonly, deferrable) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Sets the level and the autocommit mode together: 0 turns autocommit on, any other accepted value
// turns it off. The argument is validated before the rollback, so a bad level doesn't cost the
// caller the open transaction.
PyObject* tess_conn_set_isolation_level(PyObject* obj, PyObject* args) {
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_open(self)) return nullptr;
  if (self->async == 1) {
    PyErr_SetString(exc::ProgrammingError,
                    "\"isolation_level\" cannot be used in asynchronous mode");
    return nullptr;
  }
  if (!conn_check_not_prepared(self, "\"isolation_level\"")) return nullptr;
  PyObject* level_obj;
  if (!PyArg_ParseTuple(args, "O", &level_obj)) return nullptr;
  int level = ISOLATION_LEVEL_READ_COMMITTED;  // any other type selects READ COMMITTED
  if (level_obj == Py_None) {
    level = ISOLATION_LEVEL_DEFAULT;
  } else if (PyLong_Check(level_obj)) {
    const long value = PyLong_AsLong(level_obj);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    // Zero is allowed here, unlike in conn_parse_isolevel, because it selects autocommit.
    if (value < 0 || value > 4) {
      PyErr_SetString(PyExc_ValueError, "isolation level must be between 0 and 4");
      return nullptr;
    }
    level = static_cast<int>(value);
  }
  // Unlike the setters this may be called inside a transaction: it ends it first.
  if (conn_rollback(self) < 0) return nullptr;
  // Level 0 keeps the stored isolation level and sends no SET for it. Level 3 on an autocommit
  // connection clears the session defaults that were in use, then stores 3.
  const int res = level == 0 ? conn_set_session(self, 1, unchanged, unchanged, unchanged)
                             : conn_set_session(self, 0, level, unchanged, unchanged);
  if (res < 0) return nullptr;
  Py_RETURN_NONE;
}

// Entering sends nothing to the server. It sets the flag that blocks nesting and returns the
// connection as the target of "as".
PyObject* tess_conn_enter(PyObject* obj, PyObject*) {
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_open(self)) return nullptr;
  if (self->in_with_block) {
    PyErr_SetString(exc::ProgrammingError, "the connection cannot be re-entered recursively");
    return nullptr;
  }
  self->in_with_block = 1;
  return Py_NewRef(obj);
}

PyObject* tess_conn_exit(PyObject* obj, PyObject* args) {
  PyObject *type, *value, *tb;
  if (!PyArg_ParseTuple(args, "OOO", &type, &value, &tb)) return nullptr;
  // Cleared before the commit or rollback, so the connection can be entered again even if that
  // call fails.
  as_conn(obj)->in_with_block = 0;
  // By name, so that a subclass's commit() or rollback() is the one that runs.
  Ref res = Ref::steal(PyObject_CallMethod(obj, type == Py_None ? "commit" : "rollback", nullptr));
  if (!res) return nullptr;
  // None is false, so an exception raised in the block carries on to the caller after the
  // rollback.
  Py_RETURN_NONE;
}

PyObject* tess_conn_reset(PyObject* obj, PyObject*) {
  ConnectionObject* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "reset") ||
      !conn_check_not_in_callback(self, "reset")) {
    return nullptr;
  }
  // The setup step runs only once the reset has succeeded, and a failure of either is reported to
  // the caller.
  if (pq_reset(self) < 0 || conn_setup(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace tessera
