// The date/time wrapper adapter and the DB-API date/time constructors built on it.
#include "adapters/datetime_adapter.hpp"

#include <structmember.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "adapters/isqlquote.hpp"
#include "core/boundary.hpp"
#include "core/datetime_capi.hpp"
#include "core/owned_fields.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/type_ready.hpp"
#include "errors/error_type.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

PyTypeObject DateTimeWrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr const char localtime_failed[] = "failed localtime call";
constexpr const char seconds_out_of_range[] = "seconds out of range";
constexpr const char no_keywords[] = "datetime() takes no keyword arguments";
constexpr const char unknown_code[] = "unknown date/time type code: %d";
constexpr const char not_an_interval[] = "can't render %.200s as an interval";
constexpr const char unquotable_text[] = "date/time text cannot be written as an SQL literal: %R";

struct DateTimeWrapperObject {
  PyObject_HEAD
  Ref adapted;
  int type;  // one of DateTimeCode, or whatever the constructor was given
};

using WrapperFields = OwnedFields<DateTimeWrapperObject, &DateTimeWrapperObject::adapted>;

static_assert(sizeof(int) == 4, "the type code is a 32-bit integer");

DateTimeWrapperObject* as_wrapper(PyObject* o) {
  return reinterpret_cast<DateTimeWrapperObject*>(o);
}

// 1 when the value's tzinfo is set, 0 when it is None, -1 with the attribute's error.
int has_tzinfo(PyObject* value) {
  Ref tzinfo = Ref::steal(PyObject_GetAttrString(value, "tzinfo"));
  if (!tzinfo) return -1;
  return tzinfo.get() != Py_None;
}

// "'<isoformat>'<cast>". The standard types only ever write digits, signs, colons, a
// dot and 'T' here, but a subclass may override isoformat(): text that could end the
// literal early (a quote, a backslash when the server reads escapes) or cut the query
// short (NUL) is refused rather than pasted into the statement.
Ref render_iso(PyObject* value, const char* cast) {
  Ref iso = tess_ensure_bytes(Ref::steal(PyObject_CallMethod(value, "isoformat", nullptr)));
  if (!iso) return iso;
  const char* text = PyBytes_AS_STRING(iso.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(iso.get());
  for (Py_ssize_t i = 0; i < len; ++i) {
    if (text[i] == '\'' || text[i] == '\\' || text[i] == '\0') {
      PyErr_Format(PyExc_ValueError, unquotable_text, iso.get());
      return Ref();
    }
  }

  const Py_ssize_t cast_len = static_cast<Py_ssize_t>(std::strlen(cast));
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, len + 2 + cast_len));
  if (!out) return out;
  char* p = PyBytes_AS_STRING(out.get());
  *p++ = '\'';
  std::memcpy(p, text, static_cast<size_t>(len));
  p += len;
  *p++ = '\'';
  std::memcpy(p, cast, static_cast<size_t>(cast_len));
  return out;
}

// The timedelta's normalised fields: days keeps the sign, seconds and microseconds are
// never negative, so minus one hour is "-1 days 82800.000000 seconds".
Ref render_interval(PyObject* value) {
  // The fields are read straight out of the object: anything but a timedelta would
  // be read as garbage.
  if (!PyDelta_Check(value)) {
    PyErr_Format(PyExc_TypeError, not_an_interval, Py_TYPE(value)->tp_name);
    return Ref();
  }
  char buffer[80];
  const int n = std::snprintf(buffer, sizeof(buffer), "'%d days %d.%06d seconds'::interval",
                              PyDateTime_DELTA_GET_DAYS(value), PyDateTime_DELTA_GET_SECONDS(value),
                              PyDateTime_DELTA_GET_MICROSECONDS(value));
  return Ref::steal(PyBytes_FromStringAndSize(buffer, n));
}

