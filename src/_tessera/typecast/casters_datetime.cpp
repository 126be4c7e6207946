// Conversions of date, time, timestamp and interval texts into datetime objects.
#include <Python.h>

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "core/datetime_capi.hpp"
#include "core/text.hpp"
#include "errors/exceptions.hpp"
#include "pure/parse_datetime.hpp"
#include "typecast/casters.hpp"

namespace tessera {

namespace {

// datetime.timezone objects per offset. They are immutable, so they are shared when the
// factory is datetime.timezone itself; any other factory is called for every value. A
// few slots are enough: a result rarely holds more than a handful of offsets.
struct CachedZone {
  int offset;
  PyObject* zone;  // strong, kept for the process
};
std::array<CachedZone, 32> zone_cache{};
std::size_t zones_cached = 0;

}  // namespace

Ref typecast_make_tzinfo(PyObject* factory, int offset) {
  const bool cacheable = factory == reinterpret_cast<PyObject*>(Py_TYPE(PyDateTime_TimeZone_UTC)) &&
                         PyInterpreterState_Get() == PyInterpreterState_Main();
  if (cacheable) {
    for (std::size_t i = 0; i < zones_cached; ++i) {
      if (zone_cache[i].offset == offset) return Ref::borrow(zone_cache[i].zone);
    }
  }
  Ref delta = Ref::steal(PyDelta_FromDSU(0, offset, 0));
  if (!delta) return delta;
  Ref zone = Ref::steal(PyObject_CallOneArg(factory, delta.get()));
  if (zone && cacheable && zones_cached < zone_cache.size()) {
    zone_cache[zones_cached++] = {offset, zone.new_ref()};
  }
  return zone;
}

namespace {

constexpr const char bad_date[] = "unable to parse date";
constexpr const char bad_time[] = "unable to parse time";
constexpr const char iso_interval[] = "iso_8601 intervalstyle currently not supported";
constexpr const char bad_interval[] = "unable to parse interval";
constexpr const char interval_too_big[] = "interval component too big";
constexpr const char not_microseconds[] = "expected number of microseconds, got %s";

std::string_view view_of(const char* text, Py_ssize_t length) {
  return std::string_view(text, static_cast<std::size_t>(length));
}

// The cursor's tzinfo_factory, borrowed; None when unset.
PyObject* tz_factory(const CastContext& ctx) { return ctx.tzinfo_factory->get_or_none(); }

// The time zone of a parsed time: None without an offset or with a None factory.
Ref time_tzinfo(const TimeFields& t, const CastContext& ctx) {
  PyObject* factory = tz_factory(ctx);
  if (t.fields >= 5 && factory != Py_None) return typecast_make_tzinfo(factory, t.offset);
  return Ref::borrow(Py_None);
}

bool usable_time(const TimeFields& t) { return t.fields >= 3 && t.fields <= 6 && !t.overflow; }

// A leap second becomes second 0 of the next minute. A minute that cannot take the carry
// is out of range anyway and is left for the constructor to refuse.
void carry_leap_second(TimeFields& t) {
  if (t.second > 59) {
    t.second -= 60;
    if (t.minute < INT_MAX) ++t.minute;
  }
}

// The max or min of a date or datetime type. New reference.
Ref infinity_of(PyTypeObject* type, Infinity which) {
  return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                           which == Infinity::Positive ? "max" : "min"));
}

// Parses a timestamp text and builds the datetime; the infinities are handled by the
// callers. New reference.
PyObject* typecast_datetime_build(const char* text, Py_ssize_t length, const CastContext& ctx) {
  const DateFields d = parse_date(view_of(text, length));
  if (d.fields != 3 || d.overflow) {
    typecast_set_error(exc::DataError, ctx, bad_date);
    return nullptr;
  }
  TimeFields t;
  Ref tzinfo = Ref::borrow(Py_None);
  if (!d.rest.empty()) {
    t = parse_time(d.rest);
    if (!usable_time(t)) {
      typecast_set_error(exc::DataError, ctx, bad_time);
      return nullptr;
    }
    carry_leap_second(t);
    tzinfo = time_tzinfo(t, ctx);
    if (!tzinfo) return nullptr;
  }
  return PyDateTimeAPI->DateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute, t.second,
                                                 t.microsecond, tzinfo.get(),
                                                 PyDateTimeAPI->DateTimeType);
}

