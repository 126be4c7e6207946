// Python records to binary COPY rows, for extras.copy_records().
#include "cursor/copy_records.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connection/encoding.hpp"
#include "core/datetime_capi.hpp"
#include "core/pending_error.hpp"
#include "core/ref.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "pure/bound_literal.hpp"

namespace tessera {

namespace {

// Turns Python records into the row part of a binary COPY, one chunk per call. A call pulls
// records from the iterator, writes a column count and then one length-prefixed field per column,
// and stops once the chunk is big enough or the iterator ends; the next call goes on where the
// iterator stands. Fields pass through one switch on the column's kind, which either appends the
// data or gives back a reason that the row loop turns into a DataError. Dates and timestamps count
// from 2000-01-01.
constexpr const char bad_value[] = "row %zd, column %R (%s): %s";
constexpr const char bad_length[] = "row %zd has %zd values for %zd columns";

// The column kinds, as tessera2._copy_records numbers them.
enum Kind : int {
  text = 0,  // text, varchar, bpchar, name, json: the text in the client encoding
  int2 = 1,
  int4 = 2,
  int8 = 3,
  float4 = 4,
  float8 = 5,
  numeric = 6,
  boolean = 7,
  bytea = 8,
  date = 9,
  timestamp = 10,
  timestamptz = 11,
  time = 12,
  interval = 13,
  jsonb = 14,  // a version byte, then the text
  // One past the last kind: it sizes kind_names and bounds the kinds accepted from Python, so a
  // new kind goes before it and needs a name there and a case in put_field().
  kind_count = 15,
};

// Indexed by Kind, so the order must follow the enum.
constexpr const char* kind_names[kind_count] = {
    "text",  "int2", "int4",      "int8",        "float4", "float8",   "numeric", "bool",
    "bytea", "date", "timestamp", "timestamptz", "time",   "interval", "jsonb"};

// Days from 0001-01-01 (day 0 of the proleptic calendar datetime uses) to 2000-01-01.
constexpr std::int64_t epoch_ordinal = 730119;

// High byte first whatever the host's own order, as the binary format wants: 258 goes out as 01
// 02.
void put16(std::string& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}

void put32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

// Days since 0001-01-01 of a date (the ordinal datetime.date.toordinal() gives, less 1).
std::int64_t ordinal(int y, int m, int d) {
  // Days before each month in a common year; the leap day is added separately.
  static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Whole years gone by before `y`. For 2000-01-01 that is 1999, and 1999 * 365 + 499 - 19 + 4 =
  // 730119, the value of epoch_ordinal.
  const std::int64_t years = y - 1;
  std::int64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  days += before_month[m - 1] + d - 1;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The sum above holds the leap days of earlier years only; this year's own counts from March on.
  // 2000-03-01 gives 730119 + 59 + 1 = 730179, 60 days after the epoch.
  if (m > 2 && leap) ++days;
  return days;
}

// The value's field (length, then data) for a column of `kind`; a reason for the error
// message when the column cannot take it, null otherwise. A Python error (an encoding
// that fails, a tzinfo that raises) is left set with the reason "" .
const char* put_field(std::string& out, int kind, PyObject* v, ConnectionObject* conn) {
  // An offset, not a pointer, since appending may move the buffer. A case that fails does not take
  // its bytes back, so after a reason the caller must drop the whole of `out`.
  const std::size_t at = out.size();
  put32(out, 0);  // the length, filled in at the end
  auto done = [&]() -> const char* {
    // The prefix counts the data alone, without its own four bytes: after an int4 there are 8
    // bytes from `at` on, and 4 is written.
    const std::size_t length = out.size() - at - 4;
    const auto n = static_cast<std::uint32_t>(length);
    out[at] = static_cast<char>(n >> 24);
    out[at + 1] = static_cast<char>(n >> 16);
    out[at + 2] = static_cast<char>(n >> 8);
    out[at + 3] = static_cast<char>(n);
    return nullptr;
  };
  // bool is a subclass of int in Python, so True would otherwise pass as 1 in a number column.
  const bool integer = PyLong_Check(v) && !PyBool_Check(v);
  switch (kind) {
    case text:
    case jsonb: {
      if (!PyUnicode_Check(v)) return "a str is needed";
      Ref bytes = conn_encode(conn, v);
      if (!bytes) return "";
      if (kind == jsonb) out.push_back('\x01');
      out.append(PyBytes_AS_STRING(bytes.get()),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
      return done();
    }
    case int2:
    case int4:
    case int8: {
      if (!integer) return "an int is needed";
      int overflow = 0;
      // A Python int beyond 64 bits sets `overflow` and returns -1 without an exception, so it
      // gets past the next check and is refused by the range test. A plain -1 is valid and passes
      // both.
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (x == -1 && PyErr_Occurred()) return "";
      if (overflow || (kind == int2 && (x < -32768 || x > 32767)) ||
          (kind == int4 && (x < INT32_MIN || x > INT32_MAX))) {
        return "out of the column type's range";
      }
      if (kind == int2) put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
      if (kind == int4) put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)));
      if (kind == int8) put64(out, static_cast<std::uint64_t>(x));
      return done();
    }
    case float4:
    case float8: {
      // PyNumber_Check lets in Decimal and other number-like objects. One that still has no float
      // value, such as a complex, makes PyFloat_AsDouble raise and leaves by the "" path.
      if (PyBool_Check(v) || !(PyFloat_Check(v) || integer || PyNumber_Check(v))) {
        return "a number is needed";
      }
      const double x = PyFloat_AsDouble(v);
      if (x == -1.0 && PyErr_Occurred()) return "";
      if (kind == float4) {
        const float f = static_cast<float>(x);
        // A finite double too large for a float becomes infinite when narrowed, as 1e39 does, and
        // is refused; a value that was infinite from the start goes through.
        if (std::isinf(f) && !std::isinf(x)) return "out of the column type's range";
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(out, bits);
      } else {
        std::uint64_t bits;
        std::memcpy(&bits, &x, 8);
        put64(out, bits);
      }
      return done();
    }
    case numeric: {
      if (PyBool_Check(v) || !(integer || PyFloat_Check(v) || PyNumber_Check(v))) {
        return "a number is needed";
      }
      // The text of the literal the value would be: str() of an int or Decimal, repr()
      // of a float.
      Ref shown = Ref::steal(PyFloat_Check(v) ? PyObject_Repr(v) : PyObject_Str(v));
      if (!shown) return "";
      Py_ssize_t size = 0;
      // The characters belong to `shown`, which has to live until numeric_send() has read them.
      const char* s = PyUnicode_AsUTF8AndSize(shown.get(), &size);
      if (!s) return "";
      // Appends straight after the length placeholder, so done() measures whatever was written.
      if (!numeric_send(std::string_view(s, static_cast<std::size_t>(size)), out)) {
        return "not a number the numeric type holds";
      }
      return done();
    }
    case boolean:
      if (!PyBool_Check(v)) return "a bool is needed";
      out.push_back(v == Py_True ? '\x01' : '\x00');
      return done();
    case bytea: {
      if (PyUnicode_Check(v) || !PyObject_CheckBuffer(v)) return "bytes are needed";
      Py_buffer view;
      if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) < 0) return "";
      out.append(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
      // Until the release an exporter such as a bytearray cannot be resized, so no return may come
      // between getting the view and this line.
      PyBuffer_Release(&view);
      return done();
    }
    case date: {
      // A datetime is also a date to PyDate_Check; without the second test its time of day would
      // be dropped silently.
      if (!PyDate_Check(v) || PyDateTime_Check(v)) return "a date is needed";
      const std::int64_t days =
          ordinal(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)) -
          epoch_ordinal;
      // Days before 2000 are negative and go out in two's complement: 1999-12-31 is -1, sent as FF
      // FF FF FF.
      put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)));
      return done();
    }
    case timestamp:
    case timestamptz: {
      if (!PyDateTime_Check(v)) return "a datetime is needed";
      auto* dt = reinterpret_cast<PyDateTime_DateTime*>(v);
      // `tzinfo` may be read only when `hastzinfo` is set: a naive object is allocated without
      // that field.
      const bool aware = dt->hastzinfo && dt->tzinfo != Py_None;
      std::int64_t offset = 0;  // microseconds east of UTC
      if (kind == timestamp && aware) return "a naive datetime is needed";
      if (kind == timestamptz) {
        if (!aware)
          return "an aware datetime is needed (the session's time zone is not known here)";
        // The UTC singleton has offset 0, which saves a Python call per value; other zones are
        // asked, since their offset can depend on the date.
        if (dt->tzinfo != PyDateTime_TimeZone_UTC) {
          Ref delta = Ref::steal(PyObject_CallMethod(v, "utcoffset", nullptr));
          if (!delta) return "";
          // utcoffset() may also return None, which ends here as well.
          if (!PyDelta_Check(delta.get())) return "its utcoffset() is not a timedelta";
          // A timedelta keeps its seconds non-negative and puts the sign in the days: five hours
          // west is -1 day and 68400 seconds, so -86400 + 68400 = -18000 seconds.
          offset = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * 86400 +
                    PyDateTime_DELTA_GET_SECONDS(delta.get())) *
                       1000000 +
                   PyDateTime_DELTA_GET_MICROSECONDS(delta.get());
        }
      }
      const std::int64_t days =
          ordinal(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)) -
          epoch_ordinal;
      // Local time less the offset is UTC: 2000-01-01 02:00 at +02:00 gives 7200000000 -
      // 7200000000 = 0. `days` is already 64 bits wide, so the products do not overflow an int.
      const std::int64_t micros =
          ((days * 24 + PyDateTime_DATE_GET_HOUR(v)) * 60 + PyDateTime_DATE_GET_MINUTE(v)) * 60 *
              1000000 +
          static_cast<std::int64_t>(PyDateTime_DATE_GET_SECOND(v)) * 1000000 +
          PyDateTime_DATE_GET_MICROSECOND(v) - offset;
      put64(out, static_cast<std::uint64_t>(micros));
      return done();
    }
    case time: {
      if (!PyTime_Check(v)) return "a time is needed";
      auto* t = reinterpret_cast<PyDateTime_Time*>(v);
      if (t->hastzinfo && t->tzinfo != Py_None) return "a naive time is needed";
      const std::int64_t micros = ((static_cast<std::int64_t>(PyDateTime_TIME_GET_HOUR(v)) * 60 +
                                    PyDateTime_TIME_GET_MINUTE(v)) *
                                       60 +
                                   PyDateTime_TIME_GET_SECOND(v)) *
                                      1000000 +
                                  PyDateTime_TIME_GET_MICROSECOND(v);
      put64(out, static_cast<std::uint64_t>(micros));
      return done();
    }
    case interval: {
      if (!PyDelta_Check(v)) return "a timedelta is needed";
      // Days travel in a field of their own and are not folded into the microseconds.
      // timedelta(hours=-1) is held as -1 day and 82800 seconds, and is sent as 82800000000 and
      // -1.
      const std::int64_t micros =
          static_cast<std::int64_t>(PyDateTime_DELTA_GET_SECONDS(v)) * 1000000 +
          PyDateTime_DELTA_GET_MICROSECONDS(v);
      put64(out, static_cast<std::uint64_t>(micros));
      put32(out,
            static_cast<std::uint32_t>(static_cast<std::int32_t>(PyDateTime_DELTA_GET_DAYS(v))));
      // The months, which a timedelta does not have.
      put32(out, 0);
      return done();
    }
    default:
      return "no binary form for this column";
  }
}

}  // namespace

