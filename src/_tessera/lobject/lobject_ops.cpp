// The libpq large-object calls, each run under the connection's lock.
#include "lobject/lobject_ops.hpp"

#include <libpq/libpq-fs.h>

#include <algorithm>
#include <cstdio>

#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "cursor/cursor.hpp"
#include "errors/exceptions.hpp"
#include "execution/commands.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "pure/lobject_mode.hpp"

namespace tessera {

namespace {

constexpr const char lobject_closed_msg[] = "lobject already closed";
constexpr const char lobject_stale_msg[] = "lobject isn't valid anymore";
constexpr const char connection_broken_msg[] = "the connection is broken";

// The 64-bit large-object calls exist from server 9.3 on.
constexpr int lobject_64_min_version = 90300;

// libpq refuses reads and writes longer than INT_MAX bytes in one call: longer transfers
// go in pieces of this size.
constexpr Py_ssize_t max_transfer = Py_ssize_t{1} << 30;

// Up to this many bytes a read allocates what was asked for; beyond it the object's
// remaining length is measured first, so that a huge size asks for no more memory than
// the object can give.
constexpr Py_ssize_t direct_read_limit = Py_ssize_t{1} << 20;

// The refusals of a locked step, raised once the lock is released.
PqOutcome lobject_closed() noexcept {
  return PqOutcome::refused(exc::InterfaceError, lobject_closed_msg);
}
PqOutcome lobject_stale() noexcept {
  return PqOutcome::refused(exc::ProgrammingError, lobject_stale_msg);
}

// Re-checks, with `lock` held, what the caller's guard saw with only the interpreter
// lock: another thread may have closed the connection or ended the transaction while
// this one waited. A stale descriptor number may already name another object opened in
// the new transaction, so it must not reach libpq.
PqOutcome check_open_locked(LockedSection& section, LobjectObject* self) {
  ConnectionObject* conn = section.conn();
  if (conn->closed || !conn->pgconn || self->fd < 0) return lobject_closed();
  if (conn->transaction_mark != self->transaction_mark) return lobject_stale();
  return PqOutcome::ok();
}

bool use_64_api(const ConnectionObject* conn) {
  return conn->server_version >= lobject_64_min_version;
}

// The offset is known to fit 32 bits on servers without the 64-bit calls.
long long seek_locked(LockedSection& section, int fd, long long offset, int whence) {
  ConnectionObject* conn = section.conn();
  if (use_64_api(conn)) return lo_lseek64(conn->pgconn, fd, offset, whence);
  return lo_lseek(conn->pgconn, fd, static_cast<int>(offset), whence);
}

long long tell_locked(LockedSection& section, int fd) {
  ConnectionObject* conn = section.conn();
  if (use_64_api(conn)) return lo_tell64(conn->pgconn, fd);
  return lo_tell(conn->pgconn, fd);
}

// Closes the descriptor while it still names this object: nothing to do once the
// connection was closed by the user, the transaction ended or the object was closed.
PqOutcome lobject_close_locked(LockedSection& section, LobjectObject* self) {
  ConnectionObject* conn = section.conn();
  if (conn->closed == 1) return PqOutcome::ok();
  if (conn->closed) {
    conn_set_error(conn, connection_broken_msg);
    return PqOutcome::failed();
  }
  if (conn->autocommit || conn->transaction_mark != self->transaction_mark || self->fd == -1) {
    return PqOutcome::ok();
  }
  TESS_TRACE_AS("lobject_close_locked", "lo_close(fd = %d)", self->fd);
  const int res = lo_close(conn->pgconn, self->fd);
  self->fd = -1;
  return res < 0 ? PqOutcome::libpq_failed(conn) : PqOutcome::ok();
}

}  // namespace

int lobject_open(LobjectObject* self, Oid oid, const char* mode, Oid new_oid,
                 const char* new_file) {
  ConnectionObject* conn = lobject_conn(self);
  int flags = lobject_parse_mode(mode ? mode : "");
  if (flags < 0) {
    PyErr_Format(PyExc_ValueError, "bad mode for lobject: '%s'", mode);
    return -1;
  }
  if (!conn_check_not_in_callback(conn, "lobject")) return -1;

  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (conn->closed || !conn->pgconn) return PqOutcome::closed();
        if (pq_begin_locked(section) < 0) return PqOutcome::failed();
        // Taken under the lock, after the BEGIN: the descriptor belongs to this
        // transaction even if another thread ended the previous one meanwhile.
        self->transaction_mark = conn->transaction_mark;
        if (oid == InvalidOid) {
          if (new_file) {
            oid = lo_import(conn->pgconn, new_file);
          } else if (new_oid != InvalidOid) {
            oid = lo_create(conn->pgconn, new_oid);
          } else {
            oid = lo_creat(conn->pgconn, INV_READ | INV_WRITE);
          }
          TESS_TRACE_AS("lobject_open", "created large object %u", oid);
          if (oid == InvalidOid) return PqOutcome::libpq_failed(conn);
          // A new object is opened for writing, whatever access was asked for.
          flags = (flags & ~(LOBJECT_READ | LOBJECT_WRITE)) | LOBJECT_WRITE;
        }
        self->oid = oid;
        if (flags & (LOBJECT_READ | LOBJECT_WRITE)) {
          const int access =
              ((flags & LOBJECT_READ) ? INV_READ : 0) | ((flags & LOBJECT_WRITE) ? INV_WRITE : 0);
          const int fd = lo_open(conn->pgconn, oid, access);
          TESS_TRACE_AS("lobject_open", "lo_open(%u, %d) = %d", oid, access, fd);
          if (fd < 0) return PqOutcome::libpq_failed(conn);
          self->fd = fd;
        }
        self->mode_flags = flags;
        return PqOutcome::ok();
      },
      PqOutcome::closed());
  if (outcome.raise(conn) < 0) return -1;

  char text[lobject_mode_buffer_size];
  lobject_mode_string(flags, text);
  return tess_string_copy(self->mode, text, -1);
}

