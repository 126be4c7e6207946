// Non-blocking libpq exchanges used by polling.
#include "execution/async_io.hpp"

#include "connection/notices.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"

namespace tessera {

int pq_send_statement(PGconn* pgconn, const char* query, ResultFormat format,
                      const StatementParams* params) noexcept {
  if (!params && format == ResultFormat::text) return PQsendQuery(pgconn, query);
  if (!params) {
    return PQsendQueryParams(pgconn, query, 0, nullptr, nullptr, nullptr, nullptr,
                             static_cast<int>(format));
  }
  return PQsendQueryParams(pgconn, query, params->count, params->types, params->values,
                           params->lengths, params->formats, static_cast<int>(format));
}

int pq_send_begun(PGconn* pgconn, const char* begin, const char* query, ResultFormat format,
                  const StatementParams* params) noexcept {
  if (!PQenterPipelineMode(pgconn)) return 0;
  const StatementParams none{};
  const StatementParams& p = params ? *params : none;
  const bool sent = PQsendQueryParams(pgconn, begin, 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                    PQsendQueryParams(pgconn, query, p.count, p.types, p.values, p.lengths,
                                      p.formats, static_cast<int>(format)) &&
                    PQpipelineSync(pgconn);
  if (!sent) {
    // Nothing left libpq's buffer, which only a connection that broke has flushed.
    if (PQstatus(pgconn) != CONNECTION_BAD) {
      PQexitPipelineMode(pgconn);
    }
    return 0;
  }
  return 1;
}

int pq_send_query(ConnectionObject* conn, const char* query, ResultFormat format,
                  const StatementParams* params) {
  conn_set_result(conn, PgResult());
  TESS_TRACE_AS("pq_send_query", "sending ASYNC query:");
  TESS_TRACE_MORE("%-.200s", query);
  return pq_send_statement(conn->pgconn, query, format, params);
}

int pq_get_result_async(ConnectionObject* conn) {
  if (PQconsumeInput(conn->pgconn) == 0) {
    TESS_TRACE_AS("pq_get_result_async", "PQconsumeInput() failed");
    if (PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
    // The server may have said why it closed (a FATAL message such as 57P01), read
    // with an earlier call or with this one: that is the error to report, with its
    // SQLSTATE, rather than libpq's account of the lost connection.
    if (!conn->pgres && !PQisBusy(conn->pgconn))
      conn->pgres = make_result(PQgetResult(conn->pgconn));
    if (conn->pgres && PQresultStatus(conn->pgres.get()) == PGRES_FATAL_ERROR &&
        PQresultErrorField(conn->pgres.get(), PG_DIAG_SQLSTATE)) {
      return 0;
    }
    PyErr_SetString(exc::OperationalError, PQerrorMessage(conn->pgconn));
    return -1;
  }
  conn_deliver_pending(conn);

  for (;;) {
    if (PQisBusy(conn->pgconn)) return 1;
    PgResult r = make_result(PQgetResult(conn->pgconn));
    if (!r) {
      // In a pipeline a null ends one command's results; the next command's follow,
      // and the sync point's ends the exchange (or a connection that broke, which
      // gives nothing more).
      if (conn->async_pipeline && PQstatus(conn->pgconn) != CONNECTION_BAD) continue;
      conn->async_pipeline = false;
      conn->async_begin_pending = false;
      return 0;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    TESS_TRACE_AS("pq_get_result_async", "got result %s", PQresStatus(status));
    if (conn->async_pipeline) {
      if (status == PGRES_PIPELINE_SYNC) {
        conn->async_pipeline = false;
        conn->async_begin_pending = false;
        PQexitPipelineMode(conn->pgconn);
        return 0;
      }
      // The statement skipped after the BEGIN failed: the BEGIN's error stands.
      if (status == PGRES_PIPELINE_ABORTED) continue;
      if (conn->async_begin_pending) {
        conn->async_begin_pending = false;
        if (status == PGRES_COMMAND_OK) continue;
      }
    }
    // The first error of a statement is the one reported.
    if (!conn->pgres || PQresultStatus(conn->pgres.get()) != PGRES_FATAL_ERROR) {
      conn->pgres = std::move(r);
    }
    // A COPY phase does not end with a null result: the caller takes over.
    if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) return 0;
  }
}

void pq_clear_async(ConnectionObject* conn) {
  for (;;) {
    PgResult r = make_result(PQgetResult(conn->pgconn));
    if (!r) {
      if (conn->async_pipeline && PQstatus(conn->pgconn) != CONNECTION_BAD) continue;
      break;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    TESS_TRACE_AS("pq_clear_async", "discarding result %s", PQresStatus(status));
    if (conn->async_pipeline && status == PGRES_PIPELINE_SYNC) {
      PQexitPipelineMode(conn->pgconn);
      break;
    }
  }
  conn->async_pipeline = false;
  conn->async_begin_pending = false;
  conn->async_cursor.reset();
}

int pq_set_nonblocking_mode(ConnectionObject* conn, int arg) {
  if (PQsetnonblocking(conn->pgconn, arg) != 0) {
    PyErr_SetString(exc::OperationalError, "PQsetnonblocking() failed");
    return -1;
  }
  TESS_TRACE("connection set to %s mode", arg ? "nonblocking" : "blocking");
  return 0;
}

}  // namespace tessera
