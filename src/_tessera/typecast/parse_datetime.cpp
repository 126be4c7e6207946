// Date, time and interval text parsing, byte by byte over the server's output formats.
#include "typecast/parse_datetime.hpp"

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

IntervalParts parse_interval_walk(std::string_view text) noexcept {
  IntervalParts out;
  if (text.empty()) {
    out.status = IntervalStatus::Microseconds;
    return out;
  }
  // An infinite interval would otherwise be read as zero (the 'y' of "infinity" looks
  // like the unit of a missing number); no timedelta can hold it.
  if (parse_infinity(text) != Infinity::Finite) {
    out.status = IntervalStatus::TooBig;
    return out;
  }

  // Where the walk is: 0 nothing yet, 1 to 3 after the years, months or days, 4 after
  // the hours' colon, 5 after the minutes' colon, 6 in the fraction of the seconds.
  enum : int { Start, Years, Months, Days, Hours, Minutes, Fraction };
  std::int64_t v = 0;
  std::int64_t scale = 1;
  int part = Start;
  bool negative = false;
  std::int64_t years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;

  std::size_t i = 0;
  // Records the unit of the number just read, then skips the rest of its word ("ear"
  // of "year"), so its letters are not taken for other units.
  auto unit = [&](std::int64_t& field, int new_part) {
    field = negative ? -v : v;
    part = new_part;
    negative = false;
    v = 0;
    ++i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\0') ++i;
  };

  while (i < text.size()) {
    const char c = text[i];
    if (c == '\0') break;
    if (c >= '0' && c <= '9') {
      // v stays below 2^31 before each step, so this cannot overflow.
      v = v * 10 + (c - '0');
      if (v >= interval_number_limit) {
        out.status = IntervalStatus::TooBig;
        return out;
      }
      if (part == Fraction && scale < fraction_scale_limit) scale *= 10;
      ++i;
      continue;
    }
    switch (c) {
      case '-':
        // Each unit resets the sign, so the sign left at the end is the time's.
        negative = true;
        break;
      case ':':
        if (part < Hours) {
          hours = v;
          part = Hours;
          v = 0;
        } else if (part == Hours) {
          minutes = v;
          part = Minutes;
          v = 0;
        }
        break;
      case '.':
        if (part == Minutes) {
          seconds = v;
          part = Fraction;
          v = 0;
        }
        break;
      case 'P':
        out.status = IntervalStatus::IsoStyle;
        return out;
      case 'y':
        if (part == Start) {
          unit(years, Years);
          continue;
        }
        break;
      case 'm':
        if (part <= Years) {
          unit(months, Months);
          continue;
        }
        break;
      case 'd':
        if (part <= Months) {
          unit(days, Days);
          continue;
        }
        break;
      default:
        // Spaces, '+', the letters of unit words, and units out of order.
        break;
    }
    ++i;
  }

  std::int64_t microseconds = 0;
  switch (part) {
    case Start:
      // No unit and no colon: the text can only be a bare count of microseconds.
      out.status = IntervalStatus::Microseconds;
      return out;
    case Years:
    case Months:
    case Days:
      // No time part; a number without a unit after the last unit word is dropped.
      break;
    case Hours:
      minutes = v;
      break;
    case Minutes:
      seconds = v;
      break;
    case Fraction:
      if (scale < micro) {
        // Fewer than 6 digits: ".789" is 789000 microseconds.
        while (scale < micro) {
          v *= 10;
          scale *= 10;
        }
        microseconds = v;
      } else if (scale == micro) {
        microseconds = v;
      } else {
        // More digits than microseconds: rounded in double precision, halves away from
        // zero.
        microseconds = static_cast<std::int64_t>(
            std::round(static_cast<double>(v) / static_cast<double>(scale) * 1000000.0));
      }
      break;
  }

  std::int64_t total = hours * 3600 + minutes * 60 + seconds;
  if (negative) {
    total = -total;
    microseconds = -microseconds;
  }
  out.days = years * 365 + months * 30 + days;
  out.seconds = total;
  out.microseconds = microseconds;
  return out;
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
