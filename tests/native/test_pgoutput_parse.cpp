// Logical replication payloads: every message kind, tuples, stream ids, malformed shapes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "pure/pgoutput_parse.hpp"

namespace {

using tessera::PgoError;
using tessera::PgoKind;
using tessera::PgoMessage;
using tessera::PgoValueKind;
using tessera::native_tests::quoted;

using namespace std::string_view_literals;

// Payloads written field by field, as the server writes them.
struct Payload {
  // Each method appends here and returns the same object, so a chain on a temporary can end in
  // `.s`. The string must be copied out in that same expression, since the temporary dies at its
  // end.
  std::string s;
  Payload& byte(char c) {
    s.push_back(c);
    return *this;
  }
  // Writes the low `n` bytes of `v`, highest first: be(501, 4) is 0x1f5 and gives 00 00 01 f5.
  // Higher bytes that do not fit are dropped silently, which lets a negative number cast to
  // unsigned go out as its two's complement.
  Payload& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Payload& u16(std::uint64_t v) { return be(v, 2); }
  Payload& u32(std::uint64_t v) { return be(v, 4); }
  Payload& u64(std::uint64_t v) { return be(v, 8); }
  // The terminating zero is what ends the field, so str("") still adds one byte.
  Payload& str(std::string_view v) {
    s.append(v);
    s.push_back('\0');
    return *this;
  }
  // Only 't' and 'b' carry a length and data; for other markers the byte stands alone and `v` is
  // ignored. value('t', "42") gives seven bytes: the marker, 00 00 00 02, then the two digits.
  Payload& value(char marker, std::string_view v = {}) {
    s.push_back(marker);
    if (marker == 't' || marker == 'b') {
      u32(v.size());
      s.append(v);
    }
    return *this;
  }
};

// Parses a copy that lives exactly as long on the heap, so a read past its end is seen
// by the sanitizer.
PgoError parse(const std::string& payload, bool in_stream, PgoMessage& m, std::size_t& offset,
               std::vector<char>& heap) {
  // The caller owns `heap` because views left in `m` can point into it after this returns. Another
  // call with the same vector overwrites those bytes, so whatever is needed from `m` has to be
  // checked first.
  heap.assign(payload.begin(), payload.end());
  return tessera::parse_pgoutput(std::string_view(heap.data(), heap.size()), in_stream, m, offset);
}

// Decodes a tuple into owned strings that can be compared with a table. Each pgoutput_next_value
// call takes one value off the front of `rest`, and the loop is driven by `count` rather than by
// the data running out. A tuple with a count of zero gives an empty vector, which is how the
// tables express an absent tuple. Meant for tuples from a successful parse.
std::vector<std::pair<PgoValueKind, std::string>> values(tessera::PgoTuple t) {
  std::vector<std::pair<PgoValueKind, std::string>> out;
  std::string_view rest = t.data;
  for (std::uint16_t i = 0; i < t.count; ++i) {
    const tessera::PgoValue v = tessera::pgoutput_next_value(rest);
    out.emplace_back(v.kind, std::string(v.data));
  }
  return out;
}

// The low bytes all differ, so a swapped or shifted byte changes the result.
constexpr std::uint64_t lsn = 0x00000001'0203'0405ULL;
constexpr std::uint64_t end = 0xffeeddcc'bbaa'9988ULL;  // top bit set: unsigned throughout

TESS_NATIVE_TEST(pgoutput_transaction_kinds) {
  // Fields that a kind does not carry are listed as 0 or "", and are compared like the rest.
  struct Case {
    std::string payload;
    PgoKind kind;
    std::uint64_t lsn, end_lsn;
    std::int64_t ts, ts2;
    std::uint32_t xid;
    std::string name;
  };
  const Case cases[] = {
      {Payload().byte('B').u64(lsn).u64(1'000'000).u32(77).s, PgoKind::Begin, lsn, 0, 1'000'000, 0,
       77, ""},
      {Payload().byte('C').byte(0).u64(lsn).u64(end).u64(static_cast<std::uint64_t>(-5)).s,
       PgoKind::Commit, lsn, end, -5, 0, 0, ""},
      {Payload().byte('O').u64(lsn).str("upstream").s, PgoKind::Origin, lsn, 0, 0, 0, 0,
       "upstream"},
      {Payload().byte('b').u64(lsn).u64(end).u64(3).u32(9).str("gid-1").s, PgoKind::BeginPrepare,
       lsn, end, 3, 0, 9, "gid-1"},
      {Payload().byte('P').byte(0).u64(lsn).u64(end).u64(3).u32(9).str("gid-1").s, PgoKind::Prepare,
       lsn, end, 3, 0, 9, "gid-1"},
      {Payload().byte('K').byte(0).u64(lsn).u64(end).u64(4).u32(9).str("g").s,
       PgoKind::CommitPrepared, lsn, end, 4, 0, 9, "g"},
      {Payload().byte('r').byte(0).u64(lsn).u64(end).u64(3).u64(8).u32(9).str("").s,
       PgoKind::RollbackPrepared, lsn, end, 3, 8, 9, ""},
      {Payload().byte('p').byte(0).u64(lsn).u64(end).u64(3).u32(9).str("s").s,
       PgoKind::StreamPrepare, lsn, end, 3, 0, 9, "s"},
      {Payload().byte('c').u32(12).byte(0).u64(lsn).u64(end).u64(6).s, PgoKind::StreamCommit, lsn,
       end, 6, 0, 12, ""},
  };
  for (const Case& c : cases) {
    // A fresh message per case, so a field the kind does not set is seen at its default: Begin,
    // for one, must leave `end_lsn` and `timestamp2` at 0.
    PgoMessage m;
    std::size_t offset = 0;
    std::vector<char> heap;
    TESS_CHECK(parse(c.payload, false, m, offset, heap) == PgoError::None, quoted(c.payload));
    TESS_CHECK(m.kind == c.kind, quoted(c.payload));
    TESS_CHECK(m.lsn == c.lsn && m.end_lsn == c.end_lsn, quoted(c.payload));
    TESS_CHECK(m.timestamp == c.ts && m.timestamp2 == c.ts2, quoted(c.payload));
    TESS_CHECK(m.xid == c.xid, quoted(c.payload));
    TESS_CHECK_EQ(std::string(m.name), c.name, quoted(c.payload));
    // One byte short of each is a truncated payload, never a shorter message.
    const std::string cut = c.payload.substr(0, c.payload.size() - 1);
    // Which error comes back depends on the last field. Begin is 21 bytes, and cutting one leaves
    // three of the four bytes of its xid: Truncated. A payload that ends in a string loses its
    // terminating zero instead: Unterminated.
    const PgoError e = parse(cut, false, m, offset, heap);
    TESS_CHECK(e == PgoError::Truncated || e == PgoError::Unterminated, quoted(cut));
    // The parser has to consume the payload exactly; one extra byte is an error, not something to
    // skip.
    TESS_CHECK(parse(c.payload + "x", false, m, offset, heap) == PgoError::TrailingBytes,
               quoted(c.payload));
  }
}

TESS_NATIVE_TEST(pgoutput_relation_and_type) {
  // The OID, schema, name, one flag byte and column count come first, then for each column a flag
  // byte, name, type OID and type modifier. The first modifier goes out as ff ff ff ff and must
  // come back as the signed value -1.
  const std::string rel = Payload()
                              .byte('R')
                              .u32(16384)
                              .str("")
                              .str("items")
                              .byte('f')
                              .u16(2)
                              .byte(1)
                              .str("id")
                              .u32(23)
                              .u32(static_cast<std::uint32_t>(-1))
                              .byte(0)
                              .str("v")
                              .u32(1043)
                              .u32(14)
                              .s;
  PgoMessage m;
  std::size_t offset = 0;
  std::vector<char> heap;
  TESS_CHECK(parse(rel, false, m, offset, heap) == PgoError::None, quoted(rel));
  TESS_CHECK(m.kind == PgoKind::Relation && m.oid == 16384 && m.flags == 'f', "");
  TESS_CHECK(m.schema.empty() && m.name == "items" && m.column_count == 2, "");
  TESS_CHECK(!m.has_xid, "outside a stream");
  // Each pgoutput_next_column call moves `rest` past one column, so the two calls must stay in
  // this order, and nothing may remain after the second.
  std::string_view rest = m.columns;
  const tessera::PgoColumn a = tessera::pgoutput_next_column(rest);
  const tessera::PgoColumn b = tessera::pgoutput_next_column(rest);
  TESS_CHECK(a.flags == 1 && a.name == "id" && a.type_oid == 23 && a.type_modifier == -1, "");
  TESS_CHECK(b.flags == 0 && b.name == "v" && b.type_oid == 1043 && b.type_modifier == 14, "");
  TESS_CHECK(rest.empty(), "columns consumed");

  // Inside a stream the same message carries the transaction id first: read without
  // it, the id would be taken for the relation OID.
  const std::string streamed = "R" + Payload().u32(501).s + rel.substr(1);
  TESS_CHECK(parse(streamed, true, m, offset, heap) == PgoError::None, quoted(streamed));
  TESS_CHECK(m.has_xid && m.xid == 501 && m.oid == 16384 && m.name == "items", "");
  // Here the OID is taken for the transaction id and every later field shifts by four bytes: the
  // schema reads as "ms", the name as "f", and the column count as 01 69, or 361, far more than
  // the payload holds. The check asks for an error without naming which.
  TESS_CHECK(parse(rel, true, m, offset, heap) != PgoError::None, "stream id missing");

  const std::string type = Payload().byte('Y').u32(70000).str("public").str("mood").s;
  TESS_CHECK(parse(type, false, m, offset, heap) == PgoError::None, quoted(type));
  TESS_CHECK(m.kind == PgoKind::Type && m.oid == 70000 && m.schema == "public" && m.name == "mood",
             "");
}

TESS_NATIVE_TEST(pgoutput_changes) {
  using V = std::vector<std::pair<PgoValueKind, std::string>>;
  // One value of each kind, so a single tuple covers all four markers. The binary value needs the
  // `sv` suffix: as a plain C string it would end at its first byte.
  const std::string tuple =
      Payload().u16(4).value('t', "42").value('n').value('u').value('b', "\x00\x01"sv).s;
  const V expected = {{PgoValueKind::Text, "42"},
                      {PgoValueKind::Null, ""},
                      {PgoValueKind::Unchanged, ""},
                      {PgoValueKind::Binary, std::string("\x00\x01", 2)}};
  const std::string key = Payload().u16(1).value('t', "").s;  // an empty text, not a NULL
  // `old_kind` is the marker in front of the old tuple, or 0 when the message has none.
  struct Case {
    std::string payload;
    PgoKind kind;
    char old_kind;
    V old_values, new_values;
  };
  // The two Update cases with an old tuple give different contents to the old and new sides, so
  // storing one in the place of the other fails the comparison.
  const Case cases[] = {
      {"I" + Payload().u32(7).s + "N" + tuple, PgoKind::Insert, 0, {}, expected},
      {"U" + Payload().u32(7).s + "N" + tuple, PgoKind::Update, 0, {}, expected},
      {"U" + Payload().u32(7).s + "K" + key + "N" + tuple,
       PgoKind::Update,
       'K',
       {{PgoValueKind::Text, ""}},
       expected},
      {"U" + Payload().u32(7).s + "O" + tuple + "N" + key,
       PgoKind::Update,
       'O',
       expected,
       {{PgoValueKind::Text, ""}}},
      {"D" + Payload().u32(7).s + "K" + key, PgoKind::Delete, 'K', {{PgoValueKind::Text, ""}}, {}},
      {"D" + Payload().u32(7).s + "O" + tuple, PgoKind::Delete, 'O', expected, {}},
  };
  for (const Case& c : cases) {
    PgoMessage m;
    std::size_t offset = 0;
    std::vector<char> heap;
    TESS_CHECK(parse(c.payload, false, m, offset, heap) == PgoError::None, quoted(c.payload));
    TESS_CHECK(m.kind == c.kind && m.oid == 7 && m.old_kind == c.old_kind, quoted(c.payload));
    // Both tuples are read before the prefix loop below, which parses again into the same `m` and
    // `heap`.
    TESS_CHECK(values(m.old_tuple) == c.old_values, quoted(c.payload));
    TESS_CHECK(values(m.new_tuple) == c.new_values, quoted(c.payload));
    // Every shorter prefix fails: no cut lands on a message that looks whole.
    for (std::size_t n = 1; n < c.payload.size(); ++n) {
      const std::string cut = c.payload.substr(0, n);
      TESS_CHECK(parse(cut, false, m, offset, heap) != PgoError::None, quoted(cut));
      // Even on failure the reported offset stays within the bytes given; it may equal their
      // length.
      TESS_CHECK(offset <= n, quoted(cut));
    }
  }

  // The relation count precedes the flag byte, and the OIDs come last.
  const std::string trunc = Payload().byte('T').u32(3).byte(3).u32(10).u32(11).u32(12).s;
  PgoMessage m;
  std::size_t offset = 0;
  std::vector<char> heap;
  TESS_CHECK(parse(trunc, false, m, offset, heap) == PgoError::None, quoted(trunc));
  TESS_CHECK(m.kind == PgoKind::Truncate && m.flags == 3 && m.relation_count == 3, "");
  // Indexes count from zero, so these are the first and the last of the three OIDs.
  TESS_CHECK(tessera::pgoutput_relation_id(m, 0) == 10 && tessera::pgoutput_relation_id(m, 2) == 12,
             "");
  // A count larger than the OIDs present, even one that would overflow a size.
  const std::string huge = Payload().byte('T').u32(0xffffffffULL).byte(0).u32(10).s;
  // Four bytes for each of 0xffffffff relations is 17179869180, which wraps to 4294967292 in 32
  // bits. The count has to be rejected against the bytes actually left.
  TESS_CHECK(parse(huge, false, m, offset, heap) == PgoError::Truncated, quoted(huge));

  // The content is bounded by its length field, not by a terminator: the 3 counts the zero in the
  // middle, and the explicit size keeps std::string from stopping there.
  const std::string message =
      Payload().byte('M').byte(1).u64(lsn).str("outbox").u32(3).s + std::string("a\0b", 3);
  TESS_CHECK(parse(message, false, m, offset, heap) == PgoError::None, quoted(message));
  TESS_CHECK(m.kind == PgoKind::Message && m.flags == 1 && m.lsn == lsn && m.name == "outbox", "");
  TESS_CHECK_EQ(std::string(m.content), std::string("a\0b", 3), "content with a NUL");

  const std::string start = Payload().byte('S').u32(99).byte(1).s;
  TESS_CHECK(parse(start, false, m, offset, heap) == PgoError::None, "");
  TESS_CHECK(m.kind == PgoKind::StreamStart && m.xid == 99 && m.flags == 1, "");
  // Stream stop is a lone byte: even with `in_stream` set, no transaction id is expected after it.
  TESS_CHECK(parse("E", true, m, offset, heap) == PgoError::None && m.kind == PgoKind::StreamStop,
             "");
  // With `in_stream` set, the two ids are still just the message's own `xid` and `subxid`; no
  // further stream id goes in front of them.
  const std::string abort = Payload().byte('A').u32(99).u32(100).s;
  TESS_CHECK(parse(abort, true, m, offset, heap) == PgoError::None, "");
  TESS_CHECK(m.kind == PgoKind::StreamAbort && m.xid == 99 && m.subxid == 100, "");
}

TESS_NATIVE_TEST(pgoutput_malformed) {
  // `offset` is the position the parser must report along with the error.
  struct Row {
    std::string payload;
    PgoError error;
    std::size_t offset;
  };
  // An unknown kind is reported at 0, but a bad marker inside a tuple at the byte after it: in the
  // "X" row the marker is at index 5 and the offset is 6. A missing or unterminated field is
  // reported where it starts, so the origin name gives 1 + 8 = 9. A bad length is reported just
  // past its four bytes: 1 + 4 + 1 + 2 + 1 + 4 = 13. A length with the top bit set is BadLength,
  // while one that is merely too long is Truncated.
  const Row rows[] = {
      {"", PgoError::Empty, 0},
      {"Z", PgoError::UnknownKind, 0},
      {std::string("\0", 1), PgoError::UnknownKind, 0},
      {"B", PgoError::Truncated, 1},
      {"O" + Payload().u64(lsn).s + "name", PgoError::Unterminated, 9},
      {"I" + Payload().u32(7).s + "X", PgoError::BadTupleKind, 6},
      {"I" + Payload().u32(7).s + "N" + Payload().u16(1).s + "q", PgoError::BadTupleKind, 9},
      {"I" + Payload().u32(7).s + "N" + Payload().u16(1).s + "t" + Payload().u32(0x80000000ULL).s,
       PgoError::BadLength, 13},
      // A length past the end of the payload.
      {"I" + Payload().u32(7).s + "N" + Payload().u16(1).s + "t" + Payload().u32(5).s + "abc",
       PgoError::Truncated, 13},
      // More values announced than sent.
      {"I" + Payload().u32(7).s + "N" + Payload().u16(2).s + "n", PgoError::Truncated, 9},
      {"D" + Payload().u32(7).s + "N" + Payload().u16(0).s, PgoError::BadTupleKind, 6},
      {"U" + Payload().u32(7).s + "K" + Payload().u16(0).s + "K" + Payload().u16(0).s,
       PgoError::BadTupleKind, 9},
      {"M" + Payload().byte(0).u64(lsn).s + "p" + std::string("\0", 1) +
           Payload().u32(0xffffffffULL).s,
       PgoError::BadLength, 16},
      {"E" + std::string("\0", 1), PgoError::TrailingBytes, 1},
  };
  for (const Row& row : rows) {
    PgoMessage m;
    // No row expects 99, so a parser that fails without setting the offset is caught.
    std::size_t offset = 99;
    std::vector<char> heap;
    TESS_CHECK(parse(row.payload, false, m, offset, heap) == row.error, quoted(row.payload));
    TESS_CHECK_EQ(offset, row.offset, quoted(row.payload));
  }
}

}  // namespace