PyObject* tess_copy_binary_rows(PyObject*, PyObject* args) {
  PyObject* cursor;
  PyObject* records;
  PyObject* kinds;
  PyObject* names;
  Py_ssize_t start;
  Py_ssize_t size;
  if (!PyArg_ParseTuple(args, "O!OO!O!nn", &CursorType, &cursor, &records, &PyTuple_Type, &kinds,
                        &PyTuple_Type, &names, &start, &size)) {
    return nullptr;
  }
  const Py_ssize_t columns = PyTuple_GET_SIZE(kinds);
  if (PyTuple_GET_SIZE(names) != columns) {
    PyErr_SetString(PyExc_ValueError, "kinds and names differ in length");
    return nullptr;
  }
  std::vector<int> kind(static_cast<std::size_t>(columns));
  for (Py_ssize_t c = 0; c < columns; ++c) {
    const long k = PyLong_AsLong(PyTuple_GET_ITEM(kinds, c));
    if (k == -1 && PyErr_Occurred()) return nullptr;
    // Past this check a kind is a valid index into kind_names, which the error path below relies
    // on.
    if (k < 0 || k >= kind_count) {
      PyErr_Format(PyExc_ValueError, "unknown column kind %ld", k);
      return nullptr;
    }
    kind[static_cast<std::size_t>(c)] = static_cast<int>(k);
  }
  ConnectionObject* conn = curs_conn(reinterpret_cast<CursorObject*>(cursor));
  std::string out;
  // The size is tested between rows only, so the last row may run past it; the extra room often
  // spares a reallocation then.
  out.reserve(static_cast<std::size_t>(size > 0 ? size : 0) + 4096);
  Py_ssize_t taken = 0;
  bool ended = false;
  // A `size` of 0 or less takes no record and returns empty bytes with `ended` False.
  while (static_cast<Py_ssize_t>(out.size()) < size) {
    Ref record = Ref::steal(PyIter_Next(records));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (!record) {
      if (PyErr_Occurred()) return nullptr;
      ended = true;
      break;
    }
    const Py_ssize_t row = start + taken;
    // A list or tuple is used as it is, another iterable is copied into a list; `fast` owns the
    // items that `values` points to.
    Ref fast = Ref::steal(PySequence_Fast(record.get(), "a record must be a sequence"));
    if (!fast) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    if (n != columns) {
      PyErr_Format(exc::DataError, bad_length, row, n, columns);
      return nullptr;
    }
    // Each row opens with its number of fields.
    put16(out, static_cast<std::uint16_t>(columns));
    PyObject** values = PySequence_Fast_ITEMS(fast.get());
    for (Py_ssize_t c = 0; c < columns; ++c) {
      PyObject* v = values[c];
      if (v == Py_None) {
        // NULL is the length -1 with no data after it, unlike an empty string, whose length is 0.
        put32(out, 0xFFFFFFFFu);
        continue;
      }
      const int k = kind[static_cast<std::size_t>(c)];
      const char* reason = put_field(out, k, v, conn);
      if (!reason) continue;
      PyObject* name = PyTuple_GET_ITEM(names, c);
      // An empty reason means that a Python exception is pending and holds the text instead.
      if (*reason) {
        PyErr_Format(exc::DataError, bad_value, row, name, kind_names[k], reason);
      } else {
        // The value's own error, with the row and column in front.
        const PendingError cause;
        Ref shown =
            Ref::steal(cause.value() ? PyObject_Str(cause.value()) : PyUnicode_FromString(""));
        if (!shown) return nullptr;
        Ref text = Ref::steal(PyUnicode_AsUTF8String(shown.get()));
        if (!text) return nullptr;
        PyErr_Format(exc::DataError, bad_value, row, name, kind_names[k],
                     PyBytes_AS_STRING(text.get()));
      }
      // Rows already encoded in this call are lost with `out`, though the iterator has moved past
      // them.
      return nullptr;
    }
    ++taken;
  }
  Ref chunk =
      Ref::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  if (!chunk) return nullptr;
  // "N" hands over the chunk's reference. `ended` is True only when the iterator was seen to end:
  // if the last record fills the chunk it is False, and the next call returns empty bytes, 0 and
  // True.
  return Py_BuildValue("(NnO)", chunk.release(), taken, ended ? Py_True : Py_False);
}

}  // namespace tessera
