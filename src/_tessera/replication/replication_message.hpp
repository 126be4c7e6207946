// ReplicationMessage: one data message of a replication stream, as handed to Python.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/ref.hpp"

namespace tessera {

struct ReplicationMessageObject {
  PyObject_HEAD
  Ref cursor;   // the replication cursor that read the message
  Ref payload;  // bytes, or str when the cursor decodes
  int data_size;
  std::uint64_t data_start;
  std::uint64_t wal_end;
  std::int64_t send_time;  // microseconds since 2000-01-01 UTC
};

extern PyTypeObject ReplicationMessageType;

int replication_message_type_ready();

// A new message for `cursor` and `payload` (both borrowed), its numbers at 0.
// Returns a new reference, or empty with an exception set.
Ref repl_message_new(PyObject* cursor, PyObject* payload);

}  // namespace tessera
