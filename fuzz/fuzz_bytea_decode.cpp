// Fuzz target for bytea decoding: the strict reading, the bound, and the server's texts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pure/bytea_decode.hpp"

namespace {

using tessera::ByteaDecoded;
using tessera::ByteaError;
using tessera::ByteaFormat;

void require(bool ok) {
  if (!ok) std::abort();
}

// The outcome of a decoding: the bytes, or the error.
struct Outcome {
  ByteaError error = ByteaError::None;
  std::string bytes;
  bool operator==(const Outcome&) const = default;
};

// Decodes into exactly the bound on the heap, so a write past it is reported; a buffer
// one byte short is refused without a write.
Outcome decode(std::string_view text) {
  const std::size_t bound = tessera::bytea_decoded_bound(text);
  auto out = std::make_unique<char[]>(bound);
  const ByteaDecoded result = tessera::bytea_decode(text, std::span<char>(out.get(), bound));
  require(result.error != ByteaError::OutputTooSmall);
  Outcome outcome;
  outcome.error = result.error;
  if (result.error == ByteaError::None) {
    require(result.length <= bound);
    outcome.bytes.assign(out.get(), result.length);
  } else {
    require(!tessera::bytea_error_message(result.error).empty());
  }
  if (bound > 0) {
    out[0] = '#';
    const ByteaDecoded refused = tessera::bytea_decode(text, std::span<char>(out.get(), bound - 1));
    require(refused.error == ByteaError::OutputTooSmall && refused.length == 0);
    require(out[0] == '#');
  }
  return outcome;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The two readings written out plainly, one byte at a time.
Outcome reference(std::string_view text) {
  Outcome o;
  if (tessera::bytea_format(text) == ByteaFormat::Hex) {
    const std::string_view digits = text.substr(2);
    for (std::size_t i = 0; i < digits.size();) {
      if (hex_space(digits[i])) {
        ++i;
        continue;
      }
      if (hex_digit(digits[i]) < 0) return {ByteaError::BadHexDigit, {}};
      if (i + 1 == digits.size() || hex_space(digits[i + 1])) return {ByteaError::OddHexDigits, {}};
      if (hex_digit(digits[i + 1]) < 0) return {ByteaError::BadHexDigit, {}};
      o.bytes += static_cast<char>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1]));
      i += 2;
    }
    return o;
  }
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      o.bytes += text[i++];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      o.bytes += '\\';
      i += 2;
    } else if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
               text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' &&
               text[i + 3] <= '7') {
      o.bytes += static_cast<char>((text[i + 1] - '0') << 6 | (text[i + 2] - '0') << 3 |
                                   (text[i + 3] - '0'));
      i += 4;
    } else {
      return {ByteaError::BadEscape, {}};
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the text is reported.
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  // Any text: the decoder (with its sixteen-digit shortcut) reads as the plain rule does,
  // the same bytes or the same error.
  require(decode(text) == reference(text));

  // The input as the value: written in hex (case and the white space between pairs
  // picked by the input's own bits), with octal escapes for every byte, and the way the
  // server escapes; each decodes back to the input, and each cut inside an escape or a
  // pair of digits is refused.
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char spaces[] = " \t\n\r";
  std::string hex = "\\x";
  std::string octal;
  std::string server;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char* digits = (b & 1) ? upper : lower;
    hex += digits[b >> 4];
    hex += digits[b & 15];
    if (b & 2) hex += spaces[(b >> 2) & 3];
    const char escaped[4] = {'\\', static_cast<char>('0' + (b >> 6)),
                             static_cast<char>('0' + ((b >> 3) & 7)),
                             static_cast<char>('0' + (b & 7))};
    octal.append(escaped, 4);
    if (b == '\\') {
      server += "\\\\";
    } else if (b < 0x20 || b > 0x7e) {
      server.append(escaped, 4);
    } else {
      server += static_cast<char>(b);
    }
  }
  const Outcome back = {ByteaError::None, std::string(text)};
  require(decode(hex) == back);
  require(decode(octal) == back);
  require(decode(server) == back);
  if (size > 0) {
    // The octal text cut one to three bytes into its last escape.
    const std::size_t cut = octal.size() - 1 - static_cast<unsigned char>(text[0]) % 3;
    require(decode(std::string_view(octal).substr(0, cut)).error == ByteaError::BadEscape);
    // The clean hex text without its last digit.
    const std::string clean_hex = "\\x" + std::string(1, lower[text[0] & 15]) + "0";
    require(decode(std::string_view(clean_hex).substr(0, 3)).error == ByteaError::OddHexDigits);
  }
  return 0;
}
