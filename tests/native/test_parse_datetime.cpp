// Date, time and interval parsing: server texts, malformed texts, generated round trips.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "interval_writers.hpp"
#include "pure/parse_datetime.hpp"

namespace {

using tessera::DateFields;
using tessera::Infinity;
using tessera::IntervalParts;
using tessera::IntervalStatus;
using tessera::parse_date;
using tessera::parse_infinity;
using tessera::parse_interval;
using tessera::parse_time;
using tessera::TimeFields;
using tessera::native_tests::quoted;

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// Results as one line each, so a failed row shows every field at once.
std::string describe(const DateFields& d) {
  return format("%d fields, year %" PRId32 " month %" PRId32 " day %" PRId32 ", rest ", d.fields,
                d.year, d.month, d.day) +
         quoted(d.rest);
}

std::string describe(const TimeFields& t) {
  if (t.fields < 0) return "malformed";
  return format("%d fields, %" PRId32 ":%" PRId32 ":%" PRId32 " us %" PRId32 " offset %" PRId32,
                t.fields, t.hour, t.minute, t.second, t.microsecond, t.offset);
}

std::string_view status_name(IntervalStatus s) {
  switch (s) {
    case IntervalStatus::Ok:
      return "Ok";
    case IntervalStatus::Microseconds:
      return "Microseconds";
    case IntervalStatus::TooBig:
      return "TooBig";
    case IntervalStatus::IsoStyle:
      return "IsoStyle";
    case IntervalStatus::Malformed:
      return "Malformed";
  }
  return "(not a status)";
}

// The numbers only mean something when the status is Ok.
std::string describe(const IntervalParts& p) {
  if (p.status != IntervalStatus::Ok) return std::string(status_name(p.status));
  return format("Ok, days %" PRId64 " seconds %" PRId64 " us %" PRId64, p.days, p.seconds,
                p.microseconds);
}

std::string_view infinity_name(Infinity i) {
  switch (i) {
    case Infinity::Finite:
      return "Finite";
    case Infinity::Positive:
      return "Positive";
    case Infinity::Negative:
      return "Negative";
  }
  return "(not an Infinity)";
}

// ---------------------------------------------------------------------------- dates

struct DateRow {
  std::string_view text;
  int fields;
  std::int32_t year, month, day;
  std::string_view rest;
};

DateFields date_of(const DateRow& r) {
  DateFields d;
  d.fields = r.fields;
  d.year = r.year;
  d.month = r.month;
  d.day = r.day;
  d.rest = r.rest;
  return d;
}

// What the server writes for date columns, and the date part of timestamps: the rest
// is where the time parser takes over.
// clang-format off
constexpr DateRow server_dates[] = {
    {"2024-02-29", 3, 2024, 2, 29, ""},
    {"2021-03-04", 3, 2021, 3, 4, ""},
    {"1970-01-01", 3, 1970, 1, 1, ""},                // 'epoch'
    {"0001-01-01", 3, 1, 1, 1, ""},
    {"0044-03-15 BC", 3, -44, 3, 15, "BC"},
    {"0001-12-31 BC", 3, -1, 12, 31, "BC"},
    {"4713-11-24 BC", 3, -4713, 11, 24, "BC"},        // the first day the server knows
    {"10000-01-01", 3, 10000, 1, 1, ""},
    {"5874897-12-31", 3, 5874897, 12, 31, ""},        // the last one
    {"2024-01-01 00:00:00", 3, 2024, 1, 1, "00:00:00"},
    {"2021-03-04T10:20:30", 3, 2021, 3, 4, "10:20:30"},
    {"2024-06-30 12:34:56.789012+00", 3, 2024, 6, 30, "12:34:56.789012+00"},
    {"2023-12-31 14:30:00-09:30", 3, 2023, 12, 31, "14:30:00-09:30"},
    {"1949-12-31 23:15:30-00:44:30", 3, 1949, 12, 31, "23:15:30-00:44:30"},
    {"0044-03-15 12:34:56.5 BC", 3, -44, 3, 15, "12:34:56.5 BC"},
    {"0044-03-15 17:41:16+05:41:16 BC", 3, -44, 3, 15, "17:41:16+05:41:16 BC"},
    {"4714-11-24 00:00:00+00 BC", 3, -4714, 11, 24, "00:00:00+00 BC"},
    {"294276-12-31 23:59:59.999999", 3, 294276, 12, 31, "23:59:59.999999"},
};
// clang-format on

TESS_NATIVE_TEST(parse_date_server_texts) {
  for (const DateRow& row : server_dates) {
    TESS_CHECK_EQ(describe(parse_date(row.text)), describe(date_of(row)), quoted(row.text));
  }
}

// Texts the server does not send. Missing numbers are -1, a last number is the day
// wherever it stands, any byte counts as a digit, and numbers wrap modulo 2^32.
// clang-format off
constexpr DateRow odd_dates[] = {
    {"", 0, 0, 0, 0, ""},
    {"2024", 1, 0, 0, 2024, ""},
    {"2024-02", 2, 2024, 0, 2, ""},
    {"2024-", 1, 2024, 0, 0, ""},
    {"2024-02-", 2, 2024, 2, 0, ""},
    {"-", 1, -1, 0, 0, ""},
    {"--", 2, -1, -1, 0, ""},
    {"---", 3, -1, -1, -1, ""},
    {"2024--01", 3, 2024, -1, 1, ""},
    {"-2024-01-01", 3, -1, 2024, 1, "01"},
    {"2024 02T29", 3, 2024, 2, 29, ""},
    {"2024-02-29-", 3, 2024, 2, 29, ""},
    {"2024-02-29 ", 3, 2024, 2, 29, ""},
    {"2024-02-29  10", 3, 2024, 2, 29, " 10"},
    {"2024-02-29-2025-01-01", 3, 2024, 2, 29, "2025-01-01"},
    {"2O24-01-01", 3, 5124, 1, 1, ""},                // 'O' counts as 79 - 48 = 31
    {"20/4-01-01", 3, 1994, 1, 1, ""},                // '/' as -1: 199, 1994
    {"\xff-01-01", 3, 207, 1, 1, ""},                 // bytes read unsigned: 255 - 48
    {"99999999999-01-01", 3, 1215752191, 1, 1, ""},   // modulo 2^32
    {"4294967296-01-01", 3, 0, 1, 1, ""},
    {"2147483648-01-01 BC", 3, INT32_MIN, 1, 1, "BC"},  // its negation wraps to itself
    {"2147483647-01-01 BC", 3, -2147483647, 1, 1, "BC"},
    // "BC" counts only as the last two bytes, after whatever precedes them.
    {"2024-01-01 BC ", 3, 2024, 1, 1, "BC "},
    {"2024-01-01BC", 3, 2024, 1, 299, ""},            // glued: 1, then 10 + 18, 280 + 19
    {"2024-01-01 xBC", 3, -2024, 1, 1, "xBC"},
    {"2024-01-01 C", 3, 2024, 1, 1, "C"},
    {"2024-01-01 bc", 3, 2024, 1, 1, "bc"},
    // A NUL stops the walk and stays in the rest, with what follows it.
    {std::string_view("\0" "2024-01-01", 11), 0, 0, 0, 0, std::string_view("\0" "2024-01-01", 11)},
    {std::string_view("2024-01-01\0", 11), 3, 2024, 1, 1, std::string_view("\0", 1)},
    {std::string_view("2024-01\0-01", 11), 2, 2024, 0, 1, std::string_view("\0-01", 4)},
    {std::string_view("2024-01-01 \0" "10:00", 17), 3, 2024, 1, 1, std::string_view("\0" "10:00", 6)},
};
// clang-format on

TESS_NATIVE_TEST(parse_date_odd_texts) {
  for (const DateRow& row : odd_dates) {
    TESS_CHECK_EQ(describe(parse_date(row.text)), describe(date_of(row)), quoted(row.text));
  }
}

// The rest is always a view into the text passed in, ending where it ends.
TESS_NATIVE_TEST(parse_date_rest_is_a_suffix) {
  const std::string_view texts[] = {
      "2024-01-01 10:00", "2024-01-01", "", "x", "0044-03-15 BC", std::string_view("1-2\0-3", 6)};
  for (const std::string_view text : texts) {
    const DateFields d = parse_date(text);
    TESS_CHECK(d.rest.size() <= text.size(), quoted(text));
    TESS_CHECK(d.rest.data() + d.rest.size() == text.data() + text.size(), quoted(text));
  }
}

// Every date the server can write in a range of years, AD and BC, alone and as the
// start of a timestamp.
TESS_NATIVE_TEST(parse_date_generated) {
  const int years[] = {1, 9, 44, 999, 1000, 1582, 1970, 2000, 2024, 9999, 10000, 294276, 5874897};
  std::size_t wrong = 0;
  std::string first;
  for (const int year : years) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        for (const bool bc : {false, true}) {
          for (const bool with_time : {false, true}) {
            std::string text = format("%04d-%02d-%02d", year, month, day);
            if (with_time) text += " 01:02:03";
            if (bc) text += " BC";
            DateFields expected;
            expected.fields = 3;
            expected.year = bc ? -year : year;
            expected.month = month;
            expected.day = day;
            const std::string rest =
                with_time ? (bc ? "01:02:03 BC" : "01:02:03") : (bc ? "BC" : "");
            expected.rest = rest;
            const std::string got = describe(parse_date(text));
            if (got != describe(expected) && wrong++ == 0) first = quoted(text) + " gave " + got;
          }
        }
      }
    }
  }
  TESS_CHECK(wrong == 0, std::to_string(wrong) + " dates parsed wrongly, first " + first);
}

