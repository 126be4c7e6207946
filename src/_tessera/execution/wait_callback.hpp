// The wait callback: the process-wide slot and running exchanges through it.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include "connection/callback_thread.hpp"
#include "connection/connection.hpp"
#include "core/pq_handles.hpp"
#include "execution/async_io.hpp"

namespace tessera {

// True while a callback is registered. Safe to call with or without the interpreter
// lock: the execution path asks with `lock` held and the interpreter lock released,
// and operations that cannot work under a callback ask before they start.
bool tess_callback_active() noexcept;

// Calls the callback once with the connection. Returns 0, or -1 with an exception set
// (OperationalError when none is registered). Interpreter lock held.
int tess_wait(ConnectionObject* conn);

// Sends `command` without waiting (its rows asked for in `format`) and lets the
// callback drive it to its end. Runs with the interpreter lock and the connection's
// `lock` held. Returns the last result (or the first error result), or an empty handle:
// with the callback's exception set, or with no exception when libpq refused to send
// (its message explains).
PgResult tess_exec_with_callback(ConnectionObject* conn, const char* command,
                                 ResultFormat format = ResultFormat::text,
                                 const StatementParams* params = nullptr);

// Closes the connection after a failed callback: the interrupted exchange left it in
// an unknown state. Interpreter lock and `lock` held.
void green_panic(ConnectionObject* conn) noexcept;

// set_wait_callback(f), get_wait_callback()
extern const char tess_set_wait_callback_doc[];
extern const char tess_get_wait_callback_doc[];
PyObject* tess_set_wait_callback(PyObject*, PyObject* callback);
PyObject* tess_get_wait_callback(PyObject*, PyObject*);

}  // namespace tessera