PyObject* wrapper_getquoted(PyObject* obj, PyObject*) {
  DateTimeWrapperObject* self = as_wrapper(obj);
  // Empty only after the collector has cleared the record.
  PyObject* value = self->adapted ? self->adapted.get() : Py_None;
  const int code = self->type;
  if (code > kTimestampCode) return render_interval(value).release();

  const char* cast = nullptr;
  switch (code) {
    case kTimeCode:
    case kTimestampCode: {
      const int aware = has_tzinfo(value);
      if (aware < 0) return nullptr;
      if (code == kTimeCode) {
        cast = aware ? "::timetz" : "::time";
      } else {
        cast = aware ? "::timestamptz" : "::timestamp";
      }
      break;
    }
    case kDateCode:
      cast = "::date";
      break;
    default:
      // Only the constructor's default (or a caller's own negative code) lands here:
      // no literal type goes with it.
      PyErr_Format(PyExc_ValueError, unknown_code, code);
      return nullptr;
  }
  return render_iso(value, cast).release();
}

PyObject* wrapper_str(PyObject* obj) {
  return tess_ensure_text(Ref::steal(wrapper_getquoted(obj, nullptr))).release();
}

PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  DateTimeWrapperObject* self = as_wrapper(obj);
  WrapperFields::begin(self);
  // A subclass whose __init__ skips ours still holds a value getquoted() can read.
  self->adapted = Ref::borrow(Py_None);
  self->type = -1;
  return obj;
}

int wrapper_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyErr_SetString(PyExc_TypeError, no_keywords);
    return -1;
  }
  PyObject* value;
  int type = -1;
  if (!PyArg_ParseTuple(args, "O|i", &value, &type)) return -1;
  DateTimeWrapperObject* self = as_wrapper(obj);
  self->adapted = Ref::borrow(value);
  self->type = type;
  return 0;
}

PyMemberDef wrapper_members[] = {
    {"adapted", T_OBJECT, offsetof(DateTimeWrapperObject, adapted), READONLY,
     "The adapted date, time, datetime or timedelta."},
    {"type", T_INT, offsetof(DateTimeWrapperObject, type), READONLY,
     "The kind of value the wrapper quotes (a date/time type code)."},
    {nullptr},
};

PyMethodDef wrapper_methods[] = {
    {"getquoted", TESS_METH(wrapper_getquoted), METH_NOARGS,
     "getquoted($self, /)\n--\n\n"
     "getquoted() -> wrapped object value as SQL date/time"},
    {"__conform__", TESS_METH(adapter_conform), METH_VARARGS,
     "__conform__($self, proto, /)\n--\n\n"
     "Return self when asked for the ISQLQuote protocol, else None."},
    {nullptr},
};

// A new wrapper around `value` (borrowed; empty when its construction failed).
PyObject* wrap(const Ref& value, int code) {
  if (!value) return nullptr;
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(&DateTimeWrapperType), "Oi", value.get(),
                               code);
}

struct SplitSeconds {
  int whole;
  int micro;
};

// Whole seconds and rounded microseconds of `seconds`. A value a hair below a whole
// second (30.9999999) rounds to 1000000 microseconds: that is the next second, which
// is what gets passed on, so the time constructor is not handed a field it refuses.
// The carry stops there; a 60 it makes is the constructor's to reject. Returns false
// with ValueError when the seconds are not a finite number the fields can hold.
bool split_seconds(double seconds, SplitSeconds* out) {
  if (!std::isfinite(seconds) || seconds < INT_MIN || seconds >= INT_MAX) {
    PyErr_SetString(PyExc_ValueError, seconds_out_of_range);
    return false;
  }
  const double whole = std::floor(seconds);
  // std::round takes halves away from zero; the fraction is never negative.
  out->whole = static_cast<int>(whole);
  out->micro = static_cast<int>(std::round((seconds - whole) * 1000000.0));
  if (out->micro == 1000000) {
    out->whole += 1;
    out->micro = 0;
  }
  return true;
}

struct LocalTicks {
  struct tm tm;
  int micro;
};

