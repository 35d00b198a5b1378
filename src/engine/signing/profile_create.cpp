// Making provisioning profiles: at Apple through free provisioning, the
// developer portal or App Store Connect (each choosing its certificates and
// devices from that service's lists), and on this machine in demo mode with
// an unsigned property-list payload.
#include <algorithm>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/freesign.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/signing/certs.h"
#include "engine/core/envelope.h"
#include "engine/signing/profile_types.h"
#include "engine/signing/profiles.h"
#include "engine/core/remote_time.h"
#include "engine/signing/signing_services.h"
#include "profile/service.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(profileRequest);

namespace {

// 604800 seconds is 7 × 24 × 3600, that is seven days. It is used only when the free service's
// reply carries no expiry date.
constexpr auto kFreeProfileLifetime = std::chrono::seconds(604800);

// A substring test that ignores case: "IOS_APP_DEVELOPMENT" passes, "IOS_APP_STORE" does not. The
// answer gates free accounts, picks the certificate family in each selection below and sets
// get-task-allow in the local payload.
bool isDevelopmentType(std::string_view type) { return base::Contains(base::ToUpper(type), "DEVELOPMENT"); }

// Whether a device of the given platform text belongs to a profile whose
// devices are of class c (a device without platform is an iOS one).
bool deviceFitsClass(std::string_view platform, std::string_view c) {
  // Blank text is settled first, so a device without platform fits every class except macOS and
  // devicePlatform is not asked about it.
  if (base::IsBlank(platform)) return c != model::kPlatformMacOS;
  return devicePlatform(platform) == c;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Result<std::string> newProfileUUID() {
  auto u = base::NewUUID();
  if (!u.ok()) return u.error();
  return base::ToUpper(*u);
}

// The bundle identifier and name a request names: its bundle_id, replaced
// by every stored bundle that matches by id or identifier (the last wins).
std::pair<std::string, std::string> requestedBundle(const store::State& snap, const profileRequest& req) {
  // Both start as the request's bundle_id, so an identifier the store does not know still goes
  // through, with itself as the name. A request with only a bundle_id_id that matches nothing
  // leaves the identifier empty, which the callers report as "bundle identifier not found".
  std::string identifier = req.BundleID, name = req.BundleID;
  for (const auto& b : snap.Bundles) {
    if (b.ID == req.BundleIDID || (!req.BundleID.empty() && b.Identifier == req.BundleID)) {
      identifier = b.Identifier;
      name = b.Name;
    }
  }
  return {identifier, name};
}

// The request's bundle_id_id, else the id of the last stored bundle with
// exactly this identifier.
std::string bundleRecordID(const store::State& snap, const profileRequest& req, std::string_view identifier) {
  // An id from the request is returned as given, without a lookup. With no id and no match the
  // result is empty, and the profile is saved without a bundle record id.
  if (!req.BundleIDID.empty()) return req.BundleIDID;
  std::string id;
  for (const auto& b : snap.Bundles)
    if (b.Identifier == identifier) id = b.ID;
  return id;
}

// Name, id and UUID fallbacks shared by every path.
struct profileIdentity {
  // The remote paths use these two only where the service's reply gives no id or UUID of its own;
  // the local path uses both directly.
  std::string localID, uuid;
};
// Fails as a whole if either generator fails, so a caller that gets a value has both parts.
base::Result<profileIdentity> newProfileIdentity() {
  auto id = base::NewLocalID("profile");
  if (!id.ok()) return id.error();
  auto uuid = newProfileUUID();
  if (!uuid.ok()) return uuid.error();
  return profileIdentity{*id, *uuid};
}

}  // namespace

// ---- shared steps ----

base::Error ProfileHandlers::appendProfile(const model::Profile& p) {
  // The last step of all four creation paths, so a profile reaches the store only after everything
  // before it succeeded. The lambda holds p by reference and must therefore run before Mutate
  // returns.
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    st.Profiles.push_back(p);
    return {};
  });
}

