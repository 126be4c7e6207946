// The array text tokenizer: bounds decoration, braces, quoted and escaped elements, NULL.
#include "typecast/array_tokenizer.hpp"

#include <array>
#include <cstring>

namespace tessera {

ArrayTokenizer::ArrayTokenizer(std::string_view text, CharScheme scheme) noexcept
    : scheme_(scheme) {
  const char* s = text.data();
  std::size_t n = text.size();

  // "[lower:upper]=" in front of arrays whose lower bound is not 1, one bracket group
  // per dimension ("[0:1][1:2]=" for two). The bounds are not kept: the result is
  // plain nested lists.
  if (n > 0 && s[0] == '[') {
    std::size_t i = 0;
    while (i < n && s[i] == '[') {
      ++i;
      std::size_t brackets = 1;
      for (; brackets > 0 && i < n; ++i) {
        if (s[i] == '[') {
          ++brackets;
        } else if (s[i] == ']') {
          --brackets;
        }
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

  return array_detail::element_token(pos_, end_, scheme_);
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
