#include "store/rwlock.h"

#include <cstdlib>

namespace vellumar::store {

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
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

}  // namespace vellumar::store
