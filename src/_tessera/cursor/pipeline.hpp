// Statements sent in libpq's pipeline mode: one round trip for a batch.
#pragma once

#include <Python.h>

#include <vector>

#include "core/pq_handles.hpp"
#include "cursor/cursor.hpp"

namespace tessera {

// Whether pq_execute_pipelined can run `cursor`'s statements now: a blocking connection
// inside a transaction (not autocommit, or a `with` block), no wait callback, a libpq
// with pipeline mode. Interpreter lock held.
bool pq_pipeline_available(CursorObject* cursor) noexcept;

// Sends `statements` (bytes objects, borrowed, each NUL-free) in pipeline mode after the
// implicit BEGIN when due, with one Sync after the last, and reads one result per
// statement into `results` (emptied first). The server skips what follows a failing
// statement (those results are PGRES_PIPELINE_ABORTED). Releases the interpreter lock
// and holds the connection's lock for the exchange; notifications and notices are
// delivered before it returns. Returns -1 with an exception set when nothing was sent
// (BEGIN failed, no connection). Otherwise 0, `results` holding what arrived; when
// that is less than one per statement (the connection failed), `lost` is set to the
// OperationalError (a new instance) the first statement without an answer raises.
int pq_execute_pipelined(CursorObject* cursor, const std::vector<PyObject*>& statements,
                         std::vector<PgResult>& results, Ref& lost);

}  // namespace tessera
