// The Windows window: the Win32 shell with WebView2 around the engine's
// Desktop object.
#include <thread>

#include "base/context.h"
#include "desktop/win32_shell.h"
#include "desktop/window.h"

namespace vellumar::desktop {

// The callbacks hold d by reference, so it must outlive the shell's use of them. The shutdown
// callback passes the desktop's error back to the shell.
base::Error RunWindow(const WindowSettings& s, Desktop& d) {
  ShellCalls calls;
  calls.startup = [&d] { d.startup(base::Context::Background()); };
  calls.shutdown = [&d] { return d.shutdown(base::Context::Background()); };
  return RunWin32Window(s, calls);
}

// Tries at least once, even with a wait of 0. The deadline is checked only after a failed try, so
// a wait of 250 ms means tries at about 0, 100, 200 and 300 ms.
bool ForwardToRunning(const std::string& instanceKey, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (BringWindowForward(instanceKey)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ShowStartupFailure(const std::string& message) { ShowErrorBox(message); }

}  // namespace vellumar::desktop
