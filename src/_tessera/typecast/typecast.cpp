// The typecaster type, the built-in typecaster tables, the registry and the lookup.
#include "typecast/typecast.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "connection/connection.hpp"
#include "connection/encoding.hpp"
#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"
#include "typecast/casters.hpp"
#include "typecast/casters_binary.hpp"

namespace tessera {

PyTypeObject TypecastType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* typecast_binary = nullptr;
PyObject* typecast_bytea_bytes = nullptr;
PyObject* typecast_default = nullptr;

CastContextReader typecast_cursor_context = nullptr;

namespace {

constexpr const char base_not_found[] = "typecast base not found: %s";
constexpr const char no_casting_function[] = "internal error: no casting function found";
constexpr const char not_a_cursor[] = "argument 2 must be a cursor, not %.200s";

// The module's string_types dict: the last level of every lookup. Borrowed from the
// module, which keeps it for the life of the process.
PyObject* module_string_types = nullptr;

TypecastObject* as_typecast(PyObject* o) { return reinterpret_cast<TypecastObject*>(o); }

// One built-in typecaster: its OIDs end with a 0, its base names an earlier typecaster
// (found among the module's attributes) or is null.
struct BuiltinCaster {
  const char* name;
  const long long* values;
  TypecastFunction cast;
  const char* base;
};

constexpr long long number_oids[] = {20, 23, 21, 701, 700, 1700, 0};
constexpr long long longinteger_oids[] = {20, 0};
constexpr long long integer_oids[] = {23, 21, 0};
constexpr long long float_oids[] = {701, 700, 0};
constexpr long long decimal_oids[] = {1700, 0};
constexpr long long string_oids[] = {19, 18, 25, 1042, 1043, 0};
constexpr long long boolean_oids[] = {16, 0};
constexpr long long datetime_oids[] = {1114, 0};
constexpr long long datetimetz_oids[] = {1184, 0};
constexpr long long time_oids[] = {1083, 1266, 0};
constexpr long long date_oids[] = {1082, 0};
constexpr long long interval_oids[] = {704, 1186, 0};
constexpr long long binary_oids[] = {17, 0};
constexpr long long rowid_oids[] = {26, 0};
constexpr long long longintegerarray_oids[] = {1016, 0};
constexpr long long integerarray_oids[] = {1005, 1006, 1007, 0};
constexpr long long floatarray_oids[] = {1021, 1022, 0};
constexpr long long decimalarray_oids[] = {1231, 0};
constexpr long long stringarray_oids[] = {1002, 1003, 1009, 1014, 1015, 0};
constexpr long long booleanarray_oids[] = {1000, 0};
constexpr long long datetimearray_oids[] = {1115, 0};
constexpr long long datetimetzarray_oids[] = {1185, 0};
constexpr long long timearray_oids[] = {1183, 1270, 0};
constexpr long long datearray_oids[] = {1182, 0};
constexpr long long intervalarray_oids[] = {1187, 0};
constexpr long long binaryarray_oids[] = {1001, 0};
constexpr long long rowidarray_oids[] = {1028, 1013, 0};
constexpr long long unknown_oids[] = {705, 0};
constexpr long long inetarray_oids[] = {1041, 0};
constexpr long long cidrarray_oids[] = {651, 0};
constexpr long long macaddrarray_oids[] = {1040, 0};
constexpr long long no_oids[] = {0};

// The arrays of the built-in types that have no typecaster of their own (money, bit,
// varbit, xid, pg_lsn, the geometric types but box, the reg* types, tsvector, uuid,
// xml, anonymous records, ...), in ascending order: they come back as lists of the elements' text,
// as their elements come back as text. The OIDs of built-in types are the same on every server
// version.
constexpr long long untyped_array_oids[] = {
    143,  210,  270,  271,  272,  273,  629,  719,  775,  791,  1008, 1010, 1011, 1012, 1017,
    1018, 1019, 1027, 1034, 1263, 1561, 1563, 2201, 2207, 2208, 2209, 2210, 2211, 2287, 2949,
    2951, 3221, 3643, 3644, 3645, 3735, 3770, 4073, 4090, 4097, 4192, 5039, 0};
// box arrays separate their elements with ';': a box's own text holds commas.
constexpr long long box_array_oids[] = {1020, 0};

// The typecasters of those arrays: not in any registry (a registered typecaster for
// one of the OIDs wins), found by curs_get_cast() before DEFAULT. Set at
// initialisation, kept for the process.
PyObject* untyped_array_caster = nullptr;
PyObject* box_array_caster = nullptr;

// The caster of a built-in array type without one of its own; null for other OIDs.
PyObject* builtin_untyped_array_cast(PyObject* oid) {
  const long long number = PyLong_AsLongLong(oid);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return nullptr;
  }
  if (number == box_array_oids[0]) return box_array_caster;
  const long long* const end = untyped_array_oids + std::size(untyped_array_oids) - 1;
  const long long* at = std::lower_bound(untyped_array_oids, end, number);
  return at != end && *at == number ? untyped_array_caster : nullptr;
}

// Registered in this order: a later row takes over an OID of an earlier one in
// string_types (STRING over UNICODE and BYTES, for instance).
const BuiltinCaster builtin_casters[] = {
    {"NUMBER", number_oids, typecast_FLOAT_cast, nullptr},
    {"LONGINTEGER", longinteger_oids, typecast_INTEGER_cast, nullptr},
    {"INTEGER", integer_oids, typecast_INTEGER_cast, nullptr},
    {"FLOAT", float_oids, typecast_FLOAT_cast, nullptr},
    {"DECIMAL", decimal_oids, typecast_DECIMAL_cast, nullptr},
    {"UNICODE", string_oids, typecast_STRING_cast, nullptr},
    {"BYTES", string_oids, typecast_BYTES_cast, nullptr},
    {"STRING", string_oids, typecast_STRING_cast, nullptr},
    {"BOOLEAN", boolean_oids, typecast_BOOLEAN_cast, nullptr},
    {"DATETIME", datetime_oids, typecast_PYDATETIME_cast, nullptr},
    {"DATETIMETZ", datetimetz_oids, typecast_PYDATETIMETZ_cast, nullptr},
    {"TIME", time_oids, typecast_PYTIME_cast, nullptr},
    {"DATE", date_oids, typecast_PYDATE_cast, nullptr},
    {"INTERVAL", interval_oids, typecast_PYINTERVAL_cast, nullptr},
    {"BINARY", binary_oids, typecast_BINARY_view_cast, nullptr},
    {"ROWID", rowid_oids, typecast_INTEGER_cast, nullptr},
    {"LONGINTEGERARRAY", longintegerarray_oids, typecast_GENERIC_ARRAY_cast, "LONGINTEGER"},
    {"INTEGERARRAY", integerarray_oids, typecast_GENERIC_ARRAY_cast, "INTEGER"},
    {"FLOATARRAY", floatarray_oids, typecast_GENERIC_ARRAY_cast, "FLOAT"},
    {"DECIMALARRAY", decimalarray_oids, typecast_GENERIC_ARRAY_cast, "DECIMAL"},
    {"UNICODEARRAY", stringarray_oids, typecast_GENERIC_ARRAY_cast, "UNICODE"},
    {"BYTESARRAY", stringarray_oids, typecast_GENERIC_ARRAY_cast, "BYTES"},
    {"STRINGARRAY", stringarray_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"BOOLEANARRAY", booleanarray_oids, typecast_GENERIC_ARRAY_cast, "BOOLEAN"},
    {"DATETIMEARRAY", datetimearray_oids, typecast_GENERIC_ARRAY_cast, "DATETIME"},
    {"DATETIMETZARRAY", datetimetzarray_oids, typecast_GENERIC_ARRAY_cast, "DATETIMETZ"},
    {"TIMEARRAY", timearray_oids, typecast_GENERIC_ARRAY_cast, "TIME"},
    {"DATEARRAY", datearray_oids, typecast_GENERIC_ARRAY_cast, "DATE"},
    {"INTERVALARRAY", intervalarray_oids, typecast_GENERIC_ARRAY_cast, "INTERVAL"},
    {"BINARYARRAY", binaryarray_oids, typecast_GENERIC_ARRAY_cast, "BINARY"},
    {"ROWIDARRAY", rowidarray_oids, typecast_GENERIC_ARRAY_cast, "ROWID"},
    {"UNKNOWN", unknown_oids, typecast_UNKNOWN_cast, nullptr},
    {"INETARRAY", inetarray_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"CIDRARRAY", cidrarray_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
    {"MACADDRARRAY", macaddrarray_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
};

// Module attributes only, registered by whoever wants them: bytea and bytea[] as
// `bytes` rather than memoryviews over chunks.
const BuiltinCaster opt_in_casters[] = {
    {"BYTEA_BYTES", binary_oids, typecast_BYTEA_BYTES_cast, nullptr},
    {"BYTEA_BYTESARRAY", binaryarray_oids, typecast_GENERIC_ARRAY_cast, "BYTEA_BYTES"},
};

// What an OID nobody registered converts with: the text, decoded.
const BuiltinCaster default_caster = {"DEFAULT", no_oids, typecast_STRING_cast, nullptr};

// Module attributes only: the main table already maps these OIDs to casters with the
// same conversions.
const BuiltinCaster datetime_casters[] = {
    {"PYDATETIME", datetime_oids, typecast_PYDATETIME_cast, nullptr},
    {"PYDATETIMETZ", datetimetz_oids, typecast_PYDATETIMETZ_cast, nullptr},
    {"PYTIME", time_oids, typecast_PYTIME_cast, nullptr},
    {"PYDATE", date_oids, typecast_PYDATE_cast, nullptr},
    {"PYINTERVAL", interval_oids, typecast_PYINTERVAL_cast, nullptr},
    {"PYDATETIMEARRAY", datetimearray_oids, typecast_GENERIC_ARRAY_cast, "PYDATETIME"},
    {"PYDATETIMETZARRAY", datetimetzarray_oids, typecast_GENERIC_ARRAY_cast, "PYDATETIMETZ"},
    {"PYTIMEARRAY", timearray_oids, typecast_GENERIC_ARRAY_cast, "PYTIME"},
    {"PYDATEARRAY", datearray_oids, typecast_GENERIC_ARRAY_cast, "PYDATE"},
    {"PYINTERVALARRAY", intervalarray_oids, typecast_GENERIC_ARRAY_cast, "PYINTERVAL"},
};

Ref typecast_from_builtin(const BuiltinCaster& entry, PyObject* dict) {
  PyObject* base = nullptr;
  if (entry.base) {
    base = PyDict_GetItemString(dict, entry.base);
    if (!base) {
      // The tables are built before the exception slots are filled; the Error type is
      // what the Error slot will hold.
      PyErr_Format(reinterpret_cast<PyObject*>(&ErrorType), base_not_found, entry.base);
      return Ref();
    }
  }
  Ref name = Ref::steal(PyUnicode_FromString(entry.name));
  if (!name) return name;
  Py_ssize_t count = 0;
  while (entry.values[count]) ++count;
  Ref values = Ref::steal(PyTuple_New(count));
  if (!values) return values;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* oid = PyLong_FromLongLong(entry.values[i]);
    if (!oid) return Ref();
    PyTuple_SET_ITEM(values.get(), i, oid);
  }
  Ref caster = typecast_create(name.get(), values.get(), nullptr, base);
  if (caster) as_typecast(caster.get())->c_cast = entry.cast;
  return caster;
}

// A plain dict lookup that raises nothing: anything but a dict holds nothing. Borrowed.
PyObject* lookup_cast(PyObject* dict, PyObject* oid) noexcept {
  if (!dict || !PyDict_Check(dict)) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict, oid);
  // Only a key whose comparison raises can get here; such an entry is not an answer.
  if (!found && PyErr_Occurred()) PyErr_Clear();
  return found;
}

using TypecastFields =
    OwnedFields<TypecastObject, &TypecastObject::values, &TypecastObject::name,
                &TypecastObject::py_cast, &TypecastObject::base_caster, &TypecastObject::json_std>;

PyObject* typecast_repr(PyObject* obj) {
  TypecastObject* self = as_typecast(obj);
  Ref name = tess_ensure_bytes(Ref::borrow(self->name.get_or_none()));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("<%s '%s' at %p>", Py_TYPE(obj)->tp_name,
                              PyBytes_AS_STRING(name.get()), obj);
}

// Typecasters compare by their OIDs, so a DB-API type object such as STRING equals the
// type_code of a column it would convert. "Equal" means one OID in common (or the
// number among the OIDs); every other operator answers the opposite.
PyObject* typecast_richcompare(PyObject* obj, PyObject* other, int op) {
  TypecastObject* self = as_typecast(obj);
  PyObject* values = self->values.get();
  const bool against_caster = is_typecast(other);
  long long number = 0;
  if (!against_caster) {
    Ref as_int = Ref::steal(PyNumber_Long(other));
    if (!as_int) return nullptr;
    number = PyLong_AsLongLong(as_int.get());
    if (number == -1 && PyErr_Occurred()) return nullptr;
  }
  bool found = false;
  const Py_ssize_t n = values ? PyTuple_GET_SIZE(values) : 0;
  for (Py_ssize_t i = 0; i < n && !found; ++i) {
    long long oid = PyLong_AsLongLong(PyTuple_GET_ITEM(values, i));
    if (oid == -1 && PyErr_Occurred()) return nullptr;
    if (!against_caster) {
      found = oid == number;
      continue;
    }
    PyObject* others = as_typecast(other)->values.get();
    const Py_ssize_t m = others ? PyTuple_GET_SIZE(others) : 0;
    for (Py_ssize_t j = 0; j < m && !found; ++j) {
      long long theirs = PyLong_AsLongLong(PyTuple_GET_ITEM(others, j));
      if (theirs == -1 && PyErr_Occurred()) return nullptr;
      found = oid == theirs;
    }
  }
  return PyBool_FromLong(op == Py_EQ ? found : !found);
}

// caster(value, cursor): the conversion as the fetch path runs it, for Python code.
PyObject* typecast_call(PyObject* obj, PyObject* args, PyObject*) {
  PyObject* value = nullptr;
  PyObject* cursor = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &value, &cursor)) return nullptr;
  // The conversion reads and writes the cursor's record (its typecaster, its
  // connection's codec, its tzinfo_factory): anything else would be misread.
  CastContext ctx;
  if (!typecast_cursor_context || !typecast_cursor_context(cursor, ctx)) {
    PyErr_Format(PyExc_TypeError, not_a_cursor, Py_TYPE(cursor)->tp_name);
    return nullptr;
  }
  if (value == Py_None) Py_RETURN_NONE;
  // Text stands for what the server would have sent: it is encoded in the
  // connection's encoding, which the conversion decodes again, so a Python caster
  // that hands a range bound or a record field on in a LATIN1 session gets back the
  // very characters it passed. Bytes (any buffer, copied) are the server's bytes.
  Ref bytes;
  if (PyUnicode_Check(value)) {
    bytes = conn_encode(ctx.conn(), value);
  } else if (PyBytes_Check(value)) {
    bytes = Ref::borrow(value);
  } else if (PyObject_CheckBuffer(value)) {
    bytes = Ref::steal(PyBytes_FromObject(value));
  } else {
    PyErr_Format(PyExc_TypeError, "a typecaster converts str, bytes or None, not %s",
                 Py_TYPE(value)->tp_name);
    return nullptr;
  }
  if (!bytes) return nullptr;
  if (!PyBytes_Check(bytes.get())) {
    PyErr_SetString(PyExc_TypeError, "the connection's encoder did not return bytes");
    return nullptr;
  }
  const char* text = PyBytes_AS_STRING(bytes.get());
  const Py_ssize_t length = PyBytes_GET_SIZE(bytes.get());
  return typecast_convert(obj, text, length, ctx);
}

