// Two-phase commit on a connection: PREPARE TRANSACTION, COMMIT/ROLLBACK PREPARED, recovery.
#include "session/tpc.hpp"

#include <string>

#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "connection/guards.hpp"
#include "core/boundary.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "notifications/xid.hpp"
#include "session/session.hpp"

namespace tessera {

namespace {

// Drives two-phase transactions on a connection. Beginning one opens a transaction and stores its
// xid in tpc_xid, preparing it sends the id and moves the status to CONN_STATUS_PREPARED, and
// commit and rollback share conn_tpc_finish, which chooses by status between the command for a
// prepared transaction and a plain one-phase end. The pair of tpc_xid and status is the shared
// state, so both change only after the server call has succeeded. Recovery stands apart: it lists
// the server's prepared transactions through an ordinary cursor and leaves tpc_xid alone.
ConnectionObject* as_conn(PyObject* o) { return reinterpret_cast<ConnectionObject*>(o); }

// Servers before 8.1 have no PREPARE TRANSACTION.
bool conn_check_tpc_supported(ConnectionObject* self) {
  // The version is a single integer: 8.0.26 reads as 80026 and is refused, 8.1.0 reads as 80100
  // and passes.
  if (self->server_version < 80100) {
    PyErr_Format(exc::NotSupportedError, "server version %d: two-phase transactions not supported",
                 self->server_version);
    return false;
  }
  return true;
}

int conn_tpc_begin(ConnectionObject* self, PyObject* xid) {
  if (pq_locked_call(self, [](LockedSection& section) { return pq_begin_locked(section); }) < 0) {
    return -1;
  }
  // Stored only once BEGIN has worked; after a failure tpc_xid stays as it was, and the connection
  // does not look as if it were in a two-phase transaction.
  self->tpc_xid = Ref::borrow(xid);
  return 0;
}

// Sends `command` followed by the transaction id of `xid` as a string literal.
int conn_tpc_command(ConnectionObject* self, const char* command, PyObject* xid) {
  // `id` points into the bytes object that `tid` holds, so `tid` has to stay in scope until the
  // locked call has returned.
  Ref tid = tess_ensure_bytes(xid_get_tid(xid));
  if (!tid) return -1;
  const char* id = PyBytes_AS_STRING(tid.get());
  return pq_locked_call(self, [command, id](LockedSection& section) {
    return _pq_tpc_command(section, command, id);
  });
}

// Shared end of tpc_commit and tpc_rollback. `command` finishes a prepared transaction by its id;
// `one_phase` ends the connection's own transaction when it was begun but not prepared.
PyObject* conn_tpc_finish(ConnectionObject* self, PyObject* args, const char* command,
                          int (*one_phase)(ConnectionObject*)) {
  PyObject* arg = nullptr;
  if (!PyArg_ParseTuple(args, "|O", &arg)) return nullptr;
  // None stands for the argument left out, as the signature shows (xid=None).
  if (arg && arg != Py_None) {
    // Finishing a transaction prepared elsewhere, or by an earlier session.
    Ref xid = xid_ensure(arg);
    if (!xid) return nullptr;
    // PostgreSQL refuses COMMIT PREPARED and ROLLBACK PREPARED inside a transaction block, so the
    // connection must be idle. This branch changes neither tpc_xid nor the status, as the named
    // transaction is not the connection's current one.
    if (self->status != CONN_STATUS_READY) {
      PyErr_SetString(exc::ProgrammingError,
                      "tpc_commit/tpc_rollback with a xid must be called outside a transaction");
      return nullptr;
    }
    if (conn_tpc_command(self, command, xid.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // An open plain transaction has no tpc_xid and ends here too; it has to be finished with the
  // ordinary commit or rollback.
  if (!self->tpc_xid) {
    PyErr_SetString(exc::ProgrammingError,
                    "tpc_commit/tpc_rollback with no parameter must be called in a two-phase "
                    "transaction");
    return nullptr;
  }
  int res;
  switch (self->status) {
    case CONN_STATUS_PREPARED:
      res = conn_tpc_command(self, command, self->tpc_xid.get());
      break;
    // Nothing was prepared, so the server knows no transaction under this id; the open one is
    // ended directly and `command` goes unused.
    case CONN_STATUS_BEGIN:
      res = one_phase(self);
      break;
    default:
      PyErr_SetString(exc::InterfaceError, "unexpected state in tpc_commit/tpc_rollback");
      return nullptr;
  }
  // On failure tpc_xid is kept, so the caller can try to finish the same transaction again.
  if (res < 0) return nullptr;
  // Both resets are needed: a leftover xid would let a later call without arguments pass the test
  // above, and tpc_begin accepts only CONN_STATUS_READY.
  self->tpc_xid.reset();
  self->status = CONN_STATUS_READY;
  Py_RETURN_NONE;
}

// The pending transactions, as Xid objects with their recovery details.
Ref xid_recover(PyObject* conn) {
  Ref cursor = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&CursorType), conn));
  if (!cursor) return cursor;
  Ref done = Ref::steal(
      PyObject_CallMethod(cursor.get(), "execute", "s",
                          "SELECT gid, prepared, owner, database FROM pg_prepared_xacts"));
  if (!done) return done;
  Ref rows = Ref::steal(PyObject_CallMethod(cursor.get(), "fetchall", nullptr));
  if (!rows) return rows;
  // The rows are already in a list of their own, so the cursor can be closed before they are
  // converted.
  done = Ref::steal(PyObject_CallMethod(cursor.get(), "close", nullptr));
  if (!done) return done;
  // PyList_GET_SIZE and PyList_GET_ITEM check nothing, so the type has to be settled before they
  // are used.
  if (!PyList_Check(rows.get())) {
    PyErr_SetString(PyExc_TypeError, "fetchall() did not return a list");
    return Ref();
  }

  const Py_ssize_t n = PyList_GET_SIZE(rows.get());
  // The slots start out null, which list deallocation accepts, so an early return from the loop
  // can drop a half-filled list.
  Ref out = Ref::steal(PyList_New(n));
  if (!out) return out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A borrowed reference; `rows` keeps the row alive through the iteration.
    PyObject* row = PyList_GET_ITEM(rows.get(), i);
    Ref gid = Ref::steal(PySequence_GetItem(row, 0));
    if (!gid) return Ref();
    Ref xid = xid_from_string(gid.get());
    if (!xid) return xid;
    Ref prepared = Ref::steal(PySequence_GetItem(row, 1));
    Ref owner = Ref::steal(PySequence_GetItem(row, 2));
    Ref database = Ref::steal(PySequence_GetItem(row, 3));
    if (!prepared || !owner || !database) return Ref();
    xid_set_recovered(xid.get(), prepared.get(), owner.get(), database.get());
    // PyList_SET_ITEM takes over the reference, hence release(): otherwise the Ref would drop it a
    // second time.
    PyList_SET_ITEM(out.get(), i, xid.release());
  }
  return out;
}

}  // namespace

