// The Binary adapter.
#include "adapters/binary.hpp"

#include <structmember.h>

#include <algorithm>
#include <string_view>

#include "adapters/isqlquote.hpp"
#include "connection/connection.hpp"
#include "core/boundary.hpp"
#include "core/module_state.hpp"
#include "core/owned_fields.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Only the object header is set here. binary_type_ready() fills in the slots and has to succeed
// before the first instance is made.
PyTypeObject BinaryType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// The three references are listed again in BinaryFields, which is what ready_type() is given, so a
// new owned field has to be added in both places.
struct BinaryObject {
  PyObject_HEAD
  Ref adapted;
  Ref buffer;  // the literal once computed
  Ref conn;    // set by prepare(): its escaping rules apply
};

using BinaryFields =
    OwnedFields<BinaryObject, &BinaryObject::adapted, &BinaryObject::buffer, &BinaryObject::conn>;

BinaryObject* as_binary(PyObject* o) { return reinterpret_cast<BinaryObject*>(o); }

// Releases a Py_buffer at scope end.
struct BufferView {
  Py_buffer view{};
  // Set only after PyObject_GetBuffer() succeeds, so a refused request is not released.
  bool held = false;
  BufferView() = default;
  // A copy would release the same view a second time.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

}  // namespace

// Must agree byte for byte with bytea_hex_literal_write(), since the result is allocated at this
// size and never trimmed. Three bytes without e_quotes take 3 + 6 + 8 = 17 characters.
size_t bytea_hex_literal_size(size_t size, bool e_quotes) noexcept {
  // E'  \\x  <hex>  '::bytea   or   '  \x  <hex>  '::bytea
  return (e_quotes ? 5 : 3) + 2 * size + 8;
}

// Writes the high half of each byte first, so 0x4f becomes "4f". Returns the position after the
// last character and adds no terminating NUL.
char* bytea_hex_literal_write(char* out, const unsigned char* data, size_t size,
                              bool e_quotes) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  // With e_quotes the server reads backslash escapes inside the literal, so the backslash before
  // the x is written twice to arrive as one.
  const std::string_view prefix = e_quotes ? "E'\\\\x" : "'\\x";
  constexpr std::string_view suffix = "'::bytea";
  out = std::copy(prefix.begin(), prefix.end(), out);
  for (size_t i = 0; i < size; ++i) {
    *out++ = digits[data[i] >> 4];
    *out++ = digits[data[i] & 0xf];
  }
  return std::copy(suffix.begin(), suffix.end(), out);
}

// Takes the hex path only for a non-empty value on an open connection to a 9.0 or later server.
// The size limit keeps the literal's length, twice the size plus at most 13, within Py_ssize_t.
// Everything else is escaped by libpq. An empty Ref means a Python exception is set.
Ref binary_quote_data(ConnectionObject* conn, const unsigned char* data, size_t size) {
  // Written here in libpq's hex form, straight into the literal, rather than escaped by
  // libpq and copied once more.
  if (size > 0 && conn && conn->pgconn && PQserverVersion(conn->pgconn) >= 90000 &&
      size <= (static_cast<size_t>(PY_SSIZE_T_MAX) - 16) / 2) {
    const bool e_quotes = conn_requires_e_quotes(conn);
    // A null source leaves the bytes uninitialised; the write below fills all of them before the
    // object is seen by anyone else.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(
        nullptr, static_cast<Py_ssize_t>(bytea_hex_literal_size(size, e_quotes))));
    if (!out) return out;
    bytea_hex_literal_write(PyBytes_AS_STRING(out.get()), data, size, e_quotes);
    return out;
  }
  size_t len = 0;
  // Without an open connection libpq gets no connection to take the escaping rules from, hence the
  // second function.
  PgMem escaped(reinterpret_cast<char*>(conn && conn->pgconn
                                            ? PQescapeByteaConn(conn->pgconn, data, size, &len)
                                            : PQescapeBytea(data, size, &len)));
  if (!escaped) {
    PyErr_NoMemory();
    return Ref();
  }
  if (len == 0) return Ref::steal(PyBytes_FromString("''::bytea"));
  const bool e_quotes = conn && conn_requires_e_quotes(conn);
  // %s stops at the first NUL, which is enough because libpq's escaped text holds no zero byte
  // before its terminator.
  return Ref::steal(PyBytes_FromFormat(e_quotes ? "E'%s'::bytea" : "'%s'::bytea", escaped.get()));
}

