// Apple ID sign-in: one conversation with the sign-in service (SRP-6a
// handshake, two-factor code, trust) that turns an Apple ID and password into
// a web session (cookies, session headers, trust tokens) plus the teams read
// from the App Store Connect user and provider service.
//
//   auto c = TRY(apple::NewIDMSAProxy(proxySetting));
//   auto s = c->SignIn(ctx, appleID, password);
//   if (auto* tf = apple::TwoFactorRequiredError::From(s.error())) park(c, tf->Session);
//
// An IDMSAClient is safe for use from several tasks (its cookie jar has its
// own lock); one conversation's session record is driven by one caller at a
// time and is not locked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "net/client.h"

namespace vellumar::apple {

inline const base::Error ErrIDMSAInvalidCredentials = base::Error::Sentinel("apple idmsa: invalid credentials");
inline const base::Error ErrIDMSATwoFactorRequired =
    base::Error::Sentinel("apple idmsa: two-factor authentication required");

inline constexpr int64_t kIDMSASignInMaxBytes = 2 << 20;
inline constexpr int64_t kIDMSACodeMaxBytes = 1 << 20;

struct IDMSATeam {
  std::string ID;
  std::string Name;
  std::string Type;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &IDMSATeam::ID), json::Field("name", &IDMSATeam::Name),
                      json::Field("type", &IDMSATeam::Type, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IDMSATeam);

// A signed-in (or two-factor pending) web session. Holds secrets (cookies,
// trust tokens): never log it or put it in an error text.
struct IDMSASession {
  std::string AppleID;
  std::string SCNT;
  std::string AppleSessionID;
  std::map<std::string, std::string> Cookies;
  std::string TrustTokens;
  std::vector<IDMSATeam> Teams;
  std::string UserEmail;
  std::string ProviderID;
  bool Needs2FA = false;

  // Cookie-header text of Cookies: non-empty pairs sorted by name, "; ".
  std::string CookieHeader() const;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("apple_id", &IDMSASession::AppleID),
                      json::Field("scnt", &IDMSASession::SCNT, json::OmitEmpty),
                      json::Field("x_apple_id_session_id", &IDMSASession::AppleSessionID, json::OmitEmpty),
                      json::Field("cookies", &IDMSASession::Cookies, json::OmitEmpty),
                      json::Field("trust_tokens", &IDMSASession::TrustTokens, json::OmitEmpty),
                      json::Field("teams", &IDMSASession::Teams, json::OmitEmpty),
                      json::Field("user_email", &IDMSASession::UserEmail, json::OmitEmpty),
                      json::Field("provider_id", &IDMSASession::ProviderID, json::OmitEmpty),
                      json::Field("needs_2fa", &IDMSASession::Needs2FA)};
  }
};
VELLUMAR_JSON_DECLARE(IDMSASession);

// The sign-in's request for a two-factor code. It travels as the payload of
// an error that wraps ErrIDMSATwoFactorRequired and whose text is Message
// (or the sentinel's text when Message is empty).
struct TwoFactorRequiredError {
  IDMSASession Session;
  std::string Message;

  std::string Error() const;
  base::Error ToError() const;
  // The request carried by err (or an error it wraps); nullptr when none.
  static const TwoFactorRequiredError* From(const base::Error& err);
};

// Cookie-header text of a cookie map (shared by the jar and the session).
std::string cookieHeaderText(const std::map<std::string, std::string>& cookies);
// The error of a sign-in service reply with status 400 or more.
base::Error parseIDMSAError(int status, std::string_view body);

class IDMSAClient {
 public:
  std::string IDMSABaseURL;
  std::string OlympusBaseURL;
  std::string WidgetKey;
  net::Client Client;

  IDMSAClient();
  IDMSAClient(const IDMSAClient&) = delete;
  IDMSAClient& operator=(const IDMSAClient&) = delete;

  base::Result<IDMSASession> SignIn(const base::Context& ctx, std::string_view appleID, std::string_view password);
  base::Error TriggerSecurityCode(const base::Context& ctx, IDMSASession* session);
  base::Error SubmitSecurityCode(const base::Context& ctx, IDMSASession* session, std::string_view code);
  // Completes the session in place and returns a copy of it.
  base::Result<IDMSASession> TrustSession(const base::Context& ctx, IDMSASession* session);

  std::string idmsaURL(std::string_view path) const;
  std::string olympusURL(std::string_view path) const;
  std::string widgetKey() const;
  void attachCommonHeaders(net::ClientRequest& req, const IDMSASession* session);

  // The jar; every operation takes mu.
  void seedCookies(const std::map<std::string, std::string>& cookies);
  void captureResponseCookies(const net::Response& resp);
  std::map<std::string, std::string> snapshotCookies() const;
  std::string CookieHeader() const;
  std::string extractTrustTokens() const;

  // Fills e-mail and teams of the session; never fails its caller.
  void exchangeOlympusSession(const base::Context& ctx, IDMSASession& session);

 private:
  base::Result<net::Response> send(const base::Context& ctx, std::string method, std::string url,
                                   std::string body, const IDMSASession* session, int64_t maxBody);
  void refreshSession(IDMSASession& s) const;

  mutable std::mutex mu;
  std::map<std::string, std::string> cookies;  // guarded by mu
};

// A client with the defaults, an empty jar and a plain 45 s HTTP client.
std::shared_ptr<IDMSAClient> NewIDMSA();
// The same with the shared factory's 45 s client and the proxy setting.
base::Result<std::shared_ptr<IDMSAClient>> NewIDMSAProxy(std::string_view proxy);

}  // namespace vellumar::apple
