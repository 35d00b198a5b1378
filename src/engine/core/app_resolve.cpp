// From a stored app to the app App Store Connect knows: a local app
// ("app_…") has never been seen there and is found by its bundle ID.
#include "apple/asc.h"
#include "base/strings.h"
#include "engine/core/context.h"
#include "store/store.h"

namespace vellumar::engine {

std::optional<model::App> EngineContext::snapshotApp(std::string_view id) const {
  std::optional<model::App> out;
  if (!Store) return out;
  (void)Store->View([&](const store::State& st) {
    for (const auto& a : st.Apps) {
      if (a.ID != id) continue;
      out = a;
      break;
    }
    return base::Error();
  });
  return out;
}

base::Result<std::string> EngineContext::resolveRemoteAppID(const base::Context& ctx, const apple::ASC& api,
                                                     const model::App& app) {
  if (!app.ID.empty() && !base::HasPrefix(app.ID, "app_")) return app.ID;
  return appleAppID(ctx, api, app.BundleID);
}

}  // namespace vellumar::engine