namespace {

// None becomes the shared SQL NULL and never reaches the buffer code. Other values need the buffer
// protocol.
Ref binary_quote(BinaryObject* self) {
  PyObject* adapted = self->adapted.get();
  if (adapted == Py_None) return Ref::borrow(tess_null);

  if (PyObject_CheckBuffer(adapted)) {
    // Lives until the return expression has been evaluated, so the exporter's memory stays valid
    // while the literal is written.
    BufferView buf;
    // Shape information is asked for, so non-contiguous exporters refuse here.
    if (PyObject_GetBuffer(adapted, &buf.view, PyBUF_ND) < 0) return Ref();
    buf.held = true;
    if (buf.view.buf) {
      return binary_quote_data(reinterpret_cast<ConnectionObject*>(self->conn.get()),
                               static_cast<const unsigned char*>(buf.view.buf),
                               static_cast<size_t>(buf.view.len));
    }
  }
  // Reached when the object exports no buffer or its view has a null pointer. An exception that is
  // already set is kept.
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_TypeError, "can't escape %s to binary", Py_TYPE(adapted)->tp_name);
  }
  return Ref();
}

PyObject* binary_getquoted(PyObject* obj, PyObject*) {
  BinaryObject* self = as_binary(obj);
  // The literal is built once and then handed out again. A failure stores nothing, so the next
  // call tries afresh.
  if (!self->buffer) {
    Ref quoted = binary_quote(self);
    if (!quoted) return nullptr;
    self->buffer = std::move(quoted);
  }
  return self->buffer.new_ref();
}

// Goes through getquoted(), so str() also builds and keeps the literal.
PyObject* binary_str(PyObject* obj) {
  return tess_ensure_text(Ref::steal(binary_getquoted(obj, nullptr))).release();
}

// Has to come before the first getquoted() or str() to have an effect, because a literal already
// built is not discarded here.
PyObject* binary_prepare(PyObject* obj, PyObject* args) {
  PyObject* conn;
  if (!PyArg_ParseTuple(args, "O!", &ConnectionType, &conn)) return nullptr;
  as_binary(obj)->conn = Ref::borrow(conn);
  Py_RETURN_NONE;
}

int binary_init(PyObject* obj, PyObject* args, PyObject*) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O", &value)) return -1;
  as_binary(obj)->adapted = Ref::borrow(value);
  return 0;
}

// T_OBJECT reads each field as a plain PyObject pointer, so this relies on Ref holding just that
// pointer. A null one is shown as None.
PyMemberDef binary_members[] = {
    {"adapted", T_OBJECT, offsetof(BinaryObject, adapted), READONLY,
     "The adapted bytes-like object."},
    {"buffer", T_OBJECT, offsetof(BinaryObject, buffer), READONLY,
     "The quoted literal, once built (None before)."},
    {nullptr},
};

PyMethodDef binary_methods[] = {
    {"getquoted", TESS_METH(binary_getquoted), METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -> wrapped object value as SQL-quoted binary string"},
    {"prepare", TESS_METH(binary_prepare), METH_VARARGS,
     "prepare($self, conn, /)\n--\n\n"
     "prepare(conn) -> prepare for binary encoding using conn"},
    {"__conform__", TESS_METH(adapter_conform), METH_VARARGS,
     "__conform__($self, proto, /)\n--\n\n"
     "Return self when asked for the ISQLQuote protocol, else None."},
    {nullptr},
};

}  // namespace

// The type takes part in garbage collection because the adapted object can be anything, including
// one that refers back to its adapter.
int binary_type_ready() {
  PyTypeObject& t = BinaryType;
  t.tp_init = TESS_SLOT(binary_init);
  t.tp_str = TESS_SLOT(binary_str);
  return ready_type<BinaryFields>(t, {.name = "tessera2.extensions.Binary",
                                      .doc = "Binary(obj, /)\n--\n\n"
                                             "Binary(buffer) -> new binary object",
                                      .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                      .methods = binary_methods,
                                      .members = binary_members});
}

}  // namespace tessera
