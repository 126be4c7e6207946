// Date, time and interval text parsing, byte by byte over the server's output formats.
#include "pure/parse_datetime.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tessera {

namespace {

// One more "digit" on a date or time field. The byte is not checked to be a digit, so
// the value can be anything: the arithmetic is done in unsigned 32 bits, which wraps by
// definition, and read back as signed, which C++20 defines as modulo 2^32.
constexpr std::int32_t append_digit(std::int32_t number, char c) noexcept {
  const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(c));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(number) * 10u + byte -
                                   std::uint32_t{'0'});
}

constexpr bool fits_32(std::int64_t v) noexcept {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// -INT32_MIN wraps to itself instead of overflowing.
constexpr std::int32_t wrapping_negate(std::int32_t value) noexcept {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrapping_multiply(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The number being read in a date or time. "None" (no digit since the last separator)
// is kept apart from the value, so no value read can be mistaken for it; a field that
// receives none holds -1.
class PendingNumber {
 public:
  void add(char c) noexcept {
    const std::int32_t base = present_ ? value_ : 0;
    // Exact in 64 bits: the base fits 32 bits and the "digit" is one byte.
    const std::int64_t exact =
        std::int64_t{base} * 10 + (std::int64_t{static_cast<unsigned char>(c)} - std::int64_t{'0'});
    if (!fits_32(exact)) overflow_ = true;
    value_ = append_digit(base, c);
    present_ = true;
  }
  bool present() const noexcept { return present_; }
  // Whether any number read so far wrapped; never reset.
  bool overflowed() const noexcept { return overflow_; }
  // The value for the field it ends (-1 when none), leaving none behind.
  std::int32_t take() noexcept {
    const std::int32_t v = present_ ? value_ : -1;
    present_ = false;
    value_ = 0;
    return v;
  }

 private:
  std::int32_t value_ = 0;
  bool present_ = false;
  bool overflow_ = false;
};

// No interval number may reach 2^31: a longer run of digits is taken for a bare count of
// microseconds, which the caller reads from the whole text.
constexpr std::int64_t interval_number_limit = std::int64_t{1} << 31;

// The fraction's scale grows with each digit up to this: exact in 64 bits and in a
// double. Past 18 digits the digits left are too small to change the microseconds,
// since the number itself stays below 2^31.
constexpr std::int64_t fraction_scale_limit = 1'000'000'000'000'000'000;

constexpr std::int64_t micro = 1'000'000;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The two digits at `at`, or -1 when either is not a digit.
constexpr int two_digits(std::string_view text, std::size_t at) noexcept {
  if (!is_digit(text[at]) || !is_digit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// A negative year after the era, as the walk gives it.
void apply_era(DateFields& out) noexcept {
  if (out.rest.size() >= 2 && out.rest.ends_with("BC")) {
    if (out.year == std::numeric_limits<std::int32_t>::min()) out.overflow = true;
    out.year = wrapping_negate(out.year);
  }
}

// "YYYY-MM-DD" alone or before a space or 'T' and a time: the server's dates of years 1
// to 9999, read with the walk's results. False for every other text.
bool parse_date_plain(std::string_view text, DateFields& out) noexcept {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (text.size() > 10 && text[10] != ' ' && text[10] != 'T') return false;
  const int century = two_digits(text, 0);
  const int year = two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  if (century < 0 || year < 0 || month < 0 || day < 0) return false;
  out.fields = 3;
  out.year = century * 100 + year;
  out.month = month;
  out.day = day;
  out.rest = text.substr(text.size() > 10 ? 11 : 10);
  apply_era(out);
  return true;
}

// "HH:MM:SS[.f...][+-HH[:MM[:SS]]]" with two digits a field, at most six of fraction,
// and nothing after: the server's times, read with the walk's results. False for every
// other text.
bool parse_time_plain(std::string_view text, TimeFields& out) noexcept {
  if (text.size() < 8 || text[2] != ':' || text[5] != ':') return false;
  const int hour = two_digits(text, 0);
  const int minute = two_digits(text, 3);
  const int second = two_digits(text, 6);
  if (hour < 0 || minute < 0 || second < 0) return false;
  std::size_t i = 8;
  int fields = 3;
  std::int32_t microsecond = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && i - start < 7 && is_digit(text[i])) {
      microsecond = microsecond * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 6) return false;
    for (std::size_t d = digits; d < 6; ++d) microsecond *= 10;
    fields = 4;
  }
  std::int32_t offset = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool west = text[i] == '-';
    ++i;
    std::int32_t weight = 3600;
    fields = 5;
    for (int part = 0; part < 3; ++part) {
      if (part > 0) {
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
      }
      if (text.size() - i < 2) return false;
      const int value = two_digits(text, i);
      if (value < 0) return false;
      i += 2;
      offset += value * weight;
      weight /= 60;
      if (part == 1) fields = 6;
    }
    if (west) offset = -offset;
  }
  if (i != text.size()) return false;
  out.fields = fields;
  out.hour = hour == 24 ? 0 : hour;
  out.minute = minute;
  out.second = second;
  out.microsecond = microsecond;
  out.offset = offset;
  out.overflow = false;
  return true;
}

}  // namespace

DateFields parse_date(std::string_view text) noexcept {
  DateFields out;
  if (parse_date_plain(text, out)) return out;
  return parse_date_walk(text);
}

TimeFields parse_time(std::string_view text) noexcept {
  TimeFields out;
  if (parse_time_plain(text, out)) return out;
  return parse_time_walk(text);
}

Infinity parse_infinity(std::string_view text) noexcept {
  if (text == "infinity") return Infinity::Positive;
  if (text == "-infinity") return Infinity::Negative;
  return Infinity::Finite;
}

DateFields parse_date_walk(std::string_view text) noexcept {
  DateFields out;
  std::int32_t* const fields[] = {&out.year, &out.month, &out.day};
  PendingNumber number;
  int n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A NUL ends the text; it is left in the rest.
    if (c == '\0') break;
    ++i;
    if (c == ' ' || c == '-' || c == 'T') {
      // The separator is consumed, so after the day the rest starts at the time.
      *fields[n] = number.take();
      if (++n == 3) break;
    } else {
      number.add(c);
    }
  }
  // A date without its last separator (the usual case) leaves the day pending; so does
  // any shorter text, whose last number then lands in the day too.
  if (number.present()) {
    out.day = number.take();
    ++n;
  }
  out.fields = n;
  out.rest = text.substr(i);
  out.overflow = number.overflowed();
  // The era comes last, after the date or after a timestamp's time.
  apply_era(out);
  return out;
}

