// Transaction and session commands.
#include "execution/commands.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "connection/notices.hpp"
#include "connection/quoting.hpp"
#include "core/boundary.hpp"
#include "core/trace.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

// Runs a connection's transaction and session commands. The functions ending in _locked work
// inside a LockedSection and send through pq_execute_command_locked(), which relies on
// pq_exec_locked(); pq_commit(), pq_abort() and pq_reset() open that section themselves and then
// deliver pending notices and notifications. They share conn->status, which goes from READY to
// BEGIN in pq_begin_locked() and back on commit, rollback or reset, and conn->pgres, where a
// result the server refused with is left.
const char* const srv_isolation_levels[6] = {
    nullptr, "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE", "READ UNCOMMITTED", "default",
};
// Indexed by `readonly` and, below, `deferrable`; the empty third entry adds nothing to BEGIN.
const char* const srv_readonly_clauses[3] = {" READ WRITE", " READ ONLY", ""};
const char* const srv_deferrable_clauses[3] = {" NOT DEFERRABLE", " DEFERRABLE", ""};

// The outcome is left in conn->pgres; empty means there is no result, and an exception may already
// be set.
void pq_exec_locked(LockedSection& section, const char* query, ResultFormat format,
                    const StatementParams* params) {
  ConnectionObject* conn = section.conn();
  // The one place where blocking statements reach libpq. With a wait callback the
  // statement is sent without waiting and the callback drives it; the slot itself is
  // read again with the interpreter lock held, as it may have been emptied meanwhile.
  if (tess_callback_active()) {
    const bool handled = section.with_gil([conn, query, format, params] {
      if (!tess_callback_active()) return false;
      conn_set_result(conn, tess_exec_with_callback(conn, query, format, params));
      return true;
    });
    // False means the callback was removed between the two checks: nothing has been sent yet, so
    // the blocking path sends the statement once.
    if (handled) return;
  }
  conn_set_result(conn, pq_exec_blocking_locked(section, query, format, params));
}

// Returns 0 with conn->pgres cleared, or -1. After -1, a result still in conn->pgres is the
// server's answer; without one, either an exception is set or libpq's message has been recorded.
int pq_execute_command_locked(LockedSection& section, const char* command) {
  ConnectionObject* conn = section.conn();
  TESS_TRACE_SENT("command", command);
  pq_exec_locked(section, command);
  if (!conn->pgres) {
    section.with_gil([conn] {
      // A pending exception, such as KeyboardInterrupt from the wait, takes precedence over
      // libpq's message.
      if (!PyErr_Occurred()) conn_set_error(conn, PQerrorMessage(conn->pgconn));
    });
    return -1;
  }
  if (PQresultStatus(conn->pgres.get()) != PGRES_COMMAND_OK) return -1;
  conn_set_result(conn, PgResult());
  return 0;
}

int pq_abort_locked(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  if (conn->status != CONN_STATUS_BEGIN) return 0;
  // Moved before sending, so it changes even if ROLLBACK fails; the status then stays BEGIN.
  ++conn->transaction_mark;
  if (pq_execute_command_locked(section, "ROLLBACK") < 0) return -1;
  conn->status = CONN_STATUS_READY;
  return 0;
}

int pq_set_guc_locked(LockedSection& section, const char* parameter, const char* value) {
  char query[256];
  // Only the exact lower-case word becomes the keyword DEFAULT, which must stand unquoted.
  const int size = std::strcmp(value, "default") == 0
                       ? std::snprintf(query, sizeof(query), "SET %s TO DEFAULT", parameter)
                       : std::snprintf(query, sizeof(query), "SET %s TO '%s'", parameter, value);
  // snprintf() returns the length it needed without the NUL: 255 fits, 256 would send a truncated
  // statement.
  if (size < 0 || static_cast<size_t>(size) >= sizeof(query)) {
    conn_set_error(section.conn(), "SET: query too large");
    return -1;
  }
  return pq_execute_command_locked(section, query);
}

