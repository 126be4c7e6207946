// Typecasters of binary-format result values and the choice of one per binary column.
#include "typecast/casters_binary.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "connection/connection.hpp"
#include "core/datetime_capi.hpp"
#include "errors/exceptions.hpp"
#include "pure/binary_format.hpp"
#include "typecast/casters.hpp"
#include "typecast/chunk.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr const char no_base_caster[] = "binary typecaster without a base typecaster";
constexpr const char interval_too_big[] = "interval component too big";

// The module's binary_types dict, strong, kept for the process.
PyObject* module_binary_types = nullptr;

TypecastObject* as_typecast(PyObject* o) { return reinterpret_cast<TypecastObject*>(o); }

std::string_view view_of(const char* data, Py_ssize_t length) {
  return std::string_view(data, static_cast<std::size_t>(length));
}

// Raises DataError for malformed binary data. Always returns null.
PyObject* binary_error(BinaryError error, const CastContext& ctx) {
  typecast_set_error(exc::DataError, ctx, binary_error_message(error).data());
  return nullptr;
}

// The base typecaster of the typecaster being run (which typecast_convert() has made
// the cursor's current one), borrowed; null with an exception set when there is none.
PyObject* running_base(const CastContext& ctx) {
  PyObject* running = ctx.typecaster->get();
  PyObject* base =
      running && is_typecast(running) ? as_typecast(running)->base_caster.get() : nullptr;
  if (!base || !is_typecast(base)) {
    PyErr_SetString(exc::InterfaceError, no_base_caster);
    return nullptr;
  }
  return base;
}

