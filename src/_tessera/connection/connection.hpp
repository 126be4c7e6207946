// The connection record, its status codes and the functions other units call.
#pragma once

#include <Python.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "core/owned_string.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"

namespace tessera {

// Connection status (`status`).
enum : int {
  CONN_STATUS_SETUP = 0,
  CONN_STATUS_READY = 1,
  CONN_STATUS_BEGIN = 2,
  CONN_STATUS_PREPARED = 5,
  CONN_STATUS_CONNECTING = 20,
  CONN_STATUS_DATESTYLE = 21,
};

// What a running asynchronous command waits for (`async_status`).
enum : int { ASYNC_DONE = 0, ASYNC_READ = 1, ASYNC_WRITE = 2 };

// Session characteristics: isolation level codes and the tri-state of readonly/deferrable.
enum : int {
  ISOLATION_LEVEL_READ_COMMITTED = 1,
  ISOLATION_LEVEL_REPEATABLE_READ = 2,
  ISOLATION_LEVEL_SERIALIZABLE = 3,
  ISOLATION_LEVEL_READ_UNCOMMITTED = 4,
  ISOLATION_LEVEL_DEFAULT = 5,
};
enum : int { STATE_OFF = 0, STATE_ON = 1, STATE_DEFAULT = 2 };

// Results of poll().
enum : int { POLL_OK = 0, POLL_READ = 1, POLL_WRITE = 2, POLL_ERROR = 3 };

// The format a statement's rows are asked for in. Text goes with the simple protocol
// (PQsendQuery: several statements per text allowed); binary needs the extended one
// (PQsendQueryParams without parameters: one statement per text). The values are the
// format codes libpq takes.
enum class ResultFormat : int { text = 0, binary = 1 };

// A notice captured from libpq while the interpreter lock may be released.
struct NoticeNode {
  NoticeNode* next;
  OwnedString message;
};

// Native decoder used for UTF8 and LATIN1 instead of a codec object.
using FastDecoder = PyObject* (*)(const char*, Py_ssize_t, const char*);

// The record behind every connection object. It is zero-filled by tp_alloc; tp_new
// begins the lifetime of the owned fields (the OwnedFields list in session/). `lock` guards pgconn,
// pgres, status, async_status, transaction_mark and the notice FIFO while libpq is in use, and is
// only ever taken with the interpreter lock released.
struct ConnectionObject {
  PyObject_HEAD
  pthread_mutex_t lock;
  OwnedString dsn;       // the connection string with any password hidden
  OwnedString error;     // error text to raise when no result carries one
  OwnedString encoding;  // cleaned client encoding name, e.g. "UTF8"
  // The client_encoding the server reported when the codecs were last checked against
  // it, as the server spells it (encoding_follow.hpp). Written with the interpreter
  // lock and (once other threads can see the connection) `lock` held; read with `lock`.
  char reported_encoding[64];
  // libpq's number of reported_encoding (PQclientEncoding), which changes with it: the
  // cheap first look. -1 when libpq had none (the full comparison is then made).
  int reported_encoding_id;
  // The cleaned name of a reported encoding that has no codec, empty when there is
  // none: the codecs are still those of `encoding`. Written as reported_encoding is,
  // read with the interpreter lock.
  char missing_codec[64];
  long closed;  // 0 open, 1 closed, 2 broken
  long transaction_mark;
  int status;
  Ref tpc_xid;
  long async;
  int protocol_version;
  int server_version;
  PGconn* pgconn;  // finished only by the process that opened it (see dealloc)
  PgCancel cancel_key;
  Ref async_cursor;  // weak reference to the cursor running an async query
  int async_status;
  // The asynchronous exchange in flight is a pipeline: a transaction's BEGIN, its first
  // statement and a sync point (pq_send_begun); `async_begin_pending` until the BEGIN's
  // own result was read.
  bool async_pipeline;
  bool async_begin_pending;
  PgResult pgres;
  Ref notices;
  NoticeNode* pending_notices_head;
  NoticeNode* pending_notices_tail;
  Ref notifies;
  Ref string_types;
  Ref binary_types;
  int requires_e_quotes;   // at connect; conn_requires_e_quotes() follows later SETs
  PyObject* weakref_list;  // managed by the interpreter
  int autocommit;
  Ref cursor_factory;
  FastDecoder fast_decoder;
  Ref codec_encoder;
  Ref codec_decoder;
  int isolevel;
  int readonly;
  int deferrable;
  pid_t owner_pid;
  int in_with_block;
  ResultFormat result_format;  // what the connection's new cursors start with (`binary`)
  bool lock_ready;             // pthread mutex initialised (the constructor may fail before it)
  // The thread holding `lock` (set by LockedSection), so that code which may run while
  // its own thread holds it (a destructor called from Python run under the lock) can
  // tell instead of waiting for itself. Zero when nobody holds it.
  std::atomic<pthread_t> lock_owner;
  // Set by close() before it waits for `lock`: an operation of another thread waiting
  // on the server with `lock` held gives up instead of keeping close() waiting.
  std::atomic<bool> closing;
};

// The connection type object, defined here and filled in by session/ (its methods need
// everything below them): lower layers only test for it.
extern PyTypeObject ConnectionType;

inline bool is_connection(PyObject* o) { return PyObject_TypeCheck(o, &ConnectionType); }

// As conn_close without taking `lock`: for callers that hold it already (the wait
// callback's failure) or before any other thread can reach the connection. Not a
// *_locked function: there is no section to pass.
void conn_close_without_lock(ConnectionObject* self) noexcept;

// Replaces the held result with `result` (owned; empty allowed).
inline void conn_set_result(ConnectionObject* self, PgResult result) noexcept {
  self->pgres = std::move(result);
}

// Whether string literals must take the E'' form now. libpq escapes by the server's
// current standard_conforming_strings (updated by every parameter status report), so
// the prefix is decided from the same value each time a literal is made; a literal
// built under the other setting could end early and let its text run as SQL.
inline bool conn_requires_e_quotes(const ConnectionObject* self) noexcept {
  if (!self->pgconn) return self->requires_e_quotes != 0;
  const char* scs = PQparameterStatus(self->pgconn, "standard_conforming_strings");
  return scs && std::strcmp(scs, "off") == 0;
}

// Records an error text to raise later (a copy; empty or null clears it). Needs no
// interpreter lock.
void conn_set_error(ConnectionObject* self, const char* message) noexcept;

}  // namespace tessera
