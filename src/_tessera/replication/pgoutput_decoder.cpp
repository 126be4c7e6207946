// The PgoutputDecoder type: each payload of a logical replication stream parsed by the
// pure core and turned into an instance of the package's message classes, its column
// values converted by the typecasters a query result of the same types would use.
#include "replication/pgoutput_decoder.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

#include "connection/encoding.hpp"
#include "core/boundary.hpp"
#include "core/collector_pause.hpp"
#include "core/datetime_capi.hpp"
#include "core/owned_fields.hpp"
#include "core/type_ready.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "pure/pgoutput_parse.hpp"
#include "pure/replication_wire.hpp"
#include "replication/replication_message.hpp"
#include "typecast/casters_binary.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

PyTypeObject PgoutputDecoderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using DecoderFields =
    OwnedFields<PgoutputDecoderObject, &PgoutputDecoderObject::cursor,
                &PgoutputDecoderObject::classes, &PgoutputDecoderObject::unchanged,
                &PgoutputDecoderObject::relations, &PgoutputDecoderObject::last_entry>;

// The classes tuple: one per PgoKind, in its order, then Column.
constexpr Py_ssize_t message_class_count = 19;
constexpr Py_ssize_t column_class_index = message_class_count;
constexpr Py_ssize_t class_count = message_class_count + 1;

// A relation's entry in the decoder's cache, a tuple of:
constexpr Py_ssize_t entry_relation = 0;      // the Relation message as decoded
constexpr Py_ssize_t entry_names = 1;         // tuple of the column names (str)
constexpr Py_ssize_t entry_text_casts = 2;    // tuple of the text typecasters
constexpr Py_ssize_t entry_binary_casts = 3;  // list: binary typecasters, None until needed
constexpr Py_ssize_t entry_size = 4;
// Column's fields: name, type OID, type modifier, key.
constexpr Py_ssize_t column_type_oid = 1;
constexpr Py_ssize_t column_key = 3;

constexpr const char bad_classes[] = "classes must be a tuple of %zd classes";
constexpr const char text_payload[] =
    "the payload is text: start the stream with decode=False to decode it";
constexpr const char not_a_cursor[] = "cursor must be a cursor";
constexpr const char not_ready[] = "the decoder was not initialised";

PgoutputDecoderObject* as_decoder(PyObject* o) {
  return reinterpret_cast<PgoutputDecoderObject*>(o);
}

// The class of `kind` (borrowed).
PyObject* class_of(PgoutputDecoderObject* self, PgoKind kind) {
  return PyTuple_GET_ITEM(self->classes.get(), static_cast<Py_ssize_t>(kind));
}

// Untracks the tuple `obj` when no item of the tuple `items` is tracked.
void untrack_if_atomic(PyObject* obj, PyObject* items) {
  if (!PyObject_GC_IsTracked(obj)) return;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
    if (PyObject_GC_IsTracked(PyTuple_GET_ITEM(items, i))) return;
  }
  PyObject_GC_UnTrack(obj);
}

// An instance of the tuple subclass `cls` holding `items` (new references, any of them
// empty when its construction failed: then nothing is built). Made as tuple.__new__
// makes it, so that the instance is what the class's own constructor gives.
template <typename... R>
Ref make_record(PyObject* cls, R&&... items) {
  if (!(static_cast<bool>(items) && ...)) return Ref();
  Ref values = Ref::steal(PyTuple_New(sizeof...(items)));
  if (!values) return values;
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(values.get(), i++, items.release())), ...);
  Ref args = Ref::steal(PyTuple_Pack(1, values.get()));
  if (!args) return args;
  Ref record =
      Ref::steal(PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), args.get(), nullptr));
  if (!record) return record;
  // A record of values the collector does not track (numbers, text, None, and records
  // and dicts of those) can be in no reference cycle: untracked now, as the rows of a
  // result are, the collections while a stream is read do not walk it. Being a tuple it
  // can never come to hold anything else.
  untrack_if_atomic(record.get(), values.get());
  return record;
}