PyMemberDef typecast_members[] = {
    {"name", T_OBJECT, offsetof(TypecastObject, name), READONLY, "The name of the typecaster."},
    {"values", T_OBJECT, offsetof(TypecastObject, values), READONLY,
     "The tuple of type OIDs the typecaster converts."},
    {nullptr},
};

}  // namespace

int typecast_type_ready() {
  PyTypeObject& t = TypecastType;
  t.tp_repr = TESS_SLOT(typecast_repr);
  t.tp_call = TESS_SLOT(typecast_call);
  t.tp_richcompare = TESS_SLOT(typecast_richcompare);
  // Comparison without hashing: typecasters are not hashable.
  t.tp_hash = PyObject_HashNotImplemented;
  return ready_type<TypecastFields>(t, {.name = "tessera2._tessera.type",
                                        .doc = "tessera type-casting object",
                                        .flags = Py_TPFLAGS_HAVE_GC,
                                        .members = typecast_members,
                                        .callable = false});
}

Ref typecast_create(PyObject* name, PyObject* values, PyObject* castobj, PyObject* baseobj) {
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(TypecastObject, &TypecastType)));
  if (!obj) return obj;
  TypecastObject* self = as_typecast(obj.get());
  TypecastFields::begin(self);
  self->name = Ref::borrow(name ? name : Py_None);
  self->values = Ref::borrow(values);
  self->c_cast = nullptr;
  self->py_cast = Ref::borrow(castobj && castobj != Py_None ? castobj : nullptr);
  self->base_caster = Ref::borrow(baseobj);
  self->semicolon_delimited = false;
  PyObject_GC_Track(obj.get());
  return obj;
}

