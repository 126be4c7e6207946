// SQL literals as bound parameters, and statements with $n for their placeholders.
#include "pure/bound_literal.hpp"

#include <array>
#include <cstdint>

namespace tessera {

namespace {

// These type OIDs tie reading to encoding: number_literal, quoted_literal and bound_literal choose
// one for a literal, and bound_literal_send switches on it to pick the binary form. An OID it has
// no case for, such as bool_oid, makes it return false, while bound_literal_append can still give
// the value as text.
constexpr unsigned bool_oid = 16;
constexpr unsigned int8_oid = 20;
constexpr unsigned int4_oid = 23;
constexpr unsigned numeric_oid = 1700;
constexpr unsigned timestamp_oid = 1114;
constexpr unsigned timestamptz_oid = 1184;

// A cast suffix and the type OID it gives the literal. No name in the table is an integer type, so
// int4 and int8 come from number_literal alone, whose text is digits after an optional minus. The
// digit loop in bound_literal_send relies on that and does not check the characters again.
struct CastName {
  std::string_view name;
  unsigned oid;
};

// The casts the adapters write after a quoted string.
constexpr std::array<CastName, 10> cast_names = {{
    {"bytea", 17},
    {"date", 1082},
    {"float", 701},
    {"interval", 1186},
    {"numeric", 1700},
    {"time", 1083},
    {"timestamp", 1114},
    {"timestamptz", 1184},
    {"timetz", 1266},
    {"float8", 701},
}};

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes from 0x80 up count as identifier characters, as in PostgreSQL, so a word in a multibyte
// encoding is not split. The cast is needed because plain char may be signed, which would make
// those bytes negative.
constexpr bool is_ident(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends the high byte first, which is network byte order. put32 and put64 build on this by
// sending their high half first.
void put16(std::string& out, std::uint16_t v) {
  const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 2);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

// Digits at `s[i]`, exactly `n` of them, as a number; -1 when they are not.
int fixed_digits(std::string_view s, std::size_t i, std::size_t n) {
  // The bounds check lets callers probe a fixed position in a text that may be too short: they get
  // -1 rather than a read past the end.
  if (i + n > s.size()) return -1;
  int value = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!is_digit(s[k])) return -1;
    value = value * 10 + (s[k] - '0');
  }
  return value;
}

// Days from 0001-01-01 of a civil date.
std::int64_t civil_days(int y, int m, int d) {
  // Days before each month in a common year; the leap day is added below for dates after February.
  // The caller must pass a month from 1 to 12, as it indexes this table unchecked.
  static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t years = y - 1;
  // Counts the leap days of the completed years. For 2000-01-01, years is 1999, so 729635 + 499 -
  // 19 + 4 = 730119, which is server_epoch_days.
  std::int64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  days += before_month[m - 1] + d - 1;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m > 2 && leap) ++days;
  return days;
}

// Days from 0001-01-01 to 2000-01-01, the server's epoch.
constexpr std::int64_t server_epoch_days = 730119;

// The microseconds since 2000-01-01 (UTC when `zoned`) of an ISO text as
// datetime.isoformat() writes it: YYYY-MM-DDTHH:MM:SS[.ffffff], then, when `zoned`,
// +HH:MM[:SS[.ffffff]] or -...; false for anything else.
bool iso_micros(std::string_view s, bool zoned, std::int64_t& out) {
  const int y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  const int h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
  // The order matters: `se` is not negative only if the text has at least 19 characters, so
  // testing the numbers first makes the separator reads s[4] to s[16] stay inside it. A failed
  // field is -1 and falls to the same range tests.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 59 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  std::size_t i = 19;
  int micro = 0;
  if (i < s.size() && s[i] == '.') {
    // A fraction must have at least six digits here, so ".5" is refused rather than read as 5
    // microseconds; a seventh digit is refused by the checks that follow.
    micro = fixed_digits(s, i + 1, 6);
    if (micro < 0) return false;
    i += 7;
  }
  std::int64_t offset = 0;
  if (zoned) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    const bool west = s[i] == '-';
    const int oh = fixed_digits(s, i + 1, 2), om = fixed_digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return false;
    offset = (oh * 60 + om) * std::int64_t{60};
    i += 6;
    if (i < s.size()) {
      // Seconds in the offset: left to the server's own reading.
      return false;
    }
    // The text gives local time and the result is UTC, so an offset east is subtracted at the end.
    // 2000-01-01T02:00:00+02:00 has an offset of 7200 seconds and yields 0.
    if (west) offset = -offset;
  }
  if (i != s.size()) return false;
  const std::int64_t days = civil_days(y, mo, d) - server_epoch_days;
  out = ((days * 24 + h) * 60 + mi) * 60 * std::int64_t{1000000} + se * std::int64_t{1000000} +
        micro - offset * 1000000;
  return true;
}

