// Provisioning profiles of the active team: the list with its remote
// refresh from App Store Connect or the developer portal, the refresh of all
// four signing-resource lists, creation, ensure, rebuild, download, delete
// and the cleanup with its problem check. Creation itself lives in
// profile_create.cpp.
#include "apple/asc_resources.h"
#include "engine/signing/profiles.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "apple/asc.h"
#include "apple/freesign.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/signing/profile_types.h"
#include "engine/core/remote_time.h"
#include "engine/core/state_reply.h"
#include "engine/signing/signing_services.h"
#include "inspect/inspect.h"
#include "net/content_disposition.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Passed to the sync cache by the list route and by syncSigningResourcesLive, both under the key
// "profiles", so the two share one notion of a recent enough list.
constexpr auto kSigningFreshness = std::chrono::seconds(60);

// The body of a rebuild request. The name is optional: a blank one keeps the name of the profile
// being replaced.
struct profileRebuildBody {
  std::string Name;
  static constexpr auto JsonFields() { return std::tuple{json::Field("name", &profileRebuildBody::Name)}; }
};
VELLUMAR_JSON_DECLARE(profileRebuildBody);
VELLUMAR_JSON_DEFINE(profileRebuildBody);

// The body of a cleanup request. dry_run reports the problems and changes nothing; rebuild
// re-creates, after the deletion, those profiles whose bundle ID is still registered.
struct profileCleanupBody {
  bool DryRun = false;
  bool Rebuild = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("dry_run", &profileCleanupBody::DryRun),
                      json::Field("rebuild", &profileCleanupBody::Rebuild)};
  }
};
VELLUMAR_JSON_DECLARE(profileCleanupBody);
VELLUMAR_JSON_DEFINE(profileCleanupBody);

bool activeOrUnset(std::string_view status) { return status.empty() || status == model::kProfileStatusActive; }

// One App Store Connect profile resource, with the identifiers of the
// included bundle IDs.
model::Profile profileFromASC(const apple::ASCResource& res, const std::map<std::string, std::string>& bundleIDs) {
  model::Profile p;
  p.ID = res.ID;
  auto a = res.Attrs<apple::ProfileAttrs>();
  p.Name = base::FirstNonEmpty({a.Name, res.ID});
  p.BundleIDID = res.RelID("bundleId");
  if (auto it = bundleIDs.find(p.BundleIDID); it != bundleIDs.end()) p.BundleID = it->second;
  // Settled before the platform, which is derived from the type when Apple names none.
  p.Type = base::FirstNonEmpty({a.ProfileType, "IOS_APP_STORE"});
  p.Platform = base::FirstNonEmpty({a.Platform, profilePlatformForType(p.Type)});
  p.Status = base::FirstNonEmpty({a.ProfileState, model::kProfileStatusActive});
  p.UUID = base::FirstNonEmpty({a.UUID, res.ID});
  // A missing or unreadable date becomes the zero time, which the later checks take as "expiry
  // unknown", not as expired.
  p.ExpiresAt = parseRemoteTime(a.ExpirationDate);
  p.CreatedAt = parseRemoteTime(a.CreatedDate);
  p.ContentBase64 = a.ProfileContent;
  p.DeviceIDs = res.RelIDs("devices");
  p.CertificateIDs = res.RelIDs("certificates");
  return p;
}

