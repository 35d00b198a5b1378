// The `web` command's engine: the state store and an engine server in this
// process, serving until SIGINT or SIGTERM, or until the engine stops itself
// (POST /api/shutdown).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/file.h"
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

// The stop signals and the engine's own stop, as two descriptors to wait on.
struct StopWait {
  sigset_t signals;
  sigset_t previous;
  int sigFd = -1;
  int stoppedFd = -1;

  base::Error open() {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the engine starts its threads, so they inherit the
    // mask and only the descriptor below receives the signals.
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (sigFd < 0) return base::OsError("signalfd", "SIGINT/SIGTERM", errno);
    stoppedFd = ::eventfd(0, EFD_CLOEXEC);
    if (stoppedFd < 0) return base::OsError("eventfd", "engine stop", errno);
    return {};
  }
  // The engine's stop hook: wakes wait().
  void engineStopped() const {
    uint64_t one = 1;
    (void)!::write(stoppedFd, &one, sizeof one);
  }
  // Until a stop signal arrives or the engine has stopped by itself. The
  // signal is taken off the queue, so restoring the mask later does not
  // deliver it again.
  void wait() const {
    pollfd p[2] = {{sigFd, POLLIN, 0}, {stoppedFd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (p[0].revents & POLLIN)) {
        signalfd_siginfo info{};
        (void)!::read(sigFd, &info, sizeof info);
      }
      return;
    }
  }
  ~StopWait() {
    if (sigFd >= 0) ::close(sigFd);
    if (stoppedFd >= 0) ::close(stoppedFd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
};

}  // namespace

base::Error hostEngine(const cli::WebHostRequest& req) {
  webui::RegisterEmbedded();
  auto st = store::Open(req.data);
  if (!st.ok()) return st.error();
  std::unique_ptr<store::Store> s = std::move(*st);
  bool demo = engine::ResolveDemoMode(s.get(), req.demoGiven, req.demo);

  StopWait stop;
  if (auto err = stop.open()) return err;
  auto eng = engine::Server::New(s.get(), demo, req.addr, req.ui);
  eng->SetOnStopped([&stop] { stop.engineStopped(); });
  if (auto err = eng->Start()) return cli::ExitError(9, err);
  if (req.onStarted) req.onStarted(demo ? "demo" : "live", s->Dir());
  stop.wait();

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
