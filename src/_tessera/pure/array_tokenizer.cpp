// The array text tokenizer: bounds decoration, braces, quoted and escaped elements, NULL.
#include "pure/array_tokenizer.hpp"

#include <array>
#include <cstring>

namespace tessera {

namespace {

// One bound of a decoration: an optional sign and digits, at most 18 of them (so the
// value and a difference of two fit 64 bits). Advances `i` past it; false when absent.
bool read_bound(const char* s, std::size_t n, std::size_t& i, long long& value) noexcept {
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const std::size_t start = i;
  long long v = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9' && i - start < 18) v = v * 10 + (s[i++] - '0');
  // A nineteenth digit is refused before it is added.
  if (i == start || (i < n && s[i] >= '0' && s[i] <= '9')) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace

ArrayTokenizer::ArrayTokenizer(std::string_view text, CharScheme scheme,
                               ArrayDelimiter delimiter) noexcept
    : classes_(array_detail::byte_classes[delimiter == ArrayDelimiter::Semicolon ? 1 : 0]
                                         [scheme == CharScheme::SingleBytes ? 0 : 1]
                                             .data()),
      scheme_(scheme),
      delimiter_(array_detail::delimiter_byte(delimiter)) {
  counts_[0] = 0;
  const char* s = text.data();
  std::size_t n = text.size();

  // "[lower:upper]=" in front of arrays whose lower bound is not 1, one bracket group
  // per dimension ("[0:1][1:2]=" for two). Only the lengths are kept, to be checked
  // against the levels; the result is plain nested lists.
  if (n > 0 && s[0] == '[') {
    std::size_t i = 0;
    while (i < n && s[i] == '[') {
      ++i;
      long long lower = 0;
      long long upper = 0;
      if (bound_dims_ == levels || !read_bound(s, n, i, lower) || i >= n || s[i++] != ':' ||
          !read_bound(s, n, i, upper) || i >= n || s[i++] != ']') {
        error_ = ArrayError::BadBounds;
        return;
      }
      bound_lengths_[static_cast<std::size_t>(bound_dims_++)] = upper - lower + 1;
    }
    if (i >= n || s[i] != '=') {
      error_ = ArrayError::BadBounds;
      return;
    }
    s += i + 1;
    n -= i + 1;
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
  if (s[n - 1] != '}') {
    error_ = ArrayError::NoClosingBrace;
    return;
  }
  pos_ = s + 1;
  end_ = s + n - 1;
}

void ArrayTokenizer::finish_item() noexcept {
  ++counts_[static_cast<std::size_t>(depth_)];
  switch (array_detail::after_item(pos_, end_, delimiter_)) {
    case array_detail::AfterItem::LevelEnds:
      need_item_ = false;
      break;
    case array_detail::AfterItem::Delimiter:
      need_item_ = true;
      break;
    case array_detail::AfterItem::Stray:
      error_ = ArrayError::UnexpectedCharacter;
      break;
  }
}

bool ArrayTokenizer::bounds_match() const noexcept {
  if (bound_dims_ == 0) return true;
  // An empty array has no dimensions, so no decoration either.
  if (leaf_depth_ < 0 || bound_dims_ != leaf_depth_ + 1) return false;
  if (bound_lengths_[0] != counts_[0]) return false;
  for (int d = 1; d < bound_dims_; ++d) {
    if (bound_lengths_[static_cast<std::size_t>(d)] != expected_[static_cast<std::size_t>(d)]) {
      return false;
    }
  }
  return true;
}

ArrayToken ArrayTokenizer::next() noexcept {
  if (error_ != ArrayError::None) return array_detail::error_token(error_);
  if (pos_ >= end_) {
    if (need_item_) return fail(ArrayError::MissingElement);
    if (depth_ != 0) return fail(ArrayError::UnbalancedBraces);
    if (!bounds_match()) return fail(ArrayError::BadBounds);
    ArrayToken token;
    token.kind = ArrayTokenKind::End;
    return token;
  }

  if (*pos_ == '{') {
    if (depth_ == max_depth) return fail(ArrayError::TooManyDimensions);
    // Lists stand only above the elements.
    if (leaf_depth_ >= 0 && depth_ >= leaf_depth_) return fail(ArrayError::UnevenLevels);
    ++depth_;
    if (depth_ > deepest_) {
      deepest_ = depth_;
      expected_[static_cast<std::size_t>(depth_)] = -1;
    }
    counts_[static_cast<std::size_t>(depth_)] = 0;
    need_item_ = false;
    ++pos_;
    ArrayToken token;
    token.kind = ArrayTokenKind::Open;
    return token;
  }
  if (*pos_ == '}') {
    if (need_item_) return fail(ArrayError::MissingElement);
    if (depth_ == 0) return fail(ArrayError::UnbalancedBraces);
    // Every inner level of one depth has the length of the first.
    const long long count = counts_[static_cast<std::size_t>(depth_)];
    long long& expected = expected_[static_cast<std::size_t>(depth_)];
    if (expected >= 0 && expected != count) return fail(ArrayError::UnevenLevels);
    expected = count;
    --depth_;
    ++pos_;
    // As after an element, a malformed text after the level is the next call's error.
    finish_item();
    ArrayToken token;
    token.kind = ArrayTokenKind::Close;
    return token;
  }

  // Elements stand at one depth only, the deepest: no level is opened below them.
  if (leaf_depth_ < 0 && depth_ == deepest_) {
    leaf_depth_ = depth_;
  } else if (depth_ != leaf_depth_) {
    return fail(ArrayError::UnevenLevels);
  }
  ArrayToken token = array_detail::element_token(pos_, end_, scheme_, classes_);
  if (token.kind == ArrayTokenKind::Error) return fail(token.error);
  // The element itself is given; a malformed text after it is the next call's error.
  finish_item();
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
