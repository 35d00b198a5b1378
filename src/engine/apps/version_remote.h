// Carrying one stored App Store version to App Store Connect. The
// operations are methods of Server (server.h, block "apps/version_remote.cpp").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apple/asc.h"
#include "model/app.h"

namespace vellumar::engine {

// The client of the active account and the remote version it found or made.
struct remoteVersionResult {
  std::shared_ptr<apple::ASC> api;
  apple::ASCResource version;
};

// NormalizeBuildPlatform of the first non-blank of the version's platform,
// the app's and "IOS".
std::string wantedPlatform(const model::App& app, const model::Version& ver);

// The state a new version starts in, on App Store Connect as here.
inline constexpr std::string_view kNewVersionState = "PREPARE_FOR_SUBMISSION";
// A remote version's state: appStoreState, else appVersionState, else the
// state of a new version.
std::string remoteVersionState(const apple::ASCResource& v);

}  // namespace vellumar::engine
