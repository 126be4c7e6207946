// The replication stream: reading messages, sending status updates, the consume loop.
#pragma once

#include <Python.h>

#include "core/ref.hpp"
#include "replication/replication_cursor.hpp"

namespace tessera {

// The clock: now as gettimeofday gives it.
ReplTime repl_now() noexcept;

// Reads at most one data message without blocking, absorbing keepalives and sending a
// status update when one is due. Returns 0 with `message` set to a new reference (or
// left empty: nothing complete yet, or the stream ended), or -1 with an exception set.
// Interpreter lock held; takes no connection lock.
int pq_read_replication_message(ReplicationCursorObject* cursor, Ref& message);

// Sends a status update with the cursor's positions; `reply` asks the server to answer.
// Returns 0 or -1 with an exception set. Releases the interpreter lock while libpq
// writes; takes no connection lock.
int pq_send_replication_feedback(ReplicationCursorObject* cursor, int reply);

// Hands every message to `consume` (borrowed) until `consume` raises or the stream
// fails; waits for the socket with the interpreter lock released. Returns -1 with an
// exception set.
int pq_copy_both(ReplicationCursorObject* cursor, PyObject* consume);

}  // namespace tessera
