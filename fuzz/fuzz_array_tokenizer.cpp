// Fuzz target for the array tokenizer: a bounded, strict walk, and server texts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pure/array_tokenizer.hpp"

namespace {

using tessera::ArrayDelimiter;
using tessera::ArrayError;
using tessera::ArrayToken;
using tessera::ArrayTokenizer;
using tessera::ArrayTokenKind;
using tessera::CharScheme;

void require(bool ok) {
  if (!ok) std::abort();
}

// Unescapes into exactly the documented size on the heap, so a write past it is
// reported, and checks the copy against the rule: each backslash dropped, the byte
// after it kept, a final one dropped.
std::string unescape(std::string_view raw, CharScheme scheme) {
  const std::size_t bound = tessera::array_unescaped_bound(raw);
  auto out = std::make_unique<char[]>(bound);
  const std::size_t n = tessera::array_unescape(raw, std::span<char>(out.get(), bound), scheme);
  require(n <= raw.size());
  require(out[n] == '\0');
  std::string expected;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\') {
      if (++i == raw.size()) break;
    }
    // The whole character after a backslash (or at i) is kept.
    const std::size_t len = tessera::char_length(scheme, raw.data() + i, raw.size() - i);
    expected.append(raw.substr(i, len));
    i += len;
  }
  require(std::string_view(out.get(), n) == expected);
  if (bound > 0) {
    require(tessera::array_unescape(raw, std::span<char>(out.get(), bound - 1), scheme) ==
            tessera::array_unescape_too_small);
  }
  return expected;
}

// The characters of `element` under `scheme`, without a last character that the
// element does not hold whole (the server never writes one).
std::vector<std::string_view> characters(std::string_view element, CharScheme scheme) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < element.size();) {
    // Its full length, judged from its first two bytes as the scheme does.
    const char head[4] = {element[i], i + 1 < element.size() ? element[i + 1] : '\0', 0, 0};
    const std::size_t whole = tessera::char_length(scheme, head, sizeof head);
    if (whole > element.size() - i) break;
    chars.push_back(element.substr(i, whole));
    i += whole;
  }
  return chars;
}

struct Walked {
  ArrayToken last;
  std::vector<ArrayToken> tokens;
};

bool same_token(const ArrayToken& a, const ArrayToken& b) {
  return a.kind == b.kind && a.quoted == b.quoted && a.escaped == b.escaped && a.error == b.error &&
         a.text.data() == b.text.data() && a.text.size() == b.text.size();
}

// The one-pass walk of one-level texts against next()'s tokens: the very same tokens
// when it finishes (and then next() ended without an inner level), the first of them
// when it hands the text back (and then next() met an inner level or an error).
void check_flat_walk(std::string_view text, CharScheme scheme, ArrayDelimiter delimiter,
                     const Walked& walked) {
  const ArrayTokenizer tokenizer(text, scheme, delimiter);
  std::size_t i = 0;
  bool agrees = true;
  const tessera::ArrayFlatWalk how = tokenizer.walk_flat([&](const ArrayToken& token) {
    agrees = agrees && i < walked.tokens.size() && same_token(token, walked.tokens[i]);
    ++i;
    return true;
  });
  require(agrees);
  bool inner = walked.last.kind == ArrayTokenKind::Error;
  for (const ArrayToken& token : walked.tokens) inner = inner || token.kind == ArrayTokenKind::Open;
  if (how == tessera::ArrayFlatWalk::Done) {
    require(!inner && i == walked.tokens.size());
  } else {
    require(how == tessera::ArrayFlatWalk::Fallback && inner);
  }
}

