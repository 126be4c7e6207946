// Interruptible waits of the blocking operations, the wind-down after Ctrl-C, PQexec().
#include "execution/blocking_wait.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/detached_thread.hpp"
#include "core/gil.hpp"
#include "core/pending_error.hpp"
#include "core/pq_handles.hpp"
#include "core/trace.hpp"
#include "execution/async_io.hpp"
#include "execution/cancel_request.hpp"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait on the main thread looks for signals that did not interrupt the
// poll itself (a signal delivered to another thread of the process).
constexpr int signal_check_ms = 100;
// How long the server gets, after the cancel request, to end the statement.
constexpr auto cancel_grace = std::chrono::seconds(2);
constexpr char copy_in_interrupted[] = "COPY interrupted by the client";
constexpr char copy_terminated[] = "COPY terminated by new PQexec";

// Python's main thread: the only one where signal handlers run.
std::atomic<unsigned long> main_thread_ident{0};

bool on_main_thread() noexcept {
  const unsigned long main = main_thread_ident.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

// The exception a signal handler raised, held while the statement is wound down.
class SignalHold {
 public:
  bool held() const noexcept { return pending_.has_value(); }

  // Interpreter lock held: takes the pending exception over.
  void take() noexcept { pending_.emplace(); }

  // Interpreter lock held: raises it again.
  void restore() noexcept {
    if (!pending_) return;
    pending_->restore();
    pending_.reset();
  }

 private:
  std::optional<PendingError> pending_;
};

enum class Wait { Ready, Signal, TimedOut, Failed };

// Waits for `fd` to be readable (or writable, with `write`), until `deadline` if one
// is given. On the main thread, and only while nothing is held yet, the signal
// handlers run after every poll that did not find the socket ready. `section` is a
// LockedSection or a GilRelease: the interpreter lock is released on entry.
template <typename Section>
Wait wait_socket(Section& section, int fd, bool write, SignalHold& hold,
                 const Clock::time_point* deadline = nullptr) {
  if (fd < 0) return Wait::Failed;
  const bool check = !deadline && !hold.held() && on_main_thread();
  for (;;) {
    int timeout = check ? signal_check_ms : -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      timeout = static_cast<int>(left);
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return Wait::Ready;
    if (ready < 0 && errno != EINTR) return Wait::Failed;
    if (check) {
      const bool raised = section.with_gil([&hold] {
        if (PyErr_CheckSignals() == 0) return false;
        hold.take();
        return true;
      });
      if (raised) return Wait::Signal;
    }
  }
}

// Reads and drops COPY TO rows until the end of the data, within `deadline`. Returns
// false when the deadline passed.
bool discard_copy_rows(LockedSection& section, PGconn* pg, SignalHold& hold,
                       const Clock::time_point& deadline) {
  for (;;) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(pg, &buffer, 1);
    const PgMem dropped(buffer);
    if (n > 0) continue;
    if (n < 0) return true;
    const Wait w = wait_socket(section, PQsocket(pg), false, hold, &deadline);
    if (w == Wait::TimedOut) return false;
    if (w == Wait::Failed || !PQconsumeInput(pg)) return true;
  }
}

// After a signal handler raised during a wait: cancels the statement, reads and drops
// its results for the grace period, marks the connection broken when the server did
// not end it in time, and raises the handler's exception again.
void wind_down(LockedSection& section, SignalHold& hold) {
  ConnectionObject* conn = section.conn();
  PGconn* pg = conn->pgconn;
  TESS_TRACE_AS("pq_wind_down", "interrupted, cancelling the statement");
  const Clock::time_point deadline = Clock::now() + cancel_grace;
  cancel_statement(pg, deadline);
  bool in_time = true;
  while (in_time) {
    bool lost = false;
    while (PQisBusy(pg)) {
      const Wait w = wait_socket(section, PQsocket(pg), false, hold, &deadline);
      if (w == Wait::TimedOut) {
        in_time = false;
        break;
      }
      if (w == Wait::Failed || !PQconsumeInput(pg)) {
        lost = true;
        break;
      }
    }
    if (!in_time) break;
    PgResult result = make_result(PQgetResult(pg));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN) {
      if (PQputCopyEnd(pg, copy_in_interrupted) < 0) break;
    } else if (status == PGRES_COPY_OUT) {
      in_time = discard_copy_rows(section, pg, hold, deadline);
    } else if (status == PGRES_COPY_BOTH || lost) {
      break;
    }
  }
  if (!in_time) {
    // The server did not answer: the session's state is unknown and the link may
    // never recover, so the connection is given up instead of waited for.
    TESS_TRACE_AS("pq_wind_down", "no answer within the grace period, connection broken");
    section.with_gil([conn] { conn->closed = 2; });
    const int sock = PQsocket(pg);
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
  }
  section.with_gil([&hold] { hold.restore(); });
}

// Waits until PQgetResult() would not block. Signal: wound down, exception set.
Wait wait_not_busy(LockedSection& section, PGconn* pg, SignalHold& hold) {
  while (PQisBusy(pg)) {
    const Wait w = wait_socket(section, PQsocket(pg), false, hold);
    if (w == Wait::Signal) {
      wind_down(section, hold);
      return w;
    }
    // A lost connection: PQgetResult() reports it without waiting.
    if (w == Wait::Failed || !PQconsumeInput(pg)) return Wait::Failed;
  }
  return Wait::Ready;
}

