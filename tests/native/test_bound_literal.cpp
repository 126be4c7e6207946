// Literals as bound parameters, and statements with $n where their placeholders stood.
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "pure/bound_literal.hpp"

namespace {

using tessera::bound_literal;
using tessera::bound_literal_append;
using tessera::bound_statement;
using tessera::BoundLiteral;
using tessera::native_tests::quoted;

// The parameter of a literal in one word: "-" for none, "null", or oid:value (with
// "!" after a negative number).
std::string shown(std::string_view literal, bool backslash_is_plain = true) {
  const BoundLiteral bound = bound_literal(literal, backslash_is_plain);
  // None and Null carry no value to append, so they return here; only Value goes on to the
  // formatting below.
  switch (bound.kind) {
    case BoundLiteral::Kind::None:
      return "-";
    case BoundLiteral::Kind::Null:
      return "null";
    case BoundLiteral::Kind::Value:
      break;
  }
  std::string value;
  bound_literal_append(bound, value);
  // The sign is already inside value, so the mark checks the negative flag separately: " -0.25"
  // gives 1700:-0.25! with both.
  return std::to_string(bound.oid) + ":" + value + (bound.negative ? "!" : "");
}

// Shared by two tables: expected is the word from shown() in literal_cases and the hex from sent()
// in send_cases.
struct LiteralCase {
  std::string_view literal;
  std::string_view expected;
};

// The size of an integer picks its type: up to 2147483647 it is 23 (int4), from 2147483648 it is
// 20 (int8), and past 9223372036854775807 it is 1700 (numeric). The negative side reaches one
// further, so -2147483648 is still 23. A minus may follow one space or none, but two spaces are
// refused. A quoted text without a cast gets 0, which leaves the type for the server to infer.
constexpr LiteralCase literal_cases[] = {
    {"NULL", "null"},
    {"true", "16:true"},
    {"false", "16:false"},
    {"0", "23:0"},
    {"2147483647", "23:2147483647"},
    {" -2147483648", "23:-2147483648!"},  // the sign folds into the constant
    {"2147483648", "20:2147483648"},
    {" -2147483649", "20:-2147483649!"},
    {"9223372036854775807", "20:9223372036854775807"},
    {" -9223372036854775808", "20:-9223372036854775808!"},
    {"9223372036854775808", "1700:9223372036854775808"},
    {" -9223372036854775809", "1700:-9223372036854775809!"},
    {"00012", "23:00012"},
    {"123456789012345678901234567890", "1700:123456789012345678901234567890"},
    {"1.5", "1700:1.5"},
    {" -0.25", "1700:-0.25!"},
    {"1e+16", "1700:1e+16"},
    {"1.5E-07", "1700:1.5E-07"},
    {"1e", "-"},
    {"1.", "1700:1."},
    {".5", "-"},
    {"-5", "23:-5!"},
    {"  -5", "-"},
    {"5 ", "-"},
    {"0x10", "-"},
    {"''", "0:"},
    {"'it''s'", "0:it's"},
    {"'a'::date", "1082:a"},
    {"'2020-01-01T00:00:00+00:00'::timestamptz", "1184:2020-01-01T00:00:00+00:00"},
    {"'NaN'::float", "701:NaN"},
    {"'-Infinity'::numeric", "1700:-Infinity"},
    {"'1 days 0.000000 seconds'::interval", "1186:1 days 0.000000 seconds"},
    {"'\\x00ff'::bytea", "17:\\x00ff"},
    {"'a'::text", "-"},  // a cast no adapter writes
    {"'a'::date::date", "-"},
    {"'a' ", "-"},
    {"'a''", "-"},  // unterminated
    {"E'a'", "-"},  // escape strings keep their text
    {"ARRAY[1,2]", "-"},
    {"(1, 2)", "-"},
    {"'x'::int2", "-"},
    {"", "-"},
    {"null", "-"},
};

TESS_NATIVE_TEST(bound_literal_forms) {
  for (const LiteralCase& c : literal_cases) {
    TESS_CHECK_EQ(shown(c.literal), std::string(c.expected), quoted(c.literal));
  }
  // A backslash is a plain character only when the strings conform to the standard.
  TESS_CHECK_EQ(shown("'a\\b'", true), std::string("0:a\\b"), "plain");
  // With escapes active the backslash would change the value, so the same text is refused instead
  // of decoded.
  TESS_CHECK_EQ(shown("'a\\b'", false), std::string("-"), "escaping");
  // The cast is one that is accepted above, yet the backslash of the hex form is enough to refuse
  // it here.
  TESS_CHECK_EQ(shown("'\\x41'::bytea", false), std::string("-"), "escaping bytea");
}

// The statement for `text` with placeholders where '@' stands ('@' removed), and the
// tight flags as '^' after each $n; "-" when refused.
std::string statement(std::string_view marked) {
  std::string text;
  std::vector<std::size_t> at;
  for (const char c : marked) {
    if (c == '@') {
      // The offset counts the characters kept so far, not those of marked: "SELECT @, @" gives the
      // text "SELECT , " with offsets 7 and 9. Two marks in a row give the same offset twice.
      at.push_back(text.size());
    } else {
      text.push_back(c);
    }
  }
  std::string out;
  std::vector<bool> tight;
  if (!bound_statement(text, at, out, tight)) return "-";
  std::string flags;
  for (const bool t : tight) flags += t ? '^' : '.';
  // The space is added even when there are no flags, which is why "SELECT 1" is expected back with
  // a trailing space.
  return out + " " + flags;
}

struct StatementCase {
  std::string_view marked;
  std::string_view expected;
};

// A flag is ^ when a ::, [, . or ( comes next after the placeholder, with or without a space
// between. In (@).f the closing parenthesis comes first, so its flag is a dot. Keywords are
// matched in either case but as whole words: group by is refused, while the alias ordered is not.
constexpr StatementCase statement_cases[] = {
    {"INSERT INTO t VALUES (@, @)", "INSERT INTO t VALUES ($1, $2) .."},
    {"SELECT @::text, @ [1], (@).f, @ . x", "SELECT $1::text, $2 [1], ($3).f, $4 . x ^^.^"},
    {"SELECT @(1)", "SELECT $1(1) ^"},
    {"SELECT 'it''s', \"a\"\"b\", @", "SELECT 'it''s', \"a\"\"b\", $1 ."},
    {"SELECT 1 -- @\n, @", "-"},
    {"SELECT 1 -- x\n, @", "SELECT 1 -- x\n, $1 ."},
    {"SELECT /* /* @ */ */ @", "-"},
    {"SELECT /* /* x */ */ @", "SELECT /* /* x */ */ $1 ."},
    {"SELECT '@'", "-"},
    {"SELECT \"@\"", "-"},
    {"SELECT x@", "-"},
    {"SELECT @x", "-"},
    {"SELECT @1", "-"},
    {"SELECT @@", "-"},
    {"SELECT 'a'@", "-"},
    {"SELECT @'a'", "-"},
    {"SELECT U&@", "-"},
    {"SELECT 1.@", "-"},
    {"SELECT @.5", "-"},
    {"SELECT 2-@", "-"},  // a negative literal would start a comment
    {"SELECT 2 - @", "SELECT 2 - $1 ."},
    {"SELECT 2/@", "-"},
    {"SELECT $1, @", "-"},
    {"SELECT $$x$$, @", "-"},
    {"SELECT E'\\n', @", "-"},
    {"SELECT @ FROM t ORDER BY 1", "-"},
    {"SELECT @ FROM t group by 1", "-"},
    {"SELECT DISTINCT @", "-"},
    {"SELECT @ AS ordered", "SELECT $1 AS ordered ."},
    {"SELECT @", "SELECT $1 ."},
    {"@", "$1 ."},
    {"SELECT 1", "SELECT 1 "},
};

TESS_NATIVE_TEST(bound_statement_places) {
  for (const StatementCase& c : statement_cases) {
    TESS_CHECK_EQ(statement(c.marked), std::string(c.expected), quoted(c.marked));
  }
}

}  // namespace

