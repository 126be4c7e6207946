// Interruptible waits and sends of the blocking operations, the wind-down after Ctrl-C, PQexec().
#include "execution/blocking_wait.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "connection/guards.hpp"
#include "core/detached_thread.hpp"
#include "core/gil.hpp"
#include "core/pending_error.hpp"
#include "core/pq_handles.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "execution/async_io.hpp"
#include "execution/cancel_request.hpp"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks for what did not interrupt the poll itself: on the main
// thread a signal delivered to another thread of the process, on every thread a
// close() asked for by another.
constexpr int signal_check_ms = blocking_wait_slice_ms;
// How long the server gets, after the cancel request, to end the statement.
constexpr auto cancel_grace = std::chrono::seconds(2);
// The longest statement sent in libpq's blocking mode (see pq_exec_blocking_locked):
// the least a socket's send buffer holds.
constexpr std::size_t blocking_send_limit = 4096;
// How long a close() from another thread waits for the cancel request to be made.
constexpr auto close_cancel_wait = std::chrono::milliseconds(1000);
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

// How a wait for the socket ended.
enum class Wait {
  ready,      // the socket is ready
  signal,     // a signal handler raised: its exception is held
  closing,    // another thread asked for close()
  timed_out,  // the deadline passed
  failed,     // no socket, or the poll failed
};

// Waits for `fd` to be readable (with `write`, readable or writable: a sender also reads,
// since the server may wait for its own output to be read before it reads more), until
// `deadline` if one is given. The poll is cut into slices when there is something to
// look for between them: on the main thread, and only while nothing is held yet, the
// signal handlers run after every slice; and `closing` (null: nothing to look for)
// ends the wait once set. `section` is a LockedSection or a GilRelease: the interpreter
// lock is released on entry.
template <typename Section>
Wait wait_socket(Section& section, int fd, bool write, SignalHold& hold,
                 const std::atomic<bool>* closing, const Clock::time_point* deadline = nullptr) {
  if (fd < 0) return Wait::failed;
  const bool check = !deadline && !hold.held() && on_main_thread();
  const bool sliced = check || closing != nullptr;
  for (;;) {
    int timeout = sliced ? signal_check_ms : -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Wait::timed_out;
      timeout = sliced ? std::min(timeout, static_cast<int>(left)) : static_cast<int>(left);
    }
    pollfd p{fd, static_cast<short>(write ? POLLIN | POLLOUT : POLLIN), 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return Wait::ready;
    if (ready < 0 && errno != EINTR) return Wait::failed;
    if (closing && closing->load(std::memory_order_relaxed)) return Wait::closing;
    if (check) {
      const bool raised = section.with_gil([&hold] {
        if (PyErr_CheckSignals() == 0) return false;
        hold.take();
        return true;
      });
      if (raised) return Wait::signal;
    }
  }
}

const std::atomic<bool>* closing_flag(LockedSection& section) noexcept {
  return &section.conn()->closing;
}

// libpq's sends made without blocking for the guard's scope, so that a send the server
// does not take waits in wait_socket rather than inside libpq. A connection that is
// non-blocking already (asynchronous, or opened under the wait callback) is left
// alone. Going back to blocking needs libpq's output sent, and clears libpq's error
// message: after a failure whose message the caller has yet to read, keep() leaves the
// connection non-blocking, as it does one given up with output still queued; the
// sends of this file do not mind either way.
class NonblockingSends {
 public:
  explicit NonblockingSends(PGconn* pg) noexcept : pg_(PQisnonblocking(pg) ? nullptr : pg) {
    if (pg_ && PQsetnonblocking(pg_, 1) != 0) pg_ = nullptr;
  }
  NonblockingSends(const NonblockingSends&) = delete;
  NonblockingSends& operator=(const NonblockingSends&) = delete;
  ~NonblockingSends() {
    if (pg_) PQsetnonblocking(pg_, 0);
  }
  void keep() noexcept { pg_ = nullptr; }

 private:
  PGconn* pg_;
};

