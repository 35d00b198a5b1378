// Readers that turn decoded property-list values into the values of the
// facts maps, and the certificate descriptions used inside them.
#include <cmath>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "inspect/internal.h"

namespace vellumar::inspect {

std::string dateText(base::Time t) {
  auto c = t.UTC().ToCivil();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " +0000 UTC";
}

std::string utcSeconds(base::Time t) { return base::Time::Unix(t.UnixSeconds()).Format(); }

std::string anyString(const plist::Value* v) {
  if (!v) return "";
  if (auto s = v->asString()) return *s;
  if (auto d = v->asDate()) return dateText(d->time);
  return "";
}

std::optional<std::vector<std::string>> anyStringSlice(const plist::Value* v) {
  if (!v) return std::nullopt;
  if (auto s = v->asString()) return std::vector<std::string>{*s};
  if (auto a = v->asArray()) {
    std::vector<std::string> out;
    for (const auto& x : *a)
      if (auto s = x.asString()) out.push_back(*s);
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<int64_t>> anyIntSlice(const plist::Value* v) {
  if (!v) return std::nullopt;
  auto a = v->asArray();
  if (!a) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& x : *a) {
    if (auto i = x.asInt()) out.push_back(*i);
    else if (auto u = x.asUint()) out.push_back(static_cast<int64_t>(*u));
  }
  return out;
}

bool anyBool(const plist::Value* v) {
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt()) return *i != 0;
  if (auto s = v->asString()) return base::EqualFold(*s, "true");
  return false;
}

std::string firstNonEmptyString(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

std::vector<std::string> sortedKeys(const std::set<std::string>& s) {
  return std::vector<std::string>(s.begin(), s.end());  // std::set orders by bytes
}

std::optional<base::Time> timeValue(const plist::Value* v) {
  if (!v) return std::nullopt;
  if (auto d = v->asDate()) return d->time;
  if (auto s = v->asString()) {
    auto t = base::Time::Parse(*s);
    if (t) return *t;
  }
  return std::nullopt;
}

std::string anyTimeString(const plist::Value* v) {
  if (auto t = timeValue(v)) return utcSeconds(*t);
  if (v && v->asString()) return *v->asString();
  return anyString(v);
}

int64_t daysUntilAt(const std::optional<base::Time>& t, base::Time now) {
  if (!t || t->IsZero()) return 0;
  // The span saturates at about 292 years either way, as a signed
  // nanosecond count would.
  long double secs = static_cast<long double>(t->UnixSeconds() - now.UnixSeconds()) +
                     static_cast<long double>(t->Nanosecond() - now.Nanosecond()) / 1e9L;
  constexpr long double kMax = 9223372036.854775807L;
  if (secs > kMax) secs = kMax;
  if (secs < -kMax) secs = -kMax;
  long double hours = secs / 3600.0L;
  return static_cast<int64_t>(std::trunc(hours / 24.0L));
}

int64_t daysUntil(const std::optional<base::Time>& t) { return daysUntilAt(t, base::Time::Now()); }

namespace {

// The fields every certificate view shows; the long form adds the rest.
json::Object developerCertMap(const certutil::P12Info& p, base::Time now) {
  json::Object m;
  m["common_name"] = p.CommonName;
  m["organization"] = p.Organization;
  m["organizational_unit"] = p.OrgUnit;
  m["team_id"] = p.TeamID;
  m["serial_no"] = p.SerialNo;
  m["not_before"] = p.NotBefore.Format();
  m["not_after"] = p.NotAfter.Format();
  m["days_left"] = daysUntilAt(p.NotAfter, now);
  m["expired"] = now.After(p.NotAfter);
  m["sha1"] = p.SHA1;
  m["sha1_colon"] = p.SHA1Colon;
  m["sha256"] = p.SHA256;
  m["sha256_colon"] = p.SHA256Colon;
  m["public_key_pem"] = p.PublicKeyPEM;
  m["issuer"] = p.Issuer;
  m["key_bits"] = static_cast<int64_t>(p.KeyBits);
  if (!p.KeyAlgorithm.empty()) m["key_algorithm"] = p.KeyAlgorithm;
  if (p.KeyExponent > 0) m["key_exponent"] = p.KeyExponent;
  return m;
}

}  // namespace

json::Object certInfoMap(const certutil::P12Info& p) {
  json::Object m = developerCertMap(p, base::Time::Now());
  m["locality"] = p.Locality;
  m["province"] = p.Province;
  m["country"] = p.Country;
  m["subject_dn"] = p.SubjectDN;
  m["md5"] = p.MD5;
  m["md5_colon"] = p.MD5Colon;
  m["has_private_key"] = p.HasPrivate;
  if (p.HasPrivate) m["key_matched"] = p.KeyMatched;
  return m;
}

namespace {

void collectDERs(const plist::Value& v, std::vector<std::string>& out, int depth) {
  if (depth > plist::kMaxDepth) return;
  if (auto d = v.asData()) {
    out.push_back(d->bytes);
  } else if (auto s = v.asString()) {
    auto der = base::Base64Decode(base::TrimSpace(*s));
    if (der) out.push_back(std::move(*der));
  } else if (auto a = v.asArray()) {
    for (const auto& x : *a) collectDERs(x, out, depth + 1);
  }
}

}  // namespace

std::vector<std::string> certDERs(const plist::Value* v) {
  std::vector<std::string> out;
  if (v) collectDERs(*v, out, 0);
  return out;
}

std::pair<json::Array, std::vector<std::string>> summarizeCerts(const plist::Value* v) {
  json::Array maps;
  std::vector<std::string> errs;
  base::Time now = base::Time::Now();
  for (const auto& der : certDERs(v)) {
    auto cert = crypto::Certificate::ParseDER(der);
    if (!cert) {
      errs.push_back(cert.error().message());
      continue;
    }
    maps.push_back(developerCertMap(certutil::InspectCert(*cert), now));
  }
  return {std::move(maps), std::move(errs)};
}

json::Array summarizeCertsValue(const plist::Value* v) { return summarizeCerts(v).first; }

namespace {
json::Value normalizeAt(const plist::Value& v, int depth);

json::Object normalizeMapAt(const plist::Dict& d, int depth) {
  json::Object out;
  for (const auto& [k, x] : d) {
    if (k == "DeveloperCertificates") out["developer_certificates"] = summarizeCertsValue(&x);
    else out[k] = normalizeAt(x, depth + 1);
  }
  return out;
}

json::Value normalizeAt(const plist::Value& v, int depth) {
  if (depth > plist::kMaxDepth) return json::Value();
  if (auto d = v.asDate()) return utcSeconds(d->time);
  if (auto b = v.asData()) return base::Base64Encode(b->bytes);
  if (auto m = v.asDict()) return normalizeMapAt(*m, depth);
  if (auto a = v.asArray()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& x : *a) out.push_back(normalizeAt(x, depth + 1));
    return out;
  }
  // Scalars keep their value; a non-finite real has no JSON form and would
  // make the whole answer unwritable, so it becomes null.
  return plist::ToJSON(v);
}
}  // namespace

json::Value normalize(const plist::Value& v) { return normalizeAt(v, 0); }
json::Object normalizeMap(const plist::Dict& d) { return normalizeMapAt(d, 0); }

json::Value stringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return json::Value();
  return stringArray(*v);
}

json::Value intList(const std::optional<std::vector<int64_t>>& v) {
  if (!v) return json::Value();
  json::Array a;
  for (auto i : *v) a.push_back(json::Value(i));
  return a;
}

json::Value stringArray(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.push_back(json::Value(s));
  return a;
}

}  // namespace vellumar::inspect