TimeFields parse_time_walk(std::string_view text) noexcept {
  TimeFields out;
  // Field indexes, in the order of the text.
  enum : int { Hour, Minute, Second, Fraction, OffsetHour, OffsetMinute, OffsetSecond, End };
  std::int32_t fraction = 0;
  std::int32_t offset_parts[3] = {0, 0, 0};
  std::int32_t* const fields[] = {&out.hour,        &out.minute,      &out.second,     &fraction,
                                  &offset_parts[0], &offset_parts[1], &offset_parts[2]};
  PendingNumber number;
  bool west = false;
  std::size_t fraction_digits = 0;
  int n = Hour;
  for (std::size_t i = 0; i < text.size() && n < End; ++i) {
    const char c = text[i];
    if (c == '\0') break;
    switch (c) {
      case ' ':
      case 'B':
      case 'C':
        break;
      case '+':
      case '-':
        // The offset's sign can only follow the seconds or their fraction; a sign
        // anywhere else (a negative hour, a sign inside the offset) is malformed.
        if (n != Second && n != Fraction) {
          out.fields = -1;
          return out;
        }
        west = c == '-';
        *fields[n] = number.take();
        n = OffsetHour;
        break;
      case '.':
        if (n != Second) {
          out.fields = -1;
          return out;
        }
        out.second = number.take();
        n = Fraction;
        break;
      case ':':
        // A colon after the offset's seconds ends the walk with the count at End, which
        // callers refuse; its number is dropped.
        if (n <= OffsetMinute) {
          *fields[n] = number.take();
        } else {
          number.take();
        }
        ++n;
        break;
      default:
        number.add(c);
        if (n == Fraction) ++fraction_digits;
        break;
    }
  }
  if (number.present()) {
    // The last number closes its field. The offset's seconds add nothing to the count:
    // "+05:30:15" counts 6, as "+05:30" does.
    if (n <= OffsetMinute) {
      *fields[n] = number.take();
      ++n;
    } else if (n == OffsetSecond) {
      offset_parts[2] = number.take();
    }
  }

  std::int32_t offset = wrapping_add(wrapping_add(wrapping_multiply(offset_parts[0], 3600),
                                                  wrapping_multiply(offset_parts[1], 60)),
                                     offset_parts[2]);
  // The sign belongs to the whole offset: "-03:30" is three and a half hours west.
  out.offset = west ? wrapping_negate(offset) : offset;
  const std::int64_t exact_offset =
      std::int64_t{offset_parts[0]} * 3600 + std::int64_t{offset_parts[1]} * 60 + offset_parts[2];
  out.overflow = number.overflowed() || !fits_32(west ? -exact_offset : exact_offset);

  // The server drops trailing zeros of the fraction, so ".5" means 500000 microseconds.
  // Six digits or more are taken as written.
  if (fraction != 0) {
    for (std::size_t d = fraction_digits; d < 6; ++d) fraction = wrapping_multiply(fraction, 10);
  }
  out.microsecond = fraction;

  // 24:00:00 is a valid time of the server, the end of the day; the time type has no
  // such hour, so it becomes the start of the day.
  if (out.hour == 24) out.hour = 0;
  out.fields = n;
  return out;
}

