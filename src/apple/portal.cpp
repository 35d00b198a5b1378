#include "apple/portal.h"

#include <charconv>
#include <cmath>

#include "apple/endpoints.h"
#include "apple/loose_numbers.h"
#include "apple/orphaned_key.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "crypto/crypto.h"

namespace vellumar::apple {

namespace {

constexpr std::string_view kCookieRequired =
    "portal session cookie is required; import it from the signed-in Apple Developer browser session";

constexpr std::string_view kListedCertTypes =
    "5QPB9NHCEI,R58UK2EWSO,83Q87W3TGH,WXV89964HE,9E326356R5,3BQKVH9I2X,4APLUP237T,BKLRAVXM8S,2PQI8IDXNH,"
    "749Y1QAGU7,Y3B2F3TYSI,LA30L5BJ4S,3T2ZP62QW8,E5D663CMZW,4TT8G69B9N";

bool needsAppID(std::string_view typeID) {
  return typeID == "3BQKVH9I2X" || typeID == "4APLUP237T" || typeID == "9E326356R5" || typeID == "BKLRAVXM8S";
}

bool isDERCertificate(std::string_view b) { return !b.empty() && crypto::Certificate::ParseDER(b).ok(); }

// First decodable member of the names in an object, then depth first.
std::string searchPayload(const json::Value& v, std::initializer_list<std::string_view> names, bool needCert) {
  if (const json::Object* o = v.asObject()) {
    for (auto n : names) {
      const json::Value* m = v.find(n);
      const std::string* s = m ? m->asString() : nullptr;
      if (!s || s->empty()) continue;
      auto dec = base::Base64Decode(*s);
      if (!dec.ok()) continue;
      if (!needCert || isDERCertificate(*dec)) return std::move(*dec);
    }
    for (const auto& [k, child] : *o) {
      std::string r = searchPayload(child, names, needCert);
      if (!r.empty()) return r;
    }
    return "";
  }
  if (const json::Array* a = v.asArray()) {
    for (const auto& child : *a) {
      std::string r = searchPayload(child, names, needCert);
      if (!r.empty()) return r;
    }
  }
  return "";
}

std::vector<json::Object> objectsOf(const json::Object& reply, std::string_view member, size_t* rawCount) {
  std::vector<json::Object> out;
  auto it = reply.find(member);
  if (rawCount) *rawCount = 0;
  if (it == reply.end() || !it->second.isArray()) return out;
  if (rawCount) *rawCount = it->second.asArray()->size();
  for (const auto& e : *it->second.asArray())
    if (const json::Object* o = e.asObject()) out.push_back(*o);
  return out;
}

}  // namespace

std::string DefaultPortalBaseURL() { return PortalEndpoint() + "/services-account/QH65B2"; }

// --- vocabularies ------------------------------------------------------------------------

std::string portalCertTypeID(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"IOS_DEVELOPMENT", "5QPB9NHCEI"},
      {"DEVELOPMENT", "5QPB9NHCEI"},
      {"IOS_DISTRIBUTION", "R58UK2EWSO"},
      {"DISTRIBUTION", "R58UK2EWSO"},
      {"IOS_PUSH", "BKLRAVXM8S"},
      {"IOS_PUSH_SANDBOX", "BKLRAVXM8S"},
      {"APNS_DEVELOPMENT", "BKLRAVXM8S"},
      {"IOS_PUSH_PRODUCTION", "3BQKVH9I2X"},
      {"APNS_PRODUCTION", "3BQKVH9I2X"},
      {"APNS_SANDBOX_PRODUCTION", "3BQKVH9I2X"},
      {"IOS_PASS_TYPE_ID", "9E326356R5"},
      {"PASS_TYPE_ID", "9E326356R5"},
      {"IOS_APPLE_PAY", "4APLUP237T"},
      {"APPLE_PAY", "4APLUP237T"},
      {"MAC_APP_DEVELOPMENT", "749Y1QAGU7"},
      {"MAC_APP_DISTRIBUTION", "Y3B2F3TYSI"},
      {"MAC_INSTALLER_DISTRIBUTION", "2PQI8IDXNH"},
      {"DEVELOPER_ID_APPLICATION", "E5D663CMZW"},
      {"DEVELOPER_ID_APPLICATION_G2", "E5D663CMZW"},
      {"DEVELOPER_ID_INSTALLER", "4TT8G69B9N"},
  };
  std::string up = base::ToUpper(base::TrimSpace(name));
  for (const auto& [n, id] : table)
    if (n == up) return std::string(id);
  return std::string(name);
}

