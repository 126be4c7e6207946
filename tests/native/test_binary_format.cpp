// Binary send-format readers: the server's values of each type, and malformed data.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "pure/binary_format.hpp"

namespace {

using namespace tessera;
using tessera::native_tests::quoted;

// Big-endian encoders, to write the values as the server sends them.
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Sends the high half first, so 0x3F8CCCCD goes out as the bytes 3F 8C CC CD whatever the byte
// order of the machine running the test.
std::string be32(std::uint32_t v) {
  return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v));
}
// Takes an unsigned value, so callers cast negatives first: -1 becomes eight FF bytes, the two's
// complement form a signed reader has to turn back into -1.
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// A numeric as numeric_send writes it.
std::string numeric(std::int16_t weight, std::uint16_t sign, std::uint16_t dscale,
                    std::vector<std::uint16_t> digits) {
  // The digit count comes from the vector, so header and digits agree here. A row that needs a
  // false count has to build its header by hand. A negative weight is sent as two's complement, -1
  // as 0xFFFF.
  std::string out = be16(static_cast<std::uint16_t>(digits.size())) +
                    be16(static_cast<std::uint16_t>(weight)) + be16(sign) + be16(dscale);
  for (std::uint16_t d : digits) out += be16(d);
  return out;
}

// Reads a numeric and prints it in two steps: numeric_text_length gives the size, then
// numeric_text fills a buffer of exactly that size. The two must agree to the character, because a
// caller allocates from the first and writes with the second.
std::string numeric_string(std::string_view data) {
  NumericValue v;
  const BinaryError e = binary_read_numeric(data, v);
  TESS_CHECK(e == BinaryError::None, quoted(data));
  // Without this return the text functions would run on a value that was not read successfully.
  if (e != BinaryError::None) return "<error>";
  std::string out(numeric_text_length(v), '?');
  const std::size_t n = numeric_text(v, std::span<char>(out.data(), out.size()));
  TESS_CHECK_EQ(n, out.size(), quoted(data));
  return out;
}

// The row owns its bytes because they are built from temporaries, while the text can be a view
// since it points at string literals.
struct NumericRow {
  std::string data;
  std::string_view text;  // the server's text output of the same value
};

TESS_NATIVE_TEST(numeric_values_read_as_the_server_prints_them) {
  constexpr std::uint16_t pos = 0x0000, neg = 0x4000;
  // Digits are base 10000, and the first one counts 10000 to the power of weight. Weight 2 with
  // {9999, 0, 1} is 9999 * 10^8 + 0 + 1 = 999900000001, and dscale 1 adds ".0". Inner digits need
  // their leading zeros: 368 prints as 0368 in the row starting with 922. The dscale can pad, as
  // in 12345.678900, or cut, as where 1234 * 10^-8 with dscale 5 prints 0.00001.
  const NumericRow rows[] = {
      {numeric(0, pos, 0, {}), "0"},
      {numeric(0, pos, 2, {}), "0.00"},
      {numeric(0, pos, 0, {1}), "1"},
      {numeric(0, pos, 4, {123, 4500}), "123.4500"},
      {numeric(0, neg, 3, {12, 3400}), "-12.340"},
      {numeric(-1, pos, 4, {1}), "0.0001"},
      {numeric(-1, neg, 4, {1}), "-0.0001"},
      {numeric(-2, pos, 8, {1234}), "0.00001234"},
      {numeric(-2, pos, 5, {1234}), "0.00001"},
      {numeric(1, pos, 0, {1}), "10000"},
      {numeric(2, pos, 1, {9999, 0, 1}), "999900000001.0"},
      {numeric(1, pos, 6, {1, 2345, 6789}), "12345.678900"},
      {numeric(0, pos, 0, {0x0000}), "0"},
      {numeric(3, neg, 0, {922, 3372, 368, 5477}), "-922337203685477"},
      {numeric(0, 0xC000, 0, {}), "NaN"},
      {numeric(0, 0xD000, 0, {}), "Infinity"},
      {numeric(0, 0xF000, 0, {}), "-Infinity"},
  };
  for (const NumericRow& row : rows)
    TESS_CHECK_EQ(numeric_string(row.data), row.text, quoted(row.data));
}

