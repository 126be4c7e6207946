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

// One statement of a pipelined exchange: a text run as it is (its literals inline), the
// preparation of the unnamed statement from a text with $n parameters of `types`, its
// description, or an execution of it with `values` (text, NUL-terminated; null for
// NULL). Each gets one answer. `trace`, when set, is the kind the debug trace names
// for a text (the system's own commands say "command").
struct PipelineStatement {
  enum class Kind : unsigned char { Text, Prepare, Describe, Prepared };
  Kind kind = Kind::Text;
  const char* text = nullptr;  // Text, Prepare; for Prepared, what the trace shows
  int count = 0;               // Prepare: the types; Prepared: the values
  const Oid* types = nullptr;
  const char* const* values = nullptr;
  const int* lengths = nullptr;  // Prepared: per value, for those in the binary format
  const int* formats = nullptr;  // Prepared: per value, 1 binary, 0 text; null: all text
  const char* trace = nullptr;
};

// What a pipelined exchange sends and what it does with the answers. Both calls run with
// the interpreter lock held, inside the connection's lock (the first compose() before
// it is taken), and must not raise out of themselves or run Python code that could use
// the connection.
class PipelineFeed {
 public:
  virtual ~PipelineFeed() = default;
  // Appends up to `room` next statements to `texts`, whose capacity is at least `room`;
  // what they point to stays alive until the next compose() (the texts of Text
  // statements until their results are handled). False when nothing follows them (all
  // composed, or composing failed).
  virtual bool compose(std::vector<PipelineStatement>& texts, std::size_t room) noexcept = 0;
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
