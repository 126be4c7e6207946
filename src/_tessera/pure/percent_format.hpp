// The scanner of %s, %(name)s and %% in query text, shared by composition: a pure core.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera {

// The two readers of a query. They agree on "%%" and on a bare "%" followed by a byte,
// and differ on keys and conversion letters:
// - Placeholders is the parameter walk: a key runs to the first ")" (a "%" or a NUL
//   byte before it, or the end, leaves the placeholder incomplete), the scan goes on
//   right after the ")" or right after a bare "%", and conversion letters are not read
//   (the formatter judges them).
// - Format is the formatter: a key runs to the ")" that balances its "(" (nested pairs
//   are counted), then one conversion byte is read, which must be "s" or "%".
enum class PercentDialect : unsigned char { Placeholders, Format };

enum class PercentError : unsigned char {
  None,
  IncompletePlaceholder,  // Placeholders: "%(" with no ")" before a "%", a NUL or the end
  IncompleteKey,          // Format: the text ends before the ")" that balances "%("
  IncompleteFormat,       // Format: the text ends where a conversion byte is due
  UnsupportedConversion,  // Format: a conversion byte other than "s" or "%"
};

enum class PercentTokenKind : unsigned char {
  Literal,      // a run of bytes without "%": `text`
  Percent,      // "%%" (Format: also "%(key)%", whose key is still looked up)
  Placeholder,  // one parameter: positional, or named by `key`
  End,          // the text is used up
  Error,        // malformed; `error` says how, and nothing follows
};

struct PercentToken {
  PercentTokenKind kind = PercentTokenKind::End;
  PercentError error = PercentError::None;
  // Literal: the run. Empty otherwise.
  std::string_view text;
  // The token began with "%(": a named placeholder, a keyed "%%" or a failed key. An
  // IncompletePlaceholder or IncompleteKey error is always named (its key is unusable).
  bool named = false;
  // The bytes between the parentheses (a slice of the text, not NUL-terminated).
  std::string_view key;
  // Offset of the token's first byte ("%" for all but a Literal).
  std::size_t start = 0;
  // Format: the conversion byte and its offset ('s' for a Placeholder, '%' for Percent,
  // the offending byte for UnsupportedConversion). Placeholders: 0 and the offset just
  // past the token.
  char conversion = 0;
  std::size_t conversion_index = 0;
};

// Walks one query text token by token; after End or Error every further call returns
// the same token again. Every token but the last consumes at least one byte, so a walk
// ends within size + 1 calls. The text must outlive the scanner; nothing is copied and
// nothing is allocated.
class PercentScanner {
 public:
  PercentScanner(std::string_view text, PercentDialect dialect) noexcept
      : text_(text), dialect_(dialect) {}

  PercentToken next() noexcept;

  // Offset of the first byte not yet consumed.
  std::size_t position() const noexcept { return pos_; }

 private:
  PercentToken placeholder_token(std::size_t start) noexcept;
  PercentToken format_token(std::size_t start) noexcept;

  std::string_view text_;
  PercentDialect dialect_;
  std::size_t pos_ = 0;
  bool done_ = false;
  PercentToken last_;
};

}  // namespace tessera
