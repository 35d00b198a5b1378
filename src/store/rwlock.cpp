/*
 * Implements the lock twice: on Windows with a mutex, a condition variable and counters, elsewhere
 * on a pthread rwlock set to prefer writers.
 */
#include "store/rwlock.h"

#include <cstdlib>

namespace vellumar::store {

#ifdef _WIN32

WriterPreferringMutex::WriterPreferringMutex() = default;
WriterPreferringMutex::~WriterPreferringMutex() = default;

void WriterPreferringMutex::lock() {
  std::unique_lock l(m_);
  // Counted before the wait, so readers arriving from now on hold back while current ones drain.
  ++writersWaiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}
void WriterPreferringMutex::unlock() {
  {
    std::lock_guard l(m_);
    writer_ = false;
  }
  cv_.notify_all();
}
void WriterPreferringMutex::lock_shared() {
  std::unique_lock l(m_);
  // A thread must not take the shared lock twice: with a writer queued in between, both would wait
  // forever.
  cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}
void WriterPreferringMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard l(m_);
    last = --readers_ == 0;
  }
  // Only the last reader can make a writer's condition true.
  if (last) cv_.notify_all();
}

#else

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With glibc the plain PREFER_WRITER kind still favours readers; this one does not.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterPreferringMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

#endif

}  // namespace vellumar::store
