// App Store Connect's view of one app brought into the store: its builds
// (replacing the stored ones, keeping the export-compliance answers) and
// its versions (merged, keeping versions never sent there, localizations
// and local ids); and the attachment of a build to a version, uploading the
// stored package first when App Store Connect does not list the build yet
// (the version itself must be there: nothing here makes one). All remote
// requests come first; each sync changes the state in one Mutate.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "base/url.h"
#include "engine/apps/app_services.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_time.h"
#include "engine/core/remote_write.h"
#include "engine/delivery/delivery_services.h"
#include "engine/signing/profile_types.h"
#include "inspect/inspect.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

using apple::ASCResource;

namespace {

using resourceIndex = std::unordered_map<std::string, const ASCResource*>;

resourceIndex indexIncluded(const std::vector<ASCResource>& included, std::string_view type) {
  resourceIndex out;
  for (const auto& r : included)
    if (r.Type == type) out[r.ID] = &r;
  return out;
}

const ASCResource* related(const resourceIndex& idx, const ASCResource& r, std::string_view rel) {
  std::string id = r.RelID(rel);
  if (id.empty()) return nullptr;
  auto it = idx.find(id);
  return it == idx.end() ? nullptr : it->second;
}

// A build's version and platform as its included versions or its own
// attributes give them (first non-blank).
struct buildFacts {
  std::string version, platform;
};
buildFacts factsOf(const ASCResource& b, const resourceIndex& pre, const resourceIndex& asv) {
  apple::PreReleaseVersionAttrs p;
  if (const ASCResource* r = related(pre, b, "preReleaseVersion")) p = r->Attrs<apple::PreReleaseVersionAttrs>();
  apple::AppStoreVersionAttrs a;
  if (const ASCResource* r = related(asv, b, "appStoreVersion")) a = r->Attrs<apple::AppStoreVersionAttrs>();
  auto own = b.Attrs<apple::BuildAttrs>();
  return {base::FirstNonEmpty({p.Version, a.VersionString, own.CFBundleShortVersionString}),
          base::FirstNonEmpty({p.Platform, a.Platform, own.Platform})};
}

model::Build buildRecord(const ASCResource& b, const std::string& appID, const resourceIndex& pre,
                         const resourceIndex& asv) {
  model::Build rec;
  auto facts = factsOf(b, pre, asv);
  auto a = b.Attrs<apple::BuildAttrs>();
  rec.ID = b.ID;
  rec.AppID = appID;
  rec.Version = facts.version;
  rec.BuildNumber = base::FirstNonEmpty({a.Version, a.CFBundleVersion, b.ID});
  if (!facts.platform.empty()) rec.Platform = apple::NormalizeBuildPlatform(facts.platform);
  rec.ProcessingState = base::FirstNonEmpty({a.ProcessingState, "VALID"});
  if (a.UsesNonExemptEncryption) rec.UsesNonExemptEncryption = *a.UsesNonExemptEncryption;
  rec.MinOSVersion = a.MinOSVersion;
  rec.IconURL = apple::ResolveBuildIconURL(b);
  rec.UploadedAt = parseRemoteTime(a.UploadedDate);
  rec.ExpiresAt = parseRemoteTime(a.ExpirationDate);
  return rec;
}

std::string versionKey(std::string_view platform, std::string_view versionString) {
  return base::ToUpper(platform) + ":" + std::string(versionString);
}

model::Version versionRecord(const ASCResource& v, const std::string& appID, const resourceIndex& builds,
                             const resourceIndex& phased, const resourceIndex& details) {
  model::Version rec;
  rec.ID = v.ID;
  rec.AppID = appID;
  auto a = v.Attrs<apple::AppStoreVersionAttrs>();
  rec.VersionString = a.VersionString;
  rec.Platform = base::FirstNonEmpty({a.Platform, "IOS"});
  rec.State = remoteVersionState(v);
  rec.ReleaseType = base::FirstNonEmpty({a.ReleaseType, "MANUAL"});
  rec.Copyright = a.Copyright;
  rec.CreatedAt = parseRemoteTime(a.CreatedDate);
  rec.BuildID = v.RelID("build");
  if (const ASCResource* b = related(builds, v, "build")) {
    auto ba = b->Attrs<apple::BuildAttrs>();
    rec.BuildNumber = base::FirstNonEmpty({ba.Version, ba.CFBundleVersion});
  }
  if (related(phased, v, "appStoreVersionPhasedRelease")) rec.PhasedRelease = "PHASED_RELEASE";
  if (const ASCResource* d = related(details, v, "appStoreReviewDetail"))
    rec.ReviewDetail = d->Attrs<apple::ReviewDetailAttrs>().Notes;
  return rec;
}

void keepIfBlank(std::string& value, const std::string& stored) {
  if (base::IsBlank(value)) value = stored;
}

// The remote versions merged with the stored ones (see syncVersionsRemote).
std::vector<model::Version> mergeVersions(std::vector<model::Version> remote, std::vector<model::Version>& stored) {
  std::unordered_map<std::string, model::Version*> byID, byKey;
  for (auto& s : stored) {
    byID[s.ID] = &s;
    byKey[versionKey(s.Platform, s.VersionString)] = &s;
  }
  std::unordered_set<std::string> seenIDs, seenKeys;
  // A stored version stands for one remote version only, so its local id
  // never goes to two records.
  std::unordered_set<const model::Version*> matched;
  std::vector<model::Version> out;
  out.reserve(remote.size() + stored.size());
  for (auto& rec : remote) {
    std::string key = versionKey(rec.Platform, rec.VersionString);
    model::Version* match = nullptr;
    if (auto it = byID.find(rec.ID); it != byID.end()) match = it->second;
    else if (auto k = byKey.find(key); k != byKey.end()) match = k->second;
    if (match && !matched.insert(match).second) match = nullptr;
    if (match) {
      if (base::HasPrefix(match->ID, "ver_")) rec.ID = match->ID;
      keepIfBlank(rec.BuildID, match->BuildID);
      keepIfBlank(rec.BuildNumber, match->BuildNumber);
      keepIfBlank(rec.Copyright, match->Copyright);
      keepIfBlank(rec.ReviewDetail, match->ReviewDetail);
      keepIfBlank(rec.PhasedRelease, match->PhasedRelease);
      rec.Localizations = match->Localizations;
      if (rec.CreatedAt.IsZero() && !match->CreatedAt.IsZero()) rec.CreatedAt = match->CreatedAt;
    }
    if (!seenIDs.insert(rec.ID).second) continue;  // App Store Connect listed an id twice
    seenKeys.insert(std::move(key));
    out.push_back(std::move(rec));
  }
  // Only versions never sent there stay beside them: one App Store Connect
  // no longer lists was deleted on the website.
  for (auto& s : stored)
    if (model::HasLocalPrefix(s.ID, model::kPrefixVersion) && !seenIDs.contains(s.ID) &&
        !seenKeys.contains(versionKey(s.Platform, s.VersionString)))
      out.push_back(std::move(s));
  return out;
}

}  // namespace

