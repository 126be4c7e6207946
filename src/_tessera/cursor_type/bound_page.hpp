// One statement of an asynchronous connection with its literals bound as parameters.
#pragma once

#include <Python.h>

namespace tessera {

// The cursor's _bound_page(query, vars) -> (page, key) or None: the statement `query`
// with `vars` (a tuple or list of plain values) as the unnamed statement's parameters
// would run it, each literal read back as the typed parameter the server resolves as
// it resolves the literal (pure/bound_literal); `key` (bytes) names the statement's
// text with $n and the parameters' types. None, nothing composed, when some
// placeholder or literal has no parameter form, or the query or the values are of
// other kinds.
PyObject* tess_curs_bound_page(PyObject* self, PyObject* args);

// The cursor's _send_page(page, step): sends, without waiting, one step of the page
// on an asynchronous connection, its answer delivered to the cursor by poll() as a
// statement's: "prepare" (the unnamed statement from the text with $n, typed),
// "describe" (its description), "params" (preparing and running it with the values
// in one go) or "prepared" (running the unnamed statement prepared before with the
// values). `query` reads as the statement with its literals inline.
PyObject* tess_curs_send_page(PyObject* self, PyObject* args);

// The cursor's _page_accepted(page) -> bool, after the "describe" step: whether the
// server resolved every untyped parameter as text, the one type whose input of a
// parameter and of a literal report a bad value alike (bound values of other types
// would fail where the parameter is bound, not where the literal stands).
PyObject* tess_curs_page_accepted(PyObject* self, PyObject* args);

}  // namespace tessera
