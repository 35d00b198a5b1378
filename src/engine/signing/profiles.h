// The provisioning-profile family (profiles.cpp, profile_create.cpp,
// profile_types.cpp) and its pure parts: the creation request, the refresh
// merge, the local payload and the problem check. The pure parts work on
// copies and are safe on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apple/asc.h"
#include "base/time.h"
#include "engine/core/context.h"
#include "json/record.h"
#include "model/signing.h"
#include "store/state.h"

namespace vellumar::engine {

// The id this system gives a profile Apple never saw.
inline bool isLocalProfileID(std::string_view id) { return id.starts_with("profile_"); }

// The body of profile creation and ensure (every member optional).
struct profileRequest {
  std::string Name;
  std::string BundleIDID;
  std::string BundleID;
  std::string Type;
  std::string Platform;
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> CertificateIDs;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &profileRequest::Name),
                      Field("bundle_id_id", &profileRequest::BundleIDID),
                      Field("bundle_id", &profileRequest::BundleID),
                      Field("type", &profileRequest::Type),
                      Field("platform", &profileRequest::Platform),
                      Field("device_ids", &profileRequest::DeviceIDs, json::OmitEmpty),
                      Field("certificate_ids", &profileRequest::CertificateIDs, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(profileRequest);

// App Store Connect lists fetched once for many creations (the cleanup's
// rebuild); an empty list, or devicesLoaded false, is fetched again.
struct preloadedASCResources {
  std::vector<apple::ASCResource> bundles, certs, devices;
  bool devicesLoaded = false;
};

// "IOS_APP_STORE" gives "Ios App Store".
std::string profileTypeTitle(std::string_view type);

// The remote list merged with the stored one: a stored profile of the same
// id passes on its content, bundle ids, device and certificate lists and
// times where the remote record lacks them; a missing bundle identifier is
// filled from the stored bundle of its id. Stored profiles that Apple does
// not list are dropped, except those created here at or after `since`
// (the start of the refresh): a creation that raced the refresh stays.
std::vector<model::Profile> mergeProfiles(const std::vector<model::Profile>& stored,
                                          std::vector<model::Profile> remote,
                                          const std::vector<model::Bundle>& bundles, base::Time since);

// The XML property list of a locally made profile (unsigned), created at
// now. Texts in string elements are escaped; an empty device list leaves
// ProvisionedDevices out.
std::string buildProfilePayload(std::string_view uuid, std::string_view name, std::string_view bundleID,
                                std::string_view type, std::string_view platform, base::Time expires,
                                const std::vector<std::string>& devices, const std::vector<std::string>& certDERs,
                                base::Time now);
std::string buildProfilePayload(std::string_view uuid, std::string_view name, std::string_view bundleID,
                                std::string_view type, std::string_view platform, base::Time expires,
                                const std::vector<std::string>& devices, const std::vector<std::string>& certDERs);

// What the cleanup checks every stored profile against.
struct profileProblemIndex {
  base::Time now;
  std::set<std::string> bundleIdentifiers;
  std::set<std::string> validCertIDs;
  std::set<std::string> deviceRefs;  // ids and UDIDs as stored
  // Enabled devices by class ("IOS", "MAC_OS").
  std::map<std::string, std::vector<model::Device>> enabledByClass;
};
profileProblemIndex newProfileProblemIndex(base::Time now, const store::State& snapshot);
// The problem texts of one profile, in their fixed order.
std::vector<std::string> profileProblemsIndexed(const profileProblemIndex& index, bool demo,
                                                const model::Profile& p);

// The profile-type catalogue and the profiles: list with its refresh,
// creation, ensure, cleanup, rebuild, download and deletion.
class ProfileHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  // profile_types.cpp: the profile-type catalogue.
  void handleProfileTypes(net::ResponseWriter& w, net::Request& r);
  void handleProfileList(net::ResponseWriter& w, net::Request& r);
  void handleProfileCreate(net::ResponseWriter& w, net::Request& r);
  void handleProfileCleanup(net::ResponseWriter& w, net::Request& r);
  void handleProfileEnsure(net::ResponseWriter& w, net::Request& r);
  void handleProfileRebuild(net::ResponseWriter& w, net::Request& r);
  void handleProfileDownload(net::ResponseWriter& w, net::Request& r);
  void handleProfileDelete(net::ResponseWriter& w, net::Request& r);
  // Replaces the stored profiles with Apple's list (one Mutate), keeping
  // what only this machine knows and the profiles created meanwhile.
  base::Error syncProfilesRemote(const base::Context& ctx);
  // Bundles, certificates, devices and profiles refreshed at once through
  // the sync cache; the first failure in that order.
  base::Error syncSigningResourcesLive(const base::Context& ctx, bool force);
  // Live creation by the active account's back end; r (may be null) feeds
  // the explicit fallback account. Each success is appended to the list.
  base::Result<model::Profile> createProfileRemote(const base::Context& ctx, const net::Request* r,
                                                   profileRequest req);
  // The App Store Connect path; pre (may be null) holds lists fetched once.
  base::Result<model::Profile> createProfileRemoteASCWithResources(const base::Context& ctx,
                                                                   const std::string& identifier,
                                                                   const std::string& bundleName,
                                                                   const preloadedASCResources* pre,
                                                                   const profileRequest& req,
                                                                   const store::State& snap);
  // Demo-mode creation with a local payload.
  base::Result<model::Profile> createProfile(const profileRequest& req);
  base::Result<model::Profile> createProfileForMode(const base::Context& ctx, const net::Request* r,
                                                    const profileRequest& req);
  base::Result<model::Profile> createProfileFree(const base::Context& ctx, const net::Request* r,
                                                 const model::Account& acct, const profileRequest& req,
                                                 const std::string& identifier, const std::string& bundleName);
  base::Result<model::Profile> createProfilePortal(const base::Context& ctx, apple::Portal& portal,
                                                   const profileRequest& req, const std::string& identifier,
                                                   const std::string& bundleName, const store::State& snap);
  base::Error appendProfile(const model::Profile& p);
  // 401, 403 or 400 with the error's text.
  void writeProfileCreateErr(net::ResponseWriter& w, const base::Error& err);
  // Deletes at Apple; a failure has been answered when an error comes back.
  base::Error deleteProfileRemote(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                  std::string_view ascPrefix, std::string_view portalPrefix);
  preloadedASCResources preloadCleanupResources(const base::Context& ctx, bool devicesToo);
  void deleteProfilesRemote(net::Request& r, const std::set<std::string>& ids, std::vector<std::string>& errors);
  void rebuildCleanupCandidates(const base::Context& ctx, bool demo, const store::State& snap,
                                const std::vector<model::Profile>& candidates, std::vector<model::Profile>& rebuilt,
                                std::vector<std::string>& errors);
};

}  // namespace vellumar::engine
