// The payloads of the logical replication protocol (the pgoutput plugin's messages,
// versions 1 to 3): a pure core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera {

enum class PgoKind : unsigned char {
  Begin,             // 'B'
  Commit,            // 'C'
  Origin,            // 'O'
  Relation,          // 'R'
  Type,              // 'Y'
  Insert,            // 'I'
  Update,            // 'U'
  Delete,            // 'D'
  Truncate,          // 'T'
  Message,           // 'M'
  StreamStart,       // 'S'
  StreamStop,        // 'E'
  StreamCommit,      // 'c'
  StreamAbort,       // 'A'
  BeginPrepare,      // 'b'
  Prepare,           // 'P'
  CommitPrepared,    // 'K'
  RollbackPrepared,  // 'r'
  StreamPrepare,     // 'p'
};

enum class PgoError : unsigned char {
  None,
  Empty,          // no byte at all
  UnknownKind,    // a first byte that names no message
  Truncated,      // the payload ends inside a field
  Unterminated,   // a string without its terminating NUL
  BadTupleKind,   // a tuple part or a column value marked with an unknown byte
  BadLength,      // a negative length of a value or a message content
  TrailingBytes,  // bytes left after the last field
};

// The one-line description of an error, for the message raised to the user.
const char* pgoutput_error_text(PgoError error) noexcept;

// How one column value of a tuple arrived.
enum class PgoValueKind : unsigned char { Null, Unchanged, Text, Binary };

struct PgoValue {
  PgoValueKind kind = PgoValueKind::Null;
  std::string_view data;  // Text and Binary: the value's bytes
};

// One column of a Relation message.
struct PgoColumn {
  std::uint8_t flags = 0;  // 1: part of the replica identity key
  std::string_view name;
  std::uint32_t type_oid = 0;
  std::int32_t type_modifier = 0;
};

// A tuple part, validated: `count` values whose encoding starts at `data`. Read them
// one at a time with pgoutput_next_value.
struct PgoTuple {
  std::uint16_t count = 0;
  std::string_view data;
};

// One payload, parsed. Only the fields of `kind` are meaningful; views point into the
// parsed payload. Every part has been checked against the payload's bounds, so the
// readers below cannot fail on what parse_pgoutput accepted.
struct PgoMessage {
  PgoKind kind = PgoKind::Begin;
  // Begin: final LSN; Commit, StreamCommit, CommitPrepared: commit LSN; Origin: the
  // origin's commit LSN; Message: its LSN; BeginPrepare, Prepare, StreamPrepare: the
  // prepare LSN; RollbackPrepared: the prepared transaction's end LSN.
  std::uint64_t lsn = 0;
  // Commit, StreamCommit, the two-phase messages: the end LSN of the transaction
  // (RollbackPrepared: of the rollback).
  std::uint64_t end_lsn = 0;
  // Commit, prepare or first timestamp, microseconds since 2000-01-01 UTC;
  // RollbackPrepared: the prepare time, its rollback time in `timestamp2`.
  std::int64_t timestamp = 0;
  std::int64_t timestamp2 = 0;
  // The transaction; for the change, schema and Message kinds only inside a stream
  // (`has_xid`).
  std::uint32_t xid = 0;
  bool has_xid = false;
  std::uint32_t subxid = 0;  // StreamAbort
  // Commit and two-phase flags; Message: 1 when transactional; Truncate: 1 CASCADE,
  // 2 RESTART IDENTITY; StreamStart: 1 for the first segment; Relation: the replica
  // identity byte.
  std::uint8_t flags = 0;
  std::uint32_t oid = 0;     // the relation of Relation and the changes; Type's type
  std::string_view schema;   // Relation, Type (empty for pg_catalog)
  std::string_view name;     // Relation, Type, Origin; Message: the prefix; two-phase: the GID
  std::string_view content;  // Message
  // Relation: its columns, read with pgoutput_next_column.
  std::uint16_t column_count = 0;
  std::string_view columns;
  // Truncate: the relation OIDs, four bytes each.
  std::uint32_t relation_count = 0;
  std::string_view relation_ids;
  // Update and Delete: 'K' (key columns), 'O' (whole old row) or 0 (none sent).
  char old_kind = 0;
  PgoTuple old_tuple;
  PgoTuple new_tuple;  // Insert, Update
};

// Parses one payload. `in_stream` says whether it arrived between a StreamStart and
// its StreamStop, where the change, schema and Message kinds carry a transaction id.
// On error, `error_offset` is where the payload stopped making sense.
PgoError parse_pgoutput(std::string_view payload, bool in_stream, PgoMessage& out,
                        std::size_t& error_offset) noexcept;

// The next value of a tuple accepted by parse_pgoutput; `rest` starts as the tuple's
// `data` and moves past the value.
PgoValue pgoutput_next_value(std::string_view& rest) noexcept;

// The next column of a Relation accepted by parse_pgoutput; `rest` starts as its
// `columns`.
PgoColumn pgoutput_next_column(std::string_view& rest) noexcept;

// The relation OID at `index` of a Truncate accepted by parse_pgoutput.
std::uint32_t pgoutput_relation_id(const PgoMessage& m, std::uint32_t index) noexcept;

}  // namespace tessera
