// The developer portal's web service, spoken on a signed-in Apple ID web
// session for one team: URL-encoded form posts answered with JSON, raw GETs
// for downloads, and the CSRF token pair the service hands out and expects
// back. Replies are free-form JSON objects that callers read themselves.
//
// One Portal is shared by concurrent requests (the engine caches it per
// account and team): csrfMu guards the CSRF pair, never held across I/O;
// everything else is set when the record is made and not changed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "json/value.h"
#include "net/client.h"

namespace vellumar::apple {

inline const base::Error ErrPortalInput = base::Error::Sentinel("portal input error");

inline constexpr int64_t kPortalMaxReplyBytes = 8 << 20;
inline constexpr int kPortalPageSize = 200;
inline constexpr int kPortalMaxPages = 50;

// The portal's web-service address (its path is the service's own).
std::string DefaultPortalBaseURL();

// The portal type id of a certificate-type name (unknown names unchanged).
std::string portalCertTypeID(std::string_view name);
// The portal distribution type of a profile-type name (unknown unchanged).
std::string portalProfileDistType(std::string_view name);

// (value, present) of a resultCode member.
std::pair<int64_t, bool> portalResultCode(const json::Value* v);
// The first non-blank diagnostic text, or "no diagnostic message".
std::string portalMessage(const json::Object& o);
// The failure a reply's status means (401 and 403: the session expired; any
// other status outside 2xx, a redirect to the sign-in page included: that
// status), or none.
base::Error portalStatusError(std::string_view path, int status, std::string_view body);
// One form reply: a 2xx JSON object whose resultCode, when present, is 0.
// Free of network, so that fuzz targets can drive it.
base::Result<json::Object> readPortalReply(std::string_view path, int status, std::string_view body);
std::string portalStr(const json::Value* v);
// Depth-first searches of a free-form reply.
std::string findNestedString(const json::Value& v, std::string_view key);
std::string findCertificate(const json::Value& v);  // DER, empty when none
std::string findProfilePayload(const json::Value& v);
// Profile bytes of a listed profile or a profile-creation reply.
std::string ProfileContent(const json::Object& o);

// Outcome of CreateCertificateP12: the PKCS#12 file, the submission's reply
// (present whenever the submission itself succeeded) and the error. After a
// successful submission every error carries the fresh key (OrphanedKeyOf).
struct PortalCertificateP12 {
  std::string P12;
  json::Object Reply;
  bool HaveReply = false;
  base::Error Err;
};

class Portal {
 public:
  std::string TeamID;
  std::string Cookies;
  net::Client Client;
  std::string BaseURL;

  Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // --- request primitives ---
  void attachPortalHeaders(net::ClientRequest& req) const;
  void captureCSRF(const net::Response& resp);
  base::Result<json::Object> postFormInternal(const base::Context& ctx, std::string_view path,
                                              const base::Query* form, bool withTeam);
  base::Result<json::Object> postForm(const base::Context& ctx, std::string_view path, const base::Query* form) {
    return postFormInternal(ctx, path, form, true);
  }
  base::Result<json::Object> postFormNoTeam(const base::Context& ctx, std::string_view path,
                                            const base::Query* form) {
    return postFormInternal(ctx, path, form, false);
  }
  base::Result<std::string> getRaw(const base::Context& ctx, std::string_view path, const base::Query* query);

  // The pair as stored now (tests, diagnostics).
  std::pair<std::string, std::string> csrfPair() const;

  // --- resources ---
  base::Result<std::vector<json::Object>> ListTeams(const base::Context& ctx);
  base::Result<std::vector<json::Object>> ListCertificates(const base::Context& ctx);
  base::Result<std::string> DownloadCertificate(const base::Context& ctx, std::string_view certID,
                                                std::string_view certType);
  base::Error RevokeCertificate(const base::Context& ctx, std::string_view certID, std::string_view certType);
  PortalCertificateP12 CreateCertificateP12(const base::Context& ctx, std::string_view commonName,
                                            std::string_view password, std::string_view certType,
                                            const std::vector<std::string>& bundleIDs = {});
  base::Result<std::vector<json::Object>> ListDevices(const base::Context& ctx);
  base::Result<json::Object> AddDevice(const base::Context& ctx, std::string_view name, std::string_view udid);
  base::Error DeleteDevice(const base::Context& ctx, std::string_view deviceID);
  base::Result<std::vector<json::Object>> ListBundleIDs(const base::Context& ctx);
  base::Result<json::Object> CreateBundleID(const base::Context& ctx, std::string_view name,
                                            std::string_view identifier);
  // Writes appIdId into *form (made when absent).
  base::Result<json::Object> UpdateBundleID(const base::Context& ctx, std::string_view appIDID, base::Query* form);
  base::Error DeleteBundleID(const base::Context& ctx, std::string_view appIDID);
  base::Result<std::vector<json::Object>> ListProfiles(const base::Context& ctx);
  base::Result<json::Object> CreateProfile(const base::Context& ctx, std::string_view name, std::string_view appIDID,
                                           std::string_view profileType, const std::vector<std::string>& deviceIDs,
                                           const std::vector<std::string>& certIDs);
  base::Result<std::string> DownloadProfile(const base::Context& ctx, std::string_view profileID);
  base::Error DeleteProfile(const base::Context& ctx, std::string_view profileID);

 private:
  std::string address(std::string_view path) const;
  // Every page of a list (pageSize 200, pageNumber 1.. until a short page,
  // at most kPortalMaxPages).
  base::Result<std::vector<json::Object>> listAll(const base::Context& ctx, std::string_view path,
                                                  base::Query form, std::string_view member);

  mutable std::mutex csrfMu;
  std::string csrf;    // guarded by csrfMu
  std::string csrfTS;  // guarded by csrfMu
};

std::shared_ptr<Portal> NewPortal(std::string teamID, std::string cookies);
// As NewPortal with the shared factory's 60 s client and the proxy setting;
// fails only for an unusable proxy. The team id is kept as given.
base::Result<std::shared_ptr<Portal>> NewPortalProxy(std::string teamID, std::string cookies,
                                                     std::string_view proxy);

}  // namespace vellumar::apple
