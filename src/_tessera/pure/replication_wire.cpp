// The streaming replication wire messages and their timing arithmetic: a pure core.
#include "pure/replication_wire.hpp"

#include <cmath>

namespace tessera {

// Translates streaming replication messages between raw bytes and structs, and does the time
// arithmetic on pairs of seconds and microseconds. The parser, the encoder and the decoder reach
// their 64-bit fields at fixed offsets through the two big-endian helpers, which check no bounds,
// so each of them tests the length first. Times pass through one normalising step, which lets them
// be compared field by field. No state is kept between calls.
std::uint64_t read_be64(std::span<const unsigned char> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Fills from the last byte back to the first, because each step peels off the lowest byte of what
// remains.
void write_be64(std::uint64_t value, std::span<unsigned char> bytes) noexcept {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[7 - i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

WireMessage parse_replication_message(std::span<const unsigned char> message) noexcept {
  WireMessage out;
  if (message.empty()) {
    out.error = WireError::UnknownType;
    return out;
  }
  switch (message[0]) {
    case 'w':
      out.kind = WireKind::XLogData;
      // The payload must hold at least one byte: a bare header is malformed.
      if (message.size() <= xlog_data_header_size) {
        out.error = WireError::DataHeaderTooSmall;
        return out;
      }
      out.data_start = read_be64(message.subspan(1, 8));
      out.wal_end = read_be64(message.subspan(9, 8));
      out.send_time = static_cast<std::int64_t>(read_be64(message.subspan(17, 8)));
      out.payload = message.subspan(xlog_data_header_size);
      return out;
    case 'k':
      out.kind = WireKind::Keepalive;
      // Exactly 18 bytes are enough here, since a keepalive has no payload; bytes beyond those are
      // ignored.
      if (message.size() < keepalive_size) {
        out.error = WireError::KeepaliveHeaderTooSmall;
        return out;
      }
      out.wal_end = read_be64(message.subspan(1, 8));
      out.send_time = static_cast<std::int64_t>(read_be64(message.subspan(9, 8)));
      out.reply_requested = message[17] != 0;
      return out;
    default:
      out.error = WireError::UnknownType;
      return out;
  }
}

std::size_t encode_standby_status(const StandbyStatus& status,
                                  std::span<unsigned char> out) noexcept {
  if (out.size() < standby_status_size) return 0;
  out[0] = 'r';
  write_be64(status.write_lsn, out.subspan(1, 8));
  write_be64(status.flush_lsn, out.subspan(9, 8));
  write_be64(status.apply_lsn, out.subspan(17, 8));
  write_be64(static_cast<std::uint64_t>(status.now_us), out.subspan(25, 8));
  out[33] = status.reply ? 1 : 0;
  return standby_status_size;
}

bool decode_standby_status(std::span<const unsigned char> message, StandbyStatus& status) noexcept {
  // The length must match exactly, and a refused message leaves `status` untouched.
  if (message.size() != standby_status_size || message[0] != 'r') return false;
  status.write_lsn = read_be64(message.subspan(1, 8));
  status.flush_lsn = read_be64(message.subspan(9, 8));
  status.apply_lsn = read_be64(message.subspan(17, 8));
  status.now_us = static_cast<std::int64_t>(read_be64(message.subspan(25, 8)));
  status.reply = message[33] != 0;
  return true;
}

namespace {

// Division truncates toward zero, so the remainder keeps the sign of `usec` and a single borrow is
// enough. For example, 5 s and -1250000 us become 4 s and -250000 us, then 3 s and 750000 us.
ReplTime normalised(std::int64_t sec, std::int64_t usec) noexcept {
  sec += usec / 1'000'000;
  usec %= 1'000'000;
  if (usec < 0) {
    usec += 1'000'000;
    sec -= 1;
  }
  return {sec, usec};
}

}  // namespace

ReplTime repl_time_add(ReplTime a, ReplTime b) noexcept {
  return normalised(a.sec + b.sec, a.usec + b.usec);
}

ReplTime repl_time_sub(ReplTime a, ReplTime b) noexcept {
  return normalised(a.sec - b.sec, a.usec - b.usec);
}

bool repl_time_due(ReplTime now, ReplTime since, ReplTime interval) noexcept {
  const ReplTime deadline = repl_time_add(since, interval);
  // `now` may arrive with microseconds out of range, and the comparison below holds only for
  // normalised values. Reaching the deadline exactly counts as due.
  const ReplTime n = normalised(now.sec, now.usec);
  return n.sec > deadline.sec || (n.sec == deadline.sec && n.usec >= deadline.usec);
}

bool repl_interval_from_seconds(double seconds, ReplTime& out) noexcept {
  // Written so that NaN fails too.
  if (!(seconds >= 0.0 && seconds <= repl_interval_max_sec)) return false;
  const double whole = std::trunc(seconds);
  out.sec = static_cast<std::int64_t>(whole);
  out.usec = static_cast<std::int64_t>((seconds - whole) * 1'000'000.0);
  // Keeps `usec` in its normalised range even if the product rounds up to a full million.
  if (out.usec > 999'999) out.usec = 999'999;
  return true;
}

}  // namespace tessera
