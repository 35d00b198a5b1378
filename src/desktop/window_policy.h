// What the desktop window lets through, kept apart from any window system
// so it is tested without a display and shared by the GTK and Win32 windows.
#pragma once

#include <string>
#include <string_view>

namespace vellumar::desktop {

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