base::Error syncBuildsRemote(EngineContext& eng, const base::Context& ctx, const model::App& app) {
  if (!eng.Store) return errNotLoggedIn;
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto appID = eng.resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return appID.error();
  auto listed = api.client->ListBuildsWithIncluded(ctx, *appID);
  if (!listed.ok()) return listed.error();
  auto pre = indexIncluded(listed->Included, "preReleaseVersions");
  auto asv = indexIncluded(listed->Included, "appStoreVersions");
  std::vector<model::Build> remote;
  remote.reserve(listed->Data.size());
  for (const auto& b : listed->Data) remote.push_back(buildRecord(b, app.ID, pre, asv));

  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    std::unordered_map<std::string, const model::Build*> mine;
    std::vector<model::Build> next;
    next.reserve(st.Builds.size() + remote.size());
    for (const auto& b : st.Builds) {
      if (b.AppID == app.ID) mine[b.ID] = &b;
    }
    // Placeholders of uploads in flight ("upload_…") go with the rest of
    // this app's builds: the listing takes their place.
    std::string icon;
    std::vector<model::Build> own;
    for (auto rec : remote) {
      if (auto it = mine.find(rec.ID); it != mine.end()) {
        keepIfBlank(rec.Version, it->second->Version);
        keepIfBlank(rec.Platform, it->second->Platform);
        rec.ComplianceState = it->second->ComplianceState;
        rec.ComplianceNotes = it->second->ComplianceNotes;
      }
      if (icon.empty()) icon = rec.IconURL;
      own.push_back(std::move(rec));
    }
    for (auto& b : st.Builds)
      if (b.AppID != app.ID) next.push_back(std::move(b));
    for (auto& b : own) next.push_back(std::move(b));
    st.Builds = std::move(next);
    if (!icon.empty())
      for (auto& a : st.Apps)
        if (a.ID == app.ID) {
          a.IconURL = icon;
          break;
        }
    return {};
  });
}

