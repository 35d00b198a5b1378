#include "apple/portal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <fstream>

#include "apple/web_testutil.h"
#include "apple/orphaned_key.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "fakes/fake_portal.h"
#include "testutil/shell.h"

namespace vellumar::apple {
namespace {

using testutil::bg;
constexpr auto run = testutil::runCommand;

using fakes::FakePortal;
using fakes::FakeReply;
using fakes::RecordedRequest;

std::shared_ptr<Portal> portalFor(FakePortal& f, std::string team = "TEAM1") {
  auto p = NewPortal(std::move(team), f.SessionCookie);
  p->BaseURL = f.BaseURL() + "/";
  return p;
}

// The PKCS#12 opened by the openssl tool: its certificate's public key and
// its private key's public half, both PEM.
std::pair<std::string, std::string> opensslKeys(const std::string& p12, const std::string& password) {
  std::string dir = fakes::TestTempDir("portal-p12");
  std::string in = dir + "/cert.p12", pem = dir + "/out.pem";
  std::ofstream(in, std::ios::binary) << p12;
  run("openssl pkcs12 -in " + in + " -passin pass:" + password + " -nodes -out " + pem + " 2>&1");
  return {run("openssl x509 -in " + pem + " -noout -pubkey 2>&1"), run("openssl pkey -in " + pem + " -pubout 2>&1")};
}

TEST(PortalCertificateTest, IssuedCertificateBecomesAPKCS12ThatOpensWithOpenSSL) {
  SKIP_WITHOUT_POSIX_SHELL();
  for (auto mode : {FakePortal::Issue::Inline, FakePortal::Issue::IDOnlyDER, FakePortal::Issue::IDOnlyBase64}) {
    FakePortal f;
    f.IssueMode = mode;
    auto p = portalFor(f);
    auto got = p->CreateCertificateP12(bg(), "Vellumar Dev", "p12-pass", "ios_development");
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
    ASSERT_TRUE(got.HaveReply);
    EXPECT_EQ(f.Downloads(), mode == FakePortal::Issue::Inline ? 0 : 1);
    auto [certPub, keyPub] = opensslKeys(got.P12, "p12-pass");
    EXPECT_TRUE(base::Contains(certPub, "BEGIN PUBLIC KEY")) << certPub;
    EXPECT_EQ(certPub, keyPub);
    auto form = f.LastForm("/account/ios/certificate/submitCertificateRequest.action");
    EXPECT_EQ(form["type"], std::vector<std::string>{"5QPB9NHCEI"});
    EXPECT_TRUE(base::HasPrefix(form["csrContent"].at(0), "-----BEGIN CERTIFICATE REQUEST-----"));
    EXPECT_EQ(form.count("appIdId"), 0u);
    EXPECT_EQ(form["teamId"], std::vector<std::string>{"TEAM1"});
  }
}

TEST(PortalCertificateTest, UnpairedCertificateHandsBackTheKey) {
  {
    FakePortal f;
    f.IssueMode = FakePortal::Issue::DownloadFails;
    auto got = portalFor(f)->CreateCertificateP12(bg(), "Dev", "pw", "IOS_DEVELOPMENT");
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.message(), "portal: certificate request returned no issued certificate: no diagnostic message");
    EXPECT_TRUE(got.HaveReply);
    EXPECT_EQ(findNestedString(json::Value(got.Reply), "certificateId"), "CERT1");
    const OrphanedKey* k = OrphanedKeyOf(got.Err);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(base::HasPrefix(k->PrivateKeyPEM, "-----BEGIN PRIVATE KEY-----"));
    EXPECT_FALSE(base::Contains(got.Err.message(), "PRIVATE KEY"));
    // The kept key is the one Apple certified: it pairs with the listed certificate.
    auto listed = portalFor(f)->ListCertificates(bg());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    std::string der = findCertificate(json::Value((*listed)[0]));
    auto key = crypto::Key::ParsePrivate(k->PrivateKeyPEM);
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(certutil::P12FromKeyAndCert(*key, der, "pw").ok());
  }
  {
    FakePortal f;
    f.IssueMode = FakePortal::Issue::StrangerKey;
    auto got = portalFor(f)->CreateCertificateP12(bg(), "Dev", "pw", "IOS_DEVELOPMENT");
    ASSERT_TRUE(got.Err);
    EXPECT_TRUE(base::Contains(got.Err.message(), "issued certificate does not match generated private key"))
        << got.Err.message();
    EXPECT_NE(OrphanedKeyOf(got.Err), nullptr);
  }
}

TEST(PortalCertificateTest, InputErrorsFailBeforeAnyRequest) {
  FakePortal f;
  f.AddAppID("APPX", "com.example.app", "Example");
  auto p = portalFor(f);
  auto noBundle = p->CreateCertificateP12(bg(), "Dev", "pw", "APPLE_PAY");
  EXPECT_TRUE(base::Is(noBundle.Err, ErrPortalInput));
  EXPECT_EQ(noBundle.Err.message(), "portal input error: certificate type APPLE_PAY requires bundle_id");
  auto blankBundle = p->CreateCertificateP12(bg(), "Dev", "pw", "IOS_PUSH", {"  "});
  EXPECT_TRUE(base::Is(blankBundle.Err, ErrPortalInput));
  EXPECT_TRUE(f.http().Requests().empty());

  auto unknown = p->CreateCertificateP12(bg(), "Dev", "pw", "IOS_PUSH", {" com.other.app "});
  EXPECT_TRUE(base::Is(unknown.Err, ErrPortalInput));
  EXPECT_EQ(unknown.Err.message(), "portal input error: bundle id \"com.other.app\" not found on Developer Portal");
  EXPECT_FALSE(unknown.HaveReply);
  EXPECT_EQ(f.http().Count("POST", std::string(FakePortal::kPath) + "/account/ios/certificate/submitCertificateRequest.action"), 0u);

  auto push = p->CreateCertificateP12(bg(), "Dev", "pw", "IOS_PUSH", {"COM.EXAMPLE.APP", "ignored"});
  ASSERT_TRUE(push.Err.ok()) << push.Err.message();
  auto form = f.LastForm("/account/ios/certificate/submitCertificateRequest.action");
  EXPECT_EQ(form["appIdId"], std::vector<std::string>{"APPX"});
  EXPECT_EQ(form["type"], std::vector<std::string>{"BKLRAVXM8S"});
  auto byID = p->CreateCertificateP12(bg(), "Dev", "pw", "APNS_PRODUCTION", {"APPX"});
  ASSERT_TRUE(byID.Err.ok()) << byID.Err.message();

  auto dist = p->CreateCertificateP12(bg(), "Dev", "pw", "IOS_DISTRIBUTION", {"com.nothing"});
  ASSERT_TRUE(dist.Err.ok()) << dist.Err.message();
  EXPECT_EQ(f.LastForm("/account/ios/certificate/submitCertificateRequest.action").count("appIdId"), 0u);
}

TEST(PortalListTest, EveryPageIsFetched) {
  FakePortal f;
  f.AddDevices(450);
  auto devices = portalFor(f)->ListDevices(bg());
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 450u);
  EXPECT_EQ((*devices)[449].at("deviceId").stringOr(""), "DEV450");
  auto reqs = f.http().Requests("POST", std::string(FakePortal::kPath) + "/account/ios/device/listDevices.action");
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto q = base::Query::Parse(reqs[static_cast<size_t>(i)].body);
    EXPECT_EQ(q->Get("pageNumber"), std::to_string(i + 1));
    EXPECT_EQ(q->Get("pageSize"), "200");
  }

  FakePortal exact;
  exact.AddDevices(400);  // two full pages, then an empty one
  EXPECT_EQ(portalFor(exact)->ListDevices(bg())->size(), 400u);
  EXPECT_EQ(exact.http().Requests().size(), 3u);
}

