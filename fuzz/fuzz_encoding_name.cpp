// Fuzz target for encoding-name cleaning: bounds, alphabet, order and idempotence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "pure/encoding_name.hpp"

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char upper(unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  // Exactly the documented size on the heap, so a write past it is reported.
  auto out = std::make_unique<char[]>(size + 1);
  const std::size_t n = tessera::clear_encoding_name(name, out.get());
  require(n <= size);
  require(out[n] == '\0');

  // The output is the input's letters and digits, in order, letters upper-cased.
  std::size_t j = 0;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kept(c)) continue;
    require(j < n && out[j] == upper(c));
    ++j;
  }
  require(j == n);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = out[i];
    require((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }

  // Cleaning a cleaned name changes nothing.
  auto again = std::make_unique<char[]>(n + 1);
  const std::size_t m = tessera::clear_encoding_name(std::string_view(out.get(), n), again.get());
  require(m == n && std::string_view(again.get(), m) == std::string_view(out.get(), n));
  return 0;
}
