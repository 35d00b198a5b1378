// The `web` command's engine: the state store and an engine server in this
// process, serving until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "base/context.h"
#include "cli/errors.h"
#include "cli/web.h"
#include "engine/server.h"
#include "store/store.h"
#include "webui/webui.h"

namespace vellumar::app {

base::Error hostEngine(const cli::WebHostRequest& req) {
  webui::RegisterEmbedded();
  auto st = store::Open(req.data);
  if (!st.ok()) return st.error();
  std::unique_ptr<store::Store> s = std::move(*st);
  bool demo = engine::ResolveDemoMode(s.get(), req.demoGiven, req.demo);

  // The stop signals are blocked before the engine starts its threads, so
  // they inherit the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);

  auto eng = engine::Server::New(s.get(), demo, req.addr, req.ui);
  if (auto err = eng->Start()) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return cli::ExitError(9, err);
  }
  if (req.onStarted) req.onStarted(demo ? "demo" : "live", s->Dir());
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  auto err = eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  eng.reset();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

}  // namespace vellumar::app
