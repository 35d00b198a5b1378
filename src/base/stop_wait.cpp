#include "base/stop_wait.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace vellumar::base {

#ifdef _WIN32

namespace {
// Set by the console's control handler, which runs on a thread of its own.
HANDLE gConsoleStop = nullptr;
// Set once the StopWait is gone: the program has done what it does on a stop.
HANDLE gStopped = nullptr;
std::atomic<DWORD> gCloseWait{kConsoleCloseWaitMillis};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The program carries on to its own end.
      if (gConsoleStop) SetEvent(gConsoleStop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this returns: returning at once
      // would cut the engine off mid-request. So the handler returns once
      // the program has stopped, or after its bound (Windows' own, a few
      // seconds for a closed console, may come first).
      if (gConsoleStop) SetEvent(gConsoleStop);
      if (gStopped) WaitForSingleObject(gStopped, gCloseWait.load());
      return TRUE;
    default:
      return FALSE;
  }
}

Error lastError(std::string_view op) { return Errorf("{}: error {}", op, GetLastError()); }
}  // namespace

namespace win {
int ConsoleEventForTest(unsigned long type) { return onConsoleEvent(type); }
void SetConsoleCloseWaitForTest(unsigned long millis) { gCloseWait.store(millis); }
}  // namespace win

Error StopWait::Open() {
  // Made once and never closed: a handler still waiting on them may run
  // after this object is gone.
  if (!gConsoleStop) gConsoleStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gStopped) gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopped_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gConsoleStop || !gStopped || !stopped_) return lastError("CreateEvent");
  // Stops count from here on.
  ResetEvent(gConsoleStop);
  ResetEvent(gStopped);
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return lastError("SetConsoleCtrlHandler");
  opened_ = true;
  return {};
}

void StopWait::Notify() const {
  if (stopped_) SetEvent(static_cast<HANDLE>(stopped_));
}

void StopWait::Wait() const {
  HANDLE h[2] = {gConsoleStop, static_cast<HANDLE>(stopped_)};
  WaitForMultipleObjects(2, h, FALSE, INFINITE);
}

StopWait::~StopWait() {
  if (opened_) {
    // A console closing waits for this in its handler.
    SetEvent(gStopped);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  }
  if (stopped_) CloseHandle(static_cast<HANDLE>(stopped_));
}

#else

static_assert(sizeof(sigset_t) <= sizeof(unsigned long[16]));

Error StopWait::Open() {
  auto* signals = reinterpret_cast<sigset_t*>(signals_);
  sigemptyset(signals);
  sigaddset(signals, SIGINT);
  sigaddset(signals, SIGTERM);
  // Blocked before the engine starts its threads, so they inherit the
  // mask and only the descriptor below receives the signals.
  pthread_sigmask(SIG_BLOCK, signals, reinterpret_cast<sigset_t*>(previous_));
  blocked_ = true;
  sigFd_ = ::signalfd(-1, signals, SFD_CLOEXEC);
  if (sigFd_ < 0) return OsError("signalfd", "SIGINT/SIGTERM", errno);
  stoppedFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stoppedFd_ < 0) return OsError("eventfd", "engine stop", errno);
  return {};
}

void StopWait::Notify() const {
  uint64_t one = 1;
  (void)!::write(stoppedFd_, &one, sizeof one);
}

void StopWait::Wait() const {
  pollfd p[2] = {{sigFd_, POLLIN, 0}, {stoppedFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p[0].revents & POLLIN)) {
      signalfd_siginfo info{};
      (void)!::read(sigFd_, &info, sizeof info);
    }
    return;
  }
}

StopWait::~StopWait() {
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stoppedFd_ >= 0) ::close(stoppedFd_);
  if (blocked_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}

#endif

}  // namespace vellumar::base