// One developer-portal profile entry; the profile bytes it carries are
// inspected for what the entry leaves out.
model::Profile profileFromPortal(const json::Object& e) {
  model::Profile p;
  p.ID = base::FirstNonEmpty({anyString(e, "provisioningProfileId"), anyString(e, "id")});
  // Stays empty when the entry has no bytes or the inspection fails. The uses below test for that,
  // so such an entry still gives a profile from its own fields.
  std::optional<json::Object> info;
  if (std::string bytes = apple::ProfileContent(e); !bytes.empty()) {
    p.ContentBase64 = base::Base64Encode(bytes);
    if (auto res = inspect::Inspect("profile.mobileprovision", bytes, ""); res.ok()) info = res->Info;
  }
  std::string uuid = base::FirstNonEmpty({anyString(e, "UUID"), anyString(e, "uuid")});
  // The order is the entry's UUID, then the one inside the profile, and last the profile ID, so
  // that UUID is empty only when the ID is too.
  if (base::IsBlank(uuid) && info) uuid = anyString(*info, "uuid");
  p.UUID = base::FirstNonEmpty({uuid, p.ID});
  // The first non-empty text is picked before it is parsed: an unreadable dateExpireString does
  // not lead on to dateExpire, but to the expiry found by the inspection.
  p.ExpiresAt = parseRemoteTime(base::FirstNonEmpty({anyString(e, "dateExpireString"), anyString(e, "dateExpire")}));
  if (p.ExpiresAt.IsZero() && info) p.ExpiresAt = parseRemoteTime(anyString(*info, "expiration_date"));
  // Needs the inspection done above, since the summary's type decides when the entry's own words
  // do not. The platform below depends on this result in turn.
  p.Type = normalizePortalProfileType(e, info ? &*info : nullptr);
  std::string platform = base::TrimSpaceCopy(anyString(e, "proProPlatform"));
  p.Platform = platform.empty() ? profilePlatformForType(p.Type) : apple::NormalizeBuildPlatform(platform);
  if (info) {
    auto it = info->find("provisioned_devices");
    // toStringSlice gives none for an absent or empty list, and DeviceIDs then stays empty for
    // mergeProfiles to fill.
    if (auto list = toStringSlice(it == info->end() ? nullptr : &it->second)) p.DeviceIDs = *list;
  }
  p.Name = base::FirstNonEmpty({anyString(e, "name"), p.ID});
  p.Status = base::FirstNonEmpty({anyString(e, "status"), model::kProfileStatusActive});
  return p;
}

}  // namespace

// ---- pure helpers ----

std::string profileTypeTitle(std::string_view type) {
  std::string s = base::ReplaceAll(base::ToLower(type), "_", " ");
  bool start = true;
  for (char& c : s) {
    if (c == ' ') {
      start = true;
      continue;
    }
    // Only the letters a to z are raised. A digit or other character also counts as the start of
    // its word, so "2nd" stays "2nd".
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = false;
  }
  return s;
}

// Lays the remote list over the stored one. What Apple reports wins, and stored values fill the
// fields it left empty. Stored profiles missing from the remote list are dropped unless they were
// created at or after since, the moment the refresh began. The function touches no shared state,
// so syncProfilesRemote can call it inside a store change.
std::vector<model::Profile> mergeProfiles(const std::vector<model::Profile>& stored, std::vector<model::Profile> remote,
                                          const std::vector<model::Bundle>& bundles, base::Time since) {
  std::map<std::string, const model::Profile*> byID;
  // The pointers refer to elements of stored, which is const here and therefore does not move. If
  // an ID occurs twice, the later entry is used.
  for (const auto& s : stored) byID[s.ID] = &s;
  std::map<std::string, std::string> identifiers;
  for (const auto& b : bundles)
    if (!b.ID.empty() && !b.Identifier.empty()) identifiers[b.ID] = b.Identifier;
  std::set<std::string> listed;
  for (auto& p : remote) {
    listed.insert(p.ID);
    auto it = byID.find(p.ID);
    if (it == byID.end()) continue;
    const model::Profile& s = *it->second;
    // An empty field cannot be told from one the reply left out, so it does not erase what is
    // stored. Profile bytes fetched earlier by a download survive a refresh that brings none.
    if (p.ContentBase64.empty()) p.ContentBase64 = s.ContentBase64;
    p.BundleID = base::FirstNonEmpty({p.BundleID, s.BundleID});
    p.BundleIDID = base::FirstNonEmpty({p.BundleIDID, s.BundleIDID});
    if (p.DeviceIDs.empty()) p.DeviceIDs = s.DeviceIDs;
    if (p.CertificateIDs.empty()) p.CertificateIDs = s.CertificateIDs;
    if (p.CreatedAt.IsZero() && !s.CreatedAt.IsZero()) p.CreatedAt = s.CreatedAt;
    if (p.ExpiresAt.IsZero()) p.ExpiresAt = s.ExpiresAt;
  }
  // Runs after the stored values were applied, so the bundle list is consulted just for profiles
  // that still have no identifier. This also reaches profiles seen for the first time.
  for (auto& p : remote)
    if (p.BundleID.empty() && !p.BundleIDID.empty())
      if (auto it = identifiers.find(p.BundleIDID); it != identifiers.end()) p.BundleID = it->second;
  // A profile made here while the refresh ran may not be listed yet; the
  // next refresh decides about it.
  for (const auto& s : stored)
    if (!listed.count(s.ID) && !s.CreatedAt.Before(since)) remote.push_back(s);
  return remote;
}

