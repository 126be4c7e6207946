// Replication wire messages: header bounds, big-endian fields, status updates, timing.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "pure/replication_wire.hpp"

namespace {

using tessera::parse_replication_message;
using tessera::ReplTime;
using tessera::StandbyStatus;
using tessera::WireError;
using tessera::WireKind;
using tessera::WireMessage;
using tessera::native_tests::quoted;

using namespace std::string_view_literals;

// Exactly the message on the heap, so a read past it is caught by the sanitizer.
WireMessage parse(std::string_view text) {
  // The vector is sized from `text`, so a message with a missing byte has nothing readable after
  // it.
  std::vector<unsigned char> copy(text.begin(), text.end());
  WireMessage m = parse_replication_message(std::span<const unsigned char>(copy));
  // The payload view dies with the copy: hand back a view into `text` instead.
  if (!m.payload.empty()) {
    // The distance has to be taken while `copy` is alive. The rebased view then depends on the
    // storage behind `text`, which the caller must keep until it is done with the payload.
    const auto offset = static_cast<std::size_t>(m.payload.data() - copy.data());
    m.payload = std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()) + offset, m.payload.size());
  }
  return m;
}

std::string payload_text(const WireMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
}

// The `sv` suffix keeps the full eight bytes; as a plain C string this would be empty, because it
// starts with a zero.
constexpr std::string_view lsn_a = "\x00\x00\x00\x01\x02\x03\x04\x05"sv;       // 1/2030405
constexpr std::string_view lsn_b = "\xff\xee\xdd\xcc\xbb\xaa\x99\x88"sv;       // top bit set
constexpr std::string_view one_second = "\x00\x00\x00\x00\x00\x0f\x42\x40"sv;  // 1,000,000

struct Row {
  std::string text;
  WireError error;
};

// Every malformed shape, each one byte short of, or beside, a good one.
TESS_NATIVE_TEST(replication_wire_malformed) {
  // One type byte and three eight-byte fields: 25 bytes. The table uses it whole, cut to 24, and
  // under the wrong type letter.
  const std::string header =
      std::string("w") + std::string(lsn_a) + std::string(lsn_b) + std::string(one_second);
  const std::string keepalive = std::string("k") + std::string(lsn_b) + std::string(one_second);
  // The data header needs at least one payload byte after it, so 26 bytes is the shortest good "w"
  // message, and 18 the shortest good "k". The "W" row has a valid length, which leaves the
  // upper-case letter as the only fault.
  const Row rows[] = {
      {"", WireError::UnknownType},
      {"r", WireError::UnknownType},
      {"W" + header.substr(1) + "x", WireError::UnknownType},
      {std::string("\x00", 1), WireError::UnknownType},
      {"w", WireError::DataHeaderTooSmall},
      {header.substr(0, 24), WireError::DataHeaderTooSmall},
      // A header of 25 bytes with no payload byte.
      {header, WireError::DataHeaderTooSmall},
      {"k", WireError::KeepaliveHeaderTooSmall},
      // 17 bytes: the reply flag is missing.
      {keepalive, WireError::KeepaliveHeaderTooSmall},
  };
  for (const Row& row : rows) {
    const WireMessage m = parse(row.text);
    TESS_CHECK(m.error == row.error, quoted(row.text));
    // A failed parse must not expose a payload, even when the header was complete.
    TESS_CHECK(m.payload.empty(), quoted(row.text));
  }
}

TESS_NATIVE_TEST(replication_wire_xlog_data) {
  const std::string header =
      std::string("w") + std::string(lsn_a) + std::string(lsn_b) + std::string(one_second);
  // The one-byte payload is the smallest accepted. The last one holds a zero and a byte with the
  // top bit set, neither of which may end or alter it.
  for (const std::string_view payload : {"x"sv, "BEGIN 42"sv, "\x00\xff"sv}) {
    // Held in a named string because the payload in `m` is a view into it.
    const std::string text = header + std::string(payload);
    const WireMessage m = parse(text);
    TESS_CHECK(m.error == WireError::None, quoted(text));
    TESS_CHECK(m.kind == WireKind::XLogData, quoted(text));
    TESS_CHECK(m.data_start == 0x0000000102030405ULL, quoted(text));
    TESS_CHECK(m.wal_end == 0xffeeddccbbaa9988ULL, quoted(text));
    TESS_CHECK(m.send_time == 1'000'000, quoted(text));
    TESS_CHECK_EQ(payload_text(m), payload, quoted(text));
  }
}

TESS_NATIVE_TEST(replication_wire_keepalive) {
  // A keepalive carries a single position, which is read as `wal_end`. These 17 bytes stop just
  // before the reply flag.
  const std::string base = std::string("k") + std::string(lsn_a) + std::string(one_second);
  struct Case {
    std::string text;
    bool reply;
  };
  // The flag counts as set for 0x80 as well as for 1, so testing only the lowest bit would fail
  // here.
  const Case cases[] = {
      {base + std::string("\x00", 1), false},
      {base + "\x01", true},
      {base + "\x80", true},
      // Bytes after the flag are ignored: later servers may add fields.
      {base + std::string("\x00", 1) + "extra", false},
  };
  for (const Case& c : cases) {
    const WireMessage m = parse(c.text);
    TESS_CHECK(m.error == WireError::None, quoted(c.text));
    TESS_CHECK(m.kind == WireKind::Keepalive, quoted(c.text));
    TESS_CHECK(m.wal_end == 0x0000000102030405ULL, quoted(c.text));
    TESS_CHECK(m.send_time == 1'000'000, quoted(c.text));
    TESS_CHECK(m.reply_requested == c.reply, quoted(c.text));
  }
}