Ref lsn_int(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref uint_int(std::uint32_t v) { return Ref::steal(PyLong_FromUnsignedLong(v)); }
Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref xid_of(const PgoMessage& m) { return m.has_xid ? uint_int(m.xid) : Ref::borrow(Py_None); }

// An aware datetime in UTC for microseconds since 2000-01-01 UTC. Like text() below, it
// builds nothing once an exception is set: the fields of a message are made as the
// arguments of one call, and one that failed must not have the next run over its error.
Ref pg_time(std::int64_t us) {
  if (PyErr_Occurred()) return Ref();
  constexpr std::int64_t per_day = 86'400'000'000;
  std::int64_t days = us / per_day;
  std::int64_t rest = us % per_day;
  if (rest < 0) {
    rest += per_day;
    days -= 1;
  }
  Ref delta = Ref::steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1'000'000),
                                         static_cast<int>(rest % 1'000'000)));
  if (!delta) return delta;
  Ref epoch = Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      2000, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
  if (!epoch) return epoch;
  return Ref::steal(PyNumber_Add(epoch.get(), delta.get()));
}

struct Context {
  PgoutputDecoderObject* self;
  ConnectionObject* conn;
  std::uint64_t lsn;  // where the message started, for the errors
  CastContext cast;   // the cursor's, for the typecasters
};