int lobject_close(LobjectObject* self) {
  ConnectionObject* conn = lobject_conn(self);
  if (self->fd < 0) return 0;
  // The server dropped the descriptor with the session or the transaction.
  if (!conn || conn->closed || conn->autocommit ||
      conn->transaction_mark != self->transaction_mark) {
    return 0;
  }
  if (!conn_check_not_in_callback(conn, "lobject.close")) return -1;
  // Once the connection is closed there is no descriptor left to close.
  const PqOutcome outcome = pq_locked(
      conn, [self](LockedSection& section) { return lobject_close_locked(section, self); },
      PqOutcome::ok());
  return outcome.raise(conn);
}

Ref lobject_read(LobjectObject* self, Py_ssize_t size) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.read")) return Ref();
  PqOutcome outcome;

  if (size < 0 || size > direct_read_limit) {
    long long where = 0, end = 0;
    outcome = pq_locked(
        conn,
        [&](LockedSection& section) {
          if (PqOutcome o = check_open_locked(section, self); !o) return o;
          if ((where = tell_locked(section, self->fd)) < 0) return PqOutcome::libpq_failed(conn);
          if ((end = seek_locked(section, self->fd, 0, SEEK_END)) < 0)
            return PqOutcome::libpq_failed(conn);
          if (seek_locked(section, self->fd, where, SEEK_SET) < 0)
            return PqOutcome::libpq_failed(conn);
          return PqOutcome::ok();
        },
        lobject_closed());
    if (outcome.raise(conn) < 0) return Ref();
    // Past the end (after a seek beyond it) there is nothing to read.
    const long long remaining = end > where ? end - where : 0;
    if (size < 0 || size > remaining) size = static_cast<Py_ssize_t>(remaining);
  }

  Ref buffer = Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
  if (!buffer) return Ref();
  char* data = PyBytes_AS_STRING(buffer.get());
  Py_ssize_t got = 0;
  outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (PqOutcome o = check_open_locked(section, self); !o) return o;
        // The bytes object is not shared yet: filling it needs no interpreter lock.
        while (got < size) {
          const Py_ssize_t want = std::min(size - got, max_transfer);
          const int n = lo_read(conn->pgconn, self->fd, data + got, static_cast<size_t>(want));
          if (n < 0) return PqOutcome::libpq_failed(conn);
          got += n;
          if (n < want) break;  // the end of the object
        }
        return PqOutcome::ok();
      },
      lobject_closed());
  if (outcome.raise(conn) < 0) return Ref();

  if (!(self->mode_flags & LOBJECT_BINARY)) return conn_decode(conn, data, got);
  if (got == size) return buffer;
  PyObject* bytes = buffer.release();
  if (_PyBytes_Resize(&bytes, got) < 0) return Ref();
  return Ref::steal(bytes);
}

