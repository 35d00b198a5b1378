// Sign-in: POST /api/login in its four modes, the live Apple ID sign-in
// with its two-factor step, and the completion that turns a verified Apple
// web session into a saved, active account with its teams. In demo mode the
// Apple-ID modes only record the account; in live mode every credential is
// checked with Apple before anything is saved.
//
// Passwords, cookies and keys of the requests never reach a log line or an
// error text: the texts below are Apple's or our own.
#include "engine/accounts/signin.h"

#include <algorithm>

#include "apple/endpoints.h"
#include "apple/freesign.h"
#include "apple/idmsa.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/gateway.h"
#include "engine/accounts/account_services.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(loginRequest);

// ---- the pending two-factor map ----

void pendingLoginMap::setClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

base::Time pendingLoginMap::now() const {
  std::lock_guard lock(mu_);
  return now_ ? now_() : base::Time::Now();
}

void pendingLoginMap::purgeLocked(base::Time now) {
  std::erase_if(items_, [&](const auto& kv) { return now.After(kv.second.Expires); });
}

void pendingLoginMap::putLocked(pendingLogin e) {
  if (!items_.contains(e.Code) && items_.size() >= kMaxPendingLogins) {
    auto victim = std::min_element(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
      bool aParked = !a.second.Session, bParked = !b.second.Session;
      if (aParked != bParked) return aParked;
      return a.second.Expires.Before(b.second.Expires);
    });
    items_.erase(victim);
  }
  std::string key = e.Code;
  items_[key] = std::move(e);
}

void pendingLoginMap::add(pendingLogin e) {
  std::lock_guard lock(mu_);
  purgeLocked(now_ ? now_() : base::Time::Now());
  putLocked(std::move(e));
}

std::optional<pendingLogin> pendingLoginMap::usable(const std::string& id) {
  std::lock_guard lock(mu_);
  purgeLocked(now_ ? now_() : base::Time::Now());
  auto it = items_.find(id);
  if (it == items_.end() || !it->second.Session || !it->second.Client) return std::nullopt;
  return it->second;
}

std::optional<pendingLogin> pendingLoginMap::take(const std::string& id) {
  std::lock_guard lock(mu_);
  purgeLocked(now_ ? now_() : base::Time::Now());
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  pendingLogin e = std::move(it->second);
  items_.erase(it);
  return e;
}

void pendingLoginMap::restore(pendingLogin e) {
  std::lock_guard lock(mu_);
  purgeLocked(now_ ? now_() : base::Time::Now());
  putLocked(std::move(e));
}

size_t pendingLoginMap::size() {
  std::lock_guard lock(mu_);
  purgeLocked(now_ ? now_() : base::Time::Now());
  return items_.size();
}

namespace {

constexpr auto kFreeTeamsTimeout = std::chrono::seconds(45);

struct triggerBody {
  std::string SessionID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("session_id", &triggerBody::SessionID)}; }
};

struct submitBody {
  std::string SessionID, Code, AppleID, Mode, PortalCookies, DisplayName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("session_id", &submitBody::SessionID),       Field("code", &submitBody::Code),
                      Field("apple_id", &submitBody::AppleID),           Field("mode", &submitBody::Mode),
                      Field("portal_cookies", &submitBody::PortalCookies), Field("display_name", &submitBody::DisplayName)};
  }
};

VELLUMAR_JSON_DECLARE(triggerBody);
VELLUMAR_JSON_DEFINE(triggerBody);
VELLUMAR_JSON_DECLARE(submitBody);
VELLUMAR_JSON_DEFINE(submitBody);


// The host of the developer portal site the messages point the user to.
std::string portalHost() {
  std::string url = apple::PortalEndpoint();
  if (auto p = url.find("://"); p != std::string::npos) url.erase(0, p + 3);
  if (auto p = url.find_first_of("/?#"); p != std::string::npos) url.erase(p);
  if (auto at = url.rfind('@'); at != std::string::npos) url.erase(0, at + 1);
  if (!url.empty() && url.front() != '[') {
    if (auto colon = url.find(':'); colon != std::string::npos) url.erase(colon);
  }
  return url;
}

// "Apple 上游凭证校验未通过: <text>", wrapping the sentinel.
base::Error credentialRejected(const base::Error& err) {
  return base::Wrapf("{}: {}", errAppleCredentialCheck, err.message());
}

std::string newSessionID() {
  auto id = base::NewUUID();
  return id.ok() ? *id : std::string();
}

json::Value accountValue(const model::Account& a) { return valueOf(a); }

}  // namespace

void SignInHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/login", this, &SignInHandlers::handleLogin);
  t.route("POST /api/2fa/trigger", this, &SignInHandlers::handle2FATrigger);
  t.route("POST /api/2fa/submit", this, &SignInHandlers::handle2FASubmit);
}

// The answer of a sign-in whose account could not be recorded.
constexpr std::string_view kAccountNotSaved = "保存账号失败";

void SignInHandlers::handleLogin(net::ResponseWriter& w, net::Request& r) {
  loginRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, "invalid JSON: " + err.message());
  for (auto [field, value] : {std::pair{"apple_id", &req.AppleID}, std::pair{"display_name", &req.DisplayName},
                              std::pair{"key_id", &req.KeyID}, std::pair{"issuer_id", &req.IssuerID},
                              std::pair{"team_id", &req.TeamID}, std::pair{"team_name", &req.TeamName}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  if (req.Mode.empty()) req.Mode = std::string(model::kModeApp);
  bool demo = eng_.IsDemo();
  std::string mode = std::string(modeName(demo));

  if (req.Mode == model::kModeAPIKey) {
    req.KeyID = base::TrimSpaceCopy(req.KeyID);
    req.IssuerID = base::TrimSpaceCopy(req.IssuerID);
    std::string material = base::FirstNonEmpty({req.P8, req.PrivateKey, req.APIKeyJSON});
    if (!material.empty()) {
      apiKeyImportRequest imp{req.KeyID, req.IssuerID, req.TeamID, req.TeamName, req.P8,
                              req.PrivateKey, req.APIKeyJSON, req.APIKeyFile, req.DisplayName};
      auto got = importAPIKey(eng_, r.Ctx, imp);
      if (!got.ok()) return writeAuthErr(w, got.error());
      eng_.invalidateAllCaches();
      json::Object o;
      o["account"] = accountValue(got->second);
      o["requires_2fa"] = false;
      o["mode"] = mode;
      o["validated"] = true;
      o["file_name"] = got->first;
      return writeData(w, 200, json::Value(std::move(o)));
    }
    if (!req.KeyID.empty()) {
      auto saved = activateSavedAPIKey(eng_, r.Ctx, req);
      if (saved.found && saved.err) return writeAuthErr(w, saved.err);
      if (saved.found) {
        eng_.invalidateAllCaches();
        json::Object o;
        o["account"] = accountValue(saved.account);
        o["requires_2fa"] = false;
        o["mode"] = mode;
        o["validated"] = true;
        return writeData(w, 200, json::Value(std::move(o)));
      }
      if (!req.IssuerID.empty()) return writeErr(w, 400, errNoASCKey.message());
      return writeErr(w, 400, "API Key 登录需要 Key ID 和 Issuer ID");
    }
    return writeErr(w, 400, "API Key 登录需要 Key ID 和私钥（或导入 AuthKey_*.json）");
  }
  if (req.Mode != model::kModeApp && req.Mode != model::kModeWeb && req.Mode != model::kModeFree)
    return writeErr(w, 400, "unknown login mode");
  // A blank Apple ID is none: it would make an account no sign-in can name.
  if (base::IsBlank(req.AppleID)) return writeErr(w, 400, "Apple ID is required");

  if (!demo) {
    std::string password = base::FirstNonEmpty({req.AppSpecific, req.Password});
    if (req.Mode == model::kModeWeb) {
      std::string cookies = base::TrimSpaceCopy(req.PortalCookies);
      if (cookies.empty())
        return writeErr(w, 400,
                        "Web 模式需要粘贴 " + portalHost() + " 已登录会话的 Cookie（需包含 myacinfo / dqsid 等字段）");
      auto teams = verifyPortalCookiesLive(eng_, r.Ctx, cookies);
      if (!teams.ok()) return writeAuthErr(w, teams.error());
      model::Account a = upsertAccount(eng_, req);
      if (a.ID.empty()) return writeErr(w, 500, kAccountNotSaved);
      attachPortalSession(eng_, a.ID, cookies, *teams);
      model::Account fresh = refreshAccount(eng_, a.ID);
      eng_.invalidateAllCaches();
      json::Object o;
      o["account"] = accountValue(fresh);
      o["requires_2fa"] = false;
      o["mode"] = mode;
      o["validated"] = true;
      o["has_portal_session"] = true;
      return writeData(w, 200, json::Value(std::move(o)));
    }
    if (req.Mode == model::kModeApp) {
      if (password.empty()) return writeErr(w, 400, "Apple ID 密码或 App 专用密码不能为空");
      return handleLiveAppleIDSignIn(w, r, password, req);
    }
    // Free: a password signs in; pasted cookies are taken as they are;
    // neither records the account without a session.
    if (!password.empty()) return handleLiveAppleIDSignIn(w, r, password, req);
    if (!base::IsBlank(req.PortalCookies))
      return completeLiveAppleLogin(w, r, base::TrimSpaceCopy(req.PortalCookies), "", nullptr, req);
  }

  model::Account a = upsertAccount(eng_, req);
  if (a.ID.empty()) return writeErr(w, 500, kAccountNotSaved);
  eng_.invalidateAllCaches();
  json::Object o;
  o["account"] = accountValue(a);
  o["requires_2fa"] = false;
  o["mode"] = mode;
  writeData(w, 200, json::Value(std::move(o)));
}

void SignInHandlers::handleLiveAppleIDSignIn(net::ResponseWriter& w, net::Request& r, const std::string& password,
                                             const loginRequest& req) {
  auto client = eng_.newIDMSAClient();
  if (!client.ok()) return writeErr(w, 400, client.error().message());
  auto session = (*client)->SignIn(r.Ctx, req.AppleID, password);
  if (!session.ok()) {
    const base::Error& err = session.error();
    if (const auto* tfa = apple::TwoFactorRequiredError::From(err)) {
      pendingLogin e;
      e.AppleID = req.AppleID;
      e.Mode = req.Mode;
      e.DisplayName = req.DisplayName;
      e.Code = newSessionID();
      if (e.Code.empty()) return writeErr(w, 500, "random source unavailable");
      e.Session = tfa->Session;
      e.Client = *client;
      e.Expires = pending2FA.now().Add(kPendingLoginTTL);
      json::Object o;
      o["account"] = json::Value();
      o["requires_2fa"] = true;
      o["session_id"] = e.Code;
      o["scnt"] = tfa->Session.SCNT;
      o["apple_session_id"] = tfa->Session.AppleSessionID;
      o["mode"] = modeName(eng_.IsDemo());
      pending2FA.add(std::move(e));
      return writeData(w, 200, json::Value(std::move(o)));
    }
    if (base::Is(err, apple::ErrIDMSAInvalidCredentials)) return writeAuthErr(w, credentialRejected(err));
    return writeAuthErr(w, err);
  }
  completeLiveAppleLogin(w, r, session->CookieHeader(), session->TrustTokens, &*session, req);
}

void SignInHandlers::completeLiveAppleLogin(net::ResponseWriter& w, net::Request& r, const std::string& cookies,
                                            const std::string& trustTokens, const apple::IDMSASession* session,
                                            const loginRequest& req) {
  bool free = req.Mode == model::kModeFree;
  std::vector<model::Team> teams;
  if (!free) {
    auto verified = verifyPortalCookiesLive(eng_, r.Ctx, cookies);
    if (verified.ok()) teams = std::move(*verified);
    if (teams.empty() && session) {
      for (const auto& t : session->Teams) {
        model::Team team;
        team.ID = t.ID;
        team.Name = base::FirstNonEmpty({t.Name, "Team " + t.ID});
        team.Type = base::FirstNonEmpty({t.Type, kTeamTypeCompany});
        team.Status = model::kTeamStatusActive;
        teams.push_back(std::move(team));
      }
    }
  } else {
    apple::FreeSignClient client = apple::NewFreeSign("", cookies);
    if (auto http = eng_.sharedHTTPClient(kFreeTeamsTimeout); http.ok()) client.Client = *http;
    if (!eng_.FreesignBaseURL.empty()) client.BaseURL = eng_.FreesignBaseURL;
    auto listed = client.ListTeams(r.Ctx);
    if (!listed.ok())
      return writeAuthErr(w, base::Wrapf("{}: 免费个人团队查询失败：{}", errAppleCredentialCheck,
                                         listed.error().message()));
    for (const auto& ft : *listed) {
      model::Team team;
      team.ID = ft.TeamID;
      team.Name = base::FirstNonEmpty({ft.Name, "Personal Team"});
      team.Type = base::FirstNonEmpty({ft.Type, model::kTeamTypePersonal});
      team.Status = base::FirstNonEmpty({ft.Status, model::kTeamStatusActive});
      team.FreeAccount = true;
      teams.push_back(std::move(team));
    }
  }
  model::Account a = upsertAccount(eng_, req);
  if (a.ID.empty()) return writeErr(w, 500, kAccountNotSaved);
  attachAppleSession(eng_, a.ID, req.Mode, cookies, trustTokens, free);
  applyLivePortalTeams(eng_, a.ID, teams);
  model::Account fresh = refreshAccount(eng_, a.ID);
  eng_.invalidateAllCaches();
  json::Object o;
  o["ok"] = true;
  o["account"] = accountValue(fresh);
  o["requires_2fa"] = false;
  o["mode"] = modeName(eng_.IsDemo());
  o["validated"] = true;
  o["has_portal_session"] = fresh.HasPortalSession;
  o["free_account"] = free;
  writeData(w, 200, json::Value(std::move(o)));
}

void SignInHandlers::handle2FATrigger(net::ResponseWriter& w, net::Request& r) {
  triggerBody body;
  (void)decodeJSON(r, body);  // no body, or an unreadable one, asks for a new session
  if (!base::IsBlank(body.SessionID)) {
    if (auto e = pending2FA.usable(body.SessionID)) {
      if (auto err = e->Client->TriggerSecurityCode(r.Ctx, &*e->Session)) return writeAuthErr(w, err);
      json::Object o;
      o["session_id"] = body.SessionID;
      o["method"] = "trusteddevice";
      o["sent"] = true;
      return writeData(w, 200, json::Value(std::move(o)));
    }
  }
  pendingLogin parked;
  parked.Code = newSessionID();
  if (parked.Code.empty()) return writeErr(w, 500, "random source unavailable");
  parked.Expires = pending2FA.now().Add(kParkedLoginTTL);
  std::string id = parked.Code;
  pending2FA.add(std::move(parked));
  json::Object o;
  o["session_id"] = id;
  o["method"] = "sms";
  o["sent"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

void SignInHandlers::handle2FASubmit(net::ResponseWriter& w, net::Request& r) {
  submitBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  for (auto [field, value] : {std::pair{"apple_id", &body.AppleID}, std::pair{"display_name", &body.DisplayName}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  if (body.Code.size() < 4) return writeErr(w, 400, "invalid verification code");
  std::optional<pendingLogin> entry;
  if (!body.SessionID.empty()) {
    entry = pending2FA.take(body.SessionID);
    if (!entry || pending2FA.now().After(entry->Expires)) return writeErr(w, 400, "验证会话已过期，请重新登录");
  }
  loginRequest req;
  req.Mode = base::FirstNonEmpty({body.Mode, entry ? entry->Mode : "", model::kModeApp});
  req.AppleID = base::FirstNonEmpty({body.AppleID, entry ? entry->AppleID : ""});
  req.DisplayName = base::FirstNonEmpty({body.DisplayName, entry ? entry->DisplayName : ""});

  auto submitReply = [&](const model::Account& a) {
    json::Object o;
    o["account"] = accountValue(a);
    o["ok"] = true;
    o["has_portal_session"] = a.HasPortalSession;
    writeData(w, 200, json::Value(std::move(o)));
  };
  // Accounts are found by Apple ID: without one the sign-in would land on
  // whichever account has none, such as an API-key account.
  const bool noAppleID = base::IsBlank(req.AppleID);
  constexpr std::string_view kAppleIDRequired = "Apple ID is required";
  if (eng_.IsDemo()) {
    if (noAppleID) return writeErr(w, 400, kAppleIDRequired);
    model::Account a = upsertAccount(eng_, req);
    if (a.ID.empty()) return writeErr(w, 500, kAccountNotSaved);
    eng_.invalidateAllCaches();
    return submitReply(a);
  }
  if (entry && entry->Session && entry->Client) {
    apple::IDMSASession session = *entry->Session;
    if (auto err = entry->Client->SubmitSecurityCode(r.Ctx, &session, body.Code)) {
      pending2FA.restore(std::move(*entry));
      if (base::Is(err, apple::ErrIDMSAInvalidCredentials)) return writeAuthErr(w, credentialRejected(err));
      return writeAuthErr(w, err);
    }
    auto trusted = entry->Client->TrustSession(r.Ctx, &session);
    if (!trusted.ok()) return writeAuthErr(w, trusted.error());
    return completeLiveAppleLogin(w, r, trusted->CookieHeader(), trusted->TrustTokens, &*trusted, req);
  }
  std::string cookies = base::TrimSpaceCopy(body.PortalCookies);
  if (!cookies.empty()) {
    if (noAppleID) return writeErr(w, 400, kAppleIDRequired);
    auto teams = verifyPortalCookiesLive(eng_, r.Ctx, cookies);
    if (!teams.ok()) return writeAuthErr(w, teams.error());
    req.Mode = std::string(model::kModeWeb);
    model::Account a = upsertAccount(eng_, req);
    if (a.ID.empty()) return writeErr(w, 500, kAccountNotSaved);
    attachPortalSession(eng_, a.ID, cookies, *teams);
    model::Account fresh = refreshAccount(eng_, a.ID);
    eng_.invalidateAllCaches();
    return submitReply(fresh);
  }
  writeErr(w, 400, "正式模式双重认证需要有效 2FA 会话或粘贴 " + portalHost() + " 已登录会话 Cookie");
}

}  // namespace vellumar::engine
