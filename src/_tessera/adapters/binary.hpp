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

int binary_type_ready();

}  // namespace tessera
