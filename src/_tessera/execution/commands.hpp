// Commands the system sends on its own behalf: SET, ROLLBACK and friends.
#pragma once

#include "connection/connection_lock.hpp"
#include "execution/async_io.hpp"

namespace tessera {

// Isolation level names sent to the server, indexed by isolation code (slot 0 empty).
extern const char* const srv_isolation_levels[6];
// BEGIN clauses indexed by the off/on/default codes of readonly and deferrable.
extern const char* const srv_readonly_clauses[3];
extern const char* const srv_deferrable_clauses[3];

// All of these run with the connection's `lock` held and the interpreter lock released
// (the section says so). A -1 leaves the failure on the connection (its pgres, its
// error text or a Python exception) for pq_complete_error.

// Sends `query` and waits for its answer, storing the last result in the connection's
// pgres (empty when libpq returned none); its rows come in `format` (the system's own
// commands have none and go as text). With a wait callback registered the callback
// does the waiting; its failure stays set as the Python exception (and has closed the
// connection).
void pq_exec_locked(LockedSection& section, const char* query,
                    ResultFormat format = ResultFormat::text,
                    const StatementParams* params = nullptr);

// Runs one command that must answer PGRES_COMMAND_OK. Returns 0 or -1.
int pq_execute_command_locked(LockedSection& section, const char* command);

// Rolls back the open transaction, if any. Returns 0 or -1.
int pq_abort_locked(LockedSection& section);

// SET parameter TO 'value' (or TO DEFAULT for "default"). Callers pass fixed names and
// values without quotes. Returns 0 or -1.
int pq_set_guc_locked(LockedSection& section, const char* parameter, const char* value);

// Opens a transaction when one is due: the connection is ready and either not in
// autocommit mode or inside a `with` block. Returns 0 (sent or not needed) or -1.
int pq_begin_locked(LockedSection& section);

// Ends every transaction-affecting state for reset(): ABORT when a transaction is
// open, then DISCARD ALL (RESET ALL and SET SESSION AUTHORIZATION DEFAULT before 8.3).
int pq_reset_locked(LockedSection& section);

// A two-phase command: `command` (PREPARE TRANSACTION, COMMIT PREPARED, ROLLBACK
// PREPARED), a blank and the transaction id `tid` quoted as a string literal. Advances
// the transaction mark. Returns 0 or -1.
int _pq_tpc_command(LockedSection& section, const char* command, const char* tid);

// These take and release the lock themselves through pq_locked_call (interpreter lock
// released while they wait) and raise its outcome. Return 0 or -1.
int pq_commit(ConnectionObject* conn);
int pq_abort(ConnectionObject* conn);
int pq_reset(ConnectionObject* conn);

}  // namespace tessera
