// What the window is asked to be, without the engine, so a window can be
// built and tried on its own.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace vellumar::desktop {

struct WindowSettings {
  std::string title = "Vellumar 韦拉姆";
  int width = 1280, height = 860;
  int minWidth = 1024, minHeight = 680;
  // Red 24, green 24, blue 27, opaque: the dark canvas shows until the first paint.
  unsigned char bg[4] = {24, 24, 27, 255};
  bool inspector = false;
  std::string url;  // the console's address ("http://127.0.0.1:8480/")
  // The web view's own profile (cache, local storage), inside the data
  // folder; used where the web view keeps one per program (WebView2).
  std::string userDataDir;
  // The program's instance name (instanceKey of the data folder): a second
  // start with the same name finds this window and brings it forward.
  std::string instanceKey;
  // How long the web view may take to come up (where the window waits on
  // the runtime for it, WebView2) before the window tells the user that the
  // runtime does not answer, as it does for the runtime's other failures.
  std::chrono::milliseconds webViewBound{30000};
};

// The system has no usable web view runtime (WebView2 on Windows). The
// window has told the user, with the console's address to open in a
// browser; the program then ends with kExitNoWebView.
inline const base::Error ErrNoWebView = base::Error::Sentinel("no web view runtime");
inline constexpr int kExitNoWebView = 3;

// The engine did not stop within its deadline when the window closed (or
// the session ended): requests still running were cut off. The program
// ends with 1, as `vellumar web` does then.
inline const base::Error ErrStopCut = base::Error::Sentinel("requests cut off when the engine stopped");

}  // namespace vellumar::desktop
