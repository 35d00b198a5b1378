// What the window is asked to be, without the engine, so a window can be
// built and tried on its own.
#pragma once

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
};

// The system has no usable web view runtime (WebView2 on Windows). The
// window has told the user, with the console's address to open in a
// browser; the program then ends with kExitNoWebView.
inline const base::Error ErrNoWebView = base::Error::Sentinel("no web view runtime");
inline constexpr int kExitNoWebView = 3;

}  // namespace vellumar::desktop
