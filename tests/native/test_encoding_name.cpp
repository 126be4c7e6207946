// Encoding-name cleaning: known names, stray bytes, buffer bounds.
#include <cstring>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/encoding_name.hpp"

namespace {

using tessera::clear_encoding_name;
using tessera::native_tests::quoted;

// Cleans into a buffer of exactly the documented size followed by guard bytes, and
// checks the guards and the terminator before handing back the text.
std::string cleaned(std::string_view name) {
  constexpr char guard = '\x5a';
  constexpr std::size_t guard_len = 8;
  std::string buffer(name.size() + 1 + guard_len, guard);
  const std::size_t n = clear_encoding_name(name, buffer.data());
  const std::string context = quoted(name);
  TESS_CHECK(n <= name.size(), context);
  TESS_CHECK(buffer[n] == '\0', context);
  TESS_CHECK(buffer.find_first_not_of(guard, name.size() + 1) == std::string::npos, context);
  return buffer.substr(0, n);
}

struct Row {
  std::string_view name;
  std::string_view expected;
};

// Names as servers report them and users type them, and the forms lookups use.
// clang-format off
constexpr Row known_names[] = {
    {"UTF8", "UTF8"},
    {"utf-8", "UTF8"},
    {"Utf_8", "UTF8"},
    {"unicode", "UNICODE"},
    {"ISO_8859_5", "ISO88595"},
    {"iso-8859-15", "ISO885915"},
    {"LATIN1", "LATIN1"},
    {"latin1", "LATIN1"},
    {"SQL_ASCII", "SQLASCII"},
    {"EUC_JIS_2004", "EUCJIS2004"},
    {"ShiftJIS", "SHIFTJIS"},
    {"Windows-1252", "WINDOWS1252"},
    {"win 1251", "WIN1251"},
    {"KOI8-U", "KOI8U"},
    {"1252", "1252"},
};
// clang-format on

TESS_NATIVE_TEST(encoding_name_known_names) {
  for (const Row& row : known_names) {
    TESS_CHECK_EQ(cleaned(row.name), row.expected, quoted(row.name));
  }
}

// Bytes next to the kept ranges, whitespace, NUL and bytes with the high bit set:
// only the ASCII letters and digits survive, whatever the C library thinks of the rest.
// clang-format off
constexpr Row stray_bytes[] = {
    {"", ""},
    {"-_. ", ""},
    {"@[`{/:", ""},
    {"@A[Z`a{z/0:9", "AZAZ09"},
    {"\t utf8\r\n", "UTF8"},
    {std::string_view("ut\0f8", 5), "UTF8"},
    {std::string_view("\0", 1), ""},
    {"\xc3\xa9utf8\xc3\xa9", "UTF8"},
    {"\x80\xff\xaa\xdf", ""},
    {"l\xe4tin1", "LTIN1"},
    {"\x7f\x01latin\x1f" "9", "LATIN9"},
};
// clang-format on

TESS_NATIVE_TEST(encoding_name_drops_everything_but_letters_and_digits) {
  for (const Row& row : stray_bytes) {
    TESS_CHECK_EQ(cleaned(row.name), row.expected, quoted(row.name));
  }
}

// Every single byte on its own: exactly the 62 ASCII letters and digits give one
// character (letters upper-cased), every other value gives nothing.
TESS_NATIVE_TEST(encoding_name_every_byte) {
  constexpr std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view digits = "0123456789";
  std::string wrong;
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    std::string expected;
    if (upper.find(ch) != std::string_view::npos || digits.find(ch) != std::string_view::npos) {
      expected = ch;
    } else if (const auto i = lower.find(ch); i != std::string_view::npos) {
      expected = upper[i];
    }
    const std::string_view byte(&ch, 1);
    if (cleaned(byte) != expected) wrong += quoted(byte) + " ";
  }
  TESS_CHECK(wrong.empty(), "cleaned wrongly: " + wrong);
}

// The cleaned form is what the encodings table is keyed by; cleaning it again must
// find the same key.
TESS_NATIVE_TEST(encoding_name_cleaning_is_idempotent) {
  for (const Row& row : known_names) {
    const std::string once = cleaned(row.name);
    TESS_CHECK_EQ(cleaned(once), once, quoted(row.name));
  }
  for (const Row& row : stray_bytes) {
    const std::string once = cleaned(row.name);
    TESS_CHECK_EQ(cleaned(once), once, quoted(row.name));
  }
}

// A long name is cleaned whole: nothing in the routine may depend on a fixed buffer.
TESS_NATIVE_TEST(encoding_name_long_input) {
  std::string name;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    name += "iso-8859_";
    expected += "ISO8859";
  }
  const std::string out = cleaned(name);
  TESS_CHECK_EQ(out.size(), expected.size(), "length");
  TESS_CHECK(out == expected, "content");
}

}  // namespace