// Shared by the numeric and the array tests: input bytes and the one error they must give.
struct ErrorRow {
  std::string data;
  BinaryError error;
};

TESS_NATIVE_TEST(malformed_numerics_are_refused) {
  // One digit after the eight-byte header makes ten bytes, so cutting to nine leaves half a digit
  // (Short) and adding one leaves a byte over (Trailing). The seven zero bytes need an explicit
  // length, as a plain literal would end at the first zero. A count of 0xFFFF must give BadLength,
  // not Short, though no digits follow. The digit 10000 is one past the largest base 10000 digit.
  const ErrorRow rows[] = {
      {"", BinaryError::Short},
      {std::string("\0\0\0\0\0\0\0", 7), BinaryError::Short},
      {numeric(0, 0, 0, {1}).substr(0, 9), BinaryError::Short},
      {numeric(0, 0, 0, {1}) + "x", BinaryError::Trailing},
      {be16(0xFFFF) + be16(0) + be16(0) + be16(0), BinaryError::BadLength},
      {numeric(0, 0x1234, 0, {}), BinaryError::BadNumeric},
      {numeric(0, 0, 0x4000, {}), BinaryError::BadNumeric},
      {numeric(0, 0, 0, {10000}), BinaryError::BadNumeric},
  };
  for (const ErrorRow& row : rows) {
    NumericValue v;
    TESS_CHECK(binary_read_numeric(row.data, v) == row.error, quoted(row.data));
  }
}

TESS_NATIVE_TEST(fixed_size_values_need_their_exact_length) {
  std::int16_t i2 = 0;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  std::uint32_t oid = 0;
  bool b = false;
  // 0xFFFE must come back as -2, which shows that the sign survives the read.
  TESS_CHECK(binary_read_int2(be16(0xFFFE), i2) == BinaryError::None && i2 == -2, "int2");
  TESS_CHECK(binary_read_int4(be32(0x80000000u), i4) == BinaryError::None &&
                 i4 == std::numeric_limits<std::int32_t>::min(),
             "int4 min");
  TESS_CHECK(binary_read_int8(be64(0x7FFFFFFFFFFFFFFFull), i8) == BinaryError::None &&
                 i8 == std::numeric_limits<std::int64_t>::max(),
             "int8 max");
  TESS_CHECK(binary_read_oid(be32(0xFFFFFFFFu), oid) == BinaryError::None && oid == 0xFFFFFFFFu,
             "oid");
  TESS_CHECK(binary_read_bool(std::string("\1"), b) == BinaryError::None && b, "bool");
  TESS_CHECK(binary_read_bool(std::string("\2"), b) == BinaryError::BadFlag, "bool 2");
  // Three and five bytes sit just either side of the four an int4 needs, so both directions of a
  // wrong length are covered.
  TESS_CHECK(binary_read_int4("abc", i4) == BinaryError::Short, "int4 short");
  TESS_CHECK(binary_read_int4("abcde", i4) == BinaryError::Trailing, "int4 long");
  TESS_CHECK(binary_read_int8("", i8) == BinaryError::Short, "int8 empty");
  TESS_CHECK(binary_read_bool("", b) == BinaryError::Short, "bool empty");
}

TESS_NATIVE_TEST(float4_becomes_its_shortest_text) {
  struct Row {
    std::uint32_t bits;
    std::string_view text;
  };
  // The text must be the shortest that reads back as the same float, worked out in single
  // precision: 0x3F8CCCCD widened to double would print as 1.10000002384 and more digits. The rows
  // also cover the sign of negative zero, the largest finite value and the smallest subnormal.
  const Row rows[] = {
      {0x3F8CCCCDu, "1.1"},  // 1.1::float4
      {0x00000000u, "0"},         {0x80000000u, "-0"},  {0x7F7FFFFFu, "3.4028235e+38"},
      {0x00000001u, "1e-45"},     {0x7FC00000u, "NaN"}, {0x7F800000u, "Infinity"},
      {0xFF800000u, "-Infinity"},
  };
  for (const Row& row : rows) {
    float f = 0;
    TESS_CHECK(binary_read_float4(be32(row.bits), f) == BinaryError::None, row.text);
    std::array<char, float4_text_capacity> out;
    const std::size_t n = float4_shortest_text(f, out);
    // Only the first n characters of the buffer are compared, so nothing here relies on a
    // terminating zero.
    TESS_CHECK_EQ(std::string_view(out.data(), n), row.text, row.text);
  }
}

