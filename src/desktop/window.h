// The native window: GTK 3 with a WebKitGTK 4.1 web view showing the console
// of the engine listening on the loopback address.
//
// The web view loads the console from the engine's own address rather than
// through a custom URI scheme: WebKitGTK hands a custom-scheme request's
// body to the program only once it is complete, so uploads of build files
// (up to the engine's 1 GiB limit) would sit whole in memory and show no
// progress. The loopback origin is a secure context to WebKit (clipboard
// included), and downloads and multipart uploads behave as in a browser.
// Desktop::ServeHTTP stays the in-process road for hosts that have one.
#pragma once

#include <string>

#include "base/error.h"
#include "desktop/desktop.h"

namespace vellumar::desktop {

struct WindowSettings {
  std::string title = "Vellumar 韦拉姆";
  int width = 1280, height = 860;
  int minWidth = 1024, minHeight = 680;
  // Red 24, green 24, blue 27, opaque: the dark canvas shows until the first paint.
  unsigned char bg[4] = {24, 24, 27, 255};
  bool inspector = false;
  std::string url;  // the console's address ("http://127.0.0.1:8480/")
};

// Opens the window, calls d.startup once it is up and d.shutdown when it is
// closing, and returns when it has closed. An error when the window system
// cannot be reached.
base::Error RunWindow(const WindowSettings& s, Desktop& d);

}  // namespace vellumar::desktop
