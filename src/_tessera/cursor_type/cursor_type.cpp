// The cursor type: record lifecycle, garbage-collector support, attributes, close().
#include "cursor_type/cursor_type.hpp"

#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "connection/quoting.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "cursor_type/bound_page.hpp"
#include "cursor_type/cursor_copy.hpp"
#include "cursor_type/cursor_copy_async.hpp"
#include "cursor_type/cursor_execute.hpp"
#include "cursor_type/cursor_fetch.hpp"
#include "cursor_type/executemany_async.hpp"
#include "cursor_type/query_composition.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

// Backs the Python cursor object from construction to deallocation and serves its attributes;
// running statements, fetching, COPY and casting are reached through the method table but
// implemented elsewhere. Construction is in two steps: allocation gives a record with defaults and
// no connection, then initialisation attaches the connection and, for a named cursor, its quoted
// name. Later code tells named from unnamed cursors by the name field, and an uninitialised one by
// the null connection. Closing may first talk to the server, then drops the results and sets the
// closed flag. The tables and slots at the end tie these functions to the type, which has to be
// readied before use.
constexpr char itersize_message[] = "itersize must be a positive integer";

// The cast checks nothing, so it is valid only for the `self` that the type's own slots, methods
// and getters receive.
CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// Every owning field of the record, once.
using CursorFields = OwnedFields<
    CursorObject, &CursorObject::connection, &CursorObject::description,
    &CursorObject::statusmessage, &CursorObject::column_casts, &CursorObject::typecaster,
    &CursorObject::copy_file, &CursorObject::row_factory, &CursorObject::tzinfo_factory,
    &CursorObject::query, &CursorObject::query_source, &CursorObject::string_types,
    &CursorObject::binary_types, &CursorObject::shaped_description, &CursorObject::shape_key,
    &CursorObject::shaped_casts, &CursorObject::encoded_text, &CursorObject::encoded_query,
    &CursorObject::encoded_codec, &CursorObject::page_shape, &CursorObject::pgres,
    &CursorObject::retired, &CursorObject::quoted_name, &CursorObject::name>;

// Ignores its arguments, which go to cursor_init. Until that succeeds the connection stays null, a
// state Python code can reach through `cursor.__new__(cursor)`, so whatever can run on such an
// object has to test for it.
PyObject* cursor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CursorObject* c = as_curs(self);
  // tp_alloc zero-fills; begin the lifetime of the owning fields.
  CursorFields::begin(c);
  // Only the fields whose starting value isn't zero need setting here, as the allocation has
  // cleared the rest.
  c->no_results = 1;
  // In the DB-API, -1 means that no statement has run yet or that the count isn't known, which
  // keeps it apart from a statement that gave 0 rows.
  c->rowcount = -1;
  // The DB-API's default: fetchmany() without a size fetches one row.
  c->arraysize = 1;
  // Has to be positive from the start, since curs_set_itersize guards only later assignments.
  c->itersize = 2000;
  return self;
}

// Sets the connection last, after every step that can fail. A constructor that fails halfway
// therefore leaves the connection null: the check below doesn't take the cursor for an initialised
// one, and curs_close sends nothing for it even if the name was already stored.
int cursor_setup(CursorObject* self, ConnectionObject* conn, PyObject* name) {
  if (self->connection) {
    // A second constructor call would re-point a cursor that may hold results.
    PyErr_SetString(exc::InterfaceError, "the cursor is already initialised");
    return -1;
  }
  // With None, both name fields stay null and the cursor is an unnamed, client-side one.
  if (name != Py_None) {
    // Keeps the encoded bytes alive while `text` points into them; both the quoted and the plain
    // copy are made before it goes out of scope.
    Ref bytes = tess_ensure_bytes(Ref::borrow(name));
    if (!bytes) return -1;
    const char* text = PyBytes_AS_STRING(bytes.get());
    const Py_ssize_t len = PyBytes_GET_SIZE(bytes.get());
    // A name cut at a NUL would be another cursor's: refused, as any identifier is.
    PgMem quoted = tess_escape_identifier(conn, text, len);
    if (!quoted) return -1;
    // Two forms are kept: the plain name serves as a value to compare and to show, the quoted one
    // as an identifier in SQL. Quoting comes first, so a refused name stores neither, and
    // quoted_name is filled right after the copy, which lets curs_close use it whenever name is
    // set.
    if (tess_string_copy(self->name, text, len) < 0) return -1;
    self->quoted_name = std::move(quoted);
  }

  // After the first import this is just a lookup of the loaded module, so doing it for each cursor
  // costs little.
  Ref datetime = Ref::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return -1;
  // The class itself, not an instance, is the default tzinfo_factory; Python code may replace it
  // through the attribute.
  Ref tz = Ref::steal(PyObject_GetAttrString(datetime.get(), "timezone"));
  if (!tz) return -1;

  // Takes a reference of its own, so the connection object lives at least as long as the cursor
  // holds it. From here on the cursor counts as initialised.
  self->connection = Ref::borrow(reinterpret_cast<PyObject*>(conn));
  // A copy of the value at this moment: a later change of the connection's mark doesn't alter the
  // cursor's.
  self->transaction_mark = conn->transaction_mark;
  // Only the starting value comes from the connection. Assigning `binary` on the cursor later
  // changes this cursor alone.
  self->binary = conn->result_format == ResultFormat::binary ? 1 : 0;
  self->row_factory = Ref::borrow(Py_None);
  self->tzinfo_factory = std::move(tz);
  TESS_TRACE_AS("cursor_setup", "good cursor object at %p", static_cast<void*>(self));
  return 0;
}

