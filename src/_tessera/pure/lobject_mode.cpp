// The open mode of a large object: parsing and the normalised form (pure core).
#include "pure/lobject_mode.hpp"

namespace tessera {

int lobject_parse_mode(std::string_view mode) noexcept {
  int flags = 0;
  std::size_t pos = 0;
  if (mode.starts_with("rw")) {
    flags = LOBJECT_READ | LOBJECT_WRITE;
    pos = 2;
  } else if (!mode.empty() && mode[0] == 'r') {
    flags = LOBJECT_READ;
    pos = 1;
  } else if (!mode.empty() && mode[0] == 'w') {
    flags = LOBJECT_WRITE;
    pos = 1;
  } else if (!mode.empty() && mode[0] == 'n') {
    pos = 1;
  } else {
    // No access part: read, and the first character is left for the format.
    flags = LOBJECT_READ;
  }

  if (pos < mode.size() && mode[pos] == 'b') {
    flags |= LOBJECT_BINARY;
    ++pos;
  } else if (pos < mode.size() && mode[pos] == 't') {
    flags |= LOBJECT_TEXT;
    ++pos;
  } else {
    flags |= LOBJECT_TEXT;
  }
  return pos == mode.size() ? flags : -1;
}

void lobject_mode_string(int flags, char (&out)[lobject_mode_buffer_size]) noexcept {
  std::size_t n = 0;
  if (!(flags & (LOBJECT_READ | LOBJECT_WRITE))) {
    out[n++] = 'n';
  } else {
    if (flags & LOBJECT_READ) out[n++] = 'r';
    if (flags & LOBJECT_WRITE) out[n++] = 'w';
    out[n++] = (flags & LOBJECT_BINARY) ? 'b' : 't';
  }
  out[n] = '\0';
}

}  // namespace tessera
