// Taking objects that can be in no reference cycle out of the cyclic collector's lists.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tessera {

// Where the collector's header of an object is the two words just before it (the
// next link, zero when untracked, then the previous link, each with flag bits below
// bit 2) and a deallocator that untracks unlinks the object from its neighbours
// without asking whether it is tracked: the interpreters with the global lock this
// package builds for. Elsewhere detaching does nothing.
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030F0000
inline constexpr bool collector_detach_supported = true;
#else
inline constexpr bool collector_detach_supported = false;
#endif

// Leaves `obj` in none of the collector's lists, which no collection then walks, while
// it still reads as tracked: its header links it to itself, so the unlinking in its
// type's deallocator (memoryview's untracks unconditionally, and an object really
// untracked would be unlinked from nowhere) touches the object alone. Only for an
// object that can never be part of a reference cycle (nothing it refers to can ever
// come to refer back to it) and that nothing tracks again.
inline void collector_detach(PyObject* obj) noexcept {
  if constexpr (collector_detach_supported) {
    PyObject_GC_UnTrack(obj);
    auto* head = reinterpret_cast<std::uintptr_t*>(obj) - 2;
    const auto self = reinterpret_cast<std::uintptr_t>(head);
    head[0] = self | (head[0] & 3U);
    head[1] = self | (head[1] & 3U);
  }
}

}  // namespace tessera
