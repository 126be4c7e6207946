// Statements sent in libpq's pipeline mode: composing, sending and reading overlap.
#include "cursor/pipeline.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "connection/connection_lock.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/pending_error.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
using PqMessage = std::unique_ptr<char, FreeDeleter>;

PqMessage pq_message_copy(PGconn* pgconn, const char* fallback) {
  const char* msg = pgconn ? PQerrorMessage(pgconn) : nullptr;
  return PqMessage(strdup(msg && *msg ? msg : fallback));
}

// Ctrl-C during the exchange: on Python's main thread the socket is polled with a short
// timeout and the signal handlers run after each poll that found nothing. When one
// raises, its exception is held, a cancel request goes to the server, no statement is
// sent after the ones already queued, and the answers are read until the Sync for a
// grace period; a server that does not end it in time leaves the connection broken.
constexpr auto cancel_grace = std::chrono::seconds(2);

struct Interrupt {
  bool check = false;  // this thread runs the signal handlers
  bool raised = false;
  bool closing = false;  // close() was asked for by another thread
  std::chrono::steady_clock::time_point deadline;
  std::optional<PendingError> exception;  // the handler's, raised again at the end
};

// Waits until the socket is readable (or writable, while output is pending). 0 when it
// is or a signal handler just raised (interrupt.raised then set), -1 when the wait failed,
// the grace period after an interrupt ran out, or another thread asked for close()
// (interrupt.closing then set).
int pq_wait_socket(LockedSection& section, PGconn* pgconn, bool writing,
                   Interrupt& interrupt) noexcept {
  pollfd p{};
  p.fd = PQsocket(pgconn);
  if (p.fd < 0) return -1;
  p.events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0));
  for (;;) {
    int timeout = blocking_wait_slice_ms;
    if (interrupt.raised) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            interrupt.deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return -1;
      timeout = std::min(timeout, static_cast<int>(left));
    }
    const int n = poll(&p, 1, timeout);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return -1;
    if (section.conn()->closing.load(std::memory_order_relaxed)) {
      interrupt.closing = true;
      return -1;
    }
    if (interrupt.check && !interrupt.raised) {
      const bool raised = section.with_gil([&interrupt] {
        if (PyErr_CheckSignals() == 0) return false;
        interrupt.exception.emplace();
        return true;
      });
      if (raised) {
        interrupt.raised = true;
        interrupt.deadline = std::chrono::steady_clock::now() + cancel_grace;
        blocking_wait_cancel(pgconn);
        return 0;
      }
    }
  }
}

// Statements composed per stretch with the interpreter lock, results handled per
// stretch, and statements sent ahead of their answers at most.
constexpr std::size_t compose_room = 64;
constexpr std::size_t result_room = 256;
constexpr std::size_t window = 4096;

