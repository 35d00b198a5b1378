// The Windows window: the Win32 shell with WebView2 around the engine's
// Desktop object.
#include "base/context.h"
#include "desktop/win32_shell.h"
#include "desktop/window.h"

namespace vellumar::desktop {

base::Error RunWindow(const WindowSettings& s, Desktop& d) {
  ShellCalls calls;
  calls.startup = [&d] { d.startup(base::Context::Background()); };
  calls.shutdown = [&d] { d.shutdown(base::Context::Background()); };
  return RunWin32Window(s, calls);
}

void ShowStartupFailure(const std::string& message) { ShowErrorBox(message); }

}  // namespace vellumar::desktop