// Astronomical years include a year 0, which is 1 BC, so -4713 is 4714 BC.
struct DateRow {
  std::int64_t days;  // since 2000-01-01
  std::int64_t year;  // astronomical
  int month;
  int day;
};

TESS_NATIVE_TEST(days_become_civil_dates) {
  // 2000 is a leap year: 31 days of January and 28 of February put day 59 on 29 February and day
  // 60 on 1 March. Days -730119 and -730120 straddle the step from year 1 to year 0, where
  // division of negative numbers easily goes wrong.
  const DateRow rows[] = {
      {0, 2000, 1, 1},
      {-1, 1999, 12, 31},
      {59, 2000, 2, 29},
      {60, 2000, 3, 1},
      {-730119, 1, 1, 1},
      {-730120, 0, 12, 31},
      {8818, 2024, 2, 22},
      {2914734, 9980, 4, 9},
      {2921939, 9999, 12, 31},
      // Julian day 0, and the last date the server has.
      {-2451545, -4713, 11, 24},
      {2145031948, 5874897, 12, 31},
  };
  for (const DateRow& row : rows) {
    const CivilDate d = civil_from_days(row.days);
    const std::string context = std::to_string(row.days);
    TESS_CHECK(d.year == row.year && d.month == row.month && d.day == row.day, context);
  }
}

TESS_NATIVE_TEST(dates_times_and_timestamps) {
  // The two extremes of the 32-bit day count are not dates but stand for the infinities, so kind
  // has to be looked at before the date.
  DateValue date;
  TESS_CHECK(binary_read_date(be32(0x7FFFFFFFu), date) == BinaryError::None &&
                 date.kind == TimeKind::PositiveInfinity,
             "date infinity");
  TESS_CHECK(binary_read_date(be32(0x80000000u), date) == BinaryError::None &&
                 date.kind == TimeKind::NegativeInfinity,
             "date -infinity");

  TimeValue t;
  // The upper limit is inclusive: 86400000000 microseconds is a full day and reads as hour 24,
  // while one microsecond more is refused.
  TESS_CHECK(binary_read_time(be64(86400000000ull), t) == BinaryError::None && t.clock.hour == 24,
             "24:00:00");
  TESS_CHECK(binary_read_time(be64(86400000001ull), t) == BinaryError::BadFlag, "past 24:00");
  TESS_CHECK(binary_read_time(be64(static_cast<std::uint64_t>(-1)), t) == BinaryError::BadFlag,
             "negative time");
  // 12:34:56.000789 at UTC+05:30, sent as 19800 seconds west negated.
  const std::uint64_t usecs = ((12 * 60 + 34) * 60 + 56) * 1000000ull + 789;
  // The wire holds seconds west of UTC and the reader flips the sign, so -19800 becomes an offset
  // of 19800, or five and a half hours east.
  TESS_CHECK(binary_read_timetz(be64(usecs) + be32(static_cast<std::uint32_t>(-19800)), t) ==
                     BinaryError::None &&
                 t.clock.hour == 12 && t.clock.minute == 34 && t.clock.second == 56 &&
                 t.clock.microsecond == 789 && t.offset == 19800,
             "timetz");
  // An offset of a whole day, 86400 seconds, is out of range even though the time itself is good.
  TESS_CHECK(binary_read_timetz(be64(usecs) + be32(86400), t) == BinaryError::BadFlag, "zone");
  TESS_CHECK(binary_read_timetz(be64(usecs), t) == BinaryError::Short, "timetz short");

  // Timestamps before 2000 need division that rounds down. For -1, rounding toward zero would give
  // day 0 and a negative clock instead of day -1 and 86399999999 microseconds.
  TimestampValue ts;
  // One microsecond before 2000-01-01: the day before, at 23:59:59.999999.
  TESS_CHECK(binary_read_timestamp(be64(static_cast<std::uint64_t>(-1)), ts) == BinaryError::None &&
                 ts.date.year == 1999 && ts.date.month == 12 && ts.date.day == 31 &&
                 ts.clock.hour == 23 && ts.clock.minute == 59 && ts.clock.second == 59 &&
                 ts.clock.microsecond == 999999,
             "timestamp before the epoch");
  TESS_CHECK(binary_read_timestamp(be64(0x7FFFFFFFFFFFFFFFull), ts) == BinaryError::None &&
                 ts.kind == TimeKind::PositiveInfinity,
             "timestamp infinity");
  TESS_CHECK(binary_read_timestamp(be64(0x8000000000000000ull), ts) == BinaryError::None &&
                 ts.kind == TimeKind::NegativeInfinity,
             "timestamp -infinity");
  // The smallest timestamp that is not -infinity reads without overflow.
  TESS_CHECK(binary_read_timestamp(be64(0x8000000000000001ull), ts) == BinaryError::None &&
                 ts.kind == TimeKind::Finite && ts.clock.hour < 24,
             "timestamp min");
}

