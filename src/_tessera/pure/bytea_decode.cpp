// Decoding of bytea text output: the hex digit table, the hex walk and the escape walk.
#include "pure/bytea_decode.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessera {

namespace {

constexpr unsigned char not_hex = 0xff;

// Indexed by any byte: the value of a hex digit, or not_hex (bytes above 127 included).
constexpr std::array<unsigned char, 256> make_hex_digits() {
  std::array<unsigned char, 256> digits{};
  for (auto& d : digits) d = not_hex;
  for (std::size_t c = '0'; c <= '9'; ++c) digits[c] = static_cast<unsigned char>(c - '0');
  for (std::size_t c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<unsigned char>(c - 'A' + 10);
  for (std::size_t c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<unsigned char>(c - 'a' + 10);
  return digits;
}

constexpr std::array<unsigned char, 256> hex_digits = make_hex_digits();

unsigned char hex_value(char c) { return hex_digits[static_cast<unsigned char>(c)]; }

// The white space the server's input takes between two pairs of digits.
constexpr bool is_hex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#if defined(__SSE2__)
// Sixteen characters into eight bytes, when all sixteen are hex digits (bytes above 127
// are not); false, with nothing written, otherwise.
bool decode_hex16(const char* p, char* out) noexcept {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed comparisons: a byte above 127 is negative and falls outside both ranges.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(text, _mm_set1_epi8('9' + 1)));
  // Setting bit 5 folds 'A'..'F' onto 'a'..'f' and leaves the digits where they are.
  const __m128i folded = _mm_or_si128(text, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
  // A digit's value is its low four bits; a letter's low four bits are 1..6, plus 9.
  const __m128i nibbles = _mm_add_epi8(_mm_and_si128(text, _mm_set1_epi8(0x0f)),
                                       _mm_and_si128(letter, _mm_set1_epi8(9)));
  // In each 16-bit lane the pair's first digit is the low byte (little-endian).
  const __m128i high = _mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0x00f0));
  const __m128i low = _mm_srli_epi16(nibbles, 8);
  const __m128i bytes = _mm_packus_epi16(_mm_or_si128(high, low), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  return true;
}
#endif

ByteaDecoded decode_hex(const char* p, const char* end, char* out) {
  ByteaDecoded result;
  char* o = out;
  // What the server sends: pairs of digits and nothing else. They decode sixteen, then
  // two bytes of text at a time; at the first byte that is not a digit the general walk
  // below takes over from the same position (always the start of a pair), so the
  // shortcuts decide nothing the walk would decide otherwise.
#if defined(__SSE2__)
  while (end - p >= 16 && decode_hex16(p, o)) {
    p += 16;
    o += 8;
  }
#endif
  while (end - p >= 2) {
    const unsigned char high = hex_value(p[0]);
    const unsigned char low = hex_value(p[1]);
    if ((high | low) > 15) break;
    *o++ = static_cast<char>((high << 4) | low);
    p += 2;
  }
  for (;;) {
    while (p < end && is_hex_space(*p)) ++p;
    if (p == end) break;
    const unsigned char high = hex_value(*p);
    if (high == not_hex) {
      result.error = ByteaError::BadHexDigit;
      return result;
    }
    if (end - p < 2 || is_hex_space(p[1])) {
      result.error = ByteaError::OddHexDigits;
      return result;
    }
    const unsigned char low = hex_value(p[1]);
    if (low == not_hex) {
      result.error = ByteaError::BadHexDigit;
      return result;
    }
    *o++ = static_cast<char>((high << 4) | low);
    p += 2;
  }
  result.length = static_cast<std::size_t>(o - out);
  return result;
}

bool is_octal(char c, char highest) { return c >= '0' && c <= highest; }

ByteaDecoded decode_escape(const char* p, const char* end, char* out) {
  ByteaDecoded result;
  char* o = out;
  while (p < end) {
    // Plain stretches are copied whole: in this form most bytes stand for themselves.
    const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    const char* backslash = found ? static_cast<const char*>(found) : end;
    const auto run = static_cast<std::size_t>(backslash - p);
    std::memcpy(o, p, run);
    o += run;
    if (backslash == end) break;
    const auto left = end - backslash;
    if (left >= 2 && backslash[1] == '\\') {
      *o++ = '\\';
      p = backslash + 2;
    } else if (left >= 4 && is_octal(backslash[1], '3') && is_octal(backslash[2], '7') &&
               is_octal(backslash[3], '7')) {
      *o++ = static_cast<char>(((backslash[1] - '0') << 6) | ((backslash[2] - '0') << 3) |
                               (backslash[3] - '0'));
      p = backslash + 4;
    } else {
      // Any other escape, or a backslash ending the text: the server writes neither,
      // and no byte can be told from it.
      result.error = ByteaError::BadEscape;
      return result;
    }
  }
  result.length = static_cast<std::size_t>(o - out);
  return result;
}

}  // namespace

ByteaDecoded bytea_decode(std::string_view text, std::span<char> out) noexcept {
  ByteaDecoded result;
  if (out.size() < bytea_decoded_bound(text)) {
    result.error = ByteaError::OutputTooSmall;
    return result;
  }
  const char* const end = text.data() + text.size();
  return bytea_format(text) == ByteaFormat::Hex ? decode_hex(text.data() + 2, end, out.data())
                                                : decode_escape(text.data(), end, out.data());
}

}  // namespace tessera
