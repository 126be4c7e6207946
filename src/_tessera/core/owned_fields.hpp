// The owned fields of a record, listed once: they drive tp_new, tp_traverse, tp_clear
// and tp_dealloc.
#pragma once

#include <Python.h>

#include <memory>
#include <type_traits>

#include "core/ref.hpp"

namespace tessera {

// `Fields` are pointers to the members of `T` that own something: Ref fields (Python
// references, visited and cleared by the garbage collector), libpq handles and
// OwnedString (released only when the record goes), and the few other members whose
// lifetime must begin in tp_new (atomics). A record zero-filled by tp_alloc is a valid
// empty state for each of them, but their lifetime must still begin in tp_new.
// core/type_ready.hpp makes the four slots from the list.
template <typename T, auto... Fields>
struct OwnedFields {
  using Record = T;

  // tp_new: begins the lifetime of every owning field.
  static void begin([[maybe_unused]] T* o) noexcept { (std::construct_at(&(o->*Fields)), ...); }

  // tp_traverse: visits the Ref fields.
  static int traverse([[maybe_unused]] T* o, [[maybe_unused]] visitproc visit,
                      [[maybe_unused]] void* arg) noexcept {
    int r = 0;
    ((r = r ? r : visit_field(o->*Fields, visit, arg)), ...);
    return r;
  }

  // tp_clear: drops the Ref fields.
  static void clear([[maybe_unused]] T* o) noexcept { (clear_field(o->*Fields), ...); }

  // tp_dealloc: drops the Ref fields, then releases the handles, in list order.
  static void release([[maybe_unused]] T* o) noexcept {
    clear(o);
    (release_field(o->*Fields), ...);
  }

 private:
  template <typename F>
  static int visit_field(F& field, visitproc visit, void* arg) noexcept {
    if constexpr (std::is_same_v<F, Ref>) {
      if (field.get()) return visit(field.get(), arg);
    }
    return 0;
  }
  template <typename F>
  static void clear_field(F& field) noexcept {
    if constexpr (std::is_same_v<F, Ref>) field.reset();
  }
  template <typename F>
  static void release_field(F& field) noexcept {
    if constexpr (std::is_same_v<F, Ref>) {
      // Dropped by clear() already.
    } else if constexpr (requires { field.reset(); }) {
      field.reset();
    } else {
      std::destroy_at(&field);
    }
  }
};

}  // namespace tessera
