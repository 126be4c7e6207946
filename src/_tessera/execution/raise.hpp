// Turning server and libpq failures into DB-API exceptions.
#pragma once

#include <Python.h>

#include "connection/connection.hpp"
#include "core/pq_handles.hpp"

namespace tessera {

// Raises for the error result in `slot` (or for libpq's connection message when the
// slot holds none). The result moves into the exception. `cursor` may be null; `slot`
// may be null. Marks the connection broken when libpq reports it bad. Always leaves an
// exception set. Interpreter lock held, `lock` released.
void pq_raise(ConnectionObject* conn, PyObject* cursor, PgResult* slot);

// Finishes a failed *_locked operation: raises for the connection's held result, or its
// recorded error text, or keeps an exception already set. Always leaves one set.
void pq_complete_error(ConnectionObject* conn);

}  // namespace tessera
