// The large object type: record lifecycle, guard, file-like methods, connection.lobject().
#include "lobject/lobject.hpp"

#include <structmember.h>

#include <climits>

#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/pending_error.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"
#include "lobject/lobject_ops.hpp"

namespace tessera {

// Gives Python a file-like object over a PostgreSQL large object and the connection method that
// creates it. tess_conn_lobject vets the connection and calls a factory; for the built-in type
// that leads through lobject_new to lobject_init, which ties the object to its connection and
// current transaction before lobject_open runs. Reading, writing, seeking, telling and truncating
// first pass lobject_check, then hand the work to the lobject_* operations, while close, unlink
// and export apply looser conditions. The type starts blank here, so lobject_type_ready has to
// fill it before an instance can be made.
PyTypeObject LobjectType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using LobjectFields = OwnedFields<LobjectObject, &LobjectObject::conn, &LobjectObject::mode>;

constexpr const char lobject_closed_msg[] = "lobject already closed";
constexpr const char outside_transaction_msg[] = "can't use a lobject outside of transactions";
constexpr const char stale_msg[] = "lobject isn't valid anymore";

// The last server version without the 64-bit large-object calls.
constexpr int lobject_32_max_version = 90299;

LobjectObject* as_lobj(PyObject* o) { return reinterpret_cast<LobjectObject*>(o); }

// Closed covers three cases: no descriptor, no connection (as after lobject_new alone), or a
// connection that is itself closed. Descriptor 0 counts as open, and a connection marked broken
// with closed = 2 closes the object even if fd is still 3. A stale transaction is not considered
// here, only in lobject_check.
bool lobject_is_closed(LobjectObject* self) {
  ConnectionObject* conn = lobject_conn(self);
  return self->fd < 0 || !conn || conn->closed;
}

// The checks that open the file-like methods, in this order: the descriptor and the
// connection are open, the connection is in a transaction, and it is still the
// transaction that opened the descriptor.
bool lobject_check(LobjectObject* self) {
  if (lobject_is_closed(self)) {
    PyErr_SetString(exc::InterfaceError, lobject_closed_msg);
    return false;
  }
  // Not null from here on: lobject_is_closed has already turned away an object without a
  // connection.
  ConnectionObject* conn = lobject_conn(self);
  if (conn->autocommit) {
    tess_set_error(exc::ProgrammingError, nullptr, outside_transaction_msg);
    return false;
  }
  // The mark was copied from the connection when the object was initialised. If it was 4 then and
  // the connection has since moved on to 5, the descriptor belongs to a transaction that is over,
  // and the object stays refused even though a new transaction may be open.
  if (conn->transaction_mark != self->transaction_mark) {
    tess_set_error(exc::ProgrammingError, nullptr, stale_msg);
    return false;
  }
  return true;
}

// Ignores the arguments, which lobject_init parses. Until that succeeds the object is valid but
// closed, so repr, `closed` and deallocation work on it.
PyObject* lobject_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  LobjectObject* self = as_lobj(obj);
  // tp_alloc zero-fills; a zero descriptor would be a valid one.
  LobjectFields::begin(self);
  self->fd = -1;
  return obj;
}

int lobject_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"conn", "oid", "mode", "new_oid", "new_file", nullptr};
  PyObject* conn_obj = nullptr;
  unsigned int oid = InvalidOid, new_oid = InvalidOid;
  const char* mode = nullptr;
  const char* new_file = nullptr;
  // Only the connection is required, and it must be a ConnectionType or a subclass. The `z`
  // arguments accept None and deliver it as a null pointer, the same as leaving them out.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|IzIz", const_cast<char**>(kwlist),
                                   &ConnectionType, &conn_obj, &oid, &mode, &new_oid, &new_file)) {
    return -1;
  }
  LobjectObject* self = as_lobj(obj);
  auto* conn = reinterpret_cast<ConnectionObject*>(conn_obj);
  // Refused before a field is touched, so a new object keeps the closed state lobject_new gave it.
  if (conn->autocommit) {
    tess_set_error(exc::ProgrammingError, nullptr, outside_transaction_msg);
    return -1;
  }
  // A counted reference: the connection stays alive as long as the object, which deallocation
  // relies on to close the descriptor.
  self->conn = Ref::borrow(conn_obj);
  // The reference value for the staleness test in lobject_check.
  self->transaction_mark = conn->transaction_mark;
  self->fd = -1;
  self->oid = InvalidOid;
  if (lobject_open(self, oid, mode, new_oid, new_file) < 0) return -1;
  TESS_TRACE_AS("lobject_setup", "good lobject object at %p, fd = %d, oid = %u",
                static_cast<void*>(self), self->fd, self->oid);
  return 0;
}

