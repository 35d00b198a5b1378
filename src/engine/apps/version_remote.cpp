// Remote version operations: find (or make) the App Store Connect version
// of a stored one, create, push attributes with the phased release and the
// review notes, submit for review, ask for the release, cancel reviews.
// They work on the caller's copies and never touch the store; a request
// already made is never undone.
#include "engine/apps/version_remote.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/core/gateway.h"
#include "engine/core/single_flight.h"
#include "engine/core/server.h"

namespace vellumar::engine {

namespace {

std::string upperTrim(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

bool validPhasedState(std::string_view s) {
  return s == "INACTIVE" || s == "ACTIVE" || s == "PAUSED" || s == "COMPLETE";
}

// The section of one App Store Connect version's creation.
std::string remoteVersionKey(std::string_view remoteAppID, std::string_view platform, std::string_view versionString) {
  return fmt::format("asc_version:{}:{}:{}", remoteAppID, platform, versionString);
}

}  // namespace

std::string wantedPlatform(const model::App& app, const model::Version& ver) {
  return apple::NormalizeBuildPlatform(base::FirstNonEmpty({ver.Platform, app.Platform, "IOS"}));
}

std::string remoteVersionState(const apple::ASCResource& v) {
  return base::FirstNonEmpty({v.AttrString("appStoreState"), v.AttrString("appVersionState"), kNewVersionState});
}

base::Result<remoteVersionResult> Server::remoteVersion(const base::Context& ctx, bool create, const model::App& app,
                                                        const model::Version& ver) {
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto appID = resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return appID.error();
  std::string platform = wantedPlatform(app, ver);
  auto find = [&]() -> base::Result<std::optional<apple::ASCResource>> {
    auto list = api.client->ListAppStoreVersions(ctx, *appID);
    if (!list.ok()) return list.error();
    return ascVersionMatch(*list, ver.ID, ver.VersionString, platform);
  };
  if (!create) {
    auto found = find();
    if (!found.ok()) return found.error();
    if (!*found) return base::Errorf("App Store Connect 中未找到版本 {}", ver.VersionString);
    return remoteVersionResult{api.client, std::move(**found)};
  }
  std::string releaseType = base::FirstNonEmpty({ver.ReleaseType, "MANUAL"});
  // Parallel first writes to a version App Store Connect lacks make it once.
  auto got = findOrCreateOnce<apple::ASCResource>(
      writeLocks, ctx, remoteVersionKey(*appID, platform, ver.VersionString), find,
      [&] { return api.client->CreateAppStoreVersion(ctx, *appID, ver.VersionString, platform, releaseType); });
  if (!got.ok()) return got.error();
  return remoteVersionResult{api.client, std::move(*got)};
}

base::Result<apple::ASCResource> Server::createRemoteVersion(const base::Context& ctx, std::string_view versionString,
                                                      std::string_view platform, std::string_view releaseType,
                                                      const model::App& app) {
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto appID = resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return appID.error();
  std::string plat = apple::NormalizeBuildPlatform(base::FirstNonEmpty({platform, app.Platform, "IOS"}));
  auto held = writeLocks.acquire(ctx, remoteVersionKey(*appID, plat, versionString));
  if (!held.ok()) return held.error();
  auto list = api.client->ListAppStoreVersions(ctx, *appID);
  if (!list.ok()) return list.error();
  if (ascVersionMatch(*list, "", versionString, plat))
    return base::Errorf("版本 {} ({}) 已存在于 App Store Connect", versionString, plat);
  return api.client->CreateAppStoreVersion(ctx, *appID, versionString, plat, releaseType);
}

namespace {

// The phased-release step of a full update: switch on, change, or remove.
base::Error pushPhasedRelease(Server& s, const base::Context& ctx, const apple::ASC& api, const model::App& app,
                              const std::string& remoteVersionID, std::string_view text) {
  std::string wanted(base::TrimSpace(text));
  auto appID = s.resolveRemoteAppID(ctx, api, app);
  if (!appID.ok()) return appID.error();
  auto listed = api.ListAppStoreVersionsDetailed(ctx, *appID);
  if (!listed.ok()) return listed.error();
  std::map<std::string, const apple::ASCResource*> phased;
  for (const auto& inc : listed->Included)
    if (inc.Type == "appStoreVersionPhasedReleases") phased[inc.ID] = &inc;
  std::string phasedID, current, versionState;
  for (const auto& v : listed->Data) {
    if (v.ID != remoteVersionID) continue;
    phasedID = v.RelID("appStoreVersionPhasedRelease");
    if (auto it = phased.find(phasedID); !phasedID.empty() && it != phased.end())
      current = upperTrim(it->second->AttrString("phasedReleaseState"));
    versionState = upperTrim(base::FirstNonEmpty({v.AttrString("appStoreState"), v.AttrString("appVersionState")}));
    break;
  }
  if (wanted.empty()) return phasedID.empty() ? base::Error() : api.DeletePhasedRelease(ctx, phasedID);
  wanted = base::ToUpper(wanted);
  bool valid = validPhasedState(wanted);
  if (phasedID.empty()) {
    // Any other text (the sync's "PHASED_RELEASE" marker) switches it on.
    std::string state = valid ? wanted : (versionState == "READY_FOR_SALE" ? "ACTIVE" : "INACTIVE");
    auto made = api.CreatePhasedRelease(ctx, remoteVersionID, state);
    return made.ok() ? base::Error() : made.error();
  }
  if (valid && wanted != current) return api.UpdatePhasedRelease(ctx, phasedID, wanted);
  return {};
}

}  // namespace

base::Error Server::updateVersionFullRemote(const base::Context& ctx, const json::Object& attributes,
                                            const std::optional<std::string>& phasedRelease,
                                            const std::optional<std::string>& reviewNotes, const model::App& app,
                                            const model::Version& ver) {
  if (attributes.empty() && !phasedRelease && !reviewNotes) return {};
  auto rv = remoteVersion(ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  const apple::ASC& api = *rv->api;
  const std::string& id = rv->version.ID;
  if (!attributes.empty())
    if (auto err = api.UpdateAppStoreVersion(ctx, id, attributes)) return err;
  if (phasedRelease)
    if (auto err = pushPhasedRelease(*this, ctx, api, app, id, *phasedRelease)) return err;
  if (reviewNotes && !base::IsBlank(*reviewNotes))
    if (auto err = api.CreateOrUpdateReviewDetail(ctx, id, base::TrimSpace(*reviewNotes))) return err;
  return {};
}

Server::submitResult Server::submitVersionRemote(const base::Context& ctx, const model::App& app,
                                                 const model::Version& ver) {
  auto rv = remoteVersion(ctx, true, app, ver);
  if (!rv.ok()) return {"", rv.error()};
  const apple::ASC& api = *rv->api;
  const std::string& versionID = rv->version.ID;
  auto appID = resolveRemoteAppID(ctx, api, app);
  if (!appID.ok()) return {"", appID.error()};
  std::string platform = wantedPlatform(app, ver);

  std::string submissionID;
  bool inIt = false;
  auto holdsVersion = [&](const std::string& subID) {
    auto items = api.ListReviewSubmissionItems(ctx, subID);
    if (!items.ok()) return false;
    for (const auto& it : *items)
      if (it.RelID("appStoreVersion") == versionID) return true;
    return false;
  };
  // A listing that fails only means nothing can be reused.
  if (auto subs = api.ListReviewSubmissions(ctx, *appID); subs.ok()) {
    auto samePlatform = [&](const apple::ASCResource& s) {
      std::string p = s.AttrString("platform");
      return p.empty() || apple::NormalizeBuildPlatform(p) == platform;
    };
    // A submission already sent with this version in it is this request
    // done before (a run that stopped after submitting): nothing to send.
    for (const auto& s : *subs) {
      std::string state = upperTrim(s.AttrString("state"));
      if (state != "WAITING_FOR_REVIEW" && state != "IN_REVIEW") continue;
      if (samePlatform(s) && holdsVersion(s.ID)) return {s.ID, {}};
    }
    for (const auto& s : *subs) {
      std::string state = upperTrim(s.AttrString("state"));
      if (state != "READY_FOR_REVIEW" && state != "UNRESOLVED_ISSUES") continue;
      if (!samePlatform(s)) continue;
      submissionID = s.ID;
      break;
    }
  }
  if (!submissionID.empty()) {
    inIt = holdsVersion(submissionID);
  } else {
    auto made = api.CreateReviewSubmission(ctx, *appID, platform);
    if (!made.ok()) return {"", made.error()};
    submissionID = *made;
  }
  if (!inIt)
    if (auto err = api.AddReviewSubmissionItem(ctx, submissionID, versionID); err && !apple::IsASCStatus(err, 409))
      return {submissionID, err};
  if (auto err = api.SubmitReview(ctx, submissionID)) return {submissionID, err};
  return {submissionID, {}};
}

base::Result<std::string> Server::publishVersionRemote(const base::Context& ctx, const model::App& app,
                                                       const model::Version& ver) {
  auto rv = remoteVersion(ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  return rv->api->CreateVersionReleaseRequest(ctx, rv->version.ID);
}

Server::cancelResult Server::cancelReviewRemote(const base::Context& ctx, const model::App& app) {
  auto api = ascClient();
  if (!api.ok()) return {0, api.err};
  auto appID = resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return {0, appID.error()};
  auto subs = api.client->ListReviewSubmissions(ctx, *appID);
  if (!subs.ok()) return {0, subs.error()};
  cancelResult out;
  for (const auto& s : *subs) {
    std::string state = upperTrim(s.AttrString("state"));
    if (state != "WAITING_FOR_REVIEW" && state != "IN_REVIEW") continue;
    if (auto err = api.client->CancelReviewSubmission(ctx, s.ID)) {
      out.err = err;
      return out;
    }
    ++out.cancelled;
  }
  return out;
}

}  // namespace vellumar::engine
