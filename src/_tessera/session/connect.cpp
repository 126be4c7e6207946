// Connecting: blocking and asynchronous modes, the setup every connection gets, poll().
#include "session/connect.hpp"

#include <cstdio>
#include <cstring>

#include "connection/connection_lock.hpp"
#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/gil.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "errors/exceptions.hpp"
#include "execution/async_io.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "execution/wait_callback.hpp"

namespace tessera {

namespace {

// A replication connection names any value for the "replication" option; such
// sessions accept no SET, so the DateStyle step is skipped.
bool conn_is_replication(ConnectionObject* self) {
  PgConninfo options(PQconninfoParse(self->dsn.get(), nullptr));
  if (!options) return false;  // the stored string parsed once already: only memory fails
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (o->val && std::strcmp(o->keyword, "replication") == 0) return true;
  }
  return false;
}

bool datestyle_is_iso(ConnectionObject* self) {
  const char* ds = PQparameterStatus(self->pgconn, "DateStyle");
  TESS_TRACE_AS("conn_is_datestyle_ok", "DateStyle %s", ds ? ds : "(none)");
  return ds && std::strncmp(ds, "ISO", 3) == 0;
}

// Steps shared by the blocking and the asynchronous setup: quoting mode, versions,
// protocol check, client encoding and cancellation key. Returns 0 or -1.
int conn_read_server_state(ConnectionObject* self) {
  const char* scs = PQparameterStatus(self->pgconn, "standard_conforming_strings");
  self->requires_e_quotes = (scs && std::strcmp(scs, "off") == 0) ? 1 : 0;
  TESS_TRACE_AS("conn_setup", "standard_conforming_strings %s", scs ? scs : "(none)");

  self->server_version = PQserverVersion(self->pgconn);
  self->protocol_version = PQprotocolVersion(self->pgconn);
  TESS_TRACE_AS("conn_connect", "using protocol %d", self->protocol_version);
  if (self->protocol_version != 3) {
    PyErr_SetString(exc::InterfaceError, "only protocol 3 supported");
    return -1;
  }

  const char* enc = PQparameterStatus(self->pgconn, "client_encoding");
  if (!enc) {
    PyErr_SetString(exc::OperationalError, "server didn't return client encoding");
    return -1;
  }
  if (conn_set_fast_codec(self, enc) < 0) return -1;
  // What the codecs speak, as the server reports it: followed from now on.
  std::snprintf(self->reported_encoding, sizeof self->reported_encoding, "%s", enc);
  self->reported_encoding_id = PQclientEncoding(self->pgconn);

  self->cancel_key.reset(PQgetCancel(self->pgconn));
  if (!self->cancel_key) {
    PyErr_SetString(exc::OperationalError, "can't get cancellation key");
    return -1;
  }
  return 0;
}

int conn_connect_async(ConnectionObject* self, const char* dsn) {
  TESS_TRACE_AS("conn_connect", "connecting in ASYNC mode to %s", self->dsn.get());
  self->pgconn = PQconnectStart(dsn);
  if (!self->pgconn) {
    PyErr_SetString(exc::OperationalError, "PQconnectStart() failed");
    return -1;
  }
  if (PQstatus(self->pgconn) == CONNECTION_BAD) {
    PyErr_SetString(exc::OperationalError, PQerrorMessage(self->pgconn));
    return -1;
  }
  PQsetNoticeProcessor(self->pgconn, conn_notice_callback, self);
  return pq_set_nonblocking_mode(self, 1);
}

// After PQconnectStart/PQconnectdb: refuses a handle libpq could not make or that
// failed at once, else installs the notice processor. Returns 0 or -1.
int conn_check_started(ConnectionObject* self) {
  if (!self->pgconn) {
    PyErr_SetString(exc::OperationalError, "PQconnectdb() failed");
    return -1;
  }
  if (PQstatus(self->pgconn) == CONNECTION_BAD) {
    PyErr_SetString(exc::OperationalError, PQerrorMessage(self->pgconn));
    return -1;
  }
  PQsetNoticeProcessor(self->pgconn, conn_notice_callback, self);
  return 0;
}

// A blocking connection under the wait callback: started without waiting, then the
// callback's poll() calls run the connection steps (poll() answers POLL_OK once libpq
// is connected, and the setup below runs as for any blocking connection, its DateStyle
// command through the callback as well).
int conn_connect_with_callback(ConnectionObject* self, const char* dsn) {
  TESS_TRACE_AS("conn_connect", "connecting in GREEN mode to %s", self->dsn.get());
  {
    GilRelease nogil;
    self->pgconn = PQconnectStart(dsn);
  }
  if (conn_check_started(self) < 0) return -1;
  if (pq_set_nonblocking_mode(self, 1) < 0) return -1;
  if (tess_wait(self) < 0) return -1;
  // A callback that returned before poll() said POLL_OK left a half-open connection;
  // the setup would read a server state that is not there yet.
  if (PQstatus(self->pgconn) != CONNECTION_OK) {
    const char* msg = PQerrorMessage(self->pgconn);
    PyErr_SetString(
        exc::OperationalError,
        (msg && *msg) ? msg : "wait callback returned before the connection was established");
    return -1;
  }
  self->status = CONN_STATUS_READY;
  return conn_setup(self);
}

int conn_connect_blocking(ConnectionObject* self, const char* dsn) {
  if (tess_callback_active()) return conn_connect_with_callback(self, dsn);
  TESS_TRACE_AS("conn_connect", "connecting in SYNC mode to %s", self->dsn.get());
  self->pgconn = pq_connect_blocking(dsn).release();
  if (!self->pgconn && PyErr_Occurred()) return -1;  // interrupted
  if (conn_check_started(self) < 0) return -1;
  self->status = CONN_STATUS_READY;
  return conn_setup(self);
}

// Reads the answer of the running command; see the POLL_* values.
int conn_poll_read(ConnectionObject* self) {
  switch (pq_get_result_async(self)) {
    case 0:
      self->async_status = ASYNC_DONE;
      return POLL_OK;
    case 1:
      return POLL_READ;
    default:
      return POLL_ERROR;
  }
}

int conn_poll_query(ConnectionObject* self) {
  switch (self->async_status) {
    case ASYNC_WRITE: {
      TESS_TRACE_AS("conn_poll_query", "async_status = ASYNC_WRITE");
      const int flushed = PQflush(self->pgconn);
      if (flushed == 1) return POLL_WRITE;
      if (flushed == 0) {
        self->async_status = ASYNC_READ;
        return POLL_READ;
      }
      if (flushed == -1) PyErr_SetString(exc::OperationalError, PQerrorMessage(self->pgconn));
      return POLL_ERROR;
    }
    case ASYNC_READ:
    case ASYNC_DONE:
      TESS_TRACE_AS("conn_poll_query", "async_status = %s",
                    self->async_status == ASYNC_READ ? "ASYNC_READ" : "ASYNC_DONE");
      return conn_poll_read(self);
    default:
      return POLL_ERROR;
  }
}

int conn_poll_setup_async(ConnectionObject* self) {
  switch (self->status) {
    case CONN_STATUS_CONNECTING: {
      if (conn_read_server_state(self) < 0) return POLL_ERROR;
      // Asynchronous connections always work in autocommit mode.
      self->autocommit = 1;
      if (conn_is_replication(self) || datestyle_is_iso(self)) {
        self->status = CONN_STATUS_READY;
        return POLL_OK;
      }
      self->status = CONN_STATUS_DATESTYLE;
      if (!pq_send_query(self, "SET DATESTYLE TO 'ISO'")) {
        PyErr_SetString(exc::OperationalError, PQerrorMessage(self->pgconn));
        return POLL_ERROR;
      }
      self->async_status = ASYNC_WRITE;
      return POLL_WRITE;
    }
    case CONN_STATUS_DATESTYLE: {
      const int res = conn_poll_query(self);
      if (res != POLL_OK) return res;
      if (!self->pgres || PQresultStatus(self->pgres.get()) != PGRES_COMMAND_OK) {
        PyErr_SetString(exc::OperationalError, "can't set datestyle to ISO");
        return POLL_ERROR;
      }
      conn_set_result(self, PgResult());
      self->status = CONN_STATUS_READY;
      return POLL_OK;
    }
    default:
      return POLL_ERROR;
  }
}

// Hands a finished asynchronous query's result to the cursor that sent it.
int conn_poll_deliver(ConnectionObject* self) {
  PyObject* target = tess_weakref_deref(self->async_cursor.get());
  if (!target || target == Py_None) {
    if (!target) {
      PyErr_SetString(PyExc_SystemError, "got null dereferencing cursor weakref");
    } else {
      PyErr_SetString(exc::InterfaceError, "the asynchronous cursor has disappeared");
    }
    pq_clear_async(self);
    return POLL_ERROR;
  }
  // Held for the handling: a row factory or typecaster may drop the last reference.
  Ref cursor = Ref::borrow(target);
  auto* cur = reinterpret_cast<CursorObject*>(cursor.get());
  curs_store_result(cur, std::move(self->pgres));
  const int res = pq_fetch(cur, 0);
  self->async_cursor.reset();
  return res < 0 ? POLL_ERROR : POLL_OK;
}

}  // namespace

