// Transaction and session commands.
#include "execution/commands.hpp"

#include <cstdio>
#include <cstring>

#include "core/trace.hpp"

namespace tessera {

int pq_execute_command_locked(LockedSection& section, const char* command) {
  ConnectionObject* conn = section.conn();
  TESS_TRACE_AS("pq_execute_command_locked", "pgconn = %p, query = %s",
                static_cast<void*>(conn->pgconn), command);
  // The one place where these commands reach libpq: a registered wait callback will
  // take over from here.
  conn_set_result(conn, PQexec(conn->pgconn, command));
  if (!conn->pgres) {
    section.with_gil([conn] {
      if (!PyErr_Occurred()) conn_set_error(conn, PQerrorMessage(conn->pgconn));
    });
    return -1;
  }
  if (PQresultStatus(conn->pgres.get()) != PGRES_COMMAND_OK) return -1;
  conn_set_result(conn, nullptr);
  return 0;
}

int pq_abort_locked(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  if (conn->status != CONN_STATUS_BEGIN) return 0;
  ++conn->transaction_mark;
  if (pq_execute_command_locked(section, "ROLLBACK") < 0) return -1;
  conn->status = CONN_STATUS_READY;
  return 0;
}

int pq_set_guc_locked(LockedSection& section, const char* parameter, const char* value) {
  char query[256];
  const int size = std::strcmp(value, "default") == 0
                       ? std::snprintf(query, sizeof(query), "SET %s TO DEFAULT", parameter)
                       : std::snprintf(query, sizeof(query), "SET %s TO '%s'", parameter, value);
  if (size < 0 || static_cast<size_t>(size) >= sizeof(query)) {
    conn_set_error(section.conn(), "SET: query too large");
    return -1;
  }
  return pq_execute_command_locked(section, query);
}

}  // namespace tessera
