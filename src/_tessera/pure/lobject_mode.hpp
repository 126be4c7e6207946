// The open mode of a large object: parsing "rw"/"r"/"w"/"n" plus "b"/"t" (pure core).
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera {

// Bits of a parsed mode.
enum : int {
  LOBJECT_READ = 1,
  LOBJECT_WRITE = 2,
  LOBJECT_BINARY = 4,
  LOBJECT_TEXT = 8,
};

// Parses an optional access part ("rw", "r", "w" or "n"; read when absent) followed by
// an optional format letter ("b" or "t"; text when absent). Returns the mode bits, or
// -1 when anything is left over after those two parts.
int lobject_parse_mode(std::string_view mode) noexcept;

// Writes the normalised mode ("n", or "r"/"w"/"rw" then "b"/"t") of `flags` into
// `out`, NUL-terminated; the longest form takes all of its 4 bytes.
inline constexpr std::size_t lobject_mode_buffer_size = 4;
void lobject_mode_string(int flags, char (&out)[lobject_mode_buffer_size]) noexcept;

}  // namespace tessera
