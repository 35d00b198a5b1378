// Free provisioning: the developer-services protocol that signs apps for a
// personal team on an Apple ID without a paid membership. Requests are XML
// property lists (written by our own small exact writer) posted to action
// paths; replies are property lists in XML or binary form. The client holds
// no mutable state, so one client may serve concurrent calls.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "json/record.h"
#include "net/client.h"
#include "plist/property_list.h"

namespace vellumar::apple {

inline constexpr std::string_view kFreeSignDefaultXcodeVersion = "16.0 (16A242d)";
inline constexpr int64_t kFreeSignMaxReplyBytes = 8 << 20;

struct FreeTeam {
  std::string TeamID, Name, Type, Status;
  bool FreeAccount = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("team_id", &FreeTeam::TeamID), json::Field("name", &FreeTeam::Name),
                      json::Field("type", &FreeTeam::Type), json::Field("status", &FreeTeam::Status),
                      json::Field("free_account", &FreeTeam::FreeAccount)};
  }
};
VELLUMAR_JSON_DECLARE(FreeTeam);

struct FreeCert {
  std::string CertID, Name, SerialNo, Status;
  base::Time ExpiresAt;
  std::string CertContent;  // DER; not serialised
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cert_id", &FreeCert::CertID), json::Field("name", &FreeCert::Name),
                      json::Field("serial_no", &FreeCert::SerialNo), json::Field("status", &FreeCert::Status),
                      json::Field("expires_at", &FreeCert::ExpiresAt)};
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&FreeCert::CertContent}; }
};
VELLUMAR_JSON_DECLARE(FreeCert);

struct FreeDevice {
  std::string DeviceID, Name, UDID, Platform, Status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("device_id", &FreeDevice::DeviceID), json::Field("name", &FreeDevice::Name),
                      json::Field("udid", &FreeDevice::UDID), json::Field("platform", &FreeDevice::Platform),
                      json::Field("status", &FreeDevice::Status)};
  }
};
VELLUMAR_JSON_DECLARE(FreeDevice);

struct FreeAppID {
  std::string AppIDID, Name, Identifier;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("app_id_id", &FreeAppID::AppIDID), json::Field("name", &FreeAppID::Name),
                      json::Field("identifier", &FreeAppID::Identifier)};
  }
};
VELLUMAR_JSON_DECLARE(FreeAppID);

struct FreeProfile {
  std::string ProfileID, UUID, Name, BundleID;
  base::Time ExpiresAt;
  std::string EncodedConfig;  // the profile file; not serialised
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("profile_id", &FreeProfile::ProfileID), json::Field("uuid", &FreeProfile::UUID),
                      json::Field("name", &FreeProfile::Name), json::Field("bundle_id", &FreeProfile::BundleID),
                      json::Field("expires_at", &FreeProfile::ExpiresAt)};
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&FreeProfile::EncodedConfig}; }
};
VELLUMAR_JSON_DECLARE(FreeProfile);

// Outcome of CreateDevelopmentCertP12. After a successful submission every
// error carries the fresh key (OrphanedKeyOf) and Cert is filled.
struct FreeCertP12 {
  std::string P12;
  FreeCert Cert;
  bool HaveCert = false;
  crypto::Certificate Parsed;
  base::Error Err;
};

// --- value readers ---
std::pair<int64_t, bool> plistInt(const plist::Value* v);
// First usable candidate's text (trimmed, not empty, not "<nil>"); the
// fixed texts are the last candidates.
std::string plistString(std::initializer_list<const plist::Value*> candidates,
                        std::initializer_list<std::string_view> fixed = {});
std::string extractPlistBytes(const plist::Dict& d, std::initializer_list<std::string_view> names);
base::Time plistTime(std::initializer_list<const plist::Value*> candidates);

// One reply of the service: a 2xx property-list dictionary whose
// resultCode, when present, is 0; anything else is the action's error.
// Free of network, so that fuzz targets can drive it.
base::Result<plist::Dict> readFreeSignReply(std::string_view action, int status, std::string_view body);

// The request document: an exact XML property list without indentation.
// Fails for texts that XML cannot carry (invalid UTF-8, control bytes).
base::Result<std::string> writeXMLPlist(const plist::Value& v);

class FreeSignClient {
 public:
  std::string TeamID;
  std::string Cookies;
  std::string BaseURL;
  std::string XcodeVer{kFreeSignDefaultXcodeVersion};
  net::Client Client;

  FreeSignClient();

  base::Result<plist::Dict> callPlist(const base::Context& ctx, std::string_view action,
                                      const plist::Dict* members) const;

  base::Result<std::vector<FreeTeam>> ListTeams(const base::Context& ctx) const;
  base::Result<std::vector<FreeCert>> ListAllDevelopmentCerts(const base::Context& ctx, std::string_view team) const;
  base::Result<FreeCert> SubmitDevelopmentCSR(const base::Context& ctx, std::string_view team,
                                              std::string_view csrPEM) const;
  FreeCertP12 CreateDevelopmentCertP12(const base::Context& ctx, std::string_view team, std::string_view commonName,
                                       std::string_view password) const;
  base::Result<std::vector<FreeDevice>> ListDevices(const base::Context& ctx, std::string_view team) const;
  base::Result<FreeDevice> AddDevice(const base::Context& ctx, std::string_view team, std::string_view name,
                                     std::string_view udid) const;
  base::Result<std::vector<FreeAppID>> ListAppIDs(const base::Context& ctx, std::string_view team) const;
  base::Result<FreeAppID> AddAppID(const base::Context& ctx, std::string_view team, std::string_view name,
                                   std::string_view identifier) const;
  base::Result<FreeProfile> DownloadTeamProvisioningProfile(const base::Context& ctx, std::string_view team,
                                                            std::string_view appID) const;
  base::Error DeleteAppID(const base::Context& ctx, std::string_view team, std::string_view appIDID) const;

  // The teamId sent for a team argument.
  std::string teamFor(std::string_view team) const;
};

// Team id and cookies trimmed; the defaults above. Cannot fail.
FreeSignClient NewFreeSign(std::string_view teamID, std::string_view cookies);

}  // namespace vellumar::apple
