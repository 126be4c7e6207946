// PgoutputDecoder: logical replication payloads turned into typed messages.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/ref.hpp"

namespace tessera {

// The decoder of one stream. Its fields are read and written with the interpreter lock
// held; one stream's messages go through one decoder, in order.
struct PgoutputDecoderObject {
  PyObject_HEAD
  Ref cursor;      // the cursor whose typecasters convert the values
  Ref classes;     // tuple: the message classes in PgoKind order, then Column
  Ref unchanged;   // the value standing for an unchanged TOAST column
  Ref relations;   // dict: relation id (int) → its entry (see pgoutput_decoder.cpp)
  Ref last_entry;  // the entry of the relation of the last change, the common case
  std::uint32_t last_oid;
  bool in_stream;  // between a StreamStart and its StreamStop
};

extern PyTypeObject PgoutputDecoderType;

int pgoutput_decoder_type_ready();

}  // namespace tessera