// The broken-down local time of `ticks` (seconds since the epoch) and, when `rounded`,
// its microseconds. The rounding is done before the conversion, so a fraction that
// rounds up to a whole second moves the time on by one second (across minutes, days and
// zone changes alike) instead of giving a field out of range. Without it the fraction
// is dropped: the date of an instant is the day it falls in. Ticks that no time_t can
// hold fail like the conversion itself: InterfaceError, false returned.
bool local_ticks(double ticks, bool rounded, LocalTicks* out) {
  // The limit is 2**63 exactly as a double; every double below it converts safely.
  constexpr double limit = static_cast<double>(std::numeric_limits<time_t>::max());
  if (!std::isfinite(ticks) || ticks < -limit || ticks >= limit) {
    tess_set_error_decoded(exc::InterfaceError, nullptr, localtime_failed, nullptr);
    return false;
  }
  const double whole = std::floor(ticks);
  time_t t = static_cast<time_t>(whole);
  out->micro = 0;
  if (rounded) {
    out->micro = static_cast<int>(std::round((ticks - whole) * 1000000.0));
    if (out->micro == 1000000) {
      t += 1;
      out->micro = 0;
    }
  }
  if (!localtime_r(&t, &out->tm)) {
    tess_set_error_decoded(exc::InterfaceError, nullptr, localtime_failed, nullptr);
    return false;
  }
  return true;
}

// The fixed-offset zone in force at `tm`, named as the system names it: the same zone
// datetime.astimezone() attaches for local time. New reference.
Ref local_zone(const struct tm& tm) {
  Ref offset = Ref::steal(PyDelta_FromDSU(0, static_cast<int>(tm.tm_gmtoff), 0));
  if (!offset) return offset;
  if (!tm.tm_zone) return Ref::steal(PyTimeZone_FromOffset(offset.get()));
  Ref name = Ref::steal(PyUnicode_DecodeLocale(tm.tm_zone, nullptr));
  if (!name) return name;
  return Ref::steal(PyTimeZone_FromOffsetAndName(offset.get(), name.get()));
}

PyObject* date_type() { return reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType); }
PyObject* time_type() { return reinterpret_cast<PyObject*>(PyDateTimeAPI->TimeType); }
PyObject* datetime_type() { return reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType); }

// The DateFromPy family: the argument, checked to be an instance of `type`, wrapped.
PyObject* wrap_checked(PyObject* args, PyTypeObject* type, int code) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O!", type, &value)) return nullptr;
  return wrap(Ref::borrow(value), code);
}

}  // namespace

PyObject* tess_date(PyObject*, PyObject* args) {
  int year, month, day;
  if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
  return wrap(Ref::steal(PyObject_CallFunction(date_type(), "iii", year, month, day)), kDateCode);
}

PyObject* tess_time(PyObject*, PyObject* args) {
  int hours, minutes;
  double seconds;
  PyObject* tzinfo = nullptr;
  if (!PyArg_ParseTuple(args, "iid|O", &hours, &minutes, &seconds, &tzinfo)) return nullptr;
  SplitSeconds s{};
  if (!split_seconds(seconds, &s)) return nullptr;
  // A tzinfo given explicitly is passed on even when it is None.
  Ref value = Ref::steal(
      tzinfo ? PyObject_CallFunction(time_type(), "iiiiO", hours, minutes, s.whole, s.micro, tzinfo)
             : PyObject_CallFunction(time_type(), "iiii", hours, minutes, s.whole, s.micro));
  return wrap(value, kTimeCode);
}

PyObject* tess_timestamp(PyObject*, PyObject* args) {
  int year, month, day, hours = 0, minutes = 0;
  double seconds = 0.0;
  PyObject* tzinfo = nullptr;
  if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hours, &minutes, &seconds,
                        &tzinfo)) {
    return nullptr;
  }
  SplitSeconds s{};
  if (!split_seconds(seconds, &s)) return nullptr;
  Ref value =
      Ref::steal(tzinfo ? PyObject_CallFunction(datetime_type(), "iiiiiiiO", year, month, day,
                                                hours, minutes, s.whole, s.micro, tzinfo)
                        : PyObject_CallFunction(datetime_type(), "iiiiiii", year, month, day, hours,
                                                minutes, s.whole, s.micro));
  return wrap(value, kTimestampCode);
}

