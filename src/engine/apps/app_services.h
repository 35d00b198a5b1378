// What the apps families share among themselves and offer the others: the
// refreshes of an app's versions, builds, localizations and app information
// from App Store Connect, build attachment, and copies of stored versions
// (version_sync.cpp, localization_sync.cpp, app_info_remote.cpp,
// versions.cpp). No handler lives here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "model/app.h"
#include "model/business.h"
#include "model/device.h"

namespace vellumar::engine {

class EngineContext;
class remoteWrite;
struct appInfoChange;  // app_info.h

// ---- version_sync.cpp: versions and builds from App Store Connect, build
// attachment ----
base::Error syncBuildsRemote(EngineContext& eng, const base::Context& ctx, const model::App& app);
base::Error syncVersionsRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID);
struct attachedBuild {
  std::string buildID, buildNumber;
};
// file may be null (no package at hand). A package is uploaded only when
// App Store Connect has no build of its number yet, processed or not.
base::Result<attachedBuild> attachBuildRemote(EngineContext& eng, const base::Context& ctx, std::string_view buildID,
                                              std::string_view buildNumber, const model::FileRecord* file,
                                              const model::App& app, const model::Version& ver);
// True when the file store's placeholder of an upload of this build (app,
// version, number, platform) is stored: App Store Connect has the package
// and has not listed its build yet.
bool uploadedBuildPending(EngineContext& eng, const model::App& app, std::string_view remoteAppID,
                          std::string_view versionString, std::string_view buildNumber, std::string_view platform);

// ---- localization_sync.cpp ----
// Replaces the stored version's localizations by App Store Connect's,
// merged with what only this machine has; a version not stored is no
// failure.
base::Error syncVersionLocalizationsRemote(EngineContext& eng, const base::Context& ctx, const std::string& versionID);

// ---- versions.cpp ----
// A copy of the version with exactly this id and, when app is given, of
// its app.
std::optional<model::Version> snapshotVersion(EngineContext& eng, std::string_view id, model::App* app);

// ---- app_info_remote.cpp: app information on App Store Connect ----
// The "app_info:" refresh: the stored record rebuilt from App Store Connect.
base::Error syncAppInfoRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID);
// The change written to App Store Connect through the handler's kit (after
// its remoteApp()), each step stored through storeStep as App Store
// Connect takes it; false when the request ended there, answered.
bool updateAppInfoRemote(EngineContext& eng, remoteWrite& kit, const appInfoChange& change,
                         const std::function<bool(const std::function<void(model::AppInfo&, model::App&)>&,
                                                  std::string)>& storeStep);

}  // namespace vellumar::engine