// ---------------------------------------------------------------------------- times

struct TimeRow {
  std::string_view text;
  int fields;
  std::int32_t hour, minute, second, microsecond, offset;
};

TimeFields time_of(const TimeRow& r) {
  TimeFields t;
  t.fields = r.fields;
  t.hour = r.hour;
  t.minute = r.minute;
  t.second = r.second;
  t.microsecond = r.microsecond;
  t.offset = r.offset;
  return t;
}

// Server texts for time, timetz and the time part of timestamps (with the zones that
// have odd offsets: Kathmandu, Marquesas, St John's, and local mean times before 1900).
// clang-format off
constexpr TimeRow server_times[] = {
    {"13:45:06.123456", 4, 13, 45, 6, 123456, 0},
    {"00:00:00", 3, 0, 0, 0, 0, 0},
    {"10:20:30.5", 4, 10, 20, 30, 500000, 0},
    {"10:20:30.05", 4, 10, 20, 30, 50000, 0},
    {"10:20:30.000001", 4, 10, 20, 30, 1, 0},
    {"23:59:59.999999", 4, 23, 59, 59, 999999, 0},
    {"24:00:00", 3, 0, 0, 0, 0, 0},                     // the end of the day
    {"23:59:60", 3, 23, 59, 60, 0, 0},                  // the caller carries it
    {"13:45:06.123456+05:30", 6, 13, 45, 6, 123456, 19800},
    {"10:20:30-03", 5, 10, 20, 30, 0, -10800},
    {"10:20:30+05:30:15", 6, 10, 20, 30, 0, 19815},
    {"10:20:30+05:45", 6, 10, 20, 30, 0, 20700},
    {"10:20:30-09:30", 6, 10, 20, 30, 0, -34200},
    {"24:00:00+15:59", 6, 0, 0, 0, 0, 57540},
    {"00:00:00-15:59", 6, 0, 0, 0, 0, -57540},
    {"00:00:00+00", 5, 0, 0, 0, 0, 0},
    {"05:41:16+05:41:16", 6, 5, 41, 16, 0, 20476},
    {"23:15:30-00:44:30", 6, 23, 15, 30, 0, -2670},     // the sign covers the minutes
    {"20:29:08-03:30:52", 6, 20, 29, 8, 0, -12652},
    {"18:19:56.789012+05:45", 6, 18, 19, 56, 789012, 20700},
    {"03:04:56.789012-09:30", 6, 3, 4, 56, 789012, -34200},
    {"12:34:56.5 BC", 4, 12, 34, 56, 500000, 0},
    {"12:00:00+00 BC", 5, 12, 0, 0, 0, 0},
    {"17:41:16+05:41:16 BC", 6, 17, 41, 16, 0, 20476},
};
// clang-format on

