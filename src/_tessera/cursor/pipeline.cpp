// Statements sent in libpq's pipeline mode: one round trip for a batch.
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

// The exchange itself, without the interpreter lock. `results` has room for every
// statement (reserved by the caller), so nothing here allocates through the C++
// library or can throw. Returns 0, or -1 with the failure in `error`.
int pq_pipeline_exchange(PGconn* pgconn, const std::vector<const char*>& texts,
                         std::vector<PgResult>& results, PqMessage& error) noexcept {
  if (!PQenterPipelineMode(pgconn)) {
    error = pq_message_copy(pgconn, "cannot enter pipeline mode");
    return -1;
  }
  // Non-blocking, so that sending never waits while the server waits for us to read
  // its answers: the loop below reads whenever the socket is readable.
  const bool was_nonblocking = PQisnonblocking(pgconn) != 0;
  PQsetnonblocking(pgconn, 1);
  int rc = 0;
  auto fail = [&](const char* fallback) {
    if (!error) error = pq_message_copy(pgconn, fallback);
    rc = -1;
  };
  for (const char* text : texts) {
    if (!PQsendQueryParams(pgconn, text, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      fail("cannot send a statement in pipeline mode");
      break;
    }
  }
  if (rc == 0 && !PQpipelineSync(pgconn)) fail("cannot end the pipeline");

  bool flushing = true;
  bool expect_end = false;  // the null that follows each statement's result
  bool synced = false;
  while (rc == 0 && !synced) {
    if (flushing) {
      const int f = PQflush(pgconn);
      if (f < 0) {
        fail("cannot send the pipeline");
        break;
      }
      flushing = f == 1;
    }
    if (!PQconsumeInput(pgconn)) {
      fail("cannot read the pipeline's results");
      break;
    }
    while (!synced && !PQisBusy(pgconn)) {
      PgResult res = make_result(PQgetResult(pgconn));
      if (expect_end) {
        expect_end = false;
        if (!res) continue;
      }
      if (!res) {
        fail("the server ended the pipeline early");
        break;
      }
      if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (results.size() < texts.size()) {
        results.push_back(std::move(res));
        expect_end = true;
      } else {
        fail("unexpected result in the pipeline");
      }
      // A lost connection ends the exchange with what arrived.
      if (PQstatus(pgconn) == CONNECTION_BAD) fail("server closed the connection unexpectedly");
    }
    if (rc == 0 && !synced && pq_wait_socket(pgconn, flushing) < 0) {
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

int pq_execute_pipelined(CursorObject* cur, const std::vector<PyObject*>& statements,
                         std::vector<PgResult>& results, Ref& lost) {
  ConnectionObject* conn = curs_conn(cur);
  if (!conn_check_can_send(conn)) return -1;
  results.clear();
  std::vector<const char*> texts;
  try {
    texts.reserve(statements.size());
    results.reserve(statements.size());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  for (PyObject* s : statements) {
    texts.push_back(PyBytes_AS_STRING(s));
    TESS_TRACE_SENT("pipelined", texts.back());
  }

  PqMessage error;
  int rc = -1;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    if (pq_begin_locked(section) < 0) return PqOutcome::failed();
    rc = pq_pipeline_exchange(conn->pgconn, texts, results, error);
    section.with_gil([conn] {
      if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
      conn_notifies_process(conn);
      conn_notice_process(conn);
    });
    return PqOutcome::ok();
  });
  if (outcome.raise(conn) < 0) return -1;
  // Fewer results than statements: the connection failed on the way. The caller handles
  // the results that came first, as if they had been sent one at a time, and then raises
  // this for the statement that got no answer.
  if (rc < 0 || results.size() < statements.size()) {
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(error ? error.get() : "",
                                                  error ? std::strlen(error.get()) : 0, "replace"));
    if (!message) return -1;
    lost = Ref::steal(PyObject_CallOneArg(exc::OperationalError, message.get()));
    if (!lost) return -1;
  }
  return 0;
}

}  // namespace tessera
