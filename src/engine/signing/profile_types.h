// The vocabulary every provisioning-profile operation shares: the profile
// type catalogue the console offers, what a type implies (platform, device
// list, device class, the certificate types that may sign it), the type of
// a developer-portal profile entry, and readers of loosely typed reply
// values. Everything here is immutable or pure and safe on any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace vellumar::engine {

// One row of the profile-type catalogue.
struct profileTypeRow {
  std::string Type;
  std::string Title;
  std::string Platform;
  bool Devices = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &profileTypeRow::Type), json::Field("title", &profileTypeRow::Title),
                      json::Field("platform", &profileTypeRow::Platform),
                      json::Field("devices", &profileTypeRow::Devices)};
  }
};
VELLUMAR_JSON_DECLARE(profileTypeRow);

// The ten rows, in the order they are answered.
extern const std::vector<profileTypeRow> profileTypes;

// Each of these trims and upper-cases the type first.
// "MAC_OS" for MAC_…, "TV_OS" for TVOS_…, else "IOS".
std::string profilePlatformForType(std::string_view type);
// Whether profiles of the type list test devices (…DEVELOPMENT…, …ADHOC…).
bool profileNeedsDevices(std::string_view type);
// The device class a profile targets: "MAC_OS" for MAC_…, else "IOS".
std::string profileDevicePlatform(std::string_view type);
// The certificate types that may sign a profile of the type; empty when no
// rule is known (callers fall back to their own test).
std::set<std::string> compatibleCertTypesForProfile(std::string_view type);

// The profile type of a developer-portal profile entry; info is the
// inspected profile's summary, or null.
std::string normalizePortalProfileType(const json::Object& entry, const json::Object* info);

// The text of a decoded reply value: a string as it is, absent or null as
// "", booleans "true"/"false", numbers in the shortest form that reads
// back, in exponent form when the decimal exponent is below -4 or from 6
// up (1500000 is "1.5e+06"); lists and objects in a bracketed form.
std::string anyString(const json::Value* v);
inline std::string anyString(const json::Value& v) { return anyString(&v); }
// The member's text (absent members give "").
std::string anyString(const json::Object& o, std::string_view key);

// A list's texts: a list of strings copied, other lists as the trimmed
// anyString of each element with empty texts dropped; an empty list or any
// other value gives none.
std::optional<std::vector<std::string>> toStringSlice(const json::Value* v);

}  // namespace vellumar::engine
