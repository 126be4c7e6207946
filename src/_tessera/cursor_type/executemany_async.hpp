// executemany() of an asynchronous connection through the pipeline, for a worker thread.
#pragma once

#include <Python.h>

namespace tessera {

// The cursor's _executemany_pipelined(query, vars_list) -> bool: on an asynchronous
// connection inside a transaction with no statement underway, runs executemany()'s
// pipeline (bound to the unnamed statement where the literals allow) as a blocking
// connection's executemany() does, waiting on the socket itself with the interpreter
// lock released, on a copy of the rows of its own, and returns True, rowcount the rows'
// total. Returns False, nothing sent, when the connection, the query or the rows do not
// allow it. Made to be called from a thread other than the event loop's, the
// connection's statements held back by the caller meanwhile.
PyObject* tess_curs_executemany_pipelined(PyObject* self, PyObject* args);

}  // namespace tessera