TESS_NATIVE_TEST(intervals_and_their_infinities) {
  IntervalValue v;
  // The order on the wire is microseconds, days, months. Three different values, two of them
  // negative, would expose swapped fields or a lost sign.
  TESS_CHECK(binary_read_interval(be64(static_cast<std::uint64_t>(-5)) +
                                      be32(static_cast<std::uint32_t>(-3)) + be32(14),
                                  v) == BinaryError::None &&
                 v.microseconds == -5 && v.days == -3 && v.months == 14,
             "interval");
  TESS_CHECK(!interval_is_infinite(v), "finite");
  // Both infinities have all three fields at the same extreme, and they read without error, so a
  // caller must ask interval_is_infinite before using the fields as amounts.
  TESS_CHECK(
      binary_read_interval(be64(0x7FFFFFFFFFFFFFFFull) + be32(0x7FFFFFFFu) + be32(0x7FFFFFFFu),
                           v) == BinaryError::None &&
          interval_is_infinite(v),
      "infinity");
  TESS_CHECK(
      binary_read_interval(be64(0x8000000000000000ull) + be32(0x80000000u) + be32(0x80000000u),
                           v) == BinaryError::None &&
          interval_is_infinite(v),
      "-infinity");
  // Twelve bytes, with the months missing from the sixteen that are needed.
  TESS_CHECK(binary_read_interval(be64(0) + be32(0), v) == BinaryError::Short, "short");
}

TESS_NATIVE_TEST(jsonb_has_version_one) {
  std::string_view text;
  // The first byte is the version and must not appear in the text handed back.
  TESS_CHECK(binary_read_jsonb("\1{}", text) == BinaryError::None && text == "{}", "jsonb");
  TESS_CHECK(binary_read_jsonb("\2{}", text) == BinaryError::BadVersion, "version 2");
  TESS_CHECK(binary_read_jsonb("", text) == BinaryError::Short, "empty");
}

// An array as array_send writes it: dims as (length, lower bound) pairs, elements
// already length-prefixed.
std::string array(std::vector<std::pair<std::int32_t, std::int32_t>> dims, std::string elements,
                  std::uint32_t flags = 0, std::uint32_t oid = 23) {
  // The header's dimension count follows the vector, but the elements are appended as given and
  // not checked against the lengths. That lets the malformed rows announce more elements than they
  // carry.
  std::string out = be32(static_cast<std::uint32_t>(dims.size())) + be32(flags) + be32(oid);
  for (auto [len, lower] : dims)
    out += be32(static_cast<std::uint32_t>(len)) + be32(static_cast<std::uint32_t>(lower));
  return out + elements;
}
std::string int4_element(std::int32_t v) { return be32(4) + be32(static_cast<std::uint32_t>(v)); }
// A NULL is a length of -1 with no bytes after it.
std::string null_element() { return be32(0xFFFFFFFFu); }

