// Fuzz target for the date, time and interval parsers: bounds, NUL ends, round trips.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/native/interval_writers.hpp"
#include "pure/parse_datetime.hpp"

namespace {

using tessera::DateFields;
using tessera::Infinity;
using tessera::IntervalParts;
using tessera::IntervalStatus;
using tessera::TimeFields;

void require(bool ok) {
  if (!ok) std::abort();
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  require(n >= 0 && static_cast<std::size_t>(n) < sizeof buffer);
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool same(const TimeFields& a, const TimeFields& b) {
  return a.fields == b.fields && a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.microsecond == b.microsecond && a.offset == b.offset;
}

bool same(const DateFields& a, const DateFields& b) {
  return a.fields == b.fields && a.year == b.year && a.month == b.month && a.day == b.day &&
         a.overflow == b.overflow && a.rest.data() == b.rest.data() &&
         a.rest.size() == b.rest.size();
}

bool same_with_overflow(const TimeFields& a, const TimeFields& b) {
  return same(a, b) && a.overflow == b.overflow;
}

bool same(const IntervalParts& a, const IntervalParts& b) {
  return a.status == b.status && a.days == b.days && a.seconds == b.seconds &&
         a.microseconds == b.microseconds;
}

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Properties that hold for any bytes at all.
void check_any_text(std::string_view text) {
  const std::size_t nul = text.find('\0');
  const std::string_view before_nul = text.substr(0, nul);

  const DateFields d = tessera::parse_date(text);
  // The shortcut for the server's usual form reads exactly what the walk reads.
  require(same(d, tessera::parse_date_walk(text)));
  require(d.fields >= 0 && d.fields <= 3);
  require(d.rest.size() <= text.size());
  require(d.rest.data() + d.rest.size() == text.data() + text.size());
  const std::size_t consumed = text.size() - d.rest.size();
  // The walk ends at the end, at a NUL (kept in the rest) or after the third separator.
  require(consumed <= before_nul.size());
  if (!d.rest.empty() && d.rest[0] != '\0') {
    require(d.fields == 3);
    const char last = text[consumed - 1];
    require(last == ' ' || last == '-' || last == 'T');
  }
  // Nothing after a NUL is read, save the era at the very end.
  if (nul != std::string_view::npos) {
    const DateFields cut = tessera::parse_date(before_nul);
    require(cut.fields == d.fields && cut.month == d.month && cut.day == d.day);
    require(cut.year == d.year ||
            static_cast<std::uint32_t>(cut.year) == 0u - static_cast<std::uint32_t>(d.year));
    require(d.rest.size() - cut.rest.size() == text.size() - before_nul.size());
  }

  const TimeFields t = tessera::parse_time(text);
  require(same_with_overflow(t, tessera::parse_time_walk(text)));
  require(t.fields >= -1 && t.fields <= 7);
  if (t.fields >= 0) require(t.hour != 24);
  if (nul != std::string_view::npos) require(same(t, tessera::parse_time(before_nul)));

  const IntervalParts p = tessera::parse_interval(text);
  require(same(p, tessera::parse_interval_walk(text)));
  switch (p.status) {
    case IntervalStatus::Ok: {
      // Every number is below 2^31: this bounds what the sums can reach.
      constexpr std::uint64_t limit = std::uint64_t{1} << 31;
      require(magnitude(p.days) < limit * (365 + 30 + 1));
      require(magnitude(p.seconds) < limit * (3600 + 60 + 1));
      // Rounding can reach a whole second, never more.
      require(magnitude(p.microseconds) <= 1000000);
      // One sign covers the whole time.
      require(!(p.seconds > 0 && p.microseconds < 0) && !(p.seconds < 0 && p.microseconds > 0));
      break;
    }
    case IntervalStatus::Microseconds:
    case IntervalStatus::TooBig:
    case IntervalStatus::IsoStyle:
    case IntervalStatus::Malformed:
      require(p.days == 0 && p.seconds == 0 && p.microseconds == 0);
      break;
    default:
      require(false);
  }
  // The infinities are compared whole, so a NUL after one of them changes the answer.
  if (nul != std::string_view::npos && tessera::parse_infinity(text) == Infinity::Finite &&
      tessera::parse_infinity(before_nul) == Infinity::Finite) {
    require(same(p, tessera::parse_interval(before_nul)));
  }
}

// Reads the fuzz input as a stream of numbers; zeros once it runs out.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t next(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | (pos_ < size_ ? data_[pos_++] : 0);
    return v;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next(4) % n); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A date as the server writes it, possibly followed by a time, with its era.
void check_date_round_trip(Bytes& in) {
  const std::int32_t year = static_cast<std::int32_t>(in.below(5874897) + 1);
  const std::int32_t month = static_cast<std::int32_t>(in.below(12) + 1);
  const std::int32_t day = static_cast<std::int32_t>(in.below(31) + 1);
  const std::uint32_t shape = in.below(4);
  const bool bc = shape & 1;
  const bool with_time = shape & 2;
  std::string text = format("%04" PRId32 "-%02" PRId32 "-%02" PRId32, year, month, day);
  if (with_time) text += in.below(2) ? "T12:34:56" : " 12:34:56";
  if (bc) text += " BC";
  const DateFields d = tessera::parse_date(text);
  require(same(d, tessera::parse_date_walk(text)));
  require(d.fields == 3 && d.year == (bc ? -year : year) && d.month == month && d.day == day);
  require(!d.overflow);
  const std::string_view rest = with_time ? (bc ? "12:34:56 BC" : "12:34:56") : (bc ? "BC" : "");
  require(d.rest == rest);
}

// A field longer than 32 bits can hold is always reported, never read as its wrapped
// value.
void check_overflow_reported(Bytes& in) {
  const int digits = static_cast<int>(in.below(30) + 11);  // 10 digits may still fit
  std::string field(static_cast<std::size_t>(digits), '9');
  field[0] = static_cast<char>('1' + in.below(9));
  const std::uint32_t where = in.below(3);
  std::string date = where == 0   ? field + "-01-01"
                     : where == 1 ? "2020-" + field + "-01"
                                  : "2020-01-" + field;
  require(tessera::parse_date(date).overflow);
  std::string time = where == 0   ? field + ":00:00"
                     : where == 1 ? "00:" + field + ":00"
                                  : "00:00:" + field;
  require(tessera::parse_time(time).overflow);
}

// A time with a fraction of any length and an offset of one to three parts.
void check_time_round_trip(Bytes& in) {
  const auto hour = static_cast<std::int32_t>(in.below(INT32_MAX));
  const auto minute = static_cast<std::int32_t>(in.below(100));
  const auto second = static_cast<std::int32_t>(in.below(100));
  std::string text = format("%02" PRId32 ":%02" PRId32 ":%02" PRId32, hour, minute, second);
  int fields = 3;
  std::int32_t microsecond = 0;
  const int digits = static_cast<int>(in.below(7));
  if (digits > 0) {
    std::int32_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    const auto fraction = static_cast<std::int32_t>(in.below(static_cast<std::uint32_t>(scale)));
    text += format(".%0*" PRId32, digits, fraction);
    microsecond = fraction * (1000000 / scale);
    fields = 4;
  }
  std::int32_t offset = 0;
  const int offset_parts = static_cast<int>(in.below(4));
  if (offset_parts > 0) {
    const bool west = in.below(2);
    text += west ? '-' : '+';
    const std::int32_t weights[] = {3600, 60, 1};
    for (int i = 0; i < offset_parts; ++i) {
      const auto part = static_cast<std::int32_t>(in.below(100));
      if (i > 0) text += ':';
      text += format("%02" PRId32, part);
      offset += part * weights[i];
    }
    if (west) offset = -offset;
    fields = offset_parts == 1 ? 5 : 6;
  }
  const TimeFields t = tessera::parse_time(text);
  require(same_with_overflow(t, tessera::parse_time_walk(text)));
  require(t.fields == fields && t.hour == (hour == 24 ? 0 : hour) && t.minute == minute &&
          t.second == second && t.microsecond == microsecond && t.offset == offset);
}

// An interval as the server stores it (months, days, microseconds), written in the
// postgres, postgres_verbose and sql_standard styles: each reads back as the stored
// value (TooBig where a number written reaches 2^31).
void check_interval_round_trip(Bytes& in) {
  const auto months = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.next(4)));
  const auto days = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.next(4)));
  // Times of every magnitude, most with hours of 2^31 or more, either sign.
  const std::uint64_t raw = in.next(8) >> in.below(64);
  const auto time_magnitude = static_cast<std::int64_t>(raw >> 1);
  const std::int64_t time = raw & 1 ? -time_magnitude : time_magnitude;

  const IntervalParts expected = tessera::interval_text::expected_interval(months, days, time);
  const std::string texts[] = {tessera::interval_text::postgres_interval(months, days, time),
                               tessera::interval_text::verbose_interval(months, days, time),
                               tessera::interval_text::sql_standard_interval(months, days, time)};
  for (const std::string& text : texts) {
    const IntervalParts p = tessera::parse_interval(text);
    require(same(p, tessera::parse_interval_walk(text)));
    if (text == "0") {
      require(p.status == IntervalStatus::Microseconds);
      continue;
    }
    require(same(p, expected));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any_text(std::string_view(reinterpret_cast<const char*>(data), size));
  Bytes in(data, size);
  check_date_round_trip(in);
  check_time_round_trip(in);
  check_interval_round_trip(in);
  check_overflow_reported(in);
  return 0;
}