// Gathers into sets what profileProblemsIndexed looks up, so that checking many profiles does not
// scan the snapshot again for each. The time is stored with them, which judges a whole run by one
// clock reading.
profileProblemIndex newProfileProblemIndex(base::Time now, const store::State& snap) {
  profileProblemIndex idx;
  idx.now = now;
  for (const auto& b : snap.Bundles)
    if (!b.Identifier.empty()) idx.bundleIdentifiers.insert(b.Identifier);
  // An expired certificate is left out, so a profile that refers to it gets the same message as
  // one that refers to a certificate that does not exist.
  for (const auto& c : snap.Certificates)
    if (!c.ExpiresAt.Before(now)) idx.validCertIDs.insert(c.ID);
  for (const auto& d : snap.Devices) {
    // Profiles may name devices either way: those from App Store Connect by resource ID, those
    // from the portal by the entries of the inspected profile's device list.
    if (!d.ID.empty()) idx.deviceRefs.insert(d.ID);
    if (!d.UDID.empty()) idx.deviceRefs.insert(d.UDID);
    // Disabled devices stay in deviceRefs, so naming one is no problem, but they are kept out of
    // this map because a profile does not have to cover them.
    if (d.Enabled && !base::EqualFold(d.Status, "DISABLED")) idx.enabledByClass[devicePlatform(d.Platform)].push_back(d);
  }
  return idx;
}

// Returns one entry per kind of problem found, so a profile can have several; an empty list means
// nothing to clean up. Demo mode is stricter: there a missing bundle ID or missing content counts
// as a problem, while for real accounts it may just be something the refresh did not deliver.
std::vector<std::string> profileProblemsIndexed(const profileProblemIndex& idx, bool demo, const model::Profile& p) {
  std::vector<std::string> out;
  // The zero time stands for an unknown expiry and does not count as expired.
  bool expired = !p.ExpiresAt.IsZero() && p.ExpiresAt.Before(idx.now);
  if (expired) out.push_back("已过期");
  if (!p.Status.empty() && p.Status != model::kProfileStatusActive) out.push_back("状态为 " + p.Status);
  if ((demo || !p.BundleID.empty()) && !idx.bundleIdentifiers.count(p.BundleID)) out.push_back("Bundle ID 未注册");
  if (!p.ContentBase64.empty()) {
    // The plist sits inside a signed container, so the test searches the decoded bytes for a text
    // or binary plist marker instead of expecting it at the start.
    auto bytes = base::Base64Decode(p.ContentBase64);
    if (!bytes.ok()) out.push_back("mobileprovision 内容损坏");
    else if (!base::Contains(*bytes, "<plist") && !base::Contains(*bytes, "bplist"))
      out.push_back("mobileprovision 不是有效 plist");
  } else if (demo) {
    out.push_back("缺少 mobileprovision 内容");
  }
  // One unknown reference is enough. An empty list passes, so a profile whose certificates are
  // unknown is not blamed.
  if (std::any_of(p.CertificateIDs.begin(), p.CertificateIDs.end(),
                  [&](const std::string& id) { return !idx.validCertIDs.count(id); }))
    out.push_back("引用的证书不存在或已过期");
  if (std::any_of(p.DeviceIDs.begin(), p.DeviceIDs.end(),
                  [&](const std::string& id) { return !idx.deviceRefs.count(id); }))
    out.push_back("引用的设备不存在");
  bool active = p.Status.empty() || base::EqualFold(p.Status, model::kProfileStatusActive);
  // An expired or inactive profile already has its problem listed above. Outside demo mode a
  // profile with neither device IDs nor content tells nothing about its devices, so it is not
  // judged either.
  if (active && !expired && profileNeedsDevices(p.Type) &&
      (demo || !p.DeviceIDs.empty() || !p.ContentBase64.empty())) {
    std::set<std::string> listed;
    // The ID goes in as written and in upper case, and the UDID is raised before its lookup: a
    // profile naming "abc1" covers the device with UDID "ABC1". Device resource IDs are looked up
    // as written.
    for (const auto& id : p.DeviceIDs) {
      listed.insert(id);
      listed.insert(base::ToUpper(id));
    }
    // A tvOS type looks among the IOS devices here, because profileDevicePlatform has no class of
    // its own for it.
    auto it = idx.enabledByClass.find(profileDevicePlatform(p.Type));
    if (it != idx.enabledByClass.end()) {
      for (const auto& d : it->second) {
        bool covered = (!d.ID.empty() && listed.count(d.ID)) || (!d.UDID.empty() && listed.count(base::ToUpper(d.UDID)));
        if (!covered) {
          // Reported once, however many devices are left out. This entry is a fixed code, not a
          // message.
          out.push_back("missing_enabled_devices");
          break;
        }
      }
    }
  }
  return out;
}

// ---- refresh ----

