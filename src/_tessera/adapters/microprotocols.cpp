// The adapters registry and the search for the adapter of a value.
#include "adapters/microprotocols.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "adapters/binary.hpp"
#include "adapters/datetime_adapter.hpp"
#include "adapters/isqlquote.hpp"
#include "adapters/list.hpp"
#include "adapters/quoted_string.hpp"
#include "adapters/scalar.hpp"
#include "connection/encoding.hpp"
#include "core/datetime_capi.hpp"
#include "core/module_state.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

namespace {

// The module's `adapters` dict, borrowed from the module for the life of the process.
// Python code may change it at any time; every search reads it afresh.
PyObject* adapters = nullptr;

PyObject* isqlquote() { return reinterpret_cast<PyObject*>(&ISQLQuoteType); }

// The built-in registry entries, as registered at initialisation (borrowed: the
// module's functions and static types live as long as the process).
struct BuiltinEntry {
  PyTypeObject* type;
  PyObject* adapter;
  PyObject* key;   // (type, ISQLQuote), kept for the life of the process
  Py_hash_t hash;  // the key's hash, computed once: the lookup per value skips it
};
constexpr int builtin_entry_count = 10;
BuiltinEntry builtin_entries[builtin_entry_count];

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
  tess_set_error_decoded(exc::ProgrammingError, nullptr, message, nullptr);
  return Ref();
}

namespace {

Ref number_literal_of_str(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) return text;
  Py_ssize_t len;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (!utf8) return Ref();
  return number_literal(std::string_view(utf8, static_cast<size_t>(len)));
}

Ref quote_int(PyObject* obj) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow) return number_literal_of_str(obj);
  if (v == -1 && PyErr_Occurred()) return Ref();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v);
  (void)ec;  // 24 bytes hold every 64-bit number
  return number_literal(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

// A Decimal's str() names its special values: NaN and sNaN, Infinity with its sign.
Ref quote_decimal(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) return text;
  Py_ssize_t len;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (!utf8) return Ref();
  const std::string_view view(utf8, static_cast<size_t>(len));
  if (view.find('N') != std::string_view::npos) {
    return Ref::steal(PyBytes_FromString("'NaN'::numeric"));
  }
  if (view.find('I') != std::string_view::npos) {
    return Ref::steal(
        PyBytes_FromString(utf8[0] == '-' ? "'-Infinity'::numeric" : "'Infinity'::numeric"));
  }
  return number_literal(view);
}

// The literal of a value of an exact built-in type whose registry entry is still the
// built-in adapter, made without the adapter object: the same bytes the adapter gives
// once prepared for `conn`. *handled is false (and nothing set) for any other value.
Ref quote_direct(PyObject* obj, ConnectionObject* conn, bool* handled) {
  *handled = false;
  PyTypeObject* type = Py_TYPE(obj);
  const BuiltinEntry* entry = nullptr;
  for (const BuiltinEntry& e : builtin_entries) {
    if (e.type == type) {
      entry = &e;
      break;
    }
  }
  PyObject* registered;
  if (entry) {
    registered = _PyDict_GetItem_KnownHash(adapters, entry->key, entry->hash);
    if (registered != entry->adapter) {
      if (PyErr_Occurred()) *handled = true;
      return Ref();
    }
  } else {
    Ref decimal = tess_get_decimal_type();
    if (!decimal) {
      *handled = true;
      return decimal;
    }
    if (reinterpret_cast<PyObject*>(type) != decimal.get()) return Ref();
    bool failed;
    registered = registry_lookup(decimal.get(), isqlquote(), &failed);
    if (failed) *handled = true;
    if (registered != reinterpret_cast<PyObject*>(&DecimalType)) return Ref();
    *handled = true;
    return quote_decimal(obj);
  }
  *handled = true;
  if (type == &PyLong_Type) return quote_int(obj);
  if (type == &PyBool_Type)
    return Ref::steal(PyBytes_FromString(obj == Py_True ? "true" : "false"));
  if (type == &PyFloat_Type) return float_literal(PyFloat_AS_DOUBLE(obj));
  if (type == &PyUnicode_Type) {
    Ref bytes = conn_encode(conn, obj);
    return bytes ? quoted_string_literal(conn, bytes.get()) : bytes;
  }
  if (type == &PyBytes_Type) {
    return binary_quote_data(conn, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj)),
                             static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  }
  if (type == &PyList_Type) return list_quote(obj, conn);
  return datetime_quote_exact(obj);
}

}  // namespace

