// The `web` command's engine: the state store and an engine server in this
// process, serving until SIGINT or SIGTERM, or until the engine stops itself
// (POST /api/shutdown).
#include <chrono>

#include "base/context.h"
#include "base/file.h"
#include "base/stop_wait.h"
#include "cli/errors.h"
#include "cli/web.h"
#include "engine/core/server.h"
#include "store/store.h"
#include "webui/webui.h"

namespace vellumar::app {

namespace {

// An engine that did not drain in time still has requests running on its
// threads; destroying it (or the store they use) under them is not safe.
// The process is about to end, so both are handed over to it here, still
// reachable, instead of being destroyed.
struct Abandoned {
  engine::Server* engine = nullptr;
  store::Store* store = nullptr;
};
Abandoned abandoned;

}  // namespace

base::Error hostEngine(const cli::WebHostRequest& req) {
  webui::RegisterEmbedded();
  auto st = store::Open(req.data);
  if (!st.ok()) return st.error();
  std::unique_ptr<store::Store> s = std::move(*st);
  bool demo = engine::ResolveDemoMode(s.get(), req.demoGiven, req.demo);

  base::StopWait stop;
  if (auto err = stop.Open()) return err;
  auto eng = engine::Server::New(s.get(), demo, req.addr, req.ui);
  eng->SetOnStopped([&stop] { stop.Notify(); });
  if (auto err = eng->Start()) return cli::ExitError(9, err);
  if (req.onStarted) req.onStarted(demo ? "demo" : "live", s->Dir());
  stop.Wait();

  // One deadline for the whole stop: after an engine that stopped itself
  // this only waits for requests still draining.
  auto err = eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  if (err) {
    abandoned = {eng.release(), s.release()};
    // Requests still running were cut off: a failure, whatever the signal.
    return base::Wrapf("web: 引擎未能在 5 秒内停止，仍在处理的请求已被中断: {}", err);
  }
  eng.reset();
  return {};
}

}  // namespace vellumar::app