// The "O!" format accepts only an instance of ConnectionType or of a subclass, which is what makes
// the cast to ConnectionObject below valid. An omitted name leaves the Py_None default, the same
// as passing None.
int cursor_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"conn", "name", nullptr};
  PyObject* conn = nullptr;
  PyObject* name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(kwlist),
                                   &ConnectionType, &conn, &name)) {
    return -1;
  }
  return cursor_setup(as_curs(obj), reinterpret_cast<ConnectionObject*>(conn), name);
}

// The order matters. Untracking comes first so that the collector can't visit a half-released
// record, and weak references are cleared while the fields are still whole, because their
// callbacks can run Python code. The memory is freed last. No CLOSE is sent from here: a named
// cursor dropped without close() is left to the server.
void cursor_dealloc(PyObject* obj) {
  CursorObject* self = as_curs(obj);
  PyObject_GC_UnTrack(obj);
  if (self->weakref_list) PyObject_ClearWeakRefs(obj);
  CursorFields::release(self);
  TESS_TRACE("deleted cursor object at %p", static_cast<void*>(self));
  Py_TYPE(obj)->tp_free(obj);
}

// Prints the raw flag of the cursor alone, so an open cursor shows 0 and a closed one -1. Unlike
// the `closed` attribute it takes no account of the connection. It also serves as str().
PyObject* cursor_repr(PyObject* obj) {
  CursorObject* self = as_curs(obj);
  return PyUnicode_FromFormat("<cursor object at %p; closed: %d>", static_cast<void*>(self),
                              static_cast<int>(self->closed));
}

// The server still knows a never-executed named cursor only if someone declared it by
// hand under the same name; ask before sending a CLOSE that would fail the transaction.
int curs_named_exists(CursorObject* self, bool* exists) {
  ConnectionObject* conn = curs_conn(self);
  // The catalog view holds the name as a text value, so it has to be compared with a string
  // literal and not with quoted_name. For a cursor called a"b the literal contains a"b, while the
  // identifier form doubles the quote to "a""b".
  char* literal = tess_escape_string(conn, self->name.get(), -1, nullptr, nullptr);
  if (!literal) return -1;
  std::string sql = "SELECT 1 FROM pg_catalog.pg_cursors where name = ";
  sql += literal;
  // The SQL string has its own copy by now, so the literal can go before the query runs and no
  // error path has to free it.
  PyMem_Free(literal);
  // Runs on this cursor itself rather than on a helper, so rowcount afterwards belongs to this
  // catalog query.
  if (pq_execute(self, sql.c_str(), 0, 0, 1) < 0) return -1;
  *exists = self->rowcount != 0;
  return 0;
}