// Maps creation errors to a status: 401 without a login, 403 for a type a free account can't have,
// 400 for the rest. The 403 depends on createProfileFree passing errFreeUnsupported itself to
// Wrapf; an error made from text alone would end up as 400.
void ProfileHandlers::writeProfileCreateErr(net::ResponseWriter& w, const base::Error& err) {
  int status = 400;
  // A profile that could not be saved is the engine's failure, not the request's.
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, eng_.Store, err);
  if (base::Is(err, errNotLoggedIn)) status = 401;
  else if (base::Is(err, errFreeUnsupported)) status = 403;
  writeErrCodeWithLogs(w, status, "", err.message(), {});
}

// ---- live creation ----

base::Result<model::Profile> ProfileHandlers::createProfileRemote(const base::Context& ctx, const net::Request* r,
                                                          profileRequest req) {
  // Picks the service for a live request. The bundle is resolved from the local store first,
  // because every service below is asked by identifier and the stored name goes into default
  // profile names.
  if (req.BundleIDID.empty() && req.BundleID.empty()) return base::Error::New("bundle_id_id or bundle_id is required");
  auto acct = eng_.activeAccountRecord();
  // There may be no active account record; that counts as not free and goes on to the App Store
  // Connect and portal choice.
  bool free = acct && acct->Mode == model::kModeFree;
  // The default follows the account, since createProfileFree refuses anything but a development
  // type.
  if (req.Type.empty()) req.Type = free ? "IOS_APP_DEVELOPMENT" : "IOS_APP_STORE";
  // One snapshot serves the whole request, so the bundle's name and its record id are read from
  // the same state even if the store changes during the remote calls.
  auto snap = eng_.Store->Snapshot();
  auto [identifier, bundleName] = requestedBundle(snap, req);
  if (identifier.empty()) return base::Error::New("bundle identifier not found");
  // Free accounts branch off before any App Store Connect client is looked for, so they don't
  // reach the other two services.
  if (free) return createProfileFree(ctx, r, *acct, req, identifier, bundleName);
  auto asc = eng_.ascClient();
  // The portal is tried only when no App Store Connect client can be had. If the portal is
  // unavailable too, control falls through to the call below, which asks for the client again and
  // returns that error, so the caller sees the App Store Connect reason rather than the portal's.
  if (!asc.ok()) {
    if (auto portal = eng_.portalOrHybridClient(r); portal.ok())
      return createProfilePortal(ctx, *portal.client, req, identifier, bundleName, snap);
  }
  return createProfileRemoteASCWithResources(ctx, identifier, bundleName, nullptr, req, snap);
}

base::Result<model::Profile> ProfileHandlers::createProfileFree(const base::Context& ctx, const net::Request* r,
                                                        const model::Account& acct, const profileRequest& req,
                                                        const std::string& identifier, const std::string& bundleName) {
  // Checked before the client is made, so an unsupported type costs no network call.
  if (!isDevelopmentType(req.Type))
    return base::Wrapf("{}: 免费个人账号仅支持创建 7 天有效的开发描述文件（IOS_APP_DEVELOPMENT），不支持 {}",
                       errFreeUnsupported, req.Type);
  auto fc = eng_.freeProvisionClient(r);
  if (!fc.ok()) return fc.err;
  // Asks for the team's profile for this identifier by team and bundle alone. The device and
  // certificate ids of the request are not part of the call.
  auto got = fc.client->DownloadTeamProvisioningProfile(ctx, acct.TeamID, identifier);
  if (!got.ok()) return got.error();
  auto fresh = newProfileIdentity();
  if (!fresh.ok()) return fresh.error();
  base::Time now = base::Time::Now();
  model::Profile p;
  // The service's own id comes first and the local one only fills a gap; the UUID below follows
  // the same order. For the name, the request wins over the service.
  p.ID = base::FirstNonEmpty({got->ProfileID, fresh->localID});
  p.Name = base::FirstNonEmpty({req.Name, got->Name, bundleName + " Development"});
  p.BundleIDID = req.BundleIDID;
  p.BundleID = identifier;
  p.Type = req.Type;
  p.Platform = base::FirstNonEmpty({req.Platform, profilePlatformForType(req.Type)});
  p.Status = model::kProfileStatusActive;
  p.UUID = base::FirstNonEmpty({got->UUID, fresh->uuid});
  // A zero time means the reply had no expiry; the profile is then taken to run seven days from
  // now.
  p.ExpiresAt = got->ExpiresAt.IsZero() ? now.Add(kFreeProfileLifetime) : got->ExpiresAt;
  p.CreatedAt = now;
  // Records what the request named; these ids were not sent to the service.
  p.DeviceIDs = req.DeviceIDs;
  // EncodedConfig is encoded here because the store keeps profile content as Base64 text.
  p.ContentBase64 = base::Base64Encode(got->EncodedConfig);
  if (auto err = appendProfile(p)) return err;
  return p;
}