// Sends what libpq holds (its sends non-blocking), reading what arrives meanwhile.
// `ready` once nothing is left; `failed` when libpq failed (its message says why).
Wait flush_output(LockedSection& section, PGconn* pg, SignalHold& hold,
                  const Clock::time_point* deadline = nullptr) {
  for (;;) {
    const int left = PQflush(pg);
    if (left == 0) return Wait::ready;
    if (left < 0) return Wait::failed;
    const Wait w = wait_socket(section, PQsocket(pg), true, hold, closing_flag(section), deadline);
    if (w != Wait::ready) return w;
    if (!PQconsumeInput(pg)) return Wait::failed;
  }
}

// Waits until PQgetResult() would not block, sending meanwhile what a non-blocking send
// left queued. `failed`: the connection was lost, and PQgetResult() reports it without
// waiting.
Wait wait_not_busy(LockedSection& section, PGconn* pg, SignalHold& hold,
                   const Clock::time_point* deadline = nullptr) {
  while (PQisBusy(pg)) {
    const int queued = PQisnonblocking(pg) ? PQflush(pg) : 0;
    if (queued < 0) return Wait::failed;
    const Wait w =
        wait_socket(section, PQsocket(pg), queued == 1, hold, closing_flag(section), deadline);
    if (w != Wait::ready) return w;
    if (!PQconsumeInput(pg)) return Wait::failed;
  }
  return Wait::ready;
}

// Reads and drops COPY TO rows until the end of the data (`ready`, also when the
// connection failed: its results report it).
Wait discard_copy_rows(LockedSection& section, PGconn* pg, SignalHold& hold,
                       const Clock::time_point* deadline) {
  for (;;) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(pg, &buffer, 1);
    const PgMem dropped(buffer);
    if (n > 0) continue;
    if (n < 0) return Wait::ready;
    const Wait w = wait_socket(section, PQsocket(pg), false, hold, closing_flag(section), deadline);
    if (w == Wait::failed || (w == Wait::ready && !PQconsumeInput(pg))) return Wait::ready;
    if (w != Wait::ready) return w;
  }
}

