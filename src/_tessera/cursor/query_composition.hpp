// Composing a statement: query to bytes, parameters to literals, %-formatting.
#pragma once

#include <Python.h>

#include "core/ref.hpp"
#include "cursor/cursor.hpp"

namespace tessera {

// The query (bytes, str or a tessera2.sql Composable) as bytes in the client encoding.
// A Composable is rendered with `_as_format_string` when the query will be formatted
// with parameters (its literals' and identifiers' % doubled), else with `as_string`.
// New reference, or empty with an exception set.
Ref curs_validate_sql(CursorObject* cursor, PyObject* query, bool with_parameters = false);

// Adapts every parameter `query` (bytes) refers to. Returns 0 with `literals` set to a
// tuple, a dict or left empty (no placeholder), or -1 with an exception set.
int curs_mogrify(PyObject* vars, PyObject* query, CursorObject* cursor, Ref& literals);

// The %-formatter of bytes that knows only %s, %(name)s and %%: `format` (bytes) with
// `args` (a tuple, a mapping, or one value). New reference, or empty with an exception.
Ref bytes_percent_format(PyObject* format, PyObject* args);

// The query formatted with the literals; new reference, or empty with an exception set.
Ref curs_format_query(CursorObject* cursor, PyObject* query, PyObject* literals);

// cursor.mogrify(query, vars=None): the method body for the cursor's method table.
PyObject* tess_curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