Ref text(const Context& cx, std::string_view s) {
  if (PyErr_Occurred()) return Ref();
  return conn_decode(cx.conn, s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The server writes an empty namespace for pg_catalog.
Ref schema_text(const Context& cx, std::string_view s) {
  return s.empty() ? Ref::steal(PyUnicode_FromString("pg_catalog")) : text(cx, s);
}

// Raises OperationalError "pgoutput message at <LSN>: <detail>".
template <typename... A>
void raise_at(const Context& cx, const char* format, A... args) {
  char head[64];
  std::snprintf(head, sizeof head,
                "pgoutput message at %X/%X: ", static_cast<unsigned>(cx.lsn >> 32),
                static_cast<unsigned>(cx.lsn & 0xffffffffU));
  Ref detail = Ref::steal(PyUnicode_FromFormat(format, args...));
  if (!detail) return;
  PyErr_Format(exc::OperationalError, "%s%U", head, detail.get());
}

const char* kind_name(PgoKind kind) {
  switch (kind) {
    case PgoKind::Insert:
      return "Insert";
    case PgoKind::Update:
      return "Update";
    case PgoKind::Delete:
      return "Delete";
    default:
      return "Truncate";
  }
}

// The cached entry of relation `oid` (borrowed), or null with the error raised.
PyObject* find_entry(const Context& cx, std::uint32_t oid, PgoKind kind) {
  PgoutputDecoderObject* self = cx.self;
  if (self->last_entry && self->last_oid == oid) return self->last_entry.get();
  Ref key = uint_int(oid);
  if (!key) return nullptr;
  PyObject* entry = PyDict_GetItemWithError(self->relations.get(), key.get());
  if (!entry) {
    if (!PyErr_Occurred()) {
      raise_at(cx, "%s of relation %lu, which no Relation message described", kind_name(kind),
               static_cast<unsigned long>(oid));
    }
    return nullptr;
  }
  self->last_entry = Ref::borrow(entry);
  self->last_oid = oid;
  return entry;
}

// The converted value of one column; `index` is its position in the relation.
Ref convert_value(const Context& cx, PyObject* entry, Py_ssize_t index, const PgoValue& v) {
  const CastContext& ctx = cx.cast;
  switch (v.kind) {
    case PgoValueKind::Null:
      return Ref::borrow(Py_None);
    case PgoValueKind::Unchanged:
      return cx.self->unchanged;
    case PgoValueKind::Text: {
      PyObject* caster = PyTuple_GET_ITEM(PyTuple_GET_ITEM(entry, entry_text_casts), index);
      return Ref::steal(
          typecast_convert(caster, v.data.data(), static_cast<Py_ssize_t>(v.data.size()), ctx));
    }
    case PgoValueKind::Binary: {
      PyObject* casts = PyTuple_GET_ITEM(entry, entry_binary_casts);
      Ref caster = Ref::borrow(PyList_GET_ITEM(casts, index));
      if (caster.get() == Py_None) {
        PyObject* relation = PyTuple_GET_ITEM(entry, entry_relation);
        PyObject* columns = PyTuple_GET_ITEM(relation, 4);
        PyObject* oid_obj = PyTuple_GET_ITEM(PyTuple_GET_ITEM(columns, index), column_type_oid);
        const unsigned long oid = PyLong_AsUnsignedLong(oid_obj);
        if (oid == static_cast<unsigned long>(-1) && PyErr_Occurred()) return Ref();
        caster = curs_get_binary_cast(ctx, static_cast<unsigned int>(oid));
        if (!caster) return caster;
        if (PyList_SetItem(casts, index, Py_NewRef(caster.get())) < 0) return Ref();
      }
      return Ref::steal(typecast_convert(caster.get(), v.data.data(),
                                         static_cast<Py_ssize_t>(v.data.size()), ctx));
    }
  }
  return Ref();
}

// A tuple part as a dict of column name → value. A key tuple ('K') names the key
// columns only: the server sends the other columns as NULL, which they need not be.
Ref tuple_mapping(const Context& cx, PyObject* entry, const PgoTuple& t, bool key_only) {
  PyObject* names = PyTuple_GET_ITEM(entry, entry_names);
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  if (t.count != n) {
    PyObject* relation = PyTuple_GET_ITEM(entry, entry_relation);
    raise_at(cx, "a row of %d columns for relation %R of %zd", static_cast<int>(t.count),
             PyTuple_GET_ITEM(relation, 2), n);
    return Ref();
  }
  PyObject* columns = PyTuple_GET_ITEM(PyTuple_GET_ITEM(entry, entry_relation), 4);
  Ref out = Ref::steal(PyDict_New());
  if (!out) return out;
  std::string_view rest = t.data;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const PgoValue v = pgoutput_next_value(rest);
    if (key_only && PyTuple_GET_ITEM(PyTuple_GET_ITEM(columns, i), column_key) != Py_True) {
      continue;
    }
    Ref value = convert_value(cx, entry, i, v);
    if (!value) return value;
    if (PyDict_SetItem(out.get(), PyTuple_GET_ITEM(names, i), value.get()) < 0) return Ref();
  }
  return out;
}

Ref decode_relation(const Context& cx, const PgoMessage& m) {
  PgoutputDecoderObject* self = cx.self;
  const Py_ssize_t n = m.column_count;
  Ref columns = Ref::steal(PyTuple_New(n));
  Ref names = Ref::steal(PyTuple_New(n));
  Ref text_casts = Ref::steal(PyTuple_New(n));
  Ref binary_casts = Ref::steal(PyList_New(n));
  if (!columns || !names || !text_casts || !binary_casts) return Ref();
  PyObject* column_class = PyTuple_GET_ITEM(self->classes.get(), column_class_index);
  std::string_view rest = m.columns;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const PgoColumn c = pgoutput_next_column(rest);
    PyObject* name = text(cx, c.name).release();
    if (!name) return Ref();
    PyUnicode_InternInPlace(&name);
    Ref name_ref = Ref::steal(name);
    Ref oid = uint_int(c.type_oid);
    if (!oid) return oid;
    PyTuple_SET_ITEM(text_casts.get(), i, Py_NewRef(curs_get_cast(cx.cast, oid.get())));
    PyList_SET_ITEM(binary_casts.get(), i, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(names.get(), i, Py_NewRef(name));
    Ref column =
        make_record(column_class, std::move(name_ref), std::move(oid),
                    Ref::steal(PyLong_FromLong(c.type_modifier)), boolean((c.flags & 1) != 0));
    if (!column) return column;
    PyTuple_SET_ITEM(columns.get(), i, column.release());
  }
  untrack_if_atomic(columns.get(), columns.get());
  Ref relation = make_record(
      class_of(self, PgoKind::Relation), uint_int(m.oid), schema_text(cx, m.schema),
      text(cx, m.name), Ref::steal(PyUnicode_FromOrdinal(m.flags)), std::move(columns), xid_of(m));
  if (!relation) return relation;
  Ref entry = Ref::steal(
      PyTuple_Pack(entry_size, relation.get(), names.get(), text_casts.get(), binary_casts.get()));
  Ref key = uint_int(m.oid);
  if (!entry || !key) return Ref();
  if (PyDict_SetItem(self->relations.get(), key.get(), entry.get()) < 0) return Ref();
  // A new description replaces the old one at once, also in the shortcut.
  if (self->last_oid == m.oid) self->last_entry = entry;
  return relation;
}

Ref decode_change(const Context& cx, const PgoMessage& m) {
  PyObject* entry = find_entry(cx, m.oid, m.kind);
  if (!entry) return Ref();
  Ref entry_ref = Ref::borrow(entry);  // a Python typecaster may replace the cache
  Ref new_values = m.kind == PgoKind::Delete ? Ref::borrow(Py_None)
                                             : tuple_mapping(cx, entry, m.new_tuple, false);
  if (!new_values) return new_values;
  Ref old_values =
      m.old_kind ? tuple_mapping(cx, entry, m.old_tuple, m.old_kind == 'K') : Ref::borrow(Py_None);
  if (!old_values) return old_values;
  return make_record(class_of(cx.self, m.kind),
                     Ref::borrow(PyTuple_GET_ITEM(entry, entry_relation)), std::move(new_values),
                     std::move(old_values), xid_of(m));
}

Ref decode_truncate(const Context& cx, const PgoMessage& m) {
  Ref relations = Ref::steal(PyTuple_New(m.relation_count));
  if (!relations) return relations;
  for (std::uint32_t i = 0; i < m.relation_count; ++i) {
    PyObject* entry = find_entry(cx, pgoutput_relation_id(m, i), PgoKind::Truncate);
    if (!entry) return Ref();
    PyTuple_SET_ITEM(relations.get(), i, Py_NewRef(PyTuple_GET_ITEM(entry, entry_relation)));
  }
  return make_record(class_of(cx.self, PgoKind::Truncate), std::move(relations),
                     boolean((m.flags & 1) != 0), boolean((m.flags & 2) != 0), xid_of(m));
}

Ref decode_message(const Context& cx, const PgoMessage& m) {
  PyObject* cls = class_of(cx.self, m.kind);
  switch (m.kind) {
    case PgoKind::Begin:
      return make_record(cls, lsn_int(m.lsn), pg_time(m.timestamp), uint_int(m.xid));
    case PgoKind::Commit:
      return make_record(cls, uint_int(m.flags), lsn_int(m.lsn), lsn_int(m.end_lsn),
                         pg_time(m.timestamp));
    case PgoKind::Origin:
      return make_record(cls, lsn_int(m.lsn), text(cx, m.name));
    case PgoKind::Relation:
      return decode_relation(cx, m);
    case PgoKind::Type:
      return make_record(cls, uint_int(m.oid), schema_text(cx, m.schema), text(cx, m.name),
                         xid_of(m));
    case PgoKind::Insert:
    case PgoKind::Update:
    case PgoKind::Delete:
      return decode_change(cx, m);
    case PgoKind::Truncate:
      return decode_truncate(cx, m);
    case PgoKind::Message:
      return make_record(cls, boolean((m.flags & 1) != 0), lsn_int(m.lsn), text(cx, m.name),
                         Ref::steal(PyBytes_FromStringAndSize(
                             m.content.data(), static_cast<Py_ssize_t>(m.content.size()))),
                         xid_of(m));
    case PgoKind::StreamStart:
      return make_record(cls, uint_int(m.xid), boolean((m.flags & 1) != 0));
    case PgoKind::StreamStop:
      return make_record(cls);
    case PgoKind::StreamCommit:
      return make_record(cls, uint_int(m.xid), uint_int(m.flags), lsn_int(m.lsn),
                         lsn_int(m.end_lsn), pg_time(m.timestamp));
    case PgoKind::StreamAbort:
      return make_record(cls, uint_int(m.xid), uint_int(m.subxid));
    case PgoKind::BeginPrepare:
      return make_record(cls, lsn_int(m.lsn), lsn_int(m.end_lsn), pg_time(m.timestamp),
                         uint_int(m.xid), text(cx, m.name));
    case PgoKind::Prepare:
    case PgoKind::CommitPrepared:
    case PgoKind::StreamPrepare:
      return make_record(cls, uint_int(m.flags), lsn_int(m.lsn), lsn_int(m.end_lsn),
                         pg_time(m.timestamp), uint_int(m.xid), text(cx, m.name));
    case PgoKind::RollbackPrepared:
      return make_record(cls, uint_int(m.flags), lsn_int(m.lsn), lsn_int(m.end_lsn),
                         pg_time(m.timestamp), pg_time(m.timestamp2), uint_int(m.xid),
                         text(cx, m.name));
  }
  return Ref();
}

// A payload's bytes for the duration of a decode: a bytes object held, or any other
// object's buffer.
struct PayloadView {
  Ref owner;
  Py_buffer buffer{};
  bool has_buffer = false;
  std::string_view bytes;
  PayloadView() = default;
  PayloadView(const PayloadView&) = delete;
  PayloadView& operator=(const PayloadView&) = delete;
  ~PayloadView() {
    if (has_buffer) PyBuffer_Release(&buffer);
  }
  bool take(PyObject* payload) {
    if (PyUnicode_Check(payload)) {
      PyErr_SetString(PyExc_TypeError, text_payload);
      return false;
    }
    owner = Ref::borrow(payload);
    if (PyBytes_Check(payload)) {
      bytes = std::string_view(PyBytes_AS_STRING(payload),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(payload)));
      return true;
    }
    if (PyObject_GetBuffer(payload, &buffer, PyBUF_SIMPLE) < 0) return false;
    has_buffer = true;
    bytes = std::string_view(static_cast<const char*>(buffer.buf),
                             static_cast<std::size_t>(buffer.len));
    return true;
  }
};