base::Error ProfileHandlers::syncProfilesRemote(const base::Context& ctx) {
  // Profiles created from here on may be missing from Apple's answer.
  base::Time since = base::Time::Now();
  auto acct = eng_.activeAccountRecord();
  std::vector<model::Profile> remote;
  // The free client is still requested, so that its error reaches the caller instead of a sync
  // that seems to have worked.
  if (acct && acct->Mode == model::kModeFree) {
    // Free provisioning lists no profiles: the stored ones stay.
    auto fc = eng_.freeProvisionClient();
    return fc.ok() ? base::Error() : fc.err;
  }
  // App Store Connect comes first, and the portal is tried only when no such client is available.
  // A failed listing ends the sync before the store is touched, so the stored profiles remain.
  if (auto asc = eng_.ascClient(); asc.ok()) {
    auto list = asc.client->ListProfilesWithIncluded(ctx);
    if (!list.ok()) return list.error();
    std::map<std::string, std::string> bundleIDs;
    // Identifiers come with the same reply as included resources of type bundleIds, which saves a
    // request per profile.
    for (const auto& inc : list->Included)
      if (inc.Type == "bundleIds") bundleIDs[inc.ID] = inc.Attrs<apple::BundleIDAttrs>().Identifier;
    for (const auto& res : list->Data) remote.push_back(profileFromASC(res, bundleIDs));
  } else {
    auto portal = eng_.portalOrHybridClient();
    // With neither back end usable, the App Store Connect error is the one reported.
    if (!portal.ok()) return asc.err;
    auto list = portal.client->ListProfiles(ctx);
    if (!list.ok()) return list.error();
    for (const auto& e : *list) remote.push_back(profileFromPortal(e));
  }
  // The merge reads the profiles and bundles inside the change, not from a copy taken before the
  // network calls. Profiles created during those calls are therefore seen and can be kept by the
  // since rule.
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    st.Profiles = mergeProfiles(st.Profiles, std::move(remote), st.Bundles, since);
    return {};
  });
}

// Refreshes bundles, certificates, devices and profiles at the same time and waits for the four of
// them. One failure does not stop the others. If several fail, the error returned is the first in
// the order of the table, whichever came first in time.
base::Error ProfileHandlers::syncSigningResourcesLive(const base::Context& ctx, bool force) {
  using refreshFn = std::function<base::Error(const base::Context&)>;
  const std::pair<const char*, refreshFn> tasks[] = {
      {"bundles", [this](const base::Context& c) { return syncBundlesRemote(eng_, c); }},
      {"certs", [this](const base::Context& c) { return syncCertsRemote(eng_, c); }},
      {"devices", [this](const base::Context& c) { return syncDevicesRemote(eng_, c); }},
      {"profiles", [this](const base::Context& c) { return syncProfilesRemote(c); }}};
  std::mutex mu;
  base::Error errs[4];
  {
    // The jthreads join when this vector leaves the inner block. That has to happen before errs is
    // read, and while the locals captured by reference still exist.
    std::vector<std::jthread> running;
    for (size_t i = 0; i < 4; i++) {
      // i is captured by value because the loop moves on while the thread runs; a reference would
      // let tasks read the wrong row or one past the end.
      running.emplace_back([&, i] {
        const char* key = tasks[i].first;
        auto res = eng_.syncCached(ctx, key, kSigningFreshness, force, tasks[i].second);
        if (!res.ok()) {
          std::lock_guard lock(mu);
          errs[i] = res.error();
        }
      });
    }
  }
  for (const auto& e : errs)
    if (e) return e;
  return {};
}

// ---- routes ----

void ProfileHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/profile-types", this, &ProfileHandlers::handleProfileTypes);
  t.route("GET /api/account/profiles", this, &ProfileHandlers::handleProfileList);
  t.route("POST /api/account/profiles", this, &ProfileHandlers::handleProfileCreate);
  t.route("POST /api/account/profiles/cleanup", this, &ProfileHandlers::handleProfileCleanup);
  t.route("POST /api/account/profiles/ensure", this, &ProfileHandlers::handleProfileEnsure);
  t.route("POST /api/account/profiles/{id}/rebuild", this, &ProfileHandlers::handleProfileRebuild);
  t.route("GET /api/account/profiles/{id}/download", this, &ProfileHandlers::handleProfileDownload);
  t.route("DELETE /api/account/profiles/{id}", this, &ProfileHandlers::handleProfileDelete);
}

