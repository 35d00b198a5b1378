// The desktop window without the engine: `desktop_win32_host [url [web view
// data folder]]` opens it on url (default http://127.0.0.1:8480/), prints
// "startup" once it is up and "shutdown" once it has closed (or could not
// open), and exits as the program does: 0 after a close, 3 when there is no
// web view runtime (or it does not bring the web view up within
// VELLUMAR_WEBVIEW_TIMEOUT seconds, 30 by default), 1 after a message box on
// any other failure.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "desktop/win32_shell.h"
#include "desktop/window_policy.h"

int main(int argc, char** argv) {
  using namespace vellumar::desktop;
  WindowSettings s;
  s.url = argc > 1 ? argv[1] : "http://127.0.0.1:8480/";
  if (argc > 2) s.userDataDir = argv[2];
  s.webViewBound = webViewBoundFromEnv();
  ShellCalls calls;
  calls.startup = [] {
    std::printf("startup\n");
    std::fflush(stdout);
  };
  calls.shutdown = [] {
    std::printf("shutdown\n");
    std::fflush(stdout);
    return vellumar::base::Error();
  };
  auto err = RunWin32Window(s, calls);
  if (!err) return 0;
  vellumar::base::LogLine(err.message());
  if (err.Is(ErrNoWebView)) return kExitNoWebView;
  ShowErrorBox(err.message());
  return 1;
}