namespace {

// The portal certificates that may sign a profile of the type: every
// development one for a development profile, else the first distribution one.
std::vector<std::string> portalProfileCerts(const std::vector<json::Object>& certs, std::string_view type) {
  bool dev = isDevelopmentType(type);
  std::vector<std::string> out;
  for (const auto& c : certs) {
    // Joins both type fields in upper case so that one search covers either. A certificate whose
    // text lacks "DEVELOP" counts as a distribution one.
    std::string t = base::ToUpper(anyString(c, "certificateType") + " " + anyString(c, "types"));
    // Push, pass and Apple Pay certificates serve other purposes than app signing. Without this
    // line a type such as "PASS_TYPE_ID" would lack "DEVELOP" and be picked as the distribution
    // certificate.
    if (base::Contains(t, "PUSH") || base::Contains(t, "PASS") || base::Contains(t, "APPLE_PAY")) continue;
    if (dev != base::Contains(t, "DEVELOP")) continue;
    std::string id = base::FirstNonEmpty({anyString(c, "certificateId"), anyString(c, "id"), anyString(c, "serialNumber")});
    if (id.empty()) continue;
    out.push_back(id);
    // A distribution profile takes one certificate, so the first usable entry in the portal's
    // order ends the search.
    if (!dev) break;
  }
  return out;
}

// Picks the portal ids of enabled devices that fit the type's device class. An empty wanted list
// means all of them.
std::vector<std::string> portalProfileDevices(const std::vector<json::Object>& devices, std::string_view type,
                                              const std::vector<std::string>& wanted) {
  std::string c = profileDevicePlatform(type);
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (base::EqualFold(anyString(d, "status"), "DISABLED")) continue;
    if (!deviceFitsClass(base::FirstNonEmpty({anyString(d, "devicePlatform"), anyString(d, "platform")}), c)) continue;
    std::string id = base::FirstNonEmpty({anyString(d, "deviceId"), anyString(d, "id")});
    std::string udid = base::FirstNonEmpty({anyString(d, "deviceNumber"), anyString(d, "udid")});
    // The request may name a device by portal id or by UDID, but the result always holds portal
    // ids. With wanted {"U1"}, a device with deviceId "D7" and deviceNumber "U1" yields "D7".
    if (!wanted.empty() && !contains(wanted, id) && !contains(wanted, udid)) continue;
    if (base::IsBlank(id)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace

// Collects the three ids the portal needs (app id, certificates, devices), creates the profile,
// then makes sure its content is in hand before storing anything.
base::Result<model::Profile> ProfileHandlers::createProfilePortal(const base::Context& ctx, apple::Portal& portal,
                                                          const profileRequest& req, const std::string& identifier,
                                                          const std::string& bundleName, const store::State& snap) {
  auto appIDs = portal.ListBundleIDs(ctx);
  if (!appIDs.ok()) return appIDs.error();
  // The match ignores case, and the loop runs to the end, so the last matching app id is used.
  std::string appIDID;
  for (const auto& a : *appIDs)
    if (base::EqualFold(anyString(a, "identifier"), identifier))
      appIDID = base::FirstNonEmpty({anyString(a, "appIdId"), anyString(a, "id")});
  if (appIDID.empty())
    return base::Errorf("Portal 中未找到 Bundle ID {}，请先在开发者后台创建 App ID", identifier);

  auto certList = portal.ListCertificates(ctx);
  // A failed certificate list is treated as an empty one and so ends in the missing-certificate
  // error below.
  auto certs = portalProfileCerts(certList.ok() ? *certList : std::vector<json::Object>{}, req.Type);
  if (certs.empty()) return base::Errorf("Portal 中未找到适用于 {} 的签名证书，请先申请证书", req.Type);

  std::vector<std::string> devices;
  if (profileNeedsDevices(req.Type)) {
    auto list = portal.ListDevices(ctx);
    // A failed device list leaves devices empty and creation goes on. The request's own device ids
    // are then recorded further down.
    if (list.ok()) devices = portalProfileDevices(*list, req.Type, req.DeviceIDs);
  }
  std::string name = base::FirstNonEmpty({req.Name, bundleName + " " + profileTypeTitle(req.Type)});
  auto reply = portal.CreateProfile(ctx, name, appIDID, req.Type, devices, certs);
  if (!reply.ok()) return reply.error();

  std::string id = base::FirstNonEmpty({anyString(*reply, "provisioningProfileId"), anyString(*reply, "id")});
  // The id may sit at the top level or inside a nested provisioningProfile object. The top-level
  // one keeps precedence, since FirstNonEmpty sees it first.
  if (auto it = reply->find("provisioningProfile"); it != reply->end())
    if (const json::Object* inner = it->second.asObject())
      id = base::FirstNonEmpty({id, anyString(*inner, "provisioningProfileId"), anyString(*inner, "id")});
  std::string content = apple::ProfileContent(*reply);
  // Some replies carry only an id; the content is then fetched with a second request. If that
  // yields nothing either, the call fails with the portal's message and no profile is stored.
  if (content.empty() && !base::IsBlank(id)) {
    if (auto raw = portal.DownloadProfile(ctx, id); raw.ok()) content = *raw;
  }
  if (content.empty()) return base::Errorf("Portal 创建描述文件失败：{}", apple::portalMessage(*reply));

  auto fresh = newProfileIdentity();
  if (!fresh.ok()) return fresh.error();
  base::Time now = base::Time::Now();
  model::Profile p;
  p.ID = base::FirstNonEmpty({id, fresh->localID});
  p.Name = name;
  p.BundleIDID = bundleRecordID(snap, req, identifier);
  p.BundleID = identifier;
  p.Type = req.Type;
  p.Platform = base::FirstNonEmpty({req.Platform, profilePlatformForType(req.Type)});
  p.Status = model::kProfileStatusActive;
  p.UUID = base::FirstNonEmpty({anyString(*reply, "uuid"), anyString(*reply, "provisioningProfileUuid"), fresh->uuid});
  // The expiry is reckoned as one year from now, not read from the reply.
  p.ExpiresAt = now.AddDate(1, 0, 0);
  p.CreatedAt = now;
  p.DeviceIDs = devices;
  // With no device selected for a type that needs them, the record keeps the ids the request asked
  // for.
  if (devices.empty() && profileNeedsDevices(req.Type)) p.DeviceIDs = req.DeviceIDs;
  p.CertificateIDs = certs;
  p.ContentBase64 = base::Base64Encode(content);
  if (auto err = appendProfile(p)) return err;
  return p;
}

namespace {

// App Store Connect certificates for a profile: the requested ones that are
// usable, else the automatic choice.
std::vector<std::string> ascProfileCerts(const std::vector<apple::ASCResource>& certs, std::string_view type,
                                         const std::vector<std::string>& requested, base::Time now) {
  // An empty set means no list of certificate types is known for this profile type. Requested
  // certificates are then not checked by type, and the automatic choice falls back to keywords.
  auto compatible = compatibleCertTypesForProfile(type);
  bool dev = isDevelopmentType(type);
  auto expiry = [](const apple::ASCResource& c) {
    return parseRemoteTime(c.Attrs<apple::CertificateAttrs>().ExpirationDate);
  };
  // A certificate without a readable date has a zero time and counts as not expired.
  auto expired = [&](const apple::ASCResource& c) {
    auto t = expiry(c);
    return !t.IsZero() && t.Before(now);
  };
  auto certType = [](const apple::ASCResource& c) {
    return base::ToUpper(base::TrimSpace(c.Attrs<apple::CertificateAttrs>().CertificateType));
  };
  std::vector<std::string> out;
  // Keeps the request's order and silently drops ids that are unknown, expired or of an
  // incompatible type. If "A" is expired and "B" is good, the result is "B" alone; only when
  // nothing survives does the automatic choice below run.
  for (const auto& id : requested) {
    auto it = std::find_if(certs.begin(), certs.end(), [&](const apple::ASCResource& c) { return c.ID == id; });
    if (it == certs.end() || expired(*it)) continue;
    std::string ct = certType(*it);
    if (!compatible.empty() && !ct.empty() && !compatible.count(ct)) continue;
    out.push_back(id);
  }
  if (!out.empty()) return out;
  // Points into certs, which outlives this function's use of it; no copy is made until the id is
  // pushed at the end.
  const apple::ASCResource* held = nullptr;
  for (const auto& c : certs) {
    if (expired(c)) continue;
    std::string ct = certType(c);
    bool eligible;
    if (!compatible.empty()) {
      eligible = ct.empty() || compatible.count(ct);
    } else {
      // DEVELOPER_ID has to be ruled out by name: "DEVELOPER_ID_APPLICATION" contains "DEVELOP"
      // and would otherwise pass as a development certificate.
      eligible = !base::Contains(ct, "PUSH") && !base::Contains(ct, "DEVELOPER_ID") &&
                 dev == base::Contains(ct, "DEVELOP");
    }
    if (!eligible) continue;
    // Development profiles take every eligible certificate; distribution ones take a single
    // certificate, the one that expires last.
    if (dev) {
      out.push_back(c.ID);
    } else if (!held) {
      held = &c;
    } else {
      auto t = expiry(c);
      // On equal dates the earlier entry stays. A held certificate without a date has a zero
      // expiry, so any dated one replaces it, while an undated one never replaces the held one.
      if (!t.IsZero() && t.After(expiry(*held))) held = &c;
    }
  }
  if (held) out.push_back(held->ID);
  return out;
}

// Works like portalProfileDevices, with typed attributes: a wanted entry may be a resource id or a
// UDID, and the result holds resource ids, which is what the create call takes.
std::vector<std::string> ascProfileDevices(const std::vector<apple::ASCResource>& devices, std::string_view type,
                                           const std::vector<std::string>& wanted) {
  std::string c = profileDevicePlatform(type);
  std::vector<std::string> out;
  for (const auto& d : devices) {
    auto a = d.Attrs<apple::DeviceAttrs>();
    if (base::EqualFold(a.Status, "DISABLED")) continue;
    if (!deviceFitsClass(a.Platform, c)) continue;
    if (!wanted.empty() && !contains(wanted, d.ID) && !contains(wanted, a.UDID)) continue;
    out.push_back(d.ID);
  }
  return out;
}

}  // namespace

// Looks up bundle, certificates and devices, creates the profile and stores the reply's values. A
// caller that already holds the lists can hand them over in pre; nullptr means fetch them all.
// Unlike the portal path, a failed list ends the call with that error.
base::Result<model::Profile> ProfileHandlers::createProfileRemoteASCWithResources(const base::Context& ctx,
                                                                          const std::string& identifier,
                                                                          const std::string& bundleName,
                                                                          const preloadedASCResources* pre,
                                                                          const profileRequest& req,
                                                                          const store::State& snap) {
  auto asc = eng_.ascClient();
  if (!asc.ok()) return asc.err;
  const apple::ASC& api = *asc.client;
  // Returns a copy of a preloaded list, so pre stays untouched, and fetches otherwise. An empty
  // preloaded list counts as not loaded and is fetched again.
  auto listOr = [&](const std::vector<apple::ASCResource>* preloaded,
                    std::string_view target) -> base::Result<std::vector<apple::ASCResource>> {
    if (preloaded && !preloaded->empty()) return *preloaded;
    auto got = api.DoListAll(ctx, target);
    if (!got.ok()) return got.error();
    return std::move(got->Data);
  };

  auto bundles = listOr(pre ? &pre->bundles : nullptr, "/v1/bundleIds?limit=200");
  if (!bundles.ok()) return bundles.error();
  std::string bundleResID;
  for (const auto& b : *bundles)
    if (base::EqualFold(b.Attrs<apple::BundleIDAttrs>().Identifier, identifier)) {
      // The create call needs the service's resource id, not the identifier text. The first match
      // wins.
      bundleResID = b.ID;
      break;
    }
  if (bundleResID.empty()) return base::Errorf("App Store Connect 中未找到 Bundle ID {}", identifier);

  auto certList = listOr(pre ? &pre->certs : nullptr, "/v1/certificates?limit=200");
  if (!certList.ok()) return certList.error();
  // One instant serves the expiry filter, the default expiry and CreatedAt, so the three agree.
  base::Time now = base::Time::Now();
  auto certs = ascProfileCerts(*certList, req.Type, req.CertificateIDs, now);
  if (certs.empty()) return base::Errorf("App Store Connect 中未找到适用于 {} 的签名证书", req.Type);

  std::vector<std::string> devices;
  if (profileNeedsDevices(req.Type)) {
    std::vector<apple::ASCResource> list;
    // Here a flag decides instead of emptiness: an account may truly have no devices, and a loaded
    // empty list must not trigger another fetch.
    if (pre && pre->devicesLoaded) {
      list = pre->devices;
    } else {
      auto got = api.DoListAll(ctx, "/v1/devices?limit=200");
      if (!got.ok()) return got.error();
      list = std::move(got->Data);
    }
    devices = ascProfileDevices(list, req.Type, req.DeviceIDs);
  }
  std::string name = base::FirstNonEmpty({req.Name, bundleName + " " + profileTypeTitle(req.Type)});
  auto created = api.CreateProfile(ctx, name, req.Type, bundleResID, certs, devices);
  if (!created.ok()) return created.error();

  auto fresh = newProfileIdentity();
  if (!fresh.ok()) return fresh.error();
  model::Profile p;
  auto made = created->Attrs<apple::ProfileAttrs>();
  // Stored as received, because the App Store Connect API already delivers profileContent in
  // Base64. Encoding it again, as the other remote paths do with raw bytes, would spoil it.
  p.ContentBase64 = made.ProfileContent;
  p.ExpiresAt = parseRemoteTime(made.ExpirationDate);
  if (p.ExpiresAt.IsZero()) p.ExpiresAt = now.AddDate(1, 0, 0);
  // Set before Platform, which is derived from p.Type when neither the reply nor the request names
  // a platform.
  p.Type = base::FirstNonEmpty({made.ProfileType, req.Type});
  p.ID = base::FirstNonEmpty({created->ID, fresh->localID});
  p.Name = base::FirstNonEmpty({made.Name, name});
  p.Platform = base::FirstNonEmpty({made.Platform, req.Platform, profilePlatformForType(p.Type)});
  p.Status = base::FirstNonEmpty({made.ProfileState, model::kProfileStatusActive});
  p.UUID = base::FirstNonEmpty({made.UUID, fresh->uuid});
  p.BundleIDID = bundleRecordID(snap, req, identifier);
  p.BundleID = identifier;
  p.CreatedAt = now;
  p.DeviceIDs = devices;
  p.CertificateIDs = certs;
  if (auto err = appendProfile(p)) return err;
  return p;
}

// ---- local creation (demo mode) ----

namespace {

// Gives UDIDs rather than record ids, because they go into the payload's ProvisionedDevices. Ids
// from the request are used as they are, but a type that needs no devices gets none even if the
// request lists some.
std::vector<std::string> localProfileDevices(const store::State& snap, const profileRequest& req,
                                             std::string_view type) {
  if (!profileNeedsDevices(type)) return {};
  if (!req.DeviceIDs.empty()) return req.DeviceIDs;
  std::string c = profileDevicePlatform(type);
  std::vector<std::string> out;
  for (const auto& d : snap.Devices) {
    if (!d.Enabled || base::EqualFold(d.Status, "DISABLED")) continue;
    // A stored device without platform is accepted for every class here, macOS included, which
    // differs from deviceFitsClass.
    if (!d.Platform.empty() && devicePlatform(d.Platform) != c) continue;
    out.push_back(d.UDID);
  }
  return out;
}

// Certificates named in the request are returned without any check. Otherwise usable stored ones
// are matched by type: all matches for development, the first for distribution.
std::vector<std::string> localProfileCerts(const store::State& snap, const profileRequest& req,
                                           std::string_view type, std::string_view platform, base::Time now) {
  if (!req.CertificateIDs.empty()) return req.CertificateIDs;
  auto compatible = compatibleCertTypesForProfile(type);
  bool dev = isDevelopmentType(type);
  std::vector<std::string> out;
  std::string fallback;
  for (const auto& c : snap.Certificates) {
    if (c.Status == model::kCertStatusRevoked) continue;
    if (!c.ExpiresAt.IsZero() && c.ExpiresAt.Before(now)) continue;
    if (c.Platform != platform && c.Platform != model::kPlatformUniversal) continue;
    std::string ct = base::ToUpper(base::TrimSpace(c.Type));
    if (base::Contains(ct, "PUSH")) continue;
    // Remembers the first certificate that passed the status, date, platform and push tests,
    // whatever its type. It is used only if no certificate matches the profile type.
    if (fallback.empty()) fallback = c.ID;
    // The keyword test applies only if no type list is known or the certificate has no type;
    // otherwise membership in the list decides. A blank type lacks "DEVELOP", so the keyword test
    // takes it for distribution and not for development.
    bool taken = ((compatible.empty() || ct.empty()) && base::Contains(ct, "DEVELOP") == dev) ||
                 compatible.count(ct) > 0;
    if (!taken) continue;
    out.push_back(c.ID);
    if (!dev) break;
  }
  if (out.empty() && !fallback.empty()) out.push_back(fallback);
  return out;
}

}  // namespace

// Builds the whole profile from the store, with no remote call. The request is copied so that the
// default type can be filled in.
base::Result<model::Profile> ProfileHandlers::createProfile(const profileRequest& reqIn) {
  profileRequest req = reqIn;
  if (req.BundleIDID.empty() && req.BundleID.empty()) return base::Error::New("bundle_id_id or bundle_id is required");
  if (req.Type.empty()) req.Type = "IOS_APP_STORE";
  std::string platform = base::FirstNonEmpty({req.Platform, profilePlatformForType(req.Type)});
  auto snap = eng_.Store->Snapshot();
  auto [identifier, bundleName] = requestedBundle(snap, req);
  if (identifier.empty()) return base::Error::New("bundle identifier not found");
  base::Time now = base::Time::Now();
  auto devices = localProfileDevices(snap, req, req.Type);
  auto certs = localProfileCerts(snap, req, req.Type, platform, now);
  // Collects the certificate bytes to embed, in the order of certs. Entries without a stored P12,
  // or whose P12 yields no certificate, are left out, so CertificateIDs can name more certificates
  // than the payload holds.
  std::vector<std::string> ders;
  for (const auto& id : certs)
    for (const auto& c : snap.Certificates) {
      if (c.ID != id || c.P12Base64.empty()) continue;
      if (auto cert = certFromStoredP12(c)) ders.push_back(cert.DER());
    }
  auto fresh = newProfileIdentity();
  if (!fresh.ok()) return fresh.error();
  model::Profile p;
  p.ID = fresh->localID;
  p.Name = base::FirstNonEmpty({req.Name, bundleName + " " + profileTypeTitle(req.Type)});
  p.BundleIDID = bundleRecordID(snap, req, identifier);
  p.BundleID = identifier;
  p.Type = req.Type;
  p.Platform = platform;
  p.Status = model::kProfileStatusActive;
  p.UUID = fresh->uuid;
  p.ExpiresAt = now.AddDate(1, 0, 0);
  p.CreatedAt = now;
  p.DeviceIDs = devices;
  p.CertificateIDs = certs;
  // Runs after the fields above are set, because the payload repeats the record's UUID, name, type
  // and expiry and the two must agree.
  p.ContentBase64 = base::Base64Encode(
      buildProfilePayload(p.UUID, p.Name, identifier, p.Type, platform, p.ExpiresAt, devices, ders));
  if (auto err = appendProfile(p)) return err;
  return p;
}

// ---- payload ----

namespace {

// Property lists write dates in UTC with a closing Z, so the time is converted first. Zero padding
// matters: month 3 must appear as "03".
std::string plistDate(base::Time t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

// Writes the property list as text. With now passed in and a non-empty UUID, the same arguments
// give the same output. Text from the caller goes through EscapeXML, since a name with "&" or "<"
// would otherwise break the document.
std::string buildProfilePayload(std::string_view uuidIn, std::string_view name, std::string_view bundleID,
                                std::string_view type, std::string_view platform, base::Time expires,
                                const std::vector<std::string>& devices, const std::vector<std::string>& certDERs,
                                base::Time now) {
  std::string uuid(uuidIn);
  if (uuid.empty()) {
    auto fresh = newProfileUUID();
    if (fresh.ok()) uuid = *fresh;
  }
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  x += "<plist version=\"1.0\">\n<dict>\n";
  x += "  <key>AppIDName</key><string>" + profile::EscapeXML(name) + "</string>\n";
  // The same prefix appears in application-identifier and TeamIdentifier below. The three must
  // change together, or the profile would contradict itself.
  x += "  <key>ApplicationIdentifierPrefix</key><array><string>A1B2C3D4E5</string></array>\n";
  x += "  <key>CreationDate</key><date>" + plistDate(now) + "</date>\n";
  x += "  <key>Platform</key><array><string>" + profile::EscapeXML(platform) + "</string></array>\n";
  x += "  <key>DeveloperCertificates</key><array>\n";
  for (const auto& der : certDERs)
    if (!der.empty()) x += "    <data>" + base::Base64Encode(der) + "</data>\n";
  x += "  </array>\n";
  x += "  <key>Entitlements</key>\n  <dict>\n";
  x += "    <key>application-identifier</key><string>A1B2C3D4E5." + profile::EscapeXML(bundleID) + "</string>\n";
  // The entitlement that lets a debugger attach: true for development types, false for
  // distribution.
  x += std::string("    <key>get-task-allow</key>") + (isDevelopmentType(type) ? "<true/>" : "<false/>") + "\n";
  x += "  </dict>\n";
  x += "  <key>ExpirationDate</key><date>" + plistDate(expires) + "</date>\n";
  x += "  <key>Name</key><string>" + profile::EscapeXML(name) + "</string>\n";
  // The key is left out altogether when there are no devices, as for types that need none, rather
  // than written as an empty array.
  if (!devices.empty()) {
    x += "  <key>ProvisionedDevices</key><array>\n";
    for (const auto& d : devices) x += "    <string>" + profile::EscapeXML(d) + "</string>\n";
    x += "  </array>\n";
  }
  x += "  <key>TeamIdentifier</key><array><string>A1B2C3D4E5</string></array>\n";
  x += "  <key>TeamName</key><string>Vellumar Team</string>\n";
  x += "  <key>UUID</key><string>" + profile::EscapeXML(uuid) + "</string>\n";
  x += "  <key>Version</key><integer>1</integer>\n";
  x += "</dict>\n</plist>\n";
  return x;
}

// Fills in the current time as the creation date; createProfile uses this form.
std::string buildProfilePayload(std::string_view uuid, std::string_view name, std::string_view bundleID,
                                std::string_view type, std::string_view platform, base::Time expires,
                                const std::vector<std::string>& devices, const std::vector<std::string>& certDERs) {
  return buildProfilePayload(uuid, name, bundleID, type, platform, expires, devices, certDERs, base::Time::Now());
}

}  // namespace vellumar::engine