namespace {

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be signed, and a byte such as 0xff would then shift to a negative index
    // into digits.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The binary form of a literal's parameter, in hex; "-" when it goes as text.
std::string sent(std::string_view literal) {
  std::string out;
  const BoundLiteral bound = bound_literal(literal, true);
  // A refusal must leave out untouched. Bytes written before it turn into a word that no row
  // expects, so the check fails.
  if (!tessera::bound_literal_send(bound, out)) return out.empty() ? "-" : "appended!";
  return hex(out);
}

// In 1.250 the header is 2 digits, weight 0, sign 0 and dscale 3; the digits 1 and 09c4 (2500)
// make 1 + 2500/10000. The 1.5e-07 row has weight fffe, or -2, and digit 15, for 15/10000^2.
// Timestamps count microseconds from 2000-01-01 after the offset is taken off, so
// 00:00:00.000001-00:01 is 60000001, or 03938701 in hex.
constexpr LiteralCase send_cases[] = {
    {"7", "00000007"},
    {" -1", "ffffffff"},
    {" -2147483648", "80000000"},
    {"2147483648", "0000000080000000"},
    {" -9223372036854775808", "8000000000000000"},
    // numeric: ndigits, weight, sign, dscale, then base-10000 digits.
    {"9223372036854775808", "0005000400000000039a0d2c0170156516b0"},
    {"1.250", "0002000000000003000109c4"},
    {" -0.0012", "0001ffff40000004000c"},
    {"1e+16", "00010004000000000001"},
    {"0.000", "0000000000000003"},
    {"'NaN'::numeric", "00000000c0000000"},
    {"'-Infinity'::numeric", "00000000f0000000"},
    {"'2000-01-01T00:00:00'::timestamp", "0000000000000000"},
    {"'2000-01-01T01:00:00+01:00'::timestamptz", "0000000000000000"},
    {"'2000-01-01T00:00:00.000001-00:01'::timestamptz", "0000000003938701"},
    {"'1999-12-31T23:59:59'::timestamp", "fffffffffff0bdc0"},
    {"'2000-01-01T00:00:00+05:30:15'::timestamptz", "-"},  // seconds in the offset
    {"'2000-01-01'::date", "-"},
    {"'x'", "-"},
    {"1.5e-07", "0001fffe00000008000f"},
};

TESS_NATIVE_TEST(bound_literal_binary_forms) {
  for (const LiteralCase& c : send_cases) {
    TESS_CHECK_EQ(sent(c.literal), std::string(c.expected), quoted(c.literal));
  }
}

}  // namespace