namespace {

// Seconds and microseconds of one sign, as timedelta's constructor is given them by
// parse_interval(): a part that is written with mixed signs (possible in the verbose
// style, "1 min -0.5 secs") is carried so that both have the sign of the whole.
void settle_time_sign(IntervalParts& out) noexcept {
  if (out.seconds > 0 && out.microseconds < 0) {
    out.seconds -= 1;
    out.microseconds += micro;
  } else if (out.seconds < 0 && out.microseconds > 0) {
    out.seconds += 1;
    out.microseconds -= micro;
  }
}

// The tokens of an interval text, one space apart. Another run of spaces, or one at
// either end, makes an empty token, which no style writes.
class IntervalTokens {
 public:
  static constexpr std::size_t most = 24;
  explicit IntervalTokens(std::string_view text) noexcept {
    std::size_t start = 0;
    for (;;) {
      const std::size_t space = text.find(' ', start);
      if (count_ == most) {
        overflow_ = true;
        return;
      }
      tokens_[count_++] =
          text.substr(start, space == std::string_view::npos ? text.npos : space - start);
      if (space == std::string_view::npos) return;
      start = space + 1;
    }
  }
  bool usable() const noexcept {
    if (overflow_) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (tokens_[i].empty()) return false;
    }
    return true;
  }
  std::size_t size() const noexcept { return count_; }
  std::string_view operator[](std::size_t i) const noexcept { return tokens_[i]; }

 private:
  std::string_view tokens_[most];
  std::size_t count_ = 0;
  bool overflow_ = false;
};

// How reading one number of an interval went.
enum class Number : unsigned char { Ok, Absent, TooBig };

// Digits at `i`, advancing past them. TooBig once the value reaches 2^31 (the caller
// then treats the whole text as such, as the server's numbers never do).
Number interval_digits(std::string_view t, std::size_t& i, std::int64_t& value) noexcept {
  const std::size_t start = i;
  std::int64_t v = 0;
  while (i < t.size() && is_digit(t[i])) {
    v = v * 10 + (t[i++] - '0');
    if (v >= interval_number_limit) return Number::TooBig;
  }
  if (i == start) return Number::Absent;
  value = v;
  return Number::Ok;
}

// The digits of a fraction of a second at `i` (after the point), as microseconds:
// fewer than six are scaled, more are rounded in double precision, halves away from
// zero. The digits read as one number must stay below 2^31.
Number interval_fraction(std::string_view t, std::size_t& i, std::int64_t& microseconds) noexcept {
  const std::size_t start = i;
  std::int64_t v = 0;
  std::int64_t scale = 1;
  while (i < t.size() && is_digit(t[i])) {
    v = v * 10 + (t[i++] - '0');
    if (v >= interval_number_limit) return Number::TooBig;
    if (scale < fraction_scale_limit) scale *= 10;
  }
  if (i == start) return Number::Absent;
  if (scale <= micro) {
    microseconds = v * (micro / scale);
  } else {
    microseconds = static_cast<std::int64_t>(
        std::round(static_cast<double>(v) / static_cast<double>(scale) * 1000000.0));
  }
  return Number::Ok;
}

// What a part of the text came to.
enum class Part : unsigned char { Ok, Malformed, TooBig };

Part part_of(Number n) noexcept {
  return n == Number::Ok ? Part::Ok : n == Number::TooBig ? Part::TooBig : Part::Malformed;
}

