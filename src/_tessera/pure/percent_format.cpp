// The scanner of %s, %(name)s and %% in query text: a pure core.
#include "pure/percent_format.hpp"

namespace tessera {

// Each call looks at the byte at pos_: a run without "%" goes out as a Literal, and a "%" goes to
// the helper of the chosen dialect, which moves pos_ itself. For "a%sb", Placeholders gives "a", a
// placeholder and then "sb", as the letter stays ordinary text; Format gives "a", a placeholder
// and "b".
PercentToken PercentScanner::next() noexcept {
  if (done_) return last_;
  PercentToken token;
  if (pos_ >= text_.size()) {
    token.kind = PercentTokenKind::End;
    token.start = text_.size();
  } else if (text_[pos_] != '%') {
    const std::size_t start = pos_;
    const std::size_t percent = text_.find('%', start);
    pos_ = percent == std::string_view::npos ? text_.size() : percent;
    token.kind = PercentTokenKind::Literal;
    token.start = start;
    token.text = text_.substr(start, pos_ - start);
    return token;
  } else {
    token = dialect_ == PercentDialect::Placeholders ? placeholder_token(pos_) : format_token(pos_);
    if (token.kind != PercentTokenKind::Error) return token;
  }
  // Only End and Error get this far, so the scan is latched here and later calls return last_
  // without touching the text.
  done_ = true;
  last_ = token;
  return token;
}

PercentToken PercentScanner::placeholder_token(std::size_t start) noexcept {
  PercentToken token;
  token.start = start;
  const std::size_t after = start + 1;
  if (after < text_.size() && text_[after] == '%') {
    token.kind = PercentTokenKind::Percent;
    pos_ = after + 1;
  } else if (after < text_.size() && text_[after] == '(') {
    token.named = true;
    // The first ")" closes the name; a "%" or a NUL before it means the placeholder was
    // never finished (the NUL is where a C string of the query would end).
    std::size_t i = after + 1;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == ')' || c == '%' || c == '\0') break;
    }
    // The size test must come first: when the loop ran out, i equals the size and text_[i] would
    // read past the view.
    if (i >= text_.size() || text_[i] != ')') {
      token.kind = PercentTokenKind::Error;
      token.error = PercentError::IncompletePlaceholder;
      // The stopping byte is left unconsumed: "%(ab%" ends with pos_ at 4, on the second "%".
      pos_ = i;
    } else {
      token.kind = PercentTokenKind::Placeholder;
      token.key = text_.substr(after + 1, i - after - 1);
      pos_ = i + 1;
    }
  } else {
    // A bare "%" (also the last byte): the byte after it is read as ordinary text.
    token.kind = PercentTokenKind::Placeholder;
    pos_ = after;
  }
  token.conversion_index = pos_;
  return token;
}

PercentToken PercentScanner::format_token(std::size_t start) noexcept {
  PercentToken token;
  token.start = start;
  std::size_t i = start + 1;
  if (i < text_.size() && text_[i] == '(') {
    token.named = true;
    // Counting starts at 1 for the "(" already seen. In "%(a(b)c)s" the depth goes 1, 2, 1, 0 and
    // the loop stops at offset 7, so the key is "a(b)c" and the conversion byte is at 8.
    std::size_t depth = 1;
    std::size_t j = i + 1;
    for (; j < text_.size(); ++j) {
      if (text_[j] == '(') {
        ++depth;
      } else if (text_[j] == ')' && --depth == 0) {
        break;
      }
    }
    if (j >= text_.size()) {
      token.kind = PercentTokenKind::Error;
      token.error = PercentError::IncompleteKey;
      pos_ = text_.size();
      return token;
    }
    token.key = text_.substr(i + 1, j - i - 1);
    i = j + 1;
  }
  if (i >= text_.size()) {
    token.kind = PercentTokenKind::Error;
    token.error = PercentError::IncompleteFormat;
    token.conversion_index = text_.size();
    pos_ = text_.size();
    return token;
  }
  token.conversion = text_[i];
  token.conversion_index = i;
  // The conversion byte is consumed even when it is refused below, so after that error position()
  // is one past the byte that conversion_index names.
  pos_ = i + 1;
  switch (token.conversion) {
    case '%':
      token.kind = PercentTokenKind::Percent;
      break;
    case 's':
      token.kind = PercentTokenKind::Placeholder;
      break;
    default:
      token.kind = PercentTokenKind::Error;
      token.error = PercentError::UnsupportedConversion;
      break;
  }
  return token;
}

}  // namespace tessera