int conn_connect(ConnectionObject* self, const char* dsn, long async) {
  const int res = async == 1 ? conn_connect_async(self, dsn) : conn_connect_blocking(self, dsn);
  if (res < 0) {
    // The handle, if any, stays in pgconn and is finished by close or destruction.
    self->closed = 2;
    return -1;
  }
  return 0;
}

int conn_setup(ConnectionObject* self) {
  if (conn_read_server_state(self) < 0) return -1;

  return pq_locked_call(self, [self](LockedSection& section) {
    // Plain libpq calls only: no Python while the interpreter lock is released.
    int res = 0;
    if (!conn_is_replication(self) && !datestyle_is_iso(self)) {
      res = pq_set_guc_locked(section, "datestyle", "ISO");
    }
    if (res == 0) {
      self->autocommit = 0;
      self->isolevel = ISOLATION_LEVEL_DEFAULT;
      self->readonly = STATE_DEFAULT;
      self->deferrable = STATE_DEFAULT;
    }
    return res;
  });
}

int conn_poll(ConnectionObject* self) {
  TESS_TRACE_AS("conn_poll", "status = %d", self->status);
  switch (self->status) {
    case CONN_STATUS_SETUP:
      // libpq wants the socket writable first after PQconnectStart.
      self->status = CONN_STATUS_CONNECTING;
      return POLL_WRITE;

    case CONN_STATUS_CONNECTING: {
      const PostgresPollingStatusType r = PQconnectPoll(self->pgconn);
      TESS_TRACE_AS("conn_poll", "PQconnectPoll() = %d", static_cast<int>(r));
      switch (r) {
        case PGRES_POLLING_READING:
          return POLL_READ;
        case PGRES_POLLING_WRITING:
          return POLL_WRITE;
        case PGRES_POLLING_OK:
          // A blocking connection driven by a wait callback finishes its own setup.
          return self->async == 1 ? conn_poll_setup_async(self) : POLL_OK;
        case PGRES_POLLING_FAILED:
        case PGRES_POLLING_ACTIVE: {
          const char* msg = PQerrorMessage(self->pgconn);
          PyErr_SetString(exc::OperationalError,
                          (msg && *msg) ? msg : "asynchronous connection failed");
          return POLL_ERROR;
        }
        default:
          return POLL_ERROR;
      }
    }

    case CONN_STATUS_DATESTYLE:
      return conn_poll_setup_async(self);

    case CONN_STATUS_READY:
    case CONN_STATUS_BEGIN:
    case CONN_STATUS_PREPARED:
      // Also the way to collect notifications on an idle connection. A finished
      // asynchronous query is handed to its cursor by the execution layer.
      if (self->async == 0 && !self->async_cursor) {
        // On a blocking connection another thread may be inside a command right now:
        // reading the socket under it would steal its answer. Wait for the command
        // to end; this read never blocks, so holding both locks for it is short.
        int res = POLL_ERROR;
        const PqOutcome outcome = pq_locked(self, [&](LockedSection& section) {
          res = section.with_gil([self]() -> int {
            // A connection broken meanwhile still has its handle.
            if (!conn_check_open(self)) return POLL_ERROR;
            return conn_poll_query(self);
          });
        });
        return outcome.raise(self) < 0 ? POLL_ERROR : res;
      }
      {
        const int res = conn_poll_query(self);
        if (res == POLL_OK && self->async == 1 && self->async_cursor) {
          return conn_poll_deliver(self);
        }
        return res;
      }

    default:
      return POLL_ERROR;
  }
}

PyObject* tess_conn_poll(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  if (!conn_check_open(self)) return nullptr;
  const int res = conn_poll(self);
  if (res == POLL_ERROR && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(res);
}

}  // namespace tessera
