// Decoding of bytea text output, hex and escape formats, into bytes: a pure core.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessera {

// The two text forms of a bytea value: "\x" followed by hex digits (the server's
// default), or the escape form with octal escapes and doubled backslashes.
enum class ByteaFormat : unsigned char { Hex, Escape };

// Hex when the text starts with a backslash and a lower-case 'x'; escape otherwise.
constexpr ByteaFormat bytea_format(std::string_view text) noexcept {
  return text.size() >= 2 && text[0] == '\\' && text[1] == 'x' ? ByteaFormat::Hex
                                                               : ByteaFormat::Escape;
}

// The most bytes bytea_decode() can write for `text`, so the caller can allocate the
// result once: one byte per two characters after "\x" in hex, one per character in
// the escape form.
constexpr std::size_t bytea_decoded_bound(std::string_view text) noexcept {
  return bytea_format(text) == ByteaFormat::Hex ? (text.size() - 2) / 2 : text.size();
}

enum class ByteaError : unsigned char {
  None,
  // `out` holds fewer than bytea_decoded_bound() bytes; nothing was written.
  OutputTooSmall,
  // Hex: a byte that is neither a digit nor white space between two pairs.
  BadHexDigit,
  // Hex: a digit left without its pair.
  OddHexDigits,
  // Escape: a backslash followed by neither a backslash nor three octal digits (the
  // first 0 to 3), or ending the text.
  BadEscape,
};

// The DataError message of each text error; empty for None and OutputTooSmall.
constexpr std::string_view bytea_error_message(ByteaError error) noexcept {
  switch (error) {
    case ByteaError::BadHexDigit:
      return "invalid hexadecimal digit in bytea";
    case ByteaError::OddHexDigits:
      return "invalid hexadecimal data in bytea: odd number of digits";
    case ByteaError::BadEscape:
      return "invalid escape sequence in bytea";
    case ByteaError::None:
    case ByteaError::OutputTooSmall:
      break;
  }
  return "";
}

struct ByteaDecoded {
  std::size_t length = 0;  // bytes written to `out`; meaningful only without an error
  ByteaError error = ByteaError::None;
};

// Decodes `text` into `out`, which must hold bytea_decoded_bound(text) bytes; the text
// need not be NUL-terminated and nothing past it is read. What the server's input
// takes is read, and nothing else: a text that is not a bytea value is an error, never
// a guess at its bytes (what `out` holds then is undefined).
//
// Hex: pairs of digits (either case), high nibble first; spaces, tabs, newlines and
// carriage returns may stand between two pairs, never inside one.
// Escape: a backslash and three octal digits, the first 0 to 3, give that byte; two
// backslashes give one; every other byte is copied.
ByteaDecoded bytea_decode(std::string_view text, std::span<char> out) noexcept;

}  // namespace tessera
