// Fuzz target for bytea decoding: the bound holds, and both server encodings come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "typecast/bytea_decode.hpp"

namespace {

using tessera::ByteaDecoded;
using tessera::ByteaError;
using tessera::ByteaFormat;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_hex_digit(char ch) {
  const auto c = static_cast<unsigned char>(ch) & 0x7f;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes into exactly the bound on the heap, so a write past it is reported; a buffer
// one byte short is refused without a write.
std::string decode(std::string_view text) {
  const std::size_t bound = tessera::bytea_decoded_bound(text);
  auto out = std::make_unique<char[]>(bound);
  const ByteaDecoded result = tessera::bytea_decode(text, std::span<char>(out.get(), bound));
  require(result.error == ByteaError::None);
  require(result.length <= bound);
  std::string bytes(out.get(), result.length);
  if (bound > 0) {
    out[0] = '#';
    const ByteaDecoded refused = tessera::bytea_decode(text, std::span<char>(out.get(), bound - 1));
    require(refused.error == ByteaError::OutputTooSmall && refused.length == 0);
    require(out[0] == '#');
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the text is reported.
  auto copy = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  const std::string bytes = decode(text);
  if (tessera::bytea_format(text) == ByteaFormat::Hex) {
    // One byte per complete pair of digits, whatever stands between them.
    std::size_t digits = 0;
    for (const char c : text.substr(2)) digits += is_hex_digit(c) ? 1 : 0;
    require(bytes.size() == digits / 2);
  } else {
    // An escape never makes a text longer, and a text without backslashes is the bytes.
    require(bytes.size() <= text.size());
    if (text.find('\\') == std::string_view::npos) require(bytes == text);
  }

  // The input as the value: written in hex (case and separators picked by the input's
  // own bits), with octal escapes for every byte, and the way the server escapes; each
  // decodes back to the input.
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  std::string hex = "\\x";
  std::string octal;
  std::string server;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char* digits = (b & 1) ? upper : lower;
    hex += digits[b >> 4];
    if (b & 2) hex += ' ';
    hex += digits[b & 15];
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
  require(decode(hex) == text);
  require(decode(octal) == text);
  require(decode(server) == text);
  return 0;
}