// The connection serves only for the two checks; the Xid itself is built from the arguments alone.
PyObject* tess_conn_xid(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_tpc_supported(self)) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(&XidType), args, kwargs);
}

PyObject* tess_conn_tpc_begin(PyObject* obj, PyObject* args) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "tpc_begin") ||
      !conn_check_not_in_callback(self, "tpc_begin") || !conn_check_tpc_supported(self)) {
    return nullptr;
  }
  if (self->status != CONN_STATUS_READY) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used inside a transaction", "tpc_begin");
    return nullptr;
  }
  PyObject* arg;
  if (!PyArg_ParseTuple(args, "O", &arg)) return nullptr;
  Ref xid = xid_ensure(arg);
  if (!xid) return nullptr;
  // Tested after the conversion, so an unusable xid is reported ahead of autocommit mode.
  if (self->autocommit) {
    PyErr_SetString(exc::ProgrammingError, "tpc_begin can't be called in autocommit mode");
    return nullptr;
  }
  if (conn_tpc_begin(self, xid.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_conn_tpc_prepare(PyObject* obj, PyObject*) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "tpc_prepare") ||
      !conn_check_not_in_callback(self, "tpc_prepare") ||
      !conn_check_not_prepared(self, "tpc_prepare")) {
    return nullptr;
  }
  if (!self->tpc_xid) {
    PyErr_SetString(exc::ProgrammingError, "prepare must be called inside a two-phase transaction");
    return nullptr;
  }
  // A reference of its own keeps the xid alive while the command runs, even if tpc_xid is changed
  // meanwhile.
  Ref xid = self->tpc_xid;
  if (conn_tpc_command(self, "PREPARE TRANSACTION", xid.get()) < 0) return nullptr;
  // From here on conn_tpc_finish goes by the id instead of a one-phase commit or rollback.
  self->status = CONN_STATUS_PREPARED;
  Py_RETURN_NONE;
}

PyObject* tess_conn_tpc_commit(PyObject* obj, PyObject* args) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "tpc_commit") ||
      !conn_check_not_in_callback(self, "tpc_commit") || !conn_check_tpc_supported(self)) {
    return nullptr;
  }
  return conn_tpc_finish(self, args, "COMMIT PREPARED", conn_commit);
}

PyObject* tess_conn_tpc_rollback(PyObject* obj, PyObject* args) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "tpc_rollback") ||
      !conn_check_not_in_callback(self, "tpc_rollback") || !conn_check_tpc_supported(self)) {
    return nullptr;
  }
  return conn_tpc_finish(self, args, "ROLLBACK PREPARED", conn_rollback);
}

PyObject* tess_conn_tpc_recover(PyObject* obj, PyObject*) {
  auto* self = as_conn(obj);
  if (!conn_check_open(self) || !conn_check_sync(self, "tpc_recover") ||
      !conn_check_not_in_callback(self, "tpc_recover") ||
      !conn_check_not_prepared(self, "tpc_recover") || !conn_check_tpc_supported(self)) {
    return nullptr;
  }
  // Read before the query, which may itself open a transaction; comparing it with the status
  // afterwards tells that case from a transaction the caller already had open.
  const int status = self->status;
  Ref list = xid_recover(obj);
  if (!list) return nullptr;
  // The recovery query opened a transaction the caller did not have: end it again.
  if (status == CONN_STATUS_READY && self->status == CONN_STATUS_BEGIN) {
    Ref done = Ref::steal(PyObject_CallMethod(obj, "rollback", nullptr));
    if (!done) return nullptr;
  }
  return list.release();
}

}  // namespace tessera
