// Shared helpers: text conversion, option dicts, make_dsn, lazy lookups.
#include "core/text.hpp"

#include <cstring>
#include <utility>

namespace tessera {

Ref tess_ensure_bytes(Ref obj) {
  // An empty input comes back empty with its exception untouched, so a call that creates the
  // object can be nested directly as the argument.
  if (!obj) return obj;
  if (PyUnicode_Check(obj.get())) return Ref::steal(PyUnicode_AsUTF8String(obj.get()));
  if (PyBytes_Check(obj.get())) return obj;
  PyErr_Format(PyExc_TypeError, "Expected bytes or unicode string, got %s instead",
               Py_TYPE(obj.get())->tp_name);
  return Ref();
}

Ref tess_ensure_text(Ref obj) {
  if (!obj) return obj;
  // A str argument is refused with TypeError, since only bytes-like objects can be decoded here.
  return Ref::steal(PyUnicode_FromEncodedObject(obj.get(), "utf8", "replace"));
}

Ref tess_text_from_chars_safe(const char* str, Py_ssize_t len, PyObject* decoder) {
  if (!str) return Ref::borrow(Py_None);
  if (len < 0) len = static_cast<Py_ssize_t>(std::strlen(str));
  // Each byte above 0x7F turns into its own U+FFFD, so the two bytes C3 A9 give two replacement
  // characters.
  if (!decoder) return Ref::steal(PyUnicode_DecodeASCII(str, len, "replace"));

  static PyObject* replace = nullptr;  // the error mode, made once for the process
  if (!replace && !(replace = PyUnicode_InternFromString("replace"))) return Ref();
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(str, len));
  if (!bytes) return bytes;
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(decoder, bytes.get(), replace, nullptr));
  if (!result) return result;
  if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) < 1) {
    PyErr_SetString(PyExc_TypeError, "decoder must return a tuple (object,integer)");
    return Ref();
  }
  // The tuple owns the item, so a new reference is taken before `result` drops the tuple on
  // return.
  return Ref::borrow(PyTuple_GET_ITEM(result.get(), 0));
}

int tess_string_copy(OwnedString& dst, const char* src, Py_ssize_t len) {
  bool ok;
  OwnedString copy = OwnedString::copy(src, len, ok);
  if (!ok) {
    PyErr_NoMemory();
    return -1;
  }
  // Move assignment swaps the pointers: the old string of `dst` leaves with `copy` and is freed on
  // return. After a failed copy `dst` still has its old value.
  dst = std::move(copy);
  return 0;
}

Ref tess_dict_from_conninfo(const PQconninfoOption* options, bool include_password) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  // The array ends at the entry whose keyword is null, so `options` itself must not be null.
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (!include_password && std::strcmp(o->keyword, "password") == 0) continue;
    Ref value = Ref::steal(PyUnicode_FromString(o->val));
    if (!value || PyDict_SetItemString(dict.get(), o->keyword, value.get()) < 0) return Ref();
  }
  return dict;
}

Ref tess_make_dsn(PyObject* dsn, PyObject* params) {
  Ref extensions = Ref::steal(PyImport_ImportModule("tessera2.extensions"));
  if (!extensions) return extensions;
  Ref make_dsn = Ref::steal(PyObject_GetAttrString(extensions.get(), "make_dsn"));
  if (!make_dsn) return make_dsn;
  Ref args = Ref::steal(PyTuple_Pack(1, dsn));
  if (!args) return args;
  // `params` becomes the keyword arguments: a dict, or null for none.
  return Ref::steal(PyObject_Call(make_dsn.get(), args.get(), params));
}

int tess_is_text_file(PyObject* obj) {
  // io.TextIOBase, or None when io cannot give it; looked up once.
  static PyObject* text_base = nullptr;
  if (!text_base) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref base = io ? Ref::steal(PyObject_GetAttrString(io.get(), "TextIOBase")) : Ref();
    if (!base) {
      PyErr_Clear();
      // None records the failure for good, so later calls return 0 without trying the import
      // again.
      base = Ref::borrow(Py_None);
    }
    text_base = base.release();
  }
  if (text_base == Py_None) return 0;
  return PyObject_IsInstance(obj, text_base);
}

Ref tess_get_decimal_type() {
  static PyObject* cached = nullptr;
  // Only the main interpreter may share the class: subinterpreters have their own.
  const bool main = PyInterpreterState_Get() == PyInterpreterState_Main();
  if (main && cached) return Ref::borrow(cached);
  Ref decimal = Ref::steal(PyImport_ImportModule("decimal"));
  if (!decimal) return decimal;
  Ref type = Ref::steal(PyObject_GetAttrString(decimal.get(), "Decimal"));
  // The import can run Python code and let another thread fill `cached` first; testing it again
  // avoids overwriting, and so leaking, that reference.
  if (type && main && !cached) cached = type.new_ref();
  return type;
}

PyObject* tess_weakref_deref(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* obj = nullptr;
  int rc = PyWeakref_GetRef(ref, &obj);
  if (rc < 0) return nullptr;
  // Same answer as PyWeakref_GetObject below gives for a dead referent, so callers test for None
  // on every version.
  if (rc == 0) return Py_None;
  Py_DECREF(obj);  // borrowed: the caller's other references keep it alive
  return obj;
#else
  return PyWeakref_GetObject(ref);
#endif
}

}  // namespace tessera
