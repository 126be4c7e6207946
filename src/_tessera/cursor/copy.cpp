// The COPY data phase: the transfer loops behind copy_from(), copy_to(), copy_expert().
#include "cursor/copy.hpp"

#include <libpq-fe.h>

#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "connection/encoding.hpp"
#include "connection/notices.hpp"
#include "core/boundary.hpp"
#include "core/pending_error.hpp"
#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "cursor/pq_execute.hpp"
#include "errors/exceptions.hpp"
#include "execution/blocking_wait.hpp"
#include "execution/pq_call.hpp"
#include "execution/raise.hpp"

namespace tessera {

namespace {

constexpr const char* copy_in_refused =
    "can't execute COPY FROM: use the copy_from() method instead";
constexpr const char* copy_out_refused = "can't execute COPY TO: use the copy_to() method instead";
constexpr const char* put_data_failed = "error in PQputCopyData() call";
constexpr const char* read_failed = "error in .read() call";
constexpr const char* second_copy_refused =
    "can't execute more than one COPY in the same statement";

// One libpq step through pq_locked_call: the data phase runs outside the execution
// path's locked section, and without the lock another thread's statement, or close(),
// could use or free the PGconn under this one. Taken per step, not for the whole
// transfer, so a file method may itself run statements on the connection. f(section)
// may wait for the server, taking the interpreter lock back briefly to run signal
// handlers (blocking_wait.hpp). Returns false, with InterfaceError set unless an
// exception already is, when the connection was closed meanwhile.
template <typename F>
bool copy_pq_wait(ConnectionObject* conn, F&& f) {
  return pq_locked_call(conn, [&](LockedSection& section) { f(section); }) == 0;
}

// The message that makes the server fail an abandoned COPY FROM: "error in .read()
// call", followed by the exception's type name and text when there is one. Encoded in
// the client encoding so the server reads the text as written; what does not encode is
// escaped rather than sent as bytes the server might refuse.
std::string copy_failure_message(ConnectionObject* conn, PyObject* cause) {
  std::string message = read_failed;
  if (!cause) return message;
  Ref text = Ref::steal(PyUnicode_FromFormat("%s: %s ", read_failed, Py_TYPE(cause)->tp_name));
  if (!text) {
    PyErr_Clear();
    return message;
  }
  Ref value = Ref::steal(PyObject_Str(cause));
  if (value) {
    Ref joined = Ref::steal(PyUnicode_Concat(text.get(), value.get()));
    if (joined) text = std::move(joined);
  }
  PyErr_Clear();
  Ref encoded = conn_encode(conn, text.get());
  if (!encoded) {
    PyErr_Clear();
    encoded = Ref::steal(PyUnicode_AsEncodedString(text.get(), "ascii", "backslashreplace"));
  }
  if (!encoded || !PyBytes_Check(encoded.get())) {
    PyErr_Clear();
    return message;
  }
  // A C string for libpq: it ends at the first NUL the text may hold.
  return std::string(PyBytes_AS_STRING(encoded.get()));
}

// Drops the rows of a COPY TO nobody asked for. Returns false when the connection went
// away (exception set).
bool copy_discard_rows(ConnectionObject* conn) {
  for (;;) {
    CopyRead read = CopyRead::failed;
    if (!copy_pq_wait(conn, [&read](LockedSection& section) {
          PgMem dropped;
          int length = 0;
          read = pq_get_copy_data_locked(section, dropped, length);
        })) {
      return false;
    }
    if (read == CopyRead::interrupted) return false;  // wound down, exception set
    if (read != CopyRead::row) return true;
  }
}

// Reads the command's results once the data phase is over: `rowcount` from each tag,
// the first error raised (a later one, such as the loss of the connection after a
// FATAL message, would only hide it). `failed` says an exception is already set.
// Returns 1, or -1 with an exception set.
int copy_read_results(CursorObject* cur, bool failed) {
  ConnectionObject* conn = curs_conn(cur);
  for (;;) {
    PgResult result;
    bool interrupted = false;
    if (!copy_pq_wait(conn, [&](LockedSection& section) {
          interrupted = pq_wait_result_locked(section) < 0;
          if (!interrupted) result = make_result(PQgetResult(section.conn()->pgconn));
        })) {
      return -1;
    }
    if (interrupted) return -1;
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    cur->pgres = std::move(result);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // A further COPY in the statement text: libpq hands this result back until the
      // phase ends, so end it here instead of reading it for ever.
      cur->pgres.reset();
      if (!failed) {
        PyErr_SetString(exc::ProgrammingError, second_copy_refused);
        failed = true;
      }
      if (status == PGRES_COPY_BOTH) break;
      if (status == PGRES_COPY_OUT) {
        if (!copy_discard_rows(conn)) return -1;
        continue;
      }
      SendEnd ended = SendEnd::failed;
      if (!copy_pq_wait(conn, [&ended](LockedSection& section) {
            ended = pq_put_copy_end_locked(section, second_copy_refused);
          })) {
        return -1;
      }
      if (ended == SendEnd::interrupted) return -1;
      if (ended != SendEnd::sent) break;
      continue;
    }
    _read_rowcount(cur);
    if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) && !failed) {
      pq_raise(conn, reinterpret_cast<PyObject*>(cur), &cur->pgres);
      failed = true;
    }
    cur->pgres.reset();
  }
  if (conn->pgconn && PQstatus(conn->pgconn) == CONNECTION_BAD) conn->closed = 2;
  // Notices raised while the data moved (triggers on the table, say) arrive with the
  // COPY rather than with the next statement.
  pq_locked(conn, [conn](LockedSection& section) {
    section.with_gil([conn] {
      conn_notifies_process(conn);
      conn_notice_process(conn);
    });
  });
  return failed ? -1 : 1;
}

