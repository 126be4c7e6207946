// Readying the module's static types, each from one declaration.
#pragma once

#include <Python.h>

#include <type_traits>

#include "core/boundary.hpp"
#include "core/owned_fields.hpp"

namespace tessera {

// What a type states of itself besides its own slots. The slots that are the type's
// own (tp_init, tp_repr, a tp_new or tp_dealloc that does more than the owned fields
// need, ...) are set on the type object before it is readied; those left empty are
// filled from the record's OwnedFields.
struct TypeDecl {
  const char* name;
  const char* doc;
  unsigned long flags = 0;  // beside Py_TPFLAGS_DEFAULT
  PyMethodDef* methods = nullptr;
  PyMemberDef* members = nullptr;
  PyGetSetDef* getset = nullptr;
  Py_ssize_t weaklistoffset = 0;
  // False for a type only the module makes instances of: Python code cannot call it.
  bool callable = true;
};

// The slots an OwnedFields list makes. `Base` is void for a type on `object`, or a
// class whose static type() names a base outside the module (Exception) whose own
// references its tp_traverse and tp_clear keep; a record extending one of the
// module's types takes that type's slots instead (ready_subtype).
template <typename Fields, typename Base = void>
struct OwnedSlots {
  using T = typename Fields::Record;
  static T* as(PyObject* o) noexcept { return reinterpret_cast<T*>(o); }

  // tp_new: allocates (zero-filled) and begins the lifetime of the owned fields.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* o = nullptr;
    if constexpr (std::is_void_v<Base>) {
      static_cast<void>(args);
      static_cast<void>(kwds);
      o = type->tp_alloc(type, 0);
    } else {
      o = Base::type()->tp_new(type, args, kwds);
    }
    if (o) Fields::begin(as(o));
    return o;
  }

  static int tp_traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    const int r = Fields::traverse(as(o), visit, arg);
    if constexpr (!std::is_void_v<Base>) {
      if (r == 0) return Base::type()->tp_traverse(o, visit, arg);
    }
    return r;
  }

  static int tp_clear(PyObject* o) noexcept {
    Fields::clear(as(o));
    if constexpr (!std::is_void_v<Base>) return Base::type()->tp_clear(o);
    return 0;
  }

  // tp_dealloc: out of the collector's sight first, then the fields in list order.
  static void tp_dealloc(PyObject* o) noexcept {
    if (PyType_IS_GC(Py_TYPE(o))) PyObject_GC_UnTrack(o);
    Fields::release(as(o));
    if constexpr (!std::is_void_v<Base>) Base::type()->tp_clear(o);
    Py_TYPE(o)->tp_free(o);
  }
};

// Sets the metatype to `type` and readies the static type. Returns 0 or -1.
inline int ready_static_type(PyTypeObject& t) {
  Py_SET_TYPE(&t, &PyType_Type);
  return PyType_Ready(&t);
}

// The slots every type fills alike.
inline void fill_declared(PyTypeObject& t, const TypeDecl& d, Py_ssize_t basicsize) noexcept {
  t.tp_name = d.name;
  t.tp_doc = d.doc;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT | d.flags;
  t.tp_methods = d.methods;
  t.tp_members = d.members;
  t.tp_getset = d.getset;
  t.tp_weaklistoffset = d.weaklistoffset;
}

// Readies `t` from its declaration and the OwnedFields list of its record: tp_new
// (unless the type is not callable), tp_dealloc, and with Py_TPFLAGS_HAVE_GC
// tp_traverse and tp_clear, where the type set none of its own. Returns 0 or -1.
template <typename Fields, typename Base = void>
int ready_type(PyTypeObject& t, const TypeDecl& d) {
  using Slots = OwnedSlots<Fields, Base>;
  fill_declared(t, d, sizeof(typename Fields::Record));
  if constexpr (!std::is_void_v<Base>) t.tp_base = Base::type();
  if (d.callable && !t.tp_new) t.tp_new = TESS_SLOT(&Slots::tp_new);
  if (!t.tp_dealloc) t.tp_dealloc = TESS_SLOT(&Slots::tp_dealloc);
  if (d.flags & Py_TPFLAGS_HAVE_GC) {
    if (!t.tp_traverse) t.tp_traverse = TESS_SLOT(&Slots::tp_traverse);
    if (!t.tp_clear) t.tp_clear = TESS_SLOT(&Slots::tp_clear);
  }
  return ready_static_type(t);
}

// Readies `t`, whose record `Record` extends that of `base` (one of the module's types)
// with fields that own nothing: creation, the collector's slots and deallocation are
// the base's. Returns 0 or -1.
template <typename Record>
int ready_subtype(PyTypeObject& t, PyTypeObject& base, const TypeDecl& d) {
  fill_declared(t, d, sizeof(Record));
  t.tp_base = &base;
  t.tp_traverse = base.tp_traverse;
  t.tp_clear = base.tp_clear;
  return ready_static_type(t);
}

}  // namespace tessera
