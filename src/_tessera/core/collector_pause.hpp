// Pausing the cyclic collector while a batch of objects is built.
#pragma once

#include <Python.h>

namespace tessera {

// Keeps the cyclic collector from running while a batch (rows, decoded messages) is
// built, and restores its prior state afterwards. Objects of the batch that hold
// containers stay tracked, and every collection their allocations triggered would walk
// the whole batch built so far, which is still reachable and never garbage: the cost
// per object would grow with the batch. Whatever the batch allocates stays counted, so
// the first allocation after the pause starts a collection that finds any cycles a
// Python typecaster or row factory made meanwhile; an explicit gc.collect() still runs.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable()) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

}  // namespace tessera