// Drops what an earlier exchange left unread, as PQexec() does before sending: the
// results of a COPY its reader stopped early, ending a COPY FROM and reading the rows
// of a COPY TO. False when a signal handler raised (wound down, exception set).
bool drop_leftovers(LockedSection& section, PGconn* pg, SignalHold& hold) {
  for (;;) {
    if (wait_not_busy(section, pg, hold) == Wait::Signal) return false;
    PgResult result = make_result(PQgetResult(pg));
    if (!result) return true;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN) {
      if (PQputCopyEnd(pg, copy_terminated) < 0) return true;
    } else if (status == PGRES_COPY_OUT) {
      for (;;) {
        char* buffer = nullptr;
        const int n = pq_get_copy_data_locked(section, &buffer);
        const PgMem dropped(buffer);
        if (n == -3) return false;
        if (n < 0) break;
      }
    } else if (status == PGRES_COPY_BOTH) {
      return true;  // sending refuses with libpq's message
    }
    if (PQstatus(pg) == CONNECTION_BAD) return true;
  }
}

bool is_server_error(const PGresult* result) noexcept {
  const ExecStatusType status = PQresultStatus(result);
  return (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) &&
         PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr;
}

// A connection attempt run on a helper thread, so that the main thread can wait for
// it and still run signal handlers. Whichever side finishes last frees the job: the
// helper when the waiter gave up, the waiter otherwise.
struct ConnectJob {
  char* dsn = nullptr;
  PGconn* pgconn = nullptr;
  int done_pipe[2] = {-1, -1};
  std::atomic<int> state{0};  // 0 running, 1 connected, 2 abandoned by the waiter

  ~ConnectJob() {
    std::free(dsn);
    for (int fd : done_pipe) {
      if (fd >= 0) close(fd);
    }
  }
};

extern "C" void* connect_routine(void* arg) {
  auto* job = static_cast<ConnectJob*>(arg);
  PGconn* pg = PQconnectdb(job->dsn);
  job->pgconn = pg;
  // The pipe is written while the job surely exists; after the exchange the job is
  // only touched here when the waiter has given it up.
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(job->done_pipe[1], &byte, 1);
  if (job->state.exchange(1) == 2) {
    if (pg) PQfinish(pg);
    delete job;
  }
  return nullptr;
}

}  // namespace

int blocking_wait_init() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  main_thread_ident.store(value, std::memory_order_relaxed);
  return 0;
}

int pq_wait_result_locked(LockedSection& section) {
  SignalHold hold;
  return wait_not_busy(section, section.conn()->pgconn, hold) == Wait::Signal ? -1 : 0;
}

int pq_get_copy_data_locked(LockedSection& section, char** buffer) {
  PGconn* pg = section.conn()->pgconn;
  SignalHold hold;
  for (;;) {
    const int n = PQgetCopyData(pg, buffer, 1);
    if (n != 0) return n;
    const Wait w = wait_socket(section, PQsocket(pg), false, hold);
    if (w == Wait::Signal) {
      wind_down(section, hold);
      return -3;
    }
    if (w == Wait::Failed || !PQconsumeInput(pg)) return -2;
  }
}

bool blocking_wait_checks_signals() noexcept { return on_main_thread(); }

void blocking_wait_cancel(PGconn* pg) noexcept {
  cancel_statement(pg, Clock::now() + cancel_grace);
}

PgResult pq_exec_blocking_locked(LockedSection& section, const char* query, ResultFormat format,
                                 const StatementParams* params) {
  PGconn* pg = section.conn()->pgconn;
  SignalHold hold;
  if (!drop_leftovers(section, pg, hold)) return PgResult();
  if (!pq_send_statement(pg, query, format, params)) return PgResult();
  PgResult kept;
  for (;;) {
    if (wait_not_busy(section, pg, hold) == Wait::Signal) return PgResult();
    PgResult result = make_result(PQgetResult(pg));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    const bool lost = PQstatus(pg) == CONNECTION_BAD;
    // libpq follows the server's FATAL message with its own report of the lost
    // connection, which has no SQLSTATE: the server's reason is the one kept.
    if (!(lost && kept && is_server_error(kept.get()) && !is_server_error(result.get()))) {
      kept = std::move(result);
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH || lost) {
      break;
    }
  }
  return kept;
}

PGconn* pq_connect_blocking(const char* dsn) {
  // Signal handlers run on the main thread only; elsewhere libpq's own wait is as good.
  if (!on_main_thread()) {
    GilRelease nogil;
    return PQconnectdb(dsn);
  }
  auto* job = new (std::nothrow) ConnectJob;
  if (job) job->dsn = strdup(dsn);
  if (!job || !job->dsn || pipe2(job->done_pipe, O_CLOEXEC) < 0 ||
      !start_detached(connect_routine, job)) {
    delete job;
    GilRelease nogil;
    return PQconnectdb(dsn);
  }
  SignalHold hold;
  PGconn* pg = nullptr;
  {
    GilRelease nogil;
    if (wait_socket(nogil, job->done_pipe[0], false, hold) == Wait::Signal) {
      // The attempt goes on without a waiter; its thread frees what it makes, unless
      // it has already finished.
      if (job->state.exchange(2) == 1) {
        if (job->pgconn) PQfinish(job->pgconn);
        delete job;
      }
      job = nullptr;
    } else {
      // Done (or the poll failed: then the attempt is simply waited for).
      while (job->state.load() != 1) {
        pollfd p{job->done_pipe[0], POLLIN, 0};
        ::poll(&p, 1, signal_check_ms);
      }
      pg = job->pgconn;
      delete job;
    }
  }
  hold.restore();
  return pg;
}

}  // namespace tessera
