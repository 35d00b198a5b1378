// App Store versions: the handler family of the version list, create, get
// and update (versions.cpp), and what the version handlers (those, the
// submission and build attachment of version_submit.h, the publication and
// review cancellation of publication.h) share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/handler_family.h"
#include "model/app.h"
#include "store/state.h"

namespace vellumar::engine {

inline constexpr auto kVersionsFreshness = std::chrono::seconds(30);
inline std::string versionsKey(std::string_view appID) { return "versions:" + std::string(appID); }

// Where a version is: apps in stored order, each app's versions in order,
// the first with exactly this id. nullopt when none has it.
struct versionPos {
  size_t app = 0, version = 0;
};
inline std::optional<versionPos> findVersion(const store::State& st, std::string_view id) {
  for (size_t i = 0; i < st.Apps.size(); ++i)
    for (size_t j = 0; j < st.Apps[i].Versions.size(); ++j)
      if (st.Apps[i].Versions[j].ID == id) return versionPos{i, j};
  return std::nullopt;
}

// Whether a build id names a placeholder that only this machine knows (an
// upload App Store Connect has not turned into a build yet, or a build
// recorded locally), which must never be sent to App Store Connect.
inline bool localBuildID(std::string_view id) {
  return id.substr(0, 7) == "upload_" || id.substr(0, 6) == "build_";
}

// The versions of an app: the list and one version (refreshed from App
// Store Connect first when live), creation (with copy_from) and update.
class VersionHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleVersionList(net::ResponseWriter& w, net::Request& r);
  void handleVersionCreate(net::ResponseWriter& w, net::Request& r);
  void handleVersionGet(net::ResponseWriter& w, net::Request& r);
  void handleVersionUpdate(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
