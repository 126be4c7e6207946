// Readers of the server's binary send formats of the built-in types: a pure core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessera {

// Every reader takes the value's bytes exactly (network byte order, as the server sends
// them) and reads nothing outside them. A value whose length is not the one its type
// has, or whose fields contradict each other, is refused with one of these; the server
// never sends such a value, so they only tell that something is wrong with the data.
enum class BinaryError : unsigned char {
  None,
  Short,        // fewer bytes than the format needs
  Trailing,     // bytes left after the value
  BadLength,    // a negative length other than -1 (NULL), or a length past the end
  BadFlag,      // a flag byte or word with a value the format does not have
  BadNumeric,   // a numeric digit above 9999, an unknown sign or a scale out of range
  TooManyDims,  // an array with a negative count or more dimensions than the server has
  BadDims,      // an array dimension below zero, or element counts that overflow
  BadVersion,   // a jsonb value not in format version 1
};

// A short English text for `error` ("binary value too short", ...). Never empty.
std::string_view binary_error_message(BinaryError error) noexcept;

// Fixed-size values. Each returns None and sets `out`, or an error and leaves `out`.
BinaryError binary_read_bool(std::string_view data, bool& out) noexcept;
BinaryError binary_read_int2(std::string_view data, std::int16_t& out) noexcept;
BinaryError binary_read_int4(std::string_view data, std::int32_t& out) noexcept;
BinaryError binary_read_int8(std::string_view data, std::int64_t& out) noexcept;
BinaryError binary_read_oid(std::string_view data, std::uint32_t& out) noexcept;
BinaryError binary_read_float4(std::string_view data, float& out) noexcept;
BinaryError binary_read_float8(std::string_view data, double& out) noexcept;

// The shortest decimal text that reads back as `value` (what the server prints for a
// float4), "NaN", "Infinity" or "-Infinity". Returns the length written into `out`.
constexpr std::size_t float4_text_capacity = 32;
std::size_t float4_shortest_text(float value, std::span<char, float4_text_capacity> out) noexcept;

// numeric: a header of ndigits, weight, sign and display scale, then ndigits base-10000
// digits, the first one weighing 10000^weight.
enum class NumericKind : unsigned char { Finite, NaN, PositiveInfinity, NegativeInfinity };

struct NumericValue {
  NumericKind kind = NumericKind::Finite;
  bool negative = false;
  std::int16_t weight = 0;
  std::uint16_t dscale = 0;
  std::string_view digits;  // 2 bytes per digit, big-endian, into the data read
};

BinaryError binary_read_numeric(std::string_view data, NumericValue& out) noexcept;

// The exact length of the text numeric_text() writes for `value`.
std::size_t numeric_text_length(const NumericValue& value) noexcept;

// Writes the server's text output of `value` ("-12.3400", "0.0001", "NaN", "Infinity")
// into `out`, which must hold numeric_text_length(value) bytes; returns the length.
std::size_t numeric_text(const NumericValue& value, std::span<char> out) noexcept;

// date, timestamp and timestamptz: the two infinities are the extreme values of the
// counter.
enum class TimeKind : unsigned char { Finite, PositiveInfinity, NegativeInfinity };

// A civil date in the proleptic Gregorian calendar; `year` is astronomical (0 is 1 BC).
struct CivilDate {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
};

// The date `days` after 2000-01-01 (negative: before it).
CivilDate civil_from_days(std::int64_t days) noexcept;

// A time of day split into its fields; `hour` may be 24 (the server's 24:00:00).
struct ClockTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

struct DateValue {
  TimeKind kind = TimeKind::Finite;
  std::int32_t days = 0;  // since 2000-01-01
};
BinaryError binary_read_date(std::string_view data, DateValue& out) noexcept;

struct TimeValue {
  ClockTime clock;
  std::int32_t offset = 0;  // seconds east of UTC (timetz only)
};

// time: microseconds since midnight, 0 to 24:00:00 inclusive.
BinaryError binary_read_time(std::string_view data, TimeValue& out) noexcept;
// timetz: the same, then the zone in seconds west of UTC.
BinaryError binary_read_timetz(std::string_view data, TimeValue& out) noexcept;

struct TimestampValue {
  TimeKind kind = TimeKind::Finite;
  CivilDate date;
  ClockTime clock;  // hour below 24
};

// timestamp and timestamptz: microseconds since 2000-01-01 00:00:00 (UTC for
// timestamptz).
BinaryError binary_read_timestamp(std::string_view data, TimestampValue& out) noexcept;

// interval: microseconds, days and months, each with its own sign.
struct IntervalValue {
  std::int64_t microseconds = 0;
  std::int32_t days = 0;
  std::int32_t months = 0;
};
BinaryError binary_read_interval(std::string_view data, IntervalValue& out) noexcept;

// Whether an interval is one of the server's infinite ones (every field at its extreme).
bool interval_is_infinite(const IntervalValue& value) noexcept;

// jsonb: a version byte (1), then the text. `text` is a view into `data`.
BinaryError binary_read_jsonb(std::string_view data, std::string_view& text) noexcept;

// Arrays: the number of dimensions, a has-null flag, the element OID, a length and lower
// bound per dimension, then every element as a 4-byte length (-1 for NULL) and its bytes.
constexpr int binary_array_max_dims = 6;

struct ArrayValue {
  int ndim = 0;  // 0 for an empty array
  bool has_nulls = false;
  std::uint32_t element_oid = 0;
  std::array<std::int32_t, binary_array_max_dims> dims{};
  std::array<std::int32_t, binary_array_max_dims> lower_bounds{};
  std::size_t count = 0;      // elements in all dimensions
  std::string_view elements;  // the length-prefixed elements, into the data read
};

// Reads the header and walks the elements once, so that a value refused here is refused
// before any element is converted, and one accepted here reads through with
// ArrayElements without an error: the element lengths add up to the data exactly.
BinaryError binary_read_array(std::string_view data, ArrayValue& out) noexcept;

// The elements of an array accepted by binary_read_array, in order (the last dimension
// varying fastest).
class ArrayElements {
 public:
  explicit ArrayElements(std::string_view elements) noexcept : rest_(elements) {}

  // The next element: false at the end or on data that is not length-prefixed elements.
  // `is_null` tells a NULL, whose `value` is empty.
  bool next(std::string_view& value, bool& is_null) noexcept;

 private:
  std::string_view rest_;
};

}  // namespace tessera
