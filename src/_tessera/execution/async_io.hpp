// Non-blocking exchanges driven by poll(): sending, reading, discarding.
#pragma once

#include "connection/connection.hpp"

namespace tessera {

// Values sent beside a statement that names them $1, $2, ...: the arrays libpq's
// PQsendQueryParams takes, `count` items each, borrowed for the call.
struct StatementParams {
  int count = 0;
  const Oid* types = nullptr;
  const char* const* values = nullptr;
  const int* lengths = nullptr;
  const int* formats = nullptr;
};

// Sends `query` without waiting for its answer, asking for its rows in `format`: text
// without `params` through the simple protocol (PQsendQuery); binary, or with `params`,
// through the extended one (PQsendQueryParams), where the server refuses a text of
// several statements. Returns 1 when sent, 0 when not (libpq's message explains). Needs
// neither lock itself: callers hold what the connection's state asks for.
int pq_send_statement(PGconn* pgconn, const char* query, ResultFormat format,
                      const StatementParams* params = nullptr) noexcept;

// Sends `begin` (a BEGIN command) and `query`, as pq_send_statement would send it but
// always through the extended protocol, one after the other in pipeline mode and
// followed by a sync point: one round trip where two would take two. `query` must be
// one statement. Returns 1 when sent (pipeline mode stays on until the sync point's
// result is read: pq_get_result_async), 0 when not (libpq's message explains; the
// connection is back out of pipeline mode unless it broke).
int pq_send_begun(PGconn* pgconn, const char* begin, const char* query, ResultFormat format,
                  const StatementParams* params) noexcept;

// All three run with the interpreter lock held and without the connection's `lock`:
// their libpq calls never block on a non-blocking connection.

// Frees the held result and sends `query` without waiting (pq_send_statement). Returns
// 1 when sent, 0 when not (libpq's message explains; no Python exception is set).
int pq_send_query(ConnectionObject* conn, const char* query,
                  ResultFormat format = ResultFormat::text,
                  const StatementParams* params = nullptr);

// Reads what the server sent and keeps the last result (or the first error) in the
// connection's pgres; of a pipeline of pq_send_begun, the statement's (or the BEGIN's
// error), complete at the sync point, where pipeline mode ends. Returns 1 when still busy, 0 when
// complete (or a COPY phase began), -1 with an exception set.
int pq_get_result_async(ConnectionObject* conn);

// Discards every pending result and forgets the asynchronous cursor.
void pq_clear_async(ConnectionObject* conn);

// PQsetnonblocking(pgconn, arg): returns 0, or -1 with OperationalError set.
int pq_set_nonblocking_mode(ConnectionObject* conn, int arg);

}  // namespace tessera