TESS_NATIVE_TEST(arrays_read_through_their_elements) {
  struct Row {
    std::string data;
    std::vector<std::int64_t> values;  // -1000 stands for NULL
    int ndim;
  };
  // Elements lie flat whatever the shape: lengths 2 and 2 give a count of 4. Lower bounds of 2 or
  // 0 do not change what is read. A zero length anywhere makes the count 0, yet ndim stays 2. The
  // row with a NULL passes flags 1.
  const Row rows[] = {
      {array({}, ""), {}, 0},
      {array({{3, 1}}, int4_element(1) + null_element() + int4_element(-7), 1), {1, -1000, -7}, 1},
      {array({{2, 2}}, int4_element(1) + int4_element(2)), {1, 2}, 1},
      {array({{2, 1}, {2, 0}},
             int4_element(1) + int4_element(2) + int4_element(3) + int4_element(4)),
       {1, 2, 3, 4},
       2},
      {array({{0, 1}, {5, 1}}, ""), {}, 2},
  };
  for (const Row& row : rows) {
    ArrayValue a;
    const std::string context = quoted(row.data);
    TESS_CHECK(binary_read_array(row.data, a) == BinaryError::None, context);
    TESS_CHECK(a.ndim == row.ndim && a.count == row.values.size(), context);
    // Walks the element bytes that binary_read_array has already accepted. The walk must yield
    // exactly a.count elements and then stop, which the check after the loop confirms.
    ArrayElements elements(a.elements);
    std::string_view value;
    // Kept across iterations, so next has to set it for each element: in the first row with
    // values, -7 follows a NULL and would fail on a stale true.
    bool is_null = false;
    for (std::int64_t expected : row.values) {
      TESS_CHECK(elements.next(value, is_null), context);
      if (expected == -1000) {
        TESS_CHECK(is_null, context);
      } else {
        std::int32_t got = 0;
        TESS_CHECK(!is_null && binary_read_int4(value, got) == BinaryError::None && got == expected,
                   context);
      }
    }
    TESS_CHECK(!elements.next(value, is_null), context);
  }
}

TESS_NATIVE_TEST(malformed_arrays_are_refused) {
  // One int4 element takes 8 bytes. A count of 3 needs at least 12 bytes for its length prefixes
  // alone, so it gives BadDims, while a count of 2 needs 8, which are there, and gives Short when
  // the second element is missing. The lengths 0x10000 and 0x10000 multiply to 2^32, which would
  // wrap to 0 in 32 bits and pass for an empty array. In the last row "zzzz" is read as a length,
  // far more than the one byte left.
  const ErrorRow rows[] = {
      {"", BinaryError::Short},
      {be32(0) + be32(0), BinaryError::Short},
      {array({}, "x"), BinaryError::Trailing},
      {be32(static_cast<std::uint32_t>(-1)) + be32(0) + be32(23), BinaryError::TooManyDims},
      {be32(7) + be32(0) + be32(23), BinaryError::TooManyDims},
      {array({}, "", 2), BinaryError::BadFlag},
      // Dimensions announced, not there.
      {be32(2) + be32(0) + be32(23) + be32(1) + be32(1), BinaryError::Short},
      {array({{-1, 1}}, ""), BinaryError::BadDims},
      {array({{2, 0x7FFFFFFF}}, int4_element(1) + int4_element(2)), BinaryError::BadDims},
      // Counts whose product overflows 32 and 64 bits, with no elements behind them.
      {array({{0x10000, 1}, {0x10000, 1}}, ""), BinaryError::BadDims},
      {array({{0x7FFFFFFF, 1},
              {0x7FFFFFFF, 1},
              {0x7FFFFFFF, 1},
              {0x7FFFFFFF, 1},
              {0x7FFFFFFF, 1},
              {0x7FFFFFFF, 1}},
             ""),
       BinaryError::BadDims},
      {array({{2, 1}}, int4_element(1)), BinaryError::Short},
      {array({{3, 1}}, int4_element(1)), BinaryError::BadDims},
      {array({{2, 1}}, int4_element(1) + be32(4) + "ab"), BinaryError::BadLength},
      {array({{1, 1}}, be32(static_cast<std::uint32_t>(-2))), BinaryError::BadLength},
      {array({{1, 1}}, int4_element(1) + "z"), BinaryError::Trailing},
      {array({{2, 1}}, int4_element(1) + "zzzz" + "z"), BinaryError::BadLength},
  };
  for (const ErrorRow& row : rows) {
    ArrayValue a;
    // Kept in a variable so that a failure can name the error that came back as well as the input.
    const BinaryError got = binary_read_array(row.data, a);
    TESS_CHECK(got == row.error,
               quoted(row.data) + " gave " + std::string(binary_error_message(got)));
  }
}

}  // namespace
