// The streaming replication wire messages and their timing arithmetic: a pure core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessera {

// Microseconds from the Unix epoch to 2000-01-01 00:00:00 UTC, the origin of the
// timestamps carried by the replication messages.
inline constexpr std::int64_t repl_epoch_offset_us = 946'684'800'000'000;

// Sizes of the fixed parts: an XLogData header ("w", data start, WAL end, send time),
// a primary keepalive ("k", WAL end, send time, reply flag) and the standby status
// update the client sends.
inline constexpr std::size_t xlog_data_header_size = 25;
inline constexpr std::size_t keepalive_size = 18;
inline constexpr std::size_t standby_status_size = 34;

enum class WireKind : unsigned char { XLogData, Keepalive };

enum class WireError : unsigned char {
  None,
  DataHeaderTooSmall,       // "w" with fewer than 26 bytes (no payload byte)
  KeepaliveHeaderTooSmall,  // "k" with fewer than 18 bytes
  UnknownType,              // any other first byte, or no byte at all
};

// One incoming CopyData payload, parsed. Only the fields of `kind` are meaningful;
// `payload` is a view into the parsed message.
struct WireMessage {
  WireError error = WireError::None;
  WireKind kind = WireKind::XLogData;
  std::uint64_t data_start = 0;  // XLogData: LSN of the payload's first byte
  std::uint64_t wal_end = 0;     // both: the server's current end of WAL
  std::int64_t send_time = 0;    // both: microseconds since 2000-01-01 UTC
  bool reply_requested = false;  // keepalive: the server wants a status update now
  std::span<const unsigned char> payload;
};

// Parses one message as PQgetCopyData returns it; never reads past `message`.
WireMessage parse_replication_message(std::span<const unsigned char> message) noexcept;

// The positions and clock of a standby status update.
struct StandbyStatus {
  std::uint64_t write_lsn = 0;
  std::uint64_t flush_lsn = 0;
  std::uint64_t apply_lsn = 0;
  std::int64_t now_us = 0;  // microseconds since 2000-01-01 UTC
  bool reply = false;
};

// Writes the 34-byte status update into `out`. Returns the bytes written, or 0 (and
// writes nothing) when `out` is shorter than standby_status_size.
std::size_t encode_standby_status(const StandbyStatus& status,
                                  std::span<unsigned char> out) noexcept;

// Reads a status update back (the server's view; used by the tests). Returns false
// when `message` is not exactly one update.
bool decode_standby_status(std::span<const unsigned char> message, StandbyStatus& status) noexcept;

// Big-endian integers over spans; the span must hold at least 8 bytes.
std::uint64_t read_be64(std::span<const unsigned char> bytes) noexcept;
void write_be64(std::uint64_t value, std::span<unsigned char> bytes) noexcept;

// A point in time or a duration as gettimeofday gives it. Normalised values keep
// `usec` in 0..999999.
struct ReplTime {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
};

// Microseconds since 2000-01-01 UTC for a Unix time.
constexpr std::int64_t repl_time_to_pg_us(ReplTime t) noexcept {
  return t.sec * 1'000'000 + t.usec - repl_epoch_offset_us;
}

// a + b, the microseconds carried into the seconds.
ReplTime repl_time_add(ReplTime a, ReplTime b) noexcept;

// a - b, normalised: negative durations have a negative `sec` and `usec` in 0..999999.
ReplTime repl_time_sub(ReplTime a, ReplTime b) noexcept;

// True when `now` is not earlier than `since` + `interval`.
bool repl_time_due(ReplTime now, ReplTime since, ReplTime interval) noexcept;

// The longest interval accepted in seconds: far beyond any useful setting, and small
// enough that adding it to any clock reading cannot overflow.
inline constexpr double repl_interval_max_sec = 1e12;

// A number of seconds (1 to repl_interval_max_sec) as a duration: whole seconds by
// truncation, the fraction as microseconds, truncated. False, leaving `out` alone,
// for a value outside that range or not a number.
bool repl_interval_from_seconds(double seconds, ReplTime& out) noexcept;

}  // namespace tessera
