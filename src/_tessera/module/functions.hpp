// Module-level functions wrapping libpq services.
#pragma once

#include <Python.h>

namespace tessera {

PyObject* tess_parse_dsn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_libpq_version(PyObject* self, PyObject*);
// The connection parameter names libpq knows, as a new frozenset of str.
PyObject* tess_conninfo_keywords(PyObject* self, PyObject*);
PyObject* tess_quote_ident(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tess_encrypt_password(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tessera
