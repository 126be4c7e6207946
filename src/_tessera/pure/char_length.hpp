// Character lengths in the client encodings whose later bytes can look like ASCII: a pure core.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera {

// How the characters of a client encoding are laid out, as far as a parser of server
// text needs to know. In UTF-8, the EUC family and the single-byte encodings every byte
// of a multibyte character has its high bit set, so a byte-wise walk can never take
// part of a character for '\\', '"', '{', '}' or ','; in the encodings below a byte
// after the first may be any of them (SJIS 0x955C is one character, not 0x95 and '\\'),
// so a parser must step over whole characters.
enum class CharScheme : unsigned char {
  SingleBytes,   // no byte of a multibyte character is ASCII: walk byte by byte
  ShiftJis,      // SJIS, SHIFT_JIS_2004: 0xA1-0xDF alone, any other high lead + 1 byte
  HighLeadPair,  // BIG5, GBK, UHC, JOHAB: a lead with the high bit set + 1 byte
  Gb18030,       // GB18030: as HighLeadPair, or 4 bytes when the second is a digit
};

// The scheme of a client encoding given by its cleaned name ("SJIS", "WIN932",
// "SHIFTJIS2004", "BIG5", "WIN950", "GBK", "WIN936", "GB18030", "UHC", "JOHAB", ...);
// SingleBytes for every other name.
CharScheme char_scheme_for(std::string_view cleaned_name) noexcept;

// The length in bytes of the character starting at `p`, of which `available` (at least
// 1) bytes may be read: 1 for ASCII and for every byte under SingleBytes, never more
// than `available`. Only the first two bytes are looked at.
constexpr std::size_t char_length(CharScheme scheme, const char* p,
                                  std::size_t available) noexcept {
  const auto lead = static_cast<unsigned char>(p[0]);
  if (lead < 0x80 || scheme == CharScheme::SingleBytes) return 1;
  std::size_t length = 2;
  if (scheme == CharScheme::ShiftJis && lead >= 0xA1 && lead <= 0xDF) {
    length = 1;  // half-width katakana
  } else if (scheme == CharScheme::Gb18030 && available >= 2 && p[1] >= '0' && p[1] <= '9') {
    length = 4;
  }
  return length < available ? length : available;
}

}  // namespace tessera
