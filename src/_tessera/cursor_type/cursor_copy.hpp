// copy_from(), copy_to() and copy_expert(): the cursor's COPY methods.
#pragma once

#include <Python.h>

namespace tessera {

// Method bodies for the cursor's method table.
PyObject* tess_curs_copy_from(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_curs_copy_to(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_curs_copy_expert(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
