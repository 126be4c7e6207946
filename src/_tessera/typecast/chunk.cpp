// The chunk type: owner of the bytes decoded from a bytea value, seen through memoryview.
#include "typecast/chunk.hpp"

#include "core/boundary.hpp"
#include "core/collector_detach.hpp"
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
  Ref view = Ref::steal(PyMemoryView_FromObject(chunk.get()));
  if (!view) return view;
  // The view refers to its buffer, which refers to the chunk, which refers to nothing,
  // and none of them can be made to refer elsewhere: no collection need walk them.
  collector_detach(view.get());
  collector_detach(
      reinterpret_cast<PyObject*>(reinterpret_cast<PyMemoryViewObject*>(view.get())->mbuf));
  return view;
}

namespace {

thread_local SharedChunks* innermost = nullptr;

}  // namespace

SharedChunks::SharedChunks() noexcept : outer_(innermost) { innermost = this; }

SharedChunks::~SharedChunks() { innermost = outer_; }

SharedChunks* SharedChunks::current() noexcept { return innermost; }

char* SharedChunks::reserve(Py_ssize_t bound) {
  if (next_ && bound <= left_) return next_;
  const Py_ssize_t size = bound > next_size_ ? bound : next_size_;
  char* base = static_cast<char*>(PyMem_Malloc(static_cast<std::size_t>(size)));
  if (!base) {
    PyErr_NoMemory();
    return nullptr;
  }
  Ref whole = chunk_memoryview(base, size);
  if (!whole) return nullptr;
  // The views already made keep the old chunk alive through its buffer.
  whole_ = std::move(whole);
  next_ = base;
  left_ = size;
  if (next_size_ < max_chunk) next_size_ *= 2;
  return next_;
}

Ref SharedChunks::commit(char* at, Py_ssize_t len) {
  // A view of a memoryview is registered on the same managed buffer, with the same
  // format, item size and read-only flag; only where it starts and its length differ.
  // One dimension of one-byte items with unit stride stays contiguous at any length.
  Ref part = Ref::steal(PyMemoryView_FromObject(whole_.get()));
  if (!part) return part;
  Py_buffer& view = reinterpret_cast<PyMemoryViewObject*>(part.get())->view;
  view.buf = at;
  view.len = len;
  view.shape[0] = len;
  collector_detach(part.get());  // as the whole's view
  left_ -= (at - next_) + len;
  next_ = at + len;
  // What a view of the chunk itself shows (`memoryview(value.obj)`): the bytes written
  // so far, never the room not yet filled.
  ChunkObject* chunk = as_chunk(view.obj);
  chunk->len = next_ - chunk->base;
  return part;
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
