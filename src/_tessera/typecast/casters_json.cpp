// The json/jsonb conversion: the text decoded with the connection's codec, then handed
// to the typecaster's own `loads`.
//
// When that loads is the standard library's json.loads, the text goes straight to the
// scanner of the json module's default decoder, which is all json.loads does for an
// exact str once its Python layers are peeled off: refuse a leading U+FEFF, skip JSON
// whitespace (space, tab, LF, CR), scan one value, allow only JSON whitespace after it.
// Anything else (a BOM, no value, extra data, an error inside the scanner, a str
// subclass) goes to json.loads itself, so errors are exactly its own.
//
// What the shortcut relies on is looked up when the typecaster is made (json_std of the
// typecaster: the globals of loads, the default decoder, its scanner, the decoder's class
// and that class's decode and raw_decode) and checked again for every value: the json
// module must still hold that decoder, the decoder still give that scanner, and its class
// still those two methods. If any of them was replaced, the value goes to loads.
#include <Python.h>

#include "connection/encoding.hpp"
#include "errors/exceptions.hpp"
#include "typecast/casters.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char no_loads[] = "json typecaster without a loads function";

// Positions in the json_std tuple.
enum StdItem : Py_ssize_t { Globals, Decoder, Scanner, DecoderType, Decode, RawDecode, StdItems };

// Interned attribute names, made once for the process; null on failure.
struct StdNames {
  PyObject* default_decoder = PyUnicode_InternFromString("_default_decoder");
  PyObject* scan_once = PyUnicode_InternFromString("scan_once");
  PyObject* decode = PyUnicode_InternFromString("decode");
  PyObject* raw_decode = PyUnicode_InternFromString("raw_decode");
  bool ok() const noexcept { return default_decoder && scan_once && decode && raw_decode; }
};

const StdNames& std_names() {
  static const StdNames names;
  return names;
}

// `name` of module `module`, or empty (no exception) when it cannot be had.
Ref module_attr(const char* module, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  Ref attr = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), name)) : Ref();
  if (!attr) PyErr_Clear();
  return attr;
}

// A function defined in module `module` (its globals are that module's) under `name`.
bool is_function_of(PyObject* fn, PyObject* module_dict, const char* name) {
  if (!fn || !PyFunction_Check(fn) || PyFunction_GET_GLOBALS(fn) != module_dict) return false;
  PyObject* code = PyFunction_GET_CODE(fn);
  Ref co_name = Ref::steal(PyObject_GetAttrString(code, "co_name"));
  bool same = co_name && PyUnicode_Check(co_name.get()) &&
              PyUnicode_CompareWithASCIIString(co_name.get(), name) == 0;
  if (!co_name) PyErr_Clear();
  return same;
}

PyObject* module_dict_of(const char* module) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  return PyModule_GetDict(mod.get());  // borrowed: the module lives in sys.modules
}

// The class dictionary entry `name` of `type` (borrowed), null when absent or on error.
PyObject* class_entry(PyObject* type, PyObject* name) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
  if (!found) PyErr_Clear();
  return found;
}

// The default decoder's scanner when everything json.loads would go through is still
// what it was when the typecaster was made (borrowed); null, with no exception, if not.
PyObject* std_scanner(PyObject* state) {
  const StdNames& names = std_names();
  PyObject* decoder = PyTuple_GET_ITEM(state, Decoder);
  PyObject* current =
      PyDict_GetItemWithError(PyTuple_GET_ITEM(state, Globals), names.default_decoder);
  if (current != decoder) {
    if (!current) PyErr_Clear();
    return nullptr;
  }
  PyObject* type = PyTuple_GET_ITEM(state, DecoderType);
  if (Py_TYPE(decoder) != reinterpret_cast<PyTypeObject*>(type) ||
      class_entry(type, names.decode) != PyTuple_GET_ITEM(state, Decode) ||
      class_entry(type, names.raw_decode) != PyTuple_GET_ITEM(state, RawDecode)) {
    return nullptr;
  }
  PyObject* scanner = PyTuple_GET_ITEM(state, Scanner);
  Ref now = Ref::steal(PyObject_GetAttr(decoder, names.scan_once));
  if (!now) PyErr_Clear();
  return now.get() == scanner ? scanner : nullptr;
}

// The levels of the recursion count json.loads spends before its scanner runs: up to
// 3.11 one for each of the frames of loads, decode and raw_decode; from 3.12 on, where
// Python frames have a count of their own, the two native levels the interpreter takes
// when it is entered from C to run loads.
constexpr int loads_frames = PY_VERSION_HEX < 0x030C0000 ? 3 : 2;

