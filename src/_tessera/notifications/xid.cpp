// The Xid type: XA-style identifiers and the unparsed server-side form.
#include "notifications/xid.hpp"

#include <structmember.h>

#include <cstring>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/type_ready.hpp"

namespace tessera {

// Implements the identifier of a two-phase transaction and converts between its three XA parts and
// the single string the server stores. An object is in one of two forms: parsed, with an integer
// format_id, or unparsed, with format_id None and the server's string kept in gtrid. xid_get_tid
// produces the string; xid_from_string reads it back, trying xid_parse first and falling back to
// the unparsed form. For recovered transactions xid_set_recovered then adds the details, which
// must come after construction because xid_init resets them.
PyTypeObject XidType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// A format_id of None is what marks the unparsed form, and bqual is then None as well; code that
// changes one must change the other. The last three fields are None unless the transaction was
// recovered.
struct XidObject {
  PyObject_HEAD
  Ref format_id;
  Ref gtrid;
  Ref bqual;
  Ref prepared;
  Ref owner;
  Ref database;
};

XidObject* as_xid(PyObject* o) { return reinterpret_cast<XidObject*>(o); }

using XidFields =
    OwnedFields<XidObject, &XidObject::format_id, &XidObject::gtrid, &XidObject::bqual,
                &XidObject::prepared, &XidObject::owner, &XidObject::database>;

// The standard library's base64 module, imported on first use and kept.
PyObject* base64_module() {
  // The returned reference is borrowed from this static. A failed import leaves it null, so the
  // next call tries again.
  static PyObject* module = nullptr;
  if (!module) module = PyImport_ImportModule("base64");
  return module;
}

// Text of base64.<fn>(value), value being text (encoded as UTF-8) or bytes.
Ref base64_text(const char* fn, PyObject* value) {
  // Each failure below returns an empty Ref with the Python error set, which callers pass on by
  // returning it.
  PyObject* b64 = base64_module();
  if (!b64) return Ref();
  Ref bytes =
      PyUnicode_Check(value) ? Ref::steal(PyUnicode_AsUTF8String(value)) : Ref::borrow(value);
  if (!bytes) return bytes;
  // The base64 functions return bytes in both directions, and b64encode refuses text, hence the
  // conversions before and after this call.
  Ref coded = Ref::steal(PyObject_CallMethod(b64, fn, "O", bytes.get()));
  if (!coded) return coded;
  // With replace, decoded bytes that are not UTF-8 become U+FFFD instead of raising here. In
  // xid_parse, /w== decodes to the byte FF and so to U+FFFD, which check_part refuses, and the id
  // ends up in the unparsed form.
  return Ref::steal(PyUnicode_FromEncodedObject(coded.get(), "utf-8", "replace"));
}

// ValueError unless `s` is at most 64 bytes of printable ASCII.
bool check_part(const char* s, const char* too_long, const char* unprintable) {
  // strlen sees the whole value, since the s format in xid_init has already refused embedded NULs.
  // The length is in UTF-8 bytes, so 22 euro signs, at three bytes each, make 66 and fail on
  // length.
  const size_t len = std::strlen(s);
  if (len > 64) {
    PyErr_SetString(PyExc_ValueError, too_long);
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Accepts space (32) to tilde (126). The bytes of a non-ASCII character are 128 or more and
    // fail.
    if (c < 32 || c > 126) {
      PyErr_SetString(PyExc_ValueError, unprintable);
      return false;
    }
  }
  return true;
}

// The new values are all built before the object is touched, so a failed call leaves it unchanged.
int xid_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"format_id", "gtrid", "bqual", nullptr};
  int format_id;
  const char* gtrid;
  const char* bqual;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iss", const_cast<char**>(kwlist), &format_id,
                                   &gtrid, &bqual)) {
    return -1;
  }
  // A value that does not fit a C int has already raised OverflowError in the parser, so only the
  // sign is left to test.
  if (format_id < 0) {
    PyErr_SetString(PyExc_ValueError, "format_id must be a non-negative 32-bit integer");
    return -1;
  }
  if (!check_part(gtrid, "gtrid must be a string no longer than 64 characters",
                  "gtrid must contain only printable characters.") ||
      !check_part(bqual, "bqual must be a string no longer than 64 characters",
                  "bqual must contain only printable characters.")) {
    return -1;
  }
  Ref fid = Ref::steal(PyLong_FromLong(format_id));
  Ref gt = Ref::steal(PyUnicode_FromString(gtrid));
  Ref bq = Ref::steal(PyUnicode_FromString(bqual));
  if (!fid || !gt || !bq) return -1;
  XidObject* self = as_xid(obj);
  self->format_id = std::move(fid);
  self->gtrid = std::move(gt);
  self->bqual = std::move(bq);
  // Running __init__ again also wipes the recovery details.
  self->prepared = Ref::borrow(Py_None);
  self->owner = Ref::borrow(Py_None);
  self->database = Ref::borrow(Py_None);
  return 0;
}

