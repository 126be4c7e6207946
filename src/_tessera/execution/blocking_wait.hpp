// Waiting for the server in blocking operations: socket polls that signals and close() can
// interrupt.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "execution/async_io.hpp"

namespace tessera {

// Every blocking wait of a statement, a command, a named cursor's FETCH, a COPY or a
// connection attempt goes through these functions instead of libpq's own blocking
// calls, so that Ctrl-C is noticed while the server works; and so does every blocking
// send (a statement, COPY data, the end of a COPY), made with libpq's sends
// non-blocking for its length so that a server that stops reading leaves it waiting
// here rather than inside libpq. The socket is polled with a short timeout (and an
// EINTR wakes it at once); on the main thread the interpreter lock is taken briefly
// after each poll to run the signal handlers. When a handler raises
// (KeyboardInterrupt), the running statement is wound down: a cancel request goes to
// the server (execution/cancel_request.hpp: driven here with libpq 17 and later, from a
// thread of its own before, since older libpq's cancel blocks and a stalled link must
// not hang this one), the statement's results are read and dropped for a short grace
// period while what is still queued is sent, and the exception is raised again. A
// connection whose server does not answer within the grace period is marked broken
// (`closed` 2) and its socket shut down. Either way the caller sees the handler's
// exception and no result.
//
// close() called by another thread meanwhile sets the connection's `closing` and waits
// for `lock`: the waiting operation sees it after its current poll, cancels the
// statement, shuts the socket down (so that closing cannot wait on a send either) and
// fails with InterfaceError "connection already closed".

// Records the main thread, where signal handlers run. Module initialisation.
int blocking_wait_init();

// PQexec() that can be interrupted: drops what an earlier exchange left unread (a COPY
// the caller stopped reading), sends `query` asking for its rows in `format`
// (pq_send_statement), and returns the last result (the first
// COPY result ends the exchange), or the server's own error when the connection was
// lost after it (a FATAL message such as 57P01), which libpq follows with one of its
// own that has no SQLSTATE, owned by the caller. Empty when sending failed (libpq's message is the
// connection's) or the wait was interrupted (exception set). `lock` held, interpreter
// lock released.
PgResult pq_exec_blocking_locked(LockedSection& section, const char* query,
                                 ResultFormat format = ResultFormat::text,
                                 const StatementParams* params = nullptr);

// Waits until PQgetResult() would not block. Returns 0 (also when the connection
// failed: PQgetResult then reports it), or -1 when the wait was interrupted: the
// statement has been wound down and the exception is set.
int pq_wait_result_locked(LockedSection& section);

// How one PQgetCopyData() in its blocking form ended.
enum class CopyRead {
  row,          // a row, now owned by the caller
  done,         // the end of the data: the command's results follow
  failed,       // libpq failed (its message is the connection's)
  interrupted,  // a signal handler raised or close() was called: wound down, exception set
};

// PQgetCopyData() in its blocking form, interruptible. On `row`, `row` owns the `length`
// bytes read.
CopyRead pq_get_copy_data_locked(LockedSection& section, PgMem& row, int& length);

// How a blocking send ended.
enum class SendEnd {
  sent,         // everything is with the kernel
  failed,       // libpq failed (its message is the connection's)
  interrupted,  // a signal handler raised or close() was called: wound down, exception set
};

// PQputCopyData() and PQputCopyEnd() in their blocking forms, interruptible: each
// returns once libpq holds nothing unsent.
SendEnd pq_put_copy_data_locked(LockedSection& section, const char* data, int length);
SendEnd pq_put_copy_end_locked(LockedSection& section, const char* error);

// Winds the running statement down as after Ctrl-C in a wait, for an interrupt that
// reached the Python code run between two of them (a COPY file's read()): the pending
// exception is held meanwhile and raised again. `lock` held, interpreter lock released.
void pq_wind_down_locked(LockedSection& section);

// For waits of their own (the pipelined executemany): whether this thread runs the
// signal handlers (Python's main thread), and a cancel request for what `pg` runs, sent
// as the wind-down above sends it. Such a wait also looks at the connection's `closing`
// between slices of blocking_wait_slice_ms, and when it is set gives the operation up
// with pq_abandon_locked (the statement cancelled, the connection broken and its socket
// shut down; no exception set).
bool blocking_wait_checks_signals() noexcept;
void blocking_wait_cancel(PGconn* pg) noexcept;
inline constexpr int blocking_wait_slice_ms = 100;
void pq_abandon_locked(LockedSection& section);

// Before a connection is finished while the server still runs its command (close()
// during a COPY the server stopped reading): the command is cancelled, since the server
// would only notice the session gone once the command next used it, and libpq's sends
// are made non-blocking so that finishing cannot wait on a full socket. The request is
// given up after a bounded time (cancel_statement); with `wait` (a blocking connection:
// the process may end before a request left to itself is made) a request made on a
// thread of its own is waited for, which an event loop's connection does not do.
// `lock` held, interpreter lock released.
void pq_prepare_close_locked(PGconn* pg, bool wait) noexcept;

// PQconnectdb() that can be interrupted. Interpreter lock held on entry; it is
// released while connecting. Returns the handle (possibly CONNECTION_BAD), or empty
// when libpq could not allocate one or a signal handler raised (exception set, the
// half-made connection abandoned).
PgConn pq_connect_blocking(const char* dsn);

}  // namespace tessera
