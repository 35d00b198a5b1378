#include "apple/iris.h"

#include "apple/endpoints.h"
#include "apple/jwt.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "net/http.h"

namespace vellumar::apple {

VELLUMAR_JSON_DEFINE(IrisApp)
VELLUMAR_JSON_DEFINE(IrisAgreement)
VELLUMAR_JSON_DEFINE(IssuedAPIKey)
VELLUMAR_JSON_DEFINE(IrisDataUsage)

namespace {

// Text member along a path of object keys; "" when anything is missing or
// not text.
std::string str(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    cur = cur->find(k);
    if (!cur) return "";
  }
  const std::string* s = cur->asString();
  return s ? *s : "";
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    cur = cur->find(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string firstNonBlank(std::initializer_list<std::string> xs) {
  for (const auto& x : xs)
    if (!base::IsBlank(x)) return x;
  return "";
}

std::string webPage(std::string_view path) { return ASCWebAddress() + std::string(path); }

// A reply that must decode as a JSON object.
base::Result<json::Value> decodeObject(std::string_view body) {
  auto v = json::Parse(body);
  if (v.ok() && !v->isObject()) return base::Error::New("json: reply is not an object");
  return v;
}

base::Error invalidReply(std::string_view op, std::string_view fallback, const base::Error& e) {
  return IrisError{502, std::string(op), "invalid JSON response: " + e.message(), std::string(fallback)}.ToError();
}

IrisAgreement agreementFrom(const json::Value& d) {
  IrisAgreement a;
  a.ID = str(d, {"id"});
  a.Title = firstNonBlank({str(d, {"attributes", "title"}), str(d, {"attributes", "name"}), a.ID});
  a.Version = str(d, {"attributes", "version"});
  a.URL = str(d, {"attributes", "url"});
  a.AcceptedAt = str(d, {"attributes", "acceptedAt"});
  a.Status = base::TrimSpaceCopy(str(d, {"attributes", "status"}));
  const json::Value* acc = at(d, {"attributes", "accepted"});
  a.Accepted = (acc && acc->boolOr(false));
  return a;
}

std::string nowRFC3339Local() {
  // The machine's zone offset at this instant.
  time_t t = time(nullptr);
  base::Time now = base::Time::Unix(static_cast<int64_t>(t)).In(base::LocalOffset(t));
  return now.Format();
}

}  // namespace

// --- errors ------------------------------------------------------------------------------

std::string IrisError::Error() const {
  std::string s = fmt::format("iris {}: HTTP {}: {}", Operation, Status, Message);
  if (!WebFallbackURL.empty()) s += "（可前往网页直接操作：" + WebFallbackURL + "）";
  return s;
}

base::Error IrisError::ToError() const {
  return base::Error::WithPayload(Error(), Status == 401 || Status == 403 ? ErrIrisSessionExpired : base::Error(),
                                  *this);
}

const IrisError* IrisError::From(const base::Error& err) { return err.Payload<IrisError>(); }

std::string parseIrisError(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return "";
  const json::Value* list = v->find("errors");
  if (!list || !list->isArray()) return "";
  std::vector<std::string> parts;
  for (const auto& e : *list->asArray()) {
    std::string m = firstNonBlank({str(e, {"detail"}), str(e, {"title"}), str(e, {"code"})});
    if (!m.empty()) parts.push_back(m);
  }
  return base::Join(parts, "; ");
}

// --- client ------------------------------------------------------------------------------

IrisClient::IrisClient() : Client(net::TransportOptions{.noProxy = true}, std::chrono::seconds(60)) {}

std::unique_ptr<IrisClient> NewIris(std::string_view cookies) {
  auto c = std::make_unique<IrisClient>();
  c->BaseURL = ASCWebAddress() + "/iris/v1";
  c->Cookies = base::TrimSpaceCopy(cookies);
  return c;
}

std::string IrisClient::baseURL() const {
  std::string_view b = base::TrimRight(base::TrimSpace(BaseURL), "/");
  return b.empty() ? ASCWebAddress() + "/iris/v1" : std::string(b);
}

std::string IrisClient::keysEndpoint() const {
  std::string k(base::TrimRight(base::TrimSpace(KeysBaseURL), "/"));
  if (k.empty()) return baseURL() + "/apiKeys";
  if (base::HasPrefix(k, "http://") || base::HasPrefix(k, "https://")) {
    if (base::HasSuffix(k, "/apiKeys") || base::HasSuffix(k, "/api-keys")) return k;
    return k + "/apiKeys";
  }
  if (auto u = net::ParseURL(baseURL()); u.ok() && !u->scheme.empty() && !u->host.empty()) {
    return u->Origin() + (base::HasPrefix(k, "/") ? k : "/" + k);
  }
  return baseURL() + "/" + std::string(base::TrimPrefix(k, "/"));
}

std::string IrisClient::csrfToken() const {
  std::lock_guard lk(csrfMu);
  return csrf;
}

base::Result<std::string> IrisClient::doJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                                             const json::Value* body, std::string_view operation,
                                             std::string_view fallback) {
  if (base::IsBlank(Cookies))
    return base::Wrapf("{}: Apple ID web session cookies are required", ErrIrisSessionExpired);
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.maxBody = kIrisMaxReplyBytes;
  req.failOnOverflow = true;
  if (body) {
    req.body = net::ClientBody::Bytes(TRY(json::Write(*body)));
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json, application/vnd.api+json");
  req.headers.Set("Cookie", Cookies);
  req.headers.Set("X-Requested-With", "XMLHttpRequest");
  req.headers.Set("User-Agent", kBrowserUserAgent);
  if (std::string t = csrfToken(); !t.empty()) req.headers.Set("X-Csrf-Itc", t);
  auto resp = TRY(Client.Do(ctx, req));
  std::string token = base::TrimSpaceCopy(resp.headers.Get("X-Csrf-Itc"));
  if (token.empty()) token = base::TrimSpaceCopy(resp.headers.Get("csrf"));
  if (!token.empty()) {
    std::lock_guard lk(csrfMu);
    csrf = token;
  }
  if (resp.Success()) return std::move(resp.body);
  std::string msg = parseIrisError(resp.body);
  // The key operations' replies may hold a private key: their raw bodies
  // never become error text.
  bool keyOp = operation == "CreateAPIKey" || operation == "DownloadAPIKey";
  if (msg.empty() && !keyOp) msg = base::TrimSpaceCopy(resp.body);
  if (keyOp && base::Contains(msg, "PRIVATE KEY")) msg.clear();
  if (msg.empty()) msg = std::string(net::StatusText(resp.status));
  return IrisError{resp.status, std::string(operation), std::move(msg), std::string(fallback)}.ToError();
}

// --- operations ----------------------------------------------------------------------------

base::Result<IrisApp> IrisClient::CreateApp(const base::Context& ctx, std::string_view name, std::string_view bundleID,
                                            std::string_view sku, std::string_view primaryLocale,
                                            std::string_view companyName) {
  if (base::IsBlank(name) || base::IsBlank(bundleID) || base::IsBlank(sku))
    return base::Error::New("iris CreateApp: name, bundleID, and sku are required");
  std::string locale = base::IsBlank(primaryLocale) ? "en-US" : std::string(primaryLocale);
  json::Value attrs;
  attrs["name"] = base::TrimSpaceCopy(name);
  attrs["bundleId"] = base::TrimSpaceCopy(bundleID);
  attrs["sku"] = base::TrimSpaceCopy(sku);
  attrs["primaryLocale"] = locale;
  if (!base::IsBlank(companyName)) attrs["companyName"] = base::TrimSpaceCopy(companyName);
  json::Value body;
  body["data"]["type"] = "apps";
  body["data"]["attributes"] = attrs;
  std::string page = webPage("/apps");
  auto reply = TRY(doJSON(ctx, "POST", baseURL() + "/apps", &body, "CreateApp", page));
  auto v = decodeObject(reply);
  if (!v.ok()) return invalidReply("CreateApp", page, v.error());
  auto pick = [&](const char* attr, std::string_view given) {
    std::string r = str(*v, {"data", "attributes", attr});
    return base::IsBlank(r) ? std::string(given) : r;
  };
  return IrisApp{str(*v, {"data", "id"}), pick("name", name), pick("bundleId", bundleID), pick("sku", sku),
                 pick("primaryLocale", locale), pick("companyName", companyName)};
}

base::Result<std::optional<IrisApp>> IrisClient::FindAppByBundleID(const base::Context& ctx,
                                                                   std::string_view bundleID) {
  std::string want = base::TrimSpaceCopy(bundleID);
  if (want.empty()) return base::Error::New("iris FindAppByBundleID: bundleID is required");
  std::string page = webPage("/apps");
  auto reply = TRY(doJSON(ctx, "GET", baseURL() + "/apps?filter[bundleId]=" + base::QueryEscape(want) +
                                          "&fields[apps]=name,bundleId,sku,primaryLocale&limit=200",
                          nullptr, "FindAppByBundleID", page));
  auto v = decodeObject(reply);
  if (!v.ok()) return invalidReply("FindAppByBundleID", page, v.error());
  const json::Value* data = v->find("data");
  if (!data || !data->isArray()) return std::optional<IrisApp>();
  // The filter is the service's; the match is checked here too.
  for (const auto& d : *data->asArray()) {
    if (!base::EqualFold(base::TrimSpace(str(d, {"attributes", "bundleId"})), want)) continue;
    return std::optional(IrisApp{str(d, {"id"}), str(d, {"attributes", "name"}), str(d, {"attributes", "bundleId"}),
                                 str(d, {"attributes", "sku"}), str(d, {"attributes", "primaryLocale"}), ""});
  }
  return std::optional<IrisApp>();
}

base::Error IrisClient::UpdateAppDataUsages(const base::Context& ctx, std::string_view appIDIn,
                                            const std::vector<IrisDataUsage>& usages) {
  std::string appID = base::TrimSpaceCopy(appIDIn);
  if (appID.empty()) return base::Error::New("iris UpdateAppDataUsages: appID is required");
  json::Array list;
  for (const auto& u : usages) {
    json::Value e;
    e["category"] = u.Category;
    json::Array purposes;
    for (const auto& p : u.Purposes) purposes.emplace_back(p);
    e["purposes"] = std::move(purposes);
    e["linkedToUser"] = u.LinkedToUser;
    e["usedForTracking"] = u.UsedForTracking;
    list.push_back(std::move(e));
  }
  json::Value body;
  body["data"]["type"] = "appDataUsages";
  body["data"]["attributes"]["dataUsages"] = std::move(list);
  body["data"]["attributes"]["collected"] = !usages.empty();
  body["data"]["relationships"]["app"]["data"]["type"] = "apps";
  body["data"]["relationships"]["app"]["data"]["id"] = appID;
  return doJSON(ctx, "PATCH", baseURL() + "/apps/" + base::PathEscape(appID) + "/appDataUsages", &body,
                "UpdateAppDataUsages", webPage("/apps/" + appID + "/appstore/privacy"))
      .error();
}

base::Result<std::vector<IrisAgreement>> readIrisAgreements(std::string_view body) {
  auto v = TRY(decodeObject(body));
  std::vector<IrisAgreement> out;
  const json::Value* data = v.find("data");
  if (!data || !data->isArray()) return out;
  std::string page = webPage("/agreements");
  for (const auto& d : *data->asArray()) {
    IrisAgreement a = agreementFrom(d);
    a.Accepted = a.Accepted || base::EqualFold(a.Status, "ACCEPTED") || base::EqualFold(a.Status, "ACTIVE");
    if (base::IsBlank(a.URL)) a.URL = page;
    if (a.Status.empty()) a.Status = a.Accepted ? "ACCEPTED" : "PENDING";
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::string> readIssuedKey(std::string_view text) {
  std::string key = base::TrimSpaceCopy(text);
  if (base::HasPrefix(key, "\"")) {
    auto v = json::Parse(key);
    if (!v.ok() || !v->isString()) return base::Error::New("private key: quoted text is not a JSON string");
    key = base::TrimSpaceCopy(*v->asString());
  }
  if (!base::Contains(key, "-----BEGIN")) {
    // Bare base64 of the PKCS#8 bytes, as some replies hand it over.
    auto der = base::Base64Decode(base::ReplaceAll(base::ReplaceAll(key, "\n", ""), "\r", ""));
    if (!der.ok() || der->empty()) return base::Error::New("private key: neither PEM nor base64 PKCS#8");
    key = base::TrimSpaceCopy(crypto::PEMEncode("PRIVATE KEY", *der));
  }
  if (!base::HasPrefix(key, "-----BEGIN PRIVATE KEY-----"))
    return base::Error::New("private key: text before the PEM block");
  if (auto k = ParseP8(key); !k.ok()) return base::Wrapf("private key: {}", k.error());
  return key;
}

base::Result<std::vector<IrisAgreement>> IrisClient::ListAgreements(const base::Context& ctx) {
  std::string page = webPage("/agreements");
  auto reply = TRY(doJSON(ctx, "GET", baseURL() + "/agreements", nullptr, "ListAgreements", page));
  auto out = readIrisAgreements(reply);
  if (!out.ok()) return invalidReply("ListAgreements", page, out.error());
  return out;
}

base::Result<IrisAgreement> IrisClient::AcceptAgreement(const base::Context& ctx, std::string_view idIn) {
  std::string id = base::TrimSpaceCopy(idIn);
  if (id.empty()) return base::Error::New("iris AcceptAgreement: agreementID is required");
  std::string page = webPage("/agreements");
  json::Value body;
  body["data"]["type"] = "agreements";
  body["data"]["id"] = id;
  body["data"]["attributes"]["accepted"] = true;
  auto reply = TRY(doJSON(ctx, "PATCH", baseURL() + "/agreements/" + base::PathEscape(id), &body,
                          "AcceptAgreement", page));
  auto v = decodeObject(reply);
  IrisAgreement a;
  if (!v.ok()) {
    // The PATCH went through: the agreement is accepted.
    a.ID = id;
    a.Accepted = true;
    a.Status = "ACCEPTED";
    a.URL = page;
    return a;
  }
  const json::Value empty;
  const json::Value* d = v->find("data");
  a = agreementFrom(d ? *d : empty);
  if (a.ID.empty()) a.ID = id;
  a.Title = firstNonBlank({str(d ? *d : empty, {"attributes", "title"}), str(d ? *d : empty, {"attributes", "name"}), id});
  if (base::IsBlank(a.URL)) a.URL = page;
  a.Accepted = true;
  if (base::IsBlank(a.AcceptedAt)) a.AcceptedAt = nowRFC3339Local();
  if (a.Status.empty()) a.Status = "ACCEPTED";
  return a;
}

base::Result<IssuedAPIKey> IrisClient::CreateAPIKey(const base::Context& ctx, std::string_view nicknameIn,
                                                    const std::vector<std::string>& rolesIn, bool allApps) {
  std::string nickname = base::IsBlank(nicknameIn) ? "Vellumar Key" : std::string(nicknameIn);
  std::vector<std::string> roles = rolesIn.empty() ? std::vector<std::string>{"ADMIN"} : rolesIn;
  std::string page = webPage("/access/integrations/api");
  json::Value body;
  body["data"]["type"] = "apiKeys";
  body["data"]["attributes"]["nickname"] = nickname;
  json::Array r;
  for (const auto& x : roles) r.emplace_back(x);
  body["data"]["attributes"]["roles"] = std::move(r);
  body["data"]["attributes"]["allAppsVisible"] = allApps;
  auto reply = TRY(doJSON(ctx, "POST", keysEndpoint(), &body, "CreateAPIKey", page));
  auto v = decodeObject(reply);
  if (!v.ok()) return invalidReply("CreateAPIKey", page, v.error());
  const json::Value& R = *v;
  std::string keyID = firstNonBlank({str(R, {"data", "attributes", "keyId"}), str(R, {"data", "id"}), str(R, {"key_id"})});
  std::string issuer =
      firstNonBlank({str(R, {"data", "attributes", "issuerId"}), str(R, {"meta", "issuerId"}), str(R, {"issuer_id"})});
  if (issuer.empty()) issuer = str(R, {"data", "relationships", "provider", "data", "id"});
  std::string key = firstNonBlank({str(R, {"data", "attributes", "privateKey"}), str(R, {"data", "attributes", "p8"}),
                                   str(R, {"p8_pem"}), str(R, {"private_key"})});
  if (key.empty() && !keyID.empty()) {
    auto dl = doJSON(ctx, "GET", keysEndpoint() + "/" + base::PathEscape(keyID) + "/download", nullptr,
                     "DownloadAPIKey", page);
    if (dl.ok()) {
      // An object holds the key in a member; anything else (a PEM file, a
      // JSON string) is the key itself.
      if (auto d = decodeObject(*dl); d.ok())
        key = firstNonBlank({str(*d, {"data", "attributes", "privateKey"}), str(*d, {"privateKey"})});
      else
        key = std::move(*dl);
    }
  }
  if (base::IsBlank(keyID) || base::IsBlank(key))
    return IrisError{502, "CreateAPIKey", "Apple did not return key_id or private key (.p8)", page}.ToError();
  // Stored as it comes, a key that is not one would only fail at its first
  // use, when Apple no longer hands it out. The reason stays out of the
  // text: it may quote the key.
  auto pem = readIssuedKey(key);
  if (!pem.ok())
    return IrisError{502, "CreateAPIKey", "Apple returned a private key (.p8) that is not a readable key", page}
        .ToError();
  IssuedAPIKey out;
  out.KeyID = keyID;
  out.IssuerID = issuer;
  out.P8PEM = std::move(*pem);
  out.Nickname = firstNonBlank({str(R, {"data", "attributes", "nickname"})});
  if (out.Nickname.empty()) out.Nickname = nickname;
  if (const json::Value* rr = at(R, {"data", "attributes", "roles"}); rr && rr->isArray() && !rr->asArray()->empty()) {
    for (const auto& x : *rr->asArray())
      if (x.isString()) out.Roles.push_back(*x.asString());
  }
  if (out.Roles.empty()) out.Roles = roles;
  const json::Value* vis = at(R, {"data", "attributes", "allAppsVisible"});
  out.AllAppsVisible = allApps || (vis && vis->boolOr(false));
  return out;
}

}  // namespace vellumar::apple