TESS_NATIVE_TEST(parse_time_server_texts) {
  for (const TimeRow& row : server_times) {
    TESS_CHECK_EQ(describe(parse_time(row.text)), describe(time_of(row)), quoted(row.text));
  }
}

// A sign or point out of place, short and long texts, empty fields (-1), fractions of
// other lengths, and numbers beyond any time, which wrap.
// clang-format off
constexpr TimeRow odd_times[] = {
    {"-10:20:30", -1, 0, 0, 0, 0, 0},
    {"+10:20:30", -1, 0, 0, 0, 0, 0},
    {"10-20", -1, 0, 0, 0, 0, 0},
    {"10:20-30", -1, 0, 0, 0, 0, 0},
    {"10:20:30+05-03", -1, 0, 0, 0, 0, 0},
    {"10:20:30+05:30+", -1, 0, 0, 0, 0, 0},
    {"10.5", -1, 0, 0, 0, 0, 0},
    {"10:20.5", -1, 0, 0, 0, 0, 0},
    {"10:20:30.5.6", -1, 0, 0, 0, 0, 0},
    {"10:20:30+05.5", -1, 0, 0, 0, 0, 0},
    {"", 0, 0, 0, 0, 0, 0},
    {std::string_view("\0", 1), 0, 0, 0, 0, 0, 0},
    {"10", 1, 10, 0, 0, 0, 0},
    {"10:20", 2, 10, 20, 0, 0, 0},
    {"10:20:", 2, 10, 20, 0, 0, 0},
    {"10::30", 3, 10, -1, 30, 0, 0},
    {"::", 2, -1, -1, 0, 0, 0},
    {"10:20:30:", 3, 10, 20, 30, 0, 0},
    {"10:20:30::", 4, 10, 20, 30, -1000000, 0},         // the fraction of nothing
    {"10:20:30:5", 4, 10, 20, 30, 500000, 0},           // a colon can start the fraction
    {"10:20:30.", 3, 10, 20, 30, 0, 0},
    {"10:20:30.0", 4, 10, 20, 30, 0, 0},
    {"10:20:30.00005", 4, 10, 20, 30, 50, 0},
    {"10:20:30.1234567", 4, 10, 20, 30, 1234567, 0},    // kept, for the constructor to refuse
    {"10:20:30.+01", 5, 10, 20, 30, -1000000, 3600},
    {"10:20:+05", 5, 10, 20, -1, 0, 18000},
    {"10:20:30.5-01", 5, 10, 20, 30, 500000, -3600},
    {"10:20:30+", 4, 10, 20, 30, 0, 0},
    {"10:20:30+05:", 5, 10, 20, 30, 0, 18000},
    {"10:20:30+05:30:", 6, 10, 20, 30, 0, 19800},
    // A fourth offset part ends the walk; the colon drops the seconds before it.
    {"10:20:30+05:30:15:", 7, 10, 20, 30, 0, 19800},
    {"10:20:30+05:30:15:99", 7, 10, 20, 30, 0, 19800},
    {"10:20:30+05:30:15 99", 6, 10, 20, 30, 0, 19815 - 15 + 1599},  // still the seconds
    {"10:20:30+-05", -1, 0, 0, 0, 0, 0},
    {" 1 0:2 0:3 0 ", 3, 10, 20, 30, 0, 0},            // spaces are skipped anywhere
    {"B10:C20:30BC", 3, 10, 20, 30, 0, 0},
    {"1a:20:30", 3, 59, 20, 30, 0, 0},                  // 'a' counts as 49
    {"24:60:60", 3, 0, 60, 60, 0, 0},
    {"25:00:00", 3, 25, 0, 0, 0, 0},
    {"4294967306:00:00", 3, 10, 0, 0, 0, 0},            // modulo 2^32
    {"00:00:00+596524", 5, 0, 0, 0, 0, -2147480896},    // the offset wraps too
    {"00:00:00-00:00:2147483648", 6, 0, 0, 0, 0, INT32_MIN},  // negated, still itself
    {std::string_view("10:20:30\0+05", 12), 3, 10, 20, 30, 0, 0},
    {std::string_view("10:20\0:30", 9), 2, 10, 20, 0, 0, 0},
};
// clang-format on

