// The native Error type: fields, garbage-collector support, diag and pickling.
#include "errors/error_type.hpp"

#include <structmember.h>

#include <cstddef>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"
#include "errors/diagnostics.hpp"

namespace tessera {

// Only the object header is set statically. error_type_ready() fills in the rest, so the type must
// not be used before that call succeeds.
PyTypeObject ErrorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

ErrorObject* as_error(PyObject* o) { return reinterpret_cast<ErrorObject*>(o); }

// Every owning field of the record, once; the base's own references are Exception's.
using ErrorFields = OwnedFields<ErrorObject, &ErrorObject::pgerror, &ErrorObject::pgcode,
                                &ErrorObject::cursor, &ErrorObject::decoder, &ErrorObject::pgres>;

// Hands the base to ready_type as a function because PyExc_Exception is a variable read at run
// time, not a constant that a static initialiser could use.
struct ExceptionBase {
  static PyTypeObject* type() noexcept { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }
};

// Calls the Diagnostics type with the error itself on every access; nothing is cached on the
// error.
PyObject* error_get_diag(PyObject* self, void*) {
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&DiagnosticsType), self);
}

// Extends the pair (class, args) from Exception with a state dict that error_setstate reads back.
// An Error made from "boom" with pgcode "23505" and no instance attributes reduces to (Error,
// ("boom",), {"pgcode": "23505"}).
PyObject* error_reduce(PyObject* self, PyObject*) {
  // Taken from Exception rather than from self, where the lookup would find this method again and
  // recurse without end.
  Ref base_reduce = Ref::steal(PyObject_GetAttrString(PyExc_Exception, "__reduce__"));
  if (!base_reduce) return nullptr;
  Ref tuple = Ref::steal(PyObject_CallOneArg(base_reduce.get(), self));
  if (!tuple) return nullptr;
  // A third item means the instance dictionary is being carried: pass it through.
  if (!PyTuple_Check(tuple.get()) || PyTuple_GET_SIZE(tuple.get()) != 2) return tuple.release();

  ErrorObject* e = as_error(self);
  Ref state = Ref::steal(PyDict_New());
  if (!state) return nullptr;
  // An empty field is left out of the dict rather than stored as None, and error_setstate turns
  // the missing key back into an empty field.
  if (e->pgerror && PyDict_SetItemString(state.get(), "pgerror", e->pgerror.get()) < 0) {
    return nullptr;
  }
  if (e->pgcode && PyDict_SetItemString(state.get(), "pgcode", e->pgcode.get()) < 0) {
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so the borrowed items stay valid once `tuple` and
  // `state` are released on return.
  return PyTuple_Pack(3, PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_ITEM(tuple.get(), 1),
                      state.get());
}

// T_OBJECT reads a plain PyObject* at the offset and shows null as None, so Ref must stay laid out
// as a single pointer.
PyMemberDef error_members[] = {
    {"pgerror", T_OBJECT, offsetof(ErrorObject, pgerror), READONLY,
     "The error message returned by the backend, if available, else None"},
    {"pgcode", T_OBJECT, offsetof(ErrorObject, pgcode), READONLY,
     "The error code returned by the backend, if available, else None"},
    {"cursor", T_OBJECT, offsetof(ErrorObject, cursor), READONLY,
     "The cursor that raised the exception, if available, else None"},
    {nullptr},
};

PyGetSetDef error_getsets[] = {
    {"diag", TESS_GET(error_get_diag), nullptr,
     "A Diagnostics object to get further information about the error", nullptr},
    {nullptr},
};

PyMethodDef error_methods[] = {
    {"__reduce__", TESS_METH(error_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Return the state of the exception for pickling."},
    {"__setstate__", TESS_METH(error_setstate), METH_O,
     "__setstate__($self, state, /)\n--\n\n"
     "Restore the state of an unpickled exception."},
    {nullptr},
};

}  // namespace

// The type joins the garbage collector because an error holds its cursor, which can be part of a
// reference cycle; ErrorFields tells ready_type which members are owned.
int error_type_ready() {
  return ready_type<ErrorFields, ExceptionBase>(ErrorType,
                                                {.name = "tessera2.Error",
                                                 .doc = "Base class for error exceptions.",
                                                 .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                                 .methods = error_methods,
                                                 .members = error_members,
                                                 .getset = error_getsets});
}

Ref tess_make_error_decoded(PyObject* exc, PyObject* cursor, const char* msg, PyObject* decoder) {
  Ref text = tess_text_from_chars_safe(msg, -1, decoder);
  if (!text) return text;
  Ref instance = Ref::steal(PyObject_CallOneArg(exc, text.get()));
  // `exc` can be a class outside the Error hierarchy, whose instances have no cursor field;
  // without the type check the cast would write into foreign memory.
  if (instance && cursor && is_error(instance.get())) {
    reinterpret_cast<ErrorObject*>(instance.get())->cursor = Ref::borrow(cursor);
  }
  return instance;
}

void tess_set_error_decoded(PyObject* exc, PyObject* cursor, const char* msg, PyObject* decoder) {
  Ref instance = tess_make_error_decoded(exc, cursor, msg, decoder);
  // With an empty instance the exception raised while building it is already set, and it stays as
  // the one reported.
  if (instance) PyErr_SetObject(exc, instance.get());
}

}  // namespace tessera

// Counterpart of error_reduce, called by pickle on a freshly built instance. `self` is cast
// without a check, so a direct caller must pass an Error.
PyObject* error_setstate(PyObject* self, PyObject* state) {
  using tessera::Ref;
  if (state == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
    return nullptr;
  }
  auto* e = reinterpret_cast<tessera::ErrorObject*>(self);
  // An Error with instance attributes pickles through the base reduction, whose state
  // is the instance dict: restore those attributes too, or unpickling would drop them.
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(state, &pos, &key, &value)) {
    // These two are read-only members, so PyObject_SetAttr would fail on them; they are written
    // straight into the struct after the loop.
    if (PyUnicode_Check(key) && (PyUnicode_CompareWithASCIIString(key, "pgerror") == 0 ||
                                 PyUnicode_CompareWithASCIIString(key, "pgcode") == 0)) {
      continue;
    }
    if (PyObject_SetAttr(self, key, value) < 0) return nullptr;
  }
  // Borrowed from the state dict; absent keys leave the fields empty.
  e->pgerror = Ref::borrow(PyDict_GetItemString(state, "pgerror"));
  e->pgcode = Ref::borrow(PyDict_GetItemString(state, "pgcode"));
  // The cursor is not part of the pickled state, so a restored error has none.
  e->cursor.reset();
  Py_RETURN_NONE;
}