// A timedelta of the microseconds the whole text counts. New reference.
PyObject* interval_from_usecs(const char* text, Py_ssize_t length) {
  // PyLong_FromString reads a C string: the text is copied so that nothing past its
  // length is read.
  char* copy = static_cast<char*>(PyMem_Malloc(static_cast<std::size_t>(length) + 1));
  if (!copy) return PyErr_NoMemory();
  std::memcpy(copy, text, static_cast<std::size_t>(length));
  copy[length] = '\0';
  char* end = nullptr;
  Ref number = Ref::steal(PyLong_FromString(copy, &end, 0));
  if (number && end != copy + length) {
    PyErr_Format(PyExc_ValueError, not_microseconds, copy);
    number.reset();
  }
  PyMem_Free(copy);
  if (!number) return nullptr;
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), "iiO", 0, 0,
                               number.get());
}

}  // namespace

PyObject* typecast_PYDATE_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  const std::string_view value = view_of(text, length);
  if (Infinity inf = parse_infinity(value); inf != Infinity::Finite) {
    return infinity_of(PyDateTimeAPI->DateType, inf).release();
  }
  const DateFields d = parse_date(value);
  if (d.fields != 3 || d.overflow) {
    typecast_set_error(exc::DataError, ctx, bad_date);
    return nullptr;
  }
  return PyDate_FromDate(d.year, d.month, d.day);
}

PyObject* typecast_PYTIME_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  TimeFields t = parse_time(view_of(text, length));
  if (!usable_time(t)) {
    typecast_set_error(exc::DataError, ctx, bad_time);
    return nullptr;
  }
  carry_leap_second(t);
  Ref tzinfo = time_tzinfo(t, ctx);
  if (!tzinfo) return nullptr;
  return PyDateTimeAPI->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, tzinfo.get(),
                                      PyDateTimeAPI->TimeType);
}

PyObject* typecast_PYDATETIME_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  if (Infinity inf = parse_infinity(view_of(text, length)); inf != Infinity::Finite) {
    return infinity_of(PyDateTimeAPI->DateTimeType, inf).release();
  }
  return typecast_datetime_build(text, length, ctx);
}

PyObject* typecast_PYDATETIMETZ_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  if (Infinity inf = parse_infinity(view_of(text, length)); inf != Infinity::Finite) {
    Ref naive = infinity_of(PyDateTimeAPI->DateTimeType, inf);
    if (!naive || tz_factory(ctx) == Py_None) return naive.release();
    // An aware result is what a timestamptz column gives; the infinities are in UTC.
    return typecast_datetime_in_utc(naive.get());
  }
  return typecast_datetime_build(text, length, ctx);
}

PyObject* typecast_datetime_in_utc(PyObject* naive) {
  Ref replace = Ref::steal(PyObject_GetAttrString(naive, "replace"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!replace || !args || !kwargs ||
      PyDict_SetItemString(kwargs.get(), "tzinfo", PyDateTime_TimeZone_UTC) < 0) {
    return nullptr;
  }
  return PyObject_Call(replace.get(), args.get(), kwargs.get());
}

PyObject* typecast_PYINTERVAL_cast(const char* text, Py_ssize_t length, const CastContext& ctx) {
  if (!text) Py_RETURN_NONE;
  const IntervalParts parts = parse_interval(view_of(text, length));
  switch (parts.status) {
    case IntervalStatus::Ok:
      break;
    case IntervalStatus::Microseconds:
      return interval_from_usecs(text, length);
    case IntervalStatus::TooBig: {
      PyObject* usecs = interval_from_usecs(text, length);
      if (usecs) return usecs;
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, interval_too_big);
      return nullptr;
    }
    case IntervalStatus::IsoStyle:
      typecast_set_error(exc::NotSupportedError, ctx, iso_interval);
      return nullptr;
    case IntervalStatus::Malformed:
      typecast_set_error(exc::DataError, ctx, bad_interval);
      return nullptr;
  }
  // The C constructor takes ints and normalises in ints: only values well inside that
  // range go through it, the rest through the type, which raises OverflowError when the
  // total is beyond timedelta.
  constexpr long long day_limit = 999999999;
  constexpr long long part_limit = 1000000000;
  if (parts.days >= -day_limit && parts.days <= day_limit && parts.seconds >= -part_limit &&
      parts.seconds <= part_limit && parts.microseconds >= -part_limit &&
      parts.microseconds <= part_limit) {
    return PyDelta_FromDSU(static_cast<int>(parts.days), static_cast<int>(parts.seconds),
                           static_cast<int>(parts.microseconds));
  }
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), "LLL",
                               static_cast<long long>(parts.days),
                               static_cast<long long>(parts.seconds),
                               static_cast<long long>(parts.microseconds));
}

}  // namespace tessera
