// The one way to call libpq under the connection's lock, and what the call came to.
#pragma once

#include <Python.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "connection/connection.hpp"
#include "connection/connection_lock.hpp"
#include "core/pq_handles.hpp"
#include "execution/encoding_follow.hpp"

namespace tessera {

// How a step run under the connection's lock ended. It is decided with the lock held
// and turned into an exception by raise() once the lock is released, in one place.
class PqOutcome {
 public:
  enum class Kind {
    ok,
    closed,   // no libpq connection when the lock was taken (closed by another thread)
    failed,   // the failure stays on the connection: its result, its error text (libpq's
              // message, a lost connection) or a Python exception already set
    refused,  // the step refused to go on: raised as `cls(message)`
    libpq,    // libpq failed without a result: its message, copied under the lock,
              // raised as OperationalError unless an exception is already set
  };

  PqOutcome() noexcept : kind_(Kind::ok) {}
  static PqOutcome ok() noexcept { return PqOutcome(Kind::ok); }
  static PqOutcome closed() noexcept { return PqOutcome(Kind::closed); }
  static PqOutcome failed() noexcept { return PqOutcome(Kind::failed); }
  // Records libpq's current message on the connection as the failure (needs no
  // interpreter lock: the copy lives on the system heap). `lock` held.
  static PqOutcome libpq_failed(ConnectionObject* conn) noexcept;
  // `cls` is one of the exc:: classes; `message` a constant text.
  static PqOutcome refused(PyObject* cls, const char* message) noexcept {
    PqOutcome o(Kind::refused);
    o.cls_ = cls;
    o.message_ = message;
    return o;
  }
  // libpq's message copied now (another thread's command could replace it once `lock`
  // is released), the connection marked broken when libpq has lost it. `lock` held,
  // interpreter lock released.
  static PqOutcome libpq_error(LockedSection& section) noexcept;
  // 0 -> ok, anything else -> failed: the convention of the *_locked commands.
  static PqOutcome from_status(int status) noexcept { return status < 0 ? failed() : ok(); }

  Kind kind() const noexcept { return kind_; }
  // The message libpq_error() copied; null for other outcomes or when libpq had none.
  const char* libpq_message() const noexcept { return libpq_message_.get(); }
  explicit operator bool() const noexcept { return kind_ == Kind::ok; }

  // Raises for anything but ok: InterfaceError "connection already closed" for closed
  // (unless an exception is already set), pq_complete_error for failed, cls(message)
  // for refused. Interpreter lock held, `lock` released. Returns 0 for ok, else -1.
  int raise(ConnectionObject* conn) const;

 private:
  explicit PqOutcome(Kind kind) noexcept : kind_(kind) {}
  struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  Kind kind_;
  PyObject* cls_ = nullptr;
  const char* message_ = nullptr;
  std::unique_ptr<char, FreeDeleter> libpq_message_;  // system heap: copied without the
                                                      // interpreter lock, nothing throws
};

// Runs `step` with the connection's lock held and the interpreter lock released:
// releases the interpreter lock, takes `lock`, re-checks that the libpq connection
// still exists (another thread may have closed it while this one waited; then the
// outcome is `when_closed`, by default `closed`), calls step(section), and releases the
// lock again. `step` returns a PqOutcome, an int in the 0 / -1 convention of the
// *_locked commands, or nothing (ok). Nothing is raised: the caller finishes with
// outcome.raise(conn) when it is ready to.
//
// Whatever the step did, the connection's codecs then follow the client encoding the
// server reports (conn_follow_reported_encoding_locked), so a SET client_encoding
// among the step's statements is taken before anything reads the codecs again.
template <typename Step>
PqOutcome pq_locked(ConnectionObject* conn, Step&& step,
                    PqOutcome when_closed = PqOutcome::closed()) {
  LockedSection section(conn);
  if (!conn->pgconn) return when_closed;
  using R = std::invoke_result_t<Step&, LockedSection&>;
  PqOutcome outcome;
  if constexpr (std::is_void_v<R>) {
    step(section);
  } else if constexpr (std::is_same_v<R, PqOutcome>) {
    outcome = step(section);
  } else {
    outcome = PqOutcome::from_status(step(section));
  }
  conn_follow_reported_encoding_locked(section);
  return outcome;
}

// pq_locked, then the outcome raised. Returns 0, or -1 with an exception set.
template <typename Step>
int pq_locked_call(ConnectionObject* conn, Step&& step) {
  const PqOutcome outcome = pq_locked(conn, static_cast<Step&&>(step));
  return outcome.raise(conn);
}

// One libpq call returning a result, made as pq_locked makes it: call(PGconn*) runs
// with the lock held and what it returns is owned at once. An empty handle and
// `closed` when there was no connection; `ok` otherwise (a null result is the
// caller's to read: the end of a stream, or a failure libpq explains).
template <typename Call>
PgResult pq_locked_result(ConnectionObject* conn, Call&& call, PqOutcome& outcome) {
  PgResult result;
  outcome = pq_locked(conn, [&](LockedSection&) { result = make_result(call(conn->pgconn)); });
  return result;
}

}  // namespace tessera