TESS_NATIVE_TEST(parse_time_odd_texts) {
  for (const TimeRow& row : odd_times) {
    TESS_CHECK_EQ(describe(parse_time(row.text)), describe(time_of(row)), quoted(row.text));
  }
}

// A number that wrapped must be told apart from one the text holds: "4294969320" would
// otherwise be read as the year 2024.
struct OverflowRow {
  std::string_view text;
  bool overflow;
};

// clang-format off
const OverflowRow date_overflows[] = {
    {"2024-01-01", false},
    {"2147483647-01-01", false},
    {"2147483647-01-01 BC", false},
    {"2O24-01-01", false},
    {"\xff\xff\xff-01-01", false},
    {"2147483648-01-01", true},
    {"4294969320-01-01", true},
    {"99999999999-01-01", true},
    {"2024-4294967297-01", true},
    {"2024-01-99999999999 10:00", true},
    {"-2147483648-01-01", true},
};

const OverflowRow time_overflows[] = {
    {"10:20:30", false},
    {"23:59:59.999999+05:30:15", false},
    {"2147483647:00:00", false},
    {"00:00:00+596523", false},                // 2147482800 seconds still fits
    {"00:00:00-596523:14:07", false},
    {"4294967306:00:00", true},
    {"10:99999999999:00", true},
    {"10:20:30.99999999999", true},
    {"00:00:00+596524", true},                 // the offset in seconds does not fit
    {"00:00:00-596523:14:09", true},
    {"00:00:00-00:00:2147483648", true},
};
// clang-format on

TESS_NATIVE_TEST(parse_date_and_time_report_overflow) {
  for (const OverflowRow& row : date_overflows) {
    TESS_CHECK(parse_date(row.text).overflow == row.overflow, quoted(row.text));
  }
  for (const OverflowRow& row : time_overflows) {
    TESS_CHECK(parse_time(row.text).overflow == row.overflow, quoted(row.text));
  }
}

