// Cleaning of encoding names.
#include "pure/encoding_name.hpp"

namespace tessera {

std::size_t clear_encoding_name(std::string_view name, char* out) noexcept {
  std::size_t n = 0;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Locale-independent on purpose: bytes with the high bit set are always dropped.
    if (c >= 'a' && c <= 'z') {
      out[n++] = static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = '\0';
  return n;
}

}  // namespace tessera
