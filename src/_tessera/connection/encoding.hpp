// Client encodings: the encodings table, codec choice and text conversion helpers.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/owned_string.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"

namespace tessera {

// Creates the module's `encodings` dict (once per process) with the table rows and the
// cleaned form of every key. Returns 0, or -1 with an exception set.
int encodings_init(PyObject* module);

// Cleaned copy of `name` into `clean`. Returns 0, or -1 with MemoryError.
int clear_encoding_name(const char* name, OwnedString& clean);

// Chooses the codecs for the PostgreSQL encoding `pgenc`. On failure nothing on the
// connection changes. Returns 0, or -1 with an exception set.
// The codecs of an encoding, looked up before anything is switched.
struct Codecs {
  OwnedString clean;
  Ref encoder;
  Ref decoder;
};

// Finds the codecs of `pgenc`. Returns 0, or -1 with an exception set (no codec in the
// `encodings` dict, or one Python does not know).
int conn_lookup_codecs(const char* pgenc, Codecs& codecs);

// Makes `codecs` (moved from) the connection's encoding and codecs.
void conn_install_codecs(ConnectionObject* self, Codecs& codecs) noexcept;

int conn_set_fast_codec(ConnectionObject* self, const char* pgenc);

// The Python codec name (new reference) for `pgenc`; when `clean` is given it receives
// the cleaned name.
Ref conn_encoding_to_codec(const char* pgenc, OwnedString* clean);

// Server text for Python: never fails on bad bytes. `self` may be null. New reference.
Ref conn_text_from_chars(ConnectionObject* self, const char* text);

// Data bytes to str, strict; negative `length` means NUL-terminated. `self` may be null.
Ref conn_decode(ConnectionObject* self, const char* bytes, Py_ssize_t length);

// str to bytes in the client encoding, strict. `text` borrowed; `self` may be null.
Ref conn_encode(ConnectionObject* self, PyObject* text);

}  // namespace tessera