PyObject* tess_date_from_ticks(PyObject*, PyObject* args) {
  double ticks;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  LocalTicks local{};
  if (!local_ticks(ticks, false, &local)) return nullptr;
  const struct tm& tm = local.tm;
  return wrap(Ref::steal(PyObject_CallFunction(date_type(), "iii", tm.tm_year + 1900, tm.tm_mon + 1,
                                               tm.tm_mday)),
              kDateCode);
}

PyObject* tess_time_from_ticks(PyObject*, PyObject* args) {
  double ticks;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  LocalTicks local{};
  if (!local_ticks(ticks, true, &local)) return nullptr;
  const struct tm& tm = local.tm;
  return wrap(Ref::steal(PyObject_CallFunction(time_type(), "iiii", tm.tm_hour, tm.tm_min,
                                               tm.tm_sec, local.micro)),
              kTimeCode);
}

PyObject* tess_timestamp_from_ticks(PyObject*, PyObject* args) {
  double ticks;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  LocalTicks local{};
  if (!local_ticks(ticks, true, &local)) return nullptr;
  const struct tm& tm = local.tm;
  // The zone comes from the same conversion as the wall time. Building the naive
  // local time first and asking astimezone() for its zone would guess wrong in the
  // hour that repeats when the clocks go back: the naive time cannot tell which of
  // the two instants it was.
  Ref zone = local_zone(tm);
  if (!zone) return nullptr;
  return wrap(Ref::steal(PyObject_CallFunction(datetime_type(), "iiiiiiiO", tm.tm_year + 1900,
                                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                               tm.tm_sec, local.micro, zone.get())),
              kTimestampCode);
}

PyObject* tess_date_from_py(PyObject*, PyObject* args) {
  return wrap_checked(args, PyDateTimeAPI->DateType, kDateCode);
}

PyObject* tess_time_from_py(PyObject*, PyObject* args) {
  return wrap_checked(args, PyDateTimeAPI->TimeType, kTimeCode);
}

PyObject* tess_timestamp_from_py(PyObject*, PyObject* args) {
  return wrap_checked(args, PyDateTimeAPI->DateTimeType, kTimestampCode);
}

PyObject* tess_interval_from_py(PyObject*, PyObject* args) {
  return wrap_checked(args, PyDateTimeAPI->DeltaType, kIntervalCode);
}

int datetime_wrapper_type_ready() {
  PyTypeObject& t = DateTimeWrapperType;
  t.tp_new = TESS_SLOT(wrapper_new);
  t.tp_init = TESS_SLOT(wrapper_init);
  t.tp_str = TESS_SLOT(wrapper_str);
  return ready_type<WrapperFields>(
      t, {.name = "tessera2._tessera.datetime",
          .doc = "datetime(obj, type=-1, /)\n--\n\n"
                 "datetime(datetime, type) -> new datetime wrapper object",
          .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
          .methods = wrapper_methods,
          .members = wrapper_members});
}