std::string portalProfileDistType(std::string_view name) {
  std::string up = base::ToUpper(base::TrimSpace(name));
  static const std::pair<std::string_view, std::string_view> tests[] = {
      {"ADHOC", "adhoc"}, {"DEVELOPMENT", "limited"}, {"INHOUSE", "inhouse"}, {"DIRECT", "direct"}, {"STORE", "store"}};
  for (const auto& [part, type] : tests)
    if (base::Contains(up, part)) return std::string(type);
  return std::string(name);
}

// --- readers -----------------------------------------------------------------------------

std::pair<int64_t, bool> portalResultCode(const json::Value* v) {
  if (!v) return {0, false};
  if (const double* n = v->asNumber()) {
    if (auto i = truncateToInt64(*n)) return {*i, true};
    return {0, false};
  }
  if (const std::string* s = v->asString()) {
    if (auto d = parseWholeDecimal(*s)) return {*d, true};
  }
  return {0, false};
}

std::string portalMessage(const json::Object& o) {
  for (auto key : {"userString", "message", "resultString", "errorString", "error"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (const std::string* s = it->second.asString(); s && !base::IsBlank(*s)) return *s;
  }
  return "no diagnostic message";
}

std::string portalStr(const json::Value* v) {
  if (!v || v->isNull()) return "";
  if (const std::string* s = v->asString()) return base::TrimSpaceCopy(*s);
  if (const bool* b = v->asBool()) return *b ? "true" : "false";
  auto text = json::Write(*v);
  return text.ok() ? base::TrimSpaceCopy(*text) : "";
}

std::string findNestedString(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.asObject()) {
    if (const json::Value* m = v.find(key))
      if (const std::string* s = m->asString(); s && !base::IsBlank(*s)) return base::TrimSpaceCopy(*s);
    for (const auto& [k, child] : *o) {
      std::string r = findNestedString(child, key);
      if (!r.empty()) return r;
    }
    return "";
  }
  if (const json::Array* a = v.asArray()) {
    for (const auto& child : *a) {
      std::string r = findNestedString(child, key);
      if (!r.empty()) return r;
    }
  }
  return "";
}

std::string findCertificate(const json::Value& v) {
  return searchPayload(v, {"certificateContent", "encodedCertificate", "certContent"}, true);
}

std::string findProfilePayload(const json::Value& v) {
  return searchPayload(v, {"encodedProfile", "profileContent", "content", "provisioningProfile"}, false);
}

std::string ProfileContent(const json::Object& o) {
  for (auto member : {"provisioningProfile", "profile"}) {
    auto it = o.find(member);
    if (it == o.end()) continue;
    std::string r = findProfilePayload(it->second);
    if (!r.empty()) return r;
  }
  return findProfilePayload(json::Value(o));
}

// --- client core -------------------------------------------------------------------------

Portal::Portal() : Client(net::TransportOptions{.noProxy = true}, std::chrono::seconds(60)), BaseURL(DefaultPortalBaseURL()) {}

std::shared_ptr<Portal> NewPortal(std::string teamID, std::string cookies) {
  auto p = std::make_shared<Portal>();
  p->TeamID = std::move(teamID);
  p->Cookies = std::move(cookies);
  return p;
}

base::Result<std::shared_ptr<Portal>> NewPortalProxy(std::string teamID, std::string cookies, std::string_view proxy) {
  auto client = TRY(net::NewClient(std::chrono::seconds(60), proxy));
  auto p = NewPortal(std::move(teamID), std::move(cookies));
  p->Client = std::move(client);
  return p;
}

std::string Portal::address(std::string_view path) const {
  return std::string(base::TrimRight(BaseURL, "/")) + std::string(path);
}

std::pair<std::string, std::string> Portal::csrfPair() const {
  std::lock_guard lk(csrfMu);
  return {csrf, csrfTS};
}

