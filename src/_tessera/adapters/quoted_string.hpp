// QuotedString: text rendered as a quoted, escaped SQL string literal.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/ref.hpp"

namespace tessera {

extern PyTypeObject QuotedStringType;

// The quoted, escaped string literal of `bytes` (borrowed, exact or subclass of bytes)
// under `conn`'s quoting rules (`conn` may be null: plain quotes). New reference, or
// empty with an exception set (ValueError for a NUL in the bytes).
Ref quoted_string_literal(ConnectionObject* conn, PyObject* bytes);

int quoted_string_type_ready();

}  // namespace tessera