namespace {

// Returns the message for the first text that is too long, or "" when the request may go on. The
// pairs hold pointers, so the strings are not copied. Device and certificate IDs share one label
// per list, without a position.
std::string profileRequestTooLong(const profileRequest& req) {
  for (auto [field, value] : {std::pair{"name", &req.Name}, std::pair{"bundle_id_id", &req.BundleIDID},
                              std::pair{"bundle_id", &req.BundleID}, std::pair{"type", &req.Type},
                              std::pair{"platform", &req.Platform}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return msg;
  for (const auto* list : {&req.DeviceIDs, &req.CertificateIDs})
    for (const auto& id : *list)
      if (auto msg = textTooLong(list == &req.DeviceIDs ? "device id" : "certificate id", id); !msg.empty()) return msg;
  return {};
}

}  // namespace

void ProfileHandlers::handleProfileList(net::ResponseWriter& w, net::Request& r) {
  // Demo data has no remote side. Otherwise a false result from the refresh ends the request at
  // once, and the stored list is not written after it.
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, "profiles", kSigningFreshness, "Apple 描述文件同步失败：",
                           [this](const base::Context& ctx) { return syncProfilesRemote(ctx); }))
      return;
  }
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) -> const auto& { return st.Profiles; });
}

base::Result<model::Profile> ProfileHandlers::createProfileForMode(const base::Context& ctx, const net::Request* r,
                                                           const profileRequest& req) {
  return eng_.IsDemo() ? createProfile(req) : createProfileRemote(ctx, r, req);
}

void ProfileHandlers::handleProfileCreate(net::ResponseWriter& w, net::Request& r) {
  profileRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  // Lengths are checked before any work that could reach Apple or the store.
  if (auto msg = profileRequestTooLong(req); !msg.empty()) return writeErr(w, 400, msg);
  auto p = createProfileForMode(r.Ctx, &r, req);
  if (!p.ok()) return writeProfileCreateErr(w, p.error());
  // Dropped after a successful creation, so the next list request does not rely on a sync made
  // before the new profile existed.
  eng_.syncCache.invalidate({"profiles"});
  writeData(w, 200, *p);
}