PyObject* decoder_decode(PyObject* obj, PyObject* msg) {
  PgoutputDecoderObject* self = as_decoder(obj);
  if (!self->cursor || !self->classes) {
    PyErr_SetString(exc::InterfaceError, not_ready);
    return nullptr;
  }
  // Held for the call: the context points into it, whatever a typecaster does to self.
  const Ref held = self->cursor;
  CursorObject* cursor = reinterpret_cast<CursorObject*>(held.get());
  Context cx{self, curs_conn(cursor), 0, curs_cast_context(cursor)};
  PayloadView view;
  if (PyObject_TypeCheck(msg, &ReplicationMessageType)) {
    auto* rm = reinterpret_cast<ReplicationMessageObject*>(msg);
    cx.lsn = rm->data_start;
    if (!view.take(rm->payload.get_or_none())) return nullptr;
  } else if (!view.take(msg)) {
    return nullptr;
  }

  PgoMessage m;
  std::size_t offset = 0;
  const PgoError error = parse_pgoutput(view.bytes, self->in_stream, m, offset);
  if (error == PgoError::UnknownKind) {
    raise_at(
        cx, "unknown message kind %R",
        Ref::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(view.bytes[0]))).get_or_none());
    return nullptr;
  }
  if (error != PgoError::None) {
    raise_at(cx, "%s (at byte %zu of %zu, kind %R)", pgoutput_error_text(error), offset,
             view.bytes.size(),
             Ref::steal(view.bytes.empty()
                            ? Py_NewRef(Py_None)
                            : PyUnicode_FromOrdinal(static_cast<unsigned char>(view.bytes[0])))
                 .get_or_none());
    return nullptr;
  }
  Ref out = decode_message(cx, m);
  if (!out) return nullptr;
  // The stream state changes only once its message decoded.
  if (m.kind == PgoKind::StreamStart) self->in_stream = true;
  if (m.kind == PgoKind::StreamStop) self->in_stream = false;
  return out.release();
}