// The server's time format over hours, fractions of every length and offsets of every
// shape, against the values it was written from.
TESS_NATIVE_TEST(parse_time_generated) {
  struct Offset {
    const char* text;
    std::int32_t seconds;
  };
  const Offset offsets[] = {{"", 0},
                            {"+00", 0},
                            {"-03", -10800},
                            {"+14", 50400},
                            {"-12", -43200},
                            {"+05:45", 20700},
                            {"-09:30", -34200},
                            {"-00:44:30", -2670},
                            {"+05:30:15", 19815},
                            {"+15:59:59", 57599}};
  const int fractions[] = {0, 1, 5, 10, 50, 123, 999, 1000, 50000, 123456, 500000, 999999};
  std::size_t wrong = 0;
  std::string first;
  for (int hour = 0; hour <= 24; ++hour) {
    for (const int minute : {0, 1, 30, 59}) {
      for (const int second : {0, 9, 59, 60}) {
        for (const int us : fractions) {
          for (const Offset& offset : offsets) {
            std::string text = format("%02d:%02d:%02d", hour, minute, second);
            int fields = 3;
            if (us != 0) {
              // Trailing zeros dropped, as the server writes fractions.
              std::string digits = format("%06d", us);
              digits.erase(digits.find_last_not_of('0') + 1);
              text += "." + digits;
              fields = 4;
            }
            text += offset.text;
            const std::string_view offset_text = offset.text;
            if (!offset_text.empty()) {
              const auto colons = std::count(offset_text.begin(), offset_text.end(), ':');
              fields = colons == 0 ? 5 : 6;
            }
            TimeFields expected;
            expected.fields = fields;
            expected.hour = hour == 24 ? 0 : hour;
            expected.minute = minute;
            expected.second = second;
            expected.microsecond = us;
            expected.offset = offset.seconds;
            const std::string got = describe(parse_time(text));
            if (got != describe(expected) && wrong++ == 0) first = quoted(text) + " gave " + got;
          }
        }
      }
    }
  }
  TESS_CHECK(wrong == 0, std::to_string(wrong) + " times parsed wrongly, first " + first);
}

// ------------------------------------------------------------------------ infinities

struct InfinityRow {
  std::string_view text;
  Infinity expected;
};

// clang-format off
constexpr InfinityRow infinities[] = {
    {"infinity", Infinity::Positive},
    {"-infinity", Infinity::Negative},
    {"", Infinity::Finite},
    {"i", Infinity::Finite},
    {"infinit", Infinity::Finite},
    {"-", Infinity::Finite},
    {"-inf", Infinity::Finite},
    {"infinityy", Infinity::Finite},
    {"infinity ", Infinity::Finite},
    {" infinity", Infinity::Finite},
    {"+infinity", Infinity::Finite},
    {"Infinity", Infinity::Finite},
    {"INFINITY", Infinity::Finite},
    {"--infinity", Infinity::Finite},
    {std::string_view("infinity\0", 9), Infinity::Finite},
    {"2024-01-01", Infinity::Finite},
};
// clang-format on

TESS_NATIVE_TEST(parse_infinity_texts) {
  for (const InfinityRow& row : infinities) {
    TESS_CHECK_EQ(infinity_name(parse_infinity(row.text)), infinity_name(row.expected),
                  quoted(row.text));
  }
}

// ------------------------------------------------------------------------- intervals

struct IntervalRow {
  std::string_view text;
  IntervalStatus status;
  std::int64_t days, seconds, microseconds;
};

IntervalParts parts_of(const IntervalRow& r) {
  IntervalParts p;
  p.status = r.status;
  p.days = r.days;
  p.seconds = r.seconds;
  p.microseconds = r.microseconds;
  return p;
}

constexpr auto Ok = IntervalStatus::Ok;
constexpr auto Micro = IntervalStatus::Microseconds;
constexpr auto TooBig = IntervalStatus::TooBig;
constexpr auto Iso = IntervalStatus::IsoStyle;
constexpr auto Bad = IntervalStatus::Malformed;

