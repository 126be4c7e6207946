// Fetching rows: the row builder, fetchone/fetchmany/fetchall, iteration, scroll, cast.
#include "cursor_type/cursor_fetch.hpp"

#include <cstring>
#include <string>

#include "core/boundary.hpp"
#include "core/collector_pause.hpp"
#include "core/text.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "errors/exceptions.hpp"
#include "typecast/chunk.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// Handles a result nobody has looked at yet; with none held this only resets the state.
int curs_prefetch(CursorObject* self) {
  if (!self->pgres) return pq_fetch(self, 0);
  return 0;
}

// Runs a FETCH or MOVE of a named cursor and takes its result in, its rows in the
// format `binary` asks for now (not when the cursor was declared).
int curs_named_command(CursorObject* self, std::string_view verb_and_count) {
  std::string sql(verb_and_count);
  sql += " FROM ";
  sql += self->quoted_name.get();
  if (pq_execute(self, sql.c_str(), 0, 0, self->withhold, curs_result_format(self)) < 0) return -1;
  return curs_prefetch(self);
}

// FETCH FORWARD `count`, or ALL. The text is built inside the boundary: an allocation
// failure is a MemoryError, never an escaping C++ exception.
int curs_named_fetch(CursorObject* self, long long count, bool all = false) {
  return guarded([&] {
    return curs_named_command(
        self, std::string("FETCH FORWARD ") + (all ? "ALL" : std::to_string(count)));
  });
}

// Converts the value at (row, column) of the held result. A Python typecaster or row
// factory may run statements on this very cursor, replacing the result under the row
// being built: every value therefore re-reads the result and refuses a changed one.
// `ctx` is the cursor's cast context.
inline PyObject* curs_convert_at(CursorObject* self, int row, int col, int ncols,
                                 const CastContext& ctx) {
  const PGresult* res = self->pgres.get();
  PyObject* casts = self->column_casts.get();
  if (!res || !casts || PyTuple_GET_SIZE(casts) != ncols || PQnfields(res) != ncols ||
      row >= PQntuples(res)) [[unlikely]] {
    PyErr_SetString(exc::ProgrammingError, "no results to fetch");
    return nullptr;
  }
  // libpq gives an empty string for a NULL: only an empty value needs asking.
  const char* text = PQgetvalue(res, row, col);
  Py_ssize_t length = 0;
  if (text[0] == '\0' && PQgetisnull(res, row, col)) {
    text = nullptr;
  } else {
    length = PQgetlength(res, row, col);
  }
  return typecast_convert(PyTuple_GET_ITEM(casts, col), text, length, ctx);
}

// True when `value` can never be part of a reference cycle, and so neither can a tuple
// holding only such values: objects the collector does not handle at all (numbers,
// str, bytes, dates, None), a tuple CPython or this code has found atomic and left
// untracked, and a memoryview over a chunk (the view refers to its managed buffer,
// which refers to the chunk, which refers to nothing, and none of them can ever be
// made to refer to anything else; the views this core makes are detached from the
// collector, collector_detach.hpp, which walks neither them nor their rows). A list, a dict or any
// other mutable container never counts, tracked or not: CPython tracks an untracked dict again when
// a container goes into it.
inline bool never_in_cycle(PyObject* value) {
  if (!PyObject_IS_GC(value)) return true;
  if (PyTuple_CheckExact(value)) return !PyObject_GC_IsTracked(value);
  if (PyMemoryView_Check(value)) {
    // A released view's buffer has no exporter any more; a cleared view, no buffer.
    const _PyManagedBufferObject* buffer = reinterpret_cast<PyMemoryViewObject*>(value)->mbuf;
    PyObject* exporter = buffer ? buffer->master.obj : nullptr;
    return exporter && Py_IS_TYPE(exporter, &ChunkType);
  }
  return false;
}

// The row at `row` of the held result, through the column typecasters; `ctx` is the
// cursor's cast context, made once for a batch. New reference.
PyObject* curs_build_row(CursorObject* self, long long row, const CastContext& ctx) {
  if (!self->pgres) {
    PyErr_SetString(exc::ProgrammingError, "no results to fetch");
    return nullptr;
  }
  const int n = PQnfields(self->pgres.get());
  const int r = static_cast<int>(row);

  if (!self->row_factory || self->row_factory.get() == Py_None) {
    Ref tuple = Ref::steal(PyTuple_New(n));
    if (!tuple) return nullptr;
    bool atomic = true;
    for (int i = 0; i < n; ++i) {
      PyObject* value = curs_convert_at(self, r, i, n, ctx);
      if (!value) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), i, value);
      atomic = atomic && never_in_cycle(value);
    }
    // A tuple of values that can be in no reference cycle can be in none itself:
    // untracked now, the collection after a batch does not walk it (for values the
    // collector never handles, its first pass would untrack it anyway; for bytea views
    // it never would).
    if (atomic) PyObject_GC_UnTrack(tuple.get());
    return tuple.release();
  }

  // The factory may run any Python code: keep it alive for the call.
  Ref factory = self->row_factory;
  Ref out = Ref::steal(PyObject_CallOneArg(factory.get(), reinterpret_cast<PyObject*>(self)));
  if (!out) return nullptr;
  for (int i = 0; i < n; ++i) {
    Ref value = Ref::steal(curs_convert_at(self, r, i, n, ctx));
    if (!value) return nullptr;
    if (PySequence_SetItem(out.get(), i, value.get()) < 0) return nullptr;
  }
  return out.release();
}

