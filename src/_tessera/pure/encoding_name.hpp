// Cleaning of encoding names: a pure routine, no Python and no libpq.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessera {

// Writes the ASCII letters and digits of `name`, letters upper-cased, into `out`
// (which must hold name.size() + 1 bytes) and NUL-terminates it; every other byte is
// dropped. Returns the length written. "utf-8" -> "UTF8", "ISO_8859_5" -> "ISO88595".
std::size_t clear_encoding_name(std::string_view name, char* out) noexcept;

}  // namespace tessera
