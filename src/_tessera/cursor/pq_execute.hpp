// The execution path: a composed statement to libpq and the answer into cursor state.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "cursor/cursor.hpp"
#include "execution/async_io.hpp"

namespace tessera {

// Sends `query` (NUL-terminated) for `cursor`, asking for its rows in `format` (binary
// sends it through the extended protocol: one statement per text). Blocking (`async`
// 0): releases the interpreter lock and holds the connection's `lock` while libpq
// waits, opens a transaction first unless `no_begin`, and handles the answer
// (`no_result` discards rows). Asynchronous: only sends; poll() collects the answer.
// Returns 1 (blocking execution finished), 0 (asynchronous query sent) or -1 with an
// exception set.
// With `params`, the statement names them $1, $2, ... and goes through the extended
// protocol with them beside it.
int pq_execute(CursorObject* cursor, const char* query, int async, int no_result, int no_begin,
               ResultFormat format = ResultFormat::text, const StatementParams* params = nullptr);

// pq_execute of an asynchronous connection outside a transaction, with the transaction's
// `begin` sent ahead of the statement in one pipeline (pq_send_begun): `query` must be
// one statement the extended protocol runs as the simple one does. Returns 0 (sent) or
// -1 with an exception set.
int pq_execute_begun(CursorObject* cursor, const char* begin, const char* query,
                     ResultFormat format = ResultFormat::text,
                     const StatementParams* params = nullptr);

// The columns of a result set as plain bytes, read without the interpreter lock: two
// results of equal shapes get equal descriptions (in the same client encoding). Per
// column its type, size, type modifier, table and column number, then its name and NUL.
class ResultShape {
 public:
  // Reads the columns of `res`, which must outlive the shape's use. Plain C++ over the
  // result: no interpreter lock needed. False (nothing read) when memory ran out.
  bool read(const PGresult* res) noexcept;
  // Whether this shape was read from `res`.
  bool of(const PGresult* res) const noexcept { return source_ && source_ == res; }
  std::string_view bytes() const noexcept { return key_; }

 private:
  std::string key_;
  const PGresult* source_ = nullptr;
};

// Handles the cursor's held result: command, result set, COPY or error. Returns 1 (a
// command finished, nothing held), 0 (a result set held, nothing to handle, rows
// discarded, or a COPY-both stream began) or -1 with an exception set. `shape`, when
// given and read from the held result, spares reading it again.
int pq_fetch(CursorObject* cursor, int no_result, const ResultShape* shape = nullptr);

}  // namespace tessera

// The branches of pq_execute (asking for text rows) and the row count reader, exported
// by name. The cursor is borrowed; all three need the interpreter lock.
extern "C" {
__attribute__((visibility("default"))) int _pq_execute_sync(tessera::CursorObject* cursor,
                                                            const char* query, int no_result,
                                                            int no_begin);
__attribute__((visibility("default"))) int _pq_execute_async(tessera::CursorObject* cursor,
                                                             const char* query);
__attribute__((visibility("default"))) long long _read_rowcount(tessera::CursorObject* cursor);
}
