// Cancel requests: driven without a thread on libpq 17 and later, on a detached thread before.
#include "execution/cancel_request.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "connection/connection.hpp"
#include "connection/guards.hpp"
#include "core/boundary.hpp"
#include "core/detached_thread.hpp"
#include "core/owned_fields.hpp"
#include "core/pq_handles.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "errors/exceptions.hpp"
#include "execution/pq_call.hpp"

namespace tessera {

// Starts cancel requests in two ways: cancel_statement() drives one until it ends or a deadline
// passes, while tess_conn_cancel_request() starts one and hands it to Python as an object to be
// advanced with poll() and fileno(). LIBPQ_HAS_ASYNC_CANCEL picks the implementation at compile
// time: with it, both paths create, start and then poll a PGcancelConn; without it, the first runs
// the blocking PQcancel() on a thread and the second raises. The type is readied in both builds,
// which has to happen before an object is allocated from it.
PyTypeObject CancelRequestType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using Clock = std::chrono::steady_clock;

#ifdef LIBPQ_HAS_ASYNC_CANCEL

using PgCancelConn = PqHandle<PGcancelConn, PQcancelFinish>;

#else

// Owns the key passed in `arg` from its first line. The outcome and message are dropped, as the
// starter may have stopped waiting by then.
extern "C" void* cancel_routine(void* arg) {
  const PgCancel cancel(static_cast<PGcancel*>(arg));
  char message[256];
  PQcancel(cancel.get(), message, sizeof(message));
  return nullptr;
}

#endif

}  // namespace

