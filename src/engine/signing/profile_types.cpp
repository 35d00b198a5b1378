// Profile types and the rules derived from them, the catalogue route, and
// the readers of loosely typed reply values.
#include "engine/signing/profile_types.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/signing/profiles.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(profileTypeRow);

// The platform and devices columns are written out by hand. A new row has to agree with
// profilePlatformForType and profileNeedsDevices, as these ten do, or the console and the server
// would treat the type differently.
const std::vector<profileTypeRow> profileTypes = {
    {"IOS_APP_DEVELOPMENT", "iOS App Development", "IOS", true},
    {"IOS_APP_ADHOC", "Ad Hoc", "IOS", true},
    {"IOS_APP_STORE", "App Store", "IOS", false},
    {"IOS_APP_INHOUSE", "In House", "IOS", false},
    {"MAC_APP_DEVELOPMENT", "Mac App Development", "MAC_OS", true},
    {"MAC_APP_STORE", "Mac App Store", "MAC_OS", false},
    {"MAC_APP_DIRECT", "Developer ID", "MAC_OS", false},
    {"TVOS_APP_DEVELOPMENT", "tvOS App Development", "TV_OS", true},
    {"TVOS_APP_ADHOC", "tvOS Ad Hoc", "TV_OS", true},
    {"TVOS_APP_STORE", "tvOS App Store", "TV_OS", false},
};

namespace {

std::string norm(std::string_view type) { return base::ToUpper(base::TrimSpace(type)); }

}  // namespace

std::string profilePlatformForType(std::string_view type) {
  std::string t = norm(type);
  // The underscore is part of the prefix: "TVOS_APP_STORE" gives TV_OS, while a bare "TVOS", an
  // unknown type or an empty one falls through to IOS.
  if (base::HasPrefix(t, "MAC_")) return "MAC_OS";
  if (base::HasPrefix(t, "TVOS_")) return "TV_OS";
  return "IOS";
}

bool profileNeedsDevices(std::string_view type) {
  std::string t = norm(type);
  return base::Contains(t, "DEVELOPMENT") || base::Contains(t, "ADHOC");
}

std::string profileDevicePlatform(std::string_view type) {
  // Unlike profilePlatformForType this puts tvOS types under IOS. profileProblemsIndexed uses the
  // result as its key into enabledByClass.
  return base::HasPrefix(norm(type), "MAC_") ? "MAC_OS" : "IOS";
}

std::set<std::string> compatibleCertTypesForProfile(std::string_view type) {
  // Built on the first call and read-only afterwards; the language makes that first initialisation
  // safe when threads race for it.
  static const std::map<std::string, std::set<std::string>, std::less<>> rules = [] {
    std::map<std::string, std::set<std::string>, std::less<>> m;
    auto add = [&](std::initializer_list<const char*> types, std::set<std::string> certs) {
      for (const char* t : types) m[t] = certs;
    };
    add({"IOS_APP_DEVELOPMENT", "TVOS_APP_DEVELOPMENT"}, {"DEVELOPMENT", "IOS_DEVELOPMENT"});
    add({"IOS_APP_ADHOC", "IOS_APP_STORE", "IOS_APP_INHOUSE", "TVOS_APP_ADHOC", "TVOS_APP_STORE"},
        {"DISTRIBUTION", "IOS_DISTRIBUTION"});
    // The Catalyst types have signing rules here but no row in profileTypes.
    add({"MAC_APP_DEVELOPMENT", "MAC_CATALYST_APP_DEVELOPMENT"}, {"DEVELOPMENT", "MAC_APP_DEVELOPMENT"});
    add({"MAC_APP_STORE", "MAC_CATALYST_APP_STORE"}, {"DISTRIBUTION", "MAC_APP_DISTRIBUTION"});
    add({"MAC_APP_DIRECT", "MAC_CATALYST_APP_DIRECT"}, {"DEVELOPER_ID_APPLICATION", "DEVELOPER_ID_APPLICATION_G2"});
    return m;
  }();
  auto it = rules.find(norm(type));
  return it == rules.end() ? std::set<std::string>{} : it->second;
}