// The exchange, the connection's lock held and the interpreter lock released except in
// the feed's stretches. `texts` and `results` have their capacities reserved, so nothing
// here allocates through the C++ library or can throw. `texts` comes in with the first
// statements, composed before the exchange; `more` says whether others follow them.
// Returns 0, or -1 with the failure in `error`.
int pq_pipeline_exchange(LockedSection& section, PipelineFeed& feed, ResultFormat format,
                         std::vector<PipelineStatement>& texts, bool more,
                         std::vector<PgResult>& results, PqMessage& error,
                         Interrupt& interrupt) noexcept {
  ConnectionObject* conn = section.conn();
  PGconn* pgconn = conn->pgconn;
  if (!PQenterPipelineMode(pgconn)) {
    error = pq_message_copy(pgconn, "cannot enter pipeline mode");
    return -1;
  }
  // Non-blocking, so that sending never waits while the server waits for us to read
  // its answers: the loop reads whenever the socket is readable.
  const bool was_nonblocking = PQisnonblocking(pgconn) != 0;
  PQsetnonblocking(pgconn, 1);
  int rc = 0;
  auto fail = [&](const char* fallback) {
    if (!error) error = pq_message_copy(pgconn, fallback);
    rc = -1;
  };
  bool feeding = true;      // statements may still be composed and sent
  bool handling = true;     // answers still go to the feed
  bool flushing = false;    // output waits in libpq's buffer
  bool expect_end = false;  // the null that follows each statement's result
  bool synced = false;
  std::size_t outstanding = 0;  // statements sent and not answered yet
  bool primed = true;           // `texts` holds statements not sent yet
  auto end_feeding = [&] {
    feeding = false;
    if (!PQpipelineSync(pgconn)) fail("cannot end the pipeline");
    flushing = true;
  };
  while (rc == 0 && !synced) {
    bool progressed = false;
    if (flushing) {
      const int f = PQflush(pgconn);
      if (f < 0) fail("cannot send the pipeline");
      flushing = f == 1;
    }
    // More statements only once libpq's buffer went out: while the socket is full the
    // server is behind, and composing ahead would only grow the buffer and spin on
    // sends the socket refuses. The loop then reads, or waits for either direction.
    if (rc == 0 && feeding && !flushing && !interrupt.raised && outstanding < window) {
      if (!primed) {
        texts.clear();
        more = section.with_gil([&] { return feed.compose(texts, compose_room); });
      }
      primed = false;
      const bool binary = format == ResultFormat::binary;
      for (const PipelineStatement& statement : texts) {
        int sent = 0;
        switch (statement.kind) {
          case PipelineStatement::Kind::Text:
            TESS_TRACE_SENT(statement.trace ? statement.trace
                            : binary        ? "pipelined/binary"
                                            : "pipelined",
                            statement.text);
            sent = PQsendQueryParams(pgconn, statement.text, 0, nullptr, nullptr, nullptr, nullptr,
                                     static_cast<int>(format));
            break;
          case PipelineStatement::Kind::Prepare:
            TESS_TRACE_SENT("pipelined/prepare", statement.text);
            sent = PQsendPrepare(pgconn, "", statement.text, statement.count, statement.types);
            break;
          case PipelineStatement::Kind::Describe:
            TESS_TRACE_SENT("pipelined/describe", "");
            sent = PQsendDescribePrepared(pgconn, "");
            break;
          case PipelineStatement::Kind::Prepared:
            TESS_TRACE_SENT(binary ? "pipelined/bound/binary" : "pipelined/bound", statement.text);
            sent =
                PQsendQueryPrepared(pgconn, "", statement.count, statement.values,
                                    statement.lengths, statement.formats, static_cast<int>(format));
            break;
        }
        if (!sent) {
          fail("cannot send a statement in pipeline mode");
          break;
        }
        ++outstanding;
      }
      if (rc == 0 && !more) end_feeding();
      if (rc == 0) {
        const int f = PQflush(pgconn);
        if (f < 0) fail("cannot send the pipeline");
        flushing = f == 1;
        progressed = !flushing;
      }
    }
    if (rc == 0 && !PQconsumeInput(pgconn)) fail("cannot read the pipeline's results");
    while (rc == 0 && !synced && results.size() < result_room &&
           (outstanding > 0 || expect_end || !feeding) && !PQisBusy(pgconn)) {
      PgResult res = make_result(PQgetResult(pgconn));
      if (expect_end) {
        expect_end = false;
        if (!res) continue;
      }
      if (!res) {
        fail("the server ended the pipeline early");
        break;
      }
      const ExecStatusType status = PQresultStatus(res.get());
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (outstanding > 0) {
        --outstanding;
        expect_end = true;
        results.push_back(std::move(res));
      } else {
        fail("unexpected result in the pipeline");
      }
      // A lost connection ends the exchange with what arrived.
      if (PQstatus(pgconn) == CONNECTION_BAD) fail("server closed the connection unexpectedly");
    }
    if (!results.empty() || conn->pending_notices_head) {
      const bool go_on = section.with_gil([&] {
        conn_notifies_process(conn);
        conn_notice_process(conn);
        bool ok = handling;
        for (PgResult& r : results) {
          if (ok) ok = feed.handle(std::move(r));
        }
        if (handling && !results.empty() && !feed.settle()) ok = false;
        return ok;
      });
      results.clear();
      if (handling && !go_on) {
        handling = false;
        if (feeding && rc == 0) end_feeding();
      }
      progressed = true;
    }
    if (rc == 0 && !synced && !progressed) {
      if (pq_wait_socket(section, pgconn, flushing, interrupt) < 0) {
        if (interrupt.closing) {
          pq_abandon_locked(section);
        } else if (interrupt.raised) {
          // The server did not end the cancelled statement in time: its state is
          // unknown and the link may never recover, so the connection is given up.
          section.with_gil([conn] { conn->closed = 2; });
          const int sock = PQsocket(pgconn);
          if (sock >= 0) shutdown(sock, SHUT_RDWR);
        }
        fail("cannot wait for the pipeline's results");
      } else if (interrupt.raised && feeding) {
        end_feeding();
      }
    }
  }
  if (synced) PQexitPipelineMode(pgconn);
  PQsetnonblocking(pgconn, was_nonblocking ? 1 : 0);
  return rc;
}

}  // namespace

bool pq_pipeline_available(CursorObject* cur) noexcept {
  ConnectionObject* conn = curs_conn(cur);
  return conn->pgconn && conn->async == 0 && (!conn->autocommit || conn->in_with_block) &&
         !tess_callback_active() && PQpipelineStatus(conn->pgconn) == PQ_PIPELINE_OFF;
}

int pq_execute_pipelined(CursorObject* cur, PipelineFeed& feed, Ref& lost) {
  ConnectionObject* conn = curs_conn(cur);
  std::vector<PipelineStatement> texts;
  std::vector<PgResult> results;
  try {
    texts.reserve(compose_room);
    results.reserve(result_room);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  // The first statements are composed before anything is sent, as one statement at a
  // time composes before it sends: when the first cannot be, nothing is, not even BEGIN.
  const bool more = feed.compose(texts, compose_room);
  if (texts.empty()) return 0;
  if (!conn_check_can_send(conn)) return -1;
  PqMessage error;
  int rc = -1;
  Interrupt interrupt;
  interrupt.check = blocking_wait_checks_signals();
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    if (pq_begin_locked(section) < 0) return PqOutcome::failed();
    rc = pq_pipeline_exchange(section, feed, curs_result_format(cur), texts, more, results, error,
                              interrupt);
    section.with_gil([conn] {
      if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
      conn_notifies_process(conn);
      conn_notice_process(conn);
    });
    return PqOutcome::ok();
  });
  if (interrupt.raised) {
    // The handler's exception is what the caller sees, not the cancelled statement's.
    interrupt.exception->restore();
    return -1;
  }
  if (interrupt.closing) {
    PyErr_SetString(exc::InterfaceError, conn_closed_message);
    return -1;
  }
  if (outcome.raise(conn) < 0) return -1;
  if (rc < 0) {
    const char* text = error ? error.get() : "";
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    if (!message) return -1;
    lost = Ref::steal(PyObject_CallOneArg(exc::OperationalError, message.get()));
    if (!lost) return -1;
  }
  return 0;
}

}  // namespace tessera
