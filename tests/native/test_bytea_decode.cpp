// Bytea text decoding: server output in both formats, odd texts, bounds and round trips.
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/bytea_decode.hpp"

namespace {

using tessera::bytea_decode;
using tessera::bytea_decoded_bound;
using tessera::bytea_format;
using tessera::ByteaDecoded;
using tessera::ByteaError;
using tessera::ByteaFormat;
using tessera::native_tests::quoted;

// Decodes into a buffer of exactly the bound followed by guard bytes, and checks that
// the bound held and the guards are intact before handing back the bytes.
std::string decoded(std::string_view text) {
  constexpr char guard = '\x5a';
  constexpr std::size_t guard_len = 8;
  const std::size_t bound = bytea_decoded_bound(text);
  std::string buffer(bound + guard_len, guard);
  const ByteaDecoded result = bytea_decode(text, std::span<char>(buffer.data(), bound));
  const std::string context = quoted(text);
  TESS_CHECK(result.error != ByteaError::OutputTooSmall, context);
  TESS_CHECK(buffer.find_first_not_of(guard, bound) == std::string::npos, context);
  if (result.error != ByteaError::None) {
    // A refused text is an error with its message, never bytes.
    TESS_CHECK(!tessera::bytea_error_message(result.error).empty(), context);
    return "!" + std::string(tessera::bytea_error_message(result.error));
  }
  TESS_CHECK(result.length <= bound, context);
  return buffer.substr(0, result.length <= bound ? result.length : bound);
}

constexpr std::string_view bad_digit = "!invalid hexadecimal digit in bytea";
constexpr std::string_view odd_digits = "!invalid hexadecimal data in bytea: odd number of digits";
constexpr std::string_view bad_escape = "!invalid escape sequence in bytea";

struct Row {
  std::string_view text;
  std::string_view expected;
};

using namespace std::string_view_literals;

// Hex output of the server (psql -At output of the query in the comment).
// clang-format off
constexpr Row server_hex[] = {
    // SELECT '\x00ff5c27'::bytea
    {R"(\x00ff5c27)", "\x00\xff\x5c\x27"sv},
    // SELECT '\x'::bytea
    {R"(\x)", ""},
    // SELECT 'abc'::bytea
    {R"(\x616263)", "abc"},
    // SELECT '\xDEADbeef'::bytea
    {R"(\xdeadbeef)", "\xde\xad\xbe\xef"},
    // SELECT decode('5c783431','hex'): a value that itself looks like hex text
    {R"(\x5c783431)", R"(\x41)"},
};

// Escape output of the server (the same queries after SET bytea_output TO escape).
constexpr Row server_escape[] = {
    // SELECT '\x00ff5c27'::bytea
    {R"(\000\377\\')", "\x00\xff\\'"sv},
    // SELECT '\x'::bytea
    {"", ""},
    // SELECT '\x410a7f80c3a9'::bytea
    {R"(A\012\177\200\303\251)", "A\n\x7f\x80\xc3\xa9"},
    // SELECT 'abc \\ def'::bytea
    {R"(abc \\ def)", R"(abc \ def)"},
    // SELECT '\x0102030405060708090a0b0c0d0e0f101f207e7f'::bytea
    {R"(\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\037 ~\177)",
     "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x1f\x20\x7e\x7f"},
    // SELECT decode('5c783431','hex')
    {R"(\\x41)", R"(\x41)"},
};
// clang-format on

TESS_NATIVE_TEST(bytea_server_output) {
  for (const Row& row : server_hex) {
    TESS_CHECK(bytea_format(row.text) == ByteaFormat::Hex, quoted(row.text));
    TESS_CHECK_EQ(decoded(row.text), row.expected, quoted(row.text));
  }
  for (const Row& row : server_escape) {
    TESS_CHECK(bytea_format(row.text) == ByteaFormat::Escape, quoted(row.text));
    TESS_CHECK_EQ(decoded(row.text), row.expected, quoted(row.text));
  }
}

// Hex texts with case, white space and odd digits: pairs of digits in either case,
// white space only between two pairs, anything else refused.
// clang-format off
constexpr Row hex_texts[] = {
    {R"(\x4142)", "AB"},
    {R"(\xDEADBEEF)", "\xde\xad\xbe\xef"},
    {R"(\xDeAdBeEf)", "\xde\xad\xbe\xef"},
    {R"(\x41 42)", "AB"},
    {"\\x 41\n42\t", "AB"},
    {"\\x41\r\n42", "AB"},
    {R"(\x00)", "\x00"sv},
    // A lying server's texts: bytes that are not digits, digits without their pair.
    {R"(\xZZ)", bad_digit},
    {R"(\x123)", odd_digits},
    {R"(\x4 1)", odd_digits},
    {R"(\x414)", odd_digits},
    {R"(\x4)", odd_digits},
    {R"(\x0)", odd_digits},
    {R"(\xg4h1z)", bad_digit},
    {R"(\x\x41)", bad_digit},
    {R"(\x41\x42)", bad_digit},
    {R"(\x41-42)", bad_digit},
    {R"(\x4g)", bad_digit},
    {"\\x\xb4\xb1", bad_digit},  // digits in their low seven bits only
    {"\\x\xc1\xe6", bad_digit},
    {"\\x4\x00" "1"sv, bad_digit},
    {"\\x41\x00"sv, bad_digit},
    {"\\x41\v42", bad_digit},   // not white space to the server's input
};
// clang-format on

TESS_NATIVE_TEST(bytea_hex_texts) {
  for (const Row& row : hex_texts) {
    TESS_CHECK_EQ(decoded(row.text), row.expected, quoted(row.text));
  }
}

// Escape texts: octal escapes need three digits, the first 0 to 3; two backslashes are
// one; any other backslash is refused.
// clang-format off
constexpr Row escape_texts[] = {
    {R"(\\)", R"(\)"},
    {R"(\000)", "\x00"sv},
    {R"(\377)", "\xff"},
    {R"(\101\102)", "AB"},
    {R"(\3777)", "\xff" "7"},
    {R"(\\000)", R"(\000)"},
    {R"(\\\000)", "\\\x00"sv},
    {"plain text", "plain text"},
    {"\x00\x01\xff"sv, "\x00\x01\xff"sv},
    {R"(\400)", bad_escape},
    {R"(\08)", bad_escape},
    {R"(\080)", bad_escape},
    {R"(\778)", bad_escape},
    {R"(\0)", bad_escape},
    {R"(\01)", bad_escape},
    {R"(\a\b)", bad_escape},
    {R"(\')", bad_escape},
    {"\\\x00"sv, bad_escape},
    // Not the hex form: the 'x' must be lower case and come right after the backslash.
    {R"(\X41)", bad_escape},
    {R"(x41)", "x41"},
    {R"( \x41)", bad_escape},
    // A backslash ending the text escapes nothing.
    {R"(\)", bad_escape},
    {R"(ab\)", bad_escape},
    {R"(\\\)", bad_escape},
    {R"(\12\)", bad_escape},
};
// clang-format on

TESS_NATIVE_TEST(bytea_escape_texts) {
  for (const Row& row : escape_texts) {
    TESS_CHECK_EQ(decoded(row.text), row.expected, quoted(row.text));
  }
}

struct BoundRow {
  std::string_view text;
  std::size_t bound;
};

// clang-format off
constexpr BoundRow bounds[] = {
    {"", 0},
    {R"(\)", 1},
    {R"(\x)", 0},
    {R"(\x4)", 0},
    {R"(\x41)", 1},
    {R"(\x414)", 1},
    {R"(\x4142)", 2},
    {R"(\000)", 4},
    {"abc", 3},
};
// clang-format on

TESS_NATIVE_TEST(bytea_bounds) {
  for (const BoundRow& row : bounds) {
    TESS_CHECK_EQ(bytea_decoded_bound(row.text), row.bound, quoted(row.text));
  }
}

TESS_NATIVE_TEST(bytea_refuses_a_short_buffer) {
  char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  const ByteaDecoded hex = bytea_decode(R"(\x414243)", std::span<char>(buffer, 2));
  TESS_CHECK(hex.error == ByteaError::OutputTooSmall && hex.length == 0, "hex");
  const ByteaDecoded escape = bytea_decode("abcd", std::span<char>(buffer, 3));
  TESS_CHECK(escape.error == ByteaError::OutputTooSmall && escape.length == 0, "escape");
  TESS_CHECK_EQ(std::string_view(buffer, 8), "########", "nothing written");

  // The bound is all that is asked for, even where the text decodes to fewer bytes.
  const ByteaDecoded fits = bytea_decode(R"(\101bc)", std::span<char>(buffer, 6));
  TESS_CHECK(fits.error == ByteaError::None && fits.length == 3, "octal escape");
  TESS_CHECK_EQ(std::string_view(buffer, 3), "Abc", "octal escape bytes");
  TESS_CHECK(bytea_decode("", std::span<char>()).error == ByteaError::None, "empty");
  TESS_CHECK(bytea_decode(R"(\x)", std::span<char>()).error == ByteaError::None, "empty hex");
}

// Texts cut out of a larger buffer: nothing past the given length is read, even where
// it would complete a pair of digits or an octal escape.
TESS_NATIVE_TEST(bytea_text_need_not_end_at_a_nul) {
  const std::string_view buffer = R"(\x414243\101\\)";
  TESS_CHECK_EQ(decoded(buffer.substr(0, 5)), odd_digits, "hex, odd digit before more digits");
  TESS_CHECK_EQ(decoded(buffer.substr(0, 6)), "AB", "hex, cut after a pair");
  TESS_CHECK_EQ(decoded(buffer.substr(8, 2)), bad_escape, "escape cut inside an octal escape");
  TESS_CHECK_EQ(decoded(buffer.substr(8, 3)), bad_escape, "escape cut inside an octal escape");
  TESS_CHECK_EQ(decoded(buffer.substr(8, 4)), "A", "escape cut after an octal escape");
  TESS_CHECK_EQ(decoded(buffer.substr(12, 1)), bad_escape, "escape cut inside a doubled backslash");
}

// Every byte value survives the server's two encodings: hex in either case, and the
// escape form with octal for every byte, or only for the ones the server escapes.
TESS_NATIVE_TEST(bytea_round_trips) {
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  std::string all;
  std::string hex_lower = R"(\x)";
  std::string hex_upper = R"(\x)";
  std::string octal_all;
  std::string server_style;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    hex_lower += lower[b >> 4];
    hex_lower += lower[b & 15];
    hex_upper += upper[b >> 4];
    hex_upper += upper[b & 15];
    const std::string octal = {'\\', static_cast<char>('0' + (b >> 6)),
                               static_cast<char>('0' + ((b >> 3) & 7)),
                               static_cast<char>('0' + (b & 7))};
    octal_all += octal;
    if (b == '\\') {
      server_style += R"(\\)";
    } else if (b < 0x20 || b > 0x7e) {
      server_style += octal;
    } else {
      server_style += static_cast<char>(b);
    }
  }
  TESS_CHECK(decoded(hex_lower) == all, "hex, lower case");
  TESS_CHECK(decoded(hex_upper) == all, "hex, upper case");
  TESS_CHECK(decoded(octal_all) == all, "octal for every byte");
  TESS_CHECK(decoded(server_style) == all, "escape form as the server writes it");
}

}  // namespace

