/*
 * Builds, runs and tears down the engine. New fills a Server from the environment, strips demo
 * fixtures in live mode, clears upload leftovers and then plugs in the install server and the
 * routes; Start puts those routes behind the cross-origin wrapper and serves them. httpMu guards
 * the transport, the install host and the task list, and Stop copies what it needs under that lock
 * and works without it. The destructor ends cache workers and background tasks before it calls
 * Stop itself.
 */
#include "engine/core/server.h"

#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "net/server.h"
#include "store/seed.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

std::mutex embeddedMu;
std::shared_ptr<net::FileSystem> embeddedUI;

}  // namespace

void RegisterEmbeddedUI(std::shared_ptr<net::FileSystem> dist) {
  std::lock_guard lock(embeddedMu);
  embeddedUI = std::move(dist);
}

std::shared_ptr<net::FileSystem> EmbeddedUI() {
  std::lock_guard lock(embeddedMu);
  return embeddedUI;
}

std::string cleanBaseURL(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

int64_t parseUploadMax(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  bool neg = false;
  // The sign is noted, not applied: "-5" still reads its digits and is turned away at the end.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  // Whatever would overflow the byte count is out of range: keep the default.
  constexpr int64_t kMaxMB = INT64_MAX / 1048576;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    v = v * 10 + (text[i] - '0');
    // Checked after each digit, so v is at most kMaxMB before the next multiplication by ten and
    // cannot overflow int64_t.
    if (v > kMaxMB) return kDefaultUploadMax;
  }
  if (digits == 0 || neg || v <= 0) return kDefaultUploadMax;
  return v * 1048576;
}

std::unique_ptr<Server> Server::New(store::Store* st, bool demo, std::string addr, std::string uiPath) {
  std::unique_ptr<Server> s(new Server());
  if (auto ttl = parseCacheTTLOverride()) {
    s->cacheTTL = *ttl;
    s->cacheTTLSet = true;
  }
  // Taken once, so a tree registered or cleared later does not change this engine.
  s->UIFS = EmbeddedUI();
  s->ASCBaseURL = cleanBaseURL(base::getenvCompat("ASC_BASE_URL"));
  s->PortalBaseURL = cleanBaseURL(base::getenvCompat("PORTAL_BASE_URL"));
  s->IDMSABaseURL = cleanBaseURL(base::getenvCompat("IDMSA_BASE_URL"));
  s->OlympusBaseURL = cleanBaseURL(base::getenvCompat("OLYMPUS_BASE_URL"));
  s->IrisBaseURL = cleanBaseURL(base::getenvCompat("IRIS_BASE_URL"));
  s->FreesignBaseURL = cleanBaseURL(base::getenvCompat("FREESIGN_BASE_URL"));
  // The egress check's two address-echo services.
  if (auto u = base::TrimSpaceCopy(base::getenvCompat("EGRESS_JSON_URL")); !u.empty()) s->EgressJSONURL = u;
  if (auto u = base::TrimSpaceCopy(base::getenvCompat("EGRESS_TEXT_URL")); !u.empty()) s->EgressTextURL = u;
  // The public app lookup for icons and the apps page named in hints.
  if (auto u = cleanBaseURL(base::getenvCompat("APP_LOOKUP_BASE_URL")); !u.empty()) s->AppLookupBaseURL = u;
  if (auto u = base::TrimSpaceCopy(base::getenvCompat("ASC_APPS_WEB_URL")); !u.empty()) s->ASCAppsWebURL = u;
  s->Store = st;
  s->Demo = demo;
  s->Addr = std::move(addr);
  s->UIPath = std::move(uiPath);
  s->UploadMax = kDefaultUploadMax;
  s->StartedAt = base::Time::Now();
  if (!demo && st) {
    auto err = st->Mutate([](store::State& state) -> base::Error {
      if (!store::StripDemoFixtures(&state)) return store::ErrNoStateChange;
      return {};
    });
    // The engine still starts: the fixtures stay in the state until a save
    // succeeds, and the log says why.
    if (err) s->addLog("error", "engine", "strip demo fixtures: {}", err);
  }
  s->UploadMax = parseUploadMax(base::getenvCompat("UPLOAD_MAX_MB"));
  // Uploads of an earlier run that was killed or stopped mid-way left their
  // half-received files; nothing refers to them.
  if (st) removeRunLeftovers(*st, true);
  // Both steps come after Store is set: the install server is built over it, and routes() gives
  // each family this engine as its context.
  s->installLANServer();
  s->routes();
  return s;
}

