// The server's interval output in three styles, written from a stored interval: for the
// native tests and the fuzz target of the interval parser.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pure/parse_datetime.hpp"

namespace tessera::interval_text {

template <typename... Args>
std::string printf_text(const char* fmt, Args... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
}

// The server's "postgres" interval output, written from months, days and microseconds
// as the server stores an interval.
inline std::string postgres_interval(std::int32_t months, std::int32_t days, std::int64_t time) {
  std::string out;
  bool before_negative = false;
  auto unit = [&](std::int64_t value, const char* name) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    if (before_negative && value > 0) out += '+';
    out += printf_text("%" PRId64 " %s%s", value, name, value == 1 ? "" : "s");
    before_negative = value < 0;
  };
  unit(months / 12, "year");
  unit(months % 12, "mon");
  unit(days, "day");
  if (time != 0 || out.empty()) {
    if (!out.empty()) out += ' ';
    if (time < 0) {
      out += '-';
    } else if (before_negative) {
      out += '+';
    }
    const std::uint64_t magnitude =
        time < 0 ? 0 - static_cast<std::uint64_t>(time) : static_cast<std::uint64_t>(time);
    const std::uint64_t seconds = magnitude / 1000000;
    out += printf_text("%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                       seconds % 60);
    if (magnitude % 1000000 != 0) {
      std::string digits = printf_text("%06" PRIu64, magnitude % 1000000);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
  }
  return out;
}

// The fields the server prints an interval with: years and months from the months,
// hours, minutes, seconds and microseconds from the time, each with the sign of its
// source.
struct PrintedFields {
  std::int64_t year, mon, mday, hour, min, sec, fsec;
};

inline PrintedFields printed_fields(std::int32_t months, std::int32_t days, std::int64_t time) {
  PrintedFields f{};
  f.year = months / 12;
  f.mon = months % 12;
  f.mday = days;
  f.hour = time / 3600000000;
  time -= f.hour * 3600000000;
  f.min = time / 60000000;
  time -= f.min * 60000000;
  f.sec = time / 1000000;
  f.fsec = time - f.sec * 1000000;
  return f;
}

inline std::uint64_t magnitude_of(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Seconds as the server appends them: the magnitude, zero-padded to two digits when
// asked, and a fraction without its trailing zeros.
inline std::string seconds_text(std::int64_t sec, std::int64_t fsec, bool pad) {
  std::string out = printf_text(pad ? "%02" PRIu64 : "%" PRIu64, magnitude_of(sec));
  if (fsec != 0) {
    std::string digits = printf_text("%06" PRIu64, magnitude_of(fsec));
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

// The server's "postgres_verbose" output: every field with its unit word, the first
// nonzero one deciding whether the whole is written positive and followed by "ago".
inline std::string verbose_interval(std::int32_t months, std::int32_t days, std::int64_t time) {
  const PrintedFields f = printed_fields(months, days, time);
  std::string out = "@";
  bool is_zero = true;
  bool is_before = false;
  auto unit = [&](std::int64_t value, const char* name) {
    if (value == 0) return;
    if (is_zero) {
      is_before = value < 0;
      value = static_cast<std::int64_t>(magnitude_of(value));
    } else if (is_before) {
      value = -value;
    }
    out += printf_text(" %" PRId64 " %s%s", value, name, value == 1 ? "" : "s");
    is_zero = false;
  };
  unit(f.year, "year");
  unit(f.mon, "mon");
  unit(f.mday, "day");
  unit(f.hour, "hour");
  unit(f.min, "min");
  if (f.sec != 0 || f.fsec != 0) {
    out += ' ';
    if (f.sec < 0 || (f.sec == 0 && f.fsec < 0)) {
      if (is_zero) {
        is_before = true;
      } else if (!is_before) {
        out += '-';
      }
    } else if (is_before) {
      out += '-';
    }
    out += seconds_text(f.sec, f.fsec, false);
    out += magnitude_of(f.sec) != 1 || f.fsec != 0 ? " secs" : " sec";
    is_zero = false;
  }
  if (is_zero) out += " 0";
  if (is_before) out += " ago";
  return out;
}

// The server's "sql_standard" output: one leading sign for a value whose fields share
// it and that is only years-months or only days-time, otherwise every part signed.
inline std::string sql_standard_interval(std::int32_t months, std::int32_t days,
                                         std::int64_t time) {
  PrintedFields f = printed_fields(months, days, time);
  const bool negative =
      f.year < 0 || f.mon < 0 || f.mday < 0 || f.hour < 0 || f.min < 0 || f.sec < 0 || f.fsec < 0;
  const bool positive =
      f.year > 0 || f.mon > 0 || f.mday > 0 || f.hour > 0 || f.min > 0 || f.sec > 0 || f.fsec > 0;
  const bool year_month = f.year != 0 || f.mon != 0;
  const bool day_time = f.mday != 0 || f.hour != 0 || f.min != 0 || f.sec != 0 || f.fsec != 0;
  const bool standard = !(negative && positive) && !(year_month && day_time);
  std::string out;
  if (negative && standard) {
    out += '-';
    f = {-f.year, -f.mon, -f.mday, -f.hour, -f.min, -f.sec, -f.fsec};
  }
  if (!negative && !positive) {
    out += "0";
  } else if (!standard) {
    const char year_sign = f.year < 0 || f.mon < 0 ? '-' : '+';
    const char day_sign = f.mday < 0 ? '-' : '+';
    const char time_sign = f.hour < 0 || f.min < 0 || f.sec < 0 || f.fsec < 0 ? '-' : '+';
    out += printf_text("%c%" PRIu64 "-%" PRIu64 " %c%" PRIu64 " %c%" PRIu64 ":%02" PRIu64 ":",
                       year_sign, magnitude_of(f.year), magnitude_of(f.mon), day_sign,
                       magnitude_of(f.mday), time_sign, magnitude_of(f.hour), magnitude_of(f.min));
    out += seconds_text(f.sec, f.fsec, true);
  } else if (year_month) {
    out += printf_text("%" PRId64 "-%" PRId64, f.year, f.mon);
  } else if (f.mday != 0) {
    out += printf_text("%" PRId64 " %" PRId64 ":%02" PRId64 ":", f.mday, f.hour, f.min);
    out += seconds_text(f.sec, f.fsec, true);
  } else {
    out += printf_text("%" PRId64 ":%02" PRId64 ":", f.hour, f.min);
    out += seconds_text(f.sec, f.fsec, true);
  }
  return out;
}

// What parse_interval must give for that text: a year of 365 days, a month of 30, and
// TooBig when a number written reaches 2^31.
inline IntervalParts expected_interval(std::int32_t months, std::int32_t days, std::int64_t time) {
  IntervalParts p;
  const std::uint64_t magnitude =
      time < 0 ? 0 - static_cast<std::uint64_t>(time) : static_cast<std::uint64_t>(time);
  if (days == INT32_MIN || magnitude / 3600000000 >= (std::uint64_t{1} << 31)) {
    p.status = IntervalStatus::TooBig;
    return p;
  }
  p.days = std::int64_t{months / 12} * 365 + std::int64_t{months % 12} * 30 + days;
  p.seconds = time / 1000000;
  p.microseconds = time % 1000000;
  return p;
}

}  // namespace tessera::interval_text
