// execute(), executemany() and callproc(): composing statements and sending them.
#include "cursor/cursor_execute.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "connection/quoting.hpp"
#include "core/boundary.hpp"
#include "core/pq_handles.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "cursor/query_composition.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

namespace {

// Composes the statements of a cursor and hands them to pq_execute(). The three Python methods
// check the cursor's state and arguments, then meet in curs_execute(), which merges the parameters
// into the query, wraps it in a DECLARE for a named cursor, records it in `query` and sends it.
// executemany() repeats that step for each set of parameters and adds up the row counts, while
// callproc() first writes a SELECT with placeholders. The guards must run before curs_execute(),
// which drops the held result and does not check the connection itself.
CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// Concatenates byte runs into one new bytes object (no intermediate copies).
Ref bytes_join(std::initializer_list<std::string_view> parts) {
  // The total has to match the copying loop exactly, as the new object's bytes are uninitialised
  // until that loop fills them.
  Py_ssize_t total = 0;
  for (std::string_view p : parts) total += static_cast<Py_ssize_t>(p.size());
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, total));
  if (!out) return out;
  char* dst = PyBytes_AS_STRING(out.get());
  for (std::string_view p : parts) {
    std::memcpy(dst, p.data(), p.size());
    dst += p.size();
  }
  return out;
}

std::string_view bytes_view(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// The statement wrapped for a named cursor: DECLARE name [NO] SCROLL CURSOR WITH[OUT]
// HOLD FOR statement.
Ref curs_declare(CursorObject* self, PyObject* statement) {
  std::string_view scroll;
  switch (self->scrollable) {
    case -1:
      scroll = "";
      break;
    case 0:
      scroll = "NO SCROLL ";
      break;
    case 1:
      scroll = "SCROLL ";
      break;
    default:
      PyErr_SetString(exc::InternalError, "unexpected scrollable value");
      return Ref();
  }
  // With `scrollable` 0 and no `withhold`, a cursor named c gives: DECLARE "c" NO SCROLL CURSOR
  // WITHOUT HOLD FOR, then the statement. The default of -1 names no scroll mode and leaves the
  // choice to the server.
  return bytes_join({"DECLARE ", self->quoted_name.get(), " ", scroll, "CURSOR ",
                     self->withhold ? "WITH" : "WITHOUT", " HOLD FOR ", bytes_view(statement)});
}

}  // namespace

int curs_execute(CursorObject* self, PyObject* query, PyObject* vars, long async, int no_result) {
  // Validation comes before the resets, so a query refused here leaves the previous result and
  // `query` in place.
  Ref sql = curs_validate_sql(self, query);
  if (!sql) return -1;
  self->pgres.reset();
  // Stays empty until the statement is complete. If composing fails, a named cursor therefore
  // still counts as unused and can be executed again.
  self->query.reset();

  Ref statement = sql;
  if (vars && vars != Py_None) {
    Ref literals;
    if (curs_mogrify(vars, sql.get(), self, literals) < 0) return -1;
    // Without literals the query is sent unformatted, just as when `vars` is None.
    if (literals) {
      statement = curs_format_query(self, sql.get(), literals.get());
      if (!statement) return -1;
    }
  }
  // libpq takes the statement as a C string: a NUL would silently cut it short.
  if (std::memchr(PyBytes_AS_STRING(statement.get()), '\0',
                  static_cast<size_t>(PyBytes_GET_SIZE(statement.get())))) {
    PyErr_SetString(PyExc_ValueError, "the query contains a NUL (0x00) character");
    return -1;
  }
  // The wrapping comes after parameters are merged, so they end up inside the declared statement.
  if (self->name) {
    statement = curs_declare(self, statement.get());
    if (!statement) return -1;
  }
  // Set before sending, with any DECLARE included; execute() reads it to tell that a named cursor
  // has been used.
  self->query = statement;
  return pq_execute(self, PyBytes_AS_STRING(statement.get()), async, no_result, 0) < 0 ? -1 : 0;
}

