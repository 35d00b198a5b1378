// vellumar-desktop: the engine in this process on the first free loopback
// port, and a native window showing its console. Closing the window stops
// the engine.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../write_signals.h"
#include "base/file.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/window.h"
#include "engine/core/server.h"
#include "store/store.h"
#include "webui/webui.h"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  vellumar::base::LogLine(message);
  vellumar::desktop::ShowStartupFailure(message);
  std::exit(1);
}

}  // namespace

int main() {
  using namespace vellumar;
  app::IgnoreWriteSignals();
  webui::RegisterEmbedded();

  // A second start for the same data folder shows the first window instead.
  const std::string dataDir = store::DataDir();
  const std::string instance = desktop::instanceKey(dataDir);
  if (desktop::ForwardToRunning(instance)) {
    base::LogLine("already running: brought its window forward");
    return 0;
  }
  auto opened = store::Open(dataDir);
  if (!opened.ok() && opened.error().Is(store::ErrInUse)) {
    // The first start may hold the folder before its window is up.
    if (desktop::ForwardToRunning(instance, std::chrono::seconds(5))) {
      base::LogLine("already running: brought its window forward");
      return 0;
    }
    base::LogLine(opened.error().message());
    fatal(desktop::alreadyRunningMessage(dataDir));
  }
  if (!opened.ok()) fatal(fmt::format("open store: {}", opened.error().message()));
  // The store lives as long as the process: the engine's request threads use
  // it until the very end.
  store::Store* st = opened->release();

  auto uiDir = desktop::extractUI(st->Dir(), desktop::EmbeddedUITree());
  if (!uiDir.ok()) fatal(fmt::format("extract ui: {}", uiDir.error().message()));

  bool demo = engine::ResolveDemoMode(st, false, true);
  auto started = desktop::startEngine(st, *uiDir, demo);
  if (!started.ok()) fatal(fmt::format("start engine: {}", started.error().message()));
  base::Logf("engine listening on http://{} (data={})", started->addr, st->Dir());

  desktop::Desktop d(started->srv.get(), started->addr);
  desktop::WindowSettings ws;
  ws.inspector = desktop::inspectorRequested();
  ws.url = "http://" + started->addr + "/";
  ws.userDataDir = base::JoinPath(st->Dir(), "webview");
  ws.instanceKey = instance;
  ws.webViewBound = desktop::webViewBoundFromEnv();
  if (auto err = desktop::RunWindow(ws, d)) {
    // The window has told the user and stopped the engine already.
    if (err.Is(desktop::ErrNoWebView)) {
      base::LogLine(err.message());
      (void)started->srv.release();
      std::exit(desktop::kExitNoWebView);
    }
    // The window is gone (and at an end of session so is the user): the
    // log says what was cut off, and the exit code that something was.
    if (err.Is(desktop::ErrStopCut)) {
      base::LogLine(err.message());
      (void)started->srv.release();
      std::exit(1);
    }
    fatal(err.message());
  }
  // An engine that did not drain within its deadline may still run requests
  // on its threads; it is left to the ending process rather than destroyed
  // under them.
  (void)started->srv.release();
  return 0;
}
