// What the desktop window lets through, kept apart from any window system
// so it is tested without a display and shared by the GTK and Win32 windows.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace vellumar::desktop {

// How often the web view's browser process may end before the window gives
// up on it: the view is made again after each end, until more than limit
// ends fall within period of one another. Ends further apart (a runtime
// updated in the background ends its browser process too) never add up.
class RestartBudget {
 public:
  RestartBudget(int limit, std::chrono::steady_clock::duration period) : limit_(limit), period_(period) {}
  // Notes an end at now: true when the view may be made again.
  bool allow(std::chrono::steady_clock::time_point now);
  // The ends counted at the last allow.
  int recent() const { return static_cast<int>(ends_.size()); }

 private:
  int limit_;
  std::chrono::steady_clock::duration period_;
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

// The web view bound of the window settings from VELLUMAR_WEBVIEW_TIMEOUT
// (else its BRINDLECART_ twin): whole seconds above 0; anything else keeps
// the default of 30 s.
std::chrono::milliseconds webViewBoundFromEnv();

// True when VELLUMAR_DEBUG, else BRINDLECART_DEBUG, is exactly "1" (no
// trimming: " 1" does not count).
bool inspectorRequested();

// Whether a navigation to uri stays in the window: the console's own
// origin ("http://127.0.0.1:8480", no trailing "/"), its blob: downloads and
// about:/data: documents. Anything else goes to the system browser or
// nowhere.
bool staysInWindow(std::string_view origin, std::string_view uri);
// Whether uri may be handed to the system browser (http, https, mailto).
bool openableExternally(std::string_view uri);
// Where a download lands in dir: the suggested name without any folder
// part ("download.bin" when none is left), then "name (1).ext", "name
// (2).ext", … so an existing file is never replaced.
std::string downloadPath(const std::string& dir, std::string_view suggested);

}  // namespace vellumar::desktop
