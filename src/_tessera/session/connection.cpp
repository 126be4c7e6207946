// The connection type: record lifecycle, garbage-collector support, attributes, close().
#include "connection/connection.hpp"

#include <fcntl.h>
#include <structmember.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "connection/connection_info.hpp"
#include "connection/connection_lock.hpp"
#include "connection/connection_methods.hpp"
#include "connection/encoding.hpp"
#include "connection/notices.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/pending_error.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "errors/exceptions.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/cancel_request.hpp"
#include "execution/wait_callback.hpp"
#include "lobject/lobject.hpp"
#include "session/client_encoding.hpp"
#include "session/connect.hpp"
#include "session/connection_cursor.hpp"
#include "session/connection_type.hpp"
#include "session/session.hpp"
#include "session/tpc.hpp"

namespace tessera {

namespace {

ConnectionObject* as_conn(PyObject* o) { return reinterpret_cast<ConnectionObject*>(o); }

// Every owning field of the record, once.
using ConnectionFields =
    OwnedFields<ConnectionObject, &ConnectionObject::tpc_xid, &ConnectionObject::async_cursor,
                &ConnectionObject::notices, &ConnectionObject::notifies,
                &ConnectionObject::string_types, &ConnectionObject::binary_types,
                &ConnectionObject::cursor_factory, &ConnectionObject::codec_encoder,
                &ConnectionObject::codec_decoder, &ConnectionObject::cancel_key,
                &ConnectionObject::pgres, &ConnectionObject::dsn, &ConnectionObject::encoding,
                &ConnectionObject::error, &ConnectionObject::lock_owner,
                &ConnectionObject::closing>;

// The stored connection string: the caller's text when it holds no password, else the
// parameters rebuilt by the package's make_dsn with the password shown as "xxx".
// Returns 0, or -1 with an exception set.
int conn_obscure_password(const char* dsn, OwnedString& stored) {
  if (!dsn) {
    PyErr_SetString(exc::InternalError, "unexpected null string");
    return -1;
  }
  PgConninfo options(PQconninfoParse(dsn, nullptr));
  if (!options) {
    PyErr_SetString(exc::InternalError, "the connection string is not valid");
    return -1;
  }
  Ref params = tess_dict_from_conninfo(options.get(), true);
  if (!params) return -1;

  if (!PyDict_GetItemString(params.get(), "password")) return tess_string_copy(stored, dsn, -1);
  Ref hidden = Ref::steal(PyUnicode_FromString("xxx"));
  if (!hidden || PyDict_SetItemString(params.get(), "password", hidden.get()) < 0) return -1;
  Ref rebuilt = tess_ensure_bytes(tess_make_dsn(Py_None, params.get()));
  if (!rebuilt) return -1;
  return tess_string_copy(stored, PyBytes_AS_STRING(rebuilt.get()),
                          PyBytes_GET_SIZE(rebuilt.get()));
}

int connection_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"dsn", "async", "async_", nullptr};
  ConnectionObject* self = as_conn(obj);
  const char* dsn;
  long async = 0, async_ = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|ll", const_cast<char**>(kwlist), &dsn, &async,
                                   &async_)) {
    return -1;
  }
  if (async_) async = async_;
  if (self->dsn || self->pgconn) {
    // Running the constructor twice would leak the first session's resources.
    PyErr_SetString(exc::InterfaceError, "the connection is already initialised");
    return -1;
  }

  if (conn_obscure_password(dsn, self->dsn) < 0) return -1;
  TESS_TRACE_AS("connection_setup", "init connection object at %p, async %ld, refcnt = %zd",
                static_cast<void*>(self), async, Py_REFCNT(obj));

  Ref notices = Ref::steal(PyList_New(0));
  Ref notifies = Ref::steal(PyList_New(0));
  Ref string_types = Ref::steal(PyDict_New());
  Ref binary_types = Ref::steal(PyDict_New());
  if (!notices || !notifies || !string_types || !binary_types) return -1;
  self->notices = std::move(notices);
  self->notifies = std::move(notifies);
  self->async = async;
  self->status = CONN_STATUS_SETUP;
  self->async_status = ASYNC_DONE;
  self->string_types = std::move(string_types);
  self->binary_types = std::move(binary_types);
  self->isolevel = ISOLATION_LEVEL_DEFAULT;
  self->readonly = STATE_DEFAULT;
  self->deferrable = STATE_DEFAULT;
  self->owner_pid = getpid();

  if (pthread_mutex_init(&self->lock, nullptr) != 0) {
    PyErr_SetString(exc::InternalError, "lock initialization failed");
    return -1;
  }
  self->lock_ready = true;

  // libpq gets the caller's string with its password; only the stored copy hides it.
  if (conn_connect(self, dsn, async) < 0) return -1;
  TESS_TRACE_AS("connection_setup", "good connection object at %p, refcnt = %zd",
                static_cast<void*>(self), Py_REFCNT(obj));
  return 0;
}