void ProfileHandlers::handleProfileEnsure(net::ResponseWriter& w, net::Request& r) {
  profileRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (auto msg = profileRequestTooLong(req); !msg.empty()) return writeErr(w, 400, msg);
  if (req.BundleID.empty() && req.BundleIDID.empty()) return writeErr(w, 400, "bundle_id_id or bundle_id is required");
  // Filled in before the search because the type is compared exactly; an empty one would match no
  // profile of the default type.
  if (req.Type.empty()) req.Type = "IOS_APP_STORE";
  // Without this the search could return a profile that has been deleted at Apple, or create a
  // second one beside a profile not yet known here.
  if (!eng_.IsDemo())
    if (auto err = syncSigningResourcesLive(r.Ctx, isForceRefresh(r)))
      return writeAppleErrWithLogs(w, "同步 Apple 签名资源失败：", err, {});
  base::Time now = base::Time::Now();
  // Either bundle reference is enough, but an empty one in the request does not match an empty one
  // in a profile. An unset status counts as active and an unknown expiry as still valid.
  auto usable = findInState<model::Profile>(eng_.Store, &store::State::Profiles, [&](const model::Profile& p) {
    bool bundle = (!req.BundleIDID.empty() && req.BundleIDID == p.BundleIDID) ||
                  (!req.BundleID.empty() && req.BundleID == p.BundleID);
    return bundle && p.Type == req.Type && activeOrUnset(p.Status) && (p.ExpiresAt.IsZero() || p.ExpiresAt.After(now));
  });
  if (usable) {
    json::Object o;
    o["profile"] = valueOf(*usable);
    // Tells the caller that nothing new was made. Repeating the request while the profile stays
    // usable gives this answer again.
    o["created"] = false;
    return writeData(w, 200, json::Value(std::move(o)));
  }
  auto created = createProfileForMode(r.Ctx, &r, req);
  if (!created.ok()) return writeProfileCreateErr(w, created.error());
  eng_.syncCache.invalidate({"profiles"});
  json::Object o;
  o["profile"] = valueOf(*created);
  o["created"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

// Deletes a profile at Apple: App Store Connect when the account has a key,
// else the developer portal; the prefixes name the operation.
base::Error ProfileHandlers::deleteProfileRemote(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                        std::string_view ascPrefix, std::string_view portalPrefix) {
  // A profile made here while no Apple back end answered: Apple never knew it.
  if (isLocalProfileID(id)) return {};
  // asc stays in scope through the else branches, which is how the last one can report its error.
  // On failure the reply has been written here, so callers just return; on success nothing has
  // been written.
  if (auto asc = eng_.ascClient(); asc.ok()) {
    if (auto err = asc.client->DeleteProfile(r.Ctx, id)) {
      writeAppleErrWithLogs(w, ascPrefix, err, {});
      return err;
    }
    return {};
  } else if (auto portal = eng_.portalOrHybridClient(&r); portal.ok()) {
    if (auto err = portal.client->DeleteProfile(r.Ctx, id)) {
      writeAppleErrWithLogs(w, portalPrefix, err, {});
      return err;
    }
    return {};
  } else {
    writeAppleErrWithLogs(w, "", asc.err, {});
    return asc.err;
  }
}

void ProfileHandlers::handleProfileRebuild(net::ResponseWriter& w, net::Request& r) {
  profileRebuildBody body;
  // An empty body shows up as the error "EOF" and is accepted, since the name is optional. Other
  // decoding errors are refused.
  if (auto err = decodeJSON(r, body); err && err.message() != "EOF") return writeErr(w, 400, err.message());
  bool demo = eng_.IsDemo();
  // Forced, because the rebuild works from the stored profile and bundles and then deletes at
  // Apple.
  if (!demo)
    if (auto err = syncSigningResourcesLive(r.Ctx, true))
      return writeAppleErrWithLogs(w, "重建前同步 Apple 签名资源失败：", err, {});
  std::string id = r.PathValue("id");
  // A copy of the state. old points into it and so stays usable for the new request after the
  // profile has been erased from the store.
  auto snap = eng_.Store->Snapshot();
  auto old = std::find_if(snap.Profiles.begin(), snap.Profiles.end(), [&](const model::Profile& p) { return p.ID == id; });
  if (old == snap.Profiles.end()) return writeErr(w, 404, "profile not found");
  std::string identifier = old->BundleID;
  // A profile may know its bundle only by resource ID; the stored bundles then supply the
  // identifier.
  if (identifier.empty() && !old->BundleIDID.empty()) {
    for (const auto& b : snap.Bundles)
      if (b.ID == old->BundleIDID) {
        identifier = b.Identifier;
        break;
      }
  }
  // Checked before the first deletion, so a profile that could not be created again is left in
  // place.
  if (identifier.empty()) return writeErr(w, 400, "profile is missing bundle_id");
  // Apple's copy goes first. If that fails, the error reply is already written and the local
  // profile is kept.
  if (!demo && deleteProfileRemote(w, r, id, "App Store Connect 删除旧描述文件失败：", "Developer Portal 删除旧描述文件失败："))
    return;
  (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.Profiles, [&](const model::Profile& p) { return p.ID == id; });
    return {};
  });
  profileRequest req;
  // The new request takes over name, bundle, type and platform. The device and certificate IDs of
  // the old profile are not passed on.
  req.Name = base::FirstNonEmpty({base::TrimSpace(body.Name), old->Name});
  req.BundleIDID = old->BundleIDID;
  req.BundleID = identifier;
  req.Type = old->Type;
  req.Platform = base::FirstNonEmpty({old->Platform, profilePlatformForType(old->Type)});
  auto created = createProfileForMode(r.Ctx, &r, req);
  // The old profile is gone either way; the list must not serve it again.
  eng_.syncCache.invalidate({"profiles"});
  if (!created.ok()) return writeProfileCreateErr(w, created.error());
  writeData(w, 200, *created);
}

void ProfileHandlers::handleProfileDownload(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  auto p = findInState<model::Profile>(eng_.Store, &store::State::Profiles, [&](const model::Profile& x) { return x.ID == id; });
  if (!p) return writeErr(w, 404, "profile not found");
  std::string content = base::TrimSpaceCopy(p->ContentBase64);
  // Only App Store Connect is asked for missing content. A failed fetch is not reported by itself;
  // content stays empty and the 409 below answers.
  if (content.empty() && !eng_.IsDemo()) {
    if (auto asc = eng_.ascClient(); asc.ok()) {
      if (auto got = asc.client->GetProfile(r.Ctx, id); got.ok()) {
        std::string fetched = base::TrimSpaceCopy(got->Attrs<apple::ProfileAttrs>().ProfileContent);
        if (!fetched.empty()) {
          // Kept in the store as well, so the next download needs no fetch. The result of that
          // change is ignored because this reply can be served from content either way.
          content = fetched;
          (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
            for (auto& x : st.Profiles)
              if (x.ID == id) x.ContentBase64 = fetched;
            return {};
          });
        }
      }
    }
  }
  if (content.empty())
    return writeErr(w, 409, "该描述文件暂无可下载的 .mobileprovision 载荷，请点击同步刷新或在开发者后台重新生成");
  // Decoding comes before the headers: after WriteHeader(200) an error status could no longer be
  // sent.
  auto bytes = base::Base64Decode(content);
  if (!bytes.ok()) return writeErr(w, 500, bytes.error().message());
  if (bytes->empty()) return writeErr(w, 409, "该描述文件的 .mobileprovision 内容为空");
  // "My App" is offered as "My_App.mobileprovision".
  std::string file = base::ReplaceAll(p->Name, " ", "_") + ".mobileprovision";
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(file));
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