// The type of an integer literal of the digits `digits` (no sign, leading zeros
// allowed): the server makes a constant of int4 when the value fits, else int8 when it
// fits, else numeric; a minus sign folds into the constant, so -2147483648 is an int4.
unsigned integer_oid(std::string_view digits, bool negative) noexcept {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Larger than any int64: numeric, whatever the sign.
  if (digits.size() > 19) return numeric_oid;
  // At most 19 digits are left here, and the largest such number, 9999999999999999999, still fits
  // in 64 unsigned bits, so the loop cannot overflow.
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (digits.size() == 19 && digits > std::string_view("9223372036854775808")) return numeric_oid;
  // The negative range reaches one further: 2147483648 is an int8 without a sign and an int4 with
  // one, and 9223372036854775808 is numeric without a sign and an int8 with one.
  const std::uint64_t int4_limit = negative ? 2147483648u : 2147483647u;
  const std::uint64_t int8_limit =
      negative ? std::uint64_t{9223372036854775808u} : std::uint64_t{9223372036854775807u};
  if (value <= int4_limit) return int4_oid;
  if (value <= int8_limit) return int8_oid;
  return numeric_oid;
}

// A number as the adapters write one: an optional blank and minus sign, digits, an
// optional fraction and exponent.
BoundLiteral number_literal(std::string_view literal) noexcept {
  BoundLiteral out;
  std::string_view rest = literal;
  // Drops a blank standing before a minus, so " -5" gives the text "-5". A blank before anything
  // else is left in place and fails the digit test.
  if (rest.size() >= 2 && rest[0] == ' ' && rest[1] == '-') rest.remove_prefix(1);
  const std::string_view text = rest;
  if (!rest.empty() && rest[0] == '-') {
    out.negative = true;
    rest.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  // A default BoundLiteral is how the readers here refuse a literal. At least one digit must come
  // before any point, so ".5" and a lone "-" end here.
  if (i == 0) return BoundLiteral();
  const std::string_view digits = rest.substr(0, i);
  bool integer = true;
  if (i < rest.size() && rest[i] == '.') {
    integer = false;
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    integer = false;
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == start) return BoundLiteral();
  }
  if (i != rest.size()) return BoundLiteral();
  out.kind = BoundLiteral::Kind::Value;
  // A point or an exponent makes the value numeric whatever its size: "1e3" is numeric although it
  // equals an integer.
  out.oid = integer ? integer_oid(digits, out.negative) : numeric_oid;
  out.text = text;
  return out;
}

