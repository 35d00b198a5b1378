/*
 * Signs in to an Apple ID with the SRP password exchange, carries the conversation through
 * two-factor verification, and loads the account's providers from the Olympus session endpoint.
 * SignIn either returns a finished session or fails with an error that carries a half-finished
 * one; the caller then passes that session to TriggerSecurityCode if a code has to be sent, to
 * SubmitSecurityCode, and last to TrustSession. Requests go through send, which adds the headers,
 * merges the session's cookies into the client's shared cookie map and stores the cookies of the
 * reply. That map is guarded by mu, and sessions hold copies of it that have to be refreshed after
 * a step changes it.
 */
#include "apple/idmsa.h"

#include <openssl/crypto.h>

#include <cmath>
#include <set>

#include "apple/endpoints.h"
#include "apple/srp.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/cookie.h"

namespace vellumar::apple {

VELLUMAR_JSON_DEFINE(IDMSATeam)
VELLUMAR_JSON_DEFINE(IDMSASession)

namespace idmsa_wire {

// First SRP message. A is the client's public value in base64, and Protocols lists the password
// schemes on offer; the server's choice comes back in srpInitResponse.
struct srpInitRequest {
  std::string A;
  std::string AccountName;
  std::vector<std::string> Protocols;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("a", &srpInitRequest::A), json::Field("accountName", &srpInitRequest::AccountName),
                      json::Field("protocols", &srpInitRequest::Protocols)};
  }
};

// The server's challenge. SignIn refuses it when Iteration is not positive or when Salt or B is
// empty; both of those are base64 text.
struct srpInitResponse {
  int64_t Iteration = 0;
  std::string Salt;
  std::string Protocol;
  std::string B;
  // Handed back unchanged in srpCompleteRequest, and not interpreted here.
  std::string C;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("iteration", &srpInitResponse::Iteration),
                      json::Field("salt", &srpInitResponse::Salt),
                      json::Field("protocol", &srpInitResponse::Protocol), json::Field("b", &srpInitResponse::B),
                      json::Field("c", &srpInitResponse::C)};
  }
};

// Second SRP message: M1 and M2 are the computed proofs in base64, so the password itself is not
// part of either request.
struct srpCompleteRequest {
  std::string AccountName;
  bool RememberMe = true;
  std::string M1;
  std::string M2;
  std::string C;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("accountName", &srpCompleteRequest::AccountName),
                      json::Field("rememberMe", &srpCompleteRequest::RememberMe),
                      json::Field("m1", &srpCompleteRequest::M1), json::Field("m2", &srpCompleteRequest::M2),
                      json::Field("c", &srpCompleteRequest::C)};
  }
};

VELLUMAR_JSON_DECLARE(srpInitRequest);
VELLUMAR_JSON_DECLARE(srpInitResponse);
VELLUMAR_JSON_DECLARE(srpCompleteRequest);
VELLUMAR_JSON_DEFINE(srpInitRequest)
VELLUMAR_JSON_DEFINE(srpInitResponse)
VELLUMAR_JSON_DEFINE(srpCompleteRequest)

}  // namespace idmsa_wire

using namespace idmsa_wire;

namespace {

std::string trimSlashes(std::string_view base, const std::string& fallback) {
  std::string_view b = base::TrimRight(base, "/");
  return b.empty() ? fallback : std::string(b);
}

// The id text of a provider's providerId: numbers as whole decimals, texts
// trimmed, anything else in its plain form.
std::string providerIDText(const json::Value* v) {
  if (!v || v->isNull()) return "";
  if (auto n = v->asNumber()) {
    // Zero, NaN and infinity are not usable ids and count as missing.
    if (!std::isfinite(*n) || *n == 0) return "";
    // Fixed notation without decimals keeps a large id from being printed with an exponent: 1e16
    // gives 10000000000000000.
    return fmt::format("{:.0f}", *n);
  }
  if (auto s = v->asString()) return base::TrimSpaceCopy(*s);
  if (auto b = v->asBool()) return *b ? "true" : "false";
  // Arrays and objects end up here and become their JSON text, or nothing if writing fails.
  auto text = json::Write(*v);
  return text.ok() ? base::TrimSpaceCopy(*text) : "";
}

}  // namespace

// --- session and two-factor error ---------------------------------------------------

