// The scalar adapters. They share one record (the wrapped value) and differ only in
// how getquoted() renders it, so one set of slots serves all five types.
#include "adapters/scalar.hpp"

#include <structmember.h>

#include <cmath>
#include <cstring>

#include "adapters/isqlquote.hpp"
#include "core/boundary.hpp"
#include "core/module_state.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"

namespace tessera {

PyTypeObject AsIsType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject BooleanType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject IntType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FloatType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DecimalType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct ScalarObject {
  PyObject_HEAD
  Ref adapted;
};

using ScalarFields = OwnedFields<ScalarObject, &ScalarObject::adapted>;

PyObject* adapted_of(PyObject* self) {
  return reinterpret_cast<ScalarObject*>(self)->adapted.get();
}

// The number literal of `text` (a str, consumed).
Ref number_text(Ref text) {
  if (!text) return text;
  Py_ssize_t len;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (!utf8) return Ref();
  return number_literal(std::string_view(utf8, static_cast<size_t>(len)));
}

PyObject* asis_getquoted(PyObject* self, PyObject*) {
  PyObject* value = adapted_of(self);
  if (value == Py_None) return Py_NewRef(tess_null);
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) return nullptr;
  return PyUnicode_AsUTF8String(text.get());
}

PyObject* boolean_getquoted(PyObject* self, PyObject*) {
  // An error of the truth test is the caller's error: it must not become "true".
  const int truth = PyObject_IsTrue(adapted_of(self));
  if (truth < 0) return nullptr;
  return PyBytes_FromString(truth ? "true" : "false");
}

PyObject* int_getquoted(PyObject* self, PyObject*) {
  PyObject* value = adapted_of(self);
  if (PyLong_CheckExact(value)) return number_text(Ref::steal(PyObject_Str(value))).release();
  Ref as_int = Ref::steal(PyNumber_Long(value));
  if (!as_int) return nullptr;
  return number_text(Ref::steal(PyObject_Str(as_int.get()))).release();
}

PyObject* float_getquoted(PyObject* self, PyObject*) {
  const double x = PyFloat_AsDouble(adapted_of(self));
  // A value that is not a number at all reports its own conversion error.
  if (x == -1.0 && PyErr_Occurred()) return nullptr;
  // A subclass may write itself otherwise (NumPy's float64 as "np.float64(1.5)"): the
  // literal is that of the plain float of the same value.
  return float_literal(x).release();
}

// Truth of value.method(); -1 with an exception when the call fails.
int call_truth(PyObject* value, const char* method) {
  Ref result = Ref::steal(PyObject_CallMethod(value, method, nullptr));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// The literal of an infinite value: its sign is kept (writing it as NaN would change
// the stored value; a server without infinite numerics refuses the literal itself).
PyObject* decimal_infinity(bool negative) {
  return PyBytes_FromString(negative ? "'-Infinity'::numeric" : "'Infinity'::numeric");
}

PyObject* decimal_getquoted(PyObject* self, PyObject*) {
  PyObject* value = adapted_of(self);
  Ref finite = Ref::steal(PyObject_CallMethod(value, "is_finite", nullptr));
  if (finite) {
    if (finite.get() == Py_True) return number_text(Ref::steal(PyObject_Str(value))).release();
    const int inf = call_truth(value, "is_infinite");
    if (inf < 0) return nullptr;
    if (!inf) return PyBytes_FromString("'NaN'::numeric");
    const int negative = call_truth(value, "is_signed");
    if (negative < 0) return nullptr;
    return decimal_infinity(negative != 0);
  }
  // Objects without is_finite() may still tell NaN and infinity apart.
  PyErr_Clear();
  const int nan = call_truth(value, "_isnan");
  if (nan < 0) return nullptr;
  if (nan) return PyBytes_FromString("'NaN'::numeric");
  // _isinfinity() gives 1 or -1 for the two infinities, 0 otherwise.
  Ref inf = Ref::steal(PyObject_CallMethod(value, "_isinfinity", nullptr));
  if (!inf) return nullptr;
  const int truth = PyObject_IsTrue(inf.get());
  if (truth < 0) return nullptr;
  if (truth) {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    const int negative = PyObject_RichCompareBool(inf.get(), zero.get(), Py_LT);
    if (negative < 0) return nullptr;
    return decimal_infinity(negative != 0);
  }
  return number_text(Ref::steal(PyObject_Str(value))).release();
}

int scalar_init(PyObject* self, PyObject* args, PyObject*) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O", &value)) return -1;
  reinterpret_cast<ScalarObject*>(self)->adapted = Ref::borrow(value);
  return 0;
}