int pq_begin_locked(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  if (conn->status != CONN_STATUS_READY) return 0;
  // In autocommit a transaction is opened only inside a `with` block.
  if (conn->autocommit && !conn->in_with_block) return 0;

  char query[256];
  if (conn->isolevel == ISOLATION_LEVEL_DEFAULT && conn->readonly == STATE_DEFAULT &&
      conn->deferrable == STATE_DEFAULT) {
    std::snprintf(query, sizeof(query), "BEGIN");
  } else {
    // Levels outside 1 to 4 add no isolation clause. With isolevel 3, readonly 1 and deferrable 1,
    // a server at 140000 gets "BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE".
    const bool named = conn->isolevel >= 1 && conn->isolevel <= 4;
    // Servers before 8.0 take the characteristics only in a separate SET TRANSACTION.
    std::snprintf(query, sizeof(query),
                  conn->server_version > 79999 ? "BEGIN%s%s%s%s" : "BEGIN;SET TRANSACTION%s%s%s%s",
                  named ? " ISOLATION LEVEL " : "",
                  named ? srv_isolation_levels[conn->isolevel] : "",
                  srv_readonly_clauses[conn->readonly], srv_deferrable_clauses[conn->deferrable]);
  }
  if (pq_execute_command_locked(section, query) < 0) return -1;
  conn->status = CONN_STATUS_BEGIN;
  return 0;
}

// Sends `command` followed by the escaped `tid`, and leaves conn->status to the caller.
int _pq_tpc_command(LockedSection& section, const char* command, const char* tid) {
  ConnectionObject* conn = section.conn();
  ++conn->transaction_mark;
  // Quoting may raise (a NUL in the id) and allocates on the interpreter heap.
  std::string text;
  const bool quoted = section.with_gil([&]() -> bool {
    return guarded([&]() -> int {
             char* literal = tess_escape_string(conn, tid, -1, nullptr, nullptr);
             if (!literal) return -1;
             text = command;
             text += ' ';
             text += literal;
             // Freed while the interpreter lock is still held; `text` keeps the copy that is sent
             // after it is released.
             PyMem_Free(literal);
             return 0;
           }) == 0;
  });
  if (!quoted) return -1;
  return pq_execute_command_locked(section, text.c_str());
}

int pq_reset_locked(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  ++conn->transaction_mark;
  // An open transaction is ended first because DISCARD ALL is refused inside a transaction block.
  if (conn->status == CONN_STATUS_BEGIN && pq_execute_command_locked(section, "ABORT") < 0) {
    return -1;
  }
  // DISCARD ALL exists only from server 8.3.
  if (conn->server_version < 80300) {
    if (pq_execute_command_locked(section, "RESET ALL") < 0) return -1;
    if (pq_execute_command_locked(section, "SET SESSION AUTHORIZATION DEFAULT") < 0) return -1;
  } else if (pq_execute_command_locked(section, "DISCARD ALL") < 0) {
    return -1;
  }
  conn->status = CONN_STATUS_READY;
  return 0;
}

// Outside a transaction nothing is sent and 0 is returned, but pending messages are still
// delivered.
int pq_commit(ConnectionObject* conn) {
  return pq_locked_call(conn, [conn](LockedSection& section) {
    int res = 0;
    if (conn->status == CONN_STATUS_BEGIN) {
      ++conn->transaction_mark;
      res = pq_execute_command_locked(section, "COMMIT");
    }
    section.with_gil([conn] { conn_deliver_pending(conn); });
    // A failed COMMIT ends the transaction all the same.
    conn->status = CONN_STATUS_READY;
    return res;
  });
}

// Unlike in pq_commit(), a failed ROLLBACK leaves the status at BEGIN.
int pq_abort(ConnectionObject* conn) {
  return pq_locked_call(conn, [conn](LockedSection& section) {
    const int res = pq_abort_locked(section);
    section.with_gil([conn] { conn_deliver_pending(conn); });
    return res;
  });
}

int pq_reset(ConnectionObject* conn) {
  const int res = pq_locked_call(conn, [conn](LockedSection& section) {
    const int res = pq_reset_locked(section);
    // After a reset the notices come first.
    section.with_gil([conn] {
      conn_notice_process(conn);
      conn_notifies_process(conn);
    });
    return res;
  });
  if (res < 0) return -1;
  // Reached only after success, so a failed reset keeps the transaction id.
  conn->tpc_xid.reset();
  return 0;
}

}  // namespace tessera
