// The Win32 window with its WebView2 web view, on its own: no engine, so it
// is built and tried before the rest of the program links for Windows.
#pragma once

#ifdef _WIN32
#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/window_settings.h"

namespace vellumar::desktop {

struct ShellCalls {
  std::function<void()> startup;   // the window is up
  std::function<void()> shutdown;  // the window has closed or could not open: called on every return
};

// Opens the window (per-monitor DPI aware, a dark canvas before the first
// paint when the system theme is dark), then the web view on s.url. Returns
// when the window has closed: no error; ErrNoWebView wrapped with the reason
// when the runtime or its loader is missing or fails, once the user has read
// the message naming s.url; any other error when no window can be made
// (no display or desktop to put it on, or a web view data folder that
// cannot be made).
base::Error RunWin32Window(const WindowSettings& s, const ShellCalls& calls);

// Finds the window RunWin32Window opened for s.instanceKey (in this
// session, from any process), restores it when minimised and brings it to
// the front: false when there is none.
bool BringWindowForward(const std::string& instanceKey);

// A message box with the program's title, for failures before any window.
void ShowErrorBox(const std::string& text);

}  // namespace vellumar::desktop
#endif
