// The QuotedString adapter.
#include "adapters/quoted_string.hpp"

#include <structmember.h>

#include "adapters/isqlquote.hpp"
#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "connection/quoting.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Renders a Python str or bytes object as a quoted SQL literal held in a bytes object. The first
// successful getquoted() picks the bytes, encoding a str on the way, has them escaped and stores
// the result; str() takes the same path. Because later calls return that stored literal, prepare()
// has to come before the first of them for the connection's encoding and quoting rules to count.
// quoted_string_literal() is the escaping step alone and needs no adapter object.
PyTypeObject QuotedStringType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct QuotedStringObject {
  PyObject_HEAD
  Ref adapted;
  Ref buffer;            // the literal once computed; kept whatever prepare() says later
  Ref conn;              // set by prepare(): its encoding and escaping rules apply
  OwnedString encoding;  // codec used while no connection is set
};

using QuotedStringFields =
    OwnedFields<QuotedStringObject, &QuotedStringObject::adapted, &QuotedStringObject::buffer,
                &QuotedStringObject::conn, &QuotedStringObject::encoding>;

QuotedStringObject* as_qs(PyObject* o) { return reinterpret_cast<QuotedStringObject*>(o); }

constexpr const char default_encoding[] = "latin1";

// The bytes to quote, in the connection's encoding (or the adapter's own).
Ref qstring_bytes(QuotedStringObject* self) {
  PyObject* adapted = self->adapted.get();
  if (PyUnicode_Check(adapted)) {
    // A prepared connection wins over the encoding attribute, even one set by hand, so that the
    // literal's bytes match what the session expects.
    if (self->conn) {
      return conn_encode(reinterpret_cast<ConnectionObject*>(self->conn.get()), adapted);
    }
    // The null error argument means strict: under latin1, U+00E9 becomes the single byte E9, while
    // the euro sign (U+20AC) raises UnicodeEncodeError.
    return Ref::steal(PyUnicode_AsEncodedString(
        adapted, self->encoding ? self->encoding.get() : default_encoding, nullptr));
  }
  // Bytes skip the encoding step, so they must already be in the encoding the server expects.
  if (PyBytes_Check(adapted)) return Ref::borrow(adapted);
  // The constructor accepts any object, so a wrong type is reported here, at quoting time.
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
  // Failures are not stored: a str that latin1 cannot encode may still be quoted by a later call,
  // once prepare() has supplied a connection.
  if (!self->buffer) {
    Ref quoted = qstring_quote(self);
    if (!quoted) return nullptr;
    self->buffer = std::move(quoted);
  }
  return self->buffer.new_ref();
}

// This also fills the buffer, so printing an adapter before prepare() fixes its literal.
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
  return PyUnicode_FromString(self->encoding ? self->encoding.get() : default_encoding);
}

int qstring_set_encoding(PyObject* obj, PyObject* value, void*) {
  // Python calls the setter with a null value for a del statement.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "cannot delete encoding");
    return -1;
  }
  Ref bytes = tess_ensure_bytes(Ref::borrow(value));
  if (!bytes) return -1;
  // The codec name is not looked up here; an unknown one raises LookupError when a str is encoded
  // with it.
  return tess_string_copy(as_qs(obj)->encoding, PyBytes_AS_STRING(bytes.get()), -1);
}

int qstring_init(PyObject* obj, PyObject* args, PyObject*) {
  PyObject* str;
  if (!PyArg_ParseTuple(args, "O", &str)) return -1;
  as_qs(obj)->adapted = Ref::borrow(str);
  return 0;
}

// T_OBJECT reads a plain object pointer at the offset, so Ref must stay laid out as one pointer; a
// null one shows as None.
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
  // The escaped buffer is freed whether or not the bytes object could be made; on failure the
  // empty result carries the exception.
  PyMem_Free(quoted);
  return result;
}

int quoted_string_type_ready() {
  PyTypeObject& t = QuotedStringType;
  t.tp_init = TESS_SLOT(qstring_init);
  t.tp_str = TESS_SLOT(qstring_str);
  // The collector flag is there because an adapter refers to arbitrary objects and to a
  // connection, which can form cycles.
  return ready_type<QuotedStringFields>(t, {.name = "tessera2.extensions.QuotedString",
                                            .doc = "QuotedString(obj, /)\n--\n\n"
                                                   "QuotedString(str) -> new quoted object",
                                            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                            .methods = qstring_methods,
                                            .members = qstring_members,
                                            .getset = qstring_getsets});
}

}  // namespace tessera