base::Error syncVersionsRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID) {
  auto app = eng.snapshotApp(appID);
  if (!app) return {};
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = eng.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = api.client->ListAppStoreVersionsDetailed(ctx, *remoteID);
  if (!listed.ok()) return listed.error();
  auto builds = indexIncluded(listed->Included, "builds");
  auto phased = indexIncluded(listed->Included, "appStoreVersionPhasedReleases");
  auto details = indexIncluded(listed->Included, "appStoreReviewDetails");
  std::vector<model::Version> remote;
  remote.reserve(listed->Data.size());
  for (const auto& v : listed->Data) remote.push_back(versionRecord(v, appID, builds, phased, details));

  // The icon of the first version whose build was included, else of any
  // included build.
  std::string icon;
  for (const auto& v : listed->Data)
    if (const ASCResource* b = related(builds, v, "build"); b && icon.empty()) icon = apple::ResolveBuildIconURL(*b);
  if (icon.empty())
    for (const auto& [id, b] : builds)
      if (icon = apple::ResolveBuildIconURL(*b); !icon.empty()) break;

  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    auto it = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
    if (it == st.Apps.end()) return store::ErrNoStateChange;
    it->Versions = mergeVersions(std::move(remote), it->Versions);
    if (!it->Versions.empty()) {
      const auto& first = it->Versions.front();
      if (!first.State.empty()) it->Status = first.State;
      if (!first.Platform.empty()) it->Platform = first.Platform;
    }
    if (!icon.empty()) it->IconURL = icon;
    return {};
  });
}

bool uploadedBuildPending(EngineContext& eng, const model::App& app, std::string_view remoteAppID,
                          std::string_view versionString, std::string_view buildNumber, std::string_view platform) {
  if (buildNumber.empty() || !eng.Store) return false;
  bool pending = false;
  (void)eng.Store->View([&](const store::State& st) {
    for (const auto& b : st.Builds) {
      if (!base::HasPrefix(b.ID, model::kPlaceholderBuildPrefix)) continue;
      if (b.AppID != app.ID && b.AppID != remoteAppID) continue;
      if (base::TrimSpace(b.BuildNumber) != buildNumber || base::TrimSpace(b.Version) != versionString) continue;
      if (!base::IsBlank(b.Platform) && apple::NormalizeBuildPlatform(b.Platform) != platform) continue;
      pending = true;
      break;
    }
    return base::Error();
  });
  return pending;
}

