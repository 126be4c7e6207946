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
  // `out` holds fewer than bytea_decoded_bound() bytes; nothing was written. Every text
  // decodes, so this is the only failure and it is the caller's.
  OutputTooSmall,
};

struct ByteaDecoded {
  std::size_t length = 0;  // bytes written to `out`
  ByteaError error = ByteaError::None;
};

// Decodes `text` into `out`, which must hold bytea_decoded_bound(text) bytes; the text
// need not be NUL-terminated and nothing past it is read.
//
// Hex: every character whose low seven bits are not a hex digit is skipped wherever it
// stands; digits pair up into bytes, high nibble first; an odd final digit is dropped.
// Escape: a backslash and three octal digits, the first 0 to 3, give that byte; a
// backslash and any other byte give that byte (so "\\" gives one backslash); every
// other byte is copied. A backslash that ends the text escapes nothing and is kept as
// a backslash byte (the server never sends one).
ByteaDecoded bytea_decode(std::string_view text, std::span<char> out) noexcept;

}  // namespace tessera
