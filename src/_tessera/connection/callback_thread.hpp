// Which connections this OS thread is driving through the wait callback.
#pragma once

#include "connection/connection.hpp"

namespace tessera {

// True when this OS thread is running an operation of `conn` through the callback:
// it holds the connection's `lock`, so waiting for that lock again would never end.
// Interpreter lock held.
bool tess_callback_running_here(const ConnectionObject* conn) noexcept;

// Records `conn` as driven by this thread for the duration of one operation. If the
// record cannot grow (memory) the operation still runs, only unrecorded.
class RunningMark {
 public:
  explicit RunningMark(const ConnectionObject* conn) noexcept;
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark();

 private:
  const ConnectionObject* conn_;
  bool recorded_ = false;
};

}  // namespace tessera
