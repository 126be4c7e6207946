// The ReplicationCursor type: starting a stream, consuming or reading it, feedback.
#include "replication/replication_cursor.hpp"

#include <structmember.h>

#include "core/boundary.hpp"
#include "core/datetime_capi.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/type_ready.hpp"
#include "cursor/cursor.hpp"
#include "cursor/pq_execute.hpp"
#include "cursor_type/query_composition.hpp"
#include "errors/exceptions.hpp"
#include "execution/wait_callback.hpp"
#include "replication/replication_stream.hpp"

namespace tessera {

// Gives Python a cursor that streams WAL changes. start_replication_expert() runs the caller's
// command and sets up the stream's timing; messages are then pushed to a callable by
// consume_stream(), which blocks in pq_copy_both(), or pulled one at a time with read_message().
// send_feedback() records how far the caller has got, and the read path reports those positions to
// the server once the status interval has run out. Positions, interval and clock readings live in
// the cursor record that the stream functions share. The methods here check arguments and state,
// and leave the libpq work to the pq_ functions.
PyTypeObject ReplicationCursorType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr const char with_callback[] = "%s cannot be used with an asynchronous callback.";
constexpr const char status_interval_too_small[] = "status_interval must be >= 1 (sec)";
constexpr const char interval_too_large[] = "%s is too large";
constexpr const char consume_async[] = "consume_stream cannot be used in asynchronous mode";
constexpr const char keepalive_not_number[] = "keepalive_interval must be int or float";
constexpr const char keepalive_too_small[] = "keepalive_interval must be >= 1 (sec)";
constexpr const char already_consuming[] =
    "consume_stream cannot be used when already in the consume loop";
constexpr const char not_replicating[] =
    "consume_stream: not replicating, call start_replication first";
constexpr const char not_callable[] = "consume must be callable";

// The stream functions poll the socket themselves and would not hand their waits to a registered
// wait callback, so the methods that call this refuse to run while one is active. On false a
// ProgrammingError naming the method is set.
bool repl_check_no_callback(const char* method) {
  if (tess_callback_active()) {
    PyErr_Format(exc::ProgrammingError, with_callback, method);
    return false;
  }
  return true;
}

// An interval in seconds to a duration, refusing values no clock arithmetic can hold.
bool repl_interval(double seconds, const char* name, ReplTime& out) {
  if (repl_interval_from_seconds(seconds, out)) return true;
  PyErr_Format(PyExc_OverflowError, interval_too_large, name);
  return false;
}

int repl_curs_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  // The base initialiser refuses a cursor already set up: the stream's positions of a
  // live cursor are reset only once it has accepted.
  if (CursorType.tp_init(obj, args, kwargs) < 0) return -1;
  ReplicationCursorObject* self = as_repl_curs(obj);
  self->consuming = 0;
  self->decode = 0;
  self->write_lsn = 0;
  self->flush_lsn = 0;
  self->apply_lsn = 0;
  self->wal_end = 0;
  return 0;
}

// Does not check that the cursor is open, so a closed one can still be printed.
PyObject* repl_curs_repr(PyObject* obj) {
  ReplicationCursorObject* self = as_repl_curs(obj);
  return PyUnicode_FromFormat("<ReplicationCursor object at %p; closed: %d>",
                              static_cast<void*>(self), static_cast<int>(self->cur.closed));
}

PyObject* repl_start_replication_expert(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"command", "decode", "status_interval", nullptr};
  ReplicationCursorObject* self = as_repl_curs(obj);
  PyObject* command = nullptr;
  long decode = 0;
  // Seconds; used when the caller names no interval.
  double status_interval = 10;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ld", const_cast<char**>(kwlist), &command,
                                   &decode, &status_interval)) {
    return nullptr;
  }
  if (!curs_check_open(&self->cur) || !repl_check_no_callback("start_replication_expert") ||
      !curs_check_not_prepared(&self->cur, "start_replication_expert")) {
    return nullptr;
  }
  // The command comes back as a bytes object. The reference must outlive pq_execute(), which reads
  // the bytes' internal buffer.
  Ref sql = curs_validate_sql(&self->cur, command);
  if (!sql) return nullptr;
  // Written so that NaN is refused too.
  if (!(status_interval >= 1.0)) {
    tess_set_error(exc::ProgrammingError, obj, status_interval_too_small);
    return nullptr;
  }
  // Converted before the command is sent: an interval that is too large must fail while no stream
  // has been started.
  ReplTime interval;
  if (!repl_interval(status_interval, "status_interval", interval)) return nullptr;
  ConnectionObject* conn = curs_conn(&self->cur);
  TESS_TRACE_AS("start_replication_expert", "%s", PyBytes_AS_STRING(sql.get()));
  if (pq_execute(&self->cur, PyBytes_AS_STRING(sql.get()), static_cast<int>(conn->async), 1, 1) <
      0) {
    return nullptr;
  }
  // The stream's settings change only after the command has succeeded, so a failed start leaves
  // the previous ones in place.
  self->status_interval = interval;
  // The field is one bit wide, so the value is reduced to 0 or 1 first: storing 2 directly would
  // keep only its low bit and turn decoding off.
  self->decode = decode != 0;
  // A new stream reports at once, on its first read.
  self->feedback_time = ReplTime{};
  // Starting the stream counts as an exchange with the server, so io_timestamp is meaningful
  // before the first message arrives.
  self->io_time = repl_now();
  Py_RETURN_NONE;
}

