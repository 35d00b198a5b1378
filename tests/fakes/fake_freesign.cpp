/*
 * Answers provisioning requests over HTTP from state held in memory. The constructor registers one
 * POST handler for each action, and a shared wrapper checks the session cookie, parses the
 * property list, records it, runs the handler and serialises the result. Handlers and the
 * test-side methods share Impl under one mutex, so tests can seed teams, certificates and App IDs,
 * then look up what the client sent.
 */
#include "fakes/fake_freesign.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace vellumar::fakes {

namespace {

// A missing key and a value that is not a string both read as "", so handlers need no error path
// for absent fields.
std::string text(const plist::Dict& d, const char* k) {
  auto it = d.find(k);
  if (it == d.end() || !it->second.asString()) return "";
  return *it->second.asString();
}

}  // namespace

struct FakeFreeSign::Impl {
  mutable std::mutex mu;
  plist::Array teams;
  plist::Array certs;  // dictionaries as listed
  plist::Array devices;
  plist::Array appIds;
  // Kept in arrival order, which LastRequest depends on.
  std::vector<std::pair<std::string, plist::Dict>> requests;  // (action, document)
  long serial = 5000;
  // One counter serves certificates, devices and App IDs: a CSR followed by a device yields
  // FREECERT1 and FDEV2.
  int nextID = 1;
};

FakeFreeSign::FakeFreeSign() : impl_(std::make_unique<Impl>()) {
  auto route = [this](std::string action, std::function<plist::Dict(const plist::Dict&)> h) {
    http_.On("POST", std::string(kPath) + action, [this, action, h](const RecordedRequest& r) {
      // Refused sessions and unparsable bodies return before the recording step, so Calls and
      // LastRequest do not see them.
      if (r.Header("Cookie") != SessionCookie) return FakeReply{401, "<html>Unauthorized</html>", "text/html", {}};
      auto doc = plist::Parse(r.body);
      if (!doc.ok() || !doc->asDict()) return FakeReply{400, "  bad plist  ", "text/plain", {}};
      plist::Dict req = *doc->asDict();
      {
        // The lock must end with this block, because the handlers lock the same non-recursive
        // mutex and would deadlock if it were still held at h(req).
        std::lock_guard lk(impl_->mu);
        impl_->requests.emplace_back(action, req);
      }
      plist::Dict rep = h(req);
      // Handlers set resultCode only to report a failure; a reply without one becomes a success
      // here.
      if (!rep.count("resultCode")) rep["resultCode"] = 0;
      rep["requestId"] = text(req, "requestId");
      auto body = ReplyBinary.load() ? plist::ToBinary(plist::Value(rep)) : plist::ToXML(plist::Value(rep));
      return FakeReply{200, body.value_or(""), "text/x-xml-plist", {}};
    });
  };

  route("/listTeams.action", [this](const plist::Dict&) {
    std::lock_guard lk(impl_->mu);
    return plist::Dict{{"teams", impl_->teams}};
  });
  route("/ios/listAllDevelopmentCerts.action", [this](const plist::Dict&) {
    std::lock_guard lk(impl_->mu);
    // The fault travels inside an HTTP 200 reply, so a client has to read resultCode to notice it.
    if (ListingFails.load()) return plist::Dict{{"resultCode", 9}, {"resultString", "listing broke"}};
    return plist::Dict{{"certificates", impl_->certs}};
  });
  route("/ios/submitDevelopmentCSR.action", [this](const plist::Dict& req) {
    std::lock_guard lk(impl_->mu);
    std::string der = ca_.SignCSR(text(req, "csrContent"), impl_->serial++);
    // A rejected CSR has already used up a serial, but takes no id and adds nothing to the
    // listing.
    if (der.empty()) return plist::Dict{{"resultCode", 3250}, {"userString", "Invalid CSR"}};
    std::string id = fmt::format("FREECERT{}", impl_->nextID++);
    plist::Dict listed{{"certificateId", id}, {"name", "Apple Development: Dev"}, {"statusString", "Issued"},
                       {"certContent", plist::Data{der}}};
    // The listing gets both id and content whatever the knobs say, so a client whose submit reply
    // lacks either can still find the certificate there.
    impl_->certs.push_back(listed);
    plist::Dict c{{"name", "Apple Development: Dev"}, {"statusString", "Issued"}};
    if (SubmitCarriesID.load()) c["certificateId"] = id;
    if (SubmitCarriesContent.load()) c["certContent"] = plist::Data{der};
    return plist::Dict{{"certRequest", c}};
  });
  route("/ios/listDevices.action", [this](const plist::Dict&) {
    std::lock_guard lk(impl_->mu);
    return plist::Dict{{"devices", impl_->devices}};
  });
  route("/ios/addDevice.action", [this](const plist::Dict& req) {
    std::lock_guard lk(impl_->mu);
    plist::Dict d{{"deviceId", fmt::format("FDEV{}", impl_->nextID++)},
                  {"name", text(req, "deviceName")},
                  {"deviceNumber", text(req, "deviceNumber")},
                  {"devicePlatform", "ios"},
                  {"status", "c"}};
    // Device numbers are not compared, so adding the same one twice stores two entries with
    // different ids.
    impl_->devices.push_back(d);
    return plist::Dict{{"device", d}};
  });
  route("/ios/listAppIds.action", [this](const plist::Dict&) {
    std::lock_guard lk(impl_->mu);
    return plist::Dict{{"appIds", impl_->appIds}};
  });
  route("/ios/addAppId.action", [this](const plist::Dict& req) {
    std::lock_guard lk(impl_->mu);
    plist::Dict a{{"appIdId", fmt::format("FAPP{}", impl_->nextID++)},
                  {"name", text(req, "name")},
                  {"identifier", text(req, "identifier")}};
    impl_->appIds.push_back(a);
    return plist::Dict{{"appId", a}};
  });
  route("/ios/deleteAppId.action", [](const plist::Dict&) { return plist::Dict{}; });
  route("/ios/downloadTeamProvisioningProfile.action", [this](const plist::Dict& req) {
    std::string app = text(req, "appIdId");
    auto expires = base::Time::Date(2031, 5, 6, 7, 8, 9);
    // Built from the request alone, so it needs no lock and no stored App ID. The UUID's last
    // group is filled to 12 characters: FAPP3 becomes 0000000FAPP3, and longer ids are cut to
    // their first 12.
    plist::Dict p{{"provisioningProfileId", "FPROF-" + app},
                  {"UUID", "0F0E0D0C-0000-4000-8000-" + std::string(12 - std::min<size_t>(12, app.size()), '0') + app.substr(0, 12)},
                  {"name", "iOS Team Provisioning Profile: " + app},
                  {"appIdId", app},
                  {"dateExpire", plist::Date{expires}},
                  {"encodedProfile", plist::Data{"profile-for:" + app}}};
    return plist::Dict{{"provisioningProfile", p}};
  });
}

