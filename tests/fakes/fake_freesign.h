// A fake free-provisioning (developer services) endpoint on 127.0.0.1 with
// state: teams, development certificates signed by a TestCA from the posted
// CSR, devices, App IDs and team profiles. Requests are read as property
// lists with libplist; replies are written by libplist in XML or binary
// form. Faults: the knobs below, or routes added to http() (later win).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_asc.h"
#include "fakes/test_ca.h"
#include "plist/property_list.h"

namespace vellumar::fakes {

class FakeFreeSign {
 public:
  FakeFreeSign();
  ~FakeFreeSign();
  FakeFreeSign(const FakeFreeSign&) = delete;
  FakeFreeSign& operator=(const FakeFreeSign&) = delete;

  static constexpr const char* kPath = "/services/QH65B2";
  std::string BaseURL() const { return http_.BaseURL() + kPath; }
  FakeASC& http() { return http_; }
  const TestCA& CA() const { return ca_; }

  std::string SessionCookie = "myacinfo=free-session-secret";
  std::atomic<bool> ReplyBinary{false};
  // Whether the CSR submission's reply carries the certificate itself.
  std::atomic<bool> SubmitCarriesContent{true};
  // Whether the submission's reply names the new certificate's id.
  std::atomic<bool> SubmitCarriesID{true};
  std::atomic<bool> ListingFails{false};

  void SetTeams(plist::Array teams);
  // A listed certificate for a key no request holds (an older certificate).
  void AddStrangerCert(std::string id);
  void AddAppID(std::string id, std::string identifier);

  // The last request document of an action ("/ios/addDevice.action").
  plist::Dict LastRequest(std::string_view action) const;
  std::vector<plist::Dict> AllRequests() const;
  size_t Calls(std::string_view action) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TestCA ca_;
  FakeASC http_;
};

}  // namespace vellumar::fakes