// Returns nothing, so a request that could not start, one that failed and one that ran out of time
// look the same to the caller.
void cancel_statement(PGconn* pg, Clock::time_point deadline, bool wait) noexcept {
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  static_cast<void>(wait);  // the request is always driven here, until the deadline
  PgCancelConn cancel(PQcancelCreate(pg));
  if (!cancel || !PQcancelStart(cancel.get())) {
    TESS_TRACE_AS("pq_cancel", "the cancel request could not start");
    return;
  }
  TESS_TRACE_AS("pq_cancel", "cancel request sent on a connection of its own, without a thread");
  // The request is polled before the clock is read, so even a deadline already past gets one
  // PQcancelPoll(). The time left is worked out afresh each turn, so interrupted polls do not
  // extend the wait.
  for (;;) {
    const PostgresPollingStatusType state = PQcancelPoll(cancel.get());
    if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      TESS_TRACE_AS("pq_cancel", "no answer to the cancel request in time");
      return;
    }
    // Asked for on each turn, since libpq may change sockets while it connects.
    pollfd p{PQcancelSocket(cancel.get()),
             static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // poll() ignores a negative descriptor and would just sleep out the time left. A timeout or
    // EINTR goes round again, where the deadline decides.
    if (p.fd < 0 || (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) return;
  }
#else
  PgCancel cancel(PQgetCancel(pg));
  if (!cancel) return;
  TESS_TRACE_AS("pq_cancel", "cancel request sent on a thread of its own");
  pthread_t thread;
  // Started, the thread owns the cancel key and frees it.
  if (!start_thread(cancel_routine, cancel.get(), wait ? &thread : nullptr)) return;
  // Released only once the thread runs: earlier, a failed start would leak the key; left out, it
  // would be freed twice.
  static_cast<void>(cancel.release());
  if (!wait) return;
  // pthread_timedjoin_np() wants an absolute CLOCK_REALTIME time and the deadline is on the steady
  // clock, so the time left is added to the present.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  // A passed deadline counts as zero. Whole seconds are carried because tv_nsec must stay below
  // 1000000000: 900000000 plus 300 ms makes 1200000000, so one second and 200000000 ns.
  const long long ns = until.tv_nsec + std::max<long long>(left.count(), 0);
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  // A thread that was not joined in time is detached, so its resources are freed when it ends.
  if (pthread_timedjoin_np(thread, nullptr, &until) != 0) pthread_detach(thread);
#endif
}

namespace {

#ifdef LIBPQ_HAS_ASYNC_CANCEL

struct CancelRequestObject {
  PyObject_HEAD
  PgCancelConn cancel;  // null once closed
};

using CancelRequestFields = OwnedFields<CancelRequestObject, &CancelRequestObject::cancel>;

CancelRequestObject* as_request(PyObject* o) { return reinterpret_cast<CancelRequestObject*>(o); }

// Guards poll() and fileno() against the null handle that close() leaves; close() itself skips it
// and can be repeated.
bool request_check_open(CancelRequestObject* self) {
  if (!self->cancel) {
    PyErr_SetString(exc::InterfaceError, "cancel request already closed");
    return false;
  }
  return true;
}

// poll() -> POLL_OK once the server took the request, POLL_READ or POLL_WRITE for what
// to wait for on fileno() before the next call; OperationalError when it failed.
PyObject* request_poll(PyObject* obj, PyObject*) {
  CancelRequestObject* self = as_request(obj);
  if (!request_check_open(self)) return nullptr;
  // On failure the handle is kept, and the message is read from it.
  switch (PQcancelPoll(self->cancel.get())) {
    case PGRES_POLLING_OK:
      return PyLong_FromLong(POLL_OK);
    case PGRES_POLLING_READING:
      return PyLong_FromLong(POLL_READ);
    case PGRES_POLLING_WRITING:
      return PyLong_FromLong(POLL_WRITE);
    default:
      PyErr_SetString(exc::OperationalError, PQcancelErrorMessage(self->cancel.get()));
      return nullptr;
  }
}

// The number holds only until the next poll(), as libpq may have moved to another socket.
PyObject* request_fileno(PyObject* obj, PyObject*) {
  CancelRequestObject* self = as_request(obj);
  if (!request_check_open(self)) return nullptr;
  return PyLong_FromLong(PQcancelSocket(self->cancel.get()));
}

// Finishing the handle closes its socket, so a descriptor obtained from fileno() is no longer
// valid afterwards.
PyObject* request_close(PyObject* obj, PyObject*) {
  as_request(obj)->cancel.reset();
  Py_RETURN_NONE;
}

PyMethodDef request_methods[] = {
    {"poll", TESS_METH(request_poll), METH_NOARGS,
     "poll($self, /)\n--\n\n"
     "poll() -> int -- Advance the request: POLL_OK when the server has it, else POLL_READ "
     "or POLL_WRITE to wait for on fileno()."},
    {"fileno", TESS_METH(request_fileno), METH_NOARGS,
     "fileno($self, /)\n--\n\nfileno() -> int -- The socket of the request's own connection."},
    {"close", TESS_METH(request_close), METH_NOARGS,
     "close($self, /)\n--\n\nclose() -- Close the request's connection."},
    {nullptr, nullptr, 0, nullptr},
};

#else

// Lets the type be readied in this build too; no instance is made, since
// tess_conn_cancel_request() raises.
struct CancelRequestObject {
  PyObject_HEAD
};

using CancelRequestFields = OwnedFields<CancelRequestObject>;

#endif

constexpr char request_doc[] =
    "A cancel request on a connection of its own, driven by the caller without blocking.";

}  // namespace

PyObject* tess_conn_cancel_request(PyObject* obj, PyObject*) {
  auto* conn = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(conn)) return nullptr;
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  if (!conn_check_not_in_callback(conn, "_cancel_request")) return nullptr;
  PgCancelConn made;
  // The lock only for as long as libpq copies what it needs: nothing runs on an
  // asynchronous connection under it, and close() cannot finish the handle meanwhile.
  const PqOutcome outcome =
      pq_locked(conn, [&](LockedSection&) { made.reset(PQcancelCreate(conn->pgconn)); });
  if (outcome.raise(conn) < 0) return nullptr;
  // Null means out of memory; other problems come back as a handle in a failed state, which
  // PQcancelStart() reports.
  if (!made) return PyErr_NoMemory();
  if (!PQcancelStart(made.get())) {
    PyErr_SetString(exc::OperationalError, PQcancelErrorMessage(made.get()));
    return nullptr;
  }
  TESS_TRACE_AS("pq_cancel", "cancel request started for the caller to drive");
  // If this fails, `made` still owns the started request and finishes it on return.
  PyObject* self = CancelRequestType.tp_alloc(&CancelRequestType, 0);
  if (!self) return nullptr;
  CancelRequestFields::begin(as_request(self));
  as_request(self)->cancel = std::move(made);
  return self;
#else
  PyErr_SetString(exc::NotSupportedError,
                  "a cancel request that does not block needs libpq 17 or later");
  return nullptr;
#endif
}

int cancel_request_type_ready() {
  return ready_type<CancelRequestFields>(CancelRequestType,
                                         {.name = "tessera2._tessera.CancelRequest",
                                          .doc = request_doc,
#ifdef LIBPQ_HAS_ASYNC_CANCEL
                                          .methods = request_methods,
#endif
                                          .callable = false});
}

}  // namespace tessera