// Ends a COPY FROM that cannot begin (no file, a file without read(), a size that
// does not convert): the server would otherwise wait for data that never comes, and the
// connection would stay in the COPY phase. The Python exception is what gets raised.
int copy_in_abandon(CursorObject* cur) {
  ConnectionObject* conn = curs_conn(cur);
  PendingError cause;
  const std::string message = copy_failure_message(conn, cause.value());
  SendEnd ended = SendEnd::failed;
  copy_pq_wait(conn, [&](LockedSection& section) {
    ended = pq_put_copy_end_locked(section, message.c_str());
  });
  cur->pgres.reset();
  if (ended == SendEnd::sent) copy_read_results(cur, false);
  PyErr_Clear();
  if (ended == SendEnd::failed && conn->pgconn) conn->closed = 2;
  cause.restore();
  return -1;
}

int copy_in(CursorObject* cur) {
  ConnectionObject* conn = curs_conn(cur);
  if (!cur->copy_file) {
    PyErr_SetString(exc::ProgrammingError, copy_in_refused);
    return copy_in_abandon(cur);
  }
  Ref read = Ref::steal(PyObject_GetAttrString(cur->copy_file.get(), "read"));
  if (!read) return copy_in_abandon(cur);
  Ref size = Ref::steal(PyLong_FromSsize_t(cur->copysize));
  if (!size) return copy_in_abandon(cur);

  enum class Failure { none, read, put } failure = Failure::none;
  for (;;) {
    Ref chunk = Ref::steal(PyObject_CallOneArg(read.get(), size.get()));
    if (!chunk) {
      failure = Failure::read;
      break;
    }
    if (PyUnicode_Check(chunk.get())) {
      chunk = conn_encode(conn, chunk.get());
      if (!chunk) {
        failure = Failure::read;
        break;
      }
    } else if (!PyBytes_Check(chunk.get())) {
      failure = Failure::read;
      break;
    }
    const Py_ssize_t length = PyBytes_GET_SIZE(chunk.get());
    if (length == 0) break;
    if (length > INT_MAX) {
      failure = Failure::read;
      break;
    }
    // The bytes object is immutable and referenced here, so libpq may read it while
    // other threads run Python.
    const char* data = PyBytes_AS_STRING(chunk.get());
    SendEnd put = SendEnd::failed;
    if (!copy_pq_wait(conn, [&](LockedSection& section) {
          put = pq_put_copy_data_locked(section, data, static_cast<int>(length));
        })) {
      return -1;
    }
    if (put == SendEnd::interrupted) return -1;  // wound down, exception set
    if (put != SendEnd::sent) {
      failure = Failure::put;
      break;
    }
  }

  if (failure == Failure::read && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    // Ctrl-C while the file was read: the COPY ends as after Ctrl-C in a wait, cancelled
    // first, since the server may not be reading (a row waiting for a lock) and would
    // never take the message that ends the data.
    copy_pq_wait(conn, [](LockedSection& section) { pq_wind_down_locked(section); });
    cur->pgres.reset();
    return -1;
  }
  std::string message;
  if (failure == Failure::put) {
    message = put_data_failed;
  } else if (failure == Failure::read) {
    // Only the server's answer is raised; its message carries the file's failure.
    PendingError cause;
    message = copy_failure_message(conn, cause.value());
  }
  TESS_TRACE_AS("_pq_copy_in_v3", "ending COPY: %s",
                failure == Failure::none ? "done" : message.c_str());
  SendEnd ended = SendEnd::failed;
  if (!copy_pq_wait(conn, [&](LockedSection& section) {
        ended =
            pq_put_copy_end_locked(section, failure == Failure::none ? nullptr : message.c_str());
      })) {
    return -1;
  }
  cur->pgres.reset();
  if (ended == SendEnd::interrupted) return -1;  // wound down, exception set
  if (ended != SendEnd::sent) {
    pq_raise(conn, reinterpret_cast<PyObject*>(cur), nullptr);
    conn->closed = 2;
    return -1;
  }
  const int done = copy_read_results(cur, false);
  if (failure == Failure::none) return done;
  // An abandoned COPY must not pass for a finished one, whatever the server said.
  if (!PyErr_Occurred()) {
    PyErr_SetString(exc::OperationalError, message.c_str());
  }
  return -1;
}