// Walks any text: every token but the last consumes input, so the walk ends within
// size + 1 calls; the depth follows the braces; elements lie inside the text.
Walked walk(std::string_view text, CharScheme scheme, ArrayDelimiter delimiter) {
  ArrayTokenizer tokenizer(text, scheme, delimiter);
  Walked walked;
  int depth = 0;
  for (std::size_t step = 0;; ++step) {
    require(step <= text.size() + 1);
    const ArrayToken token = tokenizer.next();
    if (token.kind == ArrayTokenKind::End || token.kind == ArrayTokenKind::Error) {
      require((token.kind == ArrayTokenKind::Error) == (token.error != ArrayError::None));
      require(!tessera::array_error_message(token.error).empty() ||
              token.error == ArrayError::None);
      // The start of the text is judged before any token is given.
      if (token.error == ArrayError::NoOpeningBrace ||
          token.error == ArrayError::OnlyOpeningBrace) {
        require(step == 0);
      }
      if (token.error == ArrayError::TooManyDimensions) {
        require(depth == ArrayTokenizer::max_depth);
      }
      // A text taken whole ends with the outermost brace, every level closed.
      if (token.kind == ArrayTokenKind::End) require(depth == 0 && text.ends_with('}'));
      const ArrayToken again = tokenizer.next();
      require(again.kind == token.kind && again.error == token.error);
      walked.last = token;
      check_flat_walk(text, scheme, delimiter, walked);
      return walked;
    }
    if (token.kind == ArrayTokenKind::Open) ++depth;
    if (token.kind == ArrayTokenKind::Close) --depth;
    require(depth >= 0 && depth <= ArrayTokenizer::max_depth);
    require(tokenizer.depth() == depth);
    if (token.kind == ArrayTokenKind::Element) {
      require(token.text.empty() ||
              (token.text.data() >= text.data() &&
               token.text.data() + token.text.size() <= text.data() + text.size()));
      if (token.escaped) unescape(token.text, scheme);
    } else {
      require(token.text.empty() && !token.quoted && !token.escaped);
    }
    walked.tokens.push_back(token);
  }
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether the server quotes an element when writing an array (a NUL, which the server
// never holds in text, is quoted too so that it cannot end the text early).
bool needs_quotes(const std::vector<std::string_view>& element, char delimiter) {
  if (element.empty()) return true;
  if (element.size() == 4) {
    const std::string_view null = "null";
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) {
      same = same && element[i].size() == 1 && (element[i][0] | 0x20) == null[i];
    }
    if (same) return true;
  }
  for (const std::string_view character : element) {
    // Only single-byte characters mean anything to the array syntax.
    if (character.size() != 1) continue;
    const auto c = static_cast<unsigned char>(character[0]);
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == delimiter || c == '\0' ||
        is_space(c)) {
      return true;
    }
  }
  return false;
}

// One element written the way the server does: quoted when it must be, a backslash
// before each quote and backslash inside the quotes.
void write_element(std::string& text, const std::vector<std::string_view>& element,
                   char delimiter) {
  const bool quote = needs_quotes(element, delimiter);
  if (quote) text += '"';
  for (const std::string_view c : element) {
    if (quote && (c == "\"" || c == "\\")) text += '\\';
    text += c;
  }
  if (quote) text += '"';
}

// What a walk gave, as values: "{" and "}" for inner levels, N for NULL, v<...> for an
// element's unescaped text.
std::vector<std::string> values(std::string_view text, const Walked& walked, CharScheme scheme) {
  std::vector<std::string> out;
  for (const ArrayToken& token : walked.tokens) {
    switch (token.kind) {
      case ArrayTokenKind::Open:
        out.emplace_back("{");
        break;
      case ArrayTokenKind::Close:
        out.emplace_back("}");
        break;
      case ArrayTokenKind::Null:
        out.emplace_back("N");
        break;
      default:
        out.push_back(
            "v<" + (token.escaped ? unescape(token.text, scheme) : std::string(token.text)) + ">");
        break;
    }
  }
  (void)text;
  return out;
}

// A text the walk takes, written again the way the server writes the values it gave,
// reads back as the same values: nothing the strict walk accepts is read two ways.
void check_rewritten(std::string_view text, CharScheme scheme, ArrayDelimiter delimiter,
                     const Walked& walked) {
  const char delim = delimiter == ArrayDelimiter::Comma ? ',' : ';';
  std::string again = "{";
  bool first = true;
  for (const ArrayToken& token : walked.tokens) {
    if (token.kind == ArrayTokenKind::Close) {
      again += '}';
      first = false;
      continue;
    }
    if (!first) again += delim;
    first = false;
    if (token.kind == ArrayTokenKind::Open) {
      again += '{';
      first = true;
    } else if (token.kind == ArrayTokenKind::Null) {
      again += "NULL";
    } else {
      const std::string value =
          token.escaped ? unescape(token.text, scheme) : std::string(token.text);
      write_element(again, characters(value, scheme), delim);
    }
  }
  again += '}';
  const Walked reread = walk(again, scheme, delimiter);
  require(reread.last.kind == ArrayTokenKind::End);
  // Characters cut at the end of an element are dropped by characters(): compare only
  // when every element was whole.
  bool whole = true;
  for (const ArrayToken& token : walked.tokens) {
    if (token.kind != ArrayTokenKind::Element) continue;
    const std::string value =
        token.escaped ? unescape(token.text, scheme) : std::string(token.text);
    std::size_t length = 0;
    for (const std::string_view c : characters(value, scheme)) length += c.size();
    whole = whole && length == value.size();
  }
  if (whole) require(values(again, reread, scheme) == values(text, walked, scheme));
}