PyObject* binary_bool(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  bool v = false;
  if (BinaryError e = binary_read_bool(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return Py_NewRef(v ? Py_True : Py_False);
}

PyObject* binary_int2(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  std::int16_t v = 0;
  if (BinaryError e = binary_read_int2(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return PyLong_FromLong(v);
}

PyObject* binary_int4(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  std::int32_t v = 0;
  if (BinaryError e = binary_read_int4(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return PyLong_FromLong(v);
}

PyObject* binary_int8(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  std::int64_t v = 0;
  if (BinaryError e = binary_read_int8(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return PyLong_FromLongLong(v);
}

PyObject* binary_oid(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  std::uint32_t v = 0;
  if (BinaryError e = binary_read_oid(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return PyLong_FromUnsignedLong(v);
}

PyObject* binary_float4(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  float v = 0;
  if (BinaryError e = binary_read_float4(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  // The text form is the float's shortest decimal text, which the text typecaster reads
  // as a double: the same text read the same way gives the same double (not the
  // float widened, whose digits go on past the shortest text).
  std::array<char, float4_text_capacity> text;
  const std::size_t n = float4_shortest_text(v, text);
  return typecast_FLOAT_cast(text.data(), static_cast<Py_ssize_t>(n), ctx);
}

PyObject* binary_float8(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  double v = 0;
  if (BinaryError e = binary_read_float8(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  // Every NaN reads as the one the text "NaN" gives.
  if (v != v) return PyFloat_FromDouble(Py_NAN);
  return PyFloat_FromDouble(v);
}

PyObject* binary_numeric(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  NumericValue v;
  if (BinaryError e = binary_read_numeric(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  // The server's text of the value, then the text typecaster's conversion of it.
  const std::size_t n = numeric_text_length(v);
  std::array<char, 128> local;
  char* buffer = local.data();
  if (n > local.size()) {
    buffer = static_cast<char*>(PyMem_Malloc(n));
    if (!buffer) return PyErr_NoMemory();
  }
  const std::size_t written = numeric_text(v, std::span<char>(buffer, n));
  PyObject* result = typecast_DECIMAL_cast(buffer, static_cast<Py_ssize_t>(written), ctx);
  if (buffer != local.data()) PyMem_Free(buffer);
  return result;
}

// The raw bytes as `bytes`, where BYTEA_BYTES is the text typecaster of bytea.
PyObject* binary_bytea_bytes(const char* data, Py_ssize_t length, const CastContext&) {
  if (!data) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(data, length);
}

// The raw bytes, in the read-only memoryview over a chunk that the bytea text gives.
PyObject* binary_bytea(const char* data, Py_ssize_t length, const CastContext&) {
  if (!data) Py_RETURN_NONE;
  return chunk_view_filled(length,
                           [&](char* out) {
                             if (length) std::memcpy(out, data, static_cast<std::size_t>(length));
                             return length;
                           })
      .release();
}

// The max or min of a date or datetime type. New reference.
PyObject* infinity_of(PyTypeObject* type, TimeKind which) {
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                which == TimeKind::PositiveInfinity ? "max" : "min");
}

// The year the server writes for an astronomical year, negated when it writes "BC":
// year 0 is 1 BC.
int text_year(std::int64_t year) { return static_cast<int>(year > 0 ? year : year - 1); }

PyObject* binary_date(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  DateValue v;
  if (BinaryError e = binary_read_date(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  if (v.kind != TimeKind::Finite) return infinity_of(PyDateTimeAPI->DateType, v.kind);
  const CivilDate d = civil_from_days(v.days);
  return PyDate_FromDate(text_year(d.year), d.month, d.day);
}

// A time of the server: 24:00:00 reads as midnight.
PyObject* make_time(const ClockTime& c, PyObject* tzinfo) {
  return PyDateTimeAPI->Time_FromTime(c.hour == 24 ? 0 : c.hour, c.minute, c.second, c.microsecond,
                                      tzinfo, PyDateTimeAPI->TimeType);
}

PyObject* binary_time(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  TimeValue v;
  if (BinaryError e = binary_read_time(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return make_time(v.clock, Py_None);
}

PyObject* binary_timetz(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  TimeValue v;
  if (BinaryError e = binary_read_timetz(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  PyObject* factory = ctx.tzinfo_factory->get_or_none();
  Ref tzinfo = factory == Py_None ? Ref::borrow(Py_None) : typecast_make_tzinfo(factory, v.offset);
  if (!tzinfo) return nullptr;
  return make_time(v.clock, tzinfo.get());
}

PyObject* make_datetime(const TimestampValue& v, PyObject* tzinfo) {
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      text_year(v.date.year), v.date.month, v.date.day, v.clock.hour, v.clock.minute,
      v.clock.second, v.clock.microsecond, tzinfo, PyDateTimeAPI->DateTimeType);
}

PyObject* binary_timestamp(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  TimestampValue v;
  if (BinaryError e = binary_read_timestamp(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  if (v.kind != TimeKind::Finite) return infinity_of(PyDateTimeAPI->DateTimeType, v.kind);
  return make_datetime(v, Py_None);
}

// timestamptz in the binary form is UTC: aware through the cursor's tzinfo_factory at
// offset 0, naive when the factory is None.
PyObject* binary_timestamptz(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  TimestampValue v;
  if (BinaryError e = binary_read_timestamp(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  PyObject* factory = ctx.tzinfo_factory->get_or_none();
  if (v.kind != TimeKind::Finite) {
    Ref naive = Ref::steal(infinity_of(PyDateTimeAPI->DateTimeType, v.kind));
    if (!naive || factory == Py_None) return naive.release();
    // As the text typecaster gives them: the infinities are in UTC.
    return typecast_datetime_in_utc(naive.get());
  }
  Ref tzinfo = factory == Py_None ? Ref::borrow(Py_None) : typecast_make_tzinfo(factory, 0);
  if (!tzinfo) return nullptr;
  return make_datetime(v, tzinfo.get());
}

// The timedelta the text typecaster makes of the server's text of the interval: a year
// counts 365 days, a month 30, and the time keeps its own sign.
PyObject* binary_interval(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  IntervalValue v;
  if (BinaryError e = binary_read_interval(view_of(data, length), v); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  // The text of an infinite interval, and a number of 2^31 or more in the text (only
  // the days or the hours can get there), are too big for the text typecaster too.
  constexpr std::uint64_t usecs_per_hour = 3600000000ULL;
  constexpr std::uint64_t number_limit = std::uint64_t{1} << 31;
  const bool negative = v.microseconds < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v.microseconds)
                                           : static_cast<std::uint64_t>(v.microseconds);
  if (interval_is_infinite(v) || v.days == std::numeric_limits<std::int32_t>::min() ||
      magnitude / usecs_per_hour >= number_limit) {
    PyErr_SetString(PyExc_OverflowError, interval_too_big);
    return nullptr;
  }
  const std::int64_t years = v.months / 12;
  const std::int64_t months = v.months % 12;
  const std::int64_t days = years * 365 + months * 30 + v.days;
  std::int64_t seconds = static_cast<std::int64_t>(magnitude / 1000000);
  std::int64_t usecs = static_cast<std::int64_t>(magnitude % 1000000);
  if (negative) {
    seconds = -seconds;
    usecs = -usecs;
  }
  // As the text typecaster builds it: the C constructor for values well inside int,
  // the type (which raises OverflowError past timedelta) for the rest.
  constexpr long long day_limit = 999999999;
  constexpr long long part_limit = 1000000000;
  if (days >= -day_limit && days <= day_limit && seconds >= -part_limit && seconds <= part_limit) {
    return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds),
                           static_cast<int>(usecs));
  }
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), "LLL",
                               static_cast<long long>(days), static_cast<long long>(seconds),
                               static_cast<long long>(usecs));
}

PyObject* binary_raw(const char* data, Py_ssize_t length, const CastContext&) {
  if (!data) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(data, length);
}

// jsonb: the version byte checked and dropped, the text through the base typecaster
// (the column's string_types one). NULL goes to it too, as in the text path.
PyObject* binary_jsonb(const char* data, Py_ssize_t length, const CastContext& ctx) {
  PyObject* base = running_base(ctx);
  if (!base) return nullptr;
  if (!data) return typecast_convert(base, nullptr, 0, ctx);
  std::string_view text;
  if (BinaryError e = binary_read_jsonb(view_of(data, length), text); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  return typecast_convert(base, text.data(), static_cast<Py_ssize_t>(text.size()), ctx);
}

// "char": one byte, written in the text form as the server's charout writes it (no
// byte for 0; from version 15 on, a byte with the high bit set as a backslash and three
// octal digits), then through the base typecaster.
PyObject* binary_char(const char* data, Py_ssize_t length, const CastContext& ctx) {
  PyObject* base = running_base(ctx);
  if (!base) return nullptr;
  if (!data) return typecast_convert(base, nullptr, 0, ctx);
  if (length != 1)
    return binary_error(length < 1 ? BinaryError::Short : BinaryError::Trailing, ctx);
  constexpr int octal_output_version = 150000;
  const auto byte = static_cast<unsigned char>(data[0]);
  const ConnectionObject* conn = ctx.conn();
  char text[4];
  Py_ssize_t n = 0;
  if (byte == 0) {
    n = 0;
  } else if (byte >= 0x80 && conn && conn->server_version >= octal_output_version) {
    text[0] = '\\';
    text[1] = static_cast<char>('0' + (byte >> 6));
    text[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    text[3] = static_cast<char>('0' + (byte & 7));
    n = 4;
  } else {
    text[0] = static_cast<char>(byte);
    n = 1;
  }
  return typecast_convert(base, text, n, ctx);
}

// A Python typecaster of binary_types: called with the raw bytes (None for NULL) and the
// cursor, with the cursor's `typecaster` set to it.
PyObject* binary_python(const char* data, Py_ssize_t length, const CastContext& ctx) {
  PyObject* base = running_base(ctx);
  if (!base) return nullptr;
  PyObject* function = as_typecast(base)->py_cast.get();
  if (!function) {
    PyErr_SetString(exc::InterfaceError, no_base_caster);
    return nullptr;
  }
  Ref value = data ? Ref::steal(PyBytes_FromStringAndSize(data, length)) : Ref::borrow(Py_None);
  if (!value) return nullptr;
  Ref keep = Ref::borrow(base);
  Ref saved = std::move(*ctx.typecaster);
  *ctx.typecaster = Ref::borrow(base);
  PyObject* result = PyObject_CallFunctionObjArgs(function, value.get(), ctx.cursor, nullptr);
  *ctx.typecaster = std::move(saved);
  return result;
}

// One level of an array: `dims[level]` items, lists of the next level or, at the last,
// the elements converted in order. New reference.
// Element conversions that run no Python code of the user's (no tzinfo_factory, no
// Python typecaster): nothing can see the cursor's `typecaster` while they run, so the
// array calls them without making the element typecaster the current one.
bool runs_no_user_code(TypecastFunction cast) {
  return cast == binary_bool || cast == binary_int2 || cast == binary_int4 || cast == binary_int8 ||
         cast == binary_oid || cast == binary_float4 || cast == binary_float8 ||
         cast == binary_bytea || cast == binary_bytea_bytes || cast == binary_date ||
         cast == binary_time || cast == binary_timestamp || cast == binary_interval ||
         cast == typecast_STRING_cast;
}

PyObject* build_level(const ArrayValue& array, int level, ArrayElements& elements,
                      PyObject* element_caster, TypecastFunction direct, const CastContext& ctx) {
  const auto n = static_cast<Py_ssize_t>(array.dims[static_cast<std::size_t>(level)]);
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return nullptr;
  const bool last = level == array.ndim - 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = nullptr;
    if (!last) {
      item = build_level(array, level + 1, elements, element_caster, direct, ctx);
    } else {
      std::string_view value;
      bool is_null = false;
      // binary_read_array has walked the same elements: there is one more.
      if (!elements.next(value, is_null)) return binary_error(BinaryError::Short, ctx);
      const char* bytes = is_null ? nullptr : (value.data() ? value.data() : "");
      const auto size = static_cast<Py_ssize_t>(value.size());
      item = direct ? direct(bytes, size, ctx) : typecast_convert(element_caster, bytes, size, ctx);
    }
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), i, item);
  }
  return list.release();
}

// Arrays: nested lists as the text typecaster gives them (the lower bounds are not
// kept; an empty array is an empty list), each element through the base typecaster.
PyObject* binary_array(const char* data, Py_ssize_t length, const CastContext& ctx) {
  if (!data) Py_RETURN_NONE;
  PyObject* base = running_base(ctx);
  if (!base) return nullptr;
  // Each element conversion swaps the cursor's typecaster; this one stays ours.
  Ref element = Ref::borrow(base);
  ArrayValue array;
  if (BinaryError e = binary_read_array(view_of(data, length), array); e != BinaryError::None) {
    return binary_error(e, ctx);
  }
  if (array.count == 0) return PyList_New(0);
  ArrayElements elements(array.elements);
  const TypecastFunction cast = as_typecast(base)->c_cast;
  const TypecastFunction direct = cast && runs_no_user_code(cast) ? cast : nullptr;
  return build_level(array, 0, elements, element.get(), direct, ctx);
}

// The built-in binary forms of scalar types.
struct BinaryScalar {
  Oid oid;
  const char* name;
  TypecastFunction cast;
};

constexpr BinaryScalar binary_scalars[] = {
    {16, "BINARY_BOOLEAN", binary_bool},
    {17, "BINARY_BYTEA", binary_bytea},
    {20, "BINARY_INT8", binary_int8},
    {21, "BINARY_INT2", binary_int2},
    {23, "BINARY_INT4", binary_int4},
    {26, "BINARY_OID", binary_oid},
    {700, "BINARY_FLOAT4", binary_float4},
    {701, "BINARY_FLOAT8", binary_float8},
    {1700, "BINARY_NUMERIC", binary_numeric},
    {1082, "BINARY_DATE", binary_date},
    {1083, "BINARY_TIME", binary_time},
    {1266, "BINARY_TIMETZ", binary_timetz},
    {1114, "BINARY_TIMESTAMP", binary_timestamp},
    {1184, "BINARY_TIMESTAMPTZ", binary_timestamptz},
    {1186, "BINARY_INTERVAL", binary_interval},
};

// Their typecasters, in the order of binary_scalars; strong, kept for the process.
std::array<PyObject*, std::size(binary_scalars)> scalar_casters{};
// Raw bytes, for types without a binary form.
PyObject* raw_caster = nullptr;
// bytea as bytes, for a cursor whose text typecaster of bytea is BYTEA_BYTES.
PyObject* bytea_bytes_caster = nullptr;

constexpr Oid bytea_oid = 17;
constexpr Oid jsonb_oid = 3802;
constexpr Oid char_oid = 18;

// Types whose binary form is their text in the client encoding.
bool text_like(Oid oid) {
  switch (oid) {
    case 19:    // name
    case 25:    // text
    case 114:   // json
    case 142:   // xml
    case 705:   // unknown
    case 1042:  // bpchar
    case 1043:  // varchar
      return true;
    default:
      return false;
  }
}

// The element type of the built-in array types whose elements have a binary form; 0
// for any other type.
Oid array_element(Oid oid) {
  switch (oid) {
    case 1000:
      return 16;
    case 1001:
      return 17;
    case 1002:
      return 18;
    case 1003:
      return 19;
    case 1005:
      return 21;
    case 1007:
      return 23;
    case 1016:
      return 20;
    case 1028:
      return 26;
    case 1021:
      return 700;
    case 1022:
      return 701;
    case 1231:
      return 1700;
    case 1009:
      return 25;
    case 1014:
      return 1042;
    case 1015:
      return 1043;
    case 199:
      return 114;
    case 143:
      return 142;
    case 3807:
      return jsonb_oid;
    case 1182:
      return 1082;
    case 1183:
      return 1083;
    case 1270:
      return 1266;
    case 1115:
      return 1114;
    case 1185:
      return 1184;
    case 1187:
      return 1186;
    default:
      return 0;
  }
}

PyObject* builtin_scalar(Oid oid) {
  for (std::size_t i = 0; i < std::size(binary_scalars); ++i) {
    if (binary_scalars[i].oid == oid) return scalar_casters[i];
  }
  return nullptr;
}

// A plain dict lookup that raises nothing; anything but a dict, and anything but a
// typecaster found in it, holds nothing. Borrowed.
PyObject* lookup_binary(PyObject* dict, PyObject* key) {
  if (!dict || !PyDict_Check(dict)) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (!found && PyErr_Occurred()) PyErr_Clear();
  return found && is_typecast(found) ? found : nullptr;
}

// A typecaster named and valued as `like` (borrowed), running `cast` over `base`. New
// reference.
Ref wrapper(PyObject* like, TypecastFunction cast, PyObject* base) {
  TypecastObject* model = as_typecast(like);
  Ref caster = typecast_create(model->name.get(), model->values.get(), nullptr, base);
  if (caster) as_typecast(caster.get())->c_cast = cast;
  return caster;
}

// A new typecaster of one OID with `cast` over `base`. New reference.
Ref oid_wrapper(const char* name, Oid oid, TypecastFunction cast, PyObject* base) {
  Ref text = Ref::steal(PyUnicode_FromString(name));
  Ref values = Ref::steal(Py_BuildValue("(k)", static_cast<unsigned long>(oid)));
  if (!text || !values) return Ref();
  Ref caster = typecast_create(text.get(), values.get(), nullptr, base);
  if (caster) as_typecast(caster.get())->c_cast = cast;
  return caster;
}

}  // namespace

Ref curs_get_binary_cast(const CastContext& ctx, Oid oid) {
  Ref key = Ref::steal(PyLong_FromUnsignedLong(oid));
  if (!key) return key;
  PyObject* user = lookup_binary(ctx.binary_types->get(), key.get());
  if (!user) {
    if (ConnectionObject* conn = ctx.conn())
      user = lookup_binary(conn->binary_types.get(), key.get());
  }
  if (!user) user = lookup_binary(module_binary_types, key.get());
  if (user) {
    if (as_typecast(user)->c_cast) return Ref::borrow(user);
    return wrapper(user, binary_python, user);
  }
  if (oid == bytea_oid && curs_get_cast(ctx, key.get()) == typecast_bytea_bytes) {
    return Ref::borrow(bytea_bytes_caster);
  }
  if (PyObject* builtin = builtin_scalar(oid)) return Ref::borrow(builtin);
  if (Oid element_oid = array_element(oid)) {
    Ref element = curs_get_binary_cast(ctx, element_oid);
    if (!element) return element;
    return oid_wrapper("BINARY_ARRAY", oid, binary_array, element.get());
  }
  if (text_like(oid)) return Ref::borrow(curs_get_cast(ctx, key.get()));
  if (oid == char_oid) {
    return oid_wrapper("BINARY_CHAR", oid, binary_char, curs_get_cast(ctx, key.get()));
  }
  if (oid == jsonb_oid) {
    return oid_wrapper("BINARY_JSONB", oid, binary_jsonb, curs_get_cast(ctx, key.get()));
  }
  return Ref::borrow(raw_caster);
}

int typecast_binary_init(PyObject* module) {
  module_binary_types = PyObject_GetAttrString(module, "binary_types");
  if (!module_binary_types) return -1;
  for (std::size_t i = 0; i < std::size(binary_scalars); ++i) {
    Ref caster =
        oid_wrapper(binary_scalars[i].name, binary_scalars[i].oid, binary_scalars[i].cast, nullptr);
    if (!caster) return -1;
    scalar_casters[i] = caster.release();
  }
  Ref raw = Ref::steal(PyUnicode_FromString("BINARY_RAW"));
  Ref no_values = Ref::steal(PyTuple_New(0));
  if (!raw || !no_values) return -1;
  Ref caster = typecast_create(raw.get(), no_values.get(), nullptr, nullptr);
  if (!caster) return -1;
  as_typecast(caster.get())->c_cast = binary_raw;
  raw_caster = caster.release();
  Ref bytes_caster = oid_wrapper("BINARY_BYTEA_BYTES", bytea_oid, binary_bytea_bytes, nullptr);
  if (!bytes_caster) return -1;
  bytea_bytes_caster = bytes_caster.release();
  return 0;
}

}  // namespace tessera
