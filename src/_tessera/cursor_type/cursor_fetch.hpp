// Reading rows from a cursor: the fetch methods, iteration, scroll and cast.
#pragma once

#include <Python.h>

#include "cursor/cursor.hpp"

namespace tessera {

// The methods and slots, for the cursor type. New references, or null with an error
// (tess_curs_next also returns null without one at the end of the rows).
PyObject* tess_curs_fetchone(PyObject* self, PyObject*);
PyObject* tess_curs_fetchmany(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_curs_fetchall(PyObject* self, PyObject*);
PyObject* tess_curs_iter(PyObject* self);
PyObject* tess_curs_next(PyObject* self);
PyObject* tess_curs_scroll(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_curs_cast(PyObject* self, PyObject* args);

}  // namespace tessera