// "H:MM[:SS[.f...]]", the time of the postgres and sql_standard styles, from `i` to the
// end of the token: hours of any length, minutes and seconds of two digits.
Part interval_time(std::string_view t, std::size_t i, std::int64_t& seconds,
                   std::int64_t& microseconds) noexcept {
  std::int64_t hours = 0;
  if (const Number n = interval_digits(t, i, hours); n != Number::Ok) return part_of(n);
  if (i + 3 > t.size() || t[i] != ':') return Part::Malformed;
  const int minutes = two_digits(t, i + 1);
  if (minutes < 0) return Part::Malformed;
  i += 3;
  int secs = 0;
  microseconds = 0;
  if (i < t.size()) {
    if (i + 3 > t.size() || t[i] != ':') return Part::Malformed;
    secs = two_digits(t, i + 1);
    if (secs < 0) return Part::Malformed;
    i += 3;
    if (i < t.size()) {
      if (t[i] != '.') return Part::Malformed;
      ++i;
      if (const Number n = interval_fraction(t, i, microseconds); n != Number::Ok) {
        return part_of(n);
      }
      if (i != t.size()) return Part::Malformed;
    }
  }
  seconds = hours * 3600 + std::int64_t{minutes} * 60 + secs;
  return Part::Ok;
}

// An optional sign at the start of `t`: -1, +1 for '+', 0 for none.
int leading_sign(std::string_view t, std::size_t& i) noexcept {
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) return t[i++] == '-' ? -1 : 1;
  return 0;
}

// The unit words of the postgres and postgres_verbose styles (and their long forms),
// ranked in the order the server writes them.
enum Unit : int { Years, Months, Days, Hours, Minutes, Seconds, NoUnit };

Unit unit_of(std::string_view word) noexcept {
  struct Word {
    std::string_view text;
    Unit unit;
  };
  static constexpr Word words[] = {
      {"year", Years},     {"years", Years},     {"mon", Months},  {"mons", Months},
      {"month", Months},   {"months", Months},   {"day", Days},    {"days", Days},
      {"hour", Hours},     {"hours", Hours},     {"min", Minutes}, {"mins", Minutes},
      {"minute", Minutes}, {"minutes", Minutes}, {"sec", Seconds}, {"secs", Seconds},
      {"second", Seconds}, {"seconds", Seconds},
  };
  for (const Word& w : words) {
    if (w.text == word) return w.unit;
  }
  return NoUnit;
}

IntervalParts with_status(IntervalStatus status) noexcept {
  IntervalParts out;
  out.status = status;
  return out;
}

IntervalParts from_part(Part part) noexcept {
  return with_status(part == Part::TooBig ? IntervalStatus::TooBig : IntervalStatus::Malformed);
}

// The postgres style ("1 year 2 mons -3 days +04:05:06.789": every number with its own
// sign, the time last) and the postgres_verbose style ("@ 1 year 2 mons -3 days 4 hours
// 5 mins 6.789 secs ago": unit words for the time too, "ago" negating the whole, "@ 0"
// for zero). Each unit at most once, in the server's order.
IntervalParts parse_interval_words(const IntervalTokens& tokens) noexcept {
  std::int64_t fields[NoUnit] = {};
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  std::size_t i = 0;
  const bool verbose = tokens[0] == "@";
  if (verbose) ++i;
  int last = -1;  // the rank of the last unit read
  bool ago = false;
  bool any = false;
  while (i < tokens.size()) {
    const std::string_view t = tokens[i];
    if (verbose && t == "ago") {
      if (!any || i + 1 != tokens.size()) return with_status(IntervalStatus::Malformed);
      ago = true;
      ++i;
      continue;
    }
    std::size_t at = 0;
    const int sign = leading_sign(t, at);
    if (t.find(':') != std::string_view::npos) {
      // The time stands for hours, minutes and seconds at once.
      if (last >= Hours) return with_status(IntervalStatus::Malformed);
      std::int64_t s = 0;
      std::int64_t us = 0;
      if (const Part p = interval_time(t, at, s, us); p != Part::Ok) return from_part(p);
      seconds += sign < 0 ? -s : s;
      microseconds += sign < 0 ? -us : us;
      last = Seconds;
      any = true;
      ++i;
      continue;
    }
    std::int64_t value = 0;
    if (const Number n = interval_digits(t, at, value); n != Number::Ok) {
      return from_part(part_of(n));
    }
    std::int64_t fraction = 0;
    const bool has_fraction = at < t.size() && t[at] == '.';
    if (has_fraction) {
      ++at;
      if (const Number n = interval_fraction(t, at, fraction); n != Number::Ok) {
        return from_part(part_of(n));
      }
    }
    if (at != t.size()) return with_status(IntervalStatus::Malformed);
    if (i + 1 == tokens.size()) {
      // A number without a unit: only the verbose style's zero.
      if (verbose && !any && value == 0 && fraction == 0 && sign == 0 && t == "0") {
        any = true;
        ++i;
        continue;
      }
      return with_status(IntervalStatus::Malformed);
    }
    const Unit unit = unit_of(tokens[i + 1]);
    if (unit == NoUnit || unit <= last) return with_status(IntervalStatus::Malformed);
    // Only seconds have a fraction.
    if (unit != Seconds && has_fraction) {
      return with_status(IntervalStatus::Malformed);
    }
    const std::int64_t signed_value = sign < 0 ? -value : value;
    if (unit == Seconds) {
      seconds += signed_value;
      microseconds += sign < 0 ? -fraction : fraction;
    } else {
      fields[unit] = signed_value;
    }
    last = unit;
    any = true;
    i += 2;
  }
  if (!any) return with_status(IntervalStatus::Malformed);
  IntervalParts out;
  out.days = fields[Years] * 365 + fields[Months] * 30 + fields[Days];
  out.seconds = fields[Hours] * 3600 + fields[Minutes] * 60 + seconds;
  out.microseconds = microseconds;
  if (ago) {
    out.days = -out.days;
    out.seconds = -out.seconds;
    out.microseconds = -out.microseconds;
  }
  settle_time_sign(out);
  return out;
}