int typecast_add_to_dict(TypecastObject* caster, PyObject* dict) {
  if (!dict) dict = module_string_types;
  PyObject* values = caster->values.get();
  const Py_ssize_t n = values ? PyTuple_GET_SIZE(values) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject_SetItem(dict, PyTuple_GET_ITEM(values, i), reinterpret_cast<PyObject*>(caster)) <
        0) {
      return -1;
    }
  }
  return 0;
}

PyObject* curs_get_cast(const CastContext& ctx, PyObject* oid) {
  if (PyObject* found = lookup_cast(ctx.string_types->get(), oid)) return found;
  if (ConnectionObject* conn = ctx.conn()) {
    if (PyObject* found = lookup_cast(conn->string_types.get(), oid)) return found;
  }
  if (PyObject* found = lookup_cast(module_string_types, oid)) return found;
  if (PyObject* found = builtin_untyped_array_cast(oid)) return found;
  return typecast_default;
}

PyObject* typecast_convert(PyObject* caster_obj, const char* text, Py_ssize_t length,
                           const CastContext& ctx) {
  TypecastObject* caster = as_typecast(caster_obj);
  Ref& running = *ctx.typecaster;
  // The cursor's field holds a reference to the caster for the call: it stays alive
  // through the call even if the conversion drops every other reference to it (a
  // Python function re-registering types, say). Nested conversions put back what they
  // found, and only the cursor's own clearing resets the field, which cannot run while
  // the cursor is converting.
  PyObject* saved = running.release();
  running.reset(Py_NewRef(caster_obj));

  PyObject* result = nullptr;
  if (caster->c_cast) {
    result = caster->c_cast(text, length, ctx);
  } else if (caster->py_cast) {
    Ref string = text ? conn_decode(ctx.conn(), text, length) : Ref::borrow(Py_None);
    if (string)
      result =
          PyObject_CallFunctionObjArgs(caster->py_cast.get(), string.get(), ctx.cursor, nullptr);
  } else {
    PyErr_SetString(exc::Error, no_casting_function);
  }

  running.reset(saved);
  return result;
}

