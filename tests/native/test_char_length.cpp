// Character lengths of the client encodings whose later bytes can look like ASCII.
#include <string_view>

#include "harness.hpp"
#include "pure/char_length.hpp"

namespace {

using tessera::char_length;
using tessera::char_scheme_for;
using tessera::CharScheme;

struct NameRow {
  std::string_view name;
  CharScheme scheme;
};

// UTF8 and EUCJP count as SingleBytes because their later bytes have the high bit set, so a scan
// byte by byte can't take one for an ASCII quote or backslash. An unmatched or empty name gets the
// same scheme.
const NameRow names[] = {
    {"SJIS", CharScheme::ShiftJis},
    {"WIN932", CharScheme::ShiftJis},
    {"SHIFTJIS2004", CharScheme::ShiftJis},
    {"BIG5", CharScheme::HighLeadPair},
    {"WINDOWS950", CharScheme::HighLeadPair},
    {"GBK", CharScheme::HighLeadPair},
    {"UHC", CharScheme::HighLeadPair},
    {"JOHAB", CharScheme::HighLeadPair},
    {"GB18030", CharScheme::Gb18030},
    {"UTF8", CharScheme::SingleBytes},
    {"EUCJP", CharScheme::SingleBytes},
    {"LATIN1", CharScheme::SingleBytes},
    {"sjis", CharScheme::SingleBytes},  // names are cleaned (upper case) before this
    {"", CharScheme::SingleBytes},
};

struct LengthRow {
  CharScheme scheme;
  std::string_view bytes;
  std::size_t expected;
};

// In ShiftJis 0x95 and 0xe0 lead a pair, while 0xb1 and 0xdf stand alone, so the 0x5c after those
// two is a real backslash. In Gb18030 the second byte decides: 0x30 means four bytes, 0x5c means
// two.
const LengthRow lengths[] = {
    {CharScheme::ShiftJis, "\x95\x5c", 2},        {CharScheme::ShiftJis, "\xb1\x5c", 1},
    {CharScheme::ShiftJis, "\xdf\x5c", 1},        {CharScheme::ShiftJis, "\xe0\x40", 2},
    {CharScheme::ShiftJis, "\x5c\x5c", 1},        {CharScheme::ShiftJis, "\x95", 1},
    {CharScheme::HighLeadPair, "\xa4\x7d", 2},    {CharScheme::HighLeadPair, "\x7d\xa4", 1},
    {CharScheme::Gb18030, "\x81\x30\x81\x30", 4}, {CharScheme::Gb18030, "\x81\x5c\x81", 2},
    {CharScheme::Gb18030, "\x81\x39\x81", 3},  // cut at what is available
    {CharScheme::SingleBytes, "\xe8\xa1\xa8", 1},
};

}  // namespace

TESS_NATIVE_TEST(char_scheme_names) {
  for (const NameRow& row : names) {
    TESS_CHECK(char_scheme_for(row.name) == row.scheme, row.name);
  }
}

TESS_NATIVE_TEST(char_lengths) {
  for (const LengthRow& row : lengths) {
    // The size has to go along because a lead byte can announce more than the row holds: 0x95
    // alone must give 1, not 2.
    TESS_CHECK_EQ(char_length(row.scheme, row.bytes.data(), row.bytes.size()), row.expected,
                  tessera::native_tests::quoted(row.bytes));
  }
}