// A sql_standard year-month "Y-M" from `i` to the end of the token.
Part interval_year_month(std::string_view t, std::size_t i, std::int64_t& months) noexcept {
  std::int64_t years = 0;
  std::int64_t rest = 0;
  if (const Number n = interval_digits(t, i, years); n != Number::Ok) return part_of(n);
  if (i >= t.size() || t[i] != '-') return Part::Malformed;
  ++i;
  if (const Number n = interval_digits(t, i, rest); n != Number::Ok) return part_of(n);
  if (i != t.size()) return Part::Malformed;
  months = years * 12 + rest;
  return Part::Ok;
}

// The sql_standard style: "1-2" (years and months), "3 4:05:06.789" (days and time),
// "4:05:06" (time), each with at most one sign in front that covers it all, or, for
// values of mixed signs, all three with a sign each: "+1-2 -3 +4:05:06.789". A leading
// sign covers the tokens without one only when no other token has one.
IntervalParts parse_interval_sql(const IntervalTokens& tokens) noexcept {
  enum : int { YearMonth, DayCount, Time };
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
  int signs[3] = {0, 0, 0};
  int kinds[3] = {-1, -1, -1};
  int last = -1;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string_view t = tokens[k];
    std::size_t at = 0;
    signs[k] = leading_sign(t, at);
    Part p = Part::Malformed;
    if (t.find(':') != std::string_view::npos) {
      kinds[k] = Time;
      p = interval_time(t, at, seconds, microseconds);
    } else if (t.find('-', at) != std::string_view::npos) {
      kinds[k] = YearMonth;
      p = interval_year_month(t, at, months);
    } else {
      kinds[k] = DayCount;
      std::size_t end = at;
      const Number n = interval_digits(t, end, days);
      p = n == Number::Ok && end != t.size() ? Part::Malformed : part_of(n);
    }
    if (p != Part::Ok) return from_part(p);
    // Years-months, days, time in that order; days only with a time right after them.
    if (kinds[k] <= last || (last == DayCount && kinds[k] != Time)) {
      return with_status(IntervalStatus::Malformed);
    }
    last = kinds[k];
  }
  if (last == DayCount) return with_status(IntervalStatus::Malformed);
  // "-1 2:03:04" is minus one day and minus 2:03:04: a leading minus covers the rest
  // when none of them has a sign of its own.
  bool others_signed = false;
  for (std::size_t k = 1; k < tokens.size(); ++k) others_signed = others_signed || signs[k] != 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const bool negative = signs[k] < 0 || (signs[0] < 0 && !others_signed);
    if (!negative) continue;
    switch (kinds[k]) {
      case YearMonth:
        months = -months;
        break;
      case DayCount:
        days = -days;
        break;
      default:
        seconds = -seconds;
        microseconds = -microseconds;
        break;
    }
  }
  IntervalParts out;
  out.days = months / 12 * 365 + months % 12 * 30 + days;
  out.seconds = seconds;
  out.microseconds = microseconds;
  return out;
}

