/*
 * Builds an in-memory portal out of HTTP routes that read and change one shared state. Each
 * request passes a common wrapper that records its form, checks the cookie and adds the token
 * headers; the route's own handler runs in between and answers through the ok or page helper.
 * State sits in Impl under one mutex, which the Add methods also take, so a test can seed data and
 * inspect forms while requests are served. Submitting a CSR stores the signed certificate by id,
 * and the download route later looks it up there.
 */
#include "fakes/fake_portal.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/url.h"
#include "json/value.h"

namespace vellumar::fakes {

namespace {

using Form = std::map<std::string, std::vector<std::string>>;

// Input that does not parse yields an empty form, so handlers see its fields as missing rather
// than failing.
Form parseForm(const std::string& body) {
  auto q = base::Query::Parse(body);
  return q.ok() ? q->all() : Form{};
}

// A repeated key gives its first value; a missing key and one without values both give "".
std::string first(const Form& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

// All of it is read and written under mu. nextID is shared by every kind of record, so numbers do
// not restart per kind: a device added first is DEV1 and an App ID added next is APP2.
struct FakePortal::Impl {
  mutable std::mutex mu;
  std::vector<json::Value> teams, devices, appIds, certs, profiles;
  std::map<std::string, std::string> certDER;  // certificateId -> DER
  std::map<std::string, Form> lastForms;        // by path
  int csrfSerial = 0;
  long nextSerial = 1000;
  int nextID = 1;
};

// Registers the routes on http_. The handlers capture this, which is why they can see later
// changes to SessionCookie and IssueMode.
FakePortal::FakePortal() : impl_(std::make_unique<Impl>()) {
  const std::string base = kPath;

  // Every route goes through here: session check, CSRF pair, form record.
  auto route = [this, base](std::string method, std::string action,
                            std::function<FakeReply(const RecordedRequest&, const Form&)> h) {
    http_.On(method, base + action, [this, action, h](const RecordedRequest& r) {
      // A GET carries its fields in the query string, other methods in the body.
      Form f = parseForm(r.method == "GET" ? r.query : r.body);
      FakeReply rep;
      {
        // The lock ends with this block because the handlers lock the same non-recursive mutex;
        // holding it across h would deadlock. The form is stored before the cookie check, so a
        // rejected request is recorded too.
        std::lock_guard lk(impl_->mu);
        impl_->lastForms[action] = f;
      }
      // The 401 body is HTML in place of the usual JSON object, and h does not run, so a rejected
      // request changes no listed data.
      if (r.Header("Cookie") != SessionCookie) rep = FakeReply::JSON(401, "<html>session expired</html>");
      else rep = h(r, f);
      int n;
      {
        std::lock_guard lk(impl_->mu);
        // One number serves both headers, so a pair can be matched up: the first reply carries
        // tok-1 and ts-1. Error replies use up a number as well.
        n = ++impl_->csrfSerial;
      }
      rep.headers.push_back({"csrf", fmt::format("tok-{}", n)});
      rep.headers.push_back({"csrf_ts", fmt::format("ts-{}", n)});
      return rep;
    });
  };
  // Result code 0 marks success; failures inside a handler build their own reply.
  auto ok = [](json::Value v) {
    v["resultCode"] = 0;
    return FakeReply::JSON(200, json::Write(v).value_or("{}"));
  };
  // One page of a list, as the portal pages them.
  auto page = [this, ok](const std::vector<json::Value>& all, const Form& f, const char* member) {
    // Missing, non-numeric or negative values become 1, so a request without paging fields gets
    // just the first record.
    int size = std::max(1, std::atoi(first(f, "pageSize").c_str()));
    int number = std::max(1, std::atoi(first(f, "pageNumber").c_str()));
    json::Value v;
    // Set up front so that an empty list or a page past the end still has an array member.
    v[member] = json::Array{};
    // Pages count from 1: with pageSize 2 and pageNumber 2, indexes 2 and 3 are sent.
    for (size_t i = static_cast<size_t>((number - 1) * size); i < all.size() && i < static_cast<size_t>(number * size); ++i)
      v[member].push_back(all[i]);
    // Counts the whole list, not this page, so a client can tell when to stop asking.
    v["totalRecords"] = static_cast<int64_t>(all.size());
    return ok(v);
  };

  route("POST", "/account/listTeams.action", [this, ok](const RecordedRequest&, const Form&) {
    std::lock_guard lk(impl_->mu);
    json::Value v;
    v["teams"] = json::Array(impl_->teams);
    return ok(v);
  });
  route("POST", "/account/ios/device/listDevices.action", [this, page](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    return page(impl_->devices, f, "devices");
  });
  // Adds one device per request, from the first name and number, and echoes it in a one-element
  // list.
  route("POST", "/account/ios/device/addDevices.action", [this, ok](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    json::Value d;
    d["deviceId"] = fmt::format("DEV{}", impl_->nextID++);
    d["name"] = first(f, "deviceNames");
    d["deviceNumber"] = first(f, "deviceNumbers");
    d["devicePlatform"] = "ios";
    d["status"] = "c";
    impl_->devices.push_back(d);
    json::Value v;
    v["devices"].push_back(d);
    return ok(v);
  });
  route("POST", "/account/ios/device/deleteDevice.action", [this, ok](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    // The dereference relies on every stored device having a deviceId, which both places that add
    // devices ensure. An unknown id removes nothing and still gets a success reply.
    std::erase_if(impl_->devices, [&](const json::Value& d) { return d.find("deviceId")->stringOr("") == first(f, "deviceId"); });
    return ok(json::Value(json::Object{}));
  });
  route("POST", "/account/ios/identifiers/listAppIds.action", [this, page](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    return page(impl_->appIds, f, "appIds");
  });
  route("POST", "/account/ios/identifiers/addAppId.action", [this, ok](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    json::Value a;
    a["appIdId"] = fmt::format("APP{}", impl_->nextID++);
    a["identifier"] = first(f, "identifier");
    a["name"] = first(f, "name");
    impl_->appIds.push_back(a);
    json::Value v;
    v["appId"] = a;
    return ok(v);
  });
  // Acknowledges only; the App ID stays in later listings.
  route("POST", "/account/ios/identifiers/deleteAppId.action", [ok](const RecordedRequest&, const Form&) {
    return ok(json::Value(json::Object{}));
  });
  route("POST", "/account/ios/certificate/listCertRequests.action", [this, page](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    return page(impl_->certs, f, "certRequests");
  });
  route("POST", "/account/ios/certificate/submitCertificateRequest.action",
        [this, ok](const RecordedRequest&, const Form& f) {
          std::lock_guard lk(impl_->mu);
          // The serial is used up even when the CSR is refused, while nextID advances only for an
          // issued certificate.
          long serial = impl_->nextSerial++;
          // Read once, so signing and the shape of the reply follow the same mode even if a test
          // switches it meanwhile.
          Issue mode = IssueMode.load();
          std::string der = mode == Issue::StrangerKey ? ca_.IssueForStrangerKey(serial)
                                                       : ca_.SignCSR(first(f, "csrContent"), serial);
          // A refusal travels as HTTP 200 with a non-zero resultCode, so a client must look past
          // the HTTP status.
          if (der.empty()) return FakeReply::JSON(200, R"({"resultCode":1100,"userString":"Invalid CSR"})");
          std::string id = fmt::format("CERT{}", impl_->nextID++);
          impl_->certDER[id] = der;
          json::Value c;
          c["certificateId"] = id;
          c["name"] = "iOS Development";
          c["certificateTypeDisplayId"] = first(f, "type");
          c["statusString"] = "Issued";
          if (mode == Issue::Inline || mode == Issue::StrangerKey) c["certificateContent"] = base::Base64Encode(der);
          // The listed copy holds the content in every mode; only the direct reply leaves it out
          // for the id-only modes.
          json::Value listed = c;
          listed["certificateContent"] = base::Base64Encode(der);
          impl_->certs.push_back(listed);
          json::Value v;
          v["certRequest"] = c;
          return ok(v);
        });
  route("GET", "/account/ios/certificate/downloadCertificateContent.action",
        [this](const RecordedRequest&, const Form& f) {
          // Counted before the lookup, so failed downloads are included.
          ++downloads_;
          std::lock_guard lk(impl_->mu);
          auto it = impl_->certDER.find(first(f, "certificateId"));
          // The mode is read at download time, so a test may issue in one mode and download in
          // another. An unknown id gives the same 500.
          if (it == impl_->certDER.end() || IssueMode.load() == Issue::DownloadFails)
            return FakeReply{500, "download broke", "text/plain", {}};
          // The surrounding blanks and newline make the client trim before decoding.
          if (IssueMode.load() == Issue::IDOnlyBase64)
            return FakeReply{200, "  " + base::Base64Encode(it->second) + "\n", "text/plain", {}};
          return FakeReply{200, it->second, "application/x-x509-ca-cert", {}};
        });
  route("POST", "/account/ios/certificate/revokeCertificate.action", [ok](const RecordedRequest&, const Form&) {
    return ok(json::Value(json::Object{}));
  });
  route("POST", "/account/ios/profile/listProvisioningProfiles.action",
        [this, page](const RecordedRequest&, const Form& f) {
          std::lock_guard lk(impl_->mu);
          return page(impl_->profiles, f, "provisioningProfiles");
        });
  route("POST", "/account/ios/profile/createProvisioningProfile.action", [this, ok](const RecordedRequest&, const Form& f) {
    std::lock_guard lk(impl_->mu);
    json::Value p;
    p["provisioningProfileId"] = fmt::format("PROF{}", impl_->nextID++);
    p["name"] = first(f, "provisioningProfileName");
    // The inline content ends in the profile's name, while the download route's ends in the
    // requested id, which shows the source a client used.
    p["encodedProfile"] = base::Base64Encode("profile-bytes:" + first(f, "provisioningProfileName"));
    impl_->profiles.push_back(p);
    json::Value v;
    v["provisioningProfile"] = p;
    return ok(v);
  });
  // Answers for any id without a lookup, so it needs no lock.
  route("GET", "/account/ios/profile/downloadProfileContent", [](const RecordedRequest&, const Form& f) {
    return FakeReply{200, "profile-bytes:" + first(f, "provisioningProfileId"), "application/octet-stream", {}};
  });
  route("POST", "/account/ios/profile/deleteProvisioningProfile.action", [ok](const RecordedRequest&, const Form&) {
    return ok(json::Value(json::Object{}));
  });
}

// Defined here because unique_ptr needs the complete Impl to delete it. http_ is declared after
// impl_ and ca_ and so is destroyed before them, while what its handlers use still exists.
FakePortal::~FakePortal() = default;

void FakePortal::AddTeam(std::string id, std::string name) {
  std::lock_guard lk(impl_->mu);
  json::Value t;
  t["teamId"] = std::move(id);
  t["name"] = std::move(name);
  impl_->teams.push_back(t);
}

// Continues the shared counter: in a fresh portal, AddDevices(2) makes DEV1 and DEV2, and device 1
// has the number 00008101-0000000000000001.
void FakePortal::AddDevices(int n) {
  std::lock_guard lk(impl_->mu);
  for (int i = 0; i < n; ++i) {
    json::Value d;
    int k = impl_->nextID++;
    d["deviceId"] = fmt::format("DEV{}", k);
    d["name"] = fmt::format("Device {}", k);
    d["deviceNumber"] = fmt::format("00008101-{:016X}", k);
    d["devicePlatform"] = "ios";
    d["status"] = "c";
    impl_->devices.push_back(d);
  }
}

void FakePortal::AddAppID(std::string id, std::string identifier, std::string name) {
  std::lock_guard lk(impl_->mu);
  json::Value a;
  a["appIdId"] = std::move(id);
  a["identifier"] = std::move(identifier);
  a["name"] = std::move(name);
  impl_->appIds.push_back(a);
}

size_t FakePortal::DeviceCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->devices.size();
}

// The key is the whole action as registered, such as "/account/listTeams.action". A route not yet
// requested gives an empty form.
std::map<std::string, std::vector<std::string>> FakePortal::LastForm(std::string_view action) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->lastForms.find(std::string(action));
  return it == impl_->lastForms.end() ? Form{} : it->second;
}

}  // namespace vellumar::fakes
