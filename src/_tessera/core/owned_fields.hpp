// The owned fields of a record, listed once: they drive tp_new, tp_traverse, tp_clear
// and tp_dealloc.
#pragma once

#include <Python.h>

#include <memory>
#include <type_traits>

#include "core/ref.hpp"

namespace tessera {

// `Fields` are pointers to the members of `T` that own something: Ref fields (Python
// references, visited and cleared by the garbage collector) and libpq or other handles
// (released only when the record goes). A record zero-filled by tp_alloc is a valid
// empty state for each of them, but their lifetime must still begin in tp_new.
template <typename T, auto... Fields>
struct OwnedFields {
  // tp_new: begins the lifetime of every owning field.
  static void begin(T* o) noexcept { (std::construct_at(&(o->*Fields)), ...); }

  // tp_traverse: visits the Ref fields.
  static int traverse(T* o, visitproc visit, void* arg) noexcept {
    int r = 0;
    ((r = r ? r : visit_field(o->*Fields, visit, arg)), ...);
    return r;
  }

  // tp_clear: drops the Ref fields.
  static void clear(T* o) noexcept { (clear_field(o->*Fields), ...); }

  // tp_dealloc: drops the Ref fields, then releases the handles, in list order.
  static void release(T* o) noexcept {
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
    if constexpr (!std::is_same_v<F, Ref>) field.reset();
  }
};

}  // namespace tessera
