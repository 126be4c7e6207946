// OwnedString: the owning handle for a C string a record or a function keeps.
#pragma once

#include <Python.h>

#include <cstring>
#include <type_traits>
#include <utility>

namespace tessera {

// One owner for a NUL-terminated string on the interpreter's raw heap (PyMem_RawMalloc),
// the one heap for every string a record owns: it needs no interpreter lock, so code
// holding only the connection lock may replace one. Like Ref it is a single pointer whose
// empty state is all-zero bits, so it may live in a zero-filled record and stand in a
// member table as T_STRING.
class OwnedString {
 public:
  OwnedString() noexcept = default;
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  OwnedString(OwnedString&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  OwnedString& operator=(OwnedString&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~OwnedString() { PyMem_RawFree(p_); }

  // A copy of `len` bytes of `src` (strlen when negative), or empty when `src` is null
  // or memory ran out: `ok` tells the two apart. Sets no exception.
  static OwnedString copy(const char* src, Py_ssize_t len, bool& ok) noexcept {
    OwnedString s;
    ok = true;
    if (!src) return s;
    const size_t n = len < 0 ? std::strlen(src) : static_cast<size_t>(len);
    s.p_ = static_cast<char*>(PyMem_RawMalloc(n + 1));
    if (!s.p_) {
      ok = false;
      return s;
    }
    std::memcpy(s.p_, src, n);
    s.p_[n] = '\0';
    return s;
  }
  // Takes over a string allocated with PyMem_RawMalloc.
  static OwnedString steal(char* p) noexcept {
    OwnedString s;
    s.p_ = p;
    return s;
  }

  char* get() const noexcept { return p_; }
  [[nodiscard]] char* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { PyMem_RawFree(std::exchange(p_, nullptr)); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  char* p_ = nullptr;
};

static_assert(std::is_standard_layout_v<OwnedString> && sizeof(OwnedString) == sizeof(char*),
              "OwnedString must be layout-compatible with char* for member tables");

}  // namespace tessera
