// Provisioning profiles: the property list inside the CMS wrapper (found,
// not verified) and the profile facts map.
#include "base/strings.h"
#include "inspect/internal.h"

namespace vellumar::inspect {

// Tries three readings in turn: the XML between its markers, a binary list from its magic onward,
// then the input as a whole. A failed parse or a root that is no dictionary falls through to the
// next, so the error returned is that of the last attempt.
base::Result<plist::Dict> decodePlistPayload(std::string_view bytes) {
  size_t x = bytes.find("<?xml");
  if (x != std::string_view::npos) {
    size_t e = bytes.find("</plist>", x);
    if (e != std::string_view::npos) {
      // The 8 is the length of "</plist>": with x at 100 and e at 500 the slice is 408 bytes,
      // closing tag included and wrapper bytes after it left out.
      auto v = plist::ParseXML(bytes.substr(x, e + 8 - x));
      if (v && v->asDict()) return std::move(*v->asDict());
    }
  }
  size_t b = bytes.find("bplist00");
  if (b != std::string_view::npos) {
    // Offsets in a binary list count from its magic, so the bytes before it must be cut off.
    auto v = plist::ParseBinary(bytes.substr(b));
    if (v && v->asDict()) return std::move(*v->asDict());
  }
  auto v = plist::Parse(bytes);
  if (!v) return base::Wrapf("provisioning profile: {}", v.error());
  if (!v->asDict()) return base::Error::New("provisioning profile: empty payload");
  return std::move(*v->asDict());
}

// The order of the tests matters: a profile for all devices is Enterprise even with a device list,
// and one without devices is App Store even when debuggable.
std::string classifyProfile(bool provisionsAllDevices, size_t deviceCount, bool getTaskAllow) {
  if (provisionsAllDevices) return "Enterprise";
  if (deviceCount == 0) return "App Store";
  if (getTaskAllow) return "Development";
  return "Ad Hoc";
}

base::Result<json::Object> parseProvision(std::string_view bytes) {
  plist::Dict d = TRY(decodePlistPayload(bytes));
  // Gives a null pointer for a missing key; otherwise the pointer leads into d, which must stay
  // unchanged while it is used.
  auto get = [&](std::string_view k) -> const plist::Value* {
    auto it = d.find(k);
    return it == d.end() ? nullptr : &it->second;
  };

  const plist::Value* ent = get("Entitlements");
  const plist::Dict* entDict = ent ? ent->asDict() : nullptr;
  bool getTaskAllow = false;
  std::string aps;
  json::Object entitlements;
  if (entDict) {
    entitlements = normalizeMap(*entDict);
    auto it = entDict->find("get-task-allow");
    // Only a real boolean counts. Text such as "true" leaves the flag false, unlike
    // ProvisionsAllDevices, which goes through anyBool.
    if (it != entDict->end() && it->second.asBool()) getTaskAllow = *it->second.asBool();
    auto ap = entDict->find("aps-environment");
    if (ap != entDict->end()) aps = anyString(&ap->second);
  }
  bool all = anyBool(get("ProvisionsAllDevices"));
  auto devices = anyStringSlice(get("ProvisionedDevices"));
  size_t deviceCount = devices ? devices->size() : 0;
  auto [certs, certErrors] = summarizeCerts(get("DeveloperCertificates"));
  auto prefix = anyStringSlice(get("ApplicationIdentifierPrefix"));
  auto expiry = timeValue(get("ExpirationDate"));

  json::Object m;
  m["name"] = anyString(get("Name"));
  m["uuid"] = anyString(get("UUID"));
  m["app_id_name"] = anyString(get("AppIDName"));
  m["team_name"] = anyString(get("TeamName"));
  m["team_id"] = stringList(anyStringSlice(get("TeamIdentifier")));
  m["platform"] = stringList(anyStringSlice(get("Platform")));
  m["creation_date"] = anyTimeString(get("CreationDate"));
  m["expiration_date"] = anyTimeString(get("ExpirationDate"));
  m["type"] = classifyProfile(all, deviceCount, getTaskAllow);
  m["get_task_allow"] = getTaskAllow;
  m["provisions_all_devices"] = all;
  m["provisioned_devices"] = stringList(devices);
  m["device_count"] = static_cast<int64_t>(deviceCount);
  m["entitlements"] = std::move(entitlements);
  m["aps_environment"] = aps;
  // Read the count before the move on the next line empties certs.
  size_t certCount = certs.size();
  m["developer_certificates"] = certs.empty() ? json::Value() : json::Value(std::move(certs));
  m["certificate_count"] = static_cast<int64_t>(certCount);
  if (prefix && !prefix->empty()) m["application_identifier_prefix"] = stringArray(*prefix);
  // Without a usable date both keys are left out, while expiration_date is still set.
  if (expiry) {
    m["days_left"] = daysUntil(expiry);
    m["expired"] = base::Time::Now().After(*expiry);
  }
  if (!certErrors.empty()) m["certificate_errors"] = stringArray(certErrors);
  return m;
}

}  // namespace vellumar::inspect
