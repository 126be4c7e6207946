// The execution path: sending statements, moving results to cursors, building descriptions.
#include "cursor/pq_execute.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "connection/encoding.hpp"
#include "connection/guards.hpp"
#include "connection/notices.hpp"
#include "core/trace.hpp"
#include "cursor/column.hpp"
#include "cursor/copy.hpp"
#include "errors/exceptions.hpp"
#include "execution/async_io.hpp"
#include "execution/commands.hpp"
#include "execution/encoding_follow.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"
#include "typecast/casters_binary.hpp"
#include "typecast/typecast.hpp"

namespace tessera {

namespace {

constexpr Oid numeric_oid = 1700;

// One Column of the description, filled from the result's column `i`.
Ref pq_make_column(ConnectionObject* conn, const PGresult* res, int i) {
  const Oid type = PQftype(res, i);
  const int fsize = PQfsize(res, i);
  const int fmod_raw = PQfmod(res, i);
  const Oid table = PQftable(res, i);
  const int tablecol = PQftablecol(res, i);

  // What Column() gives, without the call machinery and the empty argument parsing of
  // __init__ (which leaves every field empty, as tp_new does).
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return no_args;
  Ref obj = Ref::steal(ColumnType.tp_new(&ColumnType, no_args.get(), nullptr));
  if (!obj) return obj;
  auto* col = reinterpret_cast<ColumnObject*>(obj.get());

  col->type_code = Ref::steal(PyLong_FromUnsignedLong(type));
  if (!col->type_code) return Ref();
  col->name = conn_text_from_chars(conn, PQfname(res, i));
  if (!col->name) return Ref();
  col->display_size = Ref::borrow(Py_None);

  // The type modifier counts the 4-byte varlena header; numeric packs precision and
  // scale into its two halves.
  const int fmod = fmod_raw > 0 ? fmod_raw - 4 : fmod_raw;
  long internal;
  if (fsize != -1) {
    internal = fsize;
  } else if (type == numeric_oid) {
    internal = fmod >> 16;
  } else {
    internal = fmod;
  }
  col->internal_size = Ref::steal(PyLong_FromLong(internal));
  if (!col->internal_size) return Ref();
  if (type == numeric_oid) {
    col->precision = Ref::steal(PyLong_FromLong((static_cast<unsigned int>(fmod) >> 16)));
    col->scale = Ref::steal(PyLong_FromLong(fmod & 0xFFFF));
    if (!col->precision || !col->scale) return Ref();
  }
  if (table != 0) {
    col->table_oid = Ref::steal(PyLong_FromUnsignedLong(table));
    if (!col->table_oid) return Ref();
  }
  if (tablecol > 0) {
    col->table_column = Ref::steal(PyLong_FromLong(tablecol));
    if (!col->table_column) return Ref();
  }
  return obj;
}

// The description kept for `shape` when its columns are as they were built: a new
// reference, or empty when there is none to reuse. Runs no Python code.
Ref pq_shaped_description(CursorObject* cur, ConnectionObject* conn, std::string_view shape,
                          int n) {
  PyObject* key = cur->shape_key.get();
  PyObject* description = cur->shaped_description.get();
  if (!key || !description || !PyBytes_CheckExact(key) || PyTuple_GET_SIZE(description) != n) {
    return Ref();
  }
  const char* encoding = conn->encoding ? conn->encoding.get() : "";
  const std::size_t encoding_size = std::strlen(encoding) + 1;
  if (static_cast<std::size_t>(PyBytes_GET_SIZE(key)) != encoding_size + shape.size()) {
    return Ref();
  }
  const char* stored = PyBytes_AS_STRING(key);
  if (std::memcmp(stored, encoding, encoding_size) != 0 ||
      std::memcmp(stored + encoding_size, shape.data(), shape.size()) != 0) {
    return Ref();
  }
  for (int i = 0; i < n; ++i) {
    PyObject* col = PyTuple_GET_ITEM(description, i);
    if (Py_TYPE(col) != &ColumnType || reinterpret_cast<ColumnObject*>(col)->edited) return Ref();
  }
  return Ref::borrow(description);
}

// The key pq_shaped_description compares: the client encoding with its NUL, then the
// shape. New reference.
Ref pq_shape_key(ConnectionObject* conn, std::string_view shape) {
  const char* encoding = conn->encoding ? conn->encoding.get() : "";
  const std::size_t encoding_size = std::strlen(encoding) + 1;
  Ref key = Ref::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoding_size + shape.size())));
  if (!key) return key;
  char* out = PyBytes_AS_STRING(key.get());
  std::memcpy(out, encoding, encoding_size);
  std::memcpy(out + encoding_size, shape.data(), shape.size());
  return key;
}