// An empty Ref releases as null, which tells Python that the error is set.
PyObject* xid_str(PyObject* obj) { return xid_get_tid(obj).release(); }

// Shows the parts as they are, without base64: <Xid: (42, 'gtrid', 'bqual')> for a parsed id,
// <Xid: 'foo' (unparsed)> for the other form.
PyObject* xid_repr(PyObject* obj) {
  XidObject* self = as_xid(obj);
  if (self->format_id.get_or_none() == Py_None) {
    return PyUnicode_FromFormat("<Xid: %R (unparsed)>", self->gtrid.get_or_none());
  }
  return PyUnicode_FromFormat("<Xid: (%R, %R, %R)>", self->format_id.get_or_none(),
                              self->gtrid.get_or_none(), self->bqual.get_or_none());
}

// Both forms have three items; the unparsed id foo unpacks as (None, 'foo', None).
Py_ssize_t xid_len(PyObject*) { return 3; }

// xid[-1] arrives as 2 and gives bqual. Index 3 raises IndexError, which is also how iteration
// learns to stop.
PyObject* xid_item(PyObject* obj, Py_ssize_t index) {
  XidObject* self = as_xid(obj);
  // Python has already added the length to a negative index.
  switch (index) {
    case 0:
      return Py_NewRef(self->format_id.get_or_none());
    case 1:
      return Py_NewRef(self->gtrid.get_or_none());
    case 2:
      return Py_NewRef(self->bqual.get_or_none());
    default:
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return nullptr;
  }
}

// A static method, so the first argument is unused and the result is a plain Xid even when called
// on a subclass.
PyObject* xid_from_string_method(PyObject*, PyObject* args) {
  PyObject* s;
  if (!PyArg_ParseTuple(args, "O", &s)) return nullptr;
  return xid_from_string(s).release();
}

// A recovered transaction's Xid from a row of pg_prepared_xacts, for the connections
// that run the recovery query themselves (the asyncio layer's).
PyObject* xid_recovered_method(PyObject*, PyObject* args) {
  PyObject* gid;
  PyObject* prepared;
  PyObject* owner;
  PyObject* database;
  if (!PyArg_ParseTuple(args, "OOOO", &gid, &prepared, &owner, &database)) return nullptr;
  Ref xid = xid_from_string(gid);
  if (!xid) return nullptr;
  // Must follow construction, which sets these three fields to None. Nothing is left to fail after
  // this point.
  xid_set_recovered(xid.get(), prepared, owner, database);
  return xid.release();
}

// The XA form of a transaction id, or empty (error set) when it is not one.
Ref xid_parse(PyObject* s) {
  static PyObject* pattern = nullptr;  // compiled once for the process
  if (!pattern) {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return re;
    // The pattern wants digits and two fields free of underscores, which may be empty.
    // 42_Z3RyaWQ=_YnF1YWw= matches, while 1_2 and 1_2_3_4 do not. A failed compile leaves the
    // static null, to be tried again next time.
    pattern = PyObject_CallMethod(re.get(), "compile", "s", "^(\\d+)_([^_]*)_([^_]*)$");
    if (!pattern) return Ref();
  }
  Ref m = Ref::steal(PyObject_CallMethod(pattern, "match", "O", s));
  if (!m) return m;
  // A failed match is None and not an error, so one has to be raised for the empty result to mean
  // failure.
  if (m.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "bad xid format");
    return Ref();
  }
  Ref groups[3];
  for (int i = 0; i < 3; ++i) {
    groups[i] = Ref::steal(PyObject_CallMethod(m.get(), "group", "i", i + 1));
    if (!groups[i]) return Ref();
  }
  // The digits may exceed 32 bits, as Python integers have no limit. 3000000000 converts here but
  // then overflows in xid_init, so such an id is kept unparsed.
  Ref format_id = Ref::steal(PyNumber_Long(groups[0].get()));
  if (!format_id) return format_id;
  Ref gtrid = base64_text("b64decode", groups[1].get());
  if (!gtrid) return gtrid;
  Ref bqual = base64_text("b64decode", groups[2].get());
  if (!bqual) return bqual;
  // Going through the constructor applies the same checks as for a caller's own values, so a
  // string that only looks like an XA id is rejected here. The final null ends the argument list.
  return Ref::steal(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&XidType), format_id.get(), gtrid.get(), bqual.get(), nullptr));
}

