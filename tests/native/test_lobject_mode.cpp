// Large-object open modes: the grammar, its refusals and the normalised form.
#include <string>
#include <string_view>

#include "harness.hpp"
#include "pure/lobject_mode.hpp"

namespace {

using tessera::lobject_mode_string;
using tessera::lobject_parse_mode;
using tessera::native_tests::quoted;

constexpr int R = tessera::LOBJECT_READ;
constexpr int W = tessera::LOBJECT_WRITE;
constexpr int B = tessera::LOBJECT_BINARY;
constexpr int T = tessera::LOBJECT_TEXT;

std::string normalised(int flags) {
  char out[tessera::lobject_mode_buffer_size];
  lobject_mode_string(flags, out);
  return out;
}

struct Row {
  std::string_view mode;
  int flags;
  std::string_view normal;
};

// Every accepted mode: an absent access part means read, an absent format text.
// clang-format off
constexpr Row accepted[] = {
    {"", R | T, "rt"},      {"t", R | T, "rt"},    {"b", R | B, "rb"},
    {"r", R | T, "rt"},     {"rt", R | T, "rt"},   {"rb", R | B, "rb"},
    {"w", W | T, "wt"},     {"wt", W | T, "wt"},   {"wb", W | B, "wb"},
    {"rw", R | W | T, "rwt"}, {"rwt", R | W | T, "rwt"}, {"rwb", R | W | B, "rwb"},
    {"n", T, "n"},          {"nt", T, "n"},        {"nb", B, "n"},
};
// clang-format on

TESS_NATIVE_TEST(lobject_mode_accepted) {
  for (const Row& row : accepted) {
    const int flags = lobject_parse_mode(row.mode);
    TESS_CHECK(flags == row.flags, quoted(row.mode));
    TESS_CHECK_EQ(normalised(flags), row.normal, quoted(row.mode));
  }
}

// Anything left over after the access part and one format letter is refused, including
// the access letters in another order, two formats, case variants and a NUL.
constexpr std::string_view refused[] = {
    "wr",
    "bt",
    "tb",
    "x",
    "rr",
    "rwx",
    "rbt",
    "nn",
    "R",
    "B",
    "r ",
    " r",
    "rw\n",
    "nr",
    "rwbb",
    std::string_view("r\0", 2),
    std::string_view("\0", 1),
    "rtt",
    "wrb",
};

TESS_NATIVE_TEST(lobject_mode_refused) {
  for (std::string_view mode : refused) {
    TESS_CHECK(lobject_parse_mode(mode) == -1, quoted(mode));
  }
}

// The normalised form of every combination of bits reads back as the same access and,
// when anything is opened, the same format.
TESS_NATIVE_TEST(lobject_mode_string_reads_back) {
  for (int flags = 0; flags < 16; ++flags) {
    const std::string text = normalised(flags);
    TESS_CHECK(text.size() < tessera::lobject_mode_buffer_size, std::to_string(flags));
    const int again = lobject_parse_mode(text);
    TESS_CHECK(again != -1, text);
    const int access = R | W;
    if (flags & access) {
      TESS_CHECK((again & access) == (flags & access), text);
      TESS_CHECK(((again & B) != 0) == ((flags & B) != 0), text);
    } else {
      TESS_CHECK(text == "n", std::to_string(flags));
    }
  }
}

}  // namespace
