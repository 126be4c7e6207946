// Asking the server to cancel a running statement: without a thread where libpq has
// its non-blocking cancel (17 and later), on a detached thread before that.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include <chrono>

namespace tessera {

// Asks the server to cancel what `pg` runs (the one place a cancel request starts), and
// gives up on the request at `deadline`. With libpq 17 or later the request's own
// connection is driven here, on this thread, until the server has it or the deadline
// passes. Older libpq blocks in its request, which then runs on a thread of its own (a
// stalled link may never answer it) with its own cancel key; with `wait` that thread is
// waited for until the deadline (the caller is about to drop the session, and the
// process may end before a request left to itself is made). Called with the
// interpreter lock released.
void cancel_statement(PGconn* pg, std::chrono::steady_clock::time_point deadline,
                      bool wait = false) noexcept;

// True when cancel_statement() and the CancelRequest type need no thread.
constexpr bool cancel_without_thread() noexcept {
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  return true;
#else
  return false;
#endif
}

// The connection's `_cancel_request()`: a started cancel request that the caller drives
// with its `poll()` and `fileno()` (an event loop), or NotSupportedError before libpq 17.
PyObject* tess_conn_cancel_request(PyObject* self, PyObject* args);

extern PyTypeObject CancelRequestType;

int cancel_request_type_ready();

}  // namespace tessera
