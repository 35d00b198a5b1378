// A reader/writer lock that lets a waiting writer in before new readers.
// The engine reads the state on nearly every request; with the default
// reader-preferring lock a steady stream of readers could keep a Mutate
// waiting without bound.
#pragma once

#include <pthread.h>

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
  pthread_rwlock_t rw_;
};

}  // namespace vellumar::store
