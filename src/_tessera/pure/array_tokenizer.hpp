// The tokenizer of PostgreSQL's array text form, walked by the array caster: a pure core.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "pure/char_length.hpp"

namespace tessera {

// Why an array text was rejected. The array caster raises DataError with the text
// array_error_message() gives for it.
enum class ArrayError : unsigned char {
  None,
  NoOpeningBrace,       // the text (after any bounds decoration) does not start with '{'
  OnlyOpeningBrace,     // the text is '{' alone (or '{' followed by a NUL byte)
  TooManyDimensions,    // a seventeenth level inside the outermost pair of braces
  UnbalancedBraces,     // a '}' that would close the outermost level, or levels left open
  NoClosingBrace,       // the last byte of the text is not '}'
  UnterminatedQuote,    // a quoted element without its closing quote
  UnexpectedCharacter,  // a quote or '{' inside an unquoted element, anything but a
                        // delimiter or '}' after an item, a backslash escaping nothing
  MissingElement,       // an empty unquoted element, or a delimiter before a '}'
  UnevenLevels,         // elements beside inner levels, or inner levels of one depth
                        // with different lengths
  BadBounds,            // a malformed bounds decoration, or one the levels do not match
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
    case ArrayError::NoClosingBrace:
      return "array does not end with '}'";
    case ArrayError::UnterminatedQuote:
      return "unterminated quoted element in array";
    case ArrayError::UnexpectedCharacter:
      return "unexpected character in array";
    case ArrayError::MissingElement:
      return "missing element in array";
    case ArrayError::UnevenLevels:
      return "array levels of different shapes";
    case ArrayError::BadBounds:
      return "malformed array bounds";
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

// The byte between two elements: ',' for every type but box, whose own text holds
// commas and which the server separates with ';'.
enum class ArrayDelimiter : unsigned char { Comma, Semicolon };

// The element scan shared by ArrayTokenizer::next() and ArrayTokenizer::walk_flat().
namespace array_detail {

// What the element scan does with each byte; everything not listed is Plain. Lead is a
// byte with the high bit set under a multibyte scheme: a character to step over.
// Brace is '{', which only an inner level may start with.
enum ByteClass : unsigned char { Plain, Quote, Backslash, Stop, Lead, Brace };

constexpr std::array<unsigned char, 256> make_byte_classes(bool multibyte, char delimiter) {
  std::array<unsigned char, 256> classes{};
  classes['"'] = Quote;
  classes['\\'] = Backslash;
  classes[static_cast<unsigned char>(delimiter)] = Stop;
  classes['}'] = Stop;
  classes['{'] = Brace;
  if (multibyte) {
    for (std::size_t byte = 0x80; byte < classes.size(); ++byte) classes[byte] = Lead;
  }
  return classes;
}

// Indexed by [delimiter][multibyte].
inline constexpr std::array<unsigned char, 256> byte_classes[2][2] = {
    {make_byte_classes(false, ','), make_byte_classes(true, ',')},
    {make_byte_classes(false, ';'), make_byte_classes(true, ';')},
};

constexpr char delimiter_byte(ArrayDelimiter d) noexcept {
  return d == ArrayDelimiter::Comma ? ',' : ';';
}

constexpr bool is_null_word(const char* p) noexcept {
  return (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' &&
         (p[3] | 0x20) == 'l';
}

inline ArrayToken error_token(ArrayError error) noexcept {
  ArrayToken token;
  token.kind = ArrayTokenKind::Error;
  token.error = error;
  return token;
}

// The element starting at `pos` (before `end`, the text's last byte, and not at a '{'
// or '}'): an Element, a Null or an Error token. `pos` is left on the byte after the
// element, which after_item() judges.
inline ArrayToken element_token(const char*& pos, const char* end, CharScheme scheme,
                                const unsigned char* classes) noexcept {
  const char* const start = pos;
  const char* p = start;
  bool escaped = false;
  ArrayToken token;
  if (*p == '"') {
    // A quoted element runs to the first quote that no backslash escapes.
    for (++p;; ++p) {
      if (p >= end) return error_token(ArrayError::UnterminatedQuote);
      const unsigned char cls = classes[static_cast<unsigned char>(*p)];
      if (cls == Quote) break;
      if (cls == Backslash) {
        escaped = true;
        if (++p >= end) return error_token(ArrayError::UnterminatedQuote);
      }
      if (classes[static_cast<unsigned char>(*p)] == Lead) {
        // The rest of the character is skipped whatever its bytes are. One that takes
        // in the last byte has no closing brace after it (nor a closing quote).
        const std::size_t length = char_length(scheme, p, static_cast<std::size_t>(end - p) + 1);
        if (p + length > end) return error_token(ArrayError::UnterminatedQuote);
        p += length - 1;
      }
    }
    token.kind = ArrayTokenKind::Element;
    token.quoted = true;
    token.escaped = escaped;
    token.text = std::string_view(start + 1, static_cast<std::size_t>(p - start - 1));
    pos = p + 1;
    return token;
  }
  // Most elements are a run of plain bytes up to the delimiter or '}' (numbers, words):
  // that run is skipped at once. A byte of a multibyte character under a multibyte
  // scheme is never plain here; the walk below steps over whole characters.
  while (p < end && classes[static_cast<unsigned char>(*p)] == Plain) ++p;
  while (p < end) {
    const unsigned char cls = classes[static_cast<unsigned char>(*p)];
    if (cls == Stop) break;
    if (cls == Quote || cls == Brace) return error_token(ArrayError::UnexpectedCharacter);
    if (cls == Backslash) {
      // The character after a backslash is the element's, whatever it is.
      escaped = true;
      if (++p >= end) return error_token(ArrayError::UnexpectedCharacter);
    }
    if (classes[static_cast<unsigned char>(*p)] == Lead) {
      const std::size_t length = char_length(scheme, p, static_cast<std::size_t>(end - p) + 1);
      // The last byte, as the end of a character, is no closing brace.
      if (p + length > end) return error_token(ArrayError::NoClosingBrace);
      p += length;
    } else {
      ++p;
    }
  }
  const std::size_t length = static_cast<std::size_t>(p - start);
  pos = p;
  if (length == 0) return error_token(ArrayError::MissingElement);
  // NULL is only recognised as written: a quoted "NULL" is text, and so is an escaped
  // one such as NU\LL, whose backslash keeps it from matching here.
  if (length == 4 && !escaped && is_null_word(start)) {
    token.kind = ArrayTokenKind::Null;
    return token;
  }
  token.kind = ArrayTokenKind::Element;
  token.escaped = escaped;
  token.text = std::string_view(start, length);
  return token;
}

// What follows an item (an element or an inner level) at `pos`.
enum class AfterItem : unsigned char {
  LevelEnds,  // a '}', or the last byte: `pos` stays on it
  Delimiter,  // the delimiter, which `pos` moves past: another item must follow
  Stray,      // anything else
};

inline AfterItem after_item(const char*& pos, const char* end, char delimiter) noexcept {
  if (pos >= end || *pos == '}') return AfterItem::LevelEnds;
  if (*pos == delimiter) {
    ++pos;
    return AfterItem::Delimiter;
  }
  return AfterItem::Stray;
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
// Only what the server's array input takes is read, and a text that is not an array
// gives an Error token rather than a guess at what it holds: the braces must balance
// and the text end with the outermost '}', quotes must close, items are separated by
// exactly one delimiter, every level of one depth has the same length and elements
// only stand at the deepest level (so "{{},{}}" is two empty lists, "{{},{1}}" an error). A bounds
// decoration such as "[0:2]=" (one bracket group per dimension) must match the levels it describes;
// the bounds are not kept. White space is part of an unquoted element (the server quotes any
// element holding some).
//
// `scheme` is the client encoding's: in SJIS, BIG5, GBK and the like the second byte of
// a character may be '\\', '"', '{', '}' or ',', so elements are walked a whole
// character at a time and such a byte never ends, quotes or escapes anything.
class ArrayTokenizer {
 public:
  // Levels of braces allowed inside the outermost pair.
  static constexpr int max_depth = 16;

  explicit ArrayTokenizer(std::string_view text, CharScheme scheme = CharScheme::SingleBytes,
                          ArrayDelimiter delimiter = ArrayDelimiter::Comma) noexcept;

  ArrayToken next() noexcept;

  // For the common one-level text: gives `visit` (bool(const ArrayToken&)) each Element
  // and Null token of a fresh tokenizer's text, in one pass and in the order next()
  // gives them, then returns Done where next() would give End. As soon as the text
  // holds anything else (an inner level, a '}' before the last byte, a malformed
  // element, bounds of more than one dimension) it returns Fallback, having visited
  // only tokens next() gives too: the caller drops what it made of them and walks the
  // text with next(), which finds the inner levels or the error. Stopped when `visit`
  // returned false. The tokenizer itself is left as it was.
  template <class Visit>
  ArrayFlatWalk walk_flat(Visit&& visit) const;

  // Levels currently open inside the outermost one (0 to max_depth).
  int depth() const noexcept { return depth_; }

 private:
  static constexpr int levels = max_depth + 1;
  ArrayToken fail(ArrayError error) noexcept {
    error_ = error;
    return array_detail::error_token(error);
  }
  // After an element or an inner level at the current depth: counts it and reads what
  // follows it, recording the error when that is malformed.
  void finish_item() noexcept;
  // At the outermost '}': whether the decoration matches the levels.
  bool bounds_match() const noexcept;

  const char* pos_ = nullptr;
  const char* end_ = nullptr;  // the last byte of the text, the outermost '}'
  const unsigned char* classes_ = nullptr;
  int depth_ = 0;
  CharScheme scheme_ = CharScheme::SingleBytes;
  char delimiter_ = ',';
  ArrayError error_ = ArrayError::None;
  bool need_item_ = false;  // a delimiter was read: an item must come before a '}'
  int leaf_depth_ = -1;     // the depth of the elements, once one is seen
  int deepest_ = 0;         // the deepest level opened so far
  int bound_dims_ = 0;      // bracket groups of the decoration
  // Written before they are read (a tokenizer is made for every array value, so they
  // are not cleared as a whole): the lengths of the decoration's dimensions, as parsed;
  // the items so far in the open level of each depth, from its '{' (the outermost from
  // the start); the length of the levels of each depth, -1 from its first '{' until the
  // first of them closes.
  std::array<long long, levels> bound_lengths_;
  std::array<long long, levels> counts_;
  std::array<long long, levels> expected_;
};

template <class Visit>
ArrayFlatWalk ArrayTokenizer::walk_flat(Visit&& visit) const {
  if (error_ != ArrayError::None || depth_ != 0 || counts_[0] != 0 || bound_dims_ > 1) {
    return ArrayFlatWalk::Fallback;
  }
  const char* pos = pos_;
  bool need_item = false;
  long long count = 0;
  while (pos < end_) {
    if (*pos == '{' || *pos == '}') return ArrayFlatWalk::Fallback;
    const ArrayToken token = array_detail::element_token(pos, end_, scheme_, classes_);
    if (token.kind == ArrayTokenKind::Error) return ArrayFlatWalk::Fallback;
    const array_detail::AfterItem after = array_detail::after_item(pos, end_, delimiter_);
    if (after == array_detail::AfterItem::Stray) return ArrayFlatWalk::Fallback;
    need_item = after == array_detail::AfterItem::Delimiter;
    ++count;
    if (!visit(token)) return ArrayFlatWalk::Stopped;
  }
  // An empty array has no dimensions, so no decoration either.
  if (need_item || (bound_dims_ == 1 && (count == 0 || bound_lengths_[0] != count))) {
    return ArrayFlatWalk::Fallback;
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
