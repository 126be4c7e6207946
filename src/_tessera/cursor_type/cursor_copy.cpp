// copy_from(), copy_to() and copy_expert(): COPY statements between tables and files.
#include "cursor_type/cursor_copy.hpp"

#include <cstring>
#include <string>

#include "connection/encoding.hpp"
#include "connection/quoting.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "cursor_type/query_composition.hpp"
#include "errors/exceptions.hpp"
#include "execution/encoding_follow.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

constexpr const char* default_sep = "\t";
constexpr const char* default_null = "\\N";
constexpr Py_ssize_t default_size = 8192;

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// The checks that open every COPY method, in their order.
bool copy_checks(CursorObject* self, const char* method) {
  if (!curs_check_open(self)) return false;
  if (curs_conn(self)->async == 1) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used in asynchronous mode", method);
    return false;
  }
  // The transfer loops wait in libpq themselves: a wait callback could not drive them.
  if (tess_callback_active()) {
    PyErr_Format(exc::ProgrammingError, "%s cannot be used with an asynchronous callback.", method);
    return false;
  }
  if (!curs_check_not_prepared(self, method)) return false;
  // The data go through the codecs: not while the server speaks another encoding.
  return conn_check_codec_for(curs_conn(self), Py_None, true) == 0;
}

// read(0) answers nothing, which would end the data at once and report an empty COPY
// as a finished one.
bool copy_check_size(Py_ssize_t size) {
  if (size == 0) {
    PyErr_SetString(PyExc_ValueError, "the read size of a COPY cannot be 0");
    return false;
  }
  return true;
}

// A name or marker as bytes of the statement: str in the client encoding, in which the
// whole statement is sent (so a marker compares equal to the same text in the data),
// bytes as given.
Ref copy_text_bytes(ConnectionObject* conn, PyObject* obj) {
  if (PyUnicode_Check(obj)) return conn_encode(conn, obj);
  if (PyBytes_Check(obj)) return Ref::borrow(obj);
  PyErr_Format(PyExc_TypeError, "Expected bytes or unicode string, got %s instead",
               Py_TYPE(obj)->tp_name);
  return Ref();
}

// Appends `text` (null: `fallback`) quoted as a string literal, E'...' when the server
// wants it. A NUL inside is refused by the quoting.
bool copy_append_literal(ConnectionObject* conn, PyObject* text, const char* fallback,
                         std::string& out) {
  Ref bytes = text ? copy_text_bytes(conn, text) : Ref();
  if (text && !bytes) return false;
  const char* from = bytes ? PyBytes_AS_STRING(bytes.get()) : fallback;
  const Py_ssize_t len =
      bytes ? PyBytes_GET_SIZE(bytes.get()) : static_cast<Py_ssize_t>(std::strlen(fallback));
  Py_ssize_t quoted_len = 0;
  char* quoted = tess_escape_string(conn, from, len, nullptr, &quoted_len);
  if (!quoted) return false;
  out.append(quoted, static_cast<size_t>(quoted_len));
  PyMem_Free(quoted);
  return true;
}

// Appends `name` quoted as one identifier. libpq's quoting stops at a NUL, which would
// name a different table or column than the one given, so a NUL is refused.
bool copy_append_identifier(ConnectionObject* conn, PyObject* name, std::string& out) {
  Ref bytes = copy_text_bytes(conn, name);
  if (!bytes) return false;
  const char* data = PyBytes_AS_STRING(bytes.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(bytes.get());
  if (std::memchr(data, '\0', static_cast<size_t>(len))) {
    PyErr_SetString(PyExc_ValueError, "An identifier cannot contain NUL (0x00) characters.");
    return false;
  }
  PgMem quoted = tess_escape_identifier(conn, data, len);
  if (!quoted) return false;
  out += quoted.get();
  return true;
}

// Appends the column list "(a,b)" for `columns` (None or absent: nothing). An iterable
// without items is refused: there is no list of no columns, and leaving the list out
// would copy every column instead.
int curs_copy_column_list(CursorObject* self, PyObject* columns, std::string& out) {
  if (!columns || columns == Py_None) return 0;
  Ref iterator = Ref::steal(PyObject_GetIter(columns));
  if (!iterator) return -1;
  std::string list = "(";
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!copy_append_identifier(curs_conn(self), item.get(), list)) return -1;
    list += ',';
  }
  if (PyErr_Occurred()) return -1;
  if (list.size() == 1) {
    PyErr_SetString(PyExc_ValueError, "columns must name at least one column");
    return -1;
  }
  list.back() = ')';
  out += list;
  return 0;
}