// Runs before the object is destroyed (and, in a reference cycle, before tp_clear):
// an open connection dropped without close() is reported like an unclosed file, as a
// ResourceWarning, and then closed by dealloc as before. After fork() the child does
// not own the session (dealloc leaves it alone), so it has nothing to report.
void connection_finalize(PyObject* obj) noexcept {
  ConnectionObject* self = as_conn(obj);
  if (self->closed != 0 || !self->pgconn || self->owner_pid != getpid()) return;
  PendingError pending;
  // The repr shows the stored connection string, whose password is already hidden.
  if (PyErr_ResourceWarning(obj, 1, "unclosed connection %R", obj) < 0) {
    PyErr_WriteUnraisable(obj);
  }
  pending.restore();
}

void connection_dealloc(PyObject* obj) {
  ConnectionObject* self = as_conn(obj);
  // The finalizer may resurrect the object (a warnings filter keeping it): then it
  // lives on and this call does nothing.
  if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;
  PyObject_GC_UnTrack(obj);

  // After fork() the child holds a copy of the parent's socket: finishing it here would
  // send the parent's session a termination message, so only the owner closes it.
  if (self->owner_pid == getpid()) conn_close(self);
  if (self->weakref_list) PyObject_ClearWeakRefs(obj);
  conn_notice_clean(self);

  TESS_TRACE("deleted connection object at %p, refcnt = %zd", static_cast<void*>(self),
             Py_REFCNT(obj));
  ConnectionFields::release(self);
  if (self->lock_ready) pthread_mutex_destroy(&self->lock);
  Py_TYPE(obj)->tp_free(obj);
}

PyObject* connection_repr(PyObject* obj) {
  ConnectionObject* self = as_conn(obj);
  return PyUnicode_FromFormat("<connection object at %p; dsn: '%s', closed: %ld>",
                              static_cast<void*>(self),
                              self->dsn ? self->dsn.get() : "<unintialized>", self->closed);
}

PyObject* tess_conn_close(PyObject* obj, PyObject*) {
  ConnectionObject* self = as_conn(obj);
  // Python code run while this thread holds the lock around some other operation (a
  // notices sink, say) cannot close under it: that operation still uses the handle.
  // The wait callback is the exception: its operation expects the handle to go.
  if (self->lock_ready && conn_lock_held_here(self) && !tess_callback_running_here(self)) {
    PyErr_SetString(exc::ProgrammingError,
                    "close cannot be used while an asynchronous query is underway");
    return nullptr;
  }
  conn_close(self);
  Py_RETURN_NONE;
}

PyObject* connection_get_info(PyObject* self, void*) {
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&ConnectionInfoType), self);
}

// The default of the connection's new cursors; a cursor made before a change keeps
// its own setting.
PyObject* connection_get_binary(PyObject* self, void*) {
  return PyBool_FromLong(as_conn(self)->result_format == ResultFormat::binary);
}

