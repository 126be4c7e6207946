// The replication stream: reading messages, sending status updates, the consume loop.
#include "replication/replication_stream.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "core/gil.hpp"
#include "core/pq_handles.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "replication/replication_message.hpp"

namespace tessera {

namespace {

constexpr const char data_too_small[] = "data message header too small";
constexpr const char keepalive_too_small[] = "keepalive message header too small";
constexpr const char unknown_type[] = "unrecognized replication message type";
constexpr const char not_callable[] = "consume must be callable";

PyObject* as_obj(ReplicationCursorObject* c) { return reinterpret_cast<PyObject*>(c); }

ConnectionObject* repl_conn(ReplicationCursorObject* c) { return curs_conn(&c->cur); }

// The live libpq connection, or null with InterfaceError: a consumer may close the
// connection between two reads.
PGconn* repl_pgconn(ReplicationCursorObject* c) {
  ConnectionObject* conn = repl_conn(c);
  if (!conn || !conn->pgconn) {
    PyErr_SetString(exc::InterfaceError, conn_closed_message);
    return nullptr;
  }
  return conn->pgconn;
}

// Raises for a failed libpq call. The result the cursor holds while streaming is the
// COPY_BOTH one, which carries no message: only an error result explains anything,
// otherwise libpq's connection message does.
void repl_raise(ReplicationCursorObject* c) {
  PgResult* slot = nullptr;
  if (c->cur.pgres) {
    const ExecStatusType status = PQresultStatus(c->cur.pgres.get());
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) slot = &c->cur.pgres;
  }
  pq_raise(repl_conn(c), as_obj(c), slot);
}

enum class CopyRead { Message, Pending, Ended, Failed };

// The stream's end: the server's final result becomes the cursor's. An error result,
// or a connection lost without one, is raised rather than taken for a clean end.
CopyRead repl_finish_stream(ReplicationCursorObject* c, PGconn* pgconn) {
  // The rest of the server's answer may still be on its way. The wait holds the
  // connection's lock so that close() from another thread cannot free the handle under
  // it; once the lock is ours the handle is checked again.
  ConnectionObject* conn = repl_conn(c);
  PgResult result;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection&) {
    if (conn->pgconn != pgconn) return PqOutcome::closed();
    result = make_result(PQgetResult(pgconn));
    return PqOutcome::ok();
  });
  if (outcome.raise(conn) < 0) return CopyRead::Failed;
  const PGresult* raw = result.get();
  curs_store_result(&c->cur, std::move(result));
  if (!raw) {
    if (PQstatus(pgconn) == CONNECTION_BAD) {
      repl_raise(c);
      return CopyRead::Failed;
    }
    return CopyRead::Ended;
  }
  const ExecStatusType status = PQresultStatus(raw);
  TESS_TRACE_AS("pq_read_replication_message", "stream ended with %s", PQresStatus(status));
  if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
    // After a FATAL error the server ends the session (a terminated walsender, a
    // shutdown), but libpq notices only when it next reads, and nothing reads once
    // the stream is over: mark the connection broken now.
    const char* severity = PQresultErrorField(raw, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
      repl_conn(c)->closed = 2;
    }
    pq_raise(repl_conn(c), as_obj(c), &c->cur.pgres);
    return CopyRead::Failed;
  }
  c->cur.pgres.reset();
  return CopyRead::Ended;
}

// One non-blocking PQgetCopyData; on Message, `buffer` owns `length` bytes.
CopyRead repl_get_copy_data(ReplicationCursorObject* c, PGconn* pgconn, PgMem& buffer,
                            int& length) {
  char* raw = nullptr;
  length = PQgetCopyData(pgconn, &raw, 1);
  buffer.reset(raw);
  if (length > 0) return CopyRead::Message;
  if (length == 0) return CopyRead::Pending;
  if (length == -1) return repl_finish_stream(c, pgconn);
  repl_raise(c);
  return CopyRead::Failed;
}

