// Scoped guards for the interpreter lock.
#pragma once

#include <Python.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace tessera {

// The interpreter lock handed on between threads coming back from libpq. A thread
// that finds it taken sleeps in the interpreter until it is woken, and the wake-up
// itself takes longer than the stretch another thread holds the lock for a small
// statement (a few microseconds): with many threads, the lock stands idle between
// holders for much of the time. So the thread that takes the lock back marks it held
// here, and clears the mark once it has given the lock up; a thread about to take it
// back while the mark is set first waits on the mark for a short while, without
// sleeping, and then takes the lock as soon as it is given up. At most a few threads
// wait that way at once, and never longer than gil_spin_ns: a lock held by a thread
// that left through other ways (or by one that never came through here) is then
// waited for as before. The mark is only a hint; the interpreter lock stays the
// interpreter's.
namespace gil_handoff {

inline constexpr long long gil_spin_ns = 30000;
inline std::atomic<int> held{0};      // 1: a thread that came through here holds the lock
inline std::atomic<int> spinners{0};  // threads waiting on the mark now
inline thread_local bool marked = false;

// None on a machine of one or two processors, where a waiting thread would take the
// processor from the holder; and none without a global interpreter lock.
inline int max_spinners() noexcept {
#ifdef Py_GIL_DISABLED
  return 0;
#else
  static const int n = [] {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus >= 8 ? 2 : (cpus >= 3 ? 1 : 0);
  }();
  return n;
#endif
}

inline long long now_ns() noexcept {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Right after PyEval_SaveThread(): the lock this thread marked is given up.
inline void given_up() noexcept {
  if (!marked) return;
  marked = false;
  held.store(0, std::memory_order_release);
}

// Right before PyEval_RestoreThread(): waits a little while another thread holds the
// lock, as long as few others already do.
inline void before_taking() noexcept {
  if (!held.load(std::memory_order_relaxed)) return;
  if (spinners.fetch_add(1, std::memory_order_relaxed) < max_spinners()) {
    const long long deadline = now_ns() + gil_spin_ns;
    for (int i = 1; held.load(std::memory_order_acquire); ++i) {
      cpu_relax();
      if (i % 64 == 0 && now_ns() > deadline) break;
    }
  }
  spinners.fetch_sub(1, std::memory_order_relaxed);
}

// Right after PyEval_RestoreThread(): this thread holds the lock.
inline void taken() noexcept {
  marked = true;
  held.store(1, std::memory_order_relaxed);
}

}  // namespace gil_handoff

// PyEval_SaveThread and PyEval_RestoreThread with the hand-off above.
inline PyThreadState* gil_save() noexcept {
  PyThreadState* state = PyEval_SaveThread();
  gil_handoff::given_up();
  return state;
}

inline void gil_restore(PyThreadState* state) noexcept {
  gil_handoff::before_taking();
  PyEval_RestoreThread(state);
  gil_handoff::taken();
}

// Takes the interpreter lock back from the thread state saved in `state`, runs f(),
// and releases the lock again, storing the new saved state in `state`.
template <typename F>
decltype(auto) with_gil_from(PyThreadState*& state, F&& f) {
  PyEval_RestoreThread(state);
  struct Again {
    PyThreadState*& s;
    ~Again() { s = PyEval_SaveThread(); }
  } again{state};
  return f();
}

// Releases the interpreter lock for the scope. with_gil() takes it back for a nested
// stretch that must touch Python objects.
class GilRelease {
 public:
  GilRelease() noexcept : state_(gil_save()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { gil_restore(state_); }

  template <typename F>
  decltype(auto) with_gil(F&& f) {
    return with_gil_from(state_, static_cast<F&&>(f));
  }

 private:
  PyThreadState* state_;
};

}  // namespace tessera
