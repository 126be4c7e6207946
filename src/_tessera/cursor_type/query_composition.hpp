// Composing a statement: query to bytes, parameters to literals, %-formatting.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// A query whose only placeholders are positional %s, scanned once for the many rows of
// parameters of executemany(). A row that is a tuple or list of exactly one value per
// placeholder is composed by pasting each value's literal between the query's pieces:
// the statement curs_mogrify + curs_format_query give, and the same exception when a
// value cannot be adapted. Any other row is left to those two (compose() says so).
class QueryTemplate {
 public:
  // Scans `query` (bytes, borrowed). False (no exception) when the query is not one of
  // positional placeholders only, or when the two readers of the text disagree on it.
  // May throw std::bad_alloc.
  bool scan(PyObject* query);

  // The statement for `vars`, a new reference; empty with an exception set, or empty
  // with `handled` false (nothing set) when the row is not one the template composes.
  // The row's values are read in place: adapting them must run no Python code that
  // could change the row (the plain values of the executemany pipeline). May throw
  // std::bad_alloc.
  Ref compose(CursorObject* cursor, PyObject* vars, bool& handled);

  // The query's own text ("%%" undone) and the offsets in it where the placeholders
  // stand, in order; valid after a successful scan().
  std::string_view text() const noexcept { return text_; }
  std::vector<std::size_t> placeholder_offsets() const { return {ends_.begin(), ends_.end() - 1}; }

 private:
  std::string text_;               // the pieces between placeholders, '%%' undone
  std::vector<std::size_t> ends_;  // the end of each piece in text_; placeholders + 1
  std::vector<Ref> literals_;      // one row's, reused
};

// The SQL literal of one parameter as every composing path makes it: the shared NULL
// for None, otherwise what its adapter gives (bytes, or whatever a foreign adapter
// returned). New reference, or empty with an exception set.
Ref query_literal(PyObject* value, CursorObject* cursor);

// cursor.mogrify(query, vars=None): the method body for the cursor's method table.
PyObject* tess_curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