PyObject* decoder_decode_many(PyObject* obj, PyObject* messages) {
  Ref it = Ref::steal(PyObject_GetIter(messages));
  if (!it) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  const CollectorPause pause;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref decoded = Ref::steal(decoder_decode(obj, item.get()));
    if (!decoded || PyList_Append(out.get(), decoded.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

int decoder_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"cursor", "classes", "unchanged", nullptr};
  PyObject* cursor = nullptr;
  PyObject* classes = nullptr;
  PyObject* unchanged = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO", const_cast<char**>(kwlist), &cursor,
                                   &classes, &unchanged)) {
    return -1;
  }
  if (!PyObject_TypeCheck(cursor, &CursorType)) {
    PyErr_SetString(PyExc_TypeError, not_a_cursor);
    return -1;
  }
  if (!PyTuple_Check(classes) || PyTuple_GET_SIZE(classes) != class_count) {
    PyErr_Format(PyExc_TypeError, bad_classes, class_count);
    return -1;
  }
  for (Py_ssize_t i = 0; i < class_count; ++i) {
    PyObject* cls = PyTuple_GET_ITEM(classes, i);
    if (!PyType_Check(cls) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type)) {
      PyErr_Format(PyExc_TypeError, bad_classes, class_count);
      return -1;
    }
  }
  Ref relations = Ref::steal(PyDict_New());
  if (!relations) return -1;
  PgoutputDecoderObject* self = as_decoder(obj);
  self->cursor = Ref::borrow(cursor);
  self->classes = Ref::borrow(classes);
  self->unchanged = Ref::borrow(unchanged);
  self->relations = std::move(relations);
  self->last_entry.reset();
  self->last_oid = 0;
  self->in_stream = false;
  return 0;
}