// Builds `description` and `column_casts` for the held result set. Interpreter lock
// held, connection lock not needed: while the columns are made (which may run Python
// code, a finalizer say) the result is owned here, out of the cursor, so nothing that
// code does to the cursor can free it. A result shaped as the one the last
// description was built for gets that description again (the same object), unless one
// of its columns was edited since; the typecasters are looked up for every result, as
// the registries may have changed. Returns 0 or -1.
int pq_fetch_tuples(CursorObject* cur, const ResultShape* given) {
  ConnectionObject* conn = curs_conn(cur);
  PgResult held = std::move(cur->pgres);
  const PGresult* res = held.get();
  const int n = PQnfields(res);
  cur->no_results = 0;
  cur->description.reset();
  cur->column_casts.reset();

  ResultShape own;
  const ResultShape* shape = given && given->of(res) ? given : nullptr;
  if (!shape && own.read(res)) shape = &own;
  Ref description;
  if (shape) description = pq_shaped_description(cur, conn, shape->bytes(), n);
  const bool reused = static_cast<bool>(description);
  if (!reused) {
    description = Ref::steal(PyTuple_New(n));
    for (int i = 0; description && i < n; ++i) {
      Ref col = pq_make_column(conn, res, i);
      if (!col) {
        description.reset();
        break;
      }
      PyTuple_SET_ITEM(description.get(), i, col.release());
    }
  }
  // The typecasters go into the last tuple of them again while they are the same
  // objects, column by column; from the first that differs on, into a new tuple. The
  // tuple is held here: an allocation may run a finalizer that uses the cursor.
  const Ref kept = cur->shaped_casts;
  PyObject* kept_casts = kept.get();
  bool same_casts = kept_casts && PyTuple_GET_SIZE(kept_casts) == n;
  Ref casts;
  const CastContext cast_ctx = curs_cast_context(cur);
  bool casts_failed = !description;
  for (int i = 0; !casts_failed && i < n; ++i) {
    // A column in the binary format has typecasters of its own.
    Ref binary_caster;
    PyObject* caster = nullptr;
    if (PQfformat(res, i) == 1) {
      binary_caster = curs_get_binary_cast(cast_ctx, PQftype(res, i));
      if (!binary_caster) {
        casts_failed = true;
        break;
      }
      caster = binary_caster.get();
    } else {
      Ref oid = Ref::steal(PyLong_FromUnsignedLong(PQftype(res, i)));
      if (!oid) {
        casts_failed = true;
        break;
      }
      caster = curs_get_cast(cast_ctx, oid.get());
    }
    if (same_casts && PyTuple_GET_ITEM(kept_casts, i) == caster) continue;
    if (!casts) {
      casts = Ref::steal(PyTuple_New(n));
      if (!casts) {
        casts_failed = true;
        break;
      }
      for (int j = 0; j < i; ++j) {
        PyTuple_SET_ITEM(casts.get(), j, Py_NewRef(PyTuple_GET_ITEM(kept_casts, j)));
      }
      same_casts = false;
    }
    PyTuple_SET_ITEM(casts.get(), i, Py_NewRef(caster));
  }
  if (casts_failed) {
    casts.reset();
  } else if (same_casts) {
    casts = Ref::borrow(kept_casts);
  } else if (!casts) {
    casts = Ref::steal(PyTuple_New(n));  // no columns, and no tuple to reuse
  }
  Ref key;
  if (casts && !reused && shape) {
    key = pq_shape_key(conn, shape->bytes());
    if (!key) casts.reset();
  }
  // What the cursor lets go of is released last, once its fields are all set: a
  // finalizer it runs sees a consistent cursor.
  Ref old_key;
  Ref old_description;
  Ref old_casts;
  cur->pgres = std::move(held);
  if (!description || !casts) return -1;
  if (casts.get() != kept_casts) {
    old_casts = std::move(cur->shaped_casts);
    cur->shaped_casts = casts;
  }
  if (!reused) {
    old_key = std::move(cur->shape_key);
    old_description = std::move(cur->shaped_description);
    if (key) {
      cur->shape_key = std::move(key);
      cur->shaped_description = description;
    }
  }
  cur->column_count = n;
  cur->description = std::move(description);
  cur->column_casts = std::move(casts);
  return 0;
}

// Whether `text` (a str or null) is the compact ASCII string of the C string `chars`.
bool pq_same_ascii_text(PyObject* text, const char* chars) noexcept {
  if (!text || !chars || !PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) {
    return false;
  }
  const std::size_t size = std::strlen(chars);
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) == size &&
         std::memcmp(PyUnicode_DATA(text), chars, size) == 0;
}