// 'text' alone or followed by one of the casts the adapters write.
BoundLiteral quoted_literal(std::string_view literal, bool backslash_is_plain) noexcept {
  // Starts after the opening quote, which the caller has already seen at literal[0].
  std::size_t i = 1;
  for (;;) {
    if (i >= literal.size()) return BoundLiteral();
    const char c = literal[i];
    // When backslashes are escapes, finding the closing quote would mean decoding them, so such a
    // literal is refused as a whole.
    if (c == '\\' && !backslash_is_plain) return BoundLiteral();
    if (c == '\'') {
      if (i + 1 < literal.size() && literal[i + 1] == '\'') {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  BoundLiteral out;
  out.kind = BoundLiteral::Kind::Value;
  out.quoted = true;
  // The text keeps its doubled quotes as written; `quoted` tells bound_literal_append to reduce
  // each pair to one.
  out.text = literal.substr(1, i - 1);
  const std::string_view cast = literal.substr(i + 1);
  if (cast.empty()) return out;
  // Anything after the closing quote must be exactly "::" and a name from cast_names, in lower
  // case and without blanks. Other suffixes are refused rather than dropped, since dropping one
  // would change the value's type.
  if (cast.size() < 3 || cast[0] != ':' || cast[1] != ':') return BoundLiteral();
  for (const CastName& name : cast_names) {
    if (cast.substr(2) == name.name) {
      out.oid = name.oid;
      return out;
    }
  }
  return BoundLiteral();
}

// Whether `text` holds `word` as a whole word, in any case.
bool holds_word(std::string_view text, std::string_view word) noexcept {
  // Compares whole runs of identifier characters, so "order" is not found in "order_id" or
  // "reorder". It does not track quotes or comments, so a word inside those counts too.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ident(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ident(text[end])) ++end;
    if (end - i == word.size()) {
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so `word` must be given
        // in lower case.
        same = (text[i + k] | 0x20) == word[k];
      }
      if (same) return true;
    }
    i = end;
  }
  return false;
}

}  // namespace

// Encodes a decimal text as the binary numeric that binary_read_numeric describes: a header of
// four 16-bit words, then base-10000 digits. All refusals come before the first put16, so a false
// return leaves `out` as it was and the caller can fall back to another form.
bool numeric_send(std::string_view s, std::string& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // NaN and the infinities are a header with no digits, told apart by the sign word alone. A minus
  // sign selects 0xF000 for infinity and has no effect on NaN.
  auto special = [&](std::uint16_t sign) {
    put16(out, 0);
    put16(out, 0);
    put16(out, sign);
    put16(out, 0);
    return true;
  };
  if (s == "NaN" || s == "nan" || s == "sNaN") return special(0xC000);
  if (s == "Infinity" || s == "inf") return special(negative ? 0xF000 : 0xD000);
  // The digits are those of the integer part, then those of the fraction: read in
  // place, with no copy of them.
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::string_view whole = s.substr(0, i);
  std::string_view fraction_digits;
  if (i < s.size() && s[i] == '.') {
    const std::size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fraction_digits = s.substr(from, i - from);
  }
  const std::size_t count = whole.size() + fraction_digits.size();
  if (count == 0) return false;
  // Treats the two digit runs as one sequence, so "12.34" has digits 0 to 3 and the point is
  // tracked separately.
  auto digit = [&](std::size_t k) -> unsigned {
    const char c = k < whole.size() ? whole[k] : fraction_digits[k - whole.size()];
    return static_cast<unsigned>(c - '0');
  };
  // `point` is the number of digits left of the decimal point. The exponent and the removal of
  // leading zeros move it, and it may become negative or exceed the digit count.
  long long point = static_cast<long long>(whole.size());
  const auto fraction = static_cast<long long>(fraction_digits.size());
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
    if (i == s.size()) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      exponent = exponent * 10 + (s[i++] - '0');
      // Checked after each digit, so a long run of exponent digits is refused before it can
      // overflow.
      if (exponent > 1000000) return false;
    }
    if (minus) exponent = -exponent;
  }
  if (i != s.size()) return false;
  point += exponent;
  // The display scale is the number of decimals left once the exponent is applied: "1.50e1" has 2
  // - 1 = 1, and "1e3" has 0.
  const long long dscale = fraction - exponent > 0 ? fraction - exponent : 0;
  if (dscale > 0x3FFF) return false;
  // Leading and trailing zeros out; the digits then align on groups of four around
  // the point.
  std::size_t first = 0;
  while (first < count && digit(first) == 0) ++first;
  if (first == count) {
    // Zero has no base-10000 digits but keeps its scale, so "0.00" is sent with a scale of 2. Its
    // sign word is 0, so "-0" is sent as plain zero. Returning here also guarantees the backward
    // scan below a nonzero digit to stop at.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(dscale));
    return true;
  }
  std::size_t end = count;
  while (digit(end - 1) == 0) --end;
  point -= static_cast<long long>(first);
  // Rounds `point` up to a multiple of four with leading zeros; the double modulo keeps the
  // remainder positive for a negative `point`. "12.34" has point 2, so pad is 2, weight is 0 and
  // the groups are 0012 and 3400. "0.0001" has point -3 after its zeros are dropped, so pad is 3,
  // weight is -1 and the one group is 0001.
  const long long pad = ((point % 4) + 4) % 4 == 0 ? 0 : 4 - ((point % 4) + 4) % 4;
  point += pad;
  const long long weight = point / 4 - 1;
  if (weight > 32767 || weight < -32768) return false;
  // The first group starts `pad` zeros before the first digit; the last holds the last
  // digit that is not zero, so no group at either end is zero.
  const std::size_t padded = static_cast<std::size_t>(pad) + (end - first);
  const std::size_t groups = (padded + 3) / 4;
  if (groups > 0xFFFF) return false;
  out.reserve(out.size() + 8 + 2 * groups);
  put16(out, static_cast<std::uint16_t>(groups));
  put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
  put16(out, negative ? 0x4000 : 0x0000);
  put16(out, static_cast<std::uint16_t>(dscale));
  for (std::size_t g = 0; g < groups; ++g) {
    unsigned value = 0;
    for (std::size_t j = g * 4; j < g * 4 + 4; ++j) {
      // Positions before `pad` or from `padded` on have no source digit and count as zero, which
      // fills out the first and last groups.
      const bool inside = j >= static_cast<std::size_t>(pad) && j < padded;
      value = value * 10 + (inside ? digit(first + j - static_cast<std::size_t>(pad)) : 0);
    }
    put16(out, static_cast<std::uint16_t>(value));
  }
  return true;
}