void typecast_set_error(PyObject* exc, const CastContext& ctx, const char* msg) {
  // Messages are shown with the codec of the cursor's connection.
  const ConnectionObject* conn = ctx.conn();
  tess_set_error_decoded(exc, ctx.cursor, msg, conn ? conn->codec_decoder.get() : nullptr);
}

void typecast_set_error_for(PyObject* exc, PyObject* obj, const char* msg) {
  CastContext ctx;
  if (obj && typecast_cursor_context && typecast_cursor_context(obj, ctx)) {
    typecast_set_error(exc, ctx, msg);
  } else {
    tess_set_error_decoded(exc, obj, msg, nullptr);
  }
}

int typecast_registry_init(PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  Ref string_types = Ref::steal(PyDict_New());
  Ref binary_types = Ref::steal(PyDict_New());
  if (!string_types || !binary_types) return -1;
  if (PyModule_AddObjectRef(module, "string_types", string_types.get()) < 0 ||
      PyModule_AddObjectRef(module, "binary_types", binary_types.get()) < 0) {
    return -1;
  }
  module_string_types = string_types.get();

  for (const BuiltinCaster& entry : builtin_casters) {
    TESS_TRACE_AS("typecast_registry_init", "    initializing %s", entry.name);
    Ref caster = typecast_from_builtin(entry, dict);
    if (!caster) return -1;
    if (typecast_add_to_dict(as_typecast(caster.get()), string_types.get()) < 0) return -1;
    if (PyDict_SetItemString(dict, entry.name, caster.get()) < 0) return -1;
    // Kept for the process: the fetch path compares a column's caster with it.
    if (entry.values == binary_oids) typecast_binary = caster.new_ref();
  }

  Ref fallback = typecast_from_builtin(default_caster, dict);
  if (!fallback) return -1;
  typecast_default = fallback.release();

  const BuiltinCaster untyped_arrays[] = {
      {"UNKNOWNARRAY", untyped_array_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
      {"BOXARRAY", box_array_oids, typecast_GENERIC_ARRAY_cast, "STRING"},
  };
  Ref untyped = typecast_from_builtin(untyped_arrays[0], dict);
  Ref boxes = typecast_from_builtin(untyped_arrays[1], dict);
  if (!untyped || !boxes) return -1;
  as_typecast(boxes.get())->semicolon_delimited = true;
  untyped_array_caster = untyped.release();
  box_array_caster = boxes.release();

  for (const BuiltinCaster& entry : datetime_casters) {
    TESS_TRACE_AS("typecast_registry_init", "    initializing %s", entry.name);
    Ref caster = typecast_from_builtin(entry, dict);
    if (!caster) return -1;
    if (PyDict_SetItemString(dict, entry.name, caster.get()) < 0) return -1;
  }
  for (const BuiltinCaster& entry : opt_in_casters) {
    Ref caster = typecast_from_builtin(entry, dict);
    if (!caster) return -1;
    if (PyDict_SetItemString(dict, entry.name, caster.get()) < 0) return -1;
    // Kept for the process: binary results give bytes where this is registered.
    if (entry.values == binary_oids) typecast_bytea_bytes = caster.new_ref();
  }
  return typecast_binary_init(module);
}

}  // namespace tessera