// The trace's kind of a statement sent for a cursor: its way and the rows' format.
const char* pq_sent_kind(bool async, ResultFormat format) noexcept {
  if (format == ResultFormat::binary) return async ? "async/binary" : "statement/binary";
  return async ? "async" : "statement";
}

// pq_execute's two branches in the format asked for; see _pq_execute_sync/_async below.
int pq_execute_sync(CursorObject* cur, const char* query, int no_result, int no_begin,
                    ResultFormat format, const StatementParams* params = nullptr) {
  ConnectionObject* conn = curs_conn(cur);
  // The results the cursor is done with are freed in the stretch without the
  // interpreter lock: PQclear needs none.
  PgResult previous = std::move(cur->pgres);
  PgResult retired = std::move(cur->retired);
  PgResult result;
  ResultShape shape;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    previous.reset();
    retired.reset();
    if (!no_begin && pq_begin_locked(section) < 0) return PqOutcome::failed();
    TESS_TRACE_SENT(pq_sent_kind(false, format), query);
    pq_exec_locked(section, query, format, params);
    // No result at all: the wait callback's exception stays set, or libpq explains.
    if (!conn->pgres) return PqOutcome::libpq_error(section);
    // The result moves without Python: a PgResult is a plain owner. Notifications and
    // notices need the interpreter lock while the connection's lock still guards libpq
    // and the notice queue, so only when there are some is it taken here; otherwise the
    // one re-acquisition is when the section ends.
    result = std::move(conn->pgres);
    // The columns of a result set are read here too, for pq_fetch_tuples to compare
    // with the last description's.
    if (!no_result && PQresultStatus(result.get()) == PGRES_TUPLES_OK) shape.read(result.get());
    PGnotify* notify = PQnotifies(conn->pgconn);
    if (notify || conn->pending_notices_head) {
      section.with_gil([conn, notify] {
        conn_notifies_process(conn, notify);
        conn_notice_process(conn);
      });
    }
    return PqOutcome::ok();
  });
  if (outcome.raise(conn) < 0) return -1;
  curs_store_result(cur, std::move(result));
  return pq_fetch(cur, no_result, &shape) < 0 ? -1 : 1;
}

int pq_execute_async(CursorObject* cur, const char* query, ResultFormat format,
                     const StatementParams* params = nullptr, const char* begin = nullptr) {
  ConnectionObject* conn = curs_conn(cur);
  cur->pgres.reset();
  if (begin) TESS_TRACE_SENT("async/begin", begin);
  TESS_TRACE_SENT(pq_sent_kind(true, format), query);
  int async_status = ASYNC_DONE;
  const PqOutcome outcome = pq_locked(conn, [&](LockedSection& section) {
    // A result left from an earlier exchange would be taken for this statement's
    // first error by the reader.
    conn_set_result(conn, PgResult());
    if (begin) {
      if (pq_send_begun(conn->pgconn, begin, query, format, params) == 0) {
        return PqOutcome::libpq_error(section);
      }
      conn->async_pipeline = true;
      conn->async_begin_pending = true;
    } else if (pq_send_statement(conn->pgconn, query, format, params) == 0) {
      return PqOutcome::libpq_error(section);
    }
    const int flushed = PQflush(conn->pgconn);
    if (flushed != 0 && flushed != 1) return PqOutcome::libpq_error(section);
    async_status = flushed == 1 ? ASYNC_WRITE : ASYNC_READ;
    return PqOutcome::ok();
  });
  if (outcome.raise(conn) < 0) return -1;
  conn->async_status = async_status;
  Ref weak = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(cur), nullptr));
  if (!weak) return -1;
  conn->async_cursor = std::move(weak);
  return 0;
}

// The data phase of a COPY statement, then its final results; the cursor holds no
// result afterwards.
int pq_fetch_copy(CursorObject* cur, ExecStatusType status) {
  cur->rowcount = -1;
  int done = status == PGRES_COPY_IN ? _pq_copy_in_v3(cur) : _pq_copy_out_v3(cur);
  if (PyErr_Occurred()) done = -1;
  cur->pgres.reset();
  return done;
}

}  // namespace

bool ResultShape::read(const PGresult* res) noexcept {
  key_.clear();
  source_ = nullptr;
  try {
    const int n = PQnfields(res);
    key_.reserve(static_cast<std::size_t>(n) * 32);
    for (int i = 0; i < n; ++i) {
      const int numbers[6] = {
          static_cast<int>(PQftype(res, i)),  PQfsize(res, i),     PQfmod(res, i),
          static_cast<int>(PQftable(res, i)), PQftablecol(res, i), PQfformat(res, i)};
      key_.append(reinterpret_cast<const char*>(numbers), sizeof(numbers));
      const char* name = PQfname(res, i);
      key_.append(name ? name : "");
      key_.push_back('\0');
    }
  } catch (...) {
    key_.clear();
    return false;
  }
  source_ = res;
  return true;
}

