// Statements sent in libpq's pipeline mode: composing, sending and reading overlap.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "core/pq_handles.hpp"
#include "core/ref.hpp"
#include "cursor/cursor.hpp"

namespace tessera {

// Whether pq_execute_pipelined can run `cursor`'s statements now: a blocking connection
// inside a transaction (not autocommit, or a `with` block), no wait callback, a libpq
// with pipeline mode. Interpreter lock held.
bool pq_pipeline_available(CursorObject* cursor) noexcept;

// What a pipelined exchange sends and what it does with the answers. Both calls run with
// the interpreter lock held, inside the connection's lock (the first compose() before
// it is taken), and must not raise out of themselves or run Python code that could use
// the connection.
class PipelineFeed {
 public:
  virtual ~PipelineFeed() = default;
  // Appends the texts of up to `room` next statements (NUL-terminated, kept alive by the
  // feed until their results are handled) to `texts`, whose capacity is at least `room`.
  // False when nothing follows them (all composed, or composing failed).
  virtual bool compose(std::vector<const char*>& texts, std::size_t room) noexcept = 0;
  // The result of the oldest statement not yet answered. False stops the handling: the
  // results after it are dropped (the server skipped those statements anyway).
  virtual bool handle(PgResult result) noexcept = 0;
  // After each stretch of answers handled (also one that handle() stopped): a feed that
  // keeps only what the last answer leaves behind stores it here. False stops the
  // handling, as from handle().
  virtual bool settle() noexcept { return true; }
};

// Sends what `feed` composes in pipeline mode (rows asked for in the cursor's format,
// as one statement at a time would) after the implicit BEGIN when due, one
// Sync after the last statement (or after the first failure handled), and hands every
// answer to `feed` as it arrives, notices and notifications delivered first. When the
// first statement cannot be composed, nothing at all is sent. Releases the interpreter
// lock and holds the connection's lock for the whole exchange. Returns -1 with an
// exception set when nothing could be sent (BEGIN failed, no connection); otherwise 0,
// with `lost` set to a new OperationalError when the connection failed before every
// statement sent was answered.
int pq_execute_pipelined(CursorObject* cursor, PipelineFeed& feed, Ref& lost);

}  // namespace tessera
