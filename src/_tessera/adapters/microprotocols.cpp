// The adapters registry and the search for the adapter of a value.
#include "adapters/microprotocols.hpp"

#include <datetime.h>

#include "adapters/binary.hpp"
#include "adapters/isqlquote.hpp"
#include "adapters/list.hpp"
#include "adapters/quoted_string.hpp"
#include "adapters/scalar.hpp"
#include "connection/encoding.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "module/module_state.hpp"
#include "module/text.hpp"

namespace tessera {

namespace {

// The module's `adapters` dict, borrowed from the module for the life of the process.
// Python code may change it at any time; every search reads it afresh.
PyObject* adapters = nullptr;

PyObject* isqlquote() { return reinterpret_cast<PyObject*>(&ISQLQuoteType); }

// The registry entry for (type, proto): borrowed, or null (no exception) when absent.
PyObject* registry_lookup(PyObject* type, PyObject* proto, bool* failed) {
  *failed = false;
  Ref key = Ref::steal(PyTuple_Pack(2, type, proto));
  if (!key) {
    *failed = true;
    return nullptr;
  }
  PyObject* entry = PyDict_GetItemWithError(adapters, key.get());
  if (!entry && PyErr_Occurred()) *failed = true;
  return entry;
}

// Calls obj.method(arg) when the method exists. A TypeError or a None answer means
// "no answer here" (empty Ref, no exception, *found false); any other exception is
// the result (empty Ref, exception set).
Ref try_protocol_method(PyObject* obj, const char* method, PyObject* arg, bool* found) {
  *found = false;
  Ref fn = Ref::steal(PyObject_GetAttrString(obj, method));
  if (!fn) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    return Ref();
  }
  Ref result = Ref::steal(PyObject_CallOneArg(fn.get(), arg));
  if (!result) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
    return Ref();
  }
  if (result.get() == Py_None) return Ref();
  *found = true;
  return result;
}

// Calls `adapter(value)`, consuming `value`; an empty `value` (an exception set) is
// passed on.
Ref call_adapter(PyTypeObject* adapter, Ref value) {
  if (!value) return value;
  return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(adapter), value.get()));
}

// True (1) when `obj` is an instance of the attribute `name` of the module `numpy`,
// 0 when it is not, -1 with an exception set.
int is_numpy_instance(PyObject* numpy, PyObject* obj, const char* name) {
  Ref cls = Ref::steal(PyObject_GetAttrString(numpy, name));
  if (!cls) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyObject_IsInstance(obj, cls.get());
}

// The last resort for numbers of other libraries, reached only when neither the
// registry nor the protocols had an answer. NumPy's floating and bool types are
// recognised when NumPy is already imported (it is never imported from here);
// any other type that converts itself to an int through __index__ (NumPy's integer
// types among them) adapts as that int. Empty Ref without an exception: no answer.
Ref adapt_foreign_number(PyObject* obj) {
  Ref module_name = Ref::steal(PyUnicode_FromString("numpy"));
  if (!module_name) return Ref();
  Ref numpy = Ref::steal(PyImport_GetModule(module_name.get()));
  if (!numpy && PyErr_Occurred()) return Ref();
  if (numpy) {
    const int floating = is_numpy_instance(numpy.get(), obj, "floating");
    if (floating < 0) return Ref();
    if (floating) return call_adapter(&FloatType, Ref::steal(PyNumber_Float(obj)));
    const int boolean = is_numpy_instance(numpy.get(), obj, "bool_");
    if (boolean < 0) return Ref();
    if (boolean) return call_adapter(&BooleanType, Ref::borrow(obj));
  }
  if (!PyIndex_Check(obj)) return Ref();
  Ref integer = Ref::steal(PyNumber_Index(obj));
  if (!integer) {
    // A type may fill the slot and still refuse to be an integer.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
    return Ref();
  }
  return call_adapter(&IntType, std::move(integer));
}

}  // namespace

int microprotocols_register(PyTypeObject* type, PyObject* proto, PyObject* adapter) {
  if (!proto) proto = isqlquote();
  TESS_TRACE_AS("microprotocols_add", "cast %p for (%s, ?)", static_cast<void*>(adapter),
                type->tp_name);
  Ref key = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(type), proto));
  if (!key) return -1;
  return PyDict_SetItem(adapters, key.get(), adapter);
}