// Runs the blocking consume loop. The checks come first and change nothing in the cursor, so a
// refused call leaves the stream ready for another try. None is returned when the loop ends
// without an exception.
PyObject* repl_consume_stream(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"consume", "keepalive_interval", nullptr};
  ReplicationCursorObject* self = as_repl_curs(obj);
  PyObject* consume = nullptr;
  PyObject* keepalive = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &consume,
                                   &keepalive)) {
    return nullptr;
  }
  if (!curs_check_open(&self->cur)) return nullptr;
  // The loop sleeps in ppoll() until data arrives or an update is due, which an asynchronous
  // connection must not do to its caller.
  if (curs_conn(&self->cur)->async) {
    PyErr_SetString(exc::ProgrammingError, consume_async);
    return nullptr;
  }
  if (!repl_check_no_callback("consume_stream") ||
      !curs_check_not_prepared(&self->cur, "consume_stream")) {
    return nullptr;
  }

  // Zero stands for no interval given. It cannot be confused with a caller's value, since anything
  // below 1 is refused below.
  double seconds = 0;
  if (keepalive != Py_None) {
    if (PyFloat_Check(keepalive)) {
      seconds = PyFloat_AsDouble(keepalive);
    } else if (PyLong_Check(keepalive)) {
      seconds = PyLong_AsDouble(keepalive);
      // -1.0 is both a legal conversion and the error marker, so the pending exception decides. An
      // int too large for a double stops here with its OverflowError, while a real -1 goes on to
      // the range check.
      if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    } else {
      tess_set_error(exc::ProgrammingError, obj, keepalive_not_number);
      return nullptr;
    }
    // Negated so that NaN, for which every comparison is false, is refused as well.
    if (!(seconds >= 1.0)) {
      tess_set_error(exc::ProgrammingError, obj, keepalive_too_small);
      return nullptr;
    }
  }
  ReplTime interval{};
  if (seconds > 0 && !repl_interval(seconds, "keepalive_interval", interval)) return nullptr;

  // The interpreter lock is released while the loop waits, and the consumer runs arbitrary Python,
  // so a second call can arrive from another thread or from the consumer itself. Two loops would
  // compete for the same messages.
  if (self->consuming) {
    PyErr_SetString(exc::ProgrammingError, already_consuming);
    return nullptr;
  }
  // A successful start leaves a COPY_BOTH result in the cursor. That result is the sign that a
  // stream is open and has not yet been handed to a consume loop.
  if (!self->cur.pgres || PQresultStatus(self->cur.pgres.get()) != PGRES_COPY_BOTH) {
    PyErr_SetString(exc::ProgrammingError, not_replicating);
    return nullptr;
  }
  // Refused before the stream's result is given up, so the call can be repeated.
  if (!PyCallable_Check(consume)) {
    PyErr_SetString(PyExc_TypeError, not_callable);
    return nullptr;
  }

  // From here on the COPY_BOTH result is gone, so another consume_stream() needs a new
  // start_replication_expert() even if the consumer raised.
  self->cur.pgres.reset();
  self->consuming = 1;
  // Replaces the interval given at the start and stays in force after the loop. Without a
  // keepalive_interval the earlier one is kept.
  if (seconds > 0) self->status_interval = interval;
  const int rc = pq_copy_both(self, consume);
  // Cleared before the outcome is looked at, so an exception from the consumer does not leave the
  // cursor marked as busy.
  self->consuming = 0;
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* repl_read_message(PyObject* obj, PyObject*) {
  ReplicationCursorObject* self = as_repl_curs(obj);
  if (!curs_check_open(&self->cur) || !repl_check_no_callback("read_message") ||
      !curs_check_not_prepared(&self->cur, "read_message")) {
    return nullptr;
  }
  // Success with an empty message means that nothing complete has arrived or that the stream has
  // ended cleanly; the caller sees None for both. The call may also send a status update that has
  // fallen due.
  Ref message;
  if (pq_read_replication_message(self, message) < 0) return nullptr;
  if (!message) Py_RETURN_NONE;
  return message.release();
}

