// SQL literals as bound parameters: which literals a parameter reproduces exactly, and
// statements with $n where their placeholders stood: a pure core.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// The parameter that stands for one literal. The server resolves a parameter of type
// `oid` holding `text` exactly as it resolves the literal: an integer literal is an
// int4, an int8 or a numeric constant by its magnitude, a literal with a decimal point
// or an exponent a numeric one, true/false a boolean; a quoted string cast to a type
// is that type's input of the string; a quoted string alone and NULL are of unknown
// type, as an untyped parameter (oid 0) is.
struct BoundLiteral {
  enum class Kind : unsigned char {
    None,   // no parameter gives what the literal gives: the literal stays in the text
    Null,   // a NULL parameter, untyped
    Value,  // `text` (with doubled quotes undone when `quoted`), of type `oid`
  };
  Kind kind = Kind::None;
  unsigned oid = 0;
  std::string_view text;  // inside the literal
  bool quoted = false;    // `text` is a quoted string's inside: '' stands for '
  bool negative = false;  // a number with a minus sign
};

// What `literal` (as the adapters write it: "NULL", "42", " -42", "1.5", "true",
// "'text'", "'text'::date", ...) is as a parameter. `backslash_is_plain` says that a
// backslash inside a quoted string is an ordinary character (standard_conforming_strings
// on); when it is not, a quoted string holding one has no parameter form. Strings with
// the E prefix, arrays, rows and every other form have none.
BoundLiteral bound_literal(std::string_view literal, bool backslash_is_plain) noexcept;

// Appends the value of `bound` (Kind::Value) to `out`, doubled quotes undone.
void bound_literal_append(const BoundLiteral& bound, std::string& out);

// Appends the binary form the server's receive function of `bound.oid` reads as the
// same value its input function reads from the text: int4, int8, numeric (digits,
// weight, sign and display scale as the text gives them), timestamp and timestamptz
// (as datetime.isoformat() writes them, the offset in whole minutes). False, with
// nothing appended, for any other type or text (the value then goes as text). May
// throw std::bad_alloc.
bool bound_literal_send(const BoundLiteral& bound, std::string& out);

// The numeric binary form of the decimal text `text` ("-12.5", "1E+3", "NaN",
// "Infinity", "inf", ...): what the server's numeric input makes of the text. False
// when it is not one or does not fit. May throw std::bad_alloc.
bool numeric_send(std::string_view text, std::string& out);

// The statement made of `text`, its placeholders at the offsets `at` (ascending; the
// text between them is the statement's own, "%%" already undone), with $1, $2, ... in
// their places, into `out`; `tight[i]` set when the token after placeholder i binds
// more tightly than a minus sign ("::", "[", "(", "."), where a negative number's
// literal would read differently from its parameter. False when some placeholder
// stands where a literal and a parameter read differently: inside a quoted string, a
// quoted identifier or a comment; against a letter, digit, '_', '$', '.', a quote, '&'
// or another placeholder, or after '-' or '/'; in a statement with ORDER, GROUP or
// DISTINCT (where an integer literal names a column); in a statement holding '$'
// (parameters of its own, dollar quoting) or a backslash (escape strings). May throw
// std::bad_alloc.
bool bound_statement(std::string_view text, std::span<const std::size_t> at, std::string& out,
                     std::vector<bool>& tight);

}  // namespace tessera