std::string cookieHeaderText(const std::map<std::string, std::string>& cookies) {
  // Entries with an empty name or value are left out, and the separator is added just between
  // written pairs: a=1, b= and c=3 give "a=1; c=3".
  std::string out;
  for (const auto& [k, v] : cookies) {  // std::map keeps byte order
    if (k.empty() || v.empty()) continue;
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

// Uses the session's own copy of the cookies, which can differ from the client's current map.
std::string IDMSASession::CookieHeader() const { return cookieHeaderText(Cookies); }

std::string TwoFactorRequiredError::Error() const {
  return Message.empty() ? ErrIDMSATwoFactorRequired.message() : Message;
}

// Wraps ErrIDMSATwoFactorRequired and attaches this whole struct, session included. From gets it
// back, which is how a caller obtains the session needed for the code steps.
base::Error TwoFactorRequiredError::ToError() const {
  return base::Error::WithPayload(Error(), ErrIDMSATwoFactorRequired, *this);
}

const TwoFactorRequiredError* TwoFactorRequiredError::From(const base::Error& err) {
  return err.Payload<TwoFactorRequiredError>();
}

// Builds one message from the entries in serviceErrors. Code "A1" with message "Wrong" gives "[A1]
// Wrong"; an entry with just one of the two gives that one, and an entry with neither is skipped.
// Several entries are joined with "; ".
base::Error parseIDMSAError(int status, std::string_view body) {
  std::vector<std::string> parts;
  if (auto v = json::Parse(body); v.ok()) {
    if (const json::Value* list = v->find("serviceErrors"); list && list->isArray()) {
      for (const auto& e : *list->asArray()) {
        std::string code = e.find("code") ? e.find("code")->stringOr("") : "";
        std::string msg = base::TrimSpaceCopy(e.find("message") ? e.find("message")->stringOr("") : "");
        if (code.empty() && !msg.empty()) parts.push_back(msg);
        else if (!code.empty() && !msg.empty()) parts.push_back(fmt::format("[{}] {}", code, msg));
        else if (!code.empty()) parts.push_back(code);
      }
    }
  }
  std::string text = base::TrimSpaceCopy(base::Join(parts, "; "));
  // Covers bodies that are not JSON as well as JSON without usable entries: the raw text is shown
  // instead.
  if (text.empty()) text = base::TrimSpaceCopy(body);
  // These two statuses wrap ErrIDMSAInvalidCredentials, so a caller can tell rejected credentials
  // from other HTTP failures.
  if (status == 401 || status == 403) {
    if (text.empty()) return base::Wrapf("{}: HTTP {}", ErrIDMSAInvalidCredentials, status);
    return base::Wrapf("{}: HTTP {}: {}", ErrIDMSAInvalidCredentials, status, text);
  }
  if (text.empty()) return base::Errorf("apple idmsa: HTTP {}", status);
  return base::Errorf("apple idmsa: HTTP {}: {}", status, text);
}

// --- client ----------------------------------------------------------------------------

IDMSAClient::IDMSAClient()
    : IDMSABaseURL(AppleIDEndpoint()),
      OlympusBaseURL(ASCWebAddress() + "/olympus/v1"),
      WidgetKey(IDMSAWidgetKey()),
      Client(net::TransportOptions{.noProxy = true}, std::chrono::seconds(45)) {}

// A client made here bypasses proxies and times out after 45 seconds, as set in the constructor.
std::shared_ptr<IDMSAClient> NewIDMSA() { return std::make_shared<IDMSAClient>(); }

// The transport is built first, so a proxy setting that cannot be used returns its error before
// any IDMSAClient exists.
base::Result<std::shared_ptr<IDMSAClient>> NewIDMSAProxy(std::string_view proxy) {
  auto client = TRY(net::NewClient(std::chrono::seconds(45), proxy));
  auto c = NewIDMSA();
  c->Client = std::move(client);
  return c;
}

std::string IDMSAClient::idmsaURL(std::string_view path) const {
  return trimSlashes(IDMSABaseURL, AppleIDEndpoint()) + std::string(path);
}

std::string IDMSAClient::olympusURL(std::string_view path) const {
  return trimSlashes(OlympusBaseURL, ASCWebAddress() + "/olympus/v1") + std::string(path);
}

// A blank key falls back to the configured default, as the base URLs do, so clearing the field
// does not send an empty header.
std::string IDMSAClient::widgetKey() const {
  std::string k = base::TrimSpaceCopy(WidgetKey);
  return k.empty() ? IDMSAWidgetKey() : k;
}

// The session may be null, as in both SignIn requests, where no ids exist yet. This takes mu twice
// through the helpers it calls, so it should be entered without holding it.
void IDMSAClient::attachCommonHeaders(net::ClientRequest& req, const IDMSASession* session) {
  auto& h = req.headers;
  h.Set("Accept", "application/json");
  h.Set("Content-Type", "application/json");
  h.Set("X-Apple-Widget-Key", widgetKey());
  h.Set("X-Requested-With", "XMLHttpRequest");
  h.Set("User-Agent", kBrowserUserAgent);
  if (session) {
    if (!session->SCNT.empty()) h.Set("scnt", session->SCNT);
    if (!session->AppleSessionID.empty()) h.Set("X-Apple-ID-Session-Id", session->AppleSessionID);
    // Must come before the Cookie header is built below, or the session's cookies would miss this
    // very request.
    seedCookies(session->Cookies);
  }
  if (std::string c = CookieHeader(); !c.empty()) h.Set("Cookie", c);
}

// Session values overwrite entries of the same name, so a session with an old copy would put old
// values back. That is why the steps below store a new snapshot in the session when they succeed.
// Empty values are skipped and do not delete anything.
void IDMSAClient::seedCookies(const std::map<std::string, std::string>& in) {
  if (in.empty()) return;
  std::lock_guard lk(mu);
  for (const auto& [k, v] : in)
    if (!k.empty() && !v.empty()) cookies[k] = v;
}

// Cookies are keyed by name alone, without domain or path, so when two lines set the same name the
// later one wins.
void IDMSAClient::captureResponseCookies(const net::Response& resp) {
  std::lock_guard lk(mu);
  for (const auto& line : resp.headers.Values("Set-Cookie")) {
    auto c = net::ParseSetCookie(line);
    if (!c || c->Name.empty()) continue;
    // A deletion has to remove the entry here, or the old value would go out again with the next
    // request.
    if (c->Deletes()) cookies.erase(c->Name);
    else cookies[c->Name] = c->Value;
  }
}

// Returns a copy made under the lock, so the caller can read it while other requests change the
// map.
std::map<std::string, std::string> IDMSAClient::snapshotCookies() const {
  std::lock_guard lk(mu);
  return cookies;
}

std::string IDMSAClient::CookieHeader() const {
  std::lock_guard lk(mu);
  return cookieHeaderText(cookies);
}

// Picks non-empty cookies whose name starts with DES or contains TRUST in any letter case, and
// returns them in Cookie header form. A name such as "myTrustId" qualifies.
std::string IDMSAClient::extractTrustTokens() const {
  std::map<std::string, std::string> trust;
  {
    // The lock covers just the scan; the text is built from the local copy after it is released.
    std::lock_guard lk(mu);
    for (const auto& [k, v] : cookies) {
      std::string up = base::ToUpper(k);
      if (!v.empty() && (base::HasPrefix(up, "DES") || base::Contains(up, "TRUST"))) trust[k] = v;
    }
  }
  return cookieHeaderText(trust);
}

base::Result<net::Response> IDMSAClient::send(const base::Context& ctx, std::string method, std::string url,
                                              std::string body, const IDMSASession* session, int64_t maxBody) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // An empty string means no body at all, which is what the GET calls rely on.
  if (!body.empty()) req.body = net::ClientBody::Bytes(std::move(body));
  req.maxBody = maxBody;
  // A reply larger than maxBody becomes an error, so a cut-off JSON text is not parsed as if it
  // were whole.
  req.failOnOverflow = true;
  attachCommonHeaders(req, session);
  auto resp = Client.Do(ctx, req);
  // Cookies are stored whatever the HTTP status, because a 409 or a rejected code can also change
  // them. A transport failure leaves the map as it was.
  if (resp.ok()) captureResponseCookies(*resp);
  return resp;
}

// Replaces both fields instead of merging, so cookies the server has deleted disappear from the
// session too.
void IDMSAClient::refreshSession(IDMSASession& s) const {
  s.Cookies = snapshotCookies();
  s.TrustTokens = extractTrustTokens();
}

// Best effort: a failed request or an unreadable reply returns quietly and leaves the account
// fields as they were, so the sign-in still counts as successful without provider data.
void IDMSAClient::exchangeOlympusSession(const base::Context& ctx, IDMSASession& session) {
  auto resp = send(ctx, "GET", olympusURL("/session"), "", &session, kIDMSASignInMaxBytes);
  if (!resp.ok() || !resp->Success()) return;
  auto v = json::Parse(resp->body);
  if (!v.ok() || !v->isObject()) return;
  if (const json::Value* user = v->find("user")) {
    std::string email = user->find("emailAddress") ? user->find("emailAddress")->stringOr("") : "";
    if (!email.empty()) session.UserEmail = email;
  }
  // These pointers refer into v, which has to stay alive until the loop below ends. The current
  // provider goes in first, so it leads the list and becomes the default ProviderID.
  std::vector<const json::Value*> providers;
  if (const json::Value* p = v->find("provider"); p && p->isObject()) providers.push_back(p);
  if (const json::Value* list = v->find("availableProviders"); list && list->isArray())
    for (const auto& p : *list->asArray())
      if (p.isObject()) providers.push_back(&p);
  std::set<std::string> seen;
  for (const json::Value* p : providers) {
    std::string id = providerIDText(p->find("providerId"));
    // The current provider may also appear among the available ones, and seen drops the repeat.
    // With provider 5 and available 5 and 9, the teams added are 5 and 9.
    if (id.empty() || id == "<nil>" || id == "0" || !seen.insert(id).second) continue;
    std::string name = p->find("name") ? base::TrimSpaceCopy(p->find("name")->stringOr("")) : "";
    session.Teams.push_back(IDMSATeam{id, name, ""});
    // A ProviderID that is already set is kept; otherwise the first usable id wins.
    if (session.ProviderID.empty()) session.ProviderID = id;
  }
}

// --- conversation ----------------------------------------------------------------------

base::Result<IDMSASession> IDMSAClient::SignIn(const base::Context& ctx, std::string_view appleIDIn,
                                               std::string_view password) {
  // The flow is init, proof, complete. The Apple ID is trimmed once and this same text is used in
  // both requests and in the proofs, which have to agree on it. The password is not trimmed, since
  // spaces can be part of it.
  std::string appleID = base::TrimSpaceCopy(appleIDIn);
  if (appleID.empty() || password.empty())
    return base::Wrapf("{}: apple_id and password are required", ErrIDMSAInvalidCredentials);

  auto key = TRY(newSRPClientKey());
  // The public value is padded to kSRPPadSize before encoding, so leading zero bytes are not lost
  // when the number happens to be short.
  srpInitRequest init{base::Base64Encode(padBigInt(key.A, kSRPPadSize)), appleID, {"s2k", "s2k_fo"}};
  auto initResp = TRY(send(ctx, "POST", idmsaURL("/appleauth/auth/signin/init"), TRY(json::Marshal(init)), nullptr,
                           kIDMSASignInMaxBytes));
  if (!initResp.Success()) return parseIDMSAError(initResp.status, initResp.body);

  auto challenge = json::Unmarshal<srpInitResponse>(initResp.body);
  if (!challenge.ok()) return base::Wrapf("idmsa signin/init: invalid JSON: {}", challenge.error());
  // Checked before decoding, so a reply that is valid JSON but lacks the challenge gets a clear
  // error.
  if (challenge->Iteration <= 0 || challenge->Salt.empty() || challenge->B.empty())
    return base::Error::New("idmsa signin/init: incomplete SRP challenge");
  auto salt = base::Base64Decode(challenge->Salt);
  if (!salt.ok()) return base::Wrapf("idmsa signin/init: invalid salt: {}", salt.error());
  auto B = base::Base64Decode(challenge->B);
  if (!B.ok()) return base::Wrapf("idmsa signin/init: invalid server B: {}", B.error());
  // SRP requires the client to stop on an invalid B, so this check has to stay ahead of the proof
  // computation.
  if (srpServerValueInvalid(*B)) return base::Error::New("idmsa signin/init: invalid SRP server public key B");

  auto proofs = TRY(computeSRPProofs(appleID, password, challenge->Protocol, *salt, challenge->Iteration, key.a,
                                     key.A, *B, ctx));
  srpCompleteRequest done{appleID, true, base::Base64Encode(proofs.M1), base::Base64Encode(proofs.M2),
                          challenge->C};
  auto resp = TRY(send(ctx, "POST", idmsaURL("/appleauth/auth/signin/complete"), TRY(json::Marshal(done)), nullptr,
                       kIDMSASignInMaxBytes));

  // The session is filled before the status is examined, because a 409 reply also brings the ids
  // and cookies that the code steps need.
  IDMSASession s;
  s.AppleID = appleID;
  s.SCNT = base::TrimSpaceCopy(resp.headers.Get("scnt"));
  s.AppleSessionID = base::TrimSpaceCopy(resp.headers.Get("X-Apple-ID-Session-Id"));
  refreshSession(s);
  // Here 409 means that a second factor is still required. It has to be tested before Success,
  // which would turn it into an ordinary HTTP error and lose the session.
  if (resp.status == 409) {
    s.Needs2FA = true;
    // The message uses the local appleID because s has already been moved from when the text is
    // built.
    return TwoFactorRequiredError{std::move(s), fmt::format("Apple ID {} 需要双重认证验证码", appleID)}.ToError();
  }
  if (!resp.Success()) return parseIDMSAError(resp.status, resp.body);
  exchangeOlympusSession(ctx, s);
  // The Olympus request may have set further cookies, so the copy taken earlier is renewed.
  refreshSession(s);
  return s;
}

// Asks for a code to be sent to the account's trusted devices. The session is changed just on
// success, when it receives the current cookies for the next step.
base::Error IDMSAClient::TriggerSecurityCode(const base::Context& ctx, IDMSASession* session) {
  if (!session) return base::Error::New("idmsa session is required");
  auto resp = TRY(send(ctx, "PUT", idmsaURL("/appleauth/auth/verify/trusteddevice/securitycode"), "{}", session,
                       kIDMSACodeMaxBytes));
  if (!resp.Success()) return parseIDMSAError(resp.status, resp.body);
  session->Cookies = snapshotCookies();
  return {};
}

// Success leaves Needs2FA set; TrustSession is the step that clears it.
base::Error IDMSAClient::SubmitSecurityCode(const base::Context& ctx, IDMSASession* session,
                                            std::string_view codeIn) {
  if (!session) return base::Error::New("idmsa session is required");
  std::string code = base::TrimSpaceCopy(codeIn);
  if (code.empty()) return base::Wrapf("{}: security code is required", ErrIDMSAInvalidCredentials);
  json::Value body;
  // Produces {"securityCode":{"code":"012345"}}. The code stays a string, so leading zeros
  // survive.
  body["securityCode"]["code"] = code;
  auto resp = TRY(send(ctx, "POST", idmsaURL("/appleauth/auth/verify/trusteddevice/securitycode"),
                       TRY(json::Write(body)), session, kIDMSACodeMaxBytes));
  // Both ids are updated before the status check, so after a wrong code the next attempt uses the
  // latest values. A missing header keeps the old one.
  if (std::string v = base::TrimSpaceCopy(resp.headers.Get("scnt")); !v.empty()) session->SCNT = v;
  if (std::string v = base::TrimSpaceCopy(resp.headers.Get("X-Apple-ID-Session-Id")); !v.empty())
    session->AppleSessionID = v;
  if (!resp.Success()) return parseIDMSAError(resp.status, resp.body);
  session->Cookies = snapshotCookies();
  return {};
}

// Last step after an accepted code. It updates the caller's session in place and also returns a
// copy of it.
base::Result<IDMSASession> IDMSAClient::TrustSession(const base::Context& ctx, IDMSASession* session) {
  if (!session) return base::Error::New("idmsa session is required");
  auto resp = TRY(send(ctx, "GET", idmsaURL("/appleauth/auth/2sv/trust"), "", session, kIDMSACodeMaxBytes));
  if (!resp.Success()) return parseIDMSAError(resp.status, resp.body);
  session->Needs2FA = false;
  // Runs once the trust request has succeeded, so its cookies are already in the map. The refresh
  // that follows then covers both requests.
  exchangeOlympusSession(ctx, *session);
  refreshSession(*session);
  return *session;
}

}  // namespace vellumar::apple
