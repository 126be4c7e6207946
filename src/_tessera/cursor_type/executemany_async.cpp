// executemany() of an asynchronous connection through the pipeline, for a worker thread.
#include "cursor_type/executemany_async.hpp"

#include <libpq-fe.h>

#include "core/ref.hpp"
#include "cursor/cursor.hpp"
#include "cursor_type/cursor_execute.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

CursorObject* as_curs(PyObject* o) { return reinterpret_cast<CursorObject*>(o); }

// An asynchronous connection's pipeline can start now: a libpq connection with no
// pipeline and no wait callback, inside a transaction block the asyncio layer opened
// (idle in it: nothing underway, nothing failed). The connection itself runs in
// autocommit mode, so the exchange sends no BEGIN of its own.
bool async_pipeline_available(ConnectionObject* conn) {
  return conn->pgconn && conn->async == 1 && !tess_callback_active() &&
         PQpipelineStatus(conn->pgconn) == PQ_PIPELINE_OFF &&
         PQtransactionStatus(conn->pgconn) == PQTRANS_INTRANS;
}

// A copy of `value` that no one else holds: lists (arrays) copied all the way down.
Ref private_value(PyObject* value) {
  if (!PyList_CheckExact(value)) return Ref::borrow(value);
  const Py_ssize_t n = PyList_GET_SIZE(value);
  Ref copy = Ref::steal(PyList_New(n));
  if (!copy) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = private_value(PyList_GET_ITEM(value, i));
    if (!item) return Ref();
    PyList_SET_ITEM(copy.get(), i, item.release());
  }
  return copy;
}

// Whether `row` (a tuple or list of plain values) can change: a list, or a tuple holding one.
bool row_can_change(PyObject* row) {
  if (!PyTuple_CheckExact(row)) return true;
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(row); ++j) {
    if (PyList_CheckExact(PyTuple_GET_ITEM(row, j))) return true;
  }
  return false;
}

// The rows as they are now, in a tuple of rows no one else can change: other tasks of
// the loop run while the worker thread composes them, and one that changed a list of
// them (or a list inside one) would change what the exchange reads between its
// stretches. A tuple of numbers, strings and dates is taken as it is: no new tracked
// objects for the collector to count. `vars_list` passed curs_pipeline_rows_eligible.
Ref private_rows(PyObject* vars_list) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(vars_list);
  PyObject** rows = PySequence_Fast_ITEMS(vars_list);
  Ref copy = Ref::steal(PyTuple_New(n));
  if (!copy) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = rows[i];
    if (!row_can_change(row)) {
      PyTuple_SET_ITEM(copy.get(), i, Py_NewRef(row));
      continue;
    }
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(row);
    PyObject** values = PySequence_Fast_ITEMS(row);
    Ref tuple = Ref::steal(PyTuple_New(m));
    if (!tuple) return Ref();
    for (Py_ssize_t j = 0; j < m; ++j) {
      Ref value = private_value(values[j]);
      if (!value) return Ref();
      PyTuple_SET_ITEM(tuple.get(), j, value.release());
    }
    PyTuple_SET_ITEM(copy.get(), i, tuple.release());
  }
  return copy;
}

}  // namespace

PyObject* tess_curs_executemany_pipelined(PyObject* obj, PyObject* args) {
  CursorObject* self = as_curs(obj);
  PyObject* query;
  PyObject* vars_list;
  if (!PyArg_ParseTuple(args, "OO", &query, &vars_list)) return nullptr;
  if (!curs_check_open(self) || !curs_check_async(self, "executemany") ||
      !curs_check_not_prepared(self, "executemany")) {
    return nullptr;
  }
  if (self->name) {
    tess_set_error(exc::ProgrammingError, obj, "can't call .executemany() on named cursors");
    return nullptr;
  }
  if (!async_pipeline_available(curs_conn(self)) ||
      !curs_pipeline_rows_eligible(query, vars_list)) {
    Py_RETURN_FALSE;
  }
  Ref rows = private_rows(vars_list);
  if (!rows) return nullptr;
  long long total = 0;
  self->rowcount = -1;
  const int done = curs_executemany_pipelined(self, query, rows.get(), total);
  if (done < 0) return nullptr;
  if (done == 1) Py_RETURN_FALSE;
  self->rowcount = total;
  Py_RETURN_TRUE;
}

}  // namespace tessera
