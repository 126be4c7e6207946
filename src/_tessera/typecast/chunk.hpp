// The chunk type: bytes decoded from a bytea value, exposed through the buffer protocol.
#pragma once

#include <Python.h>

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

}  // namespace tessera

// Exported by name: the chunk's buffer slot. Fills `view` read-only over the bytes with
// format "c". Returns 0, or -1 with an exception set (a writable request, for one).
extern "C" __attribute__((visibility("default"))) int chunk_getbuffer(PyObject* self,
                                                                      Py_buffer* view, int flags);
