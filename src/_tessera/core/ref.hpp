// Ref: the owning handle for a PyObject* reference.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

namespace tessera {

// An owned (strong) reference. Internal functions that create objects return a Ref;
// an empty Ref means a Python exception is set. A raw PyObject* is always borrowed.
//
// A Ref is a single pointer whose empty state is all-zero bits, so it may live in the
// zero-filled record of a Python object; such records construct their Ref fields in
// tp_new and reset them in tp_clear / tp_dealloc.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (possibly null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Takes a new reference to a borrowed object (possibly null).
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Borrowed: the object, or None when the Ref is empty (a field never set).
  PyObject* get_or_none() const noexcept { return p_ ? p_ : Py_None; }
  // Gives up ownership: the caller now holds the reference.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  // A new reference for the caller, keeping ours.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  // Drops the reference; the old object is released after the field is cleared, so a
  // destructor it triggers never sees a dangling field.
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = p_;
    p_ = stolen;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Address of the stored pointer, for Py_VISIT and for member tables.
  PyObject** slot() noexcept { return &p_; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

static_assert(std::is_standard_layout_v<Ref> && sizeof(Ref) == sizeof(PyObject*),
              "Ref must be layout-compatible with PyObject* for member tables");

// Visits a Ref field from tp_traverse.
#define TESS_VISIT_REF(ref)                 \
  do {                                      \
    if ((ref).get()) Py_VISIT((ref).get()); \
  } while (0)

}  // namespace tessera