void Portal::attachPortalHeaders(net::ClientRequest& req) const {
  req.headers.Set("Accept", "application/json, text/javascript, */*; q=0.01");
  req.headers.Set("X-Requested-With", "XMLHttpRequest");
  req.headers.Set("Cookie", Cookies);
  auto [token, ts] = csrfPair();
  if (!token.empty()) req.headers.Set("csrf", token);
  if (!ts.empty()) req.headers.Set("csrf_ts", ts);
}

void Portal::captureCSRF(const net::Response& resp) {
  std::string token = base::TrimSpaceCopy(resp.headers.Get("csrf"));
  std::string ts = base::TrimSpaceCopy(resp.headers.Get("csrf_ts"));
  if (token.empty() && ts.empty()) return;
  std::lock_guard lk(csrfMu);
  if (!token.empty()) csrf = token;
  if (!ts.empty()) csrfTS = ts;
}

base::Result<json::Object> Portal::postFormInternal(const base::Context& ctx, std::string_view path,
                                                    const base::Query* formIn, bool withTeam) {
  if (Cookies.empty()) return base::Error::New(std::string(kCookieRequired));
  base::Query form = formIn ? *formIn : base::Query();
  if (withTeam && !TeamID.empty()) form.Set("teamId", TeamID);
  net::ClientRequest req;
  req.method = "POST";
  req.url = address(path);
  req.body = net::ClientBody::Bytes(form.Encode());
  req.maxBody = kPortalMaxReplyBytes;
  req.failOnOverflow = true;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  attachPortalHeaders(req);
  auto resp = TRY(Client.Do(ctx, req));
  captureCSRF(resp);
  return readPortalReply(path, resp.status, resp.body);
}

base::Error portalStatusError(std::string_view path, int status, std::string_view body) {
  if (status == 401 || status == 403) return base::Errorf("portal: session expired (HTTP {})", status);
  if (status < 200 || status >= 300) return base::Errorf("portal {}: HTTP {}: {}", path, status, body);
  return {};
}

base::Result<json::Object> readPortalReply(std::string_view path, int status, std::string_view body) {
  TRY(portalStatusError(path, status, body));
  auto v = json::Parse(body);
  if (v.ok() && !v->isObject()) v = base::Error::New("reply is not a JSON object");
  if (!v.ok()) return base::Wrapf("portal {}: invalid JSON: {}", path, v.error());
  json::Object obj = std::move(*v->asObject());
  auto rc = obj.find("resultCode");
  if (rc != obj.end()) {
    auto [code, present] = portalResultCode(&rc->second);
    if (present && code != 0) return base::Errorf("portal {}: resultCode {}: {}", path, code, portalMessage(obj));
  }
  return obj;
}

base::Result<std::string> Portal::getRaw(const base::Context& ctx, std::string_view path, const base::Query* queryIn) {
  if (Cookies.empty()) return base::Error::New(std::string(kCookieRequired));
  base::Query q = queryIn ? *queryIn : base::Query();
  if (!TeamID.empty() && q.Get("teamId").empty()) q.Set("teamId", TeamID);
  net::ClientRequest req;
  req.method = "GET";
  req.url = address(path);
  if (std::string enc = q.Encode(); !enc.empty()) req.url += "?" + enc;
  req.maxBody = kPortalMaxReplyBytes;
  req.failOnOverflow = true;
  attachPortalHeaders(req);
  auto resp = TRY(Client.Do(ctx, req));
  captureCSRF(resp);
  TRY(portalStatusError(path, resp.status, resp.body));
  return std::move(resp.body);
}

// --- resources ---------------------------------------------------------------------------

base::Result<std::vector<json::Object>> Portal::listAll(const base::Context& ctx, std::string_view path,
                                                        base::Query form, std::string_view member) {
  std::vector<json::Object> all;
  std::string previous;
  form.Set("pageSize", std::to_string(kPortalPageSize));
  for (int page = 1; page <= kPortalMaxPages; ++page) {
    form.Set("pageNumber", std::to_string(page));
    auto reply = TRY(postForm(ctx, path, &form));
    size_t raw = 0;
    auto items = objectsOf(reply, member, &raw);
    // A service that ignores pageNumber would hand the same page forever.
    std::string text = json::Write(json::Value(reply)).value_or("");
    if (page > 1 && text == previous) break;
    previous = std::move(text);
    for (auto& o : items) all.push_back(std::move(o));
    if (raw < static_cast<size_t>(kPortalPageSize)) break;
  }
  return all;
}