// Runs `statement` (bytes) with `file` lent to the transfer loops for the call.
PyObject* copy_run(CursorObject* self, Ref statement, PyObject* file, Py_ssize_t size) {
  self->query = statement;
  self->query_source.reset();
  self->copysize = size;
  self->copy_file = Ref::borrow(file);
  const int done = pq_execute(self, PyBytes_AS_STRING(statement.get()), 0, 0, 0);
  self->copy_file.reset();
  if (done < 0) return nullptr;
  Py_RETURN_NONE;
}

Ref bytes_of(const std::string& s) {
  return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

PyObject* tess_curs_copy_from(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"file", "table", "sep", "null", "size", "columns", nullptr};
  CursorObject* self = as_curs(obj);
  PyObject* file;
  PyObject* table;
  PyObject* sep = nullptr;
  PyObject* null = nullptr;
  Py_ssize_t size = default_size;
  PyObject* columns = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|UUnO", const_cast<char**>(kwlist), &file,
                                   &table, &sep, &null, &size, &columns)) {
    return nullptr;
  }
  if (!PyObject_HasAttrString(file, "read")) {
    PyErr_SetString(PyExc_TypeError, "argument 1 must have a .read() method");
    return nullptr;
  }
  if (!copy_checks(self, "copy_from") || !copy_check_size(size)) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  std::string column_list;
  if (curs_copy_column_list(self, columns, column_list) < 0) return nullptr;
  std::string sql = "COPY ";
  if (!copy_append_identifier(conn, table, sql)) return nullptr;
  sql += column_list;
  sql += " FROM stdin WITH DELIMITER AS ";
  if (!copy_append_literal(conn, sep, default_sep, sql)) return nullptr;
  sql += " NULL AS ";
  if (!copy_append_literal(conn, null, default_null, sql)) return nullptr;
  Ref statement = bytes_of(sql);
  if (!statement) return nullptr;
  return copy_run(self, std::move(statement), file, size);
}

PyObject* tess_curs_copy_to(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"file", "table", "sep", "null", "columns", nullptr};
  CursorObject* self = as_curs(obj);
  PyObject* file;
  PyObject* table;
  PyObject* sep = nullptr;
  PyObject* null = nullptr;
  PyObject* columns = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|UUO", const_cast<char**>(kwlist), &file,
                                   &table, &sep, &null, &columns)) {
    return nullptr;
  }
  if (!PyObject_HasAttrString(file, "write")) {
    PyErr_SetString(PyExc_TypeError, "argument 1 must have a .write() method");
    return nullptr;
  }
  if (!copy_checks(self, "copy_to")) return nullptr;
  ConnectionObject* conn = curs_conn(self);
  std::string sql = "COPY ";
  if (!copy_append_identifier(conn, table, sql)) return nullptr;
  if (curs_copy_column_list(self, columns, sql) < 0) return nullptr;
  sql += " TO stdout WITH DELIMITER AS ";
  if (!copy_append_literal(conn, sep, default_sep, sql)) return nullptr;
  sql += " NULL AS ";
  if (!copy_append_literal(conn, null, default_null, sql)) return nullptr;
  Ref statement = bytes_of(sql);
  if (!statement) return nullptr;
  return copy_run(self, std::move(statement), file, 0);
}

PyObject* tess_curs_copy_expert(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"sql", "file", "size", nullptr};
  CursorObject* self = as_curs(obj);
  PyObject* sql;
  PyObject* file;
  Py_ssize_t size = default_size;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|n", const_cast<char**>(kwlist), &sql, &file,
                                   &size)) {
    return nullptr;
  }
  if (!copy_checks(self, "copy_expert")) return nullptr;
  Ref statement = curs_validate_sql(self, sql);
  if (!statement) return nullptr;
  if (!PyObject_HasAttrString(file, "read") && !PyObject_HasAttrString(file, "write")) {
    PyErr_SetString(PyExc_TypeError,
                    "file must be a readable file-like object for COPY FROM; a writable "
                    "file-like object for COPY TO.");
    return nullptr;
  }
  if (!copy_check_size(size)) return nullptr;
  // libpq takes the statement as a C string: a NUL would silently cut it short.
  if (std::memchr(PyBytes_AS_STRING(statement.get()), '\0',
                  static_cast<size_t>(PyBytes_GET_SIZE(statement.get())))) {
    PyErr_SetString(PyExc_ValueError, "the query contains a NUL (0x00) character");
    return nullptr;
  }
  return copy_run(self, std::move(statement), file, size);
}

}  // namespace tessera
