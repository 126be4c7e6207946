// The per-thread record of the connections driven through the wait callback.
#include "connection/callback_thread.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tessera {

namespace {

// The connections whose operation this OS thread is running through the callback.
// Kept off the C stack: a green-thread library swaps stacks out while the callback
// has switched to another task, and operations of different tasks end in any order.
thread_local std::vector<const ConnectionObject*> running_here;

}  // namespace

RunningMark::RunningMark(const ConnectionObject* conn) noexcept : conn_(conn) {
  try {
    running_here.push_back(conn);
    recorded_ = true;
  } catch (...) {
  }
}

RunningMark::~RunningMark() {
  if (!recorded_) return;
  auto it = std::find(running_here.rbegin(), running_here.rend(), conn_);
  if (it != running_here.rend()) running_here.erase(std::next(it).base());
}

bool tess_callback_running_here(const ConnectionObject* conn) noexcept {
  return std::find(running_here.begin(), running_here.end(), conn) != running_here.end();
}

}  // namespace tessera
