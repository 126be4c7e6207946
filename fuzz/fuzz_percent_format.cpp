// Fuzz target for the percent scanner: bounded walks in both dialects, and built texts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pure/percent_format.hpp"

namespace {

using tessera::PercentDialect;
using tessera::PercentError;
using tessera::PercentScanner;
using tessera::PercentToken;
using tessera::PercentTokenKind;

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view text) {
  return part.empty() ||
         (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

// Walks any text: tokens follow each other without gaps and consume input, slices lie in
// the text, the errors are the dialect's own, and the last token repeats.
std::vector<PercentToken> walk(std::string_view text, PercentDialect dialect) {
  PercentScanner scanner(text, dialect);
  std::vector<PercentToken> tokens;
  std::size_t expected_start = 0;
  for (std::size_t step = 0;; ++step) {
    require(step <= text.size() + 1);
    const PercentToken token = scanner.next();
    require(inside(token.text, text) && inside(token.key, text));
    require(scanner.position() <= text.size());
    tokens.push_back(token);
    if (token.kind == PercentTokenKind::End || token.kind == PercentTokenKind::Error) {
      require((token.kind == PercentTokenKind::Error) == (token.error != PercentError::None));
      if (token.kind == PercentTokenKind::End) require(scanner.position() == text.size());
      if (dialect == PercentDialect::Placeholders) {
        require(token.error == PercentError::None ||
                token.error == PercentError::IncompletePlaceholder);
      } else {
        require(token.error != PercentError::IncompletePlaceholder);
      }
      if (token.error == PercentError::UnsupportedConversion) {
        require(token.conversion_index < text.size());
        require(text[token.conversion_index] == token.conversion);
        require(token.conversion != 's' && token.conversion != '%');
      }
      const PercentToken again = scanner.next();
      require(again.kind == token.kind && again.error == token.error);
      return tokens;
    }
    require(token.start == expected_start && scanner.position() > token.start);
    if (token.kind == PercentTokenKind::Literal) {
      require(!token.text.empty() && token.text.find('%') == std::string_view::npos);
    } else {
      require(text[token.start] == '%');
    }
    if (dialect == PercentDialect::Placeholders && token.named) {
      // The first ")" ends the name, which holds neither "%" nor NUL.
      require(token.key.find_first_of(std::string_view(")%\0", 3)) == std::string_view::npos);
      require(text[scanner.position() - 1] == ')');
    }
    if (dialect == PercentDialect::Format && token.kind != PercentTokenKind::Literal) {
      require(text[token.conversion_index] == token.conversion);
      require(scanner.position() == token.conversion_index + 1);
    }
    expected_start = scanner.position();
  }
}

// Text as a caller writes it: every "%" doubled, and a placeholder at each 0x01 (named
// after the bytes up to the next 0x02 when the selector asks for names). The formatter
// must give back the pieces, the percent signs and the names; the walk must find the
// same placeholders.
void round_trip(std::string_view input, bool named) {
  std::string text;
  std::string plain;  // the text with each placeholder left out, percent signs single
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\x01') {
      std::string key;
      if (named) {
        // Names never hold "(", ")", "%" or NUL, so both dialects read them alike.
        for (++i; i < input.size() && input[i] != '\x02'; ++i) {
          const char k = input[i];
          if (k != '(' && k != ')' && k != '%' && k != '\0') key += k;
        }
        text += "%(" + key + ")s";
      } else {
        text += "%s";
      }
      keys.push_back(key);
      continue;
    }
    if (c == '%') text += '%';
    text += c;
    plain += c;
  }

  std::string rebuilt;
  std::vector<std::string> found;
  for (const PercentToken& token : walk(text, PercentDialect::Format)) {
    require(token.kind != PercentTokenKind::Error);
    if (token.kind == PercentTokenKind::Literal) rebuilt += token.text;
    if (token.kind == PercentTokenKind::Percent) {
      require(!token.named);
      rebuilt += '%';
    }
    if (token.kind == PercentTokenKind::Placeholder) {
      require(token.named == named);
      found.emplace_back(token.key);
    }
  }
  require(rebuilt == plain && found == keys);

  std::vector<std::string> walked;
  for (const PercentToken& token : walk(text, PercentDialect::Placeholders)) {
    require(token.kind != PercentTokenKind::Error);
    if (token.kind == PercentTokenKind::Placeholder) {
      require(token.named == named);
      walked.emplace_back(token.key);
    }
  }
  require(walked == keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the text is reported.
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  walk(text, PercentDialect::Placeholders);
  walk(text, PercentDialect::Format);
  if (size > 0) round_trip(text.substr(1), (static_cast<unsigned char>(text[0]) & 1) != 0);
  return 0;
}