// Writes the elements the way the server does, inside `levels` extra pairs of braces
// and, when `decorated`, the bounds decoration of every dimension; reads them back
// unchanged. Every proper prefix of the text is refused.
void round_trip(const std::vector<std::string_view>& raw_elements, int levels, bool decorated,
                CharScheme scheme, ArrayDelimiter delimiter) {
  const char delim = delimiter == ArrayDelimiter::Comma ? ',' : ';';
  std::vector<std::vector<std::string_view>> elements;
  for (const std::string_view raw : raw_elements) elements.push_back(characters(raw, scheme));
  // An empty array is "{}" whatever its type: no levels inside it, no decoration.
  if (elements.empty()) levels = 0, decorated = false;
  std::string text;
  if (decorated) {
    for (int i = 0; i < levels; ++i) text += "[0:0]";
    text += "[-1:" + std::to_string(static_cast<long long>(elements.size()) - 2) + "]=";
  }
  text += '{';
  for (int i = 0; i < levels; ++i) text += '{';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) text += delim;
    first = false;
    write_element(text, element, delim);
  }
  for (int i = 0; i <= levels; ++i) text += '}';

  const Walked walked = walk(text, scheme, delimiter);
  require(walked.last.kind == ArrayTokenKind::End);
  std::size_t next = 0;
  for (int i = 0; i < levels; ++i) {
    require(walked.tokens.at(next++).kind == ArrayTokenKind::Open);
  }
  for (const auto& element : elements) {
    const ArrayToken& token = walked.tokens.at(next++);
    require(token.kind == ArrayTokenKind::Element);
    require(token.quoted == needs_quotes(element, delim));
    const std::string value =
        token.escaped ? unescape(token.text, scheme) : std::string(token.text);
    std::string expected;
    for (const std::string_view c : element) expected += c;
    require(value == expected);
  }
  for (int i = 0; i < levels; ++i) {
    require(walked.tokens.at(next++).kind == ArrayTokenKind::Close);
  }
  require(next == walked.tokens.size());

  // A text cut short is never an array.
  if (text.size() <= 300) {
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      ArrayTokenizer tokenizer(std::string_view(text).substr(0, cut), scheme, delimiter);
      ArrayToken token;
      for (std::size_t step = 0; step <= cut + 1; ++step) {
        token = tokenizer.next();
        if (token.kind == ArrayTokenKind::End || token.kind == ArrayTokenKind::Error) break;
      }
      require(token.kind == ArrayTokenKind::Error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the text is reported.
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  // The last byte picks the client encoding's character scheme for the whole input.
  constexpr CharScheme schemes[] = {CharScheme::SingleBytes, CharScheme::ShiftJis,
                                    CharScheme::HighLeadPair, CharScheme::Gb18030};
  const CharScheme scheme =
      size > 0 ? schemes[static_cast<unsigned char>(text[size - 1]) % 4] : CharScheme::SingleBytes;
  // Its next bit picks the delimiter: box arrays are separated by ';'.
  const ArrayDelimiter delimiter = size > 0 && (static_cast<unsigned char>(text[size - 1]) & 4)
                                       ? ArrayDelimiter::Semicolon
                                       : ArrayDelimiter::Comma;
  const Walked walked = walk(text, scheme, delimiter);
  if (walked.last.kind == ArrayTokenKind::End) check_rewritten(text, scheme, delimiter, walked);

  // The same bytes as the elements of an array, split at 0x01; the first byte also
  // picks the nesting and the decoration.
  if (size > 0) {
    const auto selector = static_cast<unsigned char>(text[0]);
    std::vector<std::string_view> elements;
    std::string_view rest = text.substr(1);
    while (!rest.empty()) {
      const std::size_t cut = rest.find('\x01');
      elements.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
    round_trip(elements, selector % (ArrayTokenizer::max_depth + 1), (selector & 0x80) != 0, scheme,
               delimiter);
  }
  return 0;
}