constexpr bool is_json_space(Py_UCS4 c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// json.loads(string) through `scanner`; empty with no exception when the document is
// not a plain one the scanner alone can answer for (then loads must be asked).
Ref scan_document(PyObject* scanner, PyObject* string) {
  if (!PyUnicode_CheckExact(string)) return {};
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(string) < 0) {
    PyErr_Clear();
    return {};
  }
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(string);
  const int kind = PyUnicode_KIND(string);
  const void* data = PyUnicode_DATA(string);
  if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return {};
  Py_ssize_t start = 0;
  while (start < n && is_json_space(PyUnicode_READ(kind, data, start))) ++start;
  if (start == n) return {};
  Ref index = Ref::steal(PyLong_FromSsize_t(start));
  if (!index) {
    PyErr_Clear();
    return {};
  }
  PyObject* args[2] = {string, index.get()};
  // The scanner is called as deep in the interpreter's recursion count as json.loads
  // would call it, so a deeply nested document fails or succeeds here as it would there.
  int entered = 0;
  while (entered < loads_frames && Py_EnterRecursiveCall(" while decoding a JSON document") == 0) {
    ++entered;
  }
  Ref pair =
      entered == loads_frames ? Ref::steal(PyObject_Vectorcall(scanner, args, 2, nullptr)) : Ref();
  for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
  if (!pair || !PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(pair.get(), 1));
  if (end < 0) {
    PyErr_Clear();
    return {};
  }
  while (end < n && is_json_space(PyUnicode_READ(kind, data, end))) ++end;
  if (end != n) return {};
  return Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
}

}  // namespace

Ref typecast_JSON_std_state(PyObject* loads) {
  if (!std_names().ok()) {
    PyErr_Clear();
    return {};
  }
  PyObject* json_dict = module_dict_of("json");
  PyObject* decoder_dict = module_dict_of("json.decoder");
  if (!json_dict || !decoder_dict) return {};
  // The standard loads itself, not a wrapper put in its place.
  Ref module_loads = module_attr("json", "loads");
  if (loads != module_loads.get() || !is_function_of(loads, json_dict, "loads")) return {};
  PyObject* decoder = PyDict_GetItemWithError(json_dict, std_names().default_decoder);
  Ref decoder_type = module_attr("json.decoder", "JSONDecoder");
  if (!decoder || !decoder_type ||
      Py_TYPE(decoder) != reinterpret_cast<PyTypeObject*>(decoder_type.get())) {
    PyErr_Clear();
    return {};
  }
  PyObject* decode = class_entry(decoder_type.get(), std_names().decode);
  PyObject* raw_decode = class_entry(decoder_type.get(), std_names().raw_decode);
  if (!is_function_of(decode, decoder_dict, "decode") ||
      !is_function_of(raw_decode, decoder_dict, "raw_decode")) {
    return {};
  }
  // Only the native scanner: the pure-Python one would be no quicker than loads.
  Ref scanner = Ref::steal(PyObject_GetAttr(decoder, std_names().scan_once));
  Ref native = module_attr("json.scanner", "c_make_scanner");
  if (!scanner || !native || !PyType_Check(native.get()) ||
      Py_TYPE(scanner.get()) != reinterpret_cast<PyTypeObject*>(native.get())) {
    PyErr_Clear();
    return {};
  }
  Ref state = Ref::steal(PyTuple_Pack(StdItems, json_dict, decoder, scanner.get(),
                                      decoder_type.get(), decode, raw_decode));
  if (!state) PyErr_Clear();
  return state;
}

PyObject* typecast_JSON_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  // NULL is None without asking loads, whatever loads would say of it.
  if (!text) Py_RETURN_NONE;
  // typecast_convert() has made the json typecaster the cursor's current one.
  PyObject* caster = ctx.typecaster->get();
  TypecastObject* self =
      caster && is_typecast(caster) ? reinterpret_cast<TypecastObject*>(caster) : nullptr;
  PyObject* loads = self ? self->py_cast.get() : nullptr;
  if (!loads) {
    PyErr_SetString(exc::InterfaceError, no_loads);
    return nullptr;
  }
  // loads may run any Python code, which could drop the caster's hold on it.
  Ref keep = Ref::borrow(loads);
  Ref string = conn_decode(ctx.conn(), text, length);
  if (!string) return nullptr;
  if (PyObject* state = self->json_std.get()) {
    Ref hold = Ref::borrow(state);
    if (PyObject* scanner = std_scanner(state)) {
      Ref held = Ref::borrow(scanner);
      if (Ref value = scan_document(scanner, string.get())) return value.release();
    }
  }
  PyObject* arg = string.get();
  return PyObject_Vectorcall(loads, &arg, 1, nullptr);
}

}  // namespace tessera
