// SQL literals as bound parameters, and statements with $n for their placeholders.
#include "cursor/bound_literal.hpp"

#include <array>
#include <cstdint>

namespace tessera {

namespace {

// Turns SQL literal text into a parameter's type OID and text, and builds the statement whose `$n`
// placeholders stand for those parameters. `bound_literal` picks a form by exact spelling or first
// character and hands quoted strings and numbers to their own parsers; text they don't recognise
// in full yields a default-constructed `BoundLiteral`. The result's text is a view into the
// caller's literal, so that literal must outlive it; `bound_literal_append` then writes the final
// value. `bound_statement` works separately, scanning the SQL once and returning false wherever a
// placeholder could change how it is read.
constexpr unsigned bool_oid = 16;
constexpr unsigned int8_oid = 20;
constexpr unsigned int4_oid = 23;
constexpr unsigned numeric_oid = 1700;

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

// `$` and bytes from 0x80 up count because PostgreSQL accepts them inside identifiers, so a `$1`
// written right after a name would become part of it.
constexpr bool is_ident(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The type of an integer literal of the digits `digits` (no sign, leading zeros
// allowed): the server makes a constant of int4 when the value fits, else int8 when it
// fits, else numeric; a minus sign folds into the constant, so -2147483648 is an int4.
unsigned integer_oid(std::string_view digits, bool negative) noexcept {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Larger than any int64: numeric, whatever the sign.
  if (digits.size() > 19) return numeric_oid;
  // At most 19 digits remain here, and 9999999999999999999 is below 2^64, so the sum cannot wrap.
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (digits.size() == 19 && digits > std::string_view("9223372036854775808")) return numeric_oid;
  // The limits apply to the magnitude, so a minus sign allows one more: 2147483648 is int8, but
  // with the sign it is int4.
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
  if (rest.size() >= 2 && rest[0] == ' ' && rest[1] == '-') rest.remove_prefix(1);
  // Taken after the blank is dropped but before the sign is, so ` -5` gives the text `-5`.
  const std::string_view text = rest;
  if (!rest.empty() && rest[0] == '-') {
    out.negative = true;
    rest.remove_prefix(1);
  }
  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  // A digit must come first: an empty literal, a lone `-` and `.5` all end here.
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
  // A fraction or exponent makes the value numeric even when it is whole, as in `1e3`.
  out.oid = integer ? integer_oid(digits, out.negative) : numeric_oid;
  out.text = text;
  return out;
}

// 'text' alone or followed by one of the casts the adapters write.
BoundLiteral quoted_literal(std::string_view literal, bool backslash_is_plain) noexcept {
  std::size_t i = 1;
  for (;;) {
    if (i >= literal.size()) return BoundLiteral();
    const char c = literal[i];
    if (c == '\\' && !backslash_is_plain) return BoundLiteral();
    if (c == '\'') {
      // A doubled quote is content, so both characters are skipped; a single one closes the
      // string.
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
  // The outer quotes are dropped but inner ones stay doubled: `'it''s'` gives `it''s`, which
  // `bound_literal_append` later reduces to `it's`.
  out.text = literal.substr(1, i - 1);
  const std::string_view cast = literal.substr(i + 1);
  if (cast.empty()) return out;
  if (cast.size() < 3 || cast[0] != ':' || cast[1] != ':') return BoundLiteral();
  for (const CastName& name : cast_names) {
    // The match is exact, so a cast in capitals or with a blank after the colons is refused.
    if (cast.substr(2) == name.name) {
      out.oid = name.oid;
      return out;
    }
  }
  return BoundLiteral();
}

// Whether `text` holds `word` as a whole word, in any case.
bool holds_word(std::string_view text, std::string_view word) noexcept {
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
        same = (text[i + k] | 0x20) == word[k];
      }
      if (same) return true;
    }
    // Resuming after the whole identifier keeps `order` from matching inside `reorder`.
    i = end;
  }
  return false;
}

}  // namespace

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

bool bound_statement(std::string_view text, std::span<const std::size_t> at, std::string& out,
                     std::vector<bool>& tight) {
  out.clear();
  tight.assign(at.size(), false);
  // An existing `$` could clash with the new placeholders or open a dollar-quoted string, and the
  // scan below does not interpret backslash escapes.
  if (text.find_first_of("$\\") != std::string_view::npos) return false;
  // `ORDER BY 1` names an output column while `ORDER BY $1` does not, and equal values under
  // different numbers are no longer the same expression. The search covers quoted text and
  // comments too, so a word there also refuses the statement.
  for (std::string_view word : {"order", "group", "distinct"}) {
    if (holds_word(text, word)) return false;
  }
  enum class State : unsigned char { Plain, Quoted, Identifier, Line, Block };
  State state = State::Plain;
  int depth = 0;
  std::size_t next = 0;
  out.reserve(text.size() + at.size() * 4);
  // `pos` runs one past the last character so that a placeholder can end the statement: `a = `
  // with position 4 gives `a = $1`.
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    while (next < at.size() && at[next] == pos) {
      if (state != State::Plain) return false;
      if (next + 1 < at.size() && at[next + 1] == pos) return false;
      if (pos > 0) {
        const char before = text[pos - 1];
        if (is_ident(before) || before == '.' || before == '\'' || before == '"' || before == '&' ||
            before == '-' || before == '/') {
          return false;
        }
      }
      if (pos < text.size()) {
        const char after = text[pos];
        // A digit straight after the placeholder would change its number: `$1` before `0` reads as
        // `$10`.
        if (is_ident(after) || after == '.' || after == '\'' || after == '"') return false;
      }
      std::size_t k = pos;
      while (k < text.size() && is_blank(text[k])) ++k;
      const std::string_view rest = text.substr(k);
      // These suffixes bind tighter than a unary minus, so `-5::int` means `-(5::int)`; the flag
      // tells the caller that one follows, even after blanks.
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
        // A doubled quote leaves this state and re-enters it at the next character; a placeholder
        // between the two is refused by the check on the character before it.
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
  // Positions must ascend and lie within the text; one that was passed over or lies beyond the end
  // leaves `next` short. After a false return, `out` may hold part of a statement.
  return next == at.size();
}

}  // namespace tessera