base::Result<std::vector<json::Object>> Portal::ListTeams(const base::Context& ctx) {
  auto reply = TRY(postFormNoTeam(ctx, "/account/listTeams.action", nullptr));
  return objectsOf(reply, "teams", nullptr);
}

base::Result<std::vector<json::Object>> Portal::ListCertificates(const base::Context& ctx) {
  base::Query f;
  f.Set("types", kListedCertTypes);
  f.Set("sort", "certRequestStatusCode=asc");
  return listAll(ctx, "/account/ios/certificate/listCertRequests.action", std::move(f), "certRequests");
}

base::Result<std::string> Portal::DownloadCertificate(const base::Context& ctx, std::string_view certID,
                                                      std::string_view certType) {
  base::Query q;
  q.Set("certificateId", certID);
  q.Set("type", portalCertTypeID(certType));
  auto bytes = TRY(getRaw(ctx, "/account/ios/certificate/downloadCertificateContent.action", &q));
  if (isDERCertificate(bytes)) return bytes;
  if (auto dec = base::Base64Decode(base::TrimSpace(bytes)); dec.ok() && isDERCertificate(*dec)) return std::move(*dec);
  return base::Errorf("portal: downloaded certificate payload invalid (len={})", bytes.size());
}

base::Error Portal::RevokeCertificate(const base::Context& ctx, std::string_view certID, std::string_view certType) {
  base::Query f;
  f.Set("certificateId", certID);
  f.Set("type", portalCertTypeID(certType));
  return postForm(ctx, "/account/ios/certificate/revokeCertificate.action", &f).error();
}

PortalCertificateP12 Portal::CreateCertificateP12(const base::Context& ctx, std::string_view commonName,
                                                  std::string_view password, std::string_view certType,
                                                  const std::vector<std::string>& bundleIDs) {
  PortalCertificateP12 out;
  std::string typeID = portalCertTypeID(certType);
  std::string bundle = bundleIDs.empty() ? "" : base::TrimSpaceCopy(bundleIDs.front());
  std::string appIDID;
  if (needsAppID(typeID)) {
    if (bundle.empty()) {
      out.Err = base::Wrapf("{}: certificate type {} requires bundle_id", ErrPortalInput, certType);
      return out;
    }
    auto apps = ListBundleIDs(ctx);
    if (!apps.ok()) {
      out.Err = apps.error();
      return out;
    }
    bool found = false;
    for (const auto& a : *apps) {
      auto member = [&](const char* k) { auto it = a.find(k); return it == a.end() ? nullptr : &it->second; };
      std::string id = portalStr(member("appIdId"));
      if (id.empty()) id = portalStr(member("id"));
      std::string ident = portalStr(member("identifier"));
      if ((!ident.empty() && base::EqualFold(ident, bundle)) || (!id.empty() && id == bundle)) {
        appIDID = id;
        found = true;
        break;
      }
    }
    if (!found || appIDID.empty()) {
      out.Err = base::Wrapf("{}: bundle id {} not found on Developer Portal", ErrPortalInput, base::Quote(bundle));
      return out;
    }
  }
  auto csr = certutil::GenerateCSR(commonName, "Vellumar");
  if (!csr.ok()) {
    out.Err = csr.error();
    return out;
  }
  base::Query f;
  f.Set("type", typeID);
  f.Set("csrContent", csr->PEM);
  if (!appIDID.empty()) f.Set("appIdId", appIDID);
  auto reply = postForm(ctx, "/account/ios/certificate/submitCertificateRequest.action", &f);
  if (!reply.ok()) {
    out.Err = reply.error();
    return out;
  }
  out.Reply = std::move(*reply);
  out.HaveReply = true;
  json::Value whole(out.Reply);
  std::string der = findCertificate(whole);
  if (der.empty()) {
    if (std::string id = findNestedString(whole, "certificateId"); !id.empty()) {
      auto dl = DownloadCertificate(ctx, id, typeID);
      if (dl.ok() && !dl->empty()) der = std::move(*dl);
    }
  }
  if (der.empty()) {
    out.Err = withOrphanedKey(
        base::Errorf("portal: certificate request returned no issued certificate: {}", portalMessage(out.Reply)),
        csr->Key);
    return out;
  }
  auto p12 = certutil::P12FromKeyAndCert(csr->Key, der, password);
  if (!p12.ok()) {
    out.Err = withOrphanedKey(p12.error(), csr->Key);
    return out;
  }
  out.P12 = std::move(p12->P12);
  return out;
}