base::Result<attachedBuild> attachBuildRemote(EngineContext& eng, const base::Context& ctx, std::string_view buildID,
                                              std::string_view buildNumber, const model::FileRecord* file,
                                              const model::App& app, const model::Version& ver) {
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  const apple::ASC& api = *rv->api;
  remoteWriter w(eng.writeLocks, rv->api);
  auto appID = eng.resolveRemoteAppID(ctx, api, app);
  if (!appID.ok()) return appID.error();
  std::string number(buildNumber);
  std::string versionString(base::TrimSpace(ver.VersionString));
  if (file && (number.empty() || versionString.empty())) {
    // A package that cannot be read changes nothing here.
    if (auto info = inspect::InspectFile(file->Name, file->Path, ""); info.ok()) {
      if (number.empty()) number = anyString(info->Info, "build");
      if (versionString.empty()) versionString = anyString(info->Info, "version");
    }
  }
  std::string platform = wantedPlatform(app, ver);

  // The build, newest first: by id, else a processed, unexpired build of
  // that number whose version and platform (when known) fit.
  struct found {
    std::string id, version;
  };
  // Set when the build of that number is listed but not processed yet.
  bool processing = false;
  auto lookup = [&]() -> base::Result<std::optional<found>> {
    auto listed = api.ListBuildsWithIncluded(ctx, *appID);
    if (!listed.ok()) return listed.error();
    auto pre = indexIncluded(listed->Included, "preReleaseVersions");
    auto asv = indexIncluded(listed->Included, "appStoreVersions");
    for (const auto& b : listed->Data) {
      auto a = b.Attrs<apple::BuildAttrs>();
      found hit{b.ID, a.Version};
      if (!buildID.empty() && b.ID == buildID) return std::optional(hit);
      if (number.empty() || (a.Version != number && a.CFBundleVersion != number)) continue;
      if (a.Expired.value_or(false)) continue;
      auto facts = factsOf(b, pre, asv);
      if (!facts.version.empty() && !versionString.empty() && facts.version != versionString) continue;
      if (!facts.platform.empty() && apple::NormalizeBuildPlatform(facts.platform) != platform) continue;
      std::string state = base::ToUpper(base::TrimSpace(a.ProcessingState));
      if (!state.empty() && state != "VALID") {
        processing = true;
        continue;
      }
      return std::optional(hit);
    }
    return std::optional<found>();
  };

  auto hit = lookup();
  if (!hit.ok()) return hit.error();
  // A package App Store Connect already has (listed, or handed over by the
  // file store and not listed yet) is waited for, never sent a second time.
  if (!*hit && file && !processing && !uploadedBuildPending(eng, app, *appID, versionString, number, platform)) {
    if (number.empty() || versionString.empty()) return base::Errorf("上传 IPA 需要有效的 version 与 build 号");
    // One upload of a build at a time; an upload of it whose file App Store
    // Connect took (a lost reply's) is adopted, one whose file never came
    // goes before the package is sent again.
    auto held = eng.writeLocks.acquire(
        ctx, fmt::format("asc_build_upload:{}:{}:{}:{}", *appID, versionString, number, platform));
    if (!held.ok()) return held.error();
    std::string md5;
    auto findUpload = [&]() -> base::Result<std::optional<std::string>> {
      auto found = TRY(lookUpBuildUploads(ctx, w, *appID, versionString, number, platform,
                                          [&]() -> base::Result<std::string> {
                                            if (md5.empty()) md5 = TRY(fileMD5(file->Path));
                                            return md5;
                                          }));
      if (!found.conflict.empty()) return base::Error::Wrap(found.conflict, errBuildNumberTaken);
      if (found.adoptedID.empty()) return std::optional<std::string>();
      return std::optional(found.adoptedID);
    };
    auto send = [&]() -> base::Result<apple::ASCResource> {
    auto uploaded = api.UploadIPA(ctx, *appID, versionString, number, platform, file->Path);
      if (!uploaded.ok()) return uploaded.error();
      apple::ASCResource made;
      made.Type = "buildUploads";
      made.ID = *uploaded;
      return made;
    };
    auto uploaded = remote_write_detail::createAdopting<std::string>(
        findUpload, send, [](apple::ASCResource r) { return r.ID; }, nullptr);
    if (!uploaded.ok()) return uploaded.error();
    hit = lookup();
    if (!hit.ok()) return hit.error();
  }
  if (!*hit)
    return base::Errorf("App Store Connect 中尚无可用构建 {}，请等待 Apple 处理完成后再关联版本",
                        base::FirstNonEmpty({number, buildID}));
  const found& b = **hit;
  if (rv->version.RelID("build") != b.id) {
    std::string path = remoteVersionPath(rv->version.ID) + "/build";
    auto err = w.change(ctx, apple::writes::AttachBuildToVersion(rv->version.ID, b.id), [&]() -> base::Result<bool> {
      auto now = TRY(readRemoteResource(ctx, api, path));
      return now && now->ID == b.id;
    });
    if (err) return err;
  }
  return attachedBuild{b.id, base::FirstNonEmpty({b.version, number})};
}

}  // namespace vellumar::engine
