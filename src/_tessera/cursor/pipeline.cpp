// Statements sent in libpq's pipeline mode: composing, sending and reading overlap.
#include "cursor/pipeline.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection/connection_lock.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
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

// Waits until the socket is readable (or writable, while output is pending). 0, or -1.
int pq_wait_socket(PGconn* pgconn, bool writing) noexcept {
  pollfd p{};
  p.fd = PQsocket(pgconn);
  if (p.fd < 0) return -1;
  p.events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0));
  for (;;) {
    const int n = poll(&p, 1, -1);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Statements composed per stretch with the interpreter lock, results handled per
// stretch, and statements sent ahead of their answers at most.
constexpr std::size_t compose_room = 64;
constexpr std::size_t result_room = 256;
constexpr std::size_t window = 4096;

// The exchange, the connection's lock held and the interpreter lock released except in
// the feed's stretches. `texts` and `results` have their capacities reserved, so nothing
// here allocates through the C++ library or can throw. Returns 0, or -1 with the
// failure in `error`.
int pq_pipeline_exchange(LockedSection& section, PipelineFeed& feed,
                         std::vector<const char*>& texts, std::vector<PgResult>& results,
                         PqMessage& error) noexcept {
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
  auto end_feeding = [&] {
    feeding = false;
    if (!PQpipelineSync(pgconn)) fail("cannot end the pipeline");
    flushing = true;
  };
  while (rc == 0 && !synced) {
    bool progressed = false;
    if (feeding && outstanding < window) {
      texts.clear();
      const bool more = section.with_gil([&] { return feed.compose(texts, compose_room); });
      for (const char* text : texts) {
        TESS_TRACE_SENT("pipelined", text);
        if (!PQsendQueryParams(pgconn, text, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
          fail("cannot send a statement in pipeline mode");
          break;
        }
        ++outstanding;
      }
      flushing = true;
      if (rc == 0 && !more) end_feeding();
      progressed = true;
    }
    if (rc == 0 && flushing) {
      const int f = PQflush(pgconn);
      if (f < 0) fail("cannot send the pipeline");
      flushing = f == 1;
    }
    if (rc == 0 && !PQconsumeInput(pgconn)) fail("cannot read the pipeline's results");
    while (rc == 0 && !synced && results.size() < result_room &&
           (outstanding > 0 || expect_end || !feeding) && !PQisBusy(pgconn)) {
      PGresult* raw = PQgetResult(pgconn);
      if (expect_end) {
        expect_end = false;
        if (!raw) continue;
      }
      if (!raw) {
        fail("the server ended the pipeline early");
        break;
      }
      PgResult res = make_result(raw);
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
        return ok;
      });
      results.clear();
      if (handling && !go_on) {
        handling = false;
        if (feeding && rc == 0) end_feeding();
      }
      progressed = true;
    }
    if (rc == 0 && !synced && !progressed && pq_wait_socket(pgconn, flushing) < 0) {
      fail("cannot wait for the pipeline's results");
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
  if (!conn_check_can_send(conn)) return -1;
  std::vector<const char*> texts;
  std::vector<PgResult> results;
  try {
    texts.reserve(compose_room);
    results.reserve(result_room);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  PqMessage error;
  int rc = -1;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    if (pq_begin_locked(section) < 0) return PqOutcome::failed();
    rc = pq_pipeline_exchange(section, feed, texts, results, error);
    section.with_gil([conn] {
      if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
      conn_notifies_process(conn);
      conn_notice_process(conn);
    });
    return PqOutcome::ok();
  });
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