PyObject* tess_curs_execute(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"query", "vars", nullptr};
  CursorObject* self = as_curs(obj);
  PyObject* query;
  PyObject* vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &query,
                                   &vars)) {
    return nullptr;
  }
  // A cursor cleared by the garbage collector has no connection state to read.
  if (!curs_check_connection(self)) return nullptr;
  if (self->name) {
    // One name stands for one DECLARE, so a second statement on the same cursor is refused.
    if (self->query) {
      tess_set_error(exc::ProgrammingError, obj,
                     "can't call .execute() on named cursors more than once");
      return nullptr;
    }
    // A cursor declared WITHOUT HOLD lives only as long as its transaction, and under autocommit
    // that ends with the DECLARE itself. WITH HOLD outlasts it and is let through.
    if (curs_conn(self)->autocommit && !self->withhold) {
      tess_set_error(exc::ProgrammingError, obj,
                     "can't use a named cursor outside of transactions");
      return nullptr;
    }
    if (!curs_check_mark(self)) return nullptr;
  }
  if (!curs_check_closed(self) || !curs_check_async(self, "execute") ||
      !curs_check_not_prepared(self, "execute")) {
    return nullptr;
  }
  if (curs_execute(self, query, vars, curs_conn(self)->async, 0) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_curs_executemany(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"query", "vars_list", nullptr};
  CursorObject* self = as_curs(obj);
  // Set before the arguments are parsed, so a call that fails early does not show the count of an
  // older statement.
  self->rowcount = -1;
  PyObject* query;
  PyObject* vars_list;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &query,
                                   &vars_list)) {
    return nullptr;
  }
  if (!curs_check_open(self)) return nullptr;
  if (curs_conn(self)->async == 1) {
    PyErr_SetString(exc::ProgrammingError, "executemany cannot be used in asynchronous mode");
    return nullptr;
  }
  if (!curs_check_not_prepared(self, "executemany")) return nullptr;
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .executemany() on named cursors");
    return nullptr;
  }

  // An iterator is used directly; anything else iterable, such as a list, is asked for one.
  Ref iterator =
      PyIter_Check(vars_list) ? Ref::borrow(vars_list) : Ref::steal(PyObject_GetIter(vars_list));
  if (!iterator) return nullptr;
  long long total = 0;
  while (Ref vars = Ref::steal(PyIter_Next(iterator.get()))) {
    // Sent synchronously (0) and with `no_result` 1. A failure stops the loop at once: later sets
    // are not sent, and the sum is not stored.
    if (curs_execute(self, query, vars.get(), 0, 1) < 0) return nullptr;
    // One unknown count makes the sum unknown for good: counts of 2, 3, -1 and 4 give totals of 2,
    // 5, -1 and -1. With no sets at all the result is 0.
    if (self->rowcount == -1) {
      total = -1;
    } else if (total >= 0) {
      total += self->rowcount;
    }
  }
  self->rowcount = total;
  // The loop also ends when the iterator raises, which shows only here; the statements before that
  // have been sent.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_curs_callproc(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  const char* procname;
  Py_ssize_t procname_len;
  PyObject* parameters = Py_None;
  if (!PyArg_ParseTuple(args, "s#|O", &procname, &procname_len, &parameters)) return nullptr;
  if (!curs_check_open(self) || !curs_check_async(self, "callproc") ||
      !curs_check_not_prepared(self, "callproc")) {
    return nullptr;
  }
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .callproc() on named cursors");
    return nullptr;
  }
  Py_ssize_t n = 0;
  if (parameters != Py_None) {
    n = PyObject_Length(parameters);
    if (n < 0) return nullptr;
  }
  // An empty dict is not treated as named: it adds no arguments and is returned like any other
  // `parameters`.
  const bool named = n > 0 && PyDict_Check(parameters);

  return guarded([&]() -> PyObject* {
    // The procedure name goes in as given: it is the caller's SQL, like a query text.
    std::string sql = "SELECT * FROM ";
    sql.append(procname, static_cast<size_t>(procname_len));
    sql += '(';
    Ref passed = Ref::borrow(parameters);
    if (named) {
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(parameters, &pos, &key, &value)) {
        Ref name = tess_ensure_bytes(Ref::borrow(key));
        if (!name) return nullptr;
        PgMem quoted = tess_escape_identifier(curs_conn(self), PyBytes_AS_STRING(name.get()),
                                              PyBytes_GET_SIZE(name.get()));
        if (!quoted) return nullptr;
        // The key is quoted as an identifier because it becomes SQL text, while its value goes
        // through a placeholder. A key a gives "a":=%s.
        sql += quoted.get();
        sql += ":=%s,";
      }
      // The values come in the order in which PyDict_Next walked the keys, so each meets its own
      // placeholder.
      passed = Ref::steal(PyDict_Values(parameters));
      if (!passed) return nullptr;
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) sql += "%s,";
    }
    if (n > 0) {
      // Each argument leaves a comma behind, and the last one becomes the bracket: f(%s,%s, turns
      // into f(%s,%s). Without arguments the last character is the opening bracket, which must
      // stay.
      sql.back() = ')';
    } else {
      sql += ')';
    }
    Ref text =
        Ref::steal(PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
    if (!text) return nullptr;
    if (curs_execute(self, text.get(), passed.get(), curs_conn(self)->async, 0) < 0) return nullptr;
    if (named) Py_RETURN_NONE;
    // Hands back the caller's own object, or None when no parameters were given; output values are
    // in the result set, not here.
    return Py_NewRef(parameters);
  });
}

}  // namespace tessera
