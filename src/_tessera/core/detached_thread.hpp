// Starting a thread that takes no signals.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tessera {

// Runs `routine(arg)` on a thread of its own with every signal blocked, so that signals
// keep going to the threads that handle them: detached, or joinable when `thread` is
// given. Returns false if no thread could start.
inline bool start_thread(void* (*routine)(void*), void* arg, pthread_t* thread = nullptr) noexcept {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (!thread) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t started_thread;
  const bool started = pthread_create(thread ? thread : &started_thread, &attr, routine, arg) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace tessera
