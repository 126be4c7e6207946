// Owning handles for libpq allocations: connections, results, option arrays, buffers, cancel
// objects.
#pragma once

#include <libpq-fe.h>

#include <type_traits>
#include <utility>

namespace tessera {

// One owner for a libpq allocation, freed with the libpq function that matches it.
// Like Ref it is a single pointer whose empty state is all-zero bits.
template <typename T, void (*Free)(T*)>
class PqHandle {
 public:
  PqHandle() noexcept = default;
  explicit PqHandle(T* p) noexcept : p_(p) {}
  PqHandle(const PqHandle&) = delete;
  PqHandle& operator=(const PqHandle&) = delete;
  PqHandle(PqHandle&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PqHandle& operator=(PqHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~PqHandle() { reset(); }

  T* get() const noexcept { return p_; }
  [[nodiscard]] T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) noexcept {
    T* old = p_;
    p_ = p;
    if (old) Free(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

namespace detail {
inline void free_pq_mem(char* p) { PQfreemem(p); }
inline void free_notify(PGnotify* p) { PQfreemem(p); }
}  // namespace detail

using PgConn = PqHandle<PGconn, PQfinish>;
using PgResult = PqHandle<PGresult, PQclear>;
using PgConninfo = PqHandle<PQconninfoOption, PQconninfoFree>;
using PgCancel = PqHandle<PGcancel, PQfreeCancel>;
using PgMem = PqHandle<char, detail::free_pq_mem>;
using PgNotify = PqHandle<PGnotify, detail::free_notify>;

// The one entry point for results that libpq hands back: wrap them at once.
inline PgResult make_result(PGresult* r) noexcept { return PgResult(r); }

static_assert(std::is_standard_layout_v<PgResult> && sizeof(PgResult) == sizeof(void*));

}  // namespace tessera
