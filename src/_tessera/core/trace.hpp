// Debug trace: "[pid] name: details" lines on standard error when TESSERA_DEBUG is set.
#pragma once

namespace tessera {

// Set once at module initialisation when TESSERA_DEBUG exists; never cleared.
extern bool trace_enabled;

// Writes one trace line; call only through the macros so that nothing is formatted
// while the trace is off.
[[gnu::format(printf, 2, 3)]] void trace_line(const char* name, const char* fmt, ...) noexcept;

// Writes a continuation line, "[pid]" and four blanks before the details.
[[gnu::format(printf, 1, 2)]] void trace_more(const char* fmt, ...) noexcept;

}  // namespace tessera

// Trace under the name of the enclosing function.
#define TESS_TRACE(...)                                                         \
  do {                                                                          \
    if (::tessera::trace_enabled) ::tessera::trace_line(__func__, __VA_ARGS__); \
  } while (0)

// Trace under an explicit operation name.
#define TESS_TRACE_AS(name, ...)                                            \
  do {                                                                      \
    if (::tessera::trace_enabled) ::tessera::trace_line(name, __VA_ARGS__); \
  } while (0)

// One statement or command handed to libpq, under the stable name "sent" that tests
// read ("[pid] sent: <kind> <text>"): `kind` is statement, command (the system's own),
// async or pipelined. Long texts are cut at 1000 bytes.
#define TESS_TRACE_SENT(kind, text) TESS_TRACE_AS("sent", "%s %.1000s", kind, text)

// A continuation of the previous line (a long query, for instance).
#define TESS_TRACE_MORE(...)                                          \
  do {                                                                \
    if (::tessera::trace_enabled) ::tessera::trace_more(__VA_ARGS__); \
  } while (0)