// The connection is given up: its session's state is unknown and the link may never
// recover. Marked broken, its socket shut down so that nothing more is exchanged and
// finishing the handle cannot wait on a send.
void give_up(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  section.with_gil([conn] { conn->closed = 2; });
  const int sock = PQsocket(conn->pgconn);
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

bool is_server_error(const PGresult* result) noexcept {
  const ExecStatusType status = PQresultStatus(result);
  return (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) &&
         PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr;
}

// How draining the connection's results ended.
enum class Drain {
  idle,         // everything read: the connection waits for a statement
  copy,         // stopped at a COPY phase the rule leaves to the caller
  lost,         // the connection failed: nothing more comes
  interrupted,  // a signal handler raised or close() was called (outside a wind-down:
                // wound down, exception set)
  timed_out,    // the deadline passed first
};

// What a drain does with what it reads.
struct DrainRule {
  // A COPY phase met: null stops there (Drain::copy); otherwise a COPY FROM is failed
  // with this message and a COPY TO's rows are dropped, and the drain goes on.
  const char* copy_in_end = nullptr;
  // Receives the last result read, except that the server's reason for a lost
  // connection (a FATAL message such as 57P01) is kept over libpq's report that
  // follows it, which has no SQLSTATE. Null: results are dropped.
  PgResult* keep = nullptr;
  // The wind-down's: waits end there, and signals are not looked for.
  const Clock::time_point* deadline = nullptr;
};

void wind_down(LockedSection& section, SignalHold& hold);
void abandon(LockedSection& section, SignalHold& hold);

// A wait ended by a signal handler or by close(): outside a wind-down the statement is
// wound down (signal) or abandoned (close()), leaving the exception set.
void stop(LockedSection& section, SignalHold& hold, Wait why, bool winding) {
  if (winding) return;
  if (why == Wait::signal) {
    wind_down(section, hold);
  } else {
    abandon(section, hold);
  }
}

bool interrupts(Wait w) noexcept { return w == Wait::signal || w == Wait::closing; }

// The one loop that reads a connection's results, for the wind-down, for what an
// earlier exchange left unread, and for a statement's answer.
Drain drain_results(LockedSection& section, PGconn* pg, SignalHold& hold, const DrainRule& rule) {
  const bool winding = rule.deadline != nullptr;
  // Ending a COPY FROM sends behind data the server may not have read.
  std::optional<NonblockingSends> sends;
  for (;;) {
    const Wait w = wait_not_busy(section, pg, hold, rule.deadline);
    if (interrupts(w)) {
      stop(section, hold, w, winding);
      return Drain::interrupted;
    }
    if (w == Wait::timed_out) return Drain::timed_out;
    PgResult result = make_result(PQgetResult(pg));
    if (!result) return Drain::idle;
    const ExecStatusType status = PQresultStatus(result.get());
    const bool lost = PQstatus(pg) == CONNECTION_BAD;
    if (rule.keep && !(lost && *rule.keep && is_server_error(rule.keep->get()) &&
                       !is_server_error(result.get()))) {
      *rule.keep = std::move(result);
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      if (!rule.copy_in_end || status == PGRES_COPY_BOTH) return Drain::copy;
      if (status == PGRES_COPY_IN) {
        if (!sends) sends.emplace(pg);
        if (PQputCopyEnd(pg, rule.copy_in_end) < 0) {
          sends->keep();
          return Drain::lost;
        }
      } else {
        const Wait d = discard_copy_rows(section, pg, hold, rule.deadline);
        if (interrupts(d)) {
          stop(section, hold, d, winding);
          return Drain::interrupted;
        }
        if (d == Wait::timed_out) return Drain::timed_out;
      }
    }
    if (lost) {
      if (sends) sends->keep();
      return Drain::lost;
    }
  }
}

// After a signal handler raised during a wait: cancels the statement, reads and drops
// its results for the grace period (sending what is still queued), marks the
// connection broken when the server did not end it in time, and raises the handler's
// exception again.
void wind_down(LockedSection& section, SignalHold& hold) {
  PGconn* pg = section.conn()->pgconn;
  TESS_TRACE_AS("pq_wind_down", "interrupted, cancelling the statement");
  const Clock::time_point deadline = Clock::now() + cancel_grace;
  cancel_statement(pg, deadline);
  DrainRule rule;
  rule.copy_in_end = copy_in_interrupted;
  rule.deadline = &deadline;
  Drain end;
  {
    NonblockingSends sends(pg);
    end = drain_results(section, pg, hold, rule);
    if (end == Drain::timed_out || end == Drain::interrupted) sends.keep();
  }
  if (end == Drain::timed_out) {
    TESS_TRACE_AS("pq_wind_down", "no answer within the grace period, connection broken");
    give_up(section);
  } else if (end == Drain::interrupted) {
    give_up(section);  // close() asked for meanwhile
  }
  section.with_gil([&hold] { hold.restore(); });
}

// After close() was asked for by another thread during a wait: the statement is
// cancelled (the session ends with its socket, but a statement waiting for a lock
// would hold it until it got it) and the connection given up.
void abandon_only(LockedSection& section) {
  TESS_TRACE_AS("pq_abandon", "closed by another thread, cancelling the statement");
  cancel_statement(section.conn()->pgconn, Clock::now() + close_cancel_wait, true);
  give_up(section);
}

// As abandon_only, the operation then failing with InterfaceError, or with the signal
// handler's exception when one is held.
void abandon(LockedSection& section, SignalHold& hold) {
  abandon_only(section);
  section.with_gil([&hold] {
    if (hold.held()) {
      hold.restore();
    } else {
      PyErr_SetString(exc::InterfaceError, conn_closed_message);
    }
  });
}

// One of libpq's COPY sends in its blocking form: `put()` is retried while libpq's
// buffer is full, then what it queued is sent.
template <typename Put>
SendEnd put_locked(LockedSection& section, Put&& put) {
  PGconn* pg = section.conn()->pgconn;
  SignalHold hold;
  NonblockingSends sends(pg);
  Wait w = Wait::ready;
  for (;;) {
    const int queued = put(pg);
    if (queued < 0) {
      sends.keep();
      return SendEnd::failed;
    }
    if (queued == 1) break;
    w = flush_output(section, pg, hold);
    if (w != Wait::ready) break;
  }
  if (w == Wait::ready) w = flush_output(section, pg, hold);
  if (w == Wait::ready) return SendEnd::sent;
  sends.keep();
  if (!interrupts(w)) return SendEnd::failed;
  stop(section, hold, w, false);
  return SendEnd::interrupted;
}

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

class ConnectJobRef;

// A connection attempt run on a helper thread, so that the main thread can wait for
// it and still run signal handlers. The waiter and the helper each hold a reference;
// whichever lets go last frees the job, and with it a connection that nobody took
// (the waiter gave up first).
class ConnectJob {
 public:
  // Starts the attempt on `dsn` (copied). Empty when no job or thread could be made.
  static ConnectJobRef launch(const char* dsn) noexcept;

  // Readable once the attempt is over.
  int done_fd() const noexcept { return done_pipe_[0]; }
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // The connection made, once done().
  PgConn take() noexcept { return std::move(pgconn_); }
  // The helper thread is waited for once done(), so that none outlives the attempt
  // (a process ending while one still runs trips up tools that stop every thread at
  // exit); or left to itself when the waiter gives up.
  void join() noexcept { pthread_join(thread_, nullptr); }
  void detach() noexcept { pthread_detach(thread_); }

  // The helper thread's body; `arg` carries the helper's reference.
  static void run(void* arg) noexcept;

 private:
  friend class ConnectJobRef;
  ConnectJob() = default;
  ~ConnectJob() {
    for (int fd : done_pipe_) {
      if (fd >= 0) close(fd);
    }
  }

  std::unique_ptr<char, FreeDeleter> dsn_;
  PgConn pgconn_;
  pthread_t thread_{};
  int done_pipe_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::atomic<int> refs_{1};
};

// One reference to a ConnectJob.
class ConnectJobRef {
 public:
  ConnectJobRef() noexcept = default;
  // Takes over one reference already counted.
  explicit ConnectJobRef(ConnectJob* job) noexcept : job_(job) {}
  ConnectJobRef(const ConnectJobRef&) = delete;
  ConnectJobRef& operator=(const ConnectJobRef&) = delete;
  ConnectJobRef(ConnectJobRef&& o) noexcept : job_(std::exchange(o.job_, nullptr)) {}
  ConnectJobRef& operator=(ConnectJobRef&& o) noexcept {
    if (this != &o) {
      reset();
      job_ = std::exchange(o.job_, nullptr);
    }
    return *this;
  }
  ~ConnectJobRef() { reset(); }

  ConnectJob* operator->() const noexcept { return job_; }
  explicit operator bool() const noexcept { return job_ != nullptr; }

  // A second reference, for the helper thread, as a raw pointer that it adopts.
  ConnectJob* share() const noexcept {
    job_->refs_.fetch_add(1, std::memory_order_relaxed);
    return job_;
  }

  void reset() noexcept {
    ConnectJob* job = std::exchange(job_, nullptr);
    if (job && job->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
  }

 private:
  ConnectJob* job_ = nullptr;
};

extern "C" void* connect_routine(void* arg) {
  ConnectJob::run(arg);
  return nullptr;
}

ConnectJobRef ConnectJob::launch(const char* dsn) noexcept {
  ConnectJobRef job(new (std::nothrow) ConnectJob);
  if (!job) return job;
  job->dsn_.reset(strdup(dsn));
  if (!job->dsn_ || pipe2(job->done_pipe_, O_CLOEXEC) < 0) return ConnectJobRef();
  ConnectJob* helper = job.share();
  if (!start_thread(connect_routine, helper, &job->thread_)) {
    ConnectJobRef unstarted(helper);
    return ConnectJobRef();
  }
  return job;
}

void ConnectJob::run(void* arg) noexcept {
  const ConnectJobRef job(static_cast<ConnectJob*>(arg));
  job->pgconn_.reset(PQconnectdb(job->dsn_.get()));
  job->done_.store(true, std::memory_order_release);
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(job->done_pipe_[1], &byte, 1);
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
  const Wait w = wait_not_busy(section, section.conn()->pgconn, hold);
  if (!interrupts(w)) return 0;
  stop(section, hold, w, false);
  return -1;
}

CopyRead pq_get_copy_data_locked(LockedSection& section, PgMem& row, int& length) {
  PGconn* pg = section.conn()->pgconn;
  SignalHold hold;
  for (;;) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(pg, &buffer, 1);
    row.reset(buffer);
    if (n > 0) {
      length = n;
      return CopyRead::row;
    }
    if (n == -1) return CopyRead::done;
    if (n < -1) return CopyRead::failed;
    const Wait w = wait_socket(section, PQsocket(pg), false, hold, closing_flag(section));
    if (interrupts(w)) {
      stop(section, hold, w, false);
      return CopyRead::interrupted;
    }
    if (w == Wait::failed || !PQconsumeInput(pg)) return CopyRead::failed;
  }
}

SendEnd pq_put_copy_data_locked(LockedSection& section, const char* data, int length) {
  return put_locked(section,
                    [data, length](PGconn* pg) { return PQputCopyData(pg, data, length); });
}

SendEnd pq_put_copy_end_locked(LockedSection& section, const char* error) {
  return put_locked(section, [error](PGconn* pg) { return PQputCopyEnd(pg, error); });
}

void pq_abandon_locked(LockedSection& section) { abandon_only(section); }

void pq_wind_down_locked(LockedSection& section) {
  SignalHold hold;
  section.with_gil([&hold] { hold.take(); });
  wind_down(section, hold);
}

void pq_prepare_close_locked(PGconn* pg, bool wait) noexcept {
  if (PQtransactionStatus(pg) != PQTRANS_ACTIVE) return;
  cancel_statement(pg, Clock::now() + close_cancel_wait, wait);
  PQsetnonblocking(pg, 1);
}

bool blocking_wait_checks_signals() noexcept { return on_main_thread(); }

void blocking_wait_cancel(PGconn* pg) noexcept {
  cancel_statement(pg, Clock::now() + cancel_grace);
}

PgResult pq_exec_blocking_locked(LockedSection& section, const char* query, ResultFormat format,
                                 const StatementParams* params) {
  PGconn* pg = section.conn()->pgconn;
  SignalHold hold;
  // What an earlier exchange left unread (the usual case: nothing, seen at once).
  if (PQisBusy(pg) || make_result(PQgetResult(pg))) {
    DrainRule leftovers;
    leftovers.copy_in_end = copy_terminated;
    if (drain_results(section, pg, hold, leftovers) == Drain::interrupted) return PgResult();
  }
  // A short statement without values beside it is sent in libpq's blocking mode, which
  // costs less: it cannot wait, since the socket's send buffer is empty when a statement
  // begins (the server has answered, so read, everything sent before it) and takes all
  // of it at once.
  std::optional<NonblockingSends> sends;
  if ((params && params->count > 0) || std::strlen(query) > blocking_send_limit) sends.emplace(pg);
  if (!pq_send_statement(pg, query, format, params)) {
    if (sends) sends->keep();  // libpq's message is the caller's to read
    return PgResult();
  }
  const Wait w = sends ? flush_output(section, pg, hold) : Wait::ready;
  if (interrupts(w)) {
    stop(section, hold, w, false);
    return PgResult();
  }
  // Otherwise sent, or failed: then the results report why.
  PgResult kept;
  DrainRule answer;
  answer.keep = &kept;
  if (drain_results(section, pg, hold, answer) == Drain::interrupted) return PgResult();
  return kept;
}

PgConn pq_connect_blocking(const char* dsn) {
  // Signal handlers run on the main thread only; elsewhere libpq's own wait is as good.
  if (!on_main_thread()) {
    GilRelease nogil;
    return PgConn(PQconnectdb(dsn));
  }
  ConnectJobRef job = ConnectJob::launch(dsn);
  if (!job) {
    GilRelease nogil;
    return PgConn(PQconnectdb(dsn));
  }
  SignalHold hold;
  PgConn pg;
  {
    GilRelease nogil;
    // Interrupted, the attempt goes on without a waiter, and what it makes goes with
    // the job. Otherwise it is done (or the poll failed: then it is simply waited for).
    if (wait_socket(nogil, job->done_fd(), false, hold, nullptr) != Wait::signal) {
      while (!job->done()) {
        pollfd p{job->done_fd(), POLLIN, 0};
        ::poll(&p, 1, signal_check_ms);
      }
      pg = job->take();
      job->join();
    } else {
      job->detach();
    }
    job.reset();
  }
  hold.restore();
  return pg;
}

}  // namespace tessera
