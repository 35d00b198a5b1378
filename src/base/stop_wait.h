// Waits for the program to be told to stop: SIGINT or SIGTERM on Linux;
// Ctrl+C, Ctrl+Break, the console window closing, logoff or shutdown on
// Windows; or Notify from inside. One per process, opened before the
// threads that must not receive the signals start (on Linux they inherit
// the blocked mask); Notify may be called from any thread.
//
// Windows ends a console program as soon as its handler for a closing
// console, a logoff or a shutdown returns. That handler returns only once
// this object is destroyed (the program has stopped what it runs) or after
// kConsoleCloseWaitMillis, whichever comes first.
#pragma once

#include "base/error.h"

namespace vellumar::base {

// Longer than the engine's own 5 s to stop; Windows may end the process
// before it (it allows a closing console about 5 s).
inline constexpr unsigned long kConsoleCloseWaitMillis = 10000;

#ifdef _WIN32
namespace win {
// The console control handler, called as Windows would call it (the test
// builds' only way to close a console); its result.
int ConsoleEventForTest(unsigned long type);
// A shorter bound for the handler's wait in tests.
void SetConsoleCloseWaitForTest(unsigned long millis);
}  // namespace win
#endif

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
  bool opened_ = false;
#else
  unsigned long signals_[16] = {};   // sigset_t, kept opaque here
  unsigned long previous_[16] = {};
  int sigFd_ = -1;
  int stoppedFd_ = -1;
  bool blocked_ = false;
#endif
};

}  // namespace vellumar::base
