// Module-level functions wrapping libpq services.
#pragma once

#include <Python.h>

namespace tessera {

// Declares Python-callable functions that the method table in tesseramodule.cpp registers; those
// taking keywords have three parameters, the no-argument one two.
PyObject* tess_parse_dsn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_libpq_version(PyObject* self, PyObject*);
PyObject* tess_quote_ident(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_encrypt_password(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
