// The module functions that create and register typecasters.
#pragma once

#include <Python.h>

namespace tessera {

// register_type(obj, conn_or_curs=None): positional only. Returns a new reference to None.
PyObject* tess_register_type(PyObject* self, PyObject* args);

// new_type(values, name=None, castobj=None, baseobj=None): a new typecaster.
PyObject* tess_new_type(PyObject* self, PyObject* args, PyObject* kwargs);

// new_array_type(values, name, baseobj): a new array typecaster over `baseobj`.
PyObject* tess_new_array_type(PyObject* self, PyObject* args, PyObject* kwargs);

// _new_json_type(values, name, loads): a typecaster giving loads(text) for each value
// (None for NULL); what register_json() registers.
PyObject* tess_new_json_type(PyObject* self, PyObject* args);

extern const char register_type_doc[];
extern const char new_type_doc[];
extern const char new_array_type_doc[];
extern const char new_json_type_doc[];

}  // namespace tessera