PyObject* repl_send_feedback(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"write_lsn", "flush_lsn", "apply_lsn", "reply", "force", nullptr};
  ReplicationCursorObject* self = as_repl_curs(obj);
  if (!curs_check_open(&self->cur)) return nullptr;
  unsigned long long write_lsn = 0, flush_lsn = 0, apply_lsn = 0;
  int reply = 0, force = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|KKKii", const_cast<char**>(kwlist), &write_lsn,
                                   &flush_lsn, &apply_lsn, &reply, &force)) {
    return nullptr;
  }
  // Positions only move forward: the server may already have discarded what lies
  // behind a flush position it was told about.
  if (write_lsn > self->write_lsn) self->write_lsn = write_lsn;
  // Keeps only what the caller confirmed, whereas flush_lsn may also be advanced by keepalives.
  // With flush_lsn at 500 after a keepalive and 300 confirmed, a call with 400 raises this field
  // to 400 and leaves flush_lsn at 500. The keepalive code compares this field with the last data
  // message to decide whether the stream is fully confirmed.
  if (flush_lsn > self->explicit_flush_lsn) self->explicit_flush_lsn = flush_lsn;
  if (flush_lsn > self->flush_lsn) self->flush_lsn = flush_lsn;
  if (apply_lsn > self->apply_lsn) self->apply_lsn = apply_lsn;
  // Without reply or force the positions are only stored, and go out with the next update the read
  // path sends. reply is passed on to ask the server for an answer; force alone sends without
  // asking.
  if ((reply || force) && pq_send_replication_feedback(self, reply) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A naive local datetime for a clock reading.
PyObject* repl_timestamp(ReplicationCursorObject* self, const ReplTime& t) {
  if (!curs_check_open(&self->cur)) return nullptr;
  // Seconds and microseconds become one float: 1700000000 s and 250000 us give 1700000000.25.
  Ref stamp = Ref::steal(
      PyFloat_FromDouble(static_cast<double>(t.sec) + static_cast<double>(t.usec) / 1'000'000.0));
  if (!stamp) return nullptr;
  // PyDateTime_FromTimestamp() takes an argument tuple, as datetime.fromtimestamp() would, not a
  // bare number.
  Ref args = Ref::steal(PyTuple_Pack(1, stamp.get()));
  if (!args) return nullptr;
  return PyDateTime_FromTimestamp(args.get());
}

PyObject* repl_get_io_timestamp(PyObject* obj, void*) {
  ReplicationCursorObject* self = as_repl_curs(obj);
  return repl_timestamp(self, self->io_time);
}

PyObject* repl_get_feedback_timestamp(PyObject* obj, void*) {
  ReplicationCursorObject* self = as_repl_curs(obj);
  return repl_timestamp(self, self->feedback_time);
}

PyMethodDef repl_curs_methods[] = {
    {"start_replication_expert", TESS_METH(repl_start_replication_expert),
     METH_VARARGS | METH_KEYWORDS,
     "start_replication_expert($self, command, decode=False, status_interval=10.0)\n--\n\n"
     "start_replication_expert(command, decode=False, status_interval=10) -- Start replication "
     "with a given command."},
    {"consume_stream", TESS_METH(repl_consume_stream), METH_VARARGS | METH_KEYWORDS,
     "consume_stream($self, consume, keepalive_interval=None)\n--\n\n"
     "consume_stream(consumer, keepalive_interval=None) -- Consume replication stream."},
    {"read_message", TESS_METH(repl_read_message), METH_NOARGS,
     "read_message($self, /)\n--\n\n"
     "read_message() -- Try reading a replication message from the server (non-blocking)."},
    {"send_feedback", TESS_METH(repl_send_feedback), METH_VARARGS | METH_KEYWORDS,
     "send_feedback($self, write_lsn=0, flush_lsn=0, apply_lsn=0, reply=False, force=False)\n--\n\n"
     "send_feedback(write_lsn=0, flush_lsn=0, apply_lsn=0, reply=False, force=False) -- Update a "
     "replication feedback, optionally request a reply or force sending a feedback message "
     "regardless of the timeout."},
    {nullptr},
};

// Read straight from the record at its offset with no check that the cursor is open, so unlike the
// timestamps wal_end stays readable after close().
PyMemberDef repl_curs_members[] = {
    {"wal_end", T_ULONGLONG, offsetof(ReplicationCursorObject, wal_end), READONLY,
     "LSN position of the current end of WAL on the server."},
    {nullptr},
};

PyGetSetDef repl_curs_getsets[] = {
    {"io_timestamp", TESS_GET(repl_get_io_timestamp), nullptr,
     "io_timestamp -- the timestamp of latest IO with the server", nullptr},
    {"feedback_timestamp", TESS_GET(repl_get_feedback_timestamp), nullptr,
     "feedback_timestamp -- the timestamp of the latest feedback message sent to the server",
     nullptr},
    {nullptr},
};

}  // namespace

int replication_cursor_type_ready() {
  PyTypeObject& t = ReplicationCursorType;
  t.tp_init = TESS_SLOT(repl_curs_init);
  t.tp_repr = TESS_SLOT(repl_curs_repr);
  t.tp_str = TESS_SLOT(repl_curs_repr);
  // The base is readied first (table order); its slots cover this record.
  return ready_subtype<ReplicationCursorObject>(t, CursorType,
                                                {.name = "tessera2.extensions.ReplicationCursor",
                                                 .doc = "A database replication cursor.",
                                                 .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                                 .methods = repl_curs_methods,
                                                 .members = repl_curs_members,
                                                 .getset = repl_curs_getsets});
}

}  // namespace tessera
