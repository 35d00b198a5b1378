// Demo mode and the in-memory log of the engine context.
#include "engine/core/context.h"

#include <mutex>

#include "store/seed.h"
#include "store/store.h"

namespace vellumar::engine {

bool EngineContext::IsDemo() const {
  std::shared_lock lock(demoMu);
  return Demo;
}

base::Error EngineContext::SetDemo(bool on) {
  bool before;
  {
    std::unique_lock lock(demoMu);
    before = Demo;
    Demo = on;
  }
  base::Error err;
  if (Store) {
    std::optional<store::State> seedState;
    if (on) {
      bool need = false;
      (void)Store->View([&](const store::State& st) -> base::Error {
        bool hasDemo = false;
        for (const auto& a : st.Accounts)
          if (a.ID == "acct_demo") hasDemo = true;
        need = !hasDemo || st.Apps.empty();
        return {};
      });
      // The seed generates key pairs: build it before taking the write lock.
      if (need) seedState = store::seed();
    }
    err = Store->Mutate([&](store::State& st) -> base::Error {
      st.Settings.DemoMode = on;
      if (on) store::EnsureDemoFixturesWithSeed(&st, std::move(seedState));
      else store::StripDemoFixtures(&st);
      return {};
    });
  }
  if (err) {
    // The switch was not saved: the engine stays in the mode the stored
    // state still describes.
    std::unique_lock lock(demoMu);
    Demo = before;
  }
  invalidateAllCaches();
  return err;
}

void EngineContext::addLogLine(std::string_view level, std::string_view scope, std::string message) {
  logs.add(level, scope, std::move(message));
}

std::vector<EngineLogEntry> EngineContext::logsCopy() const { return logs.copy(); }

void EngineContext::clearLogs() { logs.clear(); }

}  // namespace vellumar::engine