TESS_NATIVE_TEST(replication_wire_standby_status) {
  StandbyStatus s;
  // The three positions differ, so writing them in the wrong order changes the bytes compared
  // below.
  s.write_lsn = 0x0102030405060708ULL;
  s.flush_lsn = 0xfffffffffffffffeULL;
  s.apply_lsn = 0;
  s.now_us = -1;  // before 2000: written as its two's complement
  s.reply = true;
  // A message is 1 + 4 * 8 + 1 = 34 bytes. The array has one more, left out of the span handed to
  // the encoder, to show a write past the end.
  unsigned char out[tessera::standby_status_size + 1];
  out[tessera::standby_status_size] = 0x5a;
  TESS_CHECK(tessera::encode_standby_status(s, std::span<unsigned char>(out, 34)) == 34, "");
  TESS_CHECK(out[34] == 0x5a, "guard byte");
  const std::string bytes(reinterpret_cast<const char*>(out), 34);
  // The literals join into one before `sv` applies, so the zero bytes of `apply_lsn` are kept and
  // the length is the full 34.
  const std::string_view expected =
      "r\x01\x02\x03\x04\x05\x06\x07\x08"
      "\xff\xff\xff\xff\xff\xff\xff\xfe"
      "\x00\x00\x00\x00\x00\x00\x00\x00"
      "\xff\xff\xff\xff\xff\xff\xff\xff"
      "\x01"sv;
  TESS_CHECK_EQ(bytes, expected, "encoded update");

  // Decoding the encoder's own output must restore every field, including the negative time.
  StandbyStatus back;
  TESS_CHECK(tessera::decode_standby_status(std::span<const unsigned char>(out, 34), back), "");
  TESS_CHECK(back.write_lsn == s.write_lsn && back.flush_lsn == s.flush_lsn, "");
  TESS_CHECK(back.apply_lsn == 0 && back.now_us == -1 && back.reply, "");
  TESS_CHECK(!tessera::decode_standby_status(std::span<const unsigned char>(out, 33), back),
             "short");

  // Too small a buffer: nothing is written.
  unsigned char small[33];
  // Only this byte is given a value, as it is the only one read back. A return of 0 is how the
  // encoder reports that the 33 bytes do not suffice.
  small[0] = '#';
  TESS_CHECK(tessera::encode_standby_status(s, std::span<unsigned char>(small)) == 0, "");
  TESS_CHECK(small[0] == '#', "untouched");
}

TESS_NATIVE_TEST(replication_wire_timing) {
  // 2000-01-01 00:00:01 UTC.
  TESS_CHECK(tessera::repl_time_to_pg_us(ReplTime{946'684'801, 0}) == 1'000'000, "");

  // An interval is due once `now` has reached `since` plus `interval`; the exact moment counts.
  struct Due {
    ReplTime now, since, interval;
    bool due;
  };
  // In the carry rows 5.6 s plus 5.4 s makes 11 s: due at 11.0, not yet one microsecond earlier.
  // An interval of zero is due at once.
  const Due due[] = {
      {{10, 0}, {0, 0}, {10, 0}, true},
      {{9, 999'999}, {0, 0}, {10, 0}, false},
      // Microseconds carried into the seconds.
      {{11, 0}, {5, 600'000}, {5, 400'000}, true},
      {{10, 999'999}, {5, 600'000}, {5, 400'000}, false},
      {{0, 0}, {0, 0}, {0, 0}, true},
  };
  for (const Due& d : due) {
    TESS_CHECK(tessera::repl_time_due(d.now, d.since, d.interval) == d.due,
               std::to_string(d.now.sec) + "." + std::to_string(d.now.usec));
  }

  // The difference is -100 microseconds, held as -1 s plus 999900. The sign sits in `sec` alone,
  // and `usec` stays between 0 and 999999.
  const ReplTime t = tessera::repl_time_sub(ReplTime{10, 100}, ReplTime{10, 200});
  TESS_CHECK(t.sec == -1 && t.usec == 999'900, "negative remainder");
  const ReplTime u = tessera::repl_time_sub(ReplTime{12, 0}, ReplTime{10, 500'000});
  TESS_CHECK(u.sec == 1 && u.usec == 500'000, "borrow");

  struct Interval {
    double seconds;
    bool ok;
    std::int64_t sec, usec;
  };
  // Half a microsecond above 2 s does not add one. 1e12 seconds is accepted and 1e13 is not, so
  // the limit lies between them. NaN and 1e300 have to be refused before any conversion, as
  // turning such a double into an integer is undefined in C++.
  const Interval intervals[] = {
      {1.0, true, 1, 0},
      {10.5, true, 10, 500'000},
      {2.0000005, true, 2, 0},
      {1e12, true, 1'000'000'000'000, 0},
      {1e13, false, 0, 0},
      {-1.0, false, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
      {1e300, false, 0, 0},
  };
  for (const Interval& i : intervals) {
    // No row yields -7, so the failure branch below can tell that a refused interval left `out`
    // unwritten.
    ReplTime out{-7, -7};
    const bool ok = tessera::repl_interval_from_seconds(i.seconds, out);
    TESS_CHECK(ok == i.ok, std::to_string(i.seconds));
    if (ok) {
      TESS_CHECK(out.sec == i.sec && out.usec == i.usec, std::to_string(i.seconds));
    } else {
      TESS_CHECK(out.sec == -7 && out.usec == -7, std::to_string(i.seconds));
    }
  }
}

}  // namespace
