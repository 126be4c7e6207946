// The steps of a COPY on an asynchronous connection: private cursor methods for the
// event-loop layer (tessera2.aio), each one non-blocking libpq call.
#pragma once

#include <Python.h>

namespace tessera {

// _copy_start(sql): sends the statement like execute(); once poll() reports it done, a
// COPY result stays on the cursor for the steps below. Returns None.
PyObject* tess_curs_copy_start(PyObject* self, PyObject* args);
// _copy_phase() -> 1 in the data phase of COPY FROM STDIN, 2 of COPY TO STDOUT, else 0.
PyObject* tess_curs_copy_phase(PyObject* self, PyObject*);
// _copy_read() -> bytes (one row), None (wait until readable), True (the data ended:
// poll() now reads the final result).
PyObject* tess_curs_copy_read(PyObject* self, PyObject*);
// _copy_write(data) -> True (queued) or False (wait until writable, _copy_flush(), retry).
PyObject* tess_curs_copy_write(PyObject* self, PyObject* arg);
// _copy_flush() -> False (all sent) or True (wait until writable and call again).
PyObject* tess_curs_copy_flush(PyObject* self, PyObject*);
// _copy_end(error=None) -> True (the end is queued: poll() sends it and reads the final
// result) or False (wait until writable and retry). With `error` the COPY fails with it.
PyObject* tess_curs_copy_end(PyObject* self, PyObject* args);

}  // namespace tessera