// What the server writes with intervalstyle postgres (the time part has its own sign).
// clang-format off
constexpr IntervalRow server_intervals[] = {
    {"1 year 2 mons -3 days +04:05:06.789", Ok, 365 + 60 - 3, 14706, 789000},
    {"1 day", Ok, 1, 0, 0},
    {"7 days", Ok, 7, 0, 0},
    {"3 mons", Ok, 90, 0, 0},
    {"1 year", Ok, 365, 0, 0},
    {"1000 years", Ok, 365000, 0, 0},
    {"-1 days", Ok, -1, 0, 0},
    {"1 mon -1 days", Ok, 29, 0, 0},
    {"-1 days -04:05:06", Ok, -1, -14706, 0},
    {"-1 years -2 mons +3 days -04:05:06.000007", Ok, -365 - 60 + 3, -14706, -7},
    {"1 year 1 mon 1 day 01:01:01.000001", Ok, 396, 3661, 1},
    {"12 days 00:00:00.1", Ok, 12, 0, 100000},
    {"00:00:00", Ok, 0, 0, 0},
    {"00:00:00.5", Ok, 0, 0, 500000},
    {"00:00:01.5", Ok, 0, 1, 500000},
    {"-00:00:00.5", Ok, 0, 0, -500000},
    {"-00:00:00.000001", Ok, 0, 0, -1},
    {"01:02:00", Ok, 0, 3720, 0},
    {"100:00:00", Ok, 0, 360000, 0},
    {"23:59:59.999999", Ok, 0, 86399, 999999},
    {"2147483647 days", Ok, 2147483647, 0, 0},
    {"178000000 years", Ok, 64970000000, 0, 0},
    {"-178000000 years", Ok, -64970000000, 0, 0},
    {"2147483647:59:59", Ok, 0, 7730941132799, 0},
    // Numbers of 2^31 or more: the least interval there is, the greatest time.
    {"-2147483648 days", TooBig, 0, 0, 0},
    {"2562047788:00:54.775807", TooBig, 0, 0, 0},
    // ISO 8601 is refused.
    {"P1Y2M-3DT4H5M6.789S", Iso, 0, 0, 0},
    {"PT0S", Iso, 0, 0, 0},
    // postgres_verbose: unit words for the time too, "ago" for a negative whole.
    {"@ 1 year 2 mons -3 days 4 hours 5 mins 6.789 secs", Ok, 422, 14706, 789000},
    {"@ 5 mins", Ok, 0, 300, 0},
    {"@ 3 days ago", Ok, -3, 0, 0},
    {"@ 1 day 2 hours 3 mins 4 secs", Ok, 1, 7384, 0},
    {"@ 1 day -2 hours -3 mins -4 secs ago", Ok, -1, 7384, 0},
    {"@ 1 year 1 mon 1 day 1 hour 1 min 1 sec", Ok, 396, 3661, 0},
    {"@ 0.5 secs ago", Ok, 0, 0, -500000},
    {"@ 1 min -0.5 secs", Ok, 0, 59, 500000},
    {"@ 0.000001 secs", Ok, 0, 0, 1},
    {"@ 0", Ok, 0, 0, 0},
    {"@ 2147483647 hours", Ok, 0, 7730941129200, 0},
    {"@ 2147483648 hours", TooBig, 0, 0, 0},
    // sql_standard: one leading sign for a value of one sign, a sign on each part when
    // they differ.
    {"0", Micro, 0, 0, 0},
    {"1-2", Ok, 425, 0, 0},
    {"-1-2", Ok, -425, 0, 0},
    {"0-1", Ok, 30, 0, 0},
    {"3 0:00:00", Ok, 3, 0, 0},
    {"-3 0:00:00", Ok, -3, 0, 0},
    {"1 2:03:04", Ok, 1, 7384, 0},
    {"-1 2:03:04", Ok, -1, -7384, 0},
    {"0:05:00", Ok, 0, 300, 0},
    {"-0:00:00.5", Ok, 0, 0, -500000},
    {"2:03:04.000001", Ok, 0, 7384, 1},
    {"+1-2 -3 +4:05:06.789", Ok, 422, 14706, 789000},
    {"-1-2 +3 -4:05:06.789", Ok, -422, -14706, -789000},
    {"+0-0 -3 +0:00:01", Ok, -3, 1, 0},
    {"-178956970-7 -2147483648 -2562047788:00:54.775808", TooBig, 0, 0, 0},
};
// clang-format on

TESS_NATIVE_TEST(parse_interval_server_texts) {
  for (const IntervalRow& row : server_intervals) {
    TESS_CHECK_EQ(describe(parse_interval(row.text)), describe(parts_of(row)), quoted(row.text));
  }
}

