// A fake App Store Connect web API ("iris") on 127.0.0.1 with state: apps
// (ids counting up from 6400000001; a bundle ID or SKU already taken is
// refused with 409 as the service does; listed by bundle ID), privacy data usages per app,
// agreements and API keys (each with a fresh P-256 private key). It demands
// the session cookie (401 otherwise), hands out a CSRF token in X-Csrf-Itc
// (or the older csrf header) and records the token each request echoed.
// Faults: the knobs below, http().Fail(...) or routes added to http().
// Thread safety: as FakeASC; Mirror is set before requests are sent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_asc.h"
#include "json/value.h"

namespace vellumar::fakes {

class FakeIris {
 public:
  FakeIris();
  ~FakeIris();
  FakeIris(const FakeIris&) = delete;
  FakeIris& operator=(const FakeIris&) = delete;

  std::string BaseURL() const { return http_.BaseURL() + "/iris/v1"; }
  FakeASC& http() { return http_; }

  std::string SessionCookie = "myacinfo=iris-session-secret";
  // How a new API key's private key is handed over.
  // DownloadJSONString: the PEM as a JSON string; DownloadNotAKey: a JSON
  // string that holds no key.
  enum class KeyDelivery { Inline, DownloadJSON, DownloadPEM, DownloadJSONString, DownloadNotAKey, DownloadFails, Never };
  std::atomic<KeyDelivery> Keys{KeyDelivery::Inline};
  // Hand out the token as "csrf" instead of "X-Csrf-Itc".
  std::atomic<bool> OldCSRFHeader{false};

  // (id, status, accepted flag as JSON text or "" for none)
  void AddAgreement(std::string id, std::string title, std::string status, std::string acceptedJSON);
  // PEM of the private key issued for a key id ("" when unknown).
  std::string PrivateKeyOf(const std::string& keyID) const;
  std::string LastCSRFSeen() const;

  // Apps created so far, as {"type": "apps", "id", "attributes"}; and the
  // last data-usage attributes sent for an app (null when none).
  std::vector<json::Value> Apps() const;
  json::Value DataUsages(const std::string& appID) const;
  // When set, a created app is also stored in that fake API's resource store
  // (type "apps"), so a later API listing finds it.
  FakeASC* Mirror = nullptr;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  FakeASC http_;
};

}  // namespace vellumar::fakes