Ref microprotocol_getquoted(PyObject* obj, ConnectionObject* conn) {
  if (conn) {
    bool handled;
    Ref direct = quote_direct(obj, conn, &handled);
    if (handled) return direct;
  }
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

bool microprotocols_builtins_in_place() noexcept {
  for (const BuiltinEntry& e : builtin_entries) {
    if (!e.type) return false;
    PyObject* entry = PyDict_GetItemWithError(adapters, e.key);
    if (!entry && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (entry != e.adapter) return false;
  }
  // decimal.Decimal is adapted by the package's registration of the native adapter.
  Ref decimal = tess_get_decimal_type();
  if (!decimal) {
    PyErr_Clear();
    return false;
  }
  bool failed;
  PyObject* entry = registry_lookup(decimal.get(), isqlquote(), &failed);
  if (failed) PyErr_Clear();
  return entry == reinterpret_cast<PyObject*>(&DecimalType);
}

namespace {

bool plain_tzinfo(PyObject* tz) {
  const auto* api = tess_datetime_api;
  return tz == Py_None || Py_IS_TYPE(tz, Py_TYPE(api->TimeZone_UTC));
}

bool plain_value(PyObject* obj, PyObject* decimal, int depth) {
  if (obj == Py_None || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) ||
      PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) ||
      reinterpret_cast<PyObject*>(Py_TYPE(obj)) == decimal) {
    return true;
  }
  const auto* api = tess_datetime_api;
  PyTypeObject* type = Py_TYPE(obj);
  if (type == api->DateType || type == api->DeltaType) return true;
  if (type == api->DateTimeType) {
    auto* dt = reinterpret_cast<PyDateTime_DateTime*>(obj);
    return !dt->hastzinfo || plain_tzinfo(dt->tzinfo);
  }
  if (type == api->TimeType) {
    auto* t = reinterpret_cast<PyDateTime_Time*>(obj);
    return !t->hastzinfo || plain_tzinfo(t->tzinfo);
  }
  if (PyList_CheckExact(obj) && depth < 8) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      if (!plain_value(PyList_GET_ITEM(obj, i), decimal, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool microprotocols_is_plain(PyObject* obj) noexcept {
  Ref decimal = tess_get_decimal_type();
  if (!decimal) {
    PyErr_Clear();
    return false;
  }
  return plain_value(obj, decimal.get(), 0);
}

bool microprotocols_all_plain(PyObject* vars) noexcept {
  Ref decimal = tess_get_decimal_type();
  if (!decimal) {
    PyErr_Clear();
    return false;
  }
  if (PyTuple_CheckExact(vars) || PyList_CheckExact(vars)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(vars);
    PyObject** values = PySequence_Fast_ITEMS(vars);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!plain_value(values[i], decimal.get(), 0)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(vars)) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(vars, &pos, &key, &value)) {
      if (!plain_value(value, decimal.get(), 0)) return false;
    }
    return true;
  }
  return false;
}

PyObject* tess_microprotocols_adapt(PyObject*, PyObject* args) {
  PyObject* obj;
  PyObject* proto = isqlquote();
  PyObject* alternate = nullptr;  // accepted for compatibility; it changes nothing
  if (!PyArg_ParseTuple(args, "O|OO", &obj, &proto, &alternate)) return nullptr;
  // None stands for the default protocol, as the signature shows (protocol=None).
  if (proto == Py_None) proto = isqlquote();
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
  // The registry keeps the key objects made here (a later registration replaces only
  // the value), so the direct path's lookups find them by identity.
  int next = 0;
  auto register_builtin = [&](PyTypeObject* type, PyObject* adapter, bool plain) {
    Ref key = Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(type), isqlquote()));
    if (!key || PyDict_SetItem(adapters, key.get(), adapter) < 0) return false;
    // The direct path keeps its reference to the key for the life of the process.
    if (plain) {
      const Py_hash_t hash = PyObject_Hash(key.get());
      if (hash == -1) return false;
      builtin_entries[next++] = {type, adapter, key.release(), hash};
    }
    return true;
  };
  for (const Registration& r : builtins) {
    // bytearray and memoryview are mutable: their values are not among the plain ones.
    const bool plain = r.type != &PyByteArray_Type && r.type != &PyMemoryView_Type;
    if (!register_builtin(r.type, reinterpret_cast<PyObject*>(r.adapter), plain)) return -1;
  }

  // The date/time types adapt through the module's own wrapper functions, fetched from
  // the namespace so that the registry holds the very objects users see there.
  const auto* api = tess_datetime_api;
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
    if (!fn || !register_builtin(d.type, fn, true)) return -1;
  }
  return 0;
}

}  // namespace tessera