// clang-format off
constexpr IntervalRow odd_intervals[] = {
    // Bare numbers are microsecond counts, read by the caller; so is an empty text, and
    // anything else without a space, a colon or a year-month.
    {"", Micro, 0, 0, 0},
    {"1500000", Micro, 0, 0, 0},
    {"-5", Micro, 0, 0, 0},
    {"abc", Micro, 0, 0, 0},
    {"1.5", Micro, 0, 0, 0},
    {"3y", Micro, 0, 0, 0},
    {"infinityx", Micro, 0, 0, 0},
    {std::string_view("\0", 1), Micro, 0, 0, 0},
    {"99999999999", TooBig, 0, 0, 0},
    {"2147483647", Micro, 0, 0, 0},
    {"2147483648", TooBig, 0, 0, 0},
    // An infinite interval (written by newer servers) fits no timedelta.
    {"infinity", TooBig, 0, 0, 0},
    {"-infinity", TooBig, 0, 0, 0},
    // ISO 8601 is told by its first byte; a 'P' anywhere else is no unit.
    {"P", Iso, 0, 0, 0},
    {"1 P", Bad, 0, 0, 0},
    {"9999999999 P", TooBig, 0, 0, 0},
    {"1 day P", Bad, 0, 0, 0},
    {"1 dayP", Bad, 0, 0, 0},
    // Unit words are whole words, long forms too; the server's order, each once.
    {"1 d", Bad, 0, 0, 0},
    {"2 m", Bad, 0, 0, 0},
    {"-3 y", Bad, 0, 0, 0},
    {"2 months 3 minutes 4 seconds", Ok, 60, 184, 0},
    {"5 hours", Ok, 0, 18000, 0},
    {"1 day 2 years", Bad, 0, 0, 0},
    {"1 mon 1 year", Bad, 0, 0, 0},
    {"1 day 1 day", Bad, 0, 0, 0},
    {"1 day 5", Bad, 0, 0, 0},
    {"1.5 days", Bad, 0, 0, 0},
    {"1 hour 00:00:01", Bad, 0, 0, 0},
    {"01:02 3 days", Bad, 0, 0, 0},
    {"01:02:03.5 1 day", Bad, 0, 0, 0},
    {"1 day ago", Bad, 0, 0, 0},
    {"@ ago", Bad, 0, 0, 0},
    {"@ 1 day ago ago", Bad, 0, 0, 0},
    {"@", Bad, 0, 0, 0},
    {"@ 1", Bad, 0, 0, 0},
    {"@ -0", Bad, 0, 0, 0},
    // The sign of the postgres style: every number has its own.
    {"1 day -00:00:01", Ok, 1, -1, 0},
    {"-1 day 00:00:01", Ok, -1, 1, 0},
    {"-1 day +00:00:01", Ok, -1, 1, 0},
    {"00:00:01-", Bad, 0, 0, 0},
    {"--1 day", Bad, 0, 0, 0},
    {"- 1 day", Bad, 0, 0, 0},
    // Spacing: exactly one space between parts.
    {"1 day  01:02:03", Bad, 0, 0, 0},
    {" 1 day", Bad, 0, 0, 0},
    {"1 day ", Bad, 0, 0, 0},
    // The sql_standard forms and what is not one of them.
    {"1-2 3", Bad, 0, 0, 0},
    {"1 2", Bad, 0, 0, 0},
    {"3 1-2", Bad, 0, 0, 0},
    {"1-2 3:04:05", Ok, 425, 11045, 0},
    {"-1-2 3:04:05", Ok, -425, -11045, 0},
    {"-1-2 +3:04:05", Ok, -425, 11045, 0},
    {"1--2", Micro, 0, 0, 0},
    {"1-2-3", Micro, 0, 0, 0},
    {"1-2 3 4:05:06 7", Bad, 0, 0, 0},
    // Short and partial times.
    {"01:02", Ok, 0, 3720, 0},
    {"05:", Bad, 0, 0, 0},
    {":", Bad, 0, 0, 0},
    {"1:2:3", Bad, 0, 0, 0},
    {"01:02:03:04", Bad, 0, 0, 0},
    {"01:02.5", Bad, 0, 0, 0},
    {"00:00:00.", Bad, 0, 0, 0},
    {"00:00:00.5.5", Bad, 0, 0, 0},
    // Fractions past the microsecond are rounded, halves away from zero (in double
    // precision, where these halves are exact).
    {"00:00:00.1234567", Ok, 0, 0, 123457},
    {"00:00:00.1234565", Ok, 0, 0, 123457},
    {"00:00:00.0000005", Ok, 0, 0, 1},
    {"00:00:00.0000004", Ok, 0, 0, 0},
    {"00:00:00.9999995", Ok, 0, 0, 1000000},
    {"-00:00:00.0000015", Ok, 0, 0, -2},
    {"00:00:00.123456789", Ok, 0, 0, 123457},
    {"00:00:00.1999999999", Ok, 0, 0, 200000},          // ten digits keep their scale
    {"00:00:00.0000000000000000000001", Ok, 0, 0, 0},
    {"00:00:00.00000000000000000000009", Ok, 0, 0, 0},
    {"00:00:00.12345678901", TooBig, 0, 0, 0},
    // A NUL ends the text, even inside a unit word.
    {std::string_view("1 day\0 5 years", 14), Ok, 1, 0, 0},
    {std::string_view("1 y\0ears 2 mons", 15), Bad, 0, 0, 0},
    {std::string_view("01:02\0:03", 9), Ok, 0, 3720, 0},
    {std::string_view("00:00:00.5\0" "5", 12), Ok, 0, 0, 500000},
};
// clang-format on

TESS_NATIVE_TEST(parse_interval_odd_texts) {
  for (const IntervalRow& row : odd_intervals) {
    TESS_CHECK_EQ(describe(parse_interval(row.text)), describe(parts_of(row)), quoted(row.text));
  }
}

using tessera::interval_text::expected_interval;
using tessera::interval_text::postgres_interval;
using tessera::interval_text::sql_standard_interval;
using tessera::interval_text::verbose_interval;