// The offsets expose the Ref fields as bare object pointers, so Ref must stay a single pointer; an
// empty one reads as None.
PyMemberDef xid_members[] = {
    {"format_id", T_OBJECT, offsetof(XidObject, format_id), READONLY,
     "Format ID in a XA transaction.\n\n"
     "A non-negative 32 bit integer.\n"
     "`!None` if the transaction doesn't follow the XA standard."},
    {"gtrid", T_OBJECT, offsetof(XidObject, gtrid), READONLY,
     "Global transaction ID in a XA transaction.\n\n"
     "If the transaction doesn't follow the XA standard, it is the plain\n"
     "transaction ID used in the server commands."},
    {"bqual", T_OBJECT, offsetof(XidObject, bqual), READONLY,
     "Branch qualifier of the transaction.\n\n"
     "In a XA transaction every resource participating to a transaction\n"
     "receives a distinct branch qualifier.\n"
     "`!None` if the transaction doesn't follow the XA standard."},
    {"prepared", T_OBJECT, offsetof(XidObject, prepared), READONLY,
     "Timestamp (with timezone) in which a recovered transaction was prepared."},
    {"owner", T_OBJECT, offsetof(XidObject, owner), READONLY,
     "Name of the user who prepared a recovered transaction."},
    {"database", T_OBJECT, offsetof(XidObject, database), READONLY,
     "Database the recovered transaction belongs to."},
    {nullptr},
};

PyMethodDef xid_methods[] = {
    {"from_string", TESS_METH(xid_from_string_method), METH_VARARGS | METH_STATIC,
     "from_string(s, /)\n--\n\n"
     "Create a `Xid` object from a string representation.\n\n"
     "If *s* is a transaction ID produced by an XA transaction, the returned\n"
     "object has `format_id`, `gtrid` and `bqual` set; otherwise only\n"
     "`gtrid` is populated with the unparsed string.\n\n"
     "The function is the inverse of `str(xid)`: from_string(str(xid)) is equal\n"
     "to xid."},
    {"_recovered", TESS_METH(xid_recovered_method), METH_VARARGS | METH_STATIC,
     "_recovered(gid, prepared, owner, database, /)\n--\n\n"
     "The `Xid` of a row of pg_prepared_xacts, as `tpc_recover()` returns it."},
    {nullptr},
};

PySequenceMethods xid_sequence = {
    TESS_SLOT(xid_len),   // sq_length
    nullptr,              // sq_concat
    nullptr,              // sq_repeat
    TESS_SLOT(xid_item),  // sq_item
};

constexpr const char tid_with_nul[] = "A transaction id cannot contain NUL (0x00) characters.";

constexpr const char xid_doc[] =
    "Xid(format_id, gtrid, bqual)\n--\n\n"
    "A transaction identifier used for two-phase commit.\n\n"
    "Usually returned by the connection methods `~connection.xid()` and\n"
    "`~connection.tpc_recover()`.\n"
    "`!Xid` instances can be unpacked as a 3-item tuples containing the items\n"
    ":samp:`({format_id},{gtrid},{bqual})`.\n"
    "The `!str()` of the object returns the *transaction ID* used\n"
    "in the commands sent to the server.\n\n"
    "See :ref:`tpc` for an introduction.";

}  // namespace

