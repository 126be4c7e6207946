// Readers of the server's binary send formats of the built-in types: a pure core.
#include "pure/binary_format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace tessera {

namespace {

// Shifting the bytes together, most significant first, gives the same result on any host byte
// order and needs no alignment of `p`. The bytes are read as unsigned because a plain char may be
// signed, and 0xFF would then spread its sign over the upper bits. The length is the caller's to
// check.
std::uint16_t load_u16(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Each byte is widened before its shift: as an int, a first byte of 0x80 or more would not fit
// after moving 24 bits.
std::uint32_t load_u32(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// The high half is widened first, since shifting a 32-bit value by 32 is undefined.
std::uint64_t load_u64(const char* p) noexcept {
  return (std::uint64_t{load_u32(p)} << 32) | load_u32(p + 4);
}

// The error of a fixed-size value of `size` bytes given `data`.
BinaryError fixed_size(std::string_view data, std::size_t size) noexcept {
  // The length must match exactly, so a reader that gets None here may load all `size` bytes
  // without another check.
  if (data.size() < size) return BinaryError::Short;
  if (data.size() > size) return BinaryError::Trailing;
  return BinaryError::None;
}

// The sign field is compared with these as a whole, not bit by bit; any other value is refused as
// BadNumeric.
constexpr std::uint16_t numeric_positive = 0x0000;
constexpr std::uint16_t numeric_negative = 0x4000;
constexpr std::uint16_t numeric_nan = 0xC000;
constexpr std::uint16_t numeric_pinf = 0xD000;
constexpr std::uint16_t numeric_ninf = 0xF000;
// The display scale the server's numeric keeps at most.
constexpr std::uint16_t numeric_max_dscale = 0x3FFF;
// Four 2-byte fields: digit count, weight, sign and display scale. The digits follow directly.
constexpr std::size_t numeric_header = 8;

constexpr std::int64_t usecs_per_day = 86400000000LL;
constexpr std::int64_t usecs_per_second = 1000000;

// Days from 1970-01-01 to 2000-01-01.
constexpr std::int64_t epoch_2000_days = 10957;

// Both numeric_text_length() and numeric_text() take these words from here, so the length and the
// text agree. A finite value gives an empty view.
std::string_view special_numeric_text(NumericKind kind) noexcept {
  switch (kind) {
    case NumericKind::NaN:
      return "NaN";
    case NumericKind::PositiveInfinity:
      return "Infinity";
    case NumericKind::NegativeInfinity:
      return "-Infinity";
    case NumericKind::Finite:
      break;
  }
  return {};
}

// The base-10000 digit at `index` of the value; 0 outside the digits present.
int numeric_digit(const NumericValue& value, std::int64_t index) noexcept {
  // Two bytes a digit. An index outside is normal, as zero digits need not be sent: 10000 can come
  // as the single digit 1 with weight 1, and index 1 then reads as 0.
  const std::int64_t count = static_cast<std::int64_t>(value.digits.size() / 2);
  if (index < 0 || index >= count) return 0;
  return load_u16(value.digits.data() + 2 * index);
}

// The four decimal digits of a base-10000 digit, leading zeros included.
void four_digits(int digit, char* out) noexcept {
  // 42 gives "0042". The digit must be 0 to 9999, which binary_read_numeric() has checked, or the
  // characters would not be decimal digits.
  out[0] = static_cast<char>('0' + digit / 1000);
  out[1] = static_cast<char>('0' + digit / 100 % 10);
  out[2] = static_cast<char>('0' + digit / 10 % 10);
  out[3] = static_cast<char>('0' + digit % 10);
}

// Zero has width 1, so an integer part whose first digit is 0 still shows a character.
int decimal_width(int digit) noexcept {
  if (digit >= 1000) return 4;
  if (digit >= 100) return 3;
  if (digit >= 10) return 2;
  return 1;
}

// Needs a value that is not negative, or the remainders would be negative too. 3723000004 leaves 4
// microseconds and 3723 seconds, which split into 1 hour, 2 minutes and 3 seconds. A full day
// comes out as hour 24.
ClockTime clock_from_usecs(std::int64_t usecs) noexcept {
  ClockTime t;
  t.microsecond = static_cast<int>(usecs % usecs_per_second);
  std::int64_t seconds = usecs / usecs_per_second;
  t.second = static_cast<int>(seconds % 60);
  seconds /= 60;
  t.minute = static_cast<int>(seconds % 60);
  t.hour = static_cast<int>(seconds / 60);
  return t;
}

// Loads 8 bytes unchecked: both callers test the size first. `out` is written only when the time
// is in range.
BinaryError read_time_of_day(std::string_view data, TimeValue& out) noexcept {
  const std::int64_t usecs = static_cast<std::int64_t>(load_u64(data.data()));
  // 24:00:00 is a valid time of the server; nothing past it is.
  if (usecs < 0 || usecs > usecs_per_day) return BinaryError::BadFlag;
  // The offset is zero for a plain time; binary_read_timetz() replaces it afterwards.
  out.clock = clock_from_usecs(usecs);
  out.offset = 0;
  return BinaryError::None;
}

}  // namespace

std::string_view binary_error_message(BinaryError error) noexcept {
  switch (error) {
    case BinaryError::None:
      return "no error";
    case BinaryError::Short:
      return "binary value too short";
    case BinaryError::Trailing:
      return "unexpected bytes after the binary value";
    case BinaryError::BadLength:
      return "invalid length in binary value";
    case BinaryError::BadFlag:
      return "invalid field in binary value";
    case BinaryError::BadNumeric:
      return "invalid numeric in binary value";
    case BinaryError::TooManyDims:
      return "invalid number of dimensions in binary array";
    case BinaryError::BadDims:
      return "invalid dimensions in binary array";
    case BinaryError::BadVersion:
      return "unsupported jsonb version number";
  }
  // Reached only by a value that is none of the enumerators above. With no default case, a
  // compiler can warn when a new error has no message.
  return "invalid binary value";
}

BinaryError binary_read_bool(std::string_view data, bool& out) noexcept {
  if (BinaryError e = fixed_size(data, 1); e != BinaryError::None) return e;
  const auto b = static_cast<unsigned char>(data[0]);
  // Only 0 and 1 are booleans here; another byte is an error rather than true.
  if (b > 1) return BinaryError::BadFlag;
  out = b == 1;
  return BinaryError::None;
}

BinaryError binary_read_int2(std::string_view data, std::int16_t& out) noexcept {
  if (BinaryError e = fixed_size(data, 2); e != BinaryError::None) return e;
  // The cast reads the bits as two's complement: 0xFFFE becomes -2.
  out = static_cast<std::int16_t>(load_u16(data.data()));
  return BinaryError::None;
}

BinaryError binary_read_int4(std::string_view data, std::int32_t& out) noexcept {
  if (BinaryError e = fixed_size(data, 4); e != BinaryError::None) return e;
  out = static_cast<std::int32_t>(load_u32(data.data()));
  return BinaryError::None;
}

BinaryError binary_read_int8(std::string_view data, std::int64_t& out) noexcept {
  if (BinaryError e = fixed_size(data, 8); e != BinaryError::None) return e;
  out = static_cast<std::int64_t>(load_u64(data.data()));
  return BinaryError::None;
}

BinaryError binary_read_oid(std::string_view data, std::uint32_t& out) noexcept {
  if (BinaryError e = fixed_size(data, 4); e != BinaryError::None) return e;
  // Kept unsigned: an oid above 2147483647 must not turn negative.
  out = load_u32(data.data());
  return BinaryError::None;
}

BinaryError binary_read_float4(std::string_view data, float& out) noexcept {
  if (BinaryError e = fixed_size(data, 4); e != BinaryError::None) return e;
  // The bits are taken over unchanged, so infinities, NaN and negative zero survive.
  out = std::bit_cast<float>(load_u32(data.data()));
  return BinaryError::None;
}

BinaryError binary_read_float8(std::string_view data, double& out) noexcept {
  if (BinaryError e = fixed_size(data, 8); e != BinaryError::None) return e;
  out = std::bit_cast<double>(load_u64(data.data()));
  return BinaryError::None;
}

// Returns the number of characters written, with no NUL after them. NaN and the infinities are
// handled first because std::to_chars would spell them "nan" and "inf".
std::size_t float4_shortest_text(float value, std::span<char, float4_text_capacity> out) noexcept {
  std::string_view special;
  if (std::isnan(value)) {
    special = "NaN";
  } else if (std::isinf(value)) {
    special = value > 0 ? "Infinity" : "-Infinity";
  }
  if (!special.empty()) {
    std::memcpy(out.data(), special.data(), special.size());
    return special.size();
  }
  // The shortest form never needs more than a dozen characters.
  const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value);
  // No value has an empty text, so 0 can only mean failure.
  if (ec != std::errc()) return 0;
  return static_cast<std::size_t>(end - out.data());
}

BinaryError binary_read_numeric(std::string_view data, NumericValue& out) noexcept {
  if (data.size() < numeric_header) return BinaryError::Short;
  const auto ndigits = static_cast<std::int16_t>(load_u16(data.data()));
  const auto weight = static_cast<std::int16_t>(load_u16(data.data() + 2));
  const std::uint16_t sign = load_u16(data.data() + 4);
  const std::uint16_t dscale = load_u16(data.data() + 6);
  // The count is signed: 0xFFFF reads as -1 and must be refused before the cast to size_t makes it
  // huge.
  if (ndigits < 0) return BinaryError::BadLength;
  // Three digits, for instance, need 8 + 6 = 14 bytes, no more and no fewer.
  const std::size_t size = numeric_header + 2 * static_cast<std::size_t>(ndigits);
  if (data.size() < size) return BinaryError::Short;
  if (data.size() > size) return BinaryError::Trailing;
  // Filled locally and assigned at the end, so `out` is unchanged after any error.
  NumericValue value;
  switch (sign) {
    case numeric_positive:
      break;
    case numeric_negative:
      value.negative = true;
      break;
    case numeric_nan:
      value.kind = NumericKind::NaN;
      break;
    case numeric_pinf:
      value.kind = NumericKind::PositiveInfinity;
      break;
    case numeric_ninf:
      value.kind = NumericKind::NegativeInfinity;
      break;
    default:
      return BinaryError::BadNumeric;
  }
  // Checked for NaN and the infinities as well, not just for finite values.
  if (dscale > numeric_max_dscale) return BinaryError::BadNumeric;
  value.weight = weight;
  value.dscale = dscale;
  value.digits = data.substr(numeric_header);
  for (std::size_t i = 0; i < value.digits.size(); i += 2) {
    // four_digits() relies on this limit. The size is exactly two bytes per digit, so the load
    // stays inside.
    if (load_u16(value.digits.data() + i) > 9999) return BinaryError::BadNumeric;
  }
  out = value;
  return BinaryError::None;
}

// Must match what numeric_text() writes, character for character, since that checks its buffer
// with this. 12345.67 has digits 1, 2345, 6700, weight 1 and scale 2: 1 + 4 for the integer part,
// 1 + 2 for the fraction, 8 in all.
std::size_t numeric_text_length(const NumericValue& value) noexcept {
  if (value.kind != NumericKind::Finite) return special_numeric_text(value.kind).size();
  std::size_t n = value.negative ? 1 : 0;
  if (value.weight < 0) {
    n += 1;
  } else {
    n += static_cast<std::size_t>(decimal_width(numeric_digit(value, 0))) +
         4 * static_cast<std::size_t>(value.weight);
  }
  if (value.dscale > 0) n += 1 + value.dscale;
  return n;
}

// Returns 0 and writes nothing when `out` is too small. The text gets no NUL.
std::size_t numeric_text(const NumericValue& value, std::span<char> out) noexcept {
  const std::size_t length = numeric_text_length(value);
  if (out.size() < length) return 0;
  if (value.kind != NumericKind::Finite) {
    const std::string_view text = special_numeric_text(value.kind);
    std::memcpy(out.data(), text.data(), text.size());
    return text.size();
  }
  char* cp = out.data();
  if (value.negative) *cp++ = '-';
  // The integer part: the first digit without its leading zeros, the others in full;
  // a value below one shows a single zero.
  std::int64_t d = 0;
  if (value.weight < 0) {
    // `d` is the group right after the point. With weight -1 it is 0, the first digit present;
    // with weight -3 it is -2, so two groups of zeros come before that digit.
    d = value.weight + 1;
    *cp++ = '0';
  } else {
    const int first = numeric_digit(value, 0);
    char group[4];
    four_digits(first, group);
    const int width = decimal_width(first);
    // The digits sit at the right end of the group: 45 is "0045" and its last two characters are
    // copied.
    std::memcpy(cp, group + 4 - width, static_cast<std::size_t>(width));
    cp += width;
    // Ends with `d` at weight + 1, the first group of the fraction, as the other branch sets it.
    for (d = 1; d <= value.weight; ++d, cp += 4) four_digits(numeric_digit(value, d), cp);
  }
  // The fraction: exactly dscale decimal digits, the last group cut where the scale
  // ends.
  if (value.dscale > 0) {
    *cp++ = '.';
    char* const end = cp + value.dscale;
    // Groups past the digits present read as zeros, which pads the text to the scale: 1.5 with
    // scale 6 writes "5000" here and "00" below.
    for (; end - cp >= 4; ++d, cp += 4) four_digits(numeric_digit(value, d), cp);
    if (cp < end) {
      char group[4];
      four_digits(numeric_digit(value, d), group);
      // Digits beyond the scale are cut off, not rounded.
      std::memcpy(cp, group, static_cast<std::size_t>(end - cp));
      cp = end;
    }
  }
  return static_cast<std::size_t>(cp - out.data());
}

// `days` counts from 2000-01-01. Day 0 gives z 730425, era 4, doe 146037, yoe 399, doy 306 and mp
// 10, which is 1 January 2000.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Counted in 400-year eras from 0000-03-01, so that the leap day ends each year.
  const std::int64_t z = days + epoch_2000_days + 719468;
  // Division truncates toward zero, so a negative `z` is shifted first to round down: -1 belongs
  // to era -1, as its day 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Taking out the leap days makes every year 365 days long for the division. The last term
  // matters on the era's final day: 146096 would otherwise give year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Months count from March as 0, and any five in a row from there take 153 days; 10 and 11 are
  // January and February.
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began the March before, hence the extra one.
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

BinaryError binary_read_date(std::string_view data, DateValue& out) noexcept {
  std::int32_t days = 0;
  if (BinaryError e = binary_read_int4(data, days); e != BinaryError::None) return e;
  // The raw count is stored for the infinities too, so `kind` has to be looked at before `days` is
  // used as a date.
  out.days = days;
  if (days == std::numeric_limits<std::int32_t>::max()) {
    out.kind = TimeKind::PositiveInfinity;
  } else if (days == std::numeric_limits<std::int32_t>::min()) {
    out.kind = TimeKind::NegativeInfinity;
  } else {
    out.kind = TimeKind::Finite;
  }
  return BinaryError::None;
}

BinaryError binary_read_time(std::string_view data, TimeValue& out) noexcept {
  if (BinaryError e = fixed_size(data, 8); e != BinaryError::None) return e;
  return read_time_of_day(data, out);
}

BinaryError binary_read_timetz(std::string_view data, TimeValue& out) noexcept {
  if (BinaryError e = fixed_size(data, 12); e != BinaryError::None) return e;
  const auto zone = static_cast<std::int32_t>(load_u32(data.data() + 8));
  // The server keeps zones within a day of UTC.
  constexpr std::int32_t zone_limit = 86400;
  // Both ends are excluded. The range also means the negation below cannot overflow.
  if (zone <= -zone_limit || zone >= zone_limit) return BinaryError::BadFlag;
  TimeValue value;
  if (BinaryError e = read_time_of_day(data, value); e != BinaryError::None) return e;
  // The server sends seconds west of UTC, while `offset` counts east: two hours east arrives as
  // -7200 and is stored as 7200.
  value.offset = -zone;
  out = value;
  return BinaryError::None;
}

BinaryError binary_read_timestamp(std::string_view data, TimestampValue& out) noexcept {
  std::int64_t usecs = 0;
  if (BinaryError e = binary_read_int8(data, usecs); e != BinaryError::None) return e;
  TimestampValue value;
  // The two extreme values are the infinities and must be caught before the calendar arithmetic,
  // which would turn them into ordinary dates.
  if (usecs == std::numeric_limits<std::int64_t>::max()) {
    value.kind = TimeKind::PositiveInfinity;
  } else if (usecs == std::numeric_limits<std::int64_t>::min()) {
    value.kind = TimeKind::NegativeInfinity;
  } else {
    std::int64_t days = usecs / usecs_per_day;
    std::int64_t rest = usecs % usecs_per_day;
    // Rounds the day down for times before 2000. -1 microsecond divides into day 0 and rest -1,
    // corrected to day -1 and 86399999999: 1999-12-31 23:59:59.999999.
    if (rest < 0) {
      rest += usecs_per_day;
      --days;
    }
    value.date = civil_from_days(days);
    value.clock = clock_from_usecs(rest);
  }
  out = value;
  return BinaryError::None;
}

BinaryError binary_read_interval(std::string_view data, IntervalValue& out) noexcept {
  if (BinaryError e = fixed_size(data, 16); e != BinaryError::None) return e;
  // The three parts stay apart, as a month has no fixed number of days. Infinities are stored like
  // any other value; interval_is_infinite() recognises them.
  out.microseconds = static_cast<std::int64_t>(load_u64(data.data()));
  out.days = static_cast<std::int32_t>(load_u32(data.data() + 8));
  out.months = static_cast<std::int32_t>(load_u32(data.data() + 12));
  return BinaryError::None;
}

bool interval_is_infinite(const IntervalValue& value) noexcept {
  using L32 = std::numeric_limits<std::int32_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  // All three fields must stand at the same extreme. One or two of them there is still a finite
  // interval.
  return (value.months == L32::max() && value.days == L32::max() &&
          value.microseconds == L64::max()) ||
         (value.months == L32::min() && value.days == L32::min() &&
          value.microseconds == L64::min());
}

BinaryError binary_read_jsonb(std::string_view data, std::string_view& text) noexcept {
  if (data.empty()) return BinaryError::Short;
  // The first byte is the format version, and 1 is the only one read. What follows is passed on as
  // it is, unchecked and possibly empty.
  if (data[0] != 1) return BinaryError::BadVersion;
  text = data.substr(1);
  return BinaryError::None;
}

// Reads a header of three int4 fields, a length and lower bound for each dimension, then the
// elements, each behind its own length. Elements are measured but not decoded. `out` is assigned
// only once everything has been checked.
BinaryError binary_read_array(std::string_view data, ArrayValue& out) noexcept {
  constexpr std::size_t header = 12;
  if (data.size() < header) return BinaryError::Short;
  const auto ndim = static_cast<std::int32_t>(load_u32(data.data()));
  const std::uint32_t flags = load_u32(data.data() + 4);
  ArrayValue value;
  value.element_oid = load_u32(data.data() + 8);
  // Must come before the loop below, which uses the dimension number as an index into `dims` and
  // `lower_bounds`.
  if (ndim < 0 || ndim > binary_array_max_dims) return BinaryError::TooManyDims;
  if (flags > 1) return BinaryError::BadFlag;
  value.ndim = ndim;
  value.has_nulls = flags == 1;
  std::size_t pos = header;
  if (data.size() - pos < 8 * static_cast<std::size_t>(ndim)) return BinaryError::Short;
  bool empty = ndim == 0;
  for (int i = 0; i < ndim; ++i, pos += 8) {
    const auto dim = static_cast<std::int32_t>(load_u32(data.data() + pos));
    const auto lower = static_cast<std::int32_t>(load_u32(data.data() + pos + 4));
    if (dim < 0) return BinaryError::BadDims;
    // The upper bound, lower + dim - 1, is an int4 too.
    if (static_cast<std::int64_t>(lower) + dim - 1 > std::numeric_limits<std::int32_t>::max()) {
      return BinaryError::BadDims;
    }
    value.dims[static_cast<std::size_t>(i)] = dim;
    value.lower_bounds[static_cast<std::size_t>(i)] = lower;
    // One dimension of length 0 empties the whole array, whatever the others are.
    empty = empty || dim == 0;
  }
  // Every element takes at least its 4-byte length, which bounds the count long before
  // the product of the dimensions could overflow.
  const std::size_t most = (data.size() - pos) / 4;
  std::size_t count = 0;
  if (!empty) {
    count = 1;
    for (int i = 0; i < ndim; ++i) {
      const auto dim = static_cast<std::size_t>(value.dims[static_cast<std::size_t>(i)]);
      // Dividing instead of multiplying keeps the product from overflowing. With room for 10
      // elements and dimensions 3 and 4, count becomes 3, and 4 exceeds 10 / 3 = 3. `count` is
      // never 0 here, as empty arrays skip the loop.
      if (dim > most / count) return BinaryError::BadDims;
      count *= dim;
    }
  }
  value.count = count;
  value.elements = data.substr(pos);
  // Walk the lengths: each element within the data, and nothing after the last.
  std::string_view rest = value.elements;
  for (std::size_t i = 0; i < count; ++i) {
    if (rest.size() < 4) return BinaryError::Short;
    const auto len = static_cast<std::int32_t>(load_u32(rest.data()));
    rest.remove_prefix(4);
    // A length of -1 is a NULL and has no bytes after it. It is accepted whatever `has_nulls`
    // says.
    if (len == -1) continue;
    if (len < 0 || static_cast<std::size_t>(len) > rest.size()) return BinaryError::BadLength;
    rest.remove_prefix(static_cast<std::size_t>(len));
  }
  // An empty array skips the walk, so any byte after its dimensions ends up here.
  if (!rest.empty()) return BinaryError::Trailing;
  out = value;
  return BinaryError::None;
}

// Gives the next element and moves past it. False means either the end or a malformed length, and
// leaves `value` and `is_null` as they were.
bool ArrayElements::next(std::string_view& value, bool& is_null) noexcept {
  if (rest_.size() < 4) return false;
  const auto len = static_cast<std::int32_t>(load_u32(rest_.data()));
  rest_.remove_prefix(4);
  // Only `is_null` tells a NULL from an element of length 0, as both give an empty `value`.
  if (len == -1) {
    value = {};
    is_null = true;
    return true;
  }
  if (len < 0 || static_cast<std::size_t>(len) > rest_.size()) {
    // Dropping the rest makes every later call return false too, instead of reading lengths from
    // the middle of an element.
    rest_ = {};
    return false;
  }
  value = rest_.substr(0, static_cast<std::size_t>(len));
  is_null = false;
  rest_.remove_prefix(static_cast<std::size_t>(len));
  return true;
}

}  // namespace tessera