PyObject* scalar_str(PyObject* self) {
  Ref quoted = Ref::steal(PyObject_CallMethod(self, "getquoted", nullptr));
  if (!quoted) return nullptr;
  return tess_ensure_text(std::move(quoted)).release();
}

PyMemberDef scalar_members[] = {
    {"adapted", T_OBJECT, offsetof(ScalarObject, adapted), READONLY, "The adapted object."},
    {nullptr},
};

constexpr const char getquoted_doc[] =
    "getquoted($self, /)\n--\n\n"
    "getquoted() -> wrapped object value as SQL-quoted string";

constexpr const char conform_doc[] =
    "__conform__($self, proto, /)\n--\n\n"
    "Return self when asked for the ISQLQuote protocol, else None.";

// Method tables differ only in getquoted.
#define TESS_SCALAR_METHODS(prefix)                                  \
  PyMethodDef prefix##_methods[] = {                                 \
      {"getquoted", prefix##_getquoted, METH_NOARGS, getquoted_doc}, \
      {"__conform__", adapter_conform, METH_VARARGS, conform_doc},   \
      {nullptr},                                                     \
  }

TESS_SCALAR_METHODS(asis);
TESS_SCALAR_METHODS(boolean);
TESS_SCALAR_METHODS(int);
TESS_SCALAR_METHODS(float);
TESS_SCALAR_METHODS(decimal);

#undef TESS_SCALAR_METHODS

int scalar_type_ready(PyTypeObject& t, const char* name, const char* doc, PyMethodDef* methods) {
  t.tp_init = TESS_SLOT(scalar_init);
  t.tp_str = TESS_SLOT(scalar_str);
  return ready_type<ScalarFields>(t, {.name = name,
                                      .doc = doc,
                                      .flags = Py_TPFLAGS_BASETYPE,
                                      .methods = methods,
                                      .members = scalar_members});
}

}  // namespace

Ref number_literal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const size_t size = text.size() + (negative ? 2 : 0);
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return out;
  char* p = PyBytes_AS_STRING(out.get());
  if (negative) *p++ = '(';
  std::memcpy(p, text.data(), text.size());
  if (negative) p[text.size()] = ')';
  return out;
}

Ref float_literal(double x) {
  if (std::isnan(x)) return Ref::steal(PyBytes_FromString("'NaN'::float"));
  if (std::isinf(x)) {
    return Ref::steal(PyBytes_FromString(x > 0 ? "'Infinity'::float" : "'-Infinity'::float"));
  }
  if (x == 0 && std::signbit(x)) return Ref::steal(PyBytes_FromString("'-0'::float"));
  // The text of repr(float).
  char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) return Ref();
  Ref out = number_literal(text);
  PyMem_Free(text);
  return out;
}

int asis_type_ready() {
  return scalar_type_ready(AsIsType, "tessera2.extensions.AsIs",
                           "AsIs(obj, /)\n--\n\n"
                           "AsIs(str) -> new AsIs adapter object",
                           asis_methods);
}

int boolean_type_ready() {
  return scalar_type_ready(BooleanType, "tessera2.extensions.Boolean",
                           "Boolean(obj, /)\n--\n\n"
                           "Boolean(str) -> new Boolean adapter object",
                           boolean_methods);
}

int int_type_ready() {
  return scalar_type_ready(IntType, "tessera2.extensions.Int",
                           "Int(obj, /)\n--\n\n"
                           "Int(str) -> new Int adapter object",
                           int_methods);
}

int float_type_ready() {
  return scalar_type_ready(FloatType, "tessera2.extensions.Float",
                           "Float(obj, /)\n--\n\n"
                           "Float(str) -> new Float adapter object",
                           float_methods);
}

int decimal_type_ready() {
  return scalar_type_ready(DecimalType, "tessera2._tessera.Decimal",
                           "Decimal(obj, /)\n--\n\n"
                           "Decimal(str) -> new Decimal adapter object",
                           decimal_methods);
}

}  // namespace tessera