// A fixed pseudo-random walk over stored intervals, biased to small values and to the
// limits, so every run checks the same texts.
TESS_NATIVE_TEST(parse_interval_generated) {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&]() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 11;
  };
  auto pick32 = [&]() -> std::int32_t {
    switch (next() % 4) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::int32_t>(next() % 25) - 12;
      case 2:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(next()));
      default:
        return next() % 2 ? INT32_MAX : INT32_MIN;
    }
  };
  auto pick64 = [&]() -> std::int64_t {
    switch (next() % 5) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::int64_t>(next() % 200000001) - 100000000;
      case 2:
        return static_cast<std::int64_t>(next() % 172800000001) - 86400000000;
      case 3:
        return static_cast<std::int64_t>(next() << 11);  // any, mostly too big
      default:
        return (next() % 2 ? 1 : -1) * (std::int64_t{INT32_MAX} * 3600000000 + 3599999999);
    }
  };
  using Writer = std::string (*)(std::int32_t, std::int32_t, std::int64_t);
  struct Style {
    const char* name;
    Writer write;
  };
  const Style styles[] = {{"postgres", postgres_interval},
                          {"postgres_verbose", verbose_interval},
                          {"sql_standard", sql_standard_interval}};
  for (const Style& style : styles) {
    std::size_t wrong = 0;
    std::string first;
    for (int round = 0; round < 20000; ++round) {
      const std::int32_t months = pick32();
      const std::int32_t days = pick32();
      const std::int64_t time = pick64();
      const std::string text = style.write(months, days, time);
      IntervalParts expected = expected_interval(months, days, time);
      // The sql_standard zero is the bare "0", which the caller reads as a count.
      if (months == 0 && days == 0 && time == 0 && text == "0") {
        expected = IntervalParts{};
        expected.status = IntervalStatus::Microseconds;
      }
      const std::string got = describe(parse_interval(text));
      if (got != describe(expected) && wrong++ == 0) first = quoted(text) + " gave " + got;
    }
    TESS_CHECK(wrong == 0, std::string(style.name) + ": " + std::to_string(wrong) +
                               " intervals parsed wrongly, first " + first);
  }
}

// ------------------------------------------------------------- shortcut and walk

// Texts at the edges of the shortcut for the server's usual forms: each must give
// exactly what the byte-by-byte walk gives, whether the shortcut takes it or not.
// clang-format off
constexpr std::string_view shortcut_edge_texts[] = {
    "2024-02-29", "2024-02-29 ", "2024-02-29T", "2024-02-29-", "2024-02-29 BC",
    "2024-02-29 12:00:00 BC", "2024-2-29", "202-02-29", "2024-02-2", "2O24-02-29",
    "2024/02/29", "2024-02-29x", std::string_view("2024-02-29\0 BC", 14),
    std::string_view("2024-02\0-29", 11), "10000-01-01", "0000-00-00", "9999-99-99 99:99:99",
    "12:34:56", "24:00:00", "00:00:60", "12:34:56.", "12:34:56.5", "12:34:56.123456",
    "12:34:56.1234567", "12:34:56+05", "12:34:56-05:30", "12:34:56+05:30:15",
    "12:34:56+05:30:15:00", "12:34:56+5", "12:34:56+05:3", "12:34:56+05:", "12:34:56.5-00:44:30",
    "12:34:56 BC", "12:34:56+00 BC", "1:02:03", "12:34", "12:34:5", "12:34:56.+05",
    "12:34:56++05", "12-34-56", std::string_view("12:34:56\0", 9), "99:99:99.999999-99:99:99",
    "1 day", "2 days", "-3 days", "+3 days", "3 days ", "3 dayz", "3 daysx", "3day",
    "1 day 00:00:03.5", "-1 days +00:00:03.5", "-1 days -00:00:03.5", "1000 days 00:58:20",
    "01:02:03", "-01:02:03", "+01:02:03", "100:02:03", "999999999:59:59.999999",
    "2147483648:00:00", "1234567890 days", "123456789 days 01:02:03", "1:2:3", "01:02:03.",
    "01:02:03.1234567", "01:02:03 ", "1 day  01:02:03", "1 day 01:02", "1 year 2 mons 01:02:03",
    "1 mon", "5 days 01:02:03 ago", "infinity", "-infinity", "", "P1D", "12345",
    std::string_view("1 day\0 01:02:03", 15), std::string_view("01:02:03\0.5", 11),
};
// clang-format on

TESS_NATIVE_TEST(parse_date_and_time_shortcut_agree_with_walk) {
  for (const std::string_view text : shortcut_edge_texts) {
    const DateFields fast = parse_date(text);
    const DateFields walk = tessera::parse_date_walk(text);
    TESS_CHECK_EQ(describe(fast), describe(walk), quoted(text));
    TESS_CHECK(fast.overflow == walk.overflow && fast.rest.data() == walk.rest.data(),
               quoted(text));
    const TimeFields fast_time = parse_time(text);
    const TimeFields walk_time = tessera::parse_time_walk(text);
    TESS_CHECK_EQ(describe(fast_time), describe(walk_time), quoted(text));
    TESS_CHECK(fast_time.overflow == walk_time.overflow, quoted(text));
    TESS_CHECK_EQ(describe(parse_interval(text)), describe(tessera::parse_interval_walk(text)),
                  quoted(text));
  }
}

}  // namespace