PyObject* decoder_get_relations(PyObject* obj, void*) {
  PgoutputDecoderObject* self = as_decoder(obj);
  if (!self->relations) return PyDict_New();
  // A fresh dict of relation id → Relation: the cache itself stays private.
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  PyObject* key;
  PyObject* entry;
  Py_ssize_t pos = 0;
  while (PyDict_Next(self->relations.get(), &pos, &key, &entry)) {
    if (PyDict_SetItem(out.get(), key, PyTuple_GET_ITEM(entry, entry_relation)) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

PyObject* decoder_get_in_stream(PyObject* obj, void*) {
  return PyBool_FromLong(as_decoder(obj)->in_stream);
}

PyMethodDef decoder_methods[] = {
    {"decode", TESS_METH(decoder_decode), METH_O,
     "decode($self, message, /)\n--\n\n"
     "Decode one payload of the stream (a ReplicationMessage or bytes) into a message."},
    {"decode_many", TESS_METH(decoder_decode_many), METH_O,
     "decode_many($self, messages, /)\n--\n\n"
     "Decode every payload of an iterable, in order, into a list of messages."},
    {nullptr},
};

PyGetSetDef decoder_getsets[] = {
    {"relations", TESS_GET(decoder_get_relations), nullptr,
     "The relations described so far: relation id -> Relation.", nullptr},
    {"in_stream", TESS_GET(decoder_get_in_stream), nullptr,
     "True between a StreamStart and its StreamStop.", nullptr},
    {nullptr},
};

}  // namespace

int pgoutput_decoder_type_ready() {
  PyTypeObject& t = PgoutputDecoderType;
  t.tp_init = TESS_SLOT(decoder_init);
  return ready_type<DecoderFields>(t, {.name = "tessera2._tessera.PgoutputDecoder",
                                       .doc = "PgoutputDecoder(cursor, classes, unchanged)\n--\n\n"
                                              "The decoder of one logical replication stream.",
                                       .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                       .methods = decoder_methods,
                                       .getset = decoder_getsets});
}

}  // namespace tessera
