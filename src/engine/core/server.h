// The engine: one Server object, the context every handler family shares
// (context.h: store, demo flag, Apple clients, caches, log, settings), plus
// the listen address, the transport, the console files, the route table and
// the family objects.
//
// A family is a handler object in its own header (DeviceHandlers in
// signing/devices.h), holding the context and adding its own rows; routes()
// (engine/route_table.cpp) makes each one in table order. What Server keeps
// of its own is the transport's: the process routes, cross-origin policy,
// the console entry and the LAN install server.
//
// Hosting it:
//   auto eng = engine::Server::New(store, engine::ResolveDemoMode(store, false, false),
//                                  "127.0.0.1:8480", /*uiPath=*/"");
//   if (auto err = eng->Start()) ...;          // a taken port fails here
//   ...
//   eng->Stop(base::Context::Background().WithTimeout(5s));
// or serve eng->Handler() in process (the desktop window's hand-off).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/record.h"
#include "net/file_server.h"
#include "net/http.h"
#include "net/mux.h"
#include "engine/core/context.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/keyed_locks.h"
#include "engine/core/sync_cache.h"
#include "model/app.h"
#include "model/business.h"
#include "model/signing.h"
#include "model/testflight.h"

namespace vellumar::store {
class Store;
struct State;
}
namespace vellumar::net {
class HTTPServer;
}

namespace vellumar::engine {

// The embedded console tree (its "dist" folder), registered by the program
// that links the console files in before it builds an engine. Absent
// (nullptr) when the program carries none.
void RegisterEmbeddedUI(std::shared_ptr<net::FileSystem> dist);
std::shared_ptr<net::FileSystem> EmbeddedUI();

// What the engine needs of the LAN install server; the install server
// plugs in through SetInstallServer before Start.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
  virtual int Port() const = 0;
  // 0 unless its HTTPS listener runs.
  virtual int HTTPSPort() const { return 0; }
  virtual void ServeHTTP(net::ResponseWriter& w, net::Request& r) = 0;
};

class Server final : public EngineContext, public RouteTable {
 public:
  // Builds the engine; never fails. store may be null (tests, tools).
  static std::unique_ptr<Server> New(store::Store* store, bool demo, std::string addr, std::string uiPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- server.cpp: lifecycle ----
  // Listens on Addr and serves in the background. A listen failure (port
  // taken, bad address) is returned at once and nothing is started.
  base::Error Start();
  // Stops within the context's deadline; past it, the context's error.
  base::Error Stop(const base::Context& ctx);
  // Called once, on the stopping thread, when the first Stop of a started
  // engine returns (the host's, or the one POST /api/shutdown schedules),
  // so a host can end when its engine has stopped. Set before Start.
  void SetOnStopped(std::function<void()> fn);
  // The route table behind the cross-origin wrapper, for a host serving
  // the engine itself (in process).
  net::Handler Handler();
  // The address being listened on once started ("127.0.0.1:8480").
  std::string ListenAddr() const override;
  void SetInstallServer(std::shared_ptr<InstallHost> install);
  // What the uploads of an earlier run (at start-up) or of this one (at
  // stop) left half-received in the data folder, in every family's folders
  // (route_table.cpp); at start-up also stored payloads no record names.
  static void removeRunLeftovers(const store::Store& st, bool startup);
  // The install server's HTTP port (its setting while none is plugged in).
  int installPort() const override;
  int installHTTPSPort() const override;

  std::string Addr;
  std::string UIPath;
  std::shared_ptr<net::FileSystem> UIFS;
  net::ServeMux Mux;
  base::Time StartedAt;
  std::shared_ptr<InstallHost> Install;

  // The family object of type F: made on first use (routes() makes each
  // one in table order), the same object after. Tests reach a family's
  // own state through it.
  template <class F>
  F& family() {
    for (const auto& f : families_)
      if (auto* got = dynamic_cast<F*>(f.get())) return *got;
    auto made = std::make_unique<F>(static_cast<EngineContext&>(*this));
    F& ref = *made;
    families_.push_back(std::move(made));
    return ref;
  }

  // ---- routes.cpp: the route table and the console entry ----
  // Called once by New (route_table.cpp): makes each family object and
  // calls each registrar in table order.
  void routes();
  // The install mount and the console entry, after every API route.
  void consoleRoutes();
  // Registers one route; a refused pattern is a programming error and is
  // logged (the table is fixed at build time and checked by its test).
  using RouteTable::route;
  void route(std::string_view pattern, void (Server::*h)(net::ResponseWriter&, net::Request&));
  void route(std::string_view pattern, net::Handler h) override;
  void handleUploadLimits(net::ResponseWriter& w, net::Request& r);
  void handleInstall(net::ResponseWriter& w, net::Request& r);

  // ---- cors.cpp: cross-origin policy ----
  net::Handler cors(net::Handler next) const;
  // Hosts this engine trusts in a request's Host header (besides
  // "localhost" and IP literals): the host of its own listen address.
  bool trustedHost(std::string_view hostHeader) const;

  // ---- process_handlers.cpp: liveness, version, remote stop ----
  void registerProcessRoutes();
  void handleHealth(net::ResponseWriter& w, net::Request& r);
  void handleVersion(net::ResponseWriter& w, net::Request& r);
  void handleShutdown(net::ResponseWriter& w, net::Request& r);

  // ---- lan_install.cpp: the LAN install server ----
  // Plugs in the install server over Store (nothing without a store).
  void installLANServer();
  // Registers a captured device with Apple for the active account; "" in
  // demo mode or when no account can register devices.
  base::Result<std::string> registerCapturedDevice(const base::Context& ctx, const std::string& udid,
                                                   const std::string& name);

 private:
  Server() = default;
  // The family objects made by routes(); the route table's rows point
  // into them.
  std::vector<std::unique_ptr<HandlerFamily>> families_;
  mutable std::mutex httpMu;  // guards http, listenAddr, Install, tasks_
  std::unique_ptr<net::HTTPServer> http;
  std::string listenAddr;
  std::atomic<bool> stopping{false};
  std::function<void()> onStopped_;  // guarded by httpMu
  bool stopReported_ = false;        // guarded by httpMu
  // Background tasks of the engine (the delayed shutdown and what runTask
  // runs), joined on destruction; life_ is cancelled first so they end
  // early.
  base::Context life_ = base::Context::Background().WithCancel();
  std::vector<std::thread> tasks_;
  // The "ended" flag of each task runTask started, by its thread; guarded
  // by httpMu.
  std::map<std::thread::id, std::shared_ptr<std::atomic<bool>>> tasksEnded_;
  bool runTask(std::function<void(const base::Context&)> work) override;
  // Joins the tasks runTask started that have ended and drops them from
  // tasks_, so that a long-running engine does not keep one thread per
  // task it ever ran; httpMu held.
  void reapTasks();
};

// The demo mode to start with: explicit wins, then VELLUMAR_DEMO (else
// BRINDLECART_DEMO) "0" or "1", then the stored setting, else demo.
bool ResolveDemoMode(store::Store* store, bool explicitSet, bool value);

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> randomHex(size_t n);

// The upload limit from VELLUMAR_UPLOAD_MAX_MB's text: the decimal number
// at its start, in MiB, when above 0; else the default 1 GiB.
int64_t parseUploadMax(std::string_view text);

}  // namespace vellumar::engine
