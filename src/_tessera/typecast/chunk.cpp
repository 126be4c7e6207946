// The chunk type: owner of the bytes decoded from a bytea value, seen through memoryview.
#include "typecast/chunk.hpp"

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"
#include "core/type_ready.hpp"

namespace tessera {

PyTypeObject ChunkType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

ChunkObject* as_chunk(PyObject* o) { return reinterpret_cast<ChunkObject*>(o); }

// The block is the chunk's own (PyMem_Malloc, from the casters), freed by its dealloc.
using ChunkFields = OwnedFields<ChunkObject>;

void chunk_dealloc(PyObject* obj) {
  ChunkObject* self = as_chunk(obj);
  PyMem_Free(self->base);
  self->base = nullptr;
  Py_TYPE(obj)->tp_free(obj);
}

PyObject* chunk_repr(PyObject* obj) {
  ChunkObject* self = as_chunk(obj);
  return PyUnicode_FromFormat("<memory chunk at %p size %zd>", self->base, self->len);
}

PyBufferProcs chunk_as_buffer = {TESS_SLOT(chunk_getbuffer), nullptr};

}  // namespace

int chunk_type_ready() {
  PyTypeObject& t = ChunkType;
  t.tp_dealloc = TESS_SLOT(chunk_dealloc);
  t.tp_repr = TESS_SLOT(chunk_repr);
  t.tp_as_buffer = &chunk_as_buffer;
  return ready_type<ChunkFields>(t, {.name = "tessera2._tessera.chunk",
                                     .doc = "memory chunk",
                                     .flags = Py_TPFLAGS_BASETYPE,
                                     .callable = false});
}

Ref chunk_memoryview(char* base, Py_ssize_t len) {
  // tp_alloc zero-fills, so a chunk is never seen with a stale pointer.
  Ref chunk = Ref::steal(ChunkType.tp_alloc(&ChunkType, 0));
  if (!chunk) {
    PyMem_Free(base);
    return chunk;
  }
  as_chunk(chunk.get())->base = base;
  as_chunk(chunk.get())->len = len;
  // The view holds its own reference to the chunk; when it cannot be made, dropping ours
  // frees the block.
  return Ref::steal(PyMemoryView_FromObject(chunk.get()));
}

}  // namespace tessera

int chunk_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  tessera::ChunkObject* chunk = tessera::as_chunk(self);
  int rc = PyBuffer_FillInfo(view, self, chunk->base, chunk->len, 1, flags);
  // Items are single bytes whatever was asked: a memoryview of a chunk indexes to
  // one-byte bytes objects.
  if (rc >= 0) view->format = const_cast<char*>("c");
  return rc;
}
