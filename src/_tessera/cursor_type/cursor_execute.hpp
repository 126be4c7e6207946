// Running statements on a cursor: execute, executemany, callproc.
#pragma once

#include <Python.h>

#include "cursor/cursor.hpp"

namespace tessera {

// Composes `query` with `vars` (may be null or None: then not formatted at all), wraps
// it in DECLARE for a named cursor and hands it to the execution path, asking for rows
// in `format`. Returns 0 or -1.
// With `begin` (asynchronous only), the transaction's BEGIN goes ahead of the statement
// in one pipeline (pq_execute_begun).
int curs_execute(CursorObject* cursor, PyObject* query, PyObject* vars, long async, int no_result,
                 ResultFormat format, const char* begin = nullptr);

// Whether executemany()'s query and rows can go through the pipeline with exactly the
// outcome of one statement at a time: a query given as str or bytes, and at least two
// rows in a list or tuple of tuples or lists of plain values (exact built-in types with
// their built-in adapters in place), so that composing them runs no Python code that
// could use the connection between the statements.
bool curs_pipeline_rows_eligible(PyObject* query, PyObject* vars_list);

// executemany() through pipeline mode (ExecutemanyFeed: bound to the unnamed statement
// where the literals allow), once the caller checked the connection and the rows. 0
// with the rows' total in `total`, 1 (the query is not one for the pipeline: nothing
// was sent) or -1 with an exception set.
int curs_executemany_pipelined(CursorObject* cursor, PyObject* query, PyObject* vars_list,
                               long long& total);

// The `query` attribute: the last statement sent, with the literals of the values that
// travelled beside it put in place on first reading; None before any. New reference,
// or empty with an exception set.
Ref curs_last_query(CursorObject* cursor);

// The methods, for the cursor's method table. New references, or null with an error.
// execute() takes the vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
PyObject* tess_curs_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* tess_curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_curs_callproc(PyObject* self, PyObject* args);

// The cursor's _execute_begun(begin, query, vars=None) -> bool, on an asynchronous
// connection outside a transaction: execute(query, vars) with `begin`, the BEGIN that
// opens the transaction, sent ahead of it in one pipeline, when the statement runs in
// the extended protocol as in the simple one: one statement of the kinds the pipeline
// takes, its values plain under the built-in adapters (so that their literals add no
// statement) and the cursor unnamed. False, nothing composed or sent, otherwise.
PyObject* tess_curs_execute_begun(PyObject* self, PyObject* args);

}  // namespace tessera