// Rows taken from libpq in one locked step, the interpreter lock released once for all
// of them: the first waited for, then whatever has arrived, up to about this many bytes.
constexpr std::size_t copy_batch_bytes = std::size_t{64} * 1024;

// The rows of one locked step, back to back, and where each ends.
struct CopyBatch {
  std::string data;
  std::vector<std::size_t> ends;
  CopyRead status = CopyRead::row;  // row: more rows follow; else how the data ended
};

// Whether write() of `file` may take many rows at once: the standard library's files
// and in-memory buffers of exactly these types, whose content is the same whether it
// came in one call or in many. Any other object (a subclass too) gets one call a row,
// as it may count on that.
bool coalescing_file(PyObject* file) {
  static PyObject* types = nullptr;
  // Only the main interpreter may share the classes: subinterpreters have their own.
  const bool main = PyInterpreterState_Get() == PyInterpreterState_Main();
  Ref found = main && types ? Ref::borrow(types) : Ref();
  if (!found) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) {
      PyErr_Clear();
      return false;
    }
    static const char* const names[] = {"BytesIO",        "StringIO", "BufferedWriter",
                                        "BufferedRandom", "FileIO",   "TextIOWrapper"};
    found = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(names))));
    if (!found) {
      PyErr_Clear();
      return false;
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
      PyObject* type = PyObject_GetAttrString(io.get(), names[i]);
      if (!type) {
        PyErr_Clear();
        return false;
      }
      PyTuple_SET_ITEM(found.get(), static_cast<Py_ssize_t>(i), type);
    }
    if (main) types = Ref(found).release();
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(file));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(found.get()); ++i) {
    if (PyTuple_GET_ITEM(found.get(), i) == type) return true;
  }
  return false;
}

