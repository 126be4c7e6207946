// The QuotedString adapter.
#include "adapters/quoted_string.hpp"

#include <structmember.h>

#include <memory>

#include "adapters/isqlquote.hpp"
#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "connection/quoting.hpp"
#include "core/boundary.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"

namespace tessera {

PyTypeObject QuotedStringType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct QuotedStringObject {
  PyObject_HEAD
  Ref adapted;
  Ref buffer;      // the literal once computed; kept whatever prepare() says later
  Ref conn;        // set by prepare(): its encoding and escaping rules apply
  char* encoding;  // interpreter heap: codec used while no connection is set
};

QuotedStringObject* as_qs(PyObject* o) { return reinterpret_cast<QuotedStringObject*>(o); }

constexpr const char default_encoding[] = "latin1";

// The bytes to quote, in the connection's encoding (or the adapter's own).
Ref qstring_bytes(QuotedStringObject* self) {
  PyObject* adapted = self->adapted.get();
  if (PyUnicode_Check(adapted)) {
    if (self->conn) {
      return conn_encode(reinterpret_cast<ConnectionObject*>(self->conn.get()), adapted);
    }
    return Ref::steal(PyUnicode_AsEncodedString(
        adapted, self->encoding ? self->encoding : default_encoding, nullptr));
  }
  if (PyBytes_Check(adapted)) return Ref::borrow(adapted);
  PyErr_SetString(PyExc_TypeError, "can't quote non-string object");
  return Ref();
}

Ref qstring_quote(QuotedStringObject* self) {
  Ref bytes = qstring_bytes(self);
  if (!bytes) return bytes;
  return quoted_string_literal(reinterpret_cast<ConnectionObject*>(self->conn.get()), bytes.get());
}

PyObject* qstring_getquoted(PyObject* obj, PyObject*) {
  QuotedStringObject* self = as_qs(obj);
  if (!self->buffer) {
    Ref quoted = qstring_quote(self);
    if (!quoted) return nullptr;
    self->buffer = std::move(quoted);
  }
  return self->buffer.new_ref();
}

PyObject* qstring_str(PyObject* obj) {
  return tess_ensure_text(Ref::steal(qstring_getquoted(obj, nullptr))).release();
}

PyObject* qstring_prepare(PyObject* obj, PyObject* args) {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &ConnectionType, &conn)) return nullptr;
  as_qs(obj)->conn = Ref::borrow(conn);
  Py_RETURN_NONE;
}

PyObject* qstring_get_encoding(PyObject* obj, void*) {
  QuotedStringObject* self = as_qs(obj);
  if (self->conn) {
    auto* conn = reinterpret_cast<ConnectionObject*>(self->conn.get());
    return conn_encoding_to_codec(conn->encoding ? conn->encoding.get() : "", nullptr).release();
  }
  return PyUnicode_FromString(self->encoding ? self->encoding : default_encoding);
}

int qstring_set_encoding(PyObject* obj, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete encoding");
    return -1;
  }
  Ref bytes = tess_ensure_bytes(Ref::borrow(value));
  if (!bytes) return -1;
  char* copy = nullptr;
  if (tess_strdup(&copy, PyBytes_AS_STRING(bytes.get()), -1) < 0) return -1;
  QuotedStringObject* self = as_qs(obj);
  PyMem_Free(self->encoding);
  self->encoding = copy;
  return 0;
}

PyObject* qstring_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  QuotedStringObject* self = as_qs(obj);
  std::construct_at(&self->adapted);
  std::construct_at(&self->buffer);
  std::construct_at(&self->conn);
  return obj;
}

int qstring_init(PyObject* obj, PyObject* args, PyObject*) {
  PyObject* str;
  if (!PyArg_ParseTuple(args, "O", &str)) return -1;
  as_qs(obj)->adapted = Ref::borrow(str);
  return 0;
}

int qstring_traverse(PyObject* obj, visitproc visit, void* arg) {
  QuotedStringObject* self = as_qs(obj);
  TESS_VISIT_REF(self->adapted);
  TESS_VISIT_REF(self->buffer);
  TESS_VISIT_REF(self->conn);
  return 0;
}

int qstring_clear(PyObject* obj) {
  QuotedStringObject* self = as_qs(obj);
  self->adapted.reset();
  self->buffer.reset();
  self->conn.reset();
  return 0;
}

void qstring_dealloc(PyObject* obj) {
  PyObject_GC_UnTrack(obj);
  qstring_clear(obj);
  PyMem_Free(as_qs(obj)->encoding);
  as_qs(obj)->encoding = nullptr;
  Py_TYPE(obj)->tp_free(obj);
}

PyMemberDef qstring_members[] = {
    {"adapted", T_OBJECT, offsetof(QuotedStringObject, adapted), READONLY, "The adapted string."},
    {"buffer", T_OBJECT, offsetof(QuotedStringObject, buffer), READONLY,
     "The quoted text, once built (None before)."},
    {nullptr},
};

PyMethodDef qstring_methods[] = {
    {"getquoted", TESS_METH(qstring_getquoted), METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -> wrapped object value as SQL-quoted string"},
    {"prepare", TESS_METH(qstring_prepare), METH_VARARGS,
     "prepare($self, conn, /)\n--\n\n"
     "prepare(conn) -> set encoding to conn->encoding and store conn"},
    {"__conform__", TESS_METH(adapter_conform), METH_VARARGS,
     "__conform__($self, proto, /)\n--\n\n"
     "Return self when asked for the ISQLQuote protocol, else None."},
    {nullptr},
};

PyGetSetDef qstring_getsets[] = {
    {"encoding", TESS_GET(qstring_get_encoding), TESS_SET(qstring_set_encoding),
     "current encoding of the adapter", nullptr},
    {nullptr},
};

}  // namespace

Ref quoted_string_literal(ConnectionObject* conn, PyObject* bytes) {
  Py_ssize_t len = 0;
  char* quoted =
      tess_escape_string(conn, PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), nullptr, &len);
  if (!quoted) return Ref();
  Ref result = Ref::steal(PyBytes_FromStringAndSize(quoted, len));
  PyMem_Free(quoted);
  return result;
}

int quoted_string_type_ready() {
  PyTypeObject& t = QuotedStringType;
  t.tp_name = "tessera2.extensions.QuotedString";
  t.tp_basicsize = sizeof(QuotedStringObject);
  t.tp_dealloc = TESS_SLOT(qstring_dealloc);
  t.tp_str = TESS_SLOT(qstring_str);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "QuotedString(obj, /)\n--\n\n"
      "QuotedString(str) -> new quoted object";
  t.tp_traverse = TESS_SLOT(qstring_traverse);
  t.tp_clear = TESS_SLOT(qstring_clear);
  t.tp_methods = qstring_methods;
  t.tp_members = qstring_members;
  t.tp_getset = qstring_getsets;
  t.tp_init = TESS_SLOT(qstring_init);
  t.tp_alloc = PyType_GenericAlloc;
  t.tp_new = TESS_SLOT(qstring_new);
  return ready_static_type(t);
}

}  // namespace tessera