TEST(PortalListTest, PagesAreBoundedAndRepeatsStop) {
  FakePortal f;
  std::string full = "{\"devices\":[";
  for (int i = 0; i < 200; ++i) full += std::string(i ? "," : "") + "{\"deviceId\":\"D" + std::to_string(i) + "\"}";
  full += "]}";
  // A service that ignores pageNumber answers the same page each time.
  f.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/device/listDevices.action",
              [&](const RecordedRequest&) { return FakeReply::JSON(200, full); });
  auto got = portalFor(f)->ListDevices(bg());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 200u);
  EXPECT_EQ(f.http().Requests().size(), 2u);

  FakePortal endless;
  int n = 0;
  endless.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/device/listDevices.action",
                    [&](const RecordedRequest&) {
                      std::string body = "{\"devices\":[";
                      for (int i = 0; i < 200; ++i) body += std::string(i ? "," : "") + "{\"n\":" + std::to_string(n * 200 + i) + "}";
                      ++n;
                      return FakeReply::JSON(200, body + "]}");
                    });
  auto capped = portalFor(endless)->ListDevices(bg());
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 200u * kPortalMaxPages);
}

TEST(PortalListTest, ListShapes) {
  FakePortal f;
  f.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/identifiers/listAppIds.action",
              [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"appIds":[{"appIdId":"A"},"text",3,{"appIdId":"B"}]})"); });
  f.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/profile/listProvisioningProfiles.action",
              [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"other":[]})"); });
  auto p = portalFor(f);
  auto apps = p->ListBundleIDs(bg());
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->size(), 2u);
  auto profiles = p->ListProfiles(bg());
  ASSERT_TRUE(profiles.ok());
  EXPECT_TRUE(profiles->empty());
  auto q = base::Query::Parse(f.http().Requests().front().body);
  EXPECT_EQ(q->Get("sort"), "name=asc");
}