// Waits until `fd` is ready for `events`, without a limit. Interpreter lock released.
int repl_wait_fd(int fd, short events) noexcept {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const int rc = ::poll(&p, 1, -1);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Queues `data` and flushes it all. A non-blocking connection may have no room or not
// flush at once: that is waiting, not failure. Returns 0, or -1 (libpq's message
// explains). Interpreter lock released.
int repl_put_and_flush(PGconn* pgconn, const char* data, int length) noexcept {
  int put;
  while ((put = PQputCopyData(pgconn, data, length)) == 0) {
    if (PQflush(pgconn) < 0 || repl_wait_fd(PQsocket(pgconn), POLLOUT) < 0) return -1;
  }
  if (put < 0) return -1;
  int flushed;
  while ((flushed = PQflush(pgconn)) == 1) {
    if (repl_wait_fd(PQsocket(pgconn), POLLOUT) < 0) return -1;
  }
  return flushed == 0 ? 0 : -1;
}

// A keepalive moves the cursor's view of the server; when everything received so far
// has been confirmed, the flush position follows the WAL end, so an idle slot does not
// hold the server's WAL back.
void repl_absorb_keepalive(ReplicationCursorObject* c, const WireMessage& m) {
  c->wal_end = m.wal_end;
  if (c->explicit_flush_lsn >= c->last_data_start && m.wal_end > c->explicit_flush_lsn &&
      m.wal_end > c->flush_lsn) {
    c->flush_lsn = m.wal_end;
  }
}

// A ReplicationMessage for a data message; the cursor's positions follow it.
Ref repl_make_message(ReplicationCursorObject* c, const WireMessage& m) {
  const auto* data = reinterpret_cast<const char*>(m.payload.data());
  const auto size = static_cast<Py_ssize_t>(m.payload.size());
  Ref payload = c->decode ? conn_decode(repl_conn(c), data, size)
                          : Ref::steal(PyBytes_FromStringAndSize(data, size));
  if (!payload) return payload;
  Ref message = repl_message_new(as_obj(c), payload.get());
  if (!message) return message;
  auto* msg = reinterpret_cast<ReplicationMessageObject*>(message.get());
  msg->data_size = static_cast<int>(m.payload.size());
  msg->data_start = m.data_start;
  msg->wal_end = m.wal_end;
  msg->send_time = m.send_time;
  c->wal_end = m.wal_end;
  c->last_data_start = m.data_start;
  return message;
}

}  // namespace

ReplTime repl_now() noexcept {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return ReplTime{static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int64_t>(tv.tv_usec)};
}

int pq_read_replication_message(ReplicationCursorObject* c, Ref& message) {
  message.reset();
  PGconn* pgconn = repl_pgconn(c);
  if (!pgconn) return -1;

  if (repl_time_due(repl_now(), c->feedback_time, c->status_interval)) {
    if (pq_send_replication_feedback(c, 0) < 0) return -1;
  }

  PgMem buffer;
  int length = 0;
  CopyRead r = repl_get_copy_data(c, pgconn, buffer, length);
  if (r == CopyRead::Pending) {
    // libpq's socket is non-blocking: this reads what has arrived and never waits.
    if (PQconsumeInput(pgconn) == 0) {
      repl_raise(c);
      return -1;
    }
    r = repl_get_copy_data(c, pgconn, buffer, length);
  }
  for (;;) {
    if (r == CopyRead::Failed) return -1;
    if (r != CopyRead::Message) return 0;

    c->io_time = repl_now();
    const WireMessage m = parse_replication_message(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(buffer.get()), static_cast<std::size_t>(length)));
    switch (m.error) {
      case WireError::None:
        break;
      case WireError::DataHeaderTooSmall:
        tess_set_error(exc::OperationalError, as_obj(c), data_too_small);
        return -1;
      case WireError::KeepaliveHeaderTooSmall:
        tess_set_error(exc::OperationalError, as_obj(c), keepalive_too_small);
        return -1;
      case WireError::UnknownType:
        tess_set_error(exc::OperationalError, as_obj(c), unknown_type);
        return -1;
    }
    if (m.kind == WireKind::XLogData) {
      message = repl_make_message(c, m);
      return message ? 0 : -1;
    }

    repl_absorb_keepalive(c, m);
    if (m.reply_requested) {
      TESS_TRACE_AS("pq_read_replication_message", "server asked for a status update");
      if (pq_send_replication_feedback(c, 0) < 0) return -1;
    }
    // A run of keepalives is absorbed in one call; what has not arrived yet waits.
    r = repl_get_copy_data(c, pgconn, buffer, length);
  }
}