// Sorts a literal by its first characters. The keywords match in exactly this spelling; "null" or
// "TRUE" falls through to number_literal and is refused there.
BoundLiteral bound_literal(std::string_view literal, bool backslash_is_plain) noexcept {
  if (literal == "NULL") {
    BoundLiteral out;
    out.kind = BoundLiteral::Kind::Null;
    return out;
  }
  if (literal == "true" || literal == "false") {
    BoundLiteral out;
    out.kind = BoundLiteral::Kind::Value;
    out.oid = bool_oid;
    out.text = literal;
    return out;
  }
  if (!literal.empty() && literal[0] == '\'') return quoted_literal(literal, backslash_is_plain);
  return number_literal(literal);
}

// Appends the value as text. For a quoted literal, 'it''s' gives it's; skipping the character
// after a quote is right because quoted_literal accepts inner quotes only in pairs.
void bound_literal_append(const BoundLiteral& bound, std::string& out) {
  if (!bound.quoted) {
    out.append(bound.text);
    return;
  }
  const std::string_view text = bound.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\'') ++i;  // the second of a doubled quote
  }
}

// Copies `text` with $1, $2 and so on inserted at the offsets in `at`, which must be strictly
// ascending. The offsets lie between characters, so the placeholders themselves are not part of
// `text`. On false, `out` and `tight` may be half filled and must not be used.
bool bound_statement(std::string_view text, std::span<const std::size_t> at, std::string& out,
                     std::vector<bool>& tight) {
  out.clear();
  tight.assign(at.size(), false);
  // With neither character in the text, an inserted $n cannot clash with an existing one, and the
  // scan below needs no states for dollar quoting or backslash escapes.
  if (text.find_first_of("$\\") != std::string_view::npos) return false;
  // An integer constant in ORDER BY or GROUP BY names an output column, while a parameter there is
  // an ordinary value, so replacing one could change the statement's meaning.
  for (std::string_view word : {"order", "group", "distinct"}) {
    if (holds_word(text, word)) return false;
  }
  enum class State : unsigned char { Plain, Quoted, Identifier, Line, Block };
  State state = State::Plain;
  int depth = 0;
  std::size_t next = 0;
  out.reserve(text.size() + at.size() * 4);
  // Runs one step past the last character so that a placeholder at the very end is still inserted.
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    while (next < at.size() && at[next] == pos) {
      if (state != State::Plain) return false;
      if (next + 1 < at.size() && at[next + 1] == pos) return false;
      if (pos > 0) {
        const char before = text[pos - 1];
        // A neighbour that could join the parameter into another token is refused: `x` before $1
        // would read as the identifier x$1. The check on the following character does the same, as
        // $1 before `0` would read as $10. The quote tests also catch an offset between the two
        // halves of a doubled quote, where the state is briefly Plain.
        if (is_ident(before) || before == '.' || before == '\'' || before == '"' || before == '&' ||
            before == '-' || before == '/') {
          return false;
        }
      }
      if (pos < text.size()) {
        const char after = text[pos];
        if (is_ident(after) || after == '.' || after == '\'' || after == '"') return false;
      }
      std::size_t k = pos;
      while (k < text.size() && is_blank(text[k])) ++k;
      const std::string_view rest = text.substr(k);
      // Records whether a cast, subscript, call or field access follows, past any blanks, since
      // these attach directly to the operand before them. A "." directly after was refused above,
      // so it counts here only after a blank.
      tight[next] = rest.starts_with("::") || rest.starts_with("[") || rest.starts_with("(") ||
                    rest.starts_with(".");
      ++next;
      out.push_back('$');
      out.append(std::to_string(next));
    }
    if (pos == text.size()) break;
    const char c = text[pos];
    const char following = pos + 1 < text.size() ? text[pos + 1] : '\0';
    switch (state) {
      case State::Plain:
        if (c == '\'') {
          state = State::Quoted;
        } else if (c == '"') {
          state = State::Identifier;
        } else if (c == '-' && following == '-') {
          state = State::Line;
        } else if (c == '/' && following == '*') {
          state = State::Block;
          depth = 1;
          out.push_back(c);
          ++pos;
          out.push_back(following);
          continue;
        }
        break;
      case State::Quoted:
        // A doubled quote needs no case of its own: the first closes the string and the second
        // opens it again at once.
        if (c == '\'') state = State::Plain;
        break;
      case State::Identifier:
        if (c == '"') state = State::Plain;
        break;
      case State::Line:
        if (c == '\n' || c == '\r') state = State::Plain;
        break;
      case State::Block:
        if (c == '*' && following == '/') {
          out.push_back(c);
          ++pos;
          out.push_back(following);
          if (--depth == 0) state = State::Plain;
          continue;
        }
        if (c == '/' && following == '*') {
          out.push_back(c);
          ++pos;
          out.push_back(following);
          ++depth;
          continue;
        }
        break;
    }
    out.push_back(c);
  }
  // Offsets out of order, past the end or inside a two-character comment mark are not reached by
  // the scan, so they leave `next` short and the statement is refused.
  return next == at.size();
}

}  // namespace tessera

