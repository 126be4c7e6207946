// Following the client encoding the server reports: codecs kept in step with the session.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include <cstring>

#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"

namespace tessera {

// The connection's encoding and codecs become those of `reported` (the server's
// client_encoding, which differs from reported_encoding), or, when it has no codec,
// stay as they are with missing_codec naming it. Raises nothing: an exception of the
// lookup is dropped. Interpreter lock held, and `lock` too once other threads can
// reach the connection (or the connection is asynchronous, which they must not share).
void conn_take_reported_encoding(ConnectionObject* self, const char* reported);

// The codecs follow the client encoding the server reports, when it changed since they
// were checked: a SET client_encoding (or set_config()) sent as SQL, a RESET, a
// rollback undoing one, a ParameterStatus of any origin. Every pq_locked() step ends
// with it, so what a statement or command changed is followed before anything else
// uses the codecs; nothing changed costs one call for libpq's number of the encoding.
// `lock` held; takes the interpreter lock briefly only when the encoding changed, and
// leaves the change for a later step when the step left a Python exception set.
inline void conn_follow_reported_encoding_locked(LockedSection& section) {
  ConnectionObject* conn = section.conn();
  if (!conn->pgconn) return;
  // libpq renumbers its client encoding with every report of a new one; a name it does
  // not know (or a lost connection) gives -1, which is always compared in full.
  const int id = PQclientEncoding(conn->pgconn);
  if (id >= 0 && id == conn->reported_encoding_id) return;
  const char* reported = PQparameterStatus(conn->pgconn, "client_encoding");
  if (!reported) return;
  if (std::strcmp(reported, conn->reported_encoding) == 0) {
    conn->reported_encoding_id = id;
    return;
  }
  section.with_gil([conn, reported] {
    if (!PyErr_Occurred()) conn_take_reported_encoding(conn, reported);
  });
}

// The same for an asynchronous connection, whose results poll() reads without `lock`
// (asynchronous connections are not shared between threads). Interpreter lock held.
inline void conn_follow_reported_encoding_async(ConnectionObject* conn) {
  if (!conn->pgconn) return;
  const int id = PQclientEncoding(conn->pgconn);
  if (id >= 0 && id == conn->reported_encoding_id) return;
  const char* reported = PQparameterStatus(conn->pgconn, "client_encoding");
  if (!reported) return;
  if (std::strcmp(reported, conn->reported_encoding) == 0) {
    conn->reported_encoding_id = id;
    return;
  }
  conn_take_reported_encoding(conn, reported);
}

// After a statement whose answer came while the server spoke an encoding without a
// codec (missing_codec set): a blocking connection is switched back to the codecs'
// encoding, as set_client_encoding() does (unless its transaction has failed, when
// the server takes no SET and the rollback undoes the change), and OperationalError
// "no Python encoding for PostgreSQL encoding '...'" is raised either way. Takes
// `lock` with the interpreter lock released. Returns -1 with the exception set.
int pq_refuse_missing_codec(ConnectionObject* self);

// Whether text may be sent now: not while the server speaks an encoding without a
// codec (the switch back failed), except an ASCII statement without parameters, which
// means the same in every client encoding (a ROLLBACK, a SET client_encoding). Returns
// 0, or -1 with the OperationalError set.
int conn_check_codec_for(ConnectionObject* self, PyObject* query, bool with_parameters);

}  // namespace tessera
