// register_type(), new_type() and new_array_type(): typecasters made and bound from Python.
#include "typecast/typecast_functions.hpp"

#include "connection/connection.hpp"
#include "typecast/casters.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

// Backs the module functions that make typecasters and bind them to OIDs. The constructors parse
// their arguments and get a record from `typecast_create`; the array and JSON ones then set
// `c_cast`, which takes precedence over `py_cast`. Registration is a separate step: it picks one
// dictionary, the cursor's, the connection's or the module's, and `typecast_add_to_dict` stores
// the caster there under each of its OIDs. Lookup by OID tries those dictionaries in the same
// order, so the narrower scope wins.
const char register_type_doc[] =
    "register_type($module, obj, scope=None, /)\n--\n\n"
    "register_type(obj, conn_or_curs) -> None -- register obj with tessera type system\n\n"
    ":Parameters:\n"
    "  * `obj`: A type adapter created by `new_type()`\n"
    "  * `conn_or_curs`: A connection, cursor or None";

// The text up to `--` follows CPython's signature convention for built-in docstrings, so its
// parameter names and defaults must stay in step with `kwlist` in `tess_new_type`.
const char new_type_doc[] =
    "new_type($module, values, name=None, castobj=None, baseobj=None)\n--\n\n"
    "new_type(oids, name, castobj) -> new type object\n\n"
    "Create a typecaster that converts values of the given PostgreSQL types; bind it\n"
    "with `register_type()`.\n\n"
    ":Parameters:\n"
    "  * `oids`: Tuple of the OIDs of the PostgreSQL types it converts\n"
    "  * `name`: Name of the new typecaster\n"
    "  * `castobj`: Callable doing the conversion, with the signature ``fun(value, cur)``:\n"
    "    ``value`` is the text the server sent (`!None` for ``NULL``) and ``cur`` the\n"
    "    cursor the data is read from";

const char new_array_type_doc[] =
    "new_array_type($module, values, name, baseobj)\n--\n\n"
    "new_array_type(oids, name, baseobj) -> new type object\n\n"
    "Create a typecaster for arrays whose elements `baseobj` converts.\n\n"
    ":Parameters:\n"
    "  * `oids`: Tuple of the OIDs of the PostgreSQL array types it converts\n"
    "  * `name`: Name of the new typecaster\n"
    "  * `baseobj`: The typecaster of one element";

const char new_json_type_doc[] =
    "_new_json_type($module, values, name, loads, /)\n--\n\n"
    "A typecaster converting each value with ``loads(text)`` (``None`` for ``NULL``).";

namespace {

constexpr const char bad_scope[] = "argument 2 must be a connection, cursor or None";

}  // namespace

PyObject* tess_register_type(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  PyObject* scope = nullptr;
  // `O!` admits only typecasters, which is what makes the cast to `TypecastObject*` below valid.
  // `scope` stays null when left out and is then handled like None.
  if (!PyArg_ParseTuple(args, "O!|O", &TypecastType, &obj, &scope)) return nullptr;

  PyObject* target = nullptr;  // null: the module's string_types
  if (scope && scope != Py_None) {
    // A cursor first: connection subclasses never are cursors, but the order is fixed.
    CastContext cursor;
    // The reader pointer is null until the cursor layer sets it, so it is tested before the call.
    if (typecast_cursor_context && typecast_cursor_context(scope, cursor)) {
      // A reference into the cursor's own record: assigning to `own` installs the new dictionary
      // on the cursor, and later registrations add to that one.
      Ref& own = *cursor.string_types;
      if (!own) {
        own = Ref::steal(PyDict_New());
        if (!own) return nullptr;
      }
      target = own.get();
    } else if (is_connection(scope)) {
      target = reinterpret_cast<ConnectionObject*>(scope)->string_types.get();
    } else {
      PyErr_SetString(PyExc_TypeError, bad_scope);
      return nullptr;
    }
  }
  // A store that fails (the user set the cursor's string_types to something that takes
  // no items) is reported rather than left behind as a stray exception.
  Ref keep_target = Ref::borrow(target);
  // `target` was borrowed from the scope's record, and storing into a user-supplied object can run
  // Python code that replaces it there; `keep_target` holds it alive until the call returns.
  if (typecast_add_to_dict(reinterpret_cast<TypecastObject*>(obj), target) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* tess_new_type(PyObject*, PyObject* args, PyObject* kwargs) {
  // The order here must match the format string and the output pointers below.
  static const char* kwlist[] = {"values", "name", "castobj", "baseobj", nullptr};
  PyObject* values = nullptr;
  PyObject* name = nullptr;
  PyObject* castobj = nullptr;
  PyObject* baseobj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|OOO", const_cast<char**>(kwlist),
                                   &PyTuple_Type, &values, &name, &castobj, &baseobj)) {
    return nullptr;
  }
  // None stands for the name left out, as the signature shows (name=None).
  if (name == Py_None) name = nullptr;
  // `new_type((1,), 5)` ends here with "argument 2 must be str, not int"; the number is the same
  // when `name` is passed by keyword.
  if (name && !PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "argument 2 must be str, not %.50s", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  // `release()` hands the reference to the caller; an empty result becomes null, with the
  // exception from the failed creation still set.
  return typecast_create(name, values, castobj, baseobj).release();
}

PyObject* tess_new_array_type(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"values", "name", "baseobj", nullptr};
  PyObject* values = nullptr;
  PyObject* name = nullptr;
  PyObject* baseobj = nullptr;
  // All three arguments are required and type-checked, so `name=None` raises TypeError here
  // although `new_type` accepts it.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!", const_cast<char**>(kwlist),
                                   &PyTuple_Type, &values, &PyUnicode_Type, &name, &TypecastType,
                                   &baseobj)) {
    return nullptr;
  }
  Ref caster = typecast_create(name, values, nullptr, baseobj);
  // No Python conversion was passed, so the native array cast does the work, with `baseobj` as the
  // element typecaster.
  if (caster) reinterpret_cast<TypecastObject*>(caster.get())->c_cast = typecast_GENERIC_ARRAY_cast;
  return caster.release();
}

PyObject* tess_new_json_type(PyObject*, PyObject* args) {
  PyObject* values = nullptr;
  PyObject* name = nullptr;
  PyObject* loads = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!O:_new_json_type", &PyTuple_Type, &values, &PyUnicode_Type,
                        &name, &loads)) {
    return nullptr;
  }
  // Anything is taken as loads, as a Python caster would take it: a value that cannot be
  // called fails when a value is converted, with the interpreter's own TypeError.
  if (loads == Py_None) {
    // `typecast_create` reads a None `castobj` as no conversion at all, so None has to be refused
    // before that call.
    PyErr_SetString(PyExc_TypeError, "loads must not be None");
    return nullptr;
  }
  Ref caster = typecast_create(name, values, loads, nullptr);
  if (caster) {
    auto* self = reinterpret_cast<TypecastObject*>(caster.get());
    // With `c_cast` set, `loads` is not called as an ordinary Python caster, which would also be
    // given the cursor as a second argument.
    self->c_cast = typecast_JSON_cast;
    self->json_std = typecast_JSON_std_state(loads);
  }
  return caster.release();
}

}  // namespace tessera
