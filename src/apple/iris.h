// The App Store Connect web services ("iris"), spoken on the Apple ID web
// session the way the App Store Connect pages do: JSON requests with the
// session's cookies, echoing the CSRF token the service hands out. Used to
// create apps, set privacy data usages, list and accept agreements and issue
// API keys. The engine makes one client per request it serves; csrfMu
// guards the token, so a client may still serve several tasks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "net/client.h"

namespace vellumar::apple {

inline const base::Error ErrIrisSessionExpired = base::Error::Sentinel("iris: Apple ID web session expired");
inline constexpr int64_t kIrisMaxReplyBytes = 8 << 20;

// The failure of one operation; travels as the payload of the error it
// makes (ToError), which matches ErrIrisSessionExpired for 401 and 403.
struct IrisError {
  int Status = 0;
  std::string Operation;
  std::string Message;
  std::string WebFallbackURL;

  std::string Error() const;
  base::Error ToError() const;
  static const IrisError* From(const base::Error& err);
};

struct IrisApp {
  std::string ID, Name, BundleID, SKU, PrimaryLocale, CompanyName;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &IrisApp::ID), json::Field("name", &IrisApp::Name),
                      json::Field("bundle_id", &IrisApp::BundleID), json::Field("sku", &IrisApp::SKU),
                      json::Field("primary_locale", &IrisApp::PrimaryLocale),
                      json::Field("company_name", &IrisApp::CompanyName, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IrisApp);

struct IrisAgreement {
  std::string ID, Title, Version, URL;
  bool Accepted = false;
  std::string AcceptedAt, Status;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &IrisAgreement::ID), json::Field("title", &IrisAgreement::Title),
                      json::Field("version", &IrisAgreement::Version, json::OmitEmpty),
                      json::Field("url", &IrisAgreement::URL, json::OmitEmpty),
                      json::Field("accepted", &IrisAgreement::Accepted),
                      json::Field("accepted_at", &IrisAgreement::AcceptedAt, json::OmitEmpty),
                      json::Field("status", &IrisAgreement::Status, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IrisAgreement);

// Holds the private key: never log it or put it in an error text.
struct IssuedAPIKey {
  std::string KeyID, IssuerID, P8PEM, Nickname;
  std::vector<std::string> Roles;
  bool AllAppsVisible = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("key_id", &IssuedAPIKey::KeyID), json::Field("issuer_id", &IssuedAPIKey::IssuerID),
                      json::Field("p8_pem", &IssuedAPIKey::P8PEM), json::Field("nickname", &IssuedAPIKey::Nickname),
                      json::Field("roles", &IssuedAPIKey::Roles),
                      json::Field("all_apps_visible", &IssuedAPIKey::AllAppsVisible)};
  }
};
VELLUMAR_JSON_DECLARE(IssuedAPIKey);

struct IrisDataUsage {
  std::string Category;
  std::vector<std::string> Purposes;
  bool LinkedToUser = false;
  bool UsedForTracking = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("category", &IrisDataUsage::Category), json::Field("purposes", &IrisDataUsage::Purposes),
                      json::Field("linked_to_user", &IrisDataUsage::LinkedToUser),
                      json::Field("used_for_tracking", &IrisDataUsage::UsedForTracking)};
  }
};
VELLUMAR_JSON_DECLARE(IrisDataUsage);

// The message of an error reply (details, else titles, else codes), or "".
std::string parseIrisError(std::string_view body);

// Readers of the service's replies, free of network so that fuzz targets
// can drive them.
// The agreements of a list reply (an error for a reply that is no object).
base::Result<std::vector<IrisAgreement>> readIrisAgreements(std::string_view body);
// The private key handed out for a new API key, as a trimmed PEM text: a
// PEM "PRIVATE KEY" block, one in a JSON string, or bare base64 of the
// PKCS#8 bytes. Anything that does not read as a key is an error.
base::Result<std::string> readIssuedKey(std::string_view text);

class IrisClient {
 public:
  std::string BaseURL;
  std::string KeysBaseURL;
  std::string Cookies;
  net::Client Client;

  IrisClient();
  IrisClient(const IrisClient&) = delete;
  IrisClient& operator=(const IrisClient&) = delete;

  std::string baseURL() const;
  std::string keysEndpoint() const;
  // One exchange; the reply body of a 2xx status, else an IrisError.
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                                   const json::Value* body, std::string_view operation, std::string_view fallback);

  base::Result<IrisApp> CreateApp(const base::Context& ctx, std::string_view name, std::string_view bundleID,
                                  std::string_view sku, std::string_view primaryLocale, std::string_view companyName);
  // The app of this bundle ID (letter case aside) the service holds, or
  // nullopt: the lookup before a creation, and after one whose reply was
  // lost.
  base::Result<std::optional<IrisApp>> FindAppByBundleID(const base::Context& ctx, std::string_view bundleID);
  base::Error UpdateAppDataUsages(const base::Context& ctx, std::string_view appID,
                                  const std::vector<IrisDataUsage>& usages);
  base::Result<std::vector<IrisAgreement>> ListAgreements(const base::Context& ctx);
  base::Result<IrisAgreement> AcceptAgreement(const base::Context& ctx, std::string_view agreementID);
  base::Result<IssuedAPIKey> CreateAPIKey(const base::Context& ctx, std::string_view nickname,
                                          const std::vector<std::string>& roles, bool allAppsVisible);

  std::string csrfToken() const;

 private:
  mutable std::mutex csrfMu;
  std::string csrf;  // guarded by csrfMu
};

// A client for the cookie text (trimmed) with the default web-API address
// and a plain 60 s HTTP client.
std::unique_ptr<IrisClient> NewIris(std::string_view cookies);

}  // namespace vellumar::apple