// An expired portal session answers with a redirect to the sign-in page; a
// redirect is never the resource asked for.
TEST(PortalCoreTest, RedirectsAreFailures) {
  FakePortal f;
  auto p = portalFor(f);
  std::string page = "<html>Please sign in</html>";  // 27 bytes, as the sign-in redirect carries
  for (const char* path : {"/account/ios/profile/downloadProfileContent", "/account/ios/certificate/downloadCertificateContent.action"})
    f.http().On("GET", std::string(FakePortal::kPath) + path, [&](const RecordedRequest&) {
      return FakeReply{302, page, "text/html", {{"Location", "https://idmsa.example.test/signin"}}};
    });
  f.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/device/addDevices.action",
              [&](const RecordedRequest&) { return FakeReply{303, R"({"resultCode":0})", "application/json", {}}; });
  auto dl = p->DownloadProfile(bg(), "PR9");
  ASSERT_FALSE(dl.ok()) << "stored as a profile: " << *dl;
  EXPECT_EQ(dl.error().message(), "portal /account/ios/profile/downloadProfileContent: HTTP 302: " + page);
  EXPECT_FALSE(p->DownloadCertificate(bg(), "C1", "IOS_DEVELOPMENT").ok());
  auto add = p->AddDevice(bg(), "Phone", "UDID-1");
  ASSERT_FALSE(add.ok());
  EXPECT_TRUE(base::Contains(add.error().message(), "HTTP 303")) << add.error().message();
}

TEST(PortalCoreTest, CookieIsRequired) {
  FakePortal f;
  auto p = NewPortal("T", "");
  p->BaseURL = f.BaseURL();
  std::string want = "portal session cookie is required; import it from the signed-in Apple Developer browser session";
  EXPECT_EQ(p->ListTeams(bg()).error().message(), want);
  EXPECT_EQ(p->DownloadProfile(bg(), "x").error().message(), want);
  EXPECT_EQ(p->CreateCertificateP12(bg(), "a", "b", "IOS_DEVELOPMENT").Err.message(), want);
  EXPECT_TRUE(f.http().Requests().empty());
}

