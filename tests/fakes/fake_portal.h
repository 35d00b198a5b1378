// A fake developer portal web service on 127.0.0.1 with state: teams,
// devices, App IDs, certificates and profiles, listed in pages as the portal
// does (pageNumber, pageSize). It demands the session cookie, hands out a new
// CSRF pair with every reply, and signs posted CSRs with a TestCA, handing
// the certificate back inline or only as an id to download. Faults: the
// IssueMode knob, ResultCodeFor, or routes added to http() (later win).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_asc.h"
#include "fakes/test_ca.h"

namespace vellumar::fakes {

class FakePortal {
 public:
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  static constexpr const char* kPath = "/services-account/QH65B2";
  std::string BaseURL() const { return http_.BaseURL() + kPath; }
  FakeASC& http() { return http_; }
  const TestCA& CA() const { return ca_; }

  // The Cookie header a request must carry (exactly).
  std::string SessionCookie = "myacinfo=portal-session-secret";

  enum class Issue {
    Inline,          // certRequest.certificateContent, base64 DER
    IDOnlyDER,       // only certificateId; the download answers DER
    IDOnlyBase64,    // only certificateId; the download answers base64 text
    DownloadFails,   // only certificateId; the download answers 500
    StrangerKey,     // inline, but for a key the CSR does not hold
  };
  std::atomic<Issue> IssueMode{Issue::Inline};

  void AddTeam(std::string id, std::string name);
  void AddDevices(int n);  // "Device N", UDIDs derived from N
  void AddAppID(std::string id, std::string identifier, std::string name);
  size_t DeviceCount() const;
  // The form fields of the last request to a path ending in action.
  std::map<std::string, std::vector<std::string>> LastForm(std::string_view action) const;
  int Downloads() const { return downloads_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TestCA ca_;
  FakeASC http_;
  std::atomic<int> downloads_{0};
};

}  // namespace vellumar::fakes
