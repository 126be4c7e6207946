// Fuzz target for large-object modes: only short known forms parse, and they read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pure/lobject_mode.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view mode(reinterpret_cast<const char*>(data), size);
  const int flags = tessera::lobject_parse_mode(mode);
  if (flags == -1) return 0;

  // The longest accepted mode is "rwb"/"rwt"; a format bit is always set, exactly one.
  require(size <= 3);
  require(((flags & tessera::LOBJECT_BINARY) != 0) != ((flags & tessera::LOBJECT_TEXT) != 0));
  require((flags & ~15) == 0);

  char out[tessera::lobject_mode_buffer_size];
  tessera::lobject_mode_string(flags, out);
  const std::size_t n = std::strlen(out);
  require(n >= 1 && n < sizeof(out));
  const int again = tessera::lobject_parse_mode(std::string_view(out, n));
  require(again != -1);
  const int access = tessera::LOBJECT_READ | tessera::LOBJECT_WRITE;
  require((again & access) == (flags & access));
  if (flags & access) require(again == flags);
  return 0;
}
