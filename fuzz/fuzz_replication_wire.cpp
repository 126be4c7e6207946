// Fuzz target for the replication wire messages: parsing stays inside the message, and
// what it reports agrees with the bytes; status updates round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "pure/replication_wire.hpp"

namespace {

using tessera::WireError;
using tessera::WireKind;

// Ends the process with abort(), which the fuzzer reports as a crash for the current input. Unlike
// assert(), the check stays in builds that define NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input on the heap, so a read past the message is reported.
  auto copy = std::make_unique<unsigned char[]>(size);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::span<const unsigned char> message(copy.get(), size);

  const tessera::WireMessage m = tessera::parse_replication_message(message);
  switch (m.error) {
    case WireError::None:
      if (m.kind == WireKind::XLogData) {
        // The bound is strict: a message of exactly the header size is reported as
        // DataHeaderTooSmall, so an accepted one has at least one payload byte. A keepalive may be
        // exactly its fixed size.
        require(size > tessera::xlog_data_header_size && message[0] == 'w');
        // Comparing addresses shows that the payload is a view into the message and not a copy.
        require(m.payload.data() == copy.get() + tessera::xlog_data_header_size);
        require(m.payload.size() == size - tessera::xlog_data_header_size);
        require(m.data_start == tessera::read_be64(message.subspan(1, 8)));
      } else {
        require(size >= tessera::keepalive_size && message[0] == 'k');
        require(m.payload.empty());
        // The flag follows the type byte and two 8-byte fields: 1 + 8 + 8 = 17.
        require(m.reply_requested == (message[17] != 0));
      }
      // In a 'w' message data_start fills bytes 1 to 8, which puts wal_end at 9; a 'k' message has
      // it straight after the type byte.
      require(m.wal_end == tessera::read_be64(message.subspan(message[0] == 'w' ? 9 : 1, 8)));
      break;
    case WireError::DataHeaderTooSmall:
      require(size <= tessera::xlog_data_header_size && message[0] == 'w');
      break;
    case WireError::KeepaliveHeaderTooSmall:
      require(size < tessera::keepalive_size && message[0] == 'k');
      break;
    case WireError::UnknownType:
      // An empty message has no type byte and counts as unknown. The size test has to come first,
      // or message[0] would be read out of range.
      require(size == 0 || (message[0] != 'w' && message[0] != 'k'));
      break;
  }
  if (m.error != WireError::None) require(m.payload.empty());

  // The input's first 33 bytes as the fields of a status update, written and read back.
  if (size >= 33) {
    tessera::StandbyStatus s;
    s.write_lsn = tessera::read_be64(message.subspan(0, 8));
    s.flush_lsn = tessera::read_be64(message.subspan(8, 8));
    s.apply_lsn = tessera::read_be64(message.subspan(16, 8));
    s.now_us = static_cast<std::int64_t>(tessera::read_be64(message.subspan(24, 8)));
    s.reply = message[32] & 1;
    unsigned char out[tessera::standby_status_size];
    require(tessera::encode_standby_status(s, out) == tessera::standby_status_size);
    tessera::StandbyStatus back;
    require(tessera::decode_standby_status(out, back));
    require(back.write_lsn == s.write_lsn && back.flush_lsn == s.flush_lsn &&
            back.apply_lsn == s.apply_lsn && back.now_us == s.now_us && back.reply == s.reply);
  }

  // Timing arithmetic on the input's bytes: sums and differences stay normalised.
  if (size >= 16) {
    // The shift leaves 40 bits, so the seconds are never negative and adding them cannot overflow.
    const auto sec = static_cast<std::int64_t>(tessera::read_be64(message.subspan(0, 8)) >> 24);
    const auto usec =
        static_cast<std::int64_t>(tessera::read_be64(message.subspan(8, 8)) % 1000000);
    const tessera::ReplTime a{sec, usec};
    // Multiplying by 7 makes some inputs carry or borrow. From a = {9, 200000} comes b = {3,
    // 400000}; the difference borrows a second to give {5, 800000}, and adding b returns {9,
    // 200000}.
    const tessera::ReplTime b{sec / 3, (usec * 7) % 1000000};
    const tessera::ReplTime sum = tessera::repl_time_add(a, b);
    const tessera::ReplTime diff = tessera::repl_time_sub(a, b);
    require(sum.usec >= 0 && sum.usec < 1000000);
    require(diff.usec >= 0 && diff.usec < 1000000);
    const tessera::ReplTime back = tessera::repl_time_add(diff, b);
    require(back.sec == a.sec && back.usec == a.usec);
    // The first argument is exactly a plus b, so the boundary itself has to count as due.
    require(tessera::repl_time_due(sum, a, b));
  }
  return 0;
}
