// Starting a detached thread that takes no signals.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tessera {

// Runs `routine(arg)` on a detached thread with every signal blocked, so that signals
// keep going to the threads that handle them. Returns false if no thread could start.
inline bool start_detached(void* (*routine)(void*), void* arg) noexcept {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, routine, arg) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace tessera
