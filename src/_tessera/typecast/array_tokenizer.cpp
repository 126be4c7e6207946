// The array text tokenizer: bounds decoration, braces, quoted and escaped elements, NULL.
#include "typecast/array_tokenizer.hpp"

#include <array>
#include <cstring>

namespace tessera {

namespace {

// What the element scan does with each byte; everything not listed is Plain.
// Lead is a byte with the high bit set under a multibyte scheme: a character to step over.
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

constexpr std::array<unsigned char, 256> byte_classes = make_byte_classes(false);
constexpr std::array<unsigned char, 256> multibyte_classes = make_byte_classes(true);

bool is_null_word(const char* p) {
  return (p[0] | 0x20) == 'n' && (p[1] | 0x20) == 'u' && (p[2] | 0x20) == 'l' &&
         (p[3] | 0x20) == 'l';
}

}  // namespace

ArrayTokenizer::ArrayTokenizer(std::string_view text, CharScheme scheme) noexcept
    : scheme_(scheme) {
  const char* s = text.data();
  std::size_t n = text.size();

  // "[lower:upper]=" in front of arrays whose lower bound is not 1. Only one bracket
  // group is skipped, and the bounds are not kept: the result is plain nested lists.
  // The server writes one group per dimension, so a decoration of more dimensions
  // leaves the text starting with '[' and is rejected below.
  if (n > 0 && s[0] == '[') {
    std::size_t i = 1;
    std::size_t brackets = 1;
    for (; brackets > 0 && i < n; ++i) {
      if (s[i] == '[') {
        ++brackets;
      } else if (s[i] == ']') {
        --brackets;
      }
    }
    if (i < n && s[i] == '=') {
      s += i + 1;
      n -= i + 1;
    }
  }

  if (n == 0 || s[0] != '{') {
    error_ = ArrayError::NoOpeningBrace;
    return;
  }
  // A NUL right after the brace ends the text for a C string reader; treated the same
  // way, so a text cut by a NUL is not read as an array.
  if (n == 1 || s[1] == '\0') {
    error_ = ArrayError::OnlyOpeningBrace;
    return;
  }
  pos_ = s + 1;
  end_ = s + n - 1;
}

ArrayToken ArrayTokenizer::next() noexcept {
  ArrayToken token;
  if (error_ != ArrayError::None) {
    token.kind = ArrayTokenKind::Error;
    token.error = error_;
    return token;
  }
  if (pos_ >= end_) {
    token.kind = ArrayTokenKind::End;
    return token;
  }

  if (*pos_ == '{') {
    if (depth_ == max_depth) {
      error_ = ArrayError::TooManyDimensions;
      token.kind = ArrayTokenKind::Error;
      token.error = error_;
      return token;
    }
    ++depth_;
    ++pos_;
    token.kind = ArrayTokenKind::Open;
    return token;
  }
  if (*pos_ == '}') {
    if (depth_ == 0) {
      error_ = ArrayError::UnbalancedBraces;
      token.kind = ArrayTokenKind::Error;
      token.error = error_;
      return token;
    }
    --depth_;
    ++pos_;
    if (pos_ < end_ && *pos_ == ',') ++pos_;
    token.kind = ArrayTokenKind::Close;
    return token;
  }

  // An element runs to the first ',' or '}' that is neither inside quotes nor right
  // after a backslash. A ',' or '}' right after a backslash leaves the escape in force
  // for the byte after it too; the server never writes such an element (it quotes any
  // element holding a backslash, a ',' or a brace), so only hand-made texts see it.
  const char* const start = pos_;
  const char* p = start;
  bool escaped = false;
  // Most elements are a run of plain bytes up to a ',' or '}' (numbers, words): that
  // run is skipped at once. A byte of a multibyte character under a multibyte scheme
  // is never taken as plain here; the walk below steps over whole characters.
  const unsigned char* const classes =
      scheme_ == CharScheme::SingleBytes ? byte_classes.data() : multibyte_classes.data();
  while (p < end_ && classes[static_cast<unsigned char>(*p)] == Plain) ++p;
  if (p < end_ && classes[static_cast<unsigned char>(*p)] != Stop) {
    bool in_quotes = false;
    bool after_backslash = false;
    for (; p < end_; ++p) {
      const auto byte = static_cast<unsigned char>(*p);
      const unsigned char cls = classes[byte];
      if (cls == Plain) {
        after_backslash = false;
      } else if (cls == Lead) {
        // The rest of the character is skipped whatever its bytes are; it never runs
        // past the last byte, which is not part of any element.
        p += char_length(scheme_, p, static_cast<std::size_t>(end_ - p)) - 1;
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
  // The terminator stays for the next call when it is '}', which closes a level.
  pos_ = (p < end_ && *p == ',') ? p + 1 : p;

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

std::size_t array_unescape(std::string_view raw, std::span<char> out, CharScheme scheme) noexcept {
  if (out.size() < array_unescaped_bound(raw)) return array_unescape_too_small;
  const char* p = raw.data();
  const char* const end = p + raw.size();
  char* o = out.data();
  if (scheme != CharScheme::SingleBytes) {
    // A character at a time: a backslash drops itself and keeps the whole character
    // after it; the copy is never longer than the text.
    bool after_backslash = false;
    while (p < end) {
      if (*p == '\\' && !after_backslash) {
        after_backslash = true;
        ++p;
        continue;
      }
      after_backslash = false;
      const std::size_t n = char_length(scheme, p, static_cast<std::size_t>(end - p));
      std::memcpy(o, p, n);
      o += n;
      p += n;
    }
    *o = '\0';
    return static_cast<std::size_t>(o - out.data());
  }
  // Copies the stretches between backslashes whole; escaped elements are mostly text.
  while (p < end) {
    const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    const char* backslash = found ? static_cast<const char*>(found) : end;
    const auto run = static_cast<std::size_t>(backslash - p);
    std::memcpy(o, p, run);
    o += run;
    if (backslash == end) break;
    // The byte after the backslash is kept whatever it is; a final backslash is dropped.
    if (end - backslash < 2) break;
    *o++ = backslash[1];
    p = backslash + 2;
  }
  *o = '\0';
  return static_cast<std::size_t>(o - out.data());
}

}  // namespace tessera
