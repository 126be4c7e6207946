// Binary: bytes-like values rendered as escaped bytea literals.
#pragma once

#include <Python.h>

#include <cstddef>

#include "connection/connection.hpp"
#include "core/ref.hpp"

namespace tessera {

extern PyTypeObject BinaryType;

// The bytea literal of `size` bytes at `data`, escaped with `conn`'s rules (may be
// null). New reference.
Ref binary_quote_data(ConnectionObject* conn, const unsigned char* data, size_t size);

// The hex form of that literal, as libpq escapes for a server of 9.0 or later: with
// `e_quotes` (standard_conforming_strings off) E'\\x<hex>'::bytea, else '\x<hex>'::bytea.
// Its length, and writing it at `out` (room for bytea_hex_literal_size bytes).
size_t bytea_hex_literal_size(size_t size, bool e_quotes) noexcept;
char* bytea_hex_literal_write(char* out, const unsigned char* data, size_t size,
                              bool e_quotes) noexcept;

int binary_type_ready();

}  // namespace tessera
