// A reader/writer lock that lets a waiting writer in before new readers.
// The engine reads the state on nearly every request; with the default
// reader-preferring lock a steady stream of readers could keep a Mutate
// waiting without bound.
#pragma once

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#endif

namespace vellumar::store {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  // Names match the standard lock concepts so std::unique_lock and
  // std::shared_lock work with it.
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
#ifdef _WIN32
  // Windows' SRW locks promise no order at all, and winpthreads' rwlock has
  // no writer preference: readers queue behind any waiting writer here.
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;          // holding the lock shared
  int writersWaiting_ = 0;   // waiting for it exclusively
  bool writer_ = false;      // holding it exclusively
#else
  pthread_rwlock_t rw_;
#endif
};

}  // namespace vellumar::store