int connection_set_binary(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete the binary attribute");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  as_conn(self)->result_format = truth ? ResultFormat::binary : ResultFormat::text;
  return 0;
}

// The exception classes as connection attributes; the closure is the class's slot.
PyObject* connection_get_exception(PyObject*, void* closure) {
  PyObject* cls = *static_cast<PyObject**>(closure);
  return Py_NewRef(cls);
}

// The formatter mangles macros that expand to a brace list.
// clang-format off
#define TESS_EXC_GETTER(name, doc) \
  { #name, TESS_GET(connection_get_exception), nullptr, doc, static_cast<void*>(&exc::name) }
// clang-format on

PyGetSetDef connection_getsets[] = {
    TESS_EXC_GETTER(Error, "Base class for error exceptions."),
    TESS_EXC_GETTER(Warning, "A database warning."),
    TESS_EXC_GETTER(InterfaceError, "Error related to the database interface."),
    TESS_EXC_GETTER(DatabaseError, "Error related to the database engine."),
    TESS_EXC_GETTER(InternalError, "The database encountered an internal error."),
    TESS_EXC_GETTER(OperationalError,
                    "Error related to database operation (disconnect, memory allocation etc)."),
    TESS_EXC_GETTER(ProgrammingError,
                    "Error related to database programming (SQL error, table not found etc)."),
    TESS_EXC_GETTER(IntegrityError, "Error related to database integrity."),
    TESS_EXC_GETTER(DataError, "Error related to problems with the processed data."),
    TESS_EXC_GETTER(NotSupportedError,
                    "A method or database API was used which is not supported by the database."),
    {"autocommit", TESS_GET(tess_conn_get_autocommit), TESS_SET(tess_conn_set_autocommit),
     "Set or return the autocommit status.", nullptr},
    {"isolation_level", TESS_GET(tess_conn_get_isolation_level),
     TESS_SET(tess_conn_set_isolation_level_attr),
     "Set or return the connection transaction isolation level.", nullptr},
    {"readonly", TESS_GET(tess_conn_get_readonly), TESS_SET(tess_conn_set_readonly),
     "Set or return the connection read-only status.", nullptr},
    {"deferrable", TESS_GET(tess_conn_get_deferrable), TESS_SET(tess_conn_set_deferrable),
     "Set or return the connection deferrable status.", nullptr},
    {"binary", TESS_GET(connection_get_binary), TESS_SET(connection_set_binary),
     "The `binary` of the cursors made from now on: whether they ask for rows in\n"
     "binary format.",
     nullptr},
    {"info", TESS_GET(connection_get_info), nullptr, "info -- Get connection info.", nullptr},
    {"pgconn_ptr", TESS_GET(tess_conn_get_pgconn_ptr), nullptr,
     "pgconn_ptr -- Get the PGconn structure pointer.", nullptr},
    {nullptr},
};

#undef TESS_EXC_GETTER

PyMemberDef connection_members[] = {
    {"closed", T_LONG, offsetof(ConnectionObject, closed), READONLY,
     "True if the connection is closed."},
    // OwnedString is laid out as the char* T_STRING reads.
    {"encoding", T_STRING, offsetof(ConnectionObject, encoding), READONLY,
     "The current client encoding."},
    {"notices", T_OBJECT, offsetof(ConnectionObject, notices), 0,
     "The messages (warnings, notices) the server sent, oldest first."},
    {"notifies", T_OBJECT, offsetof(ConnectionObject, notifies), 0,
     "The notifications received by the connection (Notify objects), oldest first."},
    {"dsn", T_STRING, offsetof(ConnectionObject, dsn), READONLY, "The current connection string."},
    {"async", T_LONG, offsetof(ConnectionObject, async), READONLY,
     "True if the connection is asynchronous."},
    {"async_", T_LONG, offsetof(ConnectionObject, async), READONLY,
     "True if the connection is asynchronous."},
    {"status", T_INT, offsetof(ConnectionObject, status), READONLY,
     "The current transaction status."},
    {"cursor_factory", T_OBJECT, offsetof(ConnectionObject, cursor_factory), 0,
     "Default cursor_factory for cursor()."},
    {"string_types", T_OBJECT, offsetof(ConnectionObject, string_types), READONLY,
     "A set of typecasters to convert textual values."},
    {"binary_types", T_OBJECT, offsetof(ConnectionObject, binary_types), READONLY,
     "A set of typecasters to convert binary values."},
    {"protocol_version", T_INT, offsetof(ConnectionObject, protocol_version), READONLY,
     "Protocol version used for this connection. Currently always 3."},
    {"server_version", T_INT, offsetof(ConnectionObject, server_version), READONLY,
     "Server version."},
    {nullptr},
};

PyMethodDef connection_methods[] = {
    {"cursor", TESS_METH(tess_conn_cursor), METH_VARARGS | METH_KEYWORDS,
     "cursor($self, name=None, cursor_factory=None, withhold=False, scrollable=None)\n--\n\n"
     "cursor(name=None, cursor_factory=extensions.cursor, withhold=False) -- new cursor\n\n"
     "Return a new cursor.\n\nThe ``cursor_factory`` argument can be used to create non-standard\n"
     " cursors by passing a class different from the default. Note that the new\n"
     "class *should* be a sub-class of `extensions.cursor`.\n\n"
     ":rtype: `extensions.cursor`"},
    {"close", TESS_METH(tess_conn_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "close() -- Close the connection."},
    {"commit", TESS_METH(tess_conn_commit), METH_NOARGS,
     "commit($self, /)\n--\n\n"
     "commit() -- Commit all changes to database."},
    {"rollback", TESS_METH(tess_conn_rollback), METH_NOARGS,
     "rollback($self, /)\n--\n\n"
     "rollback() -- Roll back all changes done to database."},
    {"xid", TESS_METH(tess_conn_xid), METH_VARARGS | METH_KEYWORDS,
     "xid($self, format_id, gtrid, bqual)\n--\n\n"
     "xid(format_id, gtrid, bqual) -- create a transaction identifier."},
    {"tpc_begin", TESS_METH(tess_conn_tpc_begin), METH_VARARGS,
     "tpc_begin($self, xid, /)\n--\n\n"
     "tpc_begin(xid) -- begin a TPC transaction with given transaction ID xid."},
    {"tpc_prepare", TESS_METH(tess_conn_tpc_prepare), METH_NOARGS,
     "tpc_prepare($self, /)\n--\n\n"
     "tpc_prepare() -- perform the first phase of a two-phase transaction."},
    {"tpc_commit", TESS_METH(tess_conn_tpc_commit), METH_VARARGS,
     "tpc_commit($self, xid=None, /)\n--\n\n"
     "tpc_commit([xid]) -- commit a transaction previously prepared."},
    {"tpc_rollback", TESS_METH(tess_conn_tpc_rollback), METH_VARARGS,
     "tpc_rollback($self, xid=None, /)\n--\n\n"
     "tpc_rollback([xid]) -- abort a transaction previously prepared."},
    {"tpc_recover", TESS_METH(tess_conn_tpc_recover), METH_NOARGS,
     "tpc_recover($self, /)\n--\n\n"
     "tpc_recover() -- returns a list of pending transaction IDs."},
    {"__enter__", TESS_METH(tess_conn_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\n"
     "__enter__ -> self"},
    {"__exit__", TESS_METH(tess_conn_exit), METH_VARARGS,
     "__exit__($self, type, value, traceback, /)\n--\n\n"
     "__exit__ -- commit if no exception, else roll back"},
    {"set_session", TESS_METH(tess_conn_set_session), METH_VARARGS | METH_KEYWORDS,
     "set_session($self, isolation_level=None, readonly=None, deferrable=None, "
     "autocommit=None)\n--\n\n"
     "set_session(...) -- Set one or more parameters for the next transactions.\n\n"
     "Accepted arguments are 'isolation_level', 'readonly', 'deferrable', 'autocommit'."},
    {"set_isolation_level", TESS_METH(tess_conn_set_isolation_level), METH_VARARGS,
     "set_isolation_level($self, level, /)\n--\n\n"
     "set_isolation_level(level) -- Switch isolation level to ``level``."},
    {"set_client_encoding", TESS_METH(tess_conn_set_client_encoding), METH_VARARGS,
     "set_client_encoding($self, encoding, /)\n--\n\n"
     "set_client_encoding(encoding) -- Set client encoding to ``encoding``."},
    {"get_transaction_status", TESS_METH(tess_conn_get_transaction_status), METH_NOARGS,
     "get_transaction_status($self, /)\n--\n\n"
     "get_transaction_status() -- Get backend transaction status."},
    {"get_parameter_status", TESS_METH(tess_conn_get_parameter_status), METH_VARARGS,
     "get_parameter_status($self, parameter, /)\n--\n\n"
     "get_parameter_status(parameter) -- Get backend parameter status.\n\n"
     "Potential values for ``parameter``:\n"
     "  server_version, server_encoding, client_encoding, is_superuser,\n"
     "  session_authorization, DateStyle, TimeZone, integer_datetimes,\n"
     "  and standard_conforming_strings\n"
     "If server did not report requested parameter, None is returned.\n\n"
     "See libpq docs for PQparameterStatus() for further details."},
    {"get_dsn_parameters", TESS_METH(tess_conn_get_dsn_parameters), METH_NOARGS,
     "get_dsn_parameters($self, /)\n--\n\n"
     "get_dsn_parameters() -- Get effective connection parameters."},
    {"get_backend_pid", TESS_METH(tess_conn_get_backend_pid), METH_NOARGS,
     "get_backend_pid($self, /)\n--\n\n"
     "get_backend_pid() -- Get backend process id."},
    {"lobject", TESS_METH(tess_conn_lobject), METH_VARARGS | METH_KEYWORDS,
     "lobject($self, oid=0, mode='', new_oid=0, new_file=None, lobject_factory=None)\n--\n\n"
     "lobject(oid=0, mode=0, new_oid=0, new_file=None,\n"
     "       lobject_factory=extensions.lobject) -- new lobject\n\n"
     "Return a new lobject.\n\nThe ``lobject_factory`` argument can be used\n"
     "to create non-standard lobjects by passing a class different from the\n"
     "default. Note that the new class *should* be a sub-class of\n"
     "`extensions.lobject`.\n\n"
     ":rtype: `extensions.lobject`"},
    {"reset", TESS_METH(tess_conn_reset), METH_NOARGS,
     "reset($self, /)\n--\n\n"
     "reset() -- Reset current connection to defaults."},
    {"poll", TESS_METH(tess_conn_poll), METH_NOARGS,
     "poll($self, /)\n--\n\n"
     "poll() -> int -- Advance the connection or query process without blocking."},
    {"fileno", TESS_METH(tess_conn_fileno), METH_NOARGS,
     "fileno($self, /)\n--\n\n"
     "fileno() -> int -- Return file descriptor associated to database connection."},
    {"isexecuting", TESS_METH(tess_conn_isexecuting), METH_NOARGS,
     "isexecuting($self, /)\n--\n\n"
     "isexecuting() -> bool -- Return True if the connection is executing an asynchronous "
     "operation."},
    {"cancel", TESS_METH(tess_conn_cancel), METH_NOARGS,
     "cancel($self, /)\n--\n\n"
     "cancel() -- cancel the current operation"},
    {"_cancel_request", TESS_METH(tess_conn_cancel_request), METH_NOARGS,
     "_cancel_request($self, /)\n--\n\n"
     "_cancel_request() -> CancelRequest -- Start a cancel request of the current operation "
     "for an event loop to drive (libpq 17 and later)."},
    {"get_native_connection", TESS_METH(tess_conn_get_native_connection), METH_NOARGS,
     "get_native_connection($self, /)\n--\n\n"
     "get_native_connection() -- Return the internal PGconn* as a Python Capsule."},
    {nullptr},
};

constexpr const char connection_doc[] =
    "connection(dsn, *, async_=0)\n--\n\n"
    "connection(dsn, ...) -> new connection object\n\n"
    ":Groups:\n"
    "  * `DBAPI-2.0 errors`: Error, Warning, InterfaceError,\n"
    "    DatabaseError, InternalError, OperationalError,\n"
    "    ProgrammingError, IntegrityError, DataError, NotSupportedError";

// Drops the handle of a connection this process does not own (a child after fork()):
// the session and its socket belong to the parent, so nothing may reach the server.
// The child's copy of the socket is first pointed at /dev/null, so the termination
// message PQfinish writes goes nowhere and PQfinish closes only that descriptor; if
// /dev/null cannot be opened the handle is left unfreed rather than risk the message.
// The mutex is not taken: fork() may have copied it locked by a thread that does not
// exist here. Interpreter lock held.
void conn_drop_foreign(ConnectionObject* self) noexcept {
  self->closed = 1;
  PGconn* pgconn = std::exchange(self->pgconn, nullptr);
  if (!pgconn) return;
  const int sock = PQsocket(pgconn);
  if (sock < 0) {
    PQfinish(pgconn);
    return;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return;
  const bool replaced = dup2(devnull, sock) == sock;
  close(devnull);
  if (replaced) PQfinish(pgconn);
  TESS_TRACE_AS("conn_close", "dropped a connection owned by process %ld",
                static_cast<long>(self->owner_pid));
}

}  // namespace

void conn_close(ConnectionObject* self) {
  if (self->closed == 1) return;
  if (self->owner_pid != getpid()) {
    conn_drop_foreign(self);
    return;
  }
  if (!self->lock_ready) {
    // The constructor never got as far as the lock: no other thread can use the object.
    conn_close_without_lock(self);
    return;
  }
  if (tess_callback_running_here(self)) {
    // Called from the wait callback, whose operation holds `lock` in this thread:
    // taking it again would never return. The operation sees the handle gone.
    conn_close_without_lock(self);
    return;
  }
  // A thread waiting on the server with the lock held sees this and gives its
  // operation up (execution/blocking_wait.hpp), so the lock comes free.
  self->closing.store(true, std::memory_order_relaxed);
  LockedSection section(self);
  // Re-checked under the lock: another thread may have closed it meanwhile. The
  // handle is detached with the interpreter lock held, so that accessors which hold
  // only the interpreter lock (poll(), the info getters) see either the live handle
  // or none, never one being freed.
  PGconn* pgconn = section.with_gil([self]() -> PGconn* {
    if (self->closed == 1) return nullptr;
    self->closed = 1;
    return std::exchange(self->pgconn, nullptr);
  });
  if (pgconn) {
    pq_prepare_close_locked(pgconn, self->async == 0);
    PQfinish(pgconn);
  }
  section.leave();
  TESS_TRACE("PQfinish called");
}

int connection_type_ready() {
  PyTypeObject& t = ConnectionType;
  t.tp_init = TESS_SLOT(connection_init);
  t.tp_finalize = TESS_SLOT(connection_finalize);
  t.tp_dealloc = TESS_SLOT(connection_dealloc);
  t.tp_repr = TESS_SLOT(connection_repr);
  t.tp_str = TESS_SLOT(connection_repr);
  return ready_type<ConnectionFields>(t,
                                      {.name = "tessera2.extensions.connection",
                                       .doc = connection_doc,
                                       .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                       .methods = connection_methods,
                                       .members = connection_members,
                                       .getset = connection_getsets,
                                       .weaklistoffset = offsetof(ConnectionObject, weakref_list)});
}

}  // namespace tessera