Ref microprotocols_adapt(PyObject* obj, PyObject* proto) {
  PyTypeObject* type = Py_TYPE(obj);
  TESS_TRACE_AS("microprotocols_adapt", "trying to adapt %s", type->tp_name);

  // 1. The entry of the exact type comes first.
  bool failed;
  if (PyObject* entry = registry_lookup(reinterpret_cast<PyObject*>(type), proto, &failed)) {
    return Ref::steal(PyObject_CallOneArg(entry, obj));
  }
  if (failed) return Ref();

  // 2. The protocol may know how to adapt the value, 3. or the value may conform.
  bool found;
  Ref adapted = try_protocol_method(proto, "__adapt__", obj, &found);
  if (found || PyErr_Occurred()) return adapted;
  adapted = try_protocol_method(obj, "__conform__", proto, &found);
  if (found || PyErr_Occurred()) return adapted;

  // 4. The entries of the base classes, nearest first; None stops the search.
  bool stopped = false;
  PyObject* mro = type->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* entry = registry_lookup(PyTuple_GET_ITEM(mro, i), proto, &failed);
      if (failed) return Ref();
      if (!entry) continue;
      if (entry == Py_None) {
        stopped = true;
        break;
      }
      return Ref::steal(PyObject_CallOneArg(entry, obj));
    }
  }

  // 5. Numbers of other libraries as SQL literals, after every registration had its
  //    say (a None entry met on the way refuses them too).
  if (!stopped && proto == isqlquote()) {
    adapted = adapt_foreign_number(obj);
    if (adapted || PyErr_Occurred()) return adapted;
  }

  char message[256];
  PyOS_snprintf(message, sizeof(message), "can't adapt type '%s'", type->tp_name);
  tess_set_error(exc::ProgrammingError, nullptr, message);
  return Ref();
}

Ref microprotocol_getquoted(PyObject* obj, ConnectionObject* conn) {
  Ref adapted = microprotocols_adapt(obj, isqlquote());
  if (!adapted) return adapted;

  if (conn) {
    Ref prepare = Ref::steal(PyObject_GetAttrString(adapted.get(), "prepare"));
    if (prepare) {
      if (!Ref::steal(PyObject_CallOneArg(prepare.get(), reinterpret_cast<PyObject*>(conn)))) {
        return Ref();
      }
    } else {
      PyErr_Clear();
    }
  }

  Ref result = Ref::steal(PyObject_CallMethod(adapted.get(), "getquoted", nullptr));
  // Adapters may answer with text: it becomes the connection's bytes.
  if (result && PyUnicode_CheckExact(result.get())) return conn_encode(conn, result.get());
  return result;
}

PyObject* tess_microprotocols_adapt(PyObject*, PyObject* args) {
  PyObject* obj;
  PyObject* proto = isqlquote();
  PyObject* alternate = nullptr;  // accepted for compatibility; it changes nothing
  if (!PyArg_ParseTuple(args, "O|OO", &obj, &proto, &alternate)) return nullptr;
  return microprotocols_adapt(obj, proto).release();
}

int tess_adapters_init(PyObject* module) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyModule_AddObjectRef(module, "adapters", dict.get()) < 0) return -1;
  adapters = dict.get();

  struct Registration {
    PyTypeObject* type;
    PyTypeObject* adapter;
  };
  const Registration builtins[] = {
      {&PyFloat_Type, &FloatType},       {&PyLong_Type, &IntType},
      {&PyBool_Type, &BooleanType},      {&PyUnicode_Type, &QuotedStringType},
      {&PyBytes_Type, &BinaryType},      {&PyByteArray_Type, &BinaryType},
      {&PyMemoryView_Type, &BinaryType}, {&PyList_Type, &ListType},
  };
  for (const Registration& r : builtins) {
    if (microprotocols_register(r.type, nullptr, reinterpret_cast<PyObject*>(r.adapter)) < 0) {
      return -1;
    }
  }

  // The date/time types adapt through the module's own wrapper functions, fetched from
  // the namespace so that the registry holds the very objects users see there.
  const auto* api = static_cast<const PyDateTime_CAPI*>(tess_datetime_capi);
  const struct {
    PyTypeObject* type;
    const char* function;
  } datetimes[] = {
      {api->DateType, "DateFromPy"},
      {api->TimeType, "TimeFromPy"},
      {api->DateTimeType, "TimestampFromPy"},
      {api->DeltaType, "IntervalFromPy"},
  };
  for (const auto& d : datetimes) {
    PyObject* fn = PyObject_GetAttrString(module, d.function);
    Ref owned = Ref::steal(fn);
    if (!fn || microprotocols_register(d.type, nullptr, fn) < 0) return -1;
  }
  return 0;
}

}  // namespace tessera