int pq_send_replication_feedback(ReplicationCursorObject* c, int reply) {
  PGconn* pgconn = repl_pgconn(c);
  if (!pgconn) return -1;
  StandbyStatus status;
  status.write_lsn = c->write_lsn;
  status.flush_lsn = c->flush_lsn;
  status.apply_lsn = c->apply_lsn;
  status.now_us = repl_time_to_pg_us(repl_now());
  status.reply = reply != 0;
  unsigned char update[standby_status_size];
  encode_standby_status(status, update);
  TESS_TRACE_AS("pq_send_replication_feedback", "write %llx, flush %llx, apply %llx, reply %d",
                static_cast<unsigned long long>(status.write_lsn),
                static_cast<unsigned long long>(status.flush_lsn),
                static_cast<unsigned long long>(status.apply_lsn), reply != 0);

  // As at the end of the stream: the lock keeps close() from freeing the handle while
  // the update waits for the socket.
  ConnectionObject* conn = repl_conn(c);
  int rc = -1;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection&) {
    if (conn->pgconn != pgconn) return PqOutcome::closed();
    rc = repl_put_and_flush(pgconn, reinterpret_cast<const char*>(update),
                            static_cast<int>(standby_status_size));
    return PqOutcome::ok();
  });
  if (outcome.raise(conn) < 0) return -1;
  if (rc < 0) {
    repl_raise(c);
    return -1;
  }
  c->feedback_time = repl_now();
  c->io_time = c->feedback_time;
  return 0;
}

int pq_copy_both(ReplicationCursorObject* c, PyObject* consume) {
  if (!PyCallable_Check(consume)) {
    PyErr_SetString(PyExc_TypeError, not_callable);
    return -1;
  }
  c->cur.pgres.reset();
  for (;;) {
    // The consumer may have closed the cursor.
    if (!curs_check_open(&c->cur)) return -1;
    Ref message;
    if (pq_read_replication_message(c, message) < 0) return -1;
    if (message) {
      Ref result = Ref::steal(PyObject_CallOneArg(consume, message.get()));
      message.reset();
      if (!result) return -1;
      continue;
    }

    PGconn* pgconn = repl_pgconn(c);
    if (!pgconn) return -1;
    const int fd = PQsocket(pgconn);
    if (fd < 0) {
      repl_raise(c);
      return -1;
    }
    const ReplTime timeout =
        repl_time_sub(repl_time_add(c->feedback_time, c->status_interval), repl_now());
    if (timeout.sec < 0) continue;  // a status update is due

    // poll() takes every descriptor number, unlike select(); ppoll() the microseconds.
    int rc;
    int err;
    {
      GilRelease nogil;
      struct pollfd p = {fd, POLLIN, 0};
      const struct timespec ts = {static_cast<time_t>(timeout.sec),
                                  static_cast<long>(timeout.usec * 1000)};
      rc = ::ppoll(&p, 1, &ts, nullptr);
      err = errno;
    }
    if (rc < 0 && err != EINTR) {
      errno = err;
      PyErr_SetFromErrno(PyExc_OSError);
      return -1;
    }
    // Also after a wait that was not interrupted: a signal that came while this thread
    // held the interpreter lock is handled here, not at the next interruption.
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

}  // namespace tessera