namespace tessera {

// Appends the value's binary send form, without a length prefix. On false nothing has been
// appended, so the caller may send the text form instead.
bool bound_literal_send(const BoundLiteral& bound, std::string& out) {
  if (bound.kind != BoundLiteral::Kind::Value) return false;
  const std::string_view text = bound.text;
  switch (bound.oid) {
    case int4_oid:
    case int8_oid: {
      // The integer literal's digits, as the number literal reader accepted them.
      std::size_t i = 0;
      const bool negative = !text.empty() && text[0] == '-';
      if (negative) i = 1;
      std::uint64_t magnitude = 0;
      for (; i < text.size(); ++i) {
        // Stops before the multiplication could overflow; the limit is 922337203685477580, and
        // leading zeros do not count towards it.
        if (magnitude > (std::uint64_t{1} << 63) / 10) return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
      }
      // Forms the two's complement in unsigned arithmetic, so the lowest int8 needs no special
      // case. For an int4 the low 32 bits are the answer: -5 becomes FFFFFFFB.
      const std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
      if (bound.oid == int4_oid) {
        put32(out, static_cast<std::uint32_t>(value));
      } else {
        put64(out, value);
      }
      return true;
    }
    case numeric_oid:
      // The quoted forms ('NaN'::numeric) read the same; numeric_send takes both.
      return numeric_send(text, out);
    case timestamp_oid:
    case timestamptz_oid: {
      std::int64_t micros = 0;
      // Text that is not in the exact isoformat() shape, such as one with a blank in place of the
      // "T", is refused here rather than guessed at.
      if (!iso_micros(text, bound.oid == timestamptz_oid, micros)) return false;
      put64(out, static_cast<std::uint64_t>(micros));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tessera