// Rows from `rownumber` on, `count` of them, into a new list.
PyObject* curs_build_rows(CursorObject* self, long long count) {
  const CollectorPause pause;
  SharedChunks chunks;  // the batch's bytea values share chunks
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  const CastContext ctx = curs_cast_context(self);
  for (long long i = 0; i < count; ++i) {
    PyObject* row = curs_build_row(self, self->rownumber, ctx);
    ++self->rownumber;
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  return list.release();
}

bool curs_check_has_results(CursorObject* self) {
  if (self->no_results && !self->name) {
    PyErr_SetString(exc::ProgrammingError, "no results to fetch");
    return false;
  }
  return true;
}

bool curs_check_named(CursorObject* self, const char* method) {
  return curs_check_mark(self) && curs_check_async(self, method) &&
         curs_check_not_prepared(self, method);
}

}  // namespace

PyObject* tess_curs_fetchone(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (!curs_check_open(self)) return nullptr;
  if (curs_prefetch(self) < 0 || !curs_check_has_results(self)) return nullptr;
  if (self->name) {
    if (!curs_check_named(self, "fetchone") || curs_named_fetch(self, 1) < 0) return nullptr;
  }
  if (self->rownumber >= self->rowcount) Py_RETURN_NONE;
  PyObject* row = curs_build_row(self, self->rownumber, curs_cast_context(self));
  ++self->rownumber;
  return row;
}

PyObject* tess_curs_fetchmany(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"size", nullptr};
  CursorObject* self = as_curs(obj);
  PyObject* size_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(kwlist), &size_arg)) {
    return nullptr;
  }
  long long size = self->arraysize;
  if (size_arg && size_arg != Py_None) {
    Ref number = Ref::steal(PyNumber_Long(size_arg));
    if (!number) return nullptr;
    size = PyLong_AsLongLong(number.get());
    if (size == -1 && PyErr_Occurred()) return nullptr;
  }
  if (!curs_check_open(self)) return nullptr;
  if (curs_prefetch(self) < 0 || !curs_check_has_results(self)) return nullptr;
  if (self->name) {
    if (!curs_check_named(self, "fetchmany")) return nullptr;
    if (curs_named_fetch(self, static_cast<int>(size)) < 0) return nullptr;
  }
  long long k = self->rowcount - self->rownumber;
  if (size >= 0 && size < k) k = size;
  if (k < 1) return PyList_New(0);
  return curs_build_rows(self, k);
}

PyObject* tess_curs_fetchall(PyObject* obj, PyObject*) {
  CursorObject* self = as_curs(obj);
  if (!curs_check_open(self)) return nullptr;
  if (curs_prefetch(self) < 0 || !curs_check_has_results(self)) return nullptr;
  if (self->name) {
    if (!curs_check_named(self, "fetchall") || curs_named_fetch(self, 0, true) < 0) return nullptr;
  }
  const long long k = self->rowcount - self->rownumber;
  if (k < 1) return PyList_New(0);
  return curs_build_rows(self, k);
}

PyObject* tess_curs_iter(PyObject* obj) {
  if (!curs_check_open(as_curs(obj))) return nullptr;
  return Py_NewRef(obj);
}

PyObject* tess_curs_next(PyObject* obj) {
  CursorObject* self = as_curs(obj);
  if (!self->name) {
    PyObject* row = tess_curs_fetchone(obj, nullptr);
    if (row == Py_None) {
      Py_DECREF(row);
      return nullptr;  // end of the rows, no exception
    }
    return row;
  }
  if (!curs_check_open(self) || !curs_check_async(self, "next")) return nullptr;
  if (curs_prefetch(self) < 0) return nullptr;
  if (!curs_check_mark(self) || !curs_check_not_prepared(self, "next")) return nullptr;
  if (self->rownumber >= self->rowcount) {
    if (curs_named_fetch(self, self->itersize) < 0) return nullptr;
    if (self->rownumber >= self->rowcount) return nullptr;
  }
  PyObject* row = curs_build_row(self, self->rownumber, curs_cast_context(self));
  ++self->rownumber;
  return row;
}

PyObject* tess_curs_scroll(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"value", "mode", nullptr};
  CursorObject* self = as_curs(obj);
  int value;
  const char* mode = "relative";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|s", const_cast<char**>(kwlist), &value,
                                   &mode)) {
    return nullptr;
  }
  if (!curs_check_open(self)) return nullptr;

  if (!self->name) {
    long long target;
    if (std::strcmp(mode, "relative") == 0) {
      target = self->rownumber + value;
    } else if (std::strcmp(mode, "absolute") == 0) {
      target = value;
    } else {
      tess_set_error(exc::ProgrammingError, obj, "scroll mode must be 'relative' or 'absolute'");
      return nullptr;
    }
    if (target < 0 || target >= self->rowcount) {
      tess_set_error(exc::ProgrammingError, obj, "scroll destination out of bounds");
      return nullptr;
    }
    self->rownumber = target;
    Py_RETURN_NONE;
  }

  if (!curs_check_named(self, "scroll")) return nullptr;
  const bool absolute = std::strcmp(mode, "absolute") == 0;
  const int res = guarded([&] {
    return curs_named_command(
        self, std::string(absolute ? "MOVE ABSOLUTE " : "MOVE ") + std::to_string(value));
  });
  if (res < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_curs_cast(PyObject* obj, PyObject* args) {
  PyObject* oid;
  PyObject* text;
  if (!PyArg_ParseTuple(args, "OO", &oid, &text)) return nullptr;
  PyObject* caster = curs_get_cast(curs_cast_context(as_curs(obj)), oid);
  return PyObject_CallFunctionObjArgs(caster, text, obj, nullptr);
}

}  // namespace tessera