// The object must already be an Xid, as the cast does not check it. The result is a new reference,
// or empty with the error set.
Ref xid_get_tid(PyObject* obj) {
  XidObject* self = as_xid(obj);
  PyObject* format_id = self->format_id.get_or_none();
  // The unparsed form goes back exactly as it came, so that a commit or rollback names the same
  // transaction the server listed.
  if (format_id == Py_None) return Ref::borrow(self->gtrid.get_or_none());
  // The base64 alphabet used here has no underscore, so the two separators stay unambiguous even
  // when gtrid or bqual contains one.
  Ref gtrid = base64_text("b64encode", self->gtrid.get_or_none());
  if (!gtrid) return gtrid;
  Ref bqual = base64_text("b64encode", self->bqual.get_or_none());
  if (!bqual) return bqual;
  const long fid = PyLong_AsLong(format_id);
  // -1 is also the error value of PyLong_AsLong, so the pending error decides.
  if (fid == -1 && PyErr_Occurred()) return Ref();
  // (42, 'gtrid', 'bqual') gives 42_Z3RyaWQ=_YnF1YWw=. At the limits, 10 digits, two separators
  // and two parts of 64 bytes, 88 each in base64, make 188 characters, which stays under
  // PostgreSQL's limit of 200 bytes for a transaction id.
  return Ref::steal(PyUnicode_FromFormat("%ld_%U_%U", fid, gtrid.get(), bqual.get()));
}

Ref xid_from_string(PyObject* s) {
  // The NUL test below uses macros that assume one of these two types, so this check has to come
  // first.
  if (!PyUnicode_Check(s) && !PyBytes_Check(s)) {
    PyErr_SetString(PyExc_TypeError, "not a valid transaction id");
    return Ref();
  }
  // The id reaches the server as a NUL-terminated string: cut at a NUL, a commit or a
  // rollback would act on another transaction.
  const bool has_nul = PyUnicode_Check(s)
                           ? PyUnicode_FindChar(s, 0, 0, PyUnicode_GET_LENGTH(s), 1) != -1
                           : std::memchr(PyBytes_AS_STRING(s), 0,
                                         static_cast<size_t>(PyBytes_GET_SIZE(s))) != nullptr;
  // This raises instead of falling back to the unparsed form, which would keep the NUL.
  if (has_nul) {
    PyErr_SetString(PyExc_ValueError, tid_with_nul);
    return Ref();
  }
  if (Ref parsed = xid_parse(s)) return parsed;
  // Not an XA identifier: keep the server-side string as it was given.
  PyErr_Clear();
  // Zero and two empty strings are placeholders that pass the checks in xid_init; the real values
  // replace them just below.
  Ref xid =
      Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&XidType), "iss", 0, "", ""));
  if (!xid) return xid;
  XidObject* self = as_xid(xid.get());
  // Written directly, past the constructor, so the 64-byte and printable limits do not apply to an
  // id that some other client gave the server.
  self->gtrid = Ref::borrow(s);
  self->format_id = Ref::borrow(Py_None);
  self->bqual = Ref::borrow(Py_None);
  return xid;
}

// An Xid, or an instance of a subclass, comes back as the same object with a new reference. Other
// values go through xid_from_string, which raises TypeError unless they are str or bytes.
Ref xid_ensure(PyObject* obj) {
  if (PyObject_TypeCheck(obj, &XidType)) return Ref::borrow(obj);
  return xid_from_string(obj);
}

// The slots are filled before ready_type completes the type. xid_parse and xid_from_string create
// instances by calling XidType, so this has to run before either is used.
int xid_type_ready() {
  PyTypeObject& t = XidType;
  t.tp_init = TESS_SLOT(xid_init);
  t.tp_repr = TESS_SLOT(xid_repr);
  t.tp_str = TESS_SLOT(xid_str);
  t.tp_as_sequence = &xid_sequence;
  return ready_type<XidFields>(t, {.name = "tessera2.extensions.Xid",
                                   .doc = xid_doc,
                                   .flags = Py_TPFLAGS_BASETYPE,
                                   .methods = xid_methods,
                                   .members = xid_members});
}

// The object must be an Xid; the cast does not check it. The values are stored as given, each with
// its own reference, in place of what was there.
void xid_set_recovered(PyObject* obj, PyObject* prepared, PyObject* owner, PyObject* database) {
  auto* self = reinterpret_cast<XidObject*>(obj);
  self->prepared = Ref::borrow(prepared);
  self->owner = Ref::borrow(owner);
  self->database = Ref::borrow(database);
}

}  // namespace tessera