// A second call does nothing. Each error return comes before the closed flag is set, so after a
// failed CLOSE the cursor is still open, keeps its results and close() can be called again. An
// unnamed cursor skips the server part altogether and just lets go of its results.
PyObject* curs_close(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (self->closed) Py_RETURN_NONE;
  // A named cursor whose initialisation failed has no connection, and is closed locally only.
  if (self->name && self->connection) {
    if (!curs_check_async(self, "close_named")) return nullptr;
    ConnectionObject* conn = curs_conn(self);
    // In a failed transaction the server has dropped the cursor already; on a lost
    // connection there is nobody to tell.
    const PGTransactionStatusType ts =
        conn->pgconn ? PQtransactionStatus(conn->pgconn) : PQTRANS_UNKNOWN;
    // Starts as the answer from the transaction state and may be lowered below. For example, in a
    // working transaction (PQTRANS_INTRANS) it is true; after a failed statement (PQTRANS_INERROR)
    // it is false, and the cursor is closed without any traffic.
    bool send_close = ts != PQTRANS_INERROR && ts != PQTRANS_UNKNOWN;
    // A null query means this cursor has executed nothing. The version is in libpq's number form,
    // where 80200 is 8.2, the first release with the pg_cursors view; on an older server the
    // question can't be asked and the CLOSE is sent regardless. The answer overwrites send_close.
    if (send_close && !self->query && conn->server_version >= 80200) {
      if (curs_named_exists(self, &send_close) < 0) return nullptr;
    }
    if (send_close) {
      // Checked only when a CLOSE will really be sent, so the mark can't stop a cursor from
      // closing when there is nothing to tell the server.
      if (!curs_check_mark(self)) return nullptr;
      // Uses the identifier form, so that case and special characters reach the server unchanged:
      // a cursor called MyCur gives CLOSE "MyCur", where the bare word would be folded to mycur.
      std::string sql = "CLOSE ";
      sql += self->quoted_name.get();
      if (pq_execute(self, sql.c_str(), 0, 0, 1) < 0) return nullptr;
    }
  }
  // Gives the result memory back at close() instead of waiting for the object to be deallocated.
  // The connection and the description are left in place and can still be read.
  self->pgres.reset();
  self->retired.reset();
  self->closed = -1;  // the one bit set, read back as -1 (see the field)
  TESS_TRACE_AS("curs_close", "cursor at %p closed", static_cast<void*>(self));
  Py_RETURN_NONE;
}

// Returns the cursor itself, as a new reference, for the `as` target of a with statement.
PyObject* curs_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Ignores the exception details it is given and returns None, so an exception from the with block
// goes on to the caller. What close() returns is dropped: a true value from a subclass would
// otherwise suppress that exception. If close() itself raises, its error is the one reported.
PyObject* curs_exit(PyObject* self, PyObject*) {
  // By name, so that a subclass's close() runs.
  Ref res = Ref::steal(PyObject_CallMethod(self, "close", nullptr));
  if (!res) return nullptr;
  Py_RETURN_NONE;
}

// The open check comes first, so a closed cursor reports that error and an open one reports the
// missing support. It never succeeds.
PyObject* curs_nextset(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (!curs_check_open(self)) return nullptr;
  PyErr_SetString(exc::NotSupportedError, "not supported by PostgreSQL");
  return nullptr;
}

// Parsing only enforces that exactly one argument is given; it can be of whatever type, and isn't
// looked at.
PyObject* curs_setinputsizes(PyObject* obj, PyObject* args) {
  PyObject* sizes;
  if (!PyArg_ParseTuple(args, "O", &sizes)) return nullptr;
  if (!curs_check_open(as_curs(obj))) return nullptr;
  Py_RETURN_NONE;
}

// Both arguments have to be integers, though neither is used. An omitted column leaves its
// variable unset, so it mustn't be read without first giving it a default.
PyObject* curs_setoutputsize(PyObject* obj, PyObject* args) {
  long size, column;
  if (!PyArg_ParseTuple(args, "l|l", &size, &column)) return nullptr;
  if (!curs_check_open(as_curs(obj))) return nullptr;
  Py_RETURN_NONE;
}

// release() hands the owned reference to the interpreter; returning get() instead would leave it
// with a dead object if that was the last reference.
PyObject* curs_get_query(PyObject* obj, void*) { return curs_last_query(as_curs(obj)).release(); }

// True if either the cursor or its connection is closed, so closing the connection shows on its
// cursors without their own flags being touched. A cursor that was never initialised reports
// False, as there is no connection to ask.
PyObject* curs_get_closed(PyObject* obj, void*) {
  CursorObject* self = as_curs(obj);
  if (self->closed) Py_RETURN_TRUE;
  if (!self->connection) Py_RETURN_FALSE;
  return PyBool_FromLong(curs_conn(self)->closed != 0);
}

