// Fuzz target for literals as parameters and statements with $n: no reads outside the
// input, and what is accepted holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pure/bound_literal.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the text is reported.
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);

  // The input as a literal: a value lies inside it, and a quoted one unescapes shorter.
  for (const bool plain : {true, false}) {
    const tessera::BoundLiteral bound = tessera::bound_literal(input, plain);
    if (bound.kind == tessera::BoundLiteral::Kind::Value) {
      require(bound.text.data() >= input.data() &&
              bound.text.data() + bound.text.size() <= input.data() + input.size());
      std::string value;
      tessera::bound_literal_append(bound, value);
      require(value.size() <= bound.text.size());
      if (!plain && bound.quoted) require(value.find('\\') == std::string::npos);
      // A binary form is whole or not there at all.
      std::string sent = "x";
      if (tessera::bound_literal_send(bound, sent)) {
        require(sent.size() > 1);
      } else {
        require(sent == "x");
      }
    }
  }

  // The input as a decimal text: a numeric's header, then as many digits as it says,
  // each below 10000.
  std::string numeric;
  if (tessera::numeric_send(input, numeric)) {
    require(numeric.size() >= 8 && numeric.size() % 2 == 0);
    const auto at = [&](std::size_t i) {
      return (static_cast<unsigned char>(numeric[i]) << 8) |
             static_cast<unsigned char>(numeric[i + 1]);
    };
    require(static_cast<std::size_t>(at(0)) * 2 + 8 == numeric.size());
    for (std::size_t i = 8; i < numeric.size(); i += 2) require(at(i) < 10000);
  }

  // The input as a statement, a placeholder wherever a byte 0x01 stands.
  std::string text;
  std::vector<std::size_t> at;
  for (const char c : input) {
    if (c == '\x01') {
      at.push_back(text.size());
    } else {
      text.push_back(c);
    }
  }
  std::string out;
  std::vector<bool> tight;
  if (tessera::bound_statement(text, at, out, tight)) {
    require(tight.size() == at.size());
    // The statement is the text with "$1".."$n" put in, in order, and nothing else.
    std::string rebuilt;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
      rebuilt.append(text, begin, at[i] - begin);
      rebuilt += "$" + std::to_string(i + 1);
      begin = at[i];
    }
    rebuilt.append(text, begin, std::string::npos);
    require(rebuilt == out);
    require(text.find('$') == std::string::npos);
  }
  return 0;
}