std::string normalizePortalProfileType(const json::Object& entry, const json::Object* info) {
  // A value without a known prefix is passed over rather than ending the search: type "x" with
  // template "mac_app_direct" gives MAC_APP_DIRECT. Only the prefix is tested, so the result need
  // not be a catalogue type.
  for (const char* key : {"profileType", "type", "template"}) {
    std::string t = norm(anyString(entry, key));
    if (base::HasPrefix(t, "IOS_") || base::HasPrefix(t, "MAC_") || base::HasPrefix(t, "TVOS_")) return t;
  }
  // A blank distributionMethod gives way to distributionType.
  std::string method = base::ToLower(base::TrimSpace(
      base::FirstNonEmpty({anyString(entry, "distributionMethod"), anyString(entry, "distributionType")})));
  static const std::map<std::string, std::string, std::less<>> byMethod = {
      {"dev", "IOS_APP_DEVELOPMENT"},  {"development", "IOS_APP_DEVELOPMENT"}, {"limited", "IOS_APP_DEVELOPMENT"},
      {"adhoc", "IOS_APP_ADHOC"},      {"ad-hoc", "IOS_APP_ADHOC"},            {"ad_hoc", "IOS_APP_ADHOC"},
      {"store", "IOS_APP_STORE"},      {"appstore", "IOS_APP_STORE"},          {"app_store", "IOS_APP_STORE"},
      {"inhouse", "IOS_APP_INHOUSE"},  {"enterprise", "IOS_APP_INHOUSE"},
  };
  // A word missing from the table is no error; the inspected summary gets its say next.
  if (auto it = byMethod.find(method); it != byMethod.end()) return it->second;
  if (info) {
    // Lower-cased but not trimmed, so " development" matches none of the four and drops to the
    // defaults below.
    std::string kind = base::ToLower(anyString(*info, "type"));
    if (kind == "adhoc" || kind == "ad hoc") return "IOS_APP_ADHOC";
    if (kind == "app store") return "IOS_APP_STORE";
    if (kind == "enterprise") return "IOS_APP_INHOUSE";
    if (kind == "development") return "IOS_APP_DEVELOPMENT";
  }
  // anyString turns a boolean true into "true", so the boolean and the text form both match.
  if (base::EqualFold(anyString(entry, "provisionsAllDevices"), "true")) return "IOS_APP_INHOUSE";
  return "IOS_APP_STORE";
}

namespace {

// The shortest text that reads back as d, in exponent form outside
// 1e-4 <= |d| < 1e6 (two exponent digits at least: 1.5e+06, 1e-05).
std::string formatNumber(double d) {
  // NaN and the infinities have no exponent for the parsing below, so they leave first.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as d.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  // Reading the exponent from the text avoids rounding trouble at the limits: 999999 is
  // 9.99999e+05, exponent 5, and goes out in fixed form; 1000000 is 1e+06 and stays as it is.
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string anyString(const json::Value* v) {
  if (!v || v->isNull()) return {};
  if (auto s = v->asString()) return *s;
  if (auto b = v->asBool()) return *b ? "true" : "false";
  if (auto n = v->asNumber()) return formatNumber(*n);
  std::string out;
  if (auto a = v->asArray()) {
    out = "[";
    for (size_t i = 0; i < a->size(); i++) {
      if (i) out += " ";
      // Elements are neither quoted nor escaped, and a null adds an empty text: [null,1] becomes
      // "[ 1]". The form is for reading, not for parsing back.
      out += anyString(&(*a)[i]);
    }
    return out + "]";
  }
  if (auto o = v->asObject()) {
    out = "map[";
    bool first = true;
    for (const auto& [k, val] : *o) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + anyString(&val);
    }
    return out + "]";
  }
  return out;
}

std::string anyString(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : anyString(&it->second);
}

std::optional<std::vector<std::string>> toStringSlice(const json::Value* v) {
  const json::Array* a = v ? v->asArray() : nullptr;
  // None means "no usable list"; a list holding only blanks passes this test and gives an engaged,
  // empty vector.
  if (!a || a->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *a) {
    // Strings are trimmed like the other elements: ["a","  ",5,null," b "] gives a, 5, b.
    std::string t = base::TrimSpaceCopy(anyString(&e));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// ---- the catalogue route (a row of the profiles family) ----

void ProfileHandlers::handleProfileTypes(net::ResponseWriter& w, net::Request&) {
  writeData(w, 200, profileTypes);
}

}  // namespace vellumar::engine
