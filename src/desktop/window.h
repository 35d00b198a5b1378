// The native window showing the console of the engine listening on the
// loopback address: GTK 3 with a WebKitGTK 4.1 web view on Linux
// (window_gtk.cpp), Win32 with WebView2 on Windows (window_win32.cpp).
//
// The web view loads the console from the engine's own address rather than
// through a custom URI scheme or an in-process request hook: WebKitGTK hands
// a custom-scheme request's body to the program only once it is complete,
// and WebView2's request hook hands it over as one stream the program must
// hold whole, so uploads of build files (up to the engine's 1 GiB limit)
// would sit in memory and show no progress. The loopback origin is a secure
// context to both web views (clipboard included), and downloads and
// multipart uploads behave as in a browser. Desktop::ServeHTTP stays the
// in-process road for hosts that have one.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/window_settings.h"

namespace vellumar::desktop {

// Opens the window, calls d.startup once it is up and d.shutdown when it is
// closing (or the session is ending), and returns when it has closed. An
// error when the window system cannot be reached, ErrNoWebView (after the
// user has been told) when the window has no web view to show the console
// in, else d.shutdown's (ErrStopCut when the stop cut requests off).
base::Error RunWindow(const WindowSettings& s, Desktop& d);

// Brings the window of a running desktop program with this instance name
// (WindowSettings::instanceKey) to the front, restored if it was minimised:
// true when there is one, and the second start then ends quietly. Looks
// again until wait has passed when there is none yet. Always false at once
// on Linux, where the data folder's lock alone keeps a second start from
// running.
bool ForwardToRunning(const std::string& instanceKey, std::chrono::milliseconds wait = {});

// Tells the user why the program could not start, where the process log is
// out of sight (a GUI program on Windows has no console); a no-op where the
// log reaches the user's terminal.
void ShowStartupFailure(const std::string& message);

}  // namespace vellumar::desktop