void ProfileHandlers::handleProfileDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!eng_.IsDemo()) {
    // Accounts in free mode have no profile listing at Apple, so for them the deletion stays
    // local.
    auto acct = eng_.activeAccountRecord();
    bool free = acct && acct->Mode == model::kModeFree;
    if (!free && deleteProfileRemote(w, r, id, "App Store Connect 删除描述文件失败：", "Developer Portal 删除描述文件失败："))
      return;
  }
  bool removed = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    removed = std::erase_if(st.Profiles, [&](const model::Profile& p) { return p.ID == id; }) > 0;
    // Tells the store that there is nothing to save. The 404 below is reached only because Mutate
    // does not hand this value back as an error.
    return removed ? base::Error() : store::ErrNoStateChange;
  });
  if (err) return writeErr(w, 500, err.message());
  if (!removed) return writeErr(w, 404, "profile not found");
  eng_.syncCache.invalidate({"profiles"});
  json::Object o;
  o["deleted"] = id;
  writeData(w, 200, json::Value(std::move(o)));
}

// ---- cleanup ----

preloadedASCResources ProfileHandlers::preloadCleanupResources(const base::Context& ctx, bool devicesToo) {
  preloadedASCResources pre;
  auto asc = eng_.ascClient();
  if (!asc.ok()) return pre;
  const apple::ASC& api = *asc.client;
  // A failed list leaves its vector empty and is not reported. For devices the flag keeps "not
  // loaded" apart from "loaded, and there are none".
  auto load = [&](std::string_view target, std::vector<apple::ASCResource>& into, bool* loaded) {
    auto got = api.DoListAll(ctx, target);
    if (!got.ok()) return;
    into = std::move(got->Data);
    if (loaded) *loaded = true;
  };
  {
    // Each thread fills its own members of pre, so no lock is needed. The enclosing block joins
    // them before pre is returned.
    std::jthread bundles([&] { load("/v1/bundleIds?limit=200", pre.bundles, nullptr); });
    std::jthread certs([&] { load("/v1/certificates?limit=200", pre.certs, nullptr); });
    // Declared in the same block as the other two threads, so that it is joined there as well if
    // it was started.
    std::optional<std::jthread> devices;
    if (devicesToo) devices.emplace([&] { load("/v1/devices?limit=200", pre.devices, &pre.devicesLoaded); });
  }
  return pre;
}

