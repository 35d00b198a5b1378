// The in-memory log with its routes, and the routes about the engine process
// itself: health, version and the remote stop.
#include <ctime>

#include "base/encoding.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/envelope.h"
#include "engine/server.h"

namespace vellumar::engine {

namespace {

// Keeps recent log entries in a bounded vector under logsMu and answers the JSON routes that read
// and clear it, report health and version, and stop the engine. Log readers work on a copy, so
// replies are written without holding the log lock. The version and stop handlers take httpMu
// instead, around the install server pointer and the task list.
std::string_view modeName(bool demo) { return demo ? "demo" : "live"; }

// The install server's configured HTTP port, for the version reply while
// no install server is plugged in.
int configuredInstallPort() {
  constexpr int kDefault = 9891;
  std::string v = base::getenvCompat("INSTALL_PORT");
  if (v.empty()) return kDefault;
  int port = 0;
  // Digits only: a sign, a space or a suffix as in "80a" gives the default, not a partly read
  // number.
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    port = port * 10 + (c - '0');
    if (port > 65534) return kDefault;  // before the next digit could overflow
  }
  return port < 1 ? kDefault : port;
}

std::string localNowRFC3339() {
  time_t now = ::time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  // tm_gmtoff is the local offset in seconds east of UTC with daylight saving applied, so 3600 at
  // UTC+1.
  return base::Time::Unix(static_cast<int64_t>(now)).In(static_cast<int>(lt.tm_gmtoff)).Format();
}

}  // namespace

// n counts bytes, not characters: 16 gives a string of 32 hex digits.
base::Result<std::string> randomHex(size_t n) {
  auto bytes = TRY(base::RandomBytes(n));
  return base::HexEncode(bytes);
}

void Server::addLogLine(std::string_view level, std::string_view scope, std::string message) {
  // Must run before the entry is built, which moves message away.
  base::Logf("[{}][{}] {}", level, scope, message);
  EngineLogEntry e{localNowRFC3339(), std::string(level), std::string(scope), std::move(message)};
  std::lock_guard lock(logsMu);
  logs.push_back(std::move(e));
  if (logs.size() > kMaxLogEntries) {
    // Keeps the newest kMaxLogEntries in their order; one entry over the limit drops just the
    // oldest.
    std::vector<EngineLogEntry> fresh(std::make_move_iterator(logs.end() - kMaxLogEntries),
                                      std::make_move_iterator(logs.end()));
    logs.swap(fresh);
  }
}

std::vector<EngineLogEntry> Server::logsCopy() const {
  std::lock_guard lock(logsMu);
  return logs;
}

void Server::handleLogsList(net::ResponseWriter& w, net::Request& r) {
  std::string scope(base::TrimSpace(r.QueryValue("scope")));
  auto all = logsCopy();
  if (!scope.empty()) std::erase_if(all, [&](const EngineLogEntry& e) { return !base::EqualFold(e.Scope, scope); });
  writeData(w, 200, all);
}

void Server::handleLogsClear(net::ResponseWriter& w, net::Request&) {
  {
    std::lock_guard lock(logsMu);
    logs.clear();
  }
  json::Object o;
  o["cleared"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

void Server::handleHealth(net::ResponseWriter& w, net::Request&) {
  auto up = base::Time::Now().Sub(StartedAt);
  json::Object o;
  o["status"] = "ok";
  o["mode"] = modeName(IsDemo());
  o["version"] = Version;
  o["uptime_seconds"] = json::Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  writeData(w, 200, json::Value(std::move(o)));
}

void Server::handleVersion(net::ResponseWriter& w, net::Request&) {
  std::shared_ptr<InstallHost> install;
  {
    std::lock_guard lock(httpMu);
    // The copied shared_ptr keeps the install server alive once the lock is released.
    install = Install;
  }
  json::Object o;
  o["version"] = Version;
  o["commit"] = "local";
  o["mode"] = modeName(IsDemo());
  o["install_port"] = install ? install->Port() : configuredInstallPort();
  writeData(w, 200, json::Value(std::move(o)));
}

void Server::handleShutdown(net::ResponseWriter& w, net::Request&) {
  json::Object o;
  o["stopping"] = true;
  // Answered and flushed before the stop is scheduled, so that the client gets its reply while the
  // connection still exists.
  writeData(w, 200, json::Value(std::move(o)));
  (void)w.Flush();
  std::lock_guard lock(httpMu);
  auto life = life_;
  try {
    // Stop runs in a task of its own, after a short pause, so this handler can return first.
    tasks_.emplace_back([this, life] {
      if (life.Sleep(std::chrono::milliseconds(150))) return;  // the engine is going away anyway
      (void)Stop(base::Context::Background().WithTimeout(std::chrono::seconds(3)));
    });
  } catch (...) {
    base::Logf("engine: cannot start the shutdown task");
  }
}

}  // namespace vellumar::engine