namespace {

// The literal of an exact date, time or datetime written here, field by field, as
// isoformat() writes them: "YYYY-MM-DD", "HH:MM:SS" with ".ffffff" only when there are
// microseconds, 'T' between date and time, then the UTC offset. Only a zone of the
// built-in fixed-offset type is read here (that type cannot be subclassed, so its
// utcoffset() is always its own); any other tzinfo runs Python code of its own and
// goes through isoformat() itself.
class IsoWriter {
 public:
  IsoWriter() { put('\''); }
  void digits(int value, int width) {
    char* end = p_ + width;
    for (char* q = end; q != p_;) {
      *--q = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p_ = end;
  }
  void put(char c) { *p_++ = c; }
  void text(const char* s) {
    while (*s) *p_++ = *s++;
  }
  void date(int year, int month, int day) {
    digits(year, 4);
    put('-');
    digits(month, 2);
    put('-');
    digits(day, 2);
  }
  void time(int hour, int minute, int second, int micro) {
    digits(hour, 2);
    put(':');
    digits(minute, 2);
    put(':');
    digits(second, 2);
    if (micro) {
      put('.');
      digits(micro, 6);
    }
  }
  // "+HH:MM", with ":SS" when the offset has seconds and ".ffffff" when it has
  // microseconds; the sign is taken before the fields, which are then of its size.
  void offset(PyObject* delta) {
    long long micros = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 +
                        PyDateTime_DELTA_GET_SECONDS(delta)) *
                           1000000 +
                       PyDateTime_DELTA_GET_MICROSECONDS(delta);
    put(micros < 0 ? '-' : '+');
    if (micros < 0) micros = -micros;
    const int micro = static_cast<int>(micros % 1000000);
    const long long seconds = micros / 1000000;
    digits(static_cast<int>(seconds / 3600), 2);
    put(':');
    digits(static_cast<int>(seconds / 60 % 60), 2);
    if (micro || seconds % 60) {
      put(':');
      digits(static_cast<int>(seconds % 60), 2);
    }
    if (micro) {
      put('.');
      digits(micro, 6);
    }
  }
  Ref finish() const {
    return Ref::steal(PyBytes_FromStringAndSize(buffer_, static_cast<Py_ssize_t>(p_ - buffer_)));
  }

 private:
  // A quote, date (10), 'T', time (15), offset (16) and "'::timestamptz" (14) fit.
  char buffer_[80];
  char* p_ = buffer_;
};

// Whether `tz` (null or None meaning naive) is a zone IsoWriter reads itself.
bool fixed_zone(PyObject* tz) {
  return !tz || tz == Py_None || Py_IS_TYPE(tz, Py_TYPE(PyDateTime_TimeZone_UTC));
}

// Writes the offset of the fixed-offset zone `tz` (UTC without a call). The name of the
// method is made once and kept for the life of the process. Returns false with an
// exception set.
bool write_zone_offset(IsoWriter& out, PyObject* tz, PyObject* value) {
  if (tz == PyDateTime_TimeZone_UTC) {
    out.text("+00:00");
    return true;
  }
  static PyObject* utcoffset_name = nullptr;
  if (!utcoffset_name) {
    utcoffset_name = PyUnicode_InternFromString("utcoffset");
    if (!utcoffset_name) return false;
  }
  Ref delta = Ref::steal(PyObject_CallMethodOneArg(tz, utcoffset_name, value));
  if (!delta) return false;
  if (!PyDelta_CheckExact(delta.get())) {
    PyErr_SetString(PyExc_TypeError, "utcoffset() of a fixed-offset zone gave no timedelta");
    return false;
  }
  out.offset(delta.get());
  return true;
}

}  // namespace

Ref datetime_quote_exact(PyObject* value) {
  if (PyDelta_CheckExact(value)) return render_interval(value);
  IsoWriter out;
  if (PyDate_CheckExact(value)) {
    out.date(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
    out.text("'::date");
    return out.finish();
  }
  if (PyDateTime_CheckExact(value)) {
    const auto* dt = reinterpret_cast<PyDateTime_DateTime*>(value);
    PyObject* tz = dt->hastzinfo ? dt->tzinfo : nullptr;
    const bool aware = tz && tz != Py_None;
    if (!fixed_zone(tz)) return render_iso(value, aware ? "::timestamptz" : "::timestamp");
    out.date(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
    out.put('T');
    out.time(PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
             PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
    if (aware && !write_zone_offset(out, tz, value)) return Ref();
    out.text(aware ? "'::timestamptz" : "'::timestamp");
    return out.finish();
  }
  const auto* t = reinterpret_cast<PyDateTime_Time*>(value);
  PyObject* tz = t->hastzinfo ? t->tzinfo : nullptr;
  const bool aware = tz && tz != Py_None;
  if (!fixed_zone(tz)) return render_iso(value, aware ? "::timetz" : "::time");
  out.time(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
           PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
  // A time has no date for the zone to look at: isoformat() asks with None.
  if (aware && !write_zone_offset(out, tz, Py_None)) return Ref();
  out.text(aware ? "'::timetz" : "'::time");
  return out.finish();
}

}  // namespace tessera