base::Result<std::vector<json::Object>> Portal::ListDevices(const base::Context& ctx) {
  return listAll(ctx, "/account/ios/device/listDevices.action", base::Query(), "devices");
}

base::Result<json::Object> Portal::AddDevice(const base::Context& ctx, std::string_view name, std::string_view udid) {
  base::Query f;
  f.Set("deviceClasses", "iphone");
  f.Set("deviceNames", name);
  f.Set("deviceNumbers", udid);
  f.Set("register", "single");
  auto reply = TRY(postForm(ctx, "/account/ios/device/addDevices.action", &f));
  auto devices = objectsOf(reply, "devices", nullptr);
  if (!devices.empty()) return devices.front();
  return reply;
}

base::Error Portal::DeleteDevice(const base::Context& ctx, std::string_view deviceID) {
  base::Query f;
  f.Set("deviceId", deviceID);
  return postForm(ctx, "/account/ios/device/deleteDevice.action", &f).error();
}

base::Result<std::vector<json::Object>> Portal::ListBundleIDs(const base::Context& ctx) {
  base::Query f;
  f.Set("sort", "name=asc");
  return listAll(ctx, "/account/ios/identifiers/listAppIds.action", std::move(f), "appIds");
}

base::Result<json::Object> Portal::CreateBundleID(const base::Context& ctx, std::string_view name,
                                                  std::string_view identifier) {
  base::Query f;
  f.Set("name", name);
  f.Set("identifier", identifier);
  f.Set("type", base::HasSuffix(base::TrimSpace(identifier), "*") ? "wildcard" : "explicit");
  return postForm(ctx, "/account/ios/identifiers/addAppId.action", &f);
}

base::Result<json::Object> Portal::UpdateBundleID(const base::Context& ctx, std::string_view appIDID,
                                                  base::Query* form) {
  base::Query local;
  base::Query* f = form ? form : &local;
  f->Set("appIdId", appIDID);
  return postForm(ctx, "/account/ios/identifiers/updateAppIdName.action", f);
}

base::Error Portal::DeleteBundleID(const base::Context& ctx, std::string_view appIDID) {
  base::Query f;
  f.Set("appIdId", appIDID);
  return postForm(ctx, "/account/ios/identifiers/deleteAppId.action", &f).error();
}

base::Result<std::vector<json::Object>> Portal::ListProfiles(const base::Context& ctx) {
  base::Query f;
  f.Set("sort", "name=asc");
  return listAll(ctx, "/account/ios/profile/listProvisioningProfiles.action", std::move(f), "provisioningProfiles");
}

base::Result<json::Object> Portal::CreateProfile(const base::Context& ctx, std::string_view name,
                                                 std::string_view appIDID, std::string_view profileType,
                                                 const std::vector<std::string>& deviceIDs,
                                                 const std::vector<std::string>& certIDs) {
  base::Query f;
  f.Set("provisioningProfileName", name);
  f.Set("appIdId", appIDID);
  f.Set("distributionType", portalProfileDistType(profileType));
  for (const auto& d : deviceIDs) f.Add("deviceIds", d);
  for (const auto& c : certIDs) f.Add("certificateIds", c);
  return postForm(ctx, "/account/ios/profile/createProvisioningProfile.action", &f);
}

base::Result<std::string> Portal::DownloadProfile(const base::Context& ctx, std::string_view profileID) {
  base::Query q;
  q.Set("provisioningProfileId", profileID);
  return getRaw(ctx, "/account/ios/profile/downloadProfileContent", &q);
}

base::Error Portal::DeleteProfile(const base::Context& ctx, std::string_view profileID) {
  base::Query f;
  f.Set("provisioningProfileId", profileID);
  return postForm(ctx, "/account/ios/profile/deleteProvisioningProfile.action", &f).error();
}

}  // namespace vellumar::apple