// The hex reading written out plainly: after "\x", pairs of digits (either case) with
// white space between pairs; the first byte that breaks this decides the error.
std::string reference_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  const std::string_view digits = text.substr(2);
  for (std::size_t i = 0; i < digits.size();) {
    if (space(digits[i])) {
      ++i;
      continue;
    }
    if (digit(digits[i]) < 0) return std::string(bad_digit);
    if (i + 1 == digits.size() || space(digits[i + 1])) return std::string(odd_digits);
    if (digit(digits[i + 1]) < 0) return std::string(bad_digit);
    out += static_cast<char>(digit(digits[i]) << 4 | digit(digits[i + 1]));
    i += 2;
  }
  return out;
}

// Server texts decode sixteen, then two digits at a time; at the first byte that is not
// a digit the general walk goes on from there. Every split of a clean run (several
// blocks of sixteen and a tail) by an odd byte, at every position, reads as the plain
// rule does; the odd bytes include the neighbours of every digit range.
TESS_NATIVE_TEST(bytea_hex_fast_pairs_then_general_walk) {
  std::string clean = R"(\x)";
  for (int i = 0; i < 76; ++i) clean += "0123456789abcdefABCDEF"[i % 22];
  const std::string_view odd_bytes[] = {" ",  "\n",   "g",    "\xb4",   "\xc1", "x",
                                        "\\", "4",    "/",    ":",      "@",    "G",
                                        "`",  "\xb0", "\xe6", "\x00"sv, "  ",   "4 "};
  for (std::size_t at = 2; at <= clean.size(); ++at) {
    for (std::string_view odd : odd_bytes) {
      std::string text = clean.substr(0, at);
      text += odd;
      text += clean.substr(at);
      TESS_CHECK_EQ(decoded(text), reference_hex(text), quoted(text));
    }
  }
  TESS_CHECK_EQ(decoded(clean), reference_hex(clean), quoted(clean));
  TESS_CHECK(reference_hex(clean).size() == 38, "the clean run decodes");
}
