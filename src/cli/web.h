// Hosting an engine in this process for the `web` command. The engine code
// is linked only into the program that registers a host, so the library and
// its tests stay free of it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace vellumar::cli {

struct WebHostRequest {
  std::string addr;     // listen address, host:port
  std::string ui;       // console folder (empty: the embedded one)
  std::string data;     // data folder (empty: the default one)
  bool demoGiven = false;
  bool demo = true;
  // Called once the engine listens: its mode ("demo" or "live") and the
  // data folder in use.
  std::function<void(const std::string& mode, const std::string& dataDir)> onStarted;
};

// Opens the store, builds and starts an engine, serves until SIGINT or
// SIGTERM, then stops it within 5 s. A start failure carries exit code 9.
using EngineHost = std::function<base::Error(const WebHostRequest&)>;
void setEngineHost(EngineHost host);

void openBrowser(const std::string& url);

}  // namespace vellumar::cli
