// The chunk type: bytes decoded from a bytea value, exposed through the buffer protocol.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "core/ref.hpp"

namespace tessera {

struct ChunkObject {
  PyObject_HEAD
  char* base;  // interpreter heap (PyMem_Malloc), owned
  Py_ssize_t len;
};

extern PyTypeObject ChunkType;

int chunk_type_ready();

// A read-only memoryview (format "c") over a new chunk that takes ownership of `base`
// (interpreter heap), also on failure: the block is freed then. New reference.
Ref chunk_memoryview(char* base, Py_ssize_t len);

// While one lives on a thread, the bytea values decoded there (a batch of rows being
// built) go side by side into shared chunks instead of one chunk each: every value is
// a read-only memoryview of its own bytes on the managed buffer of its chunk, one
// object the collector tracks instead of two (the view and its buffer), and one
// allocation instead of four. A chunk holds at most `max_chunk` bytes, so a value kept
// keeps at most that much alive; chunks grow from `first_chunk` within a batch, so a
// small batch allocates little; a value above `max_shared` gets a chunk of its own.
// Batches nest (a Python typecaster may fetch on another cursor): the inner one is
// used until it ends, then the outer one again.
class SharedChunks {
 public:
  static constexpr Py_ssize_t first_chunk = 2048;
  static constexpr Py_ssize_t max_chunk = 65536;
  static constexpr Py_ssize_t max_shared = 2048;

  SharedChunks() noexcept;
  SharedChunks(const SharedChunks&) = delete;
  SharedChunks& operator=(const SharedChunks&) = delete;
  ~SharedChunks();

  // The one of this thread's innermost batch, or nullptr.
  static SharedChunks* current() noexcept;

  // Room for `bound` bytes at the current place (a new chunk when this one is full),
  // or nullptr with an exception set.
  char* reserve(Py_ssize_t bound);
  // The view of the `len` bytes written at `at` (what reserve() gave), and the place
  // moved past them. New reference.
  Ref commit(char* at, Py_ssize_t len);

 private:
  SharedChunks* outer_;
  Ref whole_;  // memoryview of the whole current chunk, or empty
  char* next_ = nullptr;
  Py_ssize_t left_ = 0;
  Py_ssize_t next_size_ = first_chunk;
};

// A read-only memoryview of a decoded value: `fill(char* out)` writes at most `bound`
// bytes into `out` and returns how many, or -1 with an exception set. The bytes go into
// the current SharedChunks when there is one and the value is small, else into a
// chunk of their own. New reference.
template <class Fill>
Ref chunk_view_filled(Py_ssize_t bound, Fill&& fill) {
  SharedChunks* shared = SharedChunks::current();
  if (shared && bound <= SharedChunks::max_shared) {
    char* at = shared->reserve(bound);
    if (!at) return {};
    const Py_ssize_t len = std::forward<Fill>(fill)(at);
    if (len < 0) return {};
    return shared->commit(at, len);
  }
  char* block = static_cast<char*>(PyMem_Malloc(bound ? static_cast<std::size_t>(bound) : 1));
  if (!block) {
    PyErr_NoMemory();
    return {};
  }
  const Py_ssize_t len = std::forward<Fill>(fill)(block);
  if (len < 0) {
    PyMem_Free(block);
    return {};
  }
  return chunk_memoryview(block, len);
}

}  // namespace tessera

// Exported by name: the chunk's buffer slot. Fills `view` read-only over the bytes with
// format "c". Returns 0, or -1 with an exception set (a writable request, for one).
extern "C" __attribute__((visibility("default"))) int chunk_getbuffer(PyObject* self,
                                                                      Py_buffer* view, int flags);