PyObject* curs_get_withhold(PyObject* obj, void*) {
  return PyBool_FromLong(as_curs(obj)->withhold);
}

PyObject* curs_get_itersize(PyObject* obj, void*) {
  return PyLong_FromLongLong(as_curs(obj)->itersize);
}

// A named cursor's iteration fetches itersize rows at a time: zero or fewer would
// fetch nothing and end the iteration at once, as if the result were empty.
int curs_set_itersize(PyObject* obj, PyObject* value, void*) {
  // A null value is how Python passes `del cur.itersize`. The error type and text are those
  // CPython gives for deleting a plain numeric member such as arraysize.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "can't delete numeric/char attribute");
    return -1;
  }
  // -1 is both a possible value and the error return, so only a pending exception tells them
  // apart. Assigning -1 gets past this test and fails the next with ValueError; a string fails
  // here with TypeError, and 2**70 with OverflowError.
  const long long size = PyLong_AsLongLong(value);
  if (size == -1 && PyErr_Occurred()) return -1;
  if (size <= 0) {
    PyErr_SetString(PyExc_ValueError, itersize_message);
    return -1;
  }
  as_curs(obj)->itersize = size;
  return 0;
}

// An unnamed cursor accepts only the False object itself, which changes nothing for it.
int curs_set_withhold(PyObject* obj, PyObject* value, void*) {
  CursorObject* self = as_curs(obj);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete withhold");
    return -1;
  }
  // Compares identity, not truth: on an unnamed cursor False passes, but 0 or None raises
  // ProgrammingError just as True does.
  if (value != Py_False && !self->name) {
    PyErr_SetString(exc::ProgrammingError, "trying to set .withhold on unnamed cursor");
    return -1;
  }
  // Can run the value's own `__bool__` and so can fail; the field is written only once the answer
  // is known, and as a plain 0 or 1.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  self->withhold = truth ? 1 : 0;
  return 0;
}

PyObject* curs_get_binary(PyObject* obj, void*) { return PyBool_FromLong(as_curs(obj)->binary); }

// Open to named and unnamed cursors alike, and takes any value with a truth value. A failure
// leaves the old setting.
int curs_set_binary(PyObject* obj, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete the binary attribute");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  as_curs(obj)->binary = truth ? 1 : 0;
  return 0;
}

// Three states rather than two: -1 is read as None, meaning no choice was made, while 0 and 1 are
// explicit choices.
PyObject* curs_get_scrollable(PyObject* obj, void*) {
  switch (as_curs(obj)->scrollable) {
    case -1:
      Py_RETURN_NONE;
    case 0:
      Py_RETURN_FALSE;
    case 1:
      Py_RETURN_TRUE;
    default:
      PyErr_SetString(exc::InternalError, "unexpected scrollable value");
      return nullptr;
  }
}

// None is taken before the name check, so even an unnamed cursor can be put back to "no choice".
// False is a choice too, and is refused there, unlike in curs_set_withhold.
int curs_set_scrollable(PyObject* obj, PyObject* value, void*) {
  CursorObject* self = as_curs(obj);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete scrollable");
    return -1;
  }
  if (value == Py_None) {
    self->scrollable = -1;
    return 0;
  }
  if (!self->name) {
    PyErr_SetString(exc::ProgrammingError, "trying to set .scrollable on unnamed cursor");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  self->scrollable = truth ? 1 : 0;
  return 0;
}

// Gives the bare address as an integer, which doesn't keep the result alive: it is valid only
// while the cursor holds that result, and close() ends that. None means there is no result.
PyObject* curs_get_pgresult_ptr(PyObject* obj, void*) {
  CursorObject* self = as_curs(obj);
  if (!self->pgres) Py_RETURN_NONE;
  return PyLong_FromVoidPtr(self->pgres.get());
}

