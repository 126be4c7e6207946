// The tokenizer of PostgreSQL's array text form, walked by the array caster: a pure core.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "connection/char_length.hpp"

namespace tessera {

// Why an array text was rejected. The array caster raises DataError with the text
// array_error_message() gives for it.
enum class ArrayError : unsigned char {
  None,
  NoOpeningBrace,     // the text (after any bounds decoration) does not start with '{'
  OnlyOpeningBrace,   // the text is '{' alone (or '{' followed by a NUL byte)
  TooManyDimensions,  // a seventeenth level inside the outermost pair of braces
  UnbalancedBraces,   // a '}' that would close the outermost level
};

// The DataError message of each error kind; an empty string for ArrayError::None.
constexpr std::string_view array_error_message(ArrayError error) noexcept {
  switch (error) {
    case ArrayError::None:
      return "";
    case ArrayError::NoOpeningBrace:
      return "array does not start with '{'";
    case ArrayError::OnlyOpeningBrace:
      return "malformed array: '{'";
    case ArrayError::TooManyDimensions:
      return "excessive array dimensions";
    case ArrayError::UnbalancedBraces:
      return "unbalanced braces in array";
  }
  return "";
}

enum class ArrayTokenKind : unsigned char {
  Element,  // one element: convert `text` (through array_unescape() when `escaped`)
  Null,     // the unquoted word NULL in any case: convert with a null text
  Open,     // '{' of an inner level: a new list, appended to the current one, becomes current
  Close,    // '}' of an inner level: the enclosing list becomes current again
  End,      // the text is used up: the outermost list is complete
  Error,    // the text is malformed; `error` says how
};

struct ArrayToken {
  ArrayTokenKind kind = ArrayTokenKind::End;
  // Element: the first byte of the token was '"' and the outer quotes were dropped.
  bool quoted = false;
  // Element: the token holds backslash escapes; `text` is still escaped and must go
  // through array_unescape() before it is converted.
  bool escaped = false;
  ArrayError error = ArrayError::None;
  // Element: a slice of the array text (not NUL-terminated), quotes dropped.
  std::string_view text;
};

// Walks one array text token by token. The outermost level has no Open or Close of its
// own: the caster creates the result list before the first call and returns it at End.
// After End or Error every further call returns the same token again. The text must
// outlive the tokenizer; nothing is copied and nothing is allocated.
//
// The walk takes the server's layout on trust: an optional single bounds decoration
// such as "[0:2]=" is skipped, the last byte of the text is taken to be the closing '}'
// without looking at it, and levels still open when the text runs out are not reported.
//
// `scheme` is the client encoding's: in SJIS, BIG5, GBK and the like the second byte of
// a character may be '\\', '"', '{', '}' or ',', so elements are walked a whole
// character at a time and such a byte never ends, quotes or escapes anything.
class ArrayTokenizer {
 public:
  // Levels of braces allowed inside the outermost pair.
  static constexpr int max_depth = 16;

  explicit ArrayTokenizer(std::string_view text,
                          CharScheme scheme = CharScheme::SingleBytes) noexcept;

  ArrayToken next() noexcept;

  // Levels currently open inside the outermost one (0 to max_depth).
  int depth() const noexcept { return depth_; }

 private:
  const char* pos_ = nullptr;
  const char* end_ = nullptr;  // the last byte of the text, which is never examined
  int depth_ = 0;
  CharScheme scheme_ = CharScheme::SingleBytes;
  ArrayError error_ = ArrayError::None;
};

// Bytes array_unescape() needs for `raw`: one per byte, plus the terminating NUL.
constexpr std::size_t array_unescaped_bound(std::string_view raw) noexcept {
  return raw.size() + 1;
}

// Returned by array_unescape() when `out` is smaller than array_unescaped_bound().
inline constexpr std::size_t array_unescape_too_small = static_cast<std::size_t>(-1);

// Copies an escaped element into `out`, dropping each backslash and keeping the
// character after it as is ("a\"b" -> a"b, "\\" -> \), and NUL-terminates the copy. A
// backslash that is the last byte of `raw` has nothing to escape and is dropped; under
// a multibyte `scheme` a byte inside a character is never taken for a backslash.
// Returns the length of the copy without the NUL, or array_unescape_too_small (writing
// nothing) when `out` holds fewer than array_unescaped_bound(raw) bytes.
std::size_t array_unescape(std::string_view raw, std::span<char> out,
                           CharScheme scheme = CharScheme::SingleBytes) noexcept;

}  // namespace tessera