int pq_execute(CursorObject* cur, const char* query, int async, int no_result, int no_begin,
               ResultFormat format, const StatementParams* params) {
  ConnectionObject* conn = curs_conn(cur);
  if (!conn_check_can_send(conn)) {
    TESS_TRACE_AS("pq_execute", "connection not OK");
    return -1;
  }
  if (async) return pq_execute_async(cur, query, format, params);
  return pq_execute_sync(cur, query, no_result, no_begin, format, params);
}

int pq_execute_begun(CursorObject* cur, const char* begin, const char* query, ResultFormat format,
                     const StatementParams* params) {
  ConnectionObject* conn = curs_conn(cur);
  if (!conn_check_can_send(conn)) return -1;
  return pq_execute_async(cur, query, format, params, begin);
}

int pq_fetch(CursorObject* cur, int no_result, const ResultShape* shape) {
  curs_reset_state(cur);
  // Asked for by _copy_start for this statement only.
  const bool copy_async = cur->copy_async;
  cur->copy_async = 0;
  if (!cur->pgres) return 0;
  ConnectionObject* conn = curs_conn(cur);
  const ExecStatusType status = PQresultStatus(cur->pgres.get());
  // A blocking connection's codecs followed the server's client_encoding when the
  // statement's step ended; poll() reads an asynchronous one's answer without that.
  if (conn->async) conn_follow_reported_encoding_async(conn);
  // Nothing of the answer is read in an encoding without a codec. A COPY already
  // started is left to its transfer, which the codec check of copy_*() guards.
  if (conn->missing_codec[0] && status != PGRES_COPY_OUT && status != PGRES_COPY_IN &&
      status != PGRES_COPY_BOTH) {
    cur->pgres.reset();
    return pq_refuse_missing_codec(conn);
  }
  TESS_TRACE_AS("pq_fetch", "pgstatus = %s", PQresStatus(status));

  // The same tag as the last statement's ("SELECT 1" again) keeps its text: plain
  // ASCII decodes alike in every client encoding.
  const char* tag = PQcmdStatus(cur->pgres.get());
  if (!pq_same_ascii_text(cur->statusmessage.get(), tag)) {
    Ref message = conn_text_from_chars(conn, tag);
    if (!message) return -1;
    cur->statusmessage = std::move(message);
  }

  switch (status) {
    case PGRES_EMPTY_QUERY:
      PyErr_SetString(exc::ProgrammingError, "can't execute an empty query");
      cur->pgres.reset();
      return -1;

    case PGRES_COMMAND_OK:
      cur->lastrowid = PQoidValue(cur->pgres.get());
      _read_rowcount(cur);
      curs_retire_result(cur);
      return 1;

    case PGRES_TUPLES_OK:
      if (no_result) {
        _read_rowcount(cur);
        curs_retire_result(cur);
        return 0;
      }
      cur->rowcount = PQntuples(cur->pgres.get());
      return pq_fetch_tuples(cur, shape) < 0 ? -1 : 0;

    case PGRES_COPY_OUT:
    case PGRES_COPY_IN:
      // On an asynchronous connection the event loop moves the data (_copy_read/_write).
      if (copy_async) {
        cur->copy_async = 1;
        cur->rowcount = -1;
        return 0;
      }
      return pq_fetch_copy(cur, status);

    case PGRES_COPY_BOTH:
      // A replication stream begins; its reader takes the result over.
      return 0;

    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR:
      pq_raise(conn, reinterpret_cast<PyObject*>(cur), &cur->pgres);
      return -1;

    default:
      PyErr_Format(exc::NotSupportedError, "got server response with unsupported status %s",
                   PQresStatus(status));
      cur->pgres.reset();
      return -1;
  }
}

}  // namespace tessera

using namespace tessera;

extern "C" int _pq_execute_sync(CursorObject* cur, const char* query, int no_result, int no_begin) {
  return pq_execute_sync(cur, query, no_result, no_begin, ResultFormat::text);
}

extern "C" int _pq_execute_async(CursorObject* cur, const char* query) {
  return pq_execute_async(cur, query, ResultFormat::text);
}

extern "C" long long _read_rowcount(CursorObject* cur) {
  const char* text = PQcmdTuples(cur->pgres.get());
  const long long count = (text && *text) ? std::atoll(text) : -1;
  cur->rowcount = count;
  return count;
}