// Impl is complete only here, as unique_ptr needs for deletion. Members are destroyed in reverse
// order, so http_ goes before the ca_ and impl_ its handlers use.
FakeFreeSign::~FakeFreeSign() = default;

void FakeFreeSign::SetTeams(plist::Array teams) {
  std::lock_guard lk(impl_->mu);
  impl_->teams = std::move(teams);
}

void FakeFreeSign::AddStrangerCert(std::string id) {
  std::lock_guard lk(impl_->mu);
  impl_->certs.push_back(plist::Dict{{"certificateId", std::move(id)},
                                     {"name", "Apple Development: Old"},
                                     {"certContent", plist::Data{ca_.IssueForStrangerKey(impl_->serial++)}}});
}

void FakeFreeSign::AddAppID(std::string id, std::string identifier) {
  std::lock_guard lk(impl_->mu);
  impl_->appIds.push_back(plist::Dict{{"appIdId", std::move(id)}, {"name", "Existing"}, {"identifier", std::move(identifier)}});
}

plist::Dict FakeFreeSign::LastRequest(std::string_view action) const {
  std::lock_guard lk(impl_->mu);
  // Scans from the newest entry back; the action is matched without the kPath prefix, and no match
  // gives an empty dictionary.
  for (auto it = impl_->requests.rbegin(); it != impl_->requests.rend(); ++it)
    if (it->first == action) return it->second;
  return {};
}

std::vector<plist::Dict> FakeFreeSign::AllRequests() const {
  std::lock_guard lk(impl_->mu);
  std::vector<plist::Dict> out;
  for (const auto& [a, d] : impl_->requests) out.push_back(d);
  return out;
}

size_t FakeFreeSign::Calls(std::string_view action) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [a, d] : impl_->requests) n += a == action;
  return n;
}

}  // namespace vellumar::fakes
