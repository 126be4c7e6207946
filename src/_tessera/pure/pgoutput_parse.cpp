// The payloads of the logical replication protocol: a pure core.
#include "pure/pgoutput_parse.hpp"

namespace tessera {

namespace {

// Reads big-endian fields from the front of a payload; the first failure sticks, and
// later reads give zeros, so a parse reads on and checks once at the end of a part.
class Reader {
 public:
  explicit Reader(std::string_view payload) noexcept : data_(payload) {}

  bool ok() const noexcept { return error_ == PgoError::None; }
  PgoError error() const noexcept { return error_; }
  std::size_t pos() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  // No read moves pos_ past the size, so substr cannot throw here, which matters in a noexcept
  // function.
  std::string_view rest() const noexcept { return data_.substr(pos_); }

  // Keeps the first error only, so a later complaint caused by the zeros of a failed read cannot
  // hide the real cause.
  void fail(PgoError e) noexcept {
    if (error_ == PgoError::None) error_ = e;
  }

  // Shifts in one byte at a time, most significant first: bytes 01 02 give 258. A read that does
  // not fit leaves pos_ at the start of the field, which is the offset parse_pgoutput then
  // reports. The subtraction cannot wrap because pos_ never exceeds the size.
  std::uint64_t be(std::size_t n) noexcept {
    if (!ok()) return 0;
    if (data_.size() - pos_ < n) {
      fail(PgoError::Truncated);
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(be(4)); }
  std::int32_t i32() noexcept { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() noexcept { return be(8); }
  std::int64_t i64() noexcept { return static_cast<std::int64_t>(be(8)); }

  // A NUL-terminated string, without its NUL.
  std::string_view cstring() noexcept {
    if (!ok()) return {};
    // The search may run to the end of the payload, so a missing NUL is noticed only there; pos_
    // still stays at the start of the string.
    const std::size_t end = data_.find('\0', pos_);
    if (end == std::string_view::npos) {
      fail(PgoError::Unterminated);
      return {};
    }
    std::string_view s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }

  std::string_view bytes(std::size_t n) noexcept {
    if (!ok()) return {};
    if (data_.size() - pos_ < n) {
      fail(PgoError::Truncated);
      return {};
    }
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // A length-prefixed part: Int32 length, then that many bytes.
  std::string_view counted() noexcept {
    const std::int32_t n = i32();
    if (!ok()) return {};
    // The sign has to be tested before the cast to size_t, which would turn -1 into a huge length.
    // By now the four length bytes are consumed, so the error offset is just after them.
    if (n < 0) {
      fail(PgoError::BadLength);
      return {};
    }
    return bytes(static_cast<std::size_t>(n));
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  PgoError error_ = PgoError::None;
};

// Checks a TupleData part and records where its values are.
void read_tuple(Reader& r, PgoTuple& t) noexcept {
  // On a failed reader the count is 0, the loop does not run and the data is empty, so callers may
  // call this without checking first.
  t.count = r.u16();
  const std::size_t start = r.pos();
  const std::string_view all = r.rest();
  // The test of ok() ends the walk at the first failure instead of spinning through up to 65535
  // values that are not there.
  for (std::uint16_t i = 0; i < t.count && r.ok(); ++i) {
    switch (r.u8()) {
      // These two markers stand alone, with no length or bytes after them.
      case 'n':
      case 'u':
        break;
      case 't':
      case 'b':
        r.counted();
        break;
      default:
        // A marker read past the end yields 0 and lands here too; it keeps its Truncated error.
        if (r.ok()) r.fail(PgoError::BadTupleKind);
    }
  }
  // The slice begins after the count and covers the markers, lengths and bytes of the values, the
  // layout pgoutput_next_value reads. It is left empty after a failure, so a half-checked tuple is
  // not handed on.
  t.data = all.substr(0, r.ok() ? r.pos() - start : 0);
}

// The transaction id that the change, schema and Message kinds carry inside a stream.
void read_stream_xid(Reader& r, bool in_stream, PgoMessage& m) noexcept {
  // Outside a stream the id is not in the payload, so reading it would shift every later field by
  // four bytes. A wrong in_stream therefore misreads the message.
  if (!in_stream) return;
  m.xid = r.u32();
  m.has_xid = true;
}

// The fields shared by Prepare, CommitPrepared and StreamPrepare (after the kind).
void read_two_phase_end(Reader& r, PgoMessage& m) noexcept {
  m.flags = r.u8();
  m.lsn = r.u64();
  m.end_lsn = r.u64();
  m.timestamp = r.i64();
  m.xid = r.u32();
  m.has_xid = true;
  m.name = r.cstring();
}

// The order of the reads is the wire layout, so statements cannot be swapped even where they look
// independent. Most cases read on without checking, as the Reader keeps the first failure and
// parse_pgoutput tests it at the end. Kind bytes are case-sensitive: 'B' and 'b', 'C' and 'c', 'R'
// and 'r', 'P' and 'p' are different messages.
void parse_body(Reader& r, char kind, bool in_stream, PgoMessage& m) noexcept {
  switch (kind) {
    case 'B':
      m.kind = PgoKind::Begin;
      m.lsn = r.u64();
      m.timestamp = r.i64();
      m.xid = r.u32();
      m.has_xid = true;
      return;
    case 'C':
      m.kind = PgoKind::Commit;
      m.flags = r.u8();
      m.lsn = r.u64();
      m.end_lsn = r.u64();
      m.timestamp = r.i64();
      return;
    case 'O':
      m.kind = PgoKind::Origin;
      m.lsn = r.u64();
      m.name = r.cstring();
      return;
    case 'R':
      m.kind = PgoKind::Relation;
      read_stream_xid(r, in_stream, m);
      m.oid = r.u32();
      m.schema = r.cstring();
      m.name = r.cstring();
      m.flags = r.u8();
      m.column_count = r.u16();
      {
        const std::size_t start = r.pos();
        const std::string_view all = r.rest();
        // Walks the columns only to check them and find their end; the slice kept below is decoded
        // later, one column at a time, by pgoutput_next_column, which must read the same four
        // fields in the same order.
        for (std::uint16_t i = 0; i < m.column_count && r.ok(); ++i) {
          r.u8();
          r.cstring();
          r.u32();
          r.u32();
        }
        m.columns = all.substr(0, r.ok() ? r.pos() - start : 0);
      }
      return;
    case 'Y':
      m.kind = PgoKind::Type;
      read_stream_xid(r, in_stream, m);
      m.oid = r.u32();
      m.schema = r.cstring();
      m.name = r.cstring();
      return;
    case 'I':
      m.kind = PgoKind::Insert;
      read_stream_xid(r, in_stream, m);
      m.oid = r.u32();
      // When the marker itself is missing, u8 gives 0 and ok() is false, so control falls through
      // to read_tuple, which then reads nothing.
      if (r.u8() != 'N' && r.ok()) {
        r.fail(PgoError::BadTupleKind);
        return;
      }
      read_tuple(r, m.new_tuple);
      return;
    case 'U':
    case 'D': {
      m.kind = kind == 'U' ? PgoKind::Update : PgoKind::Delete;
      read_stream_xid(r, in_stream, m);
      m.oid = r.u32();
      const char part = static_cast<char>(r.u8());
      if (!r.ok()) return;
      // An Update may start with an old row, marked 'K' or 'O', before its 'N' row; old_kind
      // records which marker came.
      if (part == 'K' || part == 'O') {
        m.old_kind = part;
        read_tuple(r, m.old_tuple);
        // A Delete ends with its old row, whereas an Update must go on to an 'N' marker and the
        // new row.
        if (kind == 'D') return;
        if (r.u8() != 'N' && r.ok()) r.fail(PgoError::BadTupleKind);
      } else if (kind == 'D' || part != 'N') {
        // A Delete always names its old row; an Update's parts come in this order.
        r.fail(PgoError::BadTupleKind);
      }
      // After a wrong marker this still runs, but the failed reader leaves the new tuple with
      // count 0 and no data.
      read_tuple(r, m.new_tuple);
      return;
    }
    case 'T': {
      m.kind = PgoKind::Truncate;
      read_stream_xid(r, in_stream, m);
      m.relation_count = r.u32();
      m.flags = r.u8();
      if (!r.ok()) return;
      // Dividing what is left avoids multiplying an unchecked count: where size_t has 32 bits,
      // 2^30 ids times 4 would wrap to 0 and pass. With 10 bytes left, 2 ids fit and 3 are
      // refused.
      if (m.relation_count > r.rest().size() / 4) {
        r.fail(PgoError::Truncated);
        return;
      }
      m.relation_ids = r.bytes(static_cast<std::size_t>(m.relation_count) * 4);
      return;
    }
    case 'M':
      m.kind = PgoKind::Message;
      read_stream_xid(r, in_stream, m);
      m.flags = r.u8();
      m.lsn = r.u64();
      m.name = r.cstring();
      m.content = r.counted();
      return;
    case 'S':
      m.kind = PgoKind::StreamStart;
      m.xid = r.u32();
      m.has_xid = true;
      m.flags = r.u8();
      return;
    case 'E':
      m.kind = PgoKind::StreamStop;
      return;
    case 'c':
      m.kind = PgoKind::StreamCommit;
      m.xid = r.u32();
      m.has_xid = true;
      m.flags = r.u8();
      m.lsn = r.u64();
      m.end_lsn = r.u64();
      m.timestamp = r.i64();
      return;
    case 'A':
      m.kind = PgoKind::StreamAbort;
      m.xid = r.u32();
      m.has_xid = true;
      m.subxid = r.u32();
      return;
    case 'b':
      m.kind = PgoKind::BeginPrepare;
      m.lsn = r.u64();
      m.end_lsn = r.u64();
      m.timestamp = r.i64();
      m.xid = r.u32();
      m.has_xid = true;
      m.name = r.cstring();
      return;
    case 'P':
      m.kind = PgoKind::Prepare;
      read_two_phase_end(r, m);
      return;
    case 'K':
      m.kind = PgoKind::CommitPrepared;
      read_two_phase_end(r, m);
      return;
    case 'r':
      m.kind = PgoKind::RollbackPrepared;
      m.flags = r.u8();
      m.lsn = r.u64();
      m.end_lsn = r.u64();
      m.timestamp = r.i64();
      m.timestamp2 = r.i64();
      m.xid = r.u32();
      m.has_xid = true;
      m.name = r.cstring();
      return;
    case 'p':
      m.kind = PgoKind::StreamPrepare;
      read_two_phase_end(r, m);
      return;
    default:
      r.fail(PgoError::UnknownKind);
      return;
  }
}

}  // namespace

const char* pgoutput_error_text(PgoError error) noexcept {
  switch (error) {
    case PgoError::None:
      return "no error";
    case PgoError::Empty:
      return "empty payload";
    case PgoError::UnknownKind:
      return "unknown message kind";
    case PgoError::Truncated:
      return "payload ends inside a field";
    case PgoError::Unterminated:
      return "string without its terminator";
    case PgoError::BadTupleKind:
      return "unknown tuple or value marker";
    case PgoError::BadLength:
      return "negative length";
    case PgoError::TrailingBytes:
      return "bytes after the last field";
  }
  // Reached only by a value outside the cases above; with no default label, a compiler can warn
  // when a new PgoError has no text.
  return "malformed payload";
}

// Resets the result, reads the kind byte, lets parse_body fill the fields and then judges the
// whole payload once. On an error the fields read before it may already be set in the output, so
// callers should use it only when None is returned.
PgoError parse_pgoutput(std::string_view payload, bool in_stream, PgoMessage& out,
                        std::size_t& error_offset) noexcept {
  out = PgoMessage{};
  error_offset = 0;
  if (payload.empty()) return PgoError::Empty;
  Reader r(payload);
  const char kind = static_cast<char>(r.u8());
  parse_body(r, kind, in_stream, out);
  // A payload longer than its fields is as wrong as a short one: the server and this
  // parser would disagree on what it holds.
  if (r.ok() && !r.at_end()) r.fail(PgoError::TrailingBytes);
  if (!r.ok()) {
    // An unknown kind is reported at offset 0, where its byte is, although the reader has moved
    // past it. For a field that did not fit the offset is its start, for a bad marker it is one
    // past the marker, and for trailing bytes it is the first extra one.
    error_offset = r.error() == PgoError::UnknownKind ? 0 : r.pos();
    return r.error();
  }
  return PgoError::None;
}

// Takes one value off the front of the slice and advances the caller's view, so calling it once
// per counted value walks a tuple. An 'n' marker, an unknown one or an empty view gives the
// default PgoValue.
PgoValue pgoutput_next_value(std::string_view& rest) noexcept {
  PgoValue v;
  if (rest.empty()) return v;
  const char marker = rest[0];
  rest.remove_prefix(1);
  switch (marker) {
    case 'u':
      v.kind = PgoValueKind::Unchanged;
      return v;
    case 't':
    case 'b': {
      v.kind = marker == 't' ? PgoValueKind::Text : PgoValueKind::Binary;
      // A fresh value is returned so that the kind set just above does not escape without its
      // data; the marker is already consumed.
      if (rest.size() < 4) return PgoValue{};
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(rest[i]);
      rest.remove_prefix(4);
      // Clamping keeps remove_prefix within the view, as removing more than its size is undefined.
      // A length of 5 with 3 bytes left gives those 3 and empties the view.
      if (n > rest.size()) n = static_cast<std::uint32_t>(rest.size());
      v.data = rest.substr(0, n);
      rest.remove_prefix(n);
      return v;
    }
    default:
      return v;
  }
}

PgoColumn pgoutput_next_column(std::string_view& rest) noexcept {
  PgoColumn c;
  Reader r(rest);
  c.flags = r.u8();
  c.name = r.cstring();
  c.type_oid = r.u32();
  c.type_modifier = r.i32();
  // On a failed read the whole view is dropped, so a caller looping until it is empty still ends;
  // the fields that could not be read are zero or empty.
  rest.remove_prefix(r.ok() ? r.pos() : rest.size());
  return c;
}

std::uint32_t pgoutput_relation_id(const PgoMessage& m, std::uint32_t index) noexcept {
  // The index is widened before the multiplication, so with a 64-bit size_t the offset cannot
  // wrap. Index 2 reads bytes 8 to 11, most significant first; an index outside the list gives 0.
  const std::size_t at = static_cast<std::size_t>(index) * 4;
  if (index >= m.relation_count || at + 4 > m.relation_ids.size()) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(m.relation_ids[at + i]);
  return v;
}

}  // namespace tessera
