// Waits for the program to be told to stop: SIGINT or SIGTERM on Linux;
// Ctrl+C, Ctrl+Break, the console window closing, logoff or shutdown on
// Windows; or Notify from inside. One per process, opened before the
// threads that must not receive the signals start (on Linux they inherit
// the blocked mask); Notify may be called from any thread.
#pragma once

#include "base/error.h"

namespace vellumar::base {

class StopWait {
 public:
  StopWait() = default;
  StopWait(const StopWait&) = delete;
  StopWait& operator=(const StopWait&) = delete;
  ~StopWait();

  Error Open();
  // Wakes Wait (the program stopped by itself).
  void Notify() const;
  // Until a stop arrives or Notify is called. A signal is taken off the
  // queue, so restoring the mask later does not deliver it again.
  void Wait() const;

 private:
#ifdef _WIN32
  void* stopped_ = nullptr;  // an event handle
#else
  unsigned long signals_[16] = {};   // sigset_t, kept opaque here
  unsigned long previous_[16] = {};
  int sigFd_ = -1;
  int stoppedFd_ = -1;
  bool blocked_ = false;
#endif
};

}  // namespace vellumar::base
