// Keeps C++ exceptions from crossing into CPython at binding boundaries.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

namespace tessera {

// Runs f() and turns an escaping C++ exception into MemoryError / SystemError,
// returning the failure value of the binding (nullptr for objects, -1 for ints).
template <typename F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace tessera
