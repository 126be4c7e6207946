// Keeps C++ exceptions from crossing into CPython: guarded() and the table wrappers.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

namespace tessera {

// Runs f() and turns an escaping C++ exception into MemoryError / SystemError,
// returning the failure value of the binding (nullptr for objects, -1 for numbers).
// A slot without a failure value (void: tp_dealloc, tp_finalize) reports it as
// unraisable instead. Interpreter lock held.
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
  if constexpr (std::is_void_v<R>) {
    PyErr_WriteUnraisable(nullptr);
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Boundary<F>::call has F's signature, is noexcept and runs F inside guarded(): every
// function the interpreter can call (methods, getters and setters, type slots) is
// entered through one, by way of the macros below, so none can let a C++ exception
// out. F is a template argument, so the call is direct and F is usually inlined.
template <auto F, typename = decltype(F)>
struct Boundary;

template <auto F, typename R, typename... A>
struct Boundary<F, R (*)(A...)> {
  static R call(A... args) noexcept {
    return guarded([&]() -> R { return F(args...); });
  }
};

template <auto F, typename R, typename... A>
struct Boundary<F, R (*)(A...) noexcept> {
  // Already noexcept: nothing to catch.
  static R call(A... args) noexcept { return F(args...); }
};

}  // namespace tessera

// A PyMethodDef entry's function, whatever its METH_* calling convention.
#define TESS_METH(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::tessera::Boundary<f>::call))
// A PyGetSetDef getter or setter, or a type slot (tp_init, tp_repr, sq_item, ...).
#define TESS_GET(f) (&::tessera::Boundary<f>::call)
#define TESS_SET(f) (&::tessera::Boundary<f>::call)
#define TESS_SLOT(f) (&::tessera::Boundary<f>::call)
