// The routes about the engine process itself: health, version, the upload
// limit and the remote stop.
#include "base/encoding.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"

namespace vellumar::engine {

namespace {

// The install server's configured HTTP port, for the version reply while
// no install server is plugged in.
int configuredInstallPort() {
  constexpr int kDefault = 9891;
  std::string v = base::getenvCompat("INSTALL_PORT");
  if (v.empty()) return kDefault;
  // A value ParseInt refuses ends in the default just like an unset one, so a bad setting is not
  // reported here.
  auto port = base::ParseInt(v, 1, 65534);
  return port.ok() ? static_cast<int>(*port) : kDefault;
}

}  // namespace

// The text is twice as long as n, since a byte makes two hex digits: n = 16 gives 32 characters. A
// failure of the random source goes to the caller.
base::Result<std::string> randomHex(size_t n) {
  auto bytes = TRY(base::RandomBytes(n));
  return base::HexEncode(bytes);
}

void Server::registerProcessRoutes() {
  route("GET /api/health", &Server::handleHealth);
  // Both version paths share one handler, so their replies have the same fields.
  route("GET /api/vellumar/version", &Server::handleVersion);
  route("GET /api/brindlecart/version", &Server::handleVersion);
  route("POST /api/shutdown", &Server::handleShutdown);
  route("GET /api/upload/limits", &Server::handleUploadLimits);
}

int Server::installPort() const {
  std::shared_ptr<InstallHost> install;
  {
    // The lock covers only the copy of the pointer. The copy keeps the host alive if Install is
    // replaced meanwhile, and Port() runs without httpMu held.
    std::lock_guard lock(httpMu);
    install = Install;
  }
  return install ? install->Port() : configuredInstallPort();
}

int Server::installHTTPSPort() const {
  std::shared_ptr<InstallHost> install;
  {
    std::lock_guard lock(httpMu);
    install = Install;
  }
  // 0 stands for no install server plugged in; unlike installPort, there is no configured value to
  // fall back on.
  return install ? install->HTTPSPort() : 0;
}

void Server::handleHealth(net::ResponseWriter& w, net::Request&) {
  auto up = base::Time::Now().Sub(StartedAt);
  json::Object o;
  o["status"] = "ok";
  o["mode"] = modeName(IsDemo());
  o["version"] = Version;
  // The cast drops the fraction: 59.9 seconds of uptime is reported as 59.
  o["uptime_seconds"] = json::Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  writeData(w, 200, json::Value(std::move(o)));
}

void Server::handleVersion(net::ResponseWriter& w, net::Request&) {
  json::Object o;
  o["version"] = Version;
  o["commit"] = "local";
  o["mode"] = modeName(IsDemo());
  o["install_port"] = installPort();
  writeData(w, 200, json::Value(std::move(o)));
}

void Server::handleShutdown(net::ResponseWriter& w, net::Request&) {
  json::Object o;
  o["stopping"] = true;
  // The reply is written and flushed before the stop is scheduled, so the client hears of it while
  // the connection still works.
  writeData(w, 200, json::Value(std::move(o)));
  (void)w.Flush();
  std::lock_guard lock(httpMu);
  auto life = life_;
  try {
    // Stopping happens in a task, after a 150 ms pause, so this handler can return first. It gets
    // a fresh 3 second context, since the request's own would not fit work that goes on after the
    // reply.
    tasks_.emplace_back([this, life] {
      if (life.Sleep(std::chrono::milliseconds(150))) return;  // the engine is going away anyway
      (void)Stop(base::Context::Background().WithTimeout(std::chrono::seconds(3)));
    });
  } catch (...) {
    // The 200 has already gone out, so a failed start can only be logged.
    base::Logf("engine: cannot start the shutdown task");
  }
}

}  // namespace vellumar::engine