void lobject_dealloc(PyObject* obj) {
  LobjectObject* self = as_lobj(obj);
  // When the last reference goes while this thread holds the connection's lock (Python
  // code run under it, such as a notices sink), closing would wait for the lock
  // forever: the server closes the descriptor when the transaction ends anyway.
  if (self->conn && self->fd != -1 &&
      !conn_lock_held_here(reinterpret_cast<ConnectionObject*>(self->conn.get()))) {
    // Keep whatever exception is being propagated while this object goes away.
    PendingError pending;
    // A destructor has no caller to raise to, so a failed close is reported and cleared here. That
    // has to happen before restore() puts the earlier exception back.
    if (lobject_close(self) < 0) PyErr_WriteUnraisable(nullptr);
    pending.restore();
  }
  TESS_TRACE_AS("lobject_dealloc", "deleted lobject object at %p", static_cast<void*>(self));
  // Only after the close above, which still needs the connection held in these fields.
  LobjectFields::release(self);
  // Freed through the object's own type, because instances of Python subclasses end up here too.
  Py_TYPE(obj)->tp_free(obj);
}

PyObject* lobject_repr(PyObject* obj) {
  return PyUnicode_FromFormat("<lobject object at %p; closed: %d>", static_cast<void*>(obj),
                              lobject_is_closed(as_lobj(obj)) ? 1 : 0);
}

// Can answer False for an object whose transaction has ended: read() then fails with the stale
// error although `closed` is not set.
PyObject* lobject_get_closed(PyObject* obj, void*) {
  return PyBool_FromLong(lobject_is_closed(as_lobj(obj)));
}

PyObject* tess_lobject_read(PyObject* obj, PyObject* args) {
  LobjectObject* self = as_lobj(obj);
  // State is checked before the arguments are parsed, here and in the other guarded methods, so a
  // closed object raises InterfaceError even when the arguments are wrong too.
  if (!lobject_check(self)) return nullptr;
  Py_ssize_t size = -1;
  if (!PyArg_ParseTuple(args, "|n", &size)) return nullptr;
  // An empty Ref releases as null, which passes a failed read on to Python as the exception.
  return lobject_read(self, size).release();
}