// Whether the text is a sql_standard year-month alone, "[-+]Y-M".
bool is_year_month(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == start || i >= text.size() || text[i] != '-') return false;
  const std::size_t second = ++i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i != second && i == text.size();
}

}  // namespace

IntervalParts parse_interval_walk(std::string_view text) noexcept {
  if (text.empty()) return with_status(IntervalStatus::Microseconds);
  // An infinite interval (written alike in every style) fits no timedelta.
  if (parse_infinity(text) != Infinity::Finite) return with_status(IntervalStatus::TooBig);
  // A NUL ends the text.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return with_status(IntervalStatus::Microseconds);
  if (text[0] == 'P') return with_status(IntervalStatus::IsoStyle);

  bool spaced = false;
  bool colon = false;
  bool letter = false;
  for (const char c : text) {
    spaced = spaced || c == ' ';
    colon = colon || c == ':';
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (!spaced && !colon && text[0] != '@') {
    if (is_year_month(text)) return parse_interval_sql(IntervalTokens(text));
    // No unit, no time and no year-month: the text can only be a bare count of
    // microseconds, which the caller reads from the whole text; a number of 2^31 or
    // more is reported as such for the caller's message.
    for (std::size_t i = 0; i < text.size();) {
      std::int64_t v = 0;
      if (interval_digits(text, i, v) == Number::TooBig) {
        return with_status(IntervalStatus::TooBig);
      }
      if (i < text.size() && !is_digit(text[i])) ++i;
    }
    return with_status(IntervalStatus::Microseconds);
  }
  const IntervalTokens tokens(text);
  if (!tokens.usable()) return with_status(IntervalStatus::Malformed);
  if (text[0] == '@' || letter) return parse_interval_words(tokens);
  if (tokens.size() > 3) return with_status(IntervalStatus::Malformed);
  return parse_interval_sql(tokens);
}

namespace {

// Up to nine digits at `i` (so below 2^31, as the walk requires), advancing past them;
// -1 when there are none or more.
std::int64_t short_number(std::string_view text, std::size_t& i) noexcept {
  const std::size_t start = i;
  std::int64_t v = 0;
  while (i < text.size() && is_digit(text[i]) && i - start < 10) v = v * 10 + (text[i++] - '0');
  const std::size_t digits = i - start;
  return digits == 0 || digits > 9 ? -1 : v;
}

// "[-]N day[s]", "[-+]H:MM:SS[.f...]" (at most six digits of fraction) or both, one
// space apart: the server's intervals without years or months, read with the walk's
// results. False for every other text.
bool parse_interval_plain(std::string_view text, IntervalParts& out) noexcept {
  std::size_t i = 0;
  std::int64_t days = 0;
  const bool negative_days = !text.empty() && text[0] == '-';
  std::size_t after_days = negative_days ? 1 : 0;
  const std::int64_t n = short_number(text, after_days);
  if (n >= 0 && text.substr(after_days, 4) == " day") {
    // The days come first.
    i = after_days + 4;
    if (i < text.size() && text[i] == 's') ++i;
    days = negative_days ? -n : n;
    if (i == text.size()) {
      out = IntervalParts{};
      out.days = days;
      return true;
    }
    if (text[i] != ' ') return false;
    ++i;
  }
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::int64_t hours = short_number(text, i);
  if (hours < 0 || i >= text.size() || text[i] != ':') return false;
  ++i;
  if (text.size() - i < 5 || text[i + 2] != ':') return false;
  const int minutes = two_digits(text, i);
  const int seconds = two_digits(text, i + 3);
  if (minutes < 0 || seconds < 0) return false;
  i += 5;
  std::int64_t microseconds = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i]) && i - start < 7) {
      microseconds = microseconds * 10 + (text[i++] - '0');
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 6) return false;
    for (std::size_t d = digits; d < 6; ++d) microseconds *= 10;
  }
  if (i != text.size()) return false;
  const std::int64_t total = hours * 3600 + std::int64_t{minutes} * 60 + seconds;
  out = IntervalParts{};
  out.days = days;
  out.seconds = negative ? -total : total;
  out.microseconds = negative ? -microseconds : microseconds;
  return true;
}

}  // namespace

IntervalParts parse_interval(std::string_view text) noexcept {
  IntervalParts out;
  if (parse_interval_plain(text, out)) return out;
  return parse_interval_walk(text);
}

}  // namespace tessera