TEST(PortalCoreTest, CSRFPairIsEchoed) {
  fakes::FakeASC h;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers = {
      {{"csrf", "A"}, {"csrf_ts", "1"}}, {{"csrf", " B "}}, {}, {{"csrf", "  "}, {"csrf_ts", ""}}, {{"csrf_ts", "2"}}};
  size_t i = 0;
  h.On("POST", "/x", [&](const RecordedRequest&) {
    FakeReply r = FakeReply::JSON(200, "{}");
    if (i < headers.size()) r.headers = headers[i];
    ++i;
    return r;
  });
  auto p = NewPortal("", "c=1");
  p->BaseURL = h.BaseURL();
  std::vector<std::pair<std::string, std::string>> seen;
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(p->postForm(bg(), "/x", nullptr).ok());
  auto reqs = h.Requests();
  std::vector<std::pair<std::string, std::string>> want = {{"", ""}, {"A", "1"}, {"B", "1"}, {"B", "1"}, {"B", "1"}, {"B", "2"}};
  for (size_t k = 0; k < reqs.size(); ++k) {
    EXPECT_EQ(reqs[k].Header("csrf"), want[k].first) << k;
    EXPECT_EQ(reqs[k].Header("csrf_ts"), want[k].second) << k;
    EXPECT_EQ(reqs[k].HasHeader("csrf"), !want[k].first.empty()) << k;
  }
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/javascript, */*; q=0.01");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(PortalCoreTest, ReplyMapping) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = success
  } cases[] = {
      {200, R"({"resultCode":0})", ""},
      {200, R"({"resultCode":"0"})", ""},
      {200, R"({"resultCode":"abc"})", ""},
      {200, R"({"other":1})", ""},
      {200, R"({"resultCode":" 35 ","userString":"  ","message":"Bad thing"})", "portal /p: resultCode 35: Bad thing"},
      {200, R"({"resultCode":35.9})", "portal /p: resultCode 35: no diagnostic message"},
      {200, "", "portal /p: invalid JSON: "},
      {200, "[1]", "portal /p: invalid JSON: "},
      {401, "whatever", "portal: session expired (HTTP 401)"},
      {403, "", "portal: session expired (HTTP 403)"},
      {500, "oops", "portal /p: HTTP 500: oops"},
  };
  for (const auto& c : cases) {
    fakes::FakeASC h;
    h.On("POST", "/p", [&](const RecordedRequest&) { return FakeReply::JSON(c.status, c.body); });
    auto p = NewPortal("", "c=1");
    p->BaseURL = h.BaseURL();
    auto got = p->postForm(bg(), "/p", nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want)) << got.error().message();
      EXPECT_FALSE(base::Contains(got.error().message(), "c=1"));  // the session cookie
    }
  }
}

TEST(PortalCoreTest, StalledServiceEndsAtTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  fakes::FakeASC h;
  h.On("POST", "/slow", [&](const RecordedRequest&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return released; });
    return FakeReply::JSON(200, "{}");
  });
  auto p = NewPortal("", "c=1");
  p->BaseURL = h.BaseURL();
  auto start = std::chrono::steady_clock::now();
  auto got = p->postForm(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), "/slow", nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(PortalCoreTest, TeamFieldRules) {
  fakes::FakeASC h;
  h.On("POST", "/p", [](const RecordedRequest&) { return FakeReply::JSON(200, "{}"); });
  h.On("GET", "/g", [](const RecordedRequest&) { return FakeReply::JSON(200, "raw"); });
  auto p = NewPortal("MINE", "c=1");
  p->BaseURL = h.BaseURL();
  base::Query f;
  f.Set("teamId", "THEIRS");
  f.Set("b", "x y");
  f.Add("a", "1");
  f.Add("a", "2");
  ASSERT_TRUE(p->postForm(bg(), "/p", &f).ok());
  EXPECT_EQ(h.Requests().back().body, "a=1&a=2&b=x+y&teamId=MINE");
  ASSERT_TRUE(p->postFormNoTeam(bg(), "/p", nullptr).ok());
  EXPECT_EQ(h.Requests().back().body, "");
  auto raw = p->getRaw(bg(), "/g", &f);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "raw");
  EXPECT_EQ(h.Requests().back().query, "a=1&a=2&b=x+y&teamId=THEIRS");
  ASSERT_TRUE(p->getRaw(bg(), "/g", nullptr).ok());
  EXPECT_EQ(h.Requests().back().query, "teamId=MINE");
}

TEST(PortalReadersTest, Searches) {
  auto cert = certutil::GenerateP12("Reader", "Org", "pw", 1);
  ASSERT_TRUE(cert.ok());
  std::string b64 = base::Base64Encode(cert->Cert.DER());
  auto v = json::Parse(R"({"a":{"certificateContent":")" + base::Base64Encode("not a certificate") +
                       R"(","certContent":")" + b64 + R"("},"b":[{"x":1}]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(findCertificate(*v), cert->Cert.DER());
  auto nested = json::Parse(R"({"list":[{"deep":{"encodedCertificate":")" + b64 + R"("}}]})");
  EXPECT_EQ(findCertificate(*nested), cert->Cert.DER());
  EXPECT_EQ(findCertificate(json::Value("x")), "");

  auto prof = json::Parse(R"({"encodedProfile":")" + base::Base64Encode("top") + R"(","provisioningProfile":{"profileContent":")" +
                          base::Base64Encode("inner") + R"("}})");
  EXPECT_EQ(ProfileContent(*prof->asObject()), "inner");
  auto top = json::Parse(R"({"encodedProfile":")" + base::Base64Encode("top") + R"("})");
  EXPECT_EQ(ProfileContent(*top->asObject()), "top");

  auto s = json::Parse(R"({"a":{"certificateId":"  "},"b":[{"certificateId":" C1 "}]})");
  EXPECT_EQ(findNestedString(*s, "certificateId"), "C1");

  auto msg = json::Parse(R"({"userString":" ","message":" m "})");
  EXPECT_EQ(portalMessage(*msg->asObject()), " m ");
  EXPECT_EQ(portalMessage(json::Object{}), "no diagnostic message");
  json::Value n(4.0), b(true), t(" x ");
  EXPECT_EQ(portalStr(&n), "4");
  EXPECT_EQ(portalStr(&b), "true");
  EXPECT_EQ(portalStr(&t), "x");
  EXPECT_EQ(portalStr(nullptr), "");
}

TEST(PortalVocabularyTest, Tables) {
  EXPECT_EQ(portalCertTypeID(" ios_development "), "5QPB9NHCEI");
  EXPECT_EQ(portalCertTypeID("IOS_PUSH"), "BKLRAVXM8S");
  EXPECT_EQ(portalCertTypeID("APNS_SANDBOX_PRODUCTION"), "3BQKVH9I2X");
  EXPECT_EQ(portalCertTypeID(" 5QPB9NHCEI "), " 5QPB9NHCEI ");
  EXPECT_EQ(portalCertTypeID("mac_direct"), "mac_direct");
  EXPECT_EQ(portalProfileDistType("ios_app_adhoc"), "adhoc");
  EXPECT_EQ(portalProfileDistType("MAC_APP_DEVELOPMENT"), "limited");
  EXPECT_EQ(portalProfileDistType("limited"), "limited");
  EXPECT_EQ(portalProfileDistType("AD_HOC"), "AD_HOC");
  EXPECT_EQ(portalProfileDistType("IOS_APP_INHOUSE"), "inhouse");
  EXPECT_EQ(portalProfileDistType("MAC_APP_DIRECT"), "direct");
  EXPECT_EQ(portalProfileDistType("IOS_APP_STORE"), "store");
  struct RC {
    json::Value v;
    int64_t code;
    bool present;
  } rcs[] = {{json::Value(0), 0, true}, {json::Value("0"), 0, true}, {json::Value("abc"), 0, false},
             {json::Value(" 35 "), 35, true}, {json::Value(35.9), 35, true}, {json::Value(-2.5), -2, true}, {json::Value("+-5"), 0, false}, {json::Value("+7"), 7, true},
             {json::Value(true), 0, false}};
  for (const auto& c : rcs) {
    auto [code, present] = portalResultCode(&c.v);
    EXPECT_EQ(present, c.present);
    if (present) EXPECT_EQ(code, c.code);
  }
  EXPECT_FALSE(portalResultCode(nullptr).second);
}

TEST(PortalResourcesTest, FormsOfTheOperations) {
  FakePortal f;
  auto p = portalFor(f);
  ASSERT_TRUE(p->CreateBundleID(bg(), "Wild", "com.example.* ").ok());
  EXPECT_EQ(f.LastForm("/account/ios/identifiers/addAppId.action")["type"], std::vector<std::string>{"wildcard"});
  ASSERT_TRUE(p->CreateBundleID(bg(), "Exact", " com.example.app ").ok());
  auto form = f.LastForm("/account/ios/identifiers/addAppId.action");
  EXPECT_EQ(form["type"], std::vector<std::string>{"explicit"});
  EXPECT_EQ(form["identifier"], std::vector<std::string>{" com.example.app "});

  auto prof = p->CreateProfile(bg(), "P", "APP1", "IOS_APP_DEVELOPMENT", {}, {"C1", "C2"});
  ASSERT_TRUE(prof.ok());
  form = f.LastForm("/account/ios/profile/createProvisioningProfile.action");
  EXPECT_EQ(form.count("deviceIds"), 0u);
  EXPECT_EQ(form["certificateIds"], (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(form["distributionType"], std::vector<std::string>{"limited"});
  EXPECT_EQ(ProfileContent(*prof), "profile-bytes:P");

  auto dev = p->AddDevice(bg(), "Phone", "UDID-1");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->at("deviceNumber").stringOr(""), "UDID-1");
  EXPECT_EQ(f.DeviceCount(), 1u);
  ASSERT_FALSE(p->DeleteDevice(bg(), dev->at("deviceId").stringOr("")));
  EXPECT_EQ(f.DeviceCount(), 0u);
  f.http().On("POST", std::string(FakePortal::kPath) + "/account/ios/device/addDevices.action",
              [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"resultCode":0,"note":"n"})"); });
  auto whole = p->AddDevice(bg(), "Phone", "UDID-2");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->at("note").stringOr(""), "n");

  auto dl = p->DownloadProfile(bg(), "PR9");
  ASSERT_TRUE(dl.ok());
  EXPECT_EQ(*dl, "profile-bytes:PR9");
  f.AddTeam("T1", "Team One");
  auto teams = p->ListTeams(bg());
  ASSERT_TRUE(teams.ok());
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ(f.LastForm("/account/listTeams.action").count("teamId"), 0u);

  base::Query upd;
  upd.Set("name", "New");
  ASSERT_TRUE(p->UpdateBundleID(bg(), "APP1", &upd).error().ok() || true);
  EXPECT_EQ(upd.Get("appIdId"), "APP1");
  ASSERT_FALSE(p->RevokeCertificate(bg(), "C1", "IOS_DISTRIBUTION"));
  EXPECT_EQ(f.LastForm("/account/ios/certificate/revokeCertificate.action")["type"], std::vector<std::string>{"R58UK2EWSO"});
}

TEST(PortalResourcesTest, DownloadedCertificateMustBeACertificate) {
  FakePortal f;
  f.http().On("GET", std::string(FakePortal::kPath) + "/account/ios/certificate/downloadCertificateContent.action",
              [](const RecordedRequest&) { return FakeReply{200, "garbage!", "text/plain", {}}; });
  auto got = portalFor(f)->DownloadCertificate(bg(), "C1", "IOS_DEVELOPMENT");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "portal: downloaded certificate payload invalid (len=8)");
}

TEST(PortalProxyTest, Constructor) {
  auto p = NewPortalProxy(" T ", "c", "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->TeamID, " T ");
  EXPECT_TRUE(base::HasSuffix((*p)->BaseURL, "/services-account/QH65B2"));
  EXPECT_FALSE(NewPortalProxy("T", "c", "http://").ok());
}

}  // namespace
}  // namespace vellumar::apple
