// Commands the system sends on its own behalf: SET, ROLLBACK and friends.
#pragma once

#include "connection/connection_lock.hpp"

namespace tessera {

// All of these run with the connection's `lock` held and the interpreter lock released
// (the section says so). A -1 leaves the failure on the connection (its pgres, its
// error text or a Python exception) for pq_complete_error.

// Runs one command that must answer PGRES_COMMAND_OK. Returns 0 or -1.
int pq_execute_command_locked(LockedSection& section, const char* command);

// Rolls back the open transaction, if any. Returns 0 or -1.
int pq_abort_locked(LockedSection& section);

// SET parameter TO 'value' (or TO DEFAULT for "default"). Callers pass fixed names and
// values without quotes. Returns 0 or -1.
int pq_set_guc_locked(LockedSection& section, const char* parameter, const char* value);

}  // namespace tessera
