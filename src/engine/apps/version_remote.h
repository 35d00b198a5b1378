// Carrying one stored App Store version to App Store Connect. The
// operations (the free functions over the engine context at the end) use
// the steps above them, which send through a remoteWriter
// (core/remote_write.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apple/asc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/value.h"
#include "model/app.h"
#include "net/http.h"

namespace vellumar::engine {

class EngineContext;
class remoteWrite;
class remoteWriter;

// The client of the active account and the remote version it found or made.
struct remoteVersionResult {
  std::shared_ptr<apple::ASC> api;
  apple::ASCResource version;
  bool created = false;  // made by this call
};

// The error of a version App Store Connect does not list (deleted on the
// website, or never sent there): only an explicit create makes one.
extern const base::Error errRemoteVersionMissing;

// NormalizeBuildPlatform of the first non-blank of the version's platform,
// the app's and "IOS".
std::string wantedPlatform(const model::App& app, const model::Version& ver);

// The state a new version starts in, on App Store Connect as here.
inline constexpr std::string_view kNewVersionState = "PREPARE_FOR_SUBMISSION";
// A remote version's state: appStoreState, else appVersionState, else the
// state of a new version.
std::string remoteVersionState(const apple::ASCResource& v);

// "/v1/appStoreVersions/<id>", the id escaped.
std::string remoteVersionPath(std::string_view remoteVersionID);

// A fresh read of one resource: nullopt when App Store Connect answers 404
// (or a reply without a resource).
base::Result<std::optional<apple::ASCResource>> readRemoteResource(const base::Context& ctx, const apple::ASC& api,
                                                                   const std::string& path);
// Whether r holds every attribute as given (a null given: absent, null or
// an empty text): the check that a change landed.
bool holdsAttributes(const apple::ASCResource& r, const json::Object& attrs);

// An update of attributes of the resource at path (write is its PATCH),
// settled after an unknown outcome by reading path again.
base::Error changeAttributes(const base::Context& ctx, const remoteWriter& w, const apple::ASCWrite& write,
                             const std::string& path, const json::Object& attrs,
                             apple::ASCResource* reply = nullptr);

// The App Store Connect version of a stored one: by its remote id, else by
// version string and platform; nullopt when App Store Connect lists none.
base::Result<std::optional<apple::ASCResource>> findRemoteVersion(const base::Context& ctx, const apple::ASC& api,
                                                                  const std::string& remoteAppID,
                                                                  const model::App& app, const model::Version& ver);

// The steps of a version's update, each its own write (nothing when App
// Store Connect already holds what is asked).
// The version's own attributes (copyright, release type).
base::Error pushVersionAttributes(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                                  const json::Object& attrs);
// The phased release: blank switches it off, a state sets it (made when
// missing), any other text (the sync's "PHASED_RELEASE") switches it on
// when it is off. versionState: the version's state at App Store Connect.
base::Error pushPhasedRelease(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                              std::string_view text, std::string_view versionState);
// The App Review detail with attrs written: changed when the version has
// one, else made with them. *created tells which.
base::Result<apple::ASCResource> upsertRemoteReviewDetail(const base::Context& ctx, const remoteWriter& w,
                                                          const std::string& versionID, const json::Object& attrs,
                                                          bool* created = nullptr);
// The App Review detail's id and contact and demo account fields as App
// Store Connect answered them (notes and attachments left to the caller).
void reviewInfoFromRemote(const apple::ASCResource& detail, model::ReviewDetailInfo& info);
// The review notes: blank clears the notes a detail holds (no detail is
// made for nothing).
base::Error pushReviewNotes(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                            std::string_view notes);

// One stored version on App Store Connect, for any family. Callers pass
// copies of the records; nothing here reads or writes the store. Only
// create makes a version App Store Connect lacks (adopting one of the same
// string and platform); without it a missing version is
// errRemoteVersionMissing.
base::Result<remoteVersionResult> remoteVersion(EngineContext& eng, const base::Context& ctx, bool create,
                                                const model::App& app, const model::Version& ver);
// For a handler's kit: its remoteApp(), then the App Store Connect version
// of the stored one into out. False when the request ends there, answered:
// 409 when App Store Connect does not list the version (a stored one it no
// longer lists is refreshed away first), a remote error through kit.fail.
bool liveVersion(EngineContext& eng, remoteWrite& kit, net::ResponseWriter& w, const model::App& app,
                 const model::Version& ver, apple::ASCResource& out);
// The 409 of a version App Store Connect does not list (an operation's
// errRemoteVersionMissing), after the refresh of the app's versions.
void refuseMissingVersion(EngineContext& eng, remoteWrite& kit, net::ResponseWriter& w, const model::App& app,
                          const model::Version& ver);
base::Error updateVersionFullRemote(EngineContext& eng, const base::Context& ctx, const json::Object& attributes,
                                    const std::optional<std::string>& phasedRelease,
                                    const std::optional<std::string>& reviewNotes, const model::App& app,
                                    const model::Version& ver);
// The submission id also comes with a failure after it was found or made.
struct submitResult {
  std::string submissionID;
  base::Error err;
  // The version was in a submission sent before (a run that stopped after
  // submitting): nothing was sent.
  bool adopted = false;
};
submitResult submitVersionRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                 const model::Version& ver);
base::Result<std::string> publishVersionRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                               const model::Version& ver);
// The count also comes with a failure (those cancelled before it).
struct cancelResult {
  int cancelled = 0;
  base::Error err;
};
cancelResult cancelReviewRemote(EngineContext& eng, const base::Context& ctx, const model::App& app);

}  // namespace vellumar::engine
