// ReplicationCursor: a cursor that starts a replication stream, reads it and reports back.
#pragma once

#include <Python.h>

#include <cstdint>

#include "cursor/cursor.hpp"
#include "pure/replication_wire.hpp"

namespace tessera {

// The cursor record followed by the stream's state. Its fields are read and written
// with the interpreter lock held.
struct ReplicationCursorObject {
  CursorObject cur;
  unsigned int consuming : 1;  // consume_stream() is running its loop
  unsigned int decode : 1;     // payloads become str in the connection's encoding
  ReplTime io_time;            // last exchange with the server
  ReplTime status_interval;    // longest time between two status updates
  std::uint64_t write_lsn;
  std::uint64_t flush_lsn;
  std::uint64_t apply_lsn;
  std::uint64_t wal_end;          // the server's WAL end as of the last message
  std::uint64_t last_data_start;  // start of the last data message
  ReplTime feedback_time;         // when the last status update went out
  std::uint64_t explicit_flush_lsn;
};

extern PyTypeObject ReplicationCursorType;

int replication_cursor_type_ready();

inline ReplicationCursorObject* as_repl_curs(PyObject* o) {
  return reinterpret_cast<ReplicationCursorObject*>(o);
}

}  // namespace tessera