// Takes the next rows into `batch` (emptied first) with the connection's lock held:
// waits for the first, then takes what libpq holds or the socket has, without waiting.
bool copy_take_rows(ConnectionObject* conn, CopyBatch& batch) {
  batch.data.clear();
  batch.ends.clear();
  batch.status = CopyRead::row;
  return copy_pq_wait(conn, [&](LockedSection& section) {
    PGconn* pg = section.conn()->pgconn;
    PgMem first;
    int n = 0;
    batch.status = pq_get_copy_data_locked(section, first, n);
    if (batch.status != CopyRead::row) return;
    batch.data.append(first.get(), static_cast<std::size_t>(n));
    batch.ends.push_back(batch.data.size());
    first.reset();
    bool consumed = false;
    while (batch.data.size() < copy_batch_bytes) {
      char* raw = nullptr;
      n = PQgetCopyData(pg, &raw, 1);
      const PgMem row(raw);
      if (n > 0) {
        batch.data.append(raw, static_cast<std::size_t>(n));
        batch.ends.push_back(batch.data.size());
        consumed = false;
      } else if (n == 0) {
        // Nothing whole in libpq's buffer: read what the socket has, once.
        if (consumed || !PQconsumeInput(pg)) return;
        consumed = true;
      } else {
        batch.status = n == -1 ? CopyRead::done : CopyRead::failed;
        return;
      }
    }
  });
}

// Hands the batch to write(): at once to a coalescing file, one row a call otherwise.
// A text file gets str, decoded in the client encoding. False with an exception set.
bool copy_write_rows(ConnectionObject* conn, PyObject* write, bool text, bool coalesce,
                     const CopyBatch& batch) {
  if (batch.ends.empty()) return true;
  auto row_object = [&](std::size_t begin, std::size_t end) {
    const char* at = batch.data.data() + begin;
    const auto size = static_cast<Py_ssize_t>(end - begin);
    return text ? conn_decode(conn, at, size) : Ref::steal(PyBytes_FromStringAndSize(at, size));
  };
  if (coalesce && batch.ends.size() > 1) {
    Ref all = row_object(0, batch.data.size());
    if (all) {
      Ref written = Ref::steal(PyObject_CallOneArg(write, all.get()));
      return static_cast<bool>(written);
    }
    // A row that does not decode: row by row, so that the rows before it are written
    // and its own error is the one raised, as when every row gets its own call.
    PyErr_Clear();
  }
  std::size_t begin = 0;
  for (const std::size_t end : batch.ends) {
    Ref row = row_object(begin, end);
    begin = end;
    // A failure here leaves the connection in the COPY phase; libpq drops the rest of
    // the rows when the next statement is sent.
    if (!row) return false;
    Ref written = Ref::steal(PyObject_CallOneArg(write, row.get()));
    if (!written) return false;
  }
  return true;
}

int copy_out(CursorObject* cur) {
  ConnectionObject* conn = curs_conn(cur);
  if (!cur->copy_file) {
    PyErr_SetString(exc::ProgrammingError, copy_out_refused);
    // The rows nobody asked for are dropped and the statement's results read now, so
    // the connection leaves the COPY phase at once: an asynchronous connection would
    // refuse every later statement otherwise.
    PendingError refusal;
    if (copy_discard_rows(conn)) copy_read_results(cur, false);
    PyErr_Clear();
    cur->rowcount = -1;  // the refused statement counts nothing
    refusal.restore();
    return -1;
  }
  Ref write = Ref::steal(PyObject_GetAttrString(cur->copy_file.get(), "write"));
  if (!write) return -1;
  const int text = tess_is_text_file(cur->copy_file.get());
  if (text < 0) return -1;
  const bool coalesce = coalescing_file(cur->copy_file.get());

  CopyBatch batch;
  batch.data.reserve(copy_batch_bytes + 1024);
  for (;;) {
    if (!copy_take_rows(conn, batch)) return -1;
    // The rows that came before an interruption or a failure are written first.
    if (!copy_write_rows(conn, write.get(), text != 0, coalesce, batch)) return -1;
    if (batch.status == CopyRead::row) continue;
    if (batch.status == CopyRead::interrupted) return -1;  // wound down, exception set
    if (batch.status == CopyRead::done) break;
    pq_raise(conn, reinterpret_cast<PyObject*>(cur), nullptr);
    return -1;
  }
  return copy_read_results(cur, false);
}

}  // namespace

int _pq_copy_in_v3(CursorObject* cursor) {
  return guarded([cursor] { return copy_in(cursor); });
}

int _pq_copy_out_v3(CursorObject* cursor) {
  return guarded([cursor] { return copy_out(cursor); });
}

}  // namespace tessera
