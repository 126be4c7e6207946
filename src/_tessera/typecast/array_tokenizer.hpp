// The tokenizer of PostgreSQL's array text form, walked by the array caster: a pure core.
#pragma once

#include <array>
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

// The element scan shared by ArrayTokenizer::next() and ArrayTokenizer::walk_flat().
namespace array_detail {

// What the element scan does with each byte; everything not listed is Plain. Lead is a
// byte with the high bit set under a multibyte scheme: a character to step over.
enum ByteClass : unsigned char { Plain, Quote, Backslash, Stop, Lead };

constexpr std::array<unsigned char, 256> make_byte_classes(bool multibyte) {
  std::array<unsigned char, 256> classes{};
  classes['"'] = Quote;
  classes['\\'] = Backslash;
  classes[','] = Stop;
  classes['}'] = Stop;
  if (multibyte) {
    for (std::size_t byte = 0x80; byte < classes.size(); ++byte) classes[byte] = Lead;
  }
  return classes;
}

inline constexpr std::array<unsigned char, 256> byte_classes = make_byte_classes(false);
inline constexpr std::array<unsigned char, 256> multibyte_classes = make_byte_classes(true);

constexpr bool is_null_word(const char* p) noexcept {
  return (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' &&
         (p[3] | 0x20) == 'l';
}

// The element starting at `pos` (before `end`, the text's last byte, and not at a '{'
// or '}'): an Element or Null token. `pos` moves past the element and the ',' after it;
// a '}' after it stays, since it closes a level.
inline ArrayToken element_token(const char*& pos, const char* end, CharScheme scheme) noexcept {
  // An element runs to the first ',' or '}' that is neither inside quotes nor right
  // after a backslash. A ',' or '}' right after a backslash leaves the escape in force
  // for the byte after it too; the server never writes such an element (it quotes any
  // element holding a backslash, a ',' or a brace), so only hand-made texts see it.
  const char* const start = pos;
  const char* p = start;
  bool escaped = false;
  // Most elements are a run of plain bytes up to a ',' or '}' (numbers, words): that
  // run is skipped at once. A byte of a multibyte character under a multibyte scheme
  // is never plain here; the walk below steps over whole characters.
  const unsigned char* const classes =
      scheme == CharScheme::SingleBytes ? byte_classes.data() : multibyte_classes.data();
  while (p < end && classes[static_cast<unsigned char>(*p)] == Plain) ++p;
  if (p < end && classes[static_cast<unsigned char>(*p)] != Stop) {
    bool in_quotes = false;
    bool after_backslash = false;
    for (; p < end; ++p) {
      const unsigned char cls = classes[static_cast<unsigned char>(*p)];
      if (cls == Plain) {
        after_backslash = false;
      } else if (cls == Lead) {
        // The rest of the character is skipped whatever its bytes are; it never runs
        // past the last byte, which is not part of any element.
        p += char_length(scheme, p, static_cast<std::size_t>(end - p)) - 1;
        after_backslash = false;
      } else if (cls == Quote) {
        if (!after_backslash) in_quotes = !in_quotes;
        after_backslash = false;
      } else if (cls == Backslash) {
        escaped = true;
        after_backslash = !after_backslash;
      } else if (!after_backslash && !in_quotes) {
        break;
      }
    }
  }
  pos = (p < end && *p == ',') ? p + 1 : p;

  ArrayToken token;
  token.escaped = escaped;
  const std::size_t length = static_cast<std::size_t>(p - start);
  if (length > 0 && *start == '"') {
    token.kind = ArrayTokenKind::Element;
    token.quoted = true;
    // The outer quotes are the first and the last byte. A lone '"' (an unterminated
    // quote at the end of the text) has no last byte of its own and gives an empty text.
    token.text = std::string_view(start + 1, length >= 2 ? length - 2 : 0);
    return token;
  }
  // NULL is only recognised as written: a quoted "NULL" is text, and so is an escaped
  // one such as NU\LL, whose backslash keeps it from matching here.
  if (length == 4 && is_null_word(start)) {
    token.kind = ArrayTokenKind::Null;
    return token;
  }
  token.kind = ArrayTokenKind::Element;
  token.text = std::string_view(start, length);
  return token;
}

}  // namespace array_detail

// How ArrayTokenizer::walk_flat() ended.
enum class ArrayFlatWalk : unsigned char {
  Done,      // every token was an element of the outermost level, and all were visited
  Fallback,  // the text holds something else (an inner level, a stray '}', an error)
  Stopped,   // the visitor returned false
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

  // For the common one-level text: gives `visit` (bool(const ArrayToken&)) each Element
  // and Null token of a fresh tokenizer's text, in one pass and in the order next()
  // gives them, then returns Done where next() would give End. As soon as the text
  // holds anything else (an inner level, a '}' before the last byte, a malformed start)
  // it returns Fallback, having visited only tokens next() gives too: the caller drops
  // what it made of them and walks the text with next(). Stopped when `visit` returned
  // false. The tokenizer itself is left as it was.
  template <class Visit>
  ArrayFlatWalk walk_flat(Visit&& visit) const;

  // Levels currently open inside the outermost one (0 to max_depth).
  int depth() const noexcept { return depth_; }

 private:
  const char* pos_ = nullptr;
  const char* end_ = nullptr;  // the last byte of the text, which is never examined
  int depth_ = 0;
  CharScheme scheme_ = CharScheme::SingleBytes;
  ArrayError error_ = ArrayError::None;
};

template <class Visit>
ArrayFlatWalk ArrayTokenizer::walk_flat(Visit&& visit) const {
  if (error_ != ArrayError::None || depth_ != 0) return ArrayFlatWalk::Fallback;
  const char* pos = pos_;
  while (pos < end_) {
    if (*pos == '{' || *pos == '}') return ArrayFlatWalk::Fallback;
    if (!visit(array_detail::element_token(pos, end_, scheme_))) return ArrayFlatWalk::Stopped;
  }
  return ArrayFlatWalk::Done;
}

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