void ProfileHandlers::handleProfileCleanup(net::ResponseWriter& w, net::Request& r) {
  profileCleanupBody body;
  if (decodeJSON(r, body)) body = profileCleanupBody{};
  bool demo = eng_.IsDemo();
  if (!demo)
    if (auto err = syncSigningResourcesLive(r.Ctx, true))
      return writeAppleErrWithLogs(w, "清理前同步 Apple 签名资源失败：", err, {});
  auto snap = eng_.Store->Snapshot();
  // Built from the same snapshot that is walked below, so profiles are judged against the bundles,
  // certificates and devices of one moment.
  auto index = newProfileProblemIndex(base::Time::Now(), snap);
  json::Array issues;
  std::set<std::string> ids;
  std::vector<model::Profile> candidates;
  for (const auto& p : snap.Profiles) {
    auto problems = profileProblemsIndexed(index, demo, p);
    if (problems.empty()) continue;
    json::Object issue;
    issue["id"] = p.ID;
    issue["name"] = p.Name;
    issue["bundle_id"] = p.BundleID;
    issue["type"] = p.Type;
    issue["problems"] = valueOf(problems);
    issues.emplace_back(std::move(issue));
    ids.insert(p.ID);
    // A profile whose bundle ID is no longer registered is removed but not rebuilt.
    if (index.bundleIdentifiers.count(p.BundleID)) candidates.push_back(p);
  }
  json::Object out;
  out["dry_run"] = body.DryRun;
  out["checked"] = json::Value(static_cast<int64_t>(snap.Profiles.size()));
  // Answers with the same members as a full cleanup, the last three as empty lists, so clients
  // read one shape.
  if (body.DryRun || issues.empty()) {
    out["issues"] = json::Value(std::move(issues));
    out["removed"] = json::Value(json::Array{});
    out["rebuilt"] = json::Value(json::Array{});
    out["errors"] = json::Value(json::Array{});
    return writeData(w, 200, json::Value(std::move(out)));
  }
  out["issues"] = json::Value(std::move(issues));
  std::vector<std::string> errors;
  // Failures are collected for the reply and do not stop the run.
  if (!demo) deleteProfilesRemote(r, ids, errors);
  std::vector<std::string> removed;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Read from the live state, not from the snapshot: a profile that disappeared in the meantime
    // is not reported as removed.
    for (const auto& p : st.Profiles)
      if (ids.count(p.ID)) removed.push_back(p.ID);
    std::erase_if(st.Profiles, [&](const model::Profile& p) { return ids.count(p.ID) > 0; });
    return {};
  });
  // A change that was not saved removed nothing here.
  if (err) return writeStoreErr(w, eng_.Store, err);
  std::vector<model::Profile> rebuilt;
  // Comes after the deletions were saved. It may add its own failures to errors.
  if (body.Rebuild) rebuildCleanupCandidates(r.Ctx, demo, snap, candidates, rebuilt, errors);
  out["dry_run"] = false;
  out["removed"] = valueOf(removed);
  out["rebuilt"] = valueOf(rebuilt);
  out["errors"] = valueOf(errors);
  eng_.syncCache.invalidate({"profiles"});
  writeData(w, 200, json::Value(std::move(out)));
}

void ProfileHandlers::deleteProfilesRemote(net::Request& r, const std::set<std::string>& ids, std::vector<std::string>& errors) {
  // Called after each deletion; a success carries no error and adds nothing.
  auto report = [&](const std::string& id, const base::Error& err) {
    if (err) errors.push_back(id + ": " + err.message());
  };
  if (auto asc = eng_.ascClient(); asc.ok()) {
    for (const auto& id : ids) report(id, asc.client->DeleteProfile(r.Ctx, id));
  } else if (auto portal = eng_.portalOrHybridClient(&r); portal.ok()) {
    for (const auto& id : ids) report(id, portal.client->DeleteProfile(r.Ctx, id));
  }
}

void ProfileHandlers::rebuildCleanupCandidates(const base::Context& ctx, bool demo, const store::State& snap,
                                      const std::vector<model::Profile>& candidates,
                                      std::vector<model::Profile>& rebuilt, std::vector<std::string>& errors) {
  std::optional<preloadedASCResources> pre;
  // Lists are loaded ahead only when creation will go through App Store Connect, that is, without
  // a portal client. pre being set is also what selects that path in the loop below.
  if (!demo && !candidates.empty() && !eng_.portalClient().ok() && eng_.ascClient().ok()) {
    // One candidate with a device list is enough to need the devices; for store types alone that
    // request is saved.
    bool devicesToo = std::any_of(candidates.begin(), candidates.end(), [](const model::Profile& p) {
      std::string t = base::ToUpper(p.Type);
      return base::Contains(t, "DEVELOPMENT") || base::Contains(t, "ADHOC");
    });
    pre = preloadCleanupResources(ctx, devicesToo);
  }
  for (const auto& old : candidates) {
    profileRequest req;
    req.Name = old.Name;
    req.BundleIDID = old.BundleIDID;
    req.BundleID = old.BundleID;
    req.Type = old.Type;
    req.Platform = old.Platform;
    // Result needs a value to start with; one of the three branches below replaces it.
    base::Result<model::Profile> made = base::Error::New("not created");
    if (demo) {
      made = createProfile(req);
    } else if (pre) {
      // The identifier serves as the name when no stored bundle matches by resource ID or
      // identifier.
      std::string bundleName = old.BundleID;
      for (const auto& b : snap.Bundles)
        if (b.ID == old.BundleIDID || (!old.BundleID.empty() && b.Identifier == old.BundleID)) {
          bundleName = b.Name;
          break;
        }
      made = createProfileRemoteASCWithResources(ctx, old.BundleID, bundleName, &*pre, req, snap);
    } else {
      made = createProfileRemote(ctx, nullptr, req);
    }
    // A failed profile adds a line under its old name and the loop goes on, so one failure does
    // not cost the remaining candidates their rebuild.
    if (made.ok()) rebuilt.push_back(std::move(*made));
    else errors.push_back(old.Name + ": " + made.error().message());
  }
}

}  // namespace vellumar::engine