Server::~Server() {
  // Refresh workers write into the store through this engine: none may
  // outlive it.
  syncCache.shutdown();
  {
    std::lock_guard lock(httpMu);
    life_.Cancel();
  }
  std::vector<std::thread> tasks;
  {
    // The threads are moved out and joined without httpMu, because a task that calls Stop or
    // ListenAddr needs that lock and the join would wait on it for good.
    std::lock_guard lock(httpMu);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  (void)Stop(base::Context::Background().WithTimeout(std::chrono::seconds(1)));
}

bool Server::runTask(std::function<void(const base::Context&)> work) {
  std::lock_guard lock(httpMu);
  reapTasks();
  base::Context ctx = life_.WithCancel();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.emplace_back([ctx, ended, work = std::move(work)] {
      work(ctx);
      ended->store(true);
    });
  } catch (...) {
    return false;
  }
  // The id exists once the thread does. httpMu is still held, so reapTasks cannot meet the thread
  // without its flag.
  tasksEnded_[tasks_.back().get_id()] = ended;
  return true;
}

void Server::reapTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto ended = tasksEnded_.find(it->get_id());
    // A thread with no flag was not started by runTask; it stays until the destructor joins it.
    if (ended == tasksEnded_.end() || !ended->second->load()) {
      ++it;
      continue;
    }
    it->join();  // past its last statement: returns at once
    // The flag goes with its thread, since the system may give the id of a joined thread to a new
    // one.
    tasksEnded_.erase(ended);
    it = tasks_.erase(it);
  }
}

base::Error Server::Start() {
  std::lock_guard lock(httpMu);
  if (http) return base::Errorf("engine already started on {}", listenAddr);
  auto srv = std::make_unique<net::HTTPServer>(cors(Mux.AsHandler()));
  // srv stays local until serving begins, so a failed listen leaves http empty and the install
  // server not started.
  if (auto err = srv->Listen(Addr)) return err;
  listenAddr = srv->Addr();
  if (Install) {
    if (auto err = Install->Start()) base::Logf("install server: {}", err);
  }
  srv->Serve([](const base::Error& err) {
    if (err) base::Logf("engine: {}", err);
  });
  http = std::move(srv);
  return {};
}

base::Error Server::Stop(const base::Context& ctx) {
  std::shared_ptr<InstallHost> install;
  net::HTTPServer* srv = nullptr;
  {
    // Shutdown runs without httpMu, so a request still being served can call members that take it,
    // such as ListenAddr.
    std::lock_guard lock(httpMu);
    install = Install;
    srv = http.get();
  }
  if (install) install->Stop();
  invalidateAllCaches();
  if (!srv) return {};
  auto err = srv->Shutdown(ctx);
  // An upload still being received when the stop's limit ran out would
  // leave its spooled part behind, the process being on its way out; no
  // new request comes in now.
  if (Store) removeRunLeftovers(*Store, false);
  std::function<void()> hook;
  {
    std::lock_guard lock(httpMu);
    if (!stopReported_) {
      stopReported_ = true;
      hook = std::move(onStopped_);
    }
  }
  // Called outside the lock, so the hook may call back into the engine. A later Stop finds
  // stopReported_ set and has no hook to call.
  if (hook) hook();
  return err;
}

void Server::SetOnStopped(std::function<void()> fn) {
  std::lock_guard lock(httpMu);
  onStopped_ = std::move(fn);
}

net::Handler Server::Handler() { return cors(Mux.AsHandler()); }

std::string Server::ListenAddr() const {
  std::lock_guard lock(httpMu);
  return listenAddr.empty() ? Addr : listenAddr;
}

void Server::SetInstallServer(std::shared_ptr<InstallHost> install) {
  std::lock_guard lock(httpMu);
  Install = std::move(install);
}

bool ResolveDemoMode(store::Store* st, bool explicitSet, bool value) {
  if (explicitSet) return value;
  std::string env = base::getenvCompat("DEMO");
  if (env == "0") return false;
  if (env == "1") return true;
  // Text other than "0" and "1" gets this far and counts as unset.
  if (!st) return true;
  std::optional<bool> stored;
  (void)st->View([&](const store::State& state) -> base::Error {
    stored = state.Settings.DemoMode;
    return {};
  });
  return stored.value_or(true);
}


}  // namespace vellumar::engine
