// The wait callback: registration, one call per operation, statements run through it.
#include "execution/wait_callback.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "connection/callback_thread.hpp"
#include "connection/guards.hpp"
#include "core/ref.hpp"
#include "core/trace.hpp"
#include "errors/exceptions.hpp"
#include "execution/async_io.hpp"

namespace tessera {

namespace {

// The registered callable (an owned reference) or null. Written and read with the
// interpreter lock held; a raw pointer rather than a Ref, so nothing touches it after
// the interpreter has gone at exit.
PyObject* wait_callback = nullptr;

constexpr char callback_returned_early[] = "wait callback returned before the command completed";

// Mirrors "the slot is filled" for readers that hold only the connection's `lock`.
std::atomic<bool> callback_registered{false};

}  // namespace

bool tess_callback_active() noexcept { return callback_registered.load(std::memory_order_acquire); }

int tess_wait(ConnectionObject* conn) {
  if (!wait_callback) {
    PyErr_SetString(exc::OperationalError, "wait callback not available");
    return -1;
  }
  // Held for the call: the callback may unregister itself.
  Ref callback = Ref::borrow(wait_callback);
  TESS_TRACE("waiting for the connection at %p", static_cast<void*>(conn));
  Ref answer = Ref::steal(PyObject_CallOneArg(callback.get(), reinterpret_cast<PyObject*>(conn)));
  return answer ? 0 : -1;
}

PgResult tess_exec_with_callback(ConnectionObject* conn, const char* command, ResultFormat format,
                                 const StatementParams* params) {
  if (conn->async_cursor) {
    PyErr_SetString(exc::ProgrammingError,
                    "a single async query can be executed on the same connection");
    return PgResult();
  }
  // Marks the connection busy for the cursor checks; no cursor takes part.
  Ref busy = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(conn), nullptr));
  if (!busy) return PgResult();
  conn->async_cursor = std::move(busy);

  PgResult result;
  {
    RunningMark mark(conn);
    if (pq_send_query(conn, command, format, params)) {
      // The first poll() flushes the command.
      conn->async_status = ASYNC_WRITE;
      if (tess_wait(conn) < 0) {
        // A callback that raises mid-operation leaves the connection in an unknown
        // state; one that raises once poll() answered POLL_OK (wait_select after
        // Ctrl-C, say) has seen the operation through, and the connection stays.
        if (conn->async_status != ASYNC_DONE || !conn->pgconn) green_panic(conn);
      } else if (!conn->pgconn) {
        // The callback closed the connection under the running command.
        PyErr_SetString(exc::InterfaceError, conn_closed_message);
      } else if (conn->async_status != ASYNC_DONE) {
        // Returned before poll() answered POLL_OK: the command is still running and
        // libpq, having no failure to report, has no message either.
        const char* msg = PQerrorMessage(conn->pgconn);
        PyErr_SetString(exc::OperationalError, (msg && *msg) ? msg : callback_returned_early);
      } else {
        result = std::move(conn->pgres);
      }
    }
  }
  conn_set_result(conn, PgResult());
  conn->async_status = ASYNC_DONE;
  conn->async_cursor.reset();
  return result;
}

void green_panic(ConnectionObject* conn) noexcept {
  TESS_TRACE("closing the connection at %p after a wait callback failure",
             static_cast<void*>(conn));
  conn_close_without_lock(conn);
}

const char tess_set_wait_callback_doc[] =
    "set_wait_callback($module, f, /)\n--\n\n"
    "Register a callback function to block waiting for data.\n\n"
    "The callback takes the connection as its one argument. It is called to wait for\n"
    "data whenever a blocking libpq function would otherwise be called, and must drive\n"
    "the operation to its end with conn.poll(), waiting on conn.fileno() as poll()\n"
    "asks, until poll() answers POLL_OK.\n\n"
    "set_wait_callback(None) reverts to the blocking libpq functions.\n\n"
    "The hook lets coroutine-based libraries switch to other tasks while the module\n"
    "waits for the server. The package offers an example callback, wait_select() in\n"
    "tessera2.extras.";

const char tess_get_wait_callback_doc[] =
    "get_wait_callback($module, /)\n--\n\n"
    "Return the currently registered wait callback.\n\n"
    "Return `!None` if no callback is currently registered.\n";

PyObject* tess_set_wait_callback(PyObject*, PyObject* callback) {
  PyObject* old = wait_callback;
  wait_callback = callback == Py_None ? nullptr : Py_NewRef(callback);
  callback_registered.store(wait_callback != nullptr, std::memory_order_release);
  // Released last: dropping the old callback may run arbitrary code.
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

PyObject* tess_get_wait_callback(PyObject*, PyObject*) {
  return Py_NewRef(wait_callback ? wait_callback : Py_None);
}

}  // namespace tessera