Py_ssize_t lobject_write(LobjectObject* self, const char* data, Py_ssize_t length) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.write")) return -1;
  Py_ssize_t written = 0;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (PqOutcome o = check_open_locked(section, self); !o) return o;
        // At least one call, so that an empty write still reports a descriptor that was
        // not opened for writing.
        do {
          const Py_ssize_t want = std::min(length - written, max_transfer);
          const int n = lo_write(conn->pgconn, self->fd, data + written, static_cast<size_t>(want));
          if (n < 0) return PqOutcome::libpq_failed(conn);
          written += n;
          if (n < want) break;
        } while (written < length);
        return PqOutcome::ok();
      },
      lobject_closed());
  if (outcome.raise(conn) < 0) return -1;
  return written;
}

long long lobject_seek(LobjectObject* self, long long offset, int whence) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.seek")) return -1;
  long long where = -1;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (PqOutcome o = check_open_locked(section, self); !o) return o;
        where = seek_locked(section, self->fd, offset, whence);
        return where < 0 ? PqOutcome::libpq_failed(conn) : PqOutcome::ok();
      },
      lobject_closed());
  if (outcome.raise(conn) < 0) return -1;
  return where;
}

long long lobject_tell(LobjectObject* self) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.tell")) return -1;
  long long where = -1;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (PqOutcome o = check_open_locked(section, self); !o) return o;
        where = tell_locked(section, self->fd);
        return where < 0 ? PqOutcome::libpq_failed(conn) : PqOutcome::ok();
      },
      lobject_closed());
  if (outcome.raise(conn) < 0) return -1;
  return where;
}

int lobject_truncate(LobjectObject* self, long long length) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.truncate")) return -1;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (PqOutcome o = check_open_locked(section, self); !o) return o;
        const int res = use_64_api(conn)
                            ? lo_truncate64(conn->pgconn, self->fd, length)
                            : lo_truncate(conn->pgconn, self->fd, static_cast<size_t>(length));
        return res < 0 ? PqOutcome::libpq_failed(conn) : PqOutcome::ok();
      },
      lobject_closed());
  return outcome.raise(conn);
}

int lobject_unlink(LobjectObject* self) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn) {
    PyErr_SetString(exc::InterfaceError, lobject_closed_msg);
    return -1;
  }
  if (!conn_check_not_in_callback(conn, "lobject.unlink")) return -1;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        // A closed connection has no handle to pass to libpq; a broken one still has,
        // and reports itself below.
        if (conn->closed == 1 || !conn->pgconn) return PqOutcome::closed();
        if (pq_begin_locked(section) < 0) return PqOutcome::failed();
        if (PqOutcome o = lobject_close_locked(section, self); !o) return o;
        TESS_TRACE_AS("lobject_unlink", "lo_unlink(%u)", self->oid);
        return lo_unlink(conn->pgconn, self->oid) < 0 ? PqOutcome::libpq_failed(conn)
                                                      : PqOutcome::ok();
      },
      PqOutcome::closed());
  return outcome.raise(conn);
}

int lobject_export(LobjectObject* self, const char* filename) {
  ConnectionObject* conn = lobject_conn(self);
  if (!conn_check_not_in_callback(conn, "lobject.export")) return -1;
  const PqOutcome outcome = pq_locked(
      conn,
      [&](LockedSection& section) {
        if (conn->closed == 1 || !conn->pgconn) return PqOutcome::closed();
        if (pq_begin_locked(section) < 0) return PqOutcome::failed();
        // The path is the caller's, written by libpq on this machine; it is not traced.
        TESS_TRACE_AS("lobject_export", "lo_export(%u)", self->oid);
        return lo_export(conn->pgconn, self->oid, filename) < 0 ? PqOutcome::libpq_failed(conn)
                                                                : PqOutcome::ok();
      },
      PqOutcome::closed());
  return outcome.raise(conn);
}

}  // namespace tessera