PyObject* tess_lobject_write(PyObject* obj, PyObject* args) {
  LobjectObject* self = as_lobj(obj);
  if (!lobject_check(self)) return nullptr;
  PyObject* data = nullptr;
  if (!PyArg_ParseTuple(args, "O", &data)) return nullptr;
  // Owns the data for the whole write, since lobject_write gets a bare pointer into this bytes
  // object.
  Ref bytes;
  if (PyBytes_Check(data)) {
    bytes = Ref::borrow(data);
  } else if (PyUnicode_Check(data)) {
    // Text goes out in the connection's encoding, so the length passed on counts bytes, not
    // characters: "é" is 2 bytes on a UTF-8 connection.
    bytes = conn_encode(lobject_conn(self), data);
    if (!bytes) return nullptr;
  } else {
    // Other buffer types, such as bytearray and memoryview, end up here as well.
    PyErr_Format(PyExc_TypeError, "lobject.write requires a string; got %s instead",
                 Py_TYPE(data)->tp_name);
    return nullptr;
  }
  const Py_ssize_t written =
      lobject_write(self, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  if (written < 0) return nullptr;
  return PyLong_FromSsize_t(written);
}

PyObject* tess_lobject_seek(PyObject* obj, PyObject* args) {
  LobjectObject* self = as_lobj(obj);
  if (!lobject_check(self)) return nullptr;
  Py_ssize_t offset = 0;
  int whence = 0;
  if (!PyArg_ParseTuple(args, "n|i", &offset, &whence)) return nullptr;
  ConnectionObject* conn = lobject_conn(self);
  // Offsets beyond a C int need the 64-bit calls, which servers up to 90299 lack. An offset of
  // 3000000000 is refused for server 90224 but goes through for 90300; 2147483647 still fits and
  // passes on both.
  if ((offset < INT_MIN || offset > INT_MAX) && conn->server_version <= lobject_32_max_version) {
    PyErr_Format(exc::NotSupportedError,
                 "offset out of range (%zd): server version %d does not support the lobject "
                 "64 API",
                 offset, conn->server_version);
    return nullptr;
  }
  const long long where = lobject_seek(self, offset, whence);
  // A position is zero or more, which leaves negative values free to signal failure.
  if (where < 0) return nullptr;
  return PyLong_FromLongLong(where);
}

PyObject* tess_lobject_tell(PyObject* obj, PyObject*) {
  LobjectObject* self = as_lobj(obj);
  if (!lobject_check(self)) return nullptr;
  const long long where = lobject_tell(self);
  if (where < 0) return nullptr;
  return PyLong_FromLongLong(where);
}

PyObject* tess_lobject_truncate(PyObject* obj, PyObject* args) {
  LobjectObject* self = as_lobj(obj);
  if (!lobject_check(self)) return nullptr;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "|n", &length)) return nullptr;
  ConnectionObject* conn = lobject_conn(self);
  // Only the upper bound is tested here: on server 90299 a length of 2147483647 passes and
  // 2147483648 is refused. A negative length goes on to lobject_truncate. The default of 0 empties
  // the object.
  if (length > INT_MAX && conn->server_version <= lobject_32_max_version) {
    PyErr_Format(exc::NotSupportedError,
                 "len out of range (%zd): server version %d does not support the lobject 64 API",
                 length, conn->server_version);
    return nullptr;
  }
  if (lobject_truncate(self, length) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Skips lobject_check, so a closed or stale object is not turned away here; lobject_close decides
// what to do with it.
PyObject* tess_lobject_close(PyObject* obj, PyObject*) {
  if (lobject_close(as_lobj(obj)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Not guarded by lobject_check either, so an open descriptor is not a condition at this level.
PyObject* tess_lobject_unlink(PyObject* obj, PyObject*) {
  if (lobject_unlink(as_lobj(obj)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_lobject_export(PyObject* obj, PyObject* args) {
  LobjectObject* self = as_lobj(obj);
  ConnectionObject* conn = lobject_conn(self);
  // Null when initialisation never recorded a connection; tested first because autocommit is read
  // through it next.
  if (!conn) {
    PyErr_SetString(exc::InterfaceError, lobject_closed_msg);
    return nullptr;
  }
  // A transaction is required, but neither an open descriptor nor a matching transaction mark: an
  // object with fd -1 passes this test.
  if (conn->autocommit) {
    tess_set_error(exc::ProgrammingError, nullptr, outside_transaction_msg);
    return nullptr;
  }
  const char* filename = nullptr;
  if (!PyArg_ParseTuple(args, "s", &filename)) return nullptr;
  if (lobject_export(self, filename) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The type keeps pointing at this table, so it must have static lifetime, and the null entry ends
// the scan over it.
PyMethodDef lobject_methods[] = {
    {"read", TESS_METH(tess_lobject_read), METH_VARARGS,
     "read($self, size=-1, /)\n--\n\n"
     "read(size=-1) -- Read at most size bytes or to the end of the large object."},
    {"write", TESS_METH(tess_lobject_write), METH_VARARGS,
     "write($self, data, /)\n--\n\n"
     "write(str | bytes) -- Write a string or bytes to the large object."},
    {"export", TESS_METH(tess_lobject_export), METH_VARARGS,
     "export($self, filename, /)\n--\n\n"
     "export(filename) -- Export large object to given file."},
    {"seek", TESS_METH(tess_lobject_seek), METH_VARARGS,
     "seek($self, offset, whence=0, /)\n--\n\n"
     "seek(offset, whence=0) -- Set the lobject's current position."},
    {"tell", TESS_METH(tess_lobject_tell), METH_NOARGS,
     "tell($self, /)\n--\n\n"
     "tell() -- Return the lobject's current position."},
    {"close", TESS_METH(tess_lobject_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "close() -- Close the lobject."},
    {"unlink", TESS_METH(tess_lobject_unlink), METH_NOARGS,
     "unlink($self, /)\n--\n\n"
     "unlink() -- Close and then remove the lobject."},
    {"truncate", TESS_METH(tess_lobject_truncate), METH_VARARGS,
     "truncate($self, len=0, /)\n--\n\n"
     "truncate(len=0) -- Truncate large object to given size."},
    {nullptr},
};

// Members are read straight from the struct, so `oid` stays readable after close. T_STRING expects
// a plain char pointer at the offset, so the owning `mode` field must keep that layout; a null one
// reads as None.
PyMemberDef lobject_members[] = {
    {"oid", T_UINT, offsetof(LobjectObject, oid), READONLY,
     "The backend OID associated to this lobject."},
    {"mode", T_STRING, offsetof(LobjectObject, mode), READONLY, "Open mode."},
    {nullptr},
};

// Computed on each access, because the connection can close without the object being told. With no
// setter, assignment raises AttributeError.
PyGetSetDef lobject_getsets[] = {
    {"closed", TESS_GET(lobject_get_closed), nullptr,
     "The if the large object is closed (no file-like methods).", nullptr},
    {nullptr},
};

}  // namespace

PyObject* tess_conn_lobject(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"oid", "mode", "new_oid", "new_file", "lobject_factory", nullptr};
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  unsigned int oid = InvalidOid, new_oid = InvalidOid;
  // An omitted mode reaches the factory as an empty string, while an explicit None becomes null
  // and is passed on as None.
  const char* mode = "";
  const char* new_file = nullptr;
  PyObject* factory = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|IzIzO", const_cast<char**>(kwlist), &oid, &mode,
                                   &new_oid, &new_file, &factory)) {
    return nullptr;
  }
  if (!conn_check_open(self) || !conn_check_sync(self, "lobject")) return nullptr;
  // The large-object calls block inside libpq: a callback would never get to wait.
  if (tess_callback_active()) {
    PyErr_SetString(exc::ProgrammingError, "lobject cannot be used with an asynchronous callback.");
    return nullptr;
  }
  if (!conn_check_not_prepared(self, "lobject")) return nullptr;
  if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&LobjectType);

  TESS_TRACE_AS("tess_conn_lobject", "oid = %u, mode = %s", oid, mode ? mode : "(null)");
  // The factory is user code: keep it alive for the call.
  Ref keep = Ref::borrow(factory);
  // The file name is passed only when given, so a factory taking four arguments works for ordinary
  // calls: lobject(0, "w") calls factory(conn, 0, "w", 0).
  Ref lobj = Ref::steal(
      new_file ? PyObject_CallFunction(factory, "OIzIs", obj, oid, mode, new_oid, new_file)
               : PyObject_CallFunction(factory, "OIzI", obj, oid, mode, new_oid));
  if (!lobj) return nullptr;
  // Tests what the factory returned, not the factory itself, so a plain function will do if it
  // returns a lobject. Anything else is dropped with the Ref.
  if (!is_lobject(lobj.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "lobject factory must be subclass of tessera2.extensions.lobject");
    return nullptr;
  }
  return lobj.release();
}

// The slots must be in place before ready_type finishes the type. BASETYPE permits the Python
// subclasses that lobject_factory is meant to accept.
int lobject_type_ready() {
  PyTypeObject& t = LobjectType;
  t.tp_new = TESS_SLOT(lobject_new);
  t.tp_init = TESS_SLOT(lobject_init);
  t.tp_dealloc = TESS_SLOT(lobject_dealloc);
  t.tp_repr = TESS_SLOT(lobject_repr);
  t.tp_str = TESS_SLOT(lobject_repr);
  return ready_type<LobjectFields>(t, {.name = "tessera2.extensions.lobject",
                                       .doc = "lobject(conn, oid=0, mode=None, new_oid=0, "
                                              "new_file=None)\n--\n\n"
                                              "A database large object.",
                                       .flags = Py_TPFLAGS_BASETYPE,
                                       .methods = lobject_methods,
                                       .members = lobject_members,
                                       .getset = lobject_getsets});
}

}  // namespace tessera
