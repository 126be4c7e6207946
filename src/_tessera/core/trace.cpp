// Debug trace writer.
#include "core/trace.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace tessera {

bool trace_enabled = false;

void trace_line(const char* name, const char* fmt, ...) noexcept {
  // One fprintf per piece; stderr is unbuffered, so a line from another process may
  // interleave, which the pid prefix makes readable.
  std::fprintf(stderr, "[%d] %s: ", static_cast<int>(getpid()), name);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void trace_more(const char* fmt, ...) noexcept {
  std::fprintf(stderr, "[%d]     ", static_cast<int>(getpid()));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace tessera
