// Parsers of the date, time, timestamp and interval texts the server sends: a pure core.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessera {

// The parsers walk a text up to its size and stop at a NUL byte; only the era of a date
// and the infinities are looked for in the text as a whole. The digits of a date or time
// field are accumulated in 32 bits and an out-of-range number wraps modulo 2^32 (there
// is no overflow, so no undefined behaviour); only texts the server never sends get
// there, and the datetime constructors refuse most of what they give. So that a wrapped
// number is never taken for a real one, `overflow` tells when it happened.

// Whether a date or timestamp text is one of the server's two infinities.
enum class Infinity {
  Finite,
  Positive,  // "infinity"
  Negative,  // "-infinity"
};

// The whole text must be exactly "infinity" or "-infinity" (case matters, as the
// server writes only the lower-case forms).
Infinity parse_infinity(std::string_view text) noexcept;

// A date "YYYY-MM-DD", possibly followed by " BC" or, in a timestamp, by a time.
struct DateFields {
  // Fields found: 3 for a complete date. A number left at the end of the text counts as
  // one more field and is the day whatever its place ("2024-02" gives 2 fields, day 2).
  int fields = 0;
  // A field ended before any digit was read (as in "2024--01") holds -1. The year is
  // negated when the text ends with "BC"; fields not reached stay 0.
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  // A field's number did not fit 32 bits (and wrapped): the fields are not the text's.
  bool overflow = false;
  // The text after the date: empty, the time of a timestamp (after the space or 'T'
  // that ended the day), or the NUL byte that stopped the walk and what follows it.
  // A view into the text passed in.
  std::string_view rest;
};

// A space, '-' or 'T' ends a field; any other byte b is taken as the digit (b - '0'),
// b read as an unsigned byte, without checking that it is one (so "2O24" is not
// refused here: the constructor usually is the one to refuse such a date).
DateFields parse_date(std::string_view text) noexcept;

// The same reading, byte by byte, for every text: what parse_date gives for the texts
// its shortcut for the server's usual form does not take.
DateFields parse_date_walk(std::string_view text) noexcept;

// A time "HH:MM:SS[.ffffff][+-HH[:MM[:SS]]]", as in time, timetz and timestamp texts.
struct TimeFields {
  // -1 for a sign other than after the seconds or fraction, or a point other than after
  // the seconds. Otherwise the fields found: 3 hour, minute and second, 4 with a
  // fraction, 5 or 6 with an offset; 0 to 2 too few, 7 a fourth offset part (both
  // unusable).
  int fields = 0;
  // As in dates, a field ended before any digit holds -1. Hour 24 is turned into 0;
  // a second of 60 is left for the caller to carry into the minute.
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  // The fraction in millionths: up to 5 digits are scaled (".5" is 500000); 6 or more
  // are kept as written, so most 7-digit ones give a value the constructor refuses.
  std::int32_t microsecond = 0;
  // Seconds east of UTC: "+05:30" is 19800, "-00:44:30" is -2670. 0 without an offset.
  std::int32_t offset = 0;
  // A field's number, or the offset in seconds, did not fit 32 bits (and wrapped).
  bool overflow = false;
};

// Spaces, 'B' and 'C' are skipped anywhere (a timestamp's " BC" suffix lands here).
// Other bytes are digits as in parse_date.
TimeFields parse_time(std::string_view text) noexcept;

// The same reading, byte by byte, for every text (see parse_date_walk).
TimeFields parse_time_walk(std::string_view text) noexcept;

// What the caller does with an interval text.
enum class IntervalStatus {
  // Build timedelta(days, seconds, microseconds).
  Ok,
  // Empty, or neither a unit nor a colon: the text is a bare count of microseconds.
  Microseconds,
  // A number of 2^31 or more, or an infinite interval: try the text as a count of
  // microseconds and, if that fails, report an interval component too big.
  TooBig,
  // An ISO 8601 interval ("P1Y2M..."), which is not understood.
  IsoStyle,
  // A text no interval style writes: refused, never guessed at.
  Malformed,
};

// An interval in any of the server's styles but ISO 8601, reduced to what timedelta
// takes: a year counts 365 days and a month 30. The styles are told apart by the text
// itself, so no setting of the session is needed:
//   postgres          "1 year 2 mons -3 days +04:05:06.789" (every number signed alone)
//   postgres_verbose  "@ 1 year 2 mons -3 days 4 hours 5 mins 6.789 secs ago"
//   sql_standard      "1-2", "3 4:05:06.789", "-4:05:06", "+1-2 -3 +4:05:06.789" (a
//                     leading minus covers the fields without a sign of their own)
// The seconds and microseconds come out with one sign. Only meaningful with
// IntervalStatus::Ok.
struct IntervalParts {
  IntervalStatus status = IntervalStatus::Ok;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
};

// Every number is below 2^31, so the sums cannot overflow 64 bits. More than 6 fraction
// digits are rounded to the microsecond, halves away from zero.
IntervalParts parse_interval(std::string_view text) noexcept;

// The same reading, byte by byte, for every text (see parse_date_walk).
IntervalParts parse_interval_walk(std::string_view text) noexcept;

}  // namespace tessera
