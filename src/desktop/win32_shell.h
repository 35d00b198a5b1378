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
  std::function<void()> startup;  // the window is up
  // The window has closed, could not open, or the session is ending (then
  // before the window answers Windows, which may end the process as soon
  // as it has): called once on every road out. Its error (a stop that cut
  // requests off) is RunWin32Window's when nothing else failed.
  std::function<base::Error()> shutdown;
};

// Opens the window (per-monitor DPI aware, a dark canvas before the first
// paint when the system theme is dark), then the web view on s.url. Returns
// when the window has closed: no error, or the shutdown call's; ErrNoWebView
// wrapped with the reason when the runtime or its loader is missing, fails
// or does not bring the web view up within s.webViewBound, once the user
// has read the message naming s.url; any other error when no window can be
// made (no display or desktop to put it on, or a web view data folder that
// cannot be made). A logoff, shutdown or restart runs the same stop as a
// close, holding the session's end off (with a reason Windows shows) while
// it runs.
base::Error RunWin32Window(const WindowSettings& s, const ShellCalls& calls);

// Finds the window RunWin32Window opened for s.instanceKey (in this
// session, from any process), restores it when minimised and brings it to
// the front: false when there is none.
bool BringWindowForward(const std::string& instanceKey);

// A message box with the program's title, for failures before any window.
void ShowErrorBox(const std::string& text);

}  // namespace vellumar::desktop
#endif
