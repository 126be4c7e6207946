// Quoting through libpq: string literals and identifiers.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/pq_handles.hpp"

namespace tessera {

// Quotes `from` (NUL-terminated; `len` negative means its strlen) as an SQL string
// literal, 'text' or E'text' when the server wants escape-string quotes. `conn` may be
// null. With `to` null the buffer is allocated on the interpreter heap (caller frees
// with PyMem_Free); `tolen` receives the literal's length. Returns the literal, or null
// with an exception set (a NUL inside the text, or text invalid in the encoding).
char* tess_escape_string(ConnectionObject* conn, const char* from, Py_ssize_t len, char* to,
                         Py_ssize_t* tolen);

// Quotes an identifier with the connection's rules. Returns the libpq buffer in its
// handle, or an empty handle with an exception set: ValueError for a NUL inside the
// `len` bytes given (libpq would quote the name cut there), else InterfaceError.
PgMem tess_escape_identifier(ConnectionObject* conn, const char* str, Py_ssize_t len);

}  // namespace tessera