// The flags of an entry tell CPython how to call the function, so they must change together with
// its C parameters: METH_NOARGS passes no arguments, METH_VARARGS a tuple, METH_FASTCALL an array.
// The first line of each docstring up to "--" is parsed into `__text_signature__`, which
// inspect.signature() reads, so its exact layout has to be kept. The null entry ends the table.
PyMethodDef cursor_methods[] = {
    {"close", TESS_METH(curs_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "close() -- Close the cursor."},
    {"execute", TESS_METH(tess_curs_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query, vars=None)\n--\n\n"
     "execute(query, vars=None) -- Execute query with bound vars."},
    {"executemany", TESS_METH(tess_curs_executemany), METH_VARARGS | METH_KEYWORDS,
     "executemany($self, query, vars_list)\n--\n\n"
     "executemany(query, vars_list) -- Execute many queries with bound vars."},
    {"_execute_begun", TESS_METH(tess_curs_execute_begun), METH_VARARGS,
     "_execute_begun($self, begin, query, vars=None, /)\n--\n\n"
     "_execute_begun(begin, query, vars=None) -> bool -- execute() with the transaction's\n"
     "BEGIN sent ahead of the statement in one pipeline, where that runs alike."},
    {"_bound_page", TESS_METH(tess_curs_bound_page), METH_VARARGS,
     "_bound_page($self, query, vars, /)\n--\n\n"
     "_bound_page(query, vars) -> (page, key) or None -- The statement with its literals\n"
     "as typed parameters of the unnamed statement."},
    {"_send_page", TESS_METH(tess_curs_send_page), METH_VARARGS,
     "_send_page($self, page, step, /)\n--\n\n"
     "_send_page(page, step) -- Send one step of a bound page on an asynchronous connection."},
    {"_page_accepted", TESS_METH(tess_curs_page_accepted), METH_VARARGS,
     "_page_accepted($self, page, /)\n--\n\n"
     "_page_accepted(page) -> bool -- Whether the described page's untyped parameters are text."},
    {"_executemany_pipelined", TESS_METH(tess_curs_executemany_pipelined), METH_VARARGS,
     "_executemany_pipelined($self, query, vars_list, /)\n--\n\n"
     "_executemany_pipelined(query, vars_list) -> bool -- executemany() of an asynchronous\n"
     "connection in pipeline mode, blocking the calling thread; False when nothing was sent."},
    {"fetchone", TESS_METH(tess_curs_fetchone), METH_NOARGS,
     "fetchone($self, /)\n--\n\n"
     "fetchone() -> tuple or None\n\n"
     "Return the next row of a query result set in the form of a tuple (by\n"
     "default) or using the sequence factory previously set in the\n"
     "`row_factory` attribute. Return `None` when no more data is available.\n"},
    {"fetchmany", TESS_METH(tess_curs_fetchmany), METH_VARARGS | METH_KEYWORDS,
     "fetchmany($self, size=None)\n--\n\n"
     "fetchmany(size=self.arraysize) -> list of tuple\n\n"
     "Return the next `size` rows of a query result set in the form of a list\n"
     "of tuples (by default) or using the sequence factory previously set in\n"
     "the `row_factory` attribute.\n\n"
     "Return an empty list when no more data is available.\n"},
    {"fetchall", TESS_METH(tess_curs_fetchall), METH_NOARGS,
     "fetchall($self, /)\n--\n\n"
     "fetchall() -> list of tuple\n\n"
     "Return all the remaining rows of a query result set.\n\n"
     "Rows are returned in the form of a list of tuples (by default) or using\n"
     "the sequence factory previously set in the `row_factory` attribute.\n"
     "Return an empty list when no more data is available.\n"},
    {"callproc", TESS_METH(tess_curs_callproc), METH_VARARGS,
     "callproc($self, procname, parameters=None, /)\n--\n\n"
     "callproc(procname, parameters=None) -- Execute stored procedure."},
    {"nextset", TESS_METH(curs_nextset), METH_NOARGS,
     "nextset($self, /)\n--\n\n"
     "nextset() -- Skip to next set of data.\n\n"
     "This method is not supported (PostgreSQL does not have multiple data \n"
     "sets) and will raise a NotSupportedError exception."},
    {"setinputsizes", TESS_METH(curs_setinputsizes), METH_VARARGS,
     "setinputsizes($self, sizes, /)\n--\n\n"
     "setinputsizes(sizes) -- Set memory areas before execute.\n\n"
     "This method currently does nothing but it is safe to call it."},
    {"setoutputsize", TESS_METH(curs_setoutputsize), METH_VARARGS,
     "setoutputsize($self, size, column=0, /)\n--\n\n"
     "setoutputsize(size, column=None) -- Set column buffer size.\n\n"
     "This method currently does nothing but it is safe to call it."},
    {"scroll", TESS_METH(tess_curs_scroll), METH_VARARGS | METH_KEYWORDS,
     "scroll($self, value, mode='relative')\n--\n\n"
     "scroll(value, mode='relative') -- Scroll to new position according to mode."},
    {"__enter__", TESS_METH(curs_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\n"
     "__enter__ -> self"},
    {"__exit__", TESS_METH(curs_exit), METH_VARARGS,
     "__exit__($self, /, *args)\n--\n\n"
     "__exit__ -- close the cursor"},
    {"cast", TESS_METH(tess_curs_cast), METH_VARARGS,
     "cast($self, oid, s, /)\n--\n\n"
     "cast(oid, s) -> value\n\n"
     "Convert the string s to a Python object according\n"
     "to its oid.\n\n"
     "Look for a typecaster first in the cursor, then in\n"
     "its connection, then in the global register. If no\n"
     "suitable typecaster is found, leave the value as a\n"
     "string."},
    {"mogrify", TESS_METH(tess_curs_mogrify), METH_VARARGS | METH_KEYWORDS,
     "mogrify($self, query, vars=None)\n--\n\n"
     "mogrify(query, vars=None) -> str -- Return query after vars binding."},
    {"copy_from", TESS_METH(tess_curs_copy_from), METH_VARARGS | METH_KEYWORDS,
     "copy_from($self, file, table, sep='\\t', null='\\\\N', size=8192, columns=None)\n--\n\n"
     "copy_from(file, table, sep='\\t', null='\\\\N', size=8192, columns=None) -- Copy table "
     "from file."},
    {"copy_to", TESS_METH(tess_curs_copy_to), METH_VARARGS | METH_KEYWORDS,
     "copy_to($self, file, table, sep='\\t', null='\\\\N', columns=None)\n--\n\n"
     "copy_to(file, table, sep='\\t', null='\\\\N', columns=None) -- Copy table to file."},
    {"copy_expert", TESS_METH(tess_curs_copy_expert), METH_VARARGS | METH_KEYWORDS,
     "copy_expert($self, sql, file, size=8192)\n--\n\n"
     "copy_expert(sql, file, size=8192) -- Submit a user-composed COPY statement."},
    {"_copy_start", TESS_METH(tess_curs_copy_start), METH_VARARGS,
     "_copy_start($self, sql, /)\n--\n\n"
     "_copy_start(sql) -- Send a COPY statement on an asynchronous connection."},
    {"_copy_phase", TESS_METH(tess_curs_copy_phase), METH_NOARGS,
     "_copy_phase($self, /)\n--\n\n"
     "_copy_phase() -> 1 (COPY FROM STDIN data), 2 (COPY TO STDOUT data) or 0."},
    {"_copy_read", TESS_METH(tess_curs_copy_read), METH_NOARGS,
     "_copy_read($self, /)\n--\n\n"
     "_copy_read() -> bytes, None (wait to read) or True (data ended)."},
    {"_copy_write", TESS_METH(tess_curs_copy_write), METH_O,
     "_copy_write($self, data, /)\n--\n\n"
     "_copy_write(data) -> True (queued) or False (wait to write and retry)."},
    {"_copy_flush", TESS_METH(tess_curs_copy_flush), METH_NOARGS,
     "_copy_flush($self, /)\n--\n\n"
     "_copy_flush() -> True while data is left to send."},
    {"_copy_end", TESS_METH(tess_curs_copy_end), METH_VARARGS,
     "_copy_end($self, error=None, /)\n--\n\n"
     "_copy_end(error=None) -> True (queued) or False (wait to write and retry)."},
    {nullptr},
};

// CPython reads these straight from the record at the given offset, so each type code must match
// the field's C type, and an owning field must be laid out as the bare pointer. Null objects and
// strings read as None. Entries without READONLY are written with no check of ours: arraysize
// accepts 0 or a negative number, and deleting row_factory stores null, so code using these fields
// must allow for that.
PyMemberDef cursor_members[] = {
    {"rowcount", T_LONGLONG, offsetof(CursorObject, rowcount), READONLY,
     "Number of rows read from the backend in the last command."},
    {"arraysize", T_LONGLONG, offsetof(CursorObject, arraysize), 0,
     "Number of records `fetchmany()` must fetch if not explicitly specified."},
    {"description", T_OBJECT, offsetof(CursorObject, description), READONLY,
     "Cursor description as defined in DBAPI-2.0."},
    {"lastrowid", T_UINT, offsetof(CursorObject, lastrowid), READONLY,
     "The ``oid`` of the last row inserted by the cursor."},
    {"rownumber", T_LONGLONG, offsetof(CursorObject, rownumber), READONLY,
     "The current row position."},
    {"connection", T_OBJECT, offsetof(CursorObject, connection), READONLY,
     "The connection where the cursor comes from."},
    {"name", T_STRING, offsetof(CursorObject, name), READONLY,
     "The name of a named (server-side) cursor, None for an unnamed cursor."},
    {"statusmessage", T_OBJECT, offsetof(CursorObject, statusmessage), READONLY,
     "The return message of the last command."},
    {"row_factory", T_OBJECT, offsetof(CursorObject, row_factory), 0,
     "Callable building each fetched row from the cursor and the tuple of values (None: tuples)."},
    {"tzinfo_factory", T_OBJECT, offsetof(CursorObject, tzinfo_factory), 0,
     "The tzinfo class used for values of type timestamp with time zone."},
    {"typecaster", T_OBJECT, offsetof(CursorObject, typecaster), READONLY,
     "The typecaster converting the current value (set during conversions only)."},
    {"string_types", T_OBJECT, offsetof(CursorObject, string_types), 0,
     "The cursor's own typecasters of textual values, by OID (None until one is registered)."},
    {"binary_types", T_OBJECT, offsetof(CursorObject, binary_types), 0,
     "The cursor's own typecasters of binary values, by OID."},
    {nullptr},
};

// For attributes that need a computed answer or a checked assignment. The closed flag couldn't be
// in the member table anyway, because a bit-field has no offset. A null setter makes the attribute
// read-only.
PyGetSetDef cursor_getsets[] = {
    {"query", TESS_GET(curs_get_query), nullptr, "The last query text sent to the backend.",
     nullptr},
    {"closed", TESS_GET(curs_get_closed), nullptr,
     "True if cursor is closed, False if cursor is open", nullptr},
    {"withhold", TESS_GET(curs_get_withhold), TESS_SET(curs_set_withhold),
     "Set or return cursor use of WITH HOLD", nullptr},
    {"scrollable", TESS_GET(curs_get_scrollable), TESS_SET(curs_set_scrollable),
     "Set or return cursor use of SCROLL", nullptr},
    {"binary", TESS_GET(curs_get_binary), TESS_SET(curs_set_binary),
     "Whether execute() and a named cursor's FETCH and MOVE ask for rows in binary\n"
     "format (sent through the extended protocol: one statement per execute()).\n"
     "A new cursor takes its connection's `binary`.",
     nullptr},
    {"itersize", TESS_GET(curs_get_itersize), TESS_SET(curs_set_itersize),
     "Number of records ``iter(cur)`` must fetch per network roundtrip.", nullptr},
    {"pgresult_ptr", TESS_GET(curs_get_pgresult_ptr), nullptr,
     "pgresult_ptr -- Get the PGresult structure pointer.", nullptr},
    {nullptr},
};

}  // namespace

// The slots are filled in before ready_type is called, so that readying sees them. Some flags
// depend on code above: Py_TPFLAGS_BASETYPE allows the subclasses that curs_exit provides for,
// Py_TPFLAGS_HAVE_GC goes with the untracking in cursor_dealloc, and weaklistoffset with its
// clearing of weak references. The result of ready_type is passed on to the caller.
int cursor_type_ready() {
  PyTypeObject& t = CursorType;
  t.tp_new = TESS_SLOT(cursor_new);
  t.tp_init = TESS_SLOT(cursor_init);
  t.tp_dealloc = TESS_SLOT(cursor_dealloc);
  t.tp_repr = TESS_SLOT(cursor_repr);
  t.tp_str = TESS_SLOT(cursor_repr);
  t.tp_iter = TESS_SLOT(tess_curs_iter);
  t.tp_iternext = TESS_SLOT(tess_curs_next);
  return ready_type<CursorFields>(t, {.name = "tessera2.extensions.cursor",
                                      .doc = "cursor(conn, name=None)\n--\n\n"
                                             "A database cursor.",
                                      .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                      .methods = cursor_methods,
                                      .members = cursor_members,
                                      .getset = cursor_getsets,
                                      .weaklistoffset = offsetof(CursorObject, weakref_list)});
}

}  // namespace tessera
