// API keys: import in its forms and field precedence, the live check and
// team discovery against the fake App Store Connect API, the list, the
// export in both forms, deletion and creation.
#include <gtest/gtest.h>

#include "apple/asc.h"
#include "base/encoding.h"
#include "certutil/certutil.h"
#include "certutil/certutil_testutil.h"
#include "engine/engine_testutil.h"
#include "engine/accounts/account_services.h"
#include "engine/core/envelope.h"
#include "engine/accounts/signin_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_iris.h"
#include "fakes/keys.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;

class APIKeysBoth : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transport, APIKeysBoth, ::testing::Values(false, true), transportName);

json::Value firstOf(const json::Value& list) {
  const json::Array* a = list.asArray();
  return a && !a->empty() ? a->front() : json::Value();
}

std::string importBody(const std::string& extra) { return "{" + extra + "}"; }

// A signing certificate as Apple issues them (subject with CN, OU = team id,
// O = organisation, C), made by the openssl tool; base64 DER.
std::string opensslCertificateB64(const std::string& subject) {
  std::string dir = tempDir("asc-cert");
  auto r = certutil::testing::RunCommand("cd " + dir +
                                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                         " -keyout key.pem -out cert.der -outform DER -days 30 -subj '" +
                                         subject + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  auto der = base::ReadFile(dir + "/cert.der");
  (void)base::RemoveAll(dir);
  return der.ok() ? base::Base64Encode(*der) : std::string();
}

// The same shape made by our own certificate builder.
std::string ownCertificateB64(const std::string& ou, const std::string& o) {
  auto p12 = certutil::GenerateP12WithSubject("pw", 1, 2048, "iPhone Distribution: X", ou, o, "", "", "US");
  EXPECT_TRUE(p12.ok());
  return p12.ok() ? base::Base64Encode(p12->Cert.DER()) : std::string();
}

std::string certResource(const std::string& id, const std::string& b64) {
  return fakes::ResourceJSON("certificates", id, R"({"certificateContent":)" + jsonText(b64) + "}");
}

struct LiveASC {
  fakes::FakeASC asc;
  TestStore st{seededState()};
  Harness h{{.store = st.get(), .demo = false}};
  std::string p8 = fakes::GenerateECPKCS8();
  LiveASC() { h.eng->ASCBaseURL = asc.BaseURL(); }
  Reply login(const std::string& extra = "") {
    return h.send("POST", "/api/login",
                  R"({"mode":"apikey","key_id":"KEYLIVE001","issuer_id":"iss-live","p8":)" + jsonText(p8) + extra + "}");
  }
};

TEST(APIKeyLive, RejectedKeyAnswers401WithTheComposedMessage) {
  LiveASC f;
  f.asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(401, R"({"errors":[{"status":"401","detail":"nope"}]})")});
  // What the API client itself reports for that reply.
  apple::ASC probe = apple::NewASC("KEYLIVE001", "iss-live", f.p8);
  probe.BaseURL = f.asc.BaseURL();
  auto direct = probe.ListApps(base::Context::Background());
  ASSERT_FALSE(direct.ok());

  auto rep = f.login();
  EXPECT_EQ(rep.status, 401) << rep.body;
  EXPECT_EQ(rep.message(),
            "Apple 上游凭证校验未通过: App Store Connect API Key 认证失败，请检查 Key ID / Issuer ID / .p8 私钥及权限：" +
                direct.error().message());
  EXPECT_EQ(f.st.snapshot().Accounts.size(), 1u);  // nothing saved
  EXPECT_EQ(rep.body.find("PRIVATE KEY"), std::string::npos);

  // Another failure is a connectivity problem: 400.
  f.asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(500, R"({"errors":[]})")});
  rep = f.login();
  EXPECT_EQ(rep.status, 400);
  expectMessage(rep.message(), "App Store Connect 连通性校验失败：…");
}

TEST(APIKeyLive, TeamIsDiscoveredFromACertificateOU) {
  SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* name;
    std::string certB64;
    std::string wantName;
  } cases[] = {
      {"openssl", opensslCertificateB64("/CN=Apple Distribution: Acme Corp (ABCDE12345)/OU=ABCDE12345/O=Acme Corp/C=US"),
       "Acme Corp"},
      {"own", ownCertificateB64("ABCDE12345", " Acme Corp "), "Acme Corp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveASC f;
    f.asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(200, fakes::ListReply({}))});
    // A certificate that does not decode and one without a team-shaped unit
    // come first; the organisation of the latter is remembered.
    f.asc.Script("GET", "/v1/certificates",
                 {fakes::FakeReply::JSON(
                     200, fakes::ListReply({certResource("c0", "%%%"),
                                            certResource("c1", opensslCertificateB64("/CN=x/OU=lower1234x/O=Other")),
                                            certResource("c2", c.certB64)}))});
    auto rep = f.login();
    ASSERT_EQ(rep.status, 200) << rep.body;
    auto acct = rep.data()["account"];
    EXPECT_EQ(acct["team_id"].stringOr(""), "ABCDE12345");
    EXPECT_EQ(acct["team_name"].stringOr(""), c.wantName);
    EXPECT_EQ(acct["display_name"].stringOr(""), c.wantName);
    EXPECT_EQ(rep.data()["mode"].stringOr(""), "live");
    auto snap = f.st.snapshot();
    ASSERT_EQ(snap.Teams.size(), 1u);  // the seeded lists went with the switch
    EXPECT_EQ(snap.Teams[0].ID, "ABCDE12345");
    EXPECT_EQ(snap.Teams[0].Type, "Company/Organization");
    EXPECT_TRUE(snap.Certificates.empty());
    EXPECT_EQ(f.asc.Count("GET", "/v1/bundleIds"), 0u);
    // The requests carried a bearer token, never the key itself.
    for (const auto& req : f.asc.Requests()) {
      EXPECT_TRUE(base::HasPrefix(req.Header("Authorization"), "Bearer "));
      EXPECT_EQ(req.Header("Authorization").find("PRIVATE"), std::string::npos);
    }
  }
}

TEST(APIKeyLive, DiscoveryFallsBackToBundleSeedsThenNothing) {
  LiveASC f;
  f.asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(200, fakes::ListReply({}))});
  f.asc.Script("GET", "/v1/certificates", {fakes::FakeReply::JSON(200, fakes::ListReply({}))});
  f.asc.Script("GET", "/v1/bundleIds",
               {fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("bundleIds", "b1", R"({"seedId":"short"})"),
                                                              fakes::ResourceJSON("bundleIds", "b2", R"({"seedId":" SEED123456 "})")}))});
  auto rep = f.login();
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "SEED123456");
  EXPECT_EQ(rep.data()["account"]["team_name"].stringOr(""), "Team SEED123456");

  // Request team values win over what discovery finds.
  rep = f.login(R"(,"team_id":"GIVEN00001","team_name":"Given")");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "GIVEN00001");
  EXPECT_EQ(rep.data()["account"]["team_name"].stringOr(""), "Given");

  // Nothing names a team: the account is saved without one.
  LiveASC g;
  g.asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(200, fakes::ListReply({}))});
  rep = g.login();
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"].find("team_id"), nullptr);
  EXPECT_EQ(rep.data()["account"]["display_name"].stringOr(""), "API Key KEYLIVE001");
}

TEST_P(APIKeysBoth, ImportFormsAndFieldPrecedence) {
  std::string p8 = fakes::GenerateECPKCS8();
  std::string other = fakes::GenerateECPKCS8();
  std::string doc = R"({"KeyId":"DOCKEY0001","issuerId":"doc-iss","TEAM_ID":"DOCTEAM001","teamName":"Doc Team","private_key":)" +
                    jsonText(p8) + "}";
  struct Case {
    const char* name;
    std::string body;
    std::string keyID, issuer, team, key;
  } cases[] = {
      {"json member", importBody(R"("json":)" + jsonText(doc)), "DOCKEY0001", "doc-iss", "DOCTEAM001", p8},
      {"json in p8", importBody(R"("p8":)" + jsonText(doc)), "DOCKEY0001", "doc-iss", "DOCTEAM001", p8},
      {"request wins", importBody(R"("key_id":"REQKEY0001","json":)" + jsonText(doc)), "REQKEY0001", "doc-iss",
       "DOCTEAM001", p8},
      {"p8 beats private_key",
       importBody(R"("key_id":"K","issuer_id":"I","p8":)" + jsonText(p8) + R"(,"private_key":)" + jsonText(other)), "K",
       "I", "A1B2C3D4E5", p8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore st(seededState());
    Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
    h.start();
    auto rep = h.send("POST", "/api/account/apikeys/import", c.body);
    ASSERT_EQ(rep.status, 200) << rep.body;
    auto d = rep.data();
    EXPECT_TRUE(d["validated"].boolOr(false));
    EXPECT_EQ(d["mode"].stringOr(""), "demo");
    EXPECT_EQ(d["account"]["key_id"].stringOr(""), c.keyID);
    EXPECT_EQ(d["account"]["issuer_id"].stringOr(""), c.issuer);
    EXPECT_EQ(d["account"]["team_id"].stringOr(""), c.team);
    EXPECT_EQ(d["account"]["mode"].stringOr(""), "apikey");
    EXPECT_TRUE(d["account"]["remember"].boolOr(false));
    EXPECT_EQ(st->AccountSecret(d["account"]["id"].stringOr("")).P8PEM, base::TrimSpaceCopy(c.key));
    EXPECT_EQ(rep.body.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(APIKeys, ImportFailuresComeInOrder) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{}", "缺少 .p8 私钥内容（PEM）"},
      {R"({"p8":"x"})", "缺少 Key ID"},
      {R"({"p8":"x","key_id":"K"})", "缺少 Issuer ID"},
      {R"({"p8":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----","key_id":"K","issuer_id":"I"})",
       "API Key 校验失败：…"},
      {R"({"p8":)" + jsonText(fakes::GenerateRSAPKCS8()) + R"(,"key_id":"K","issuer_id":"I"})", "API Key 校验失败：…"},
      {R"({"json":"[1,2]"})", "AuthKey JSON 解析失败：…"},
      {"not json", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestStore st(seededState());
    Harness h({.store = st.get(), .demo = true});
    auto rep = h.send("POST", "/api/account/apikeys/import", c.body);
    EXPECT_EQ(rep.status, 400) << rep.body;
    expectMessage(rep.message(), c.message);
    EXPECT_EQ(st.snapshot().Accounts.size(), 1u);
  }
}

TEST(APIKeys, ReimportUpdatesTheSameAccount) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = true});
  std::string p8 = fakes::GenerateECPKCS8();
  auto body = [&](const std::string& extra) {
    return R"({"key_id":"SAMEKEY001","issuer_id":"i1","p8":)" + jsonText(p8) + extra + "}";
  };
  auto first = h.send("POST", "/api/account/apikeys/import", body(R"(,"display_name":"Mine")"));
  ASSERT_EQ(first.status, 200);
  auto again = h.send("POST", "/api/account/apikeys/import", body(R"(,"issuer_id":"i2","file_name":"k.p8")"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["account"]["id"], first.data()["account"]["id"]);
  EXPECT_EQ(again.data()["account"]["display_name"].stringOr(""), "Mine");
  EXPECT_EQ(again.data()["account"]["issuer_id"].stringOr(""), "i2");
  EXPECT_EQ(again.data()["file_name"].stringOr(""), "k.p8");
  EXPECT_EQ(st.snapshot().Accounts.size(), 2u);
}

TEST_P(APIKeysBoth, ListExportDeleteAndReimport) {
  TestStore st(seededState());
  Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
  h.start();
  // Nothing signed in.
  ASSERT_EQ(h.send("POST", "/api/logout", "").status, 200);
  auto none = h.get("/api/account/apikeys");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.data()["keys"], json::Value(json::Array{}));
  EXPECT_EQ(none.data().find("active_account_id"), nullptr);
  EXPECT_EQ(h.get("/api/account/apikeys/export").message(), "请先登录账号");
  EXPECT_EQ(h.call("DELETE", "/api/account/apikeys").status, 404);

  std::string p8 = fakes::GenerateECPKCS8();
  auto imported = h.send("POST", "/api/account/apikeys/import",
                         R"({"key_id":"EXPKEY0001","issuer_id":"exp-iss","p8":)" + jsonText(p8) + "}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  std::string id = imported.data()["account"]["id"].stringOr("");

  auto list = h.get("/api/account/apikeys");
  auto key = firstOf(list.data()["keys"]);
  EXPECT_EQ(key["account_id"].stringOr(""), id);
  EXPECT_EQ(key["file_name"].stringOr(""), "AuthKey_EXPKEY0001.p8");
  EXPECT_TRUE(key["has_key"].boolOr(false));
  EXPECT_EQ(list.data()["active_account_id"].stringOr(""), id);
  EXPECT_EQ(list.body.find("PRIVATE KEY"), std::string::npos);

  auto pem = h.get("/api/account/apikeys/export?format=pem");
  EXPECT_EQ(pem.status, 200);
  EXPECT_EQ(pem.header.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(pem.header.Get("Content-Disposition"), "attachment; filename=\"AuthKey_EXPKEY0001.p8\"");
  EXPECT_EQ(pem.body, base::TrimSpaceCopy(p8));

  auto js = h.get("/api/account/apikeys/export?format=JSON");
  EXPECT_EQ(js.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(js.header.Get("Content-Disposition"), "attachment; filename=\"AuthKey_EXPKEY0001.json\"");
  EXPECT_TRUE(base::HasPrefix(js.body, "{\n  \"issuer_id\": \"exp-iss\",\n  \"key\": "));
  EXPECT_NE(js.body.back(), '\n');
  auto doc = json::Parse(js.body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["private_key"], (*doc)["key"]);

  // Importing the exported file gives the same account.
  auto same = h.send("POST", "/api/account/apikeys/import", R"({"json":)" + jsonText(js.body) + "}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["account"]["id"].stringOr(""), id);
  EXPECT_EQ(st.snapshot().Accounts.size(), 2u);

  // Delete, then import the exported file: the key comes back.
  auto del = h.call("DELETE", "/api/account/apikeys");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(del.data()["deleted"].boolOr(false));
  EXPECT_EQ(del.data()["account"]["mode"].stringOr(""), "apikey");
  EXPECT_EQ(del.data()["account"].find("key_id"), nullptr);
  EXPECT_EQ(h.get("/api/account/apikeys").data()["keys"], json::Value(json::Array{}));
  EXPECT_EQ(h.get("/api/account/apikeys/export").message(), errNoASCKey.message());

  auto back = h.send("POST", "/api/account/apikeys/import", R"({"json":)" + jsonText(js.body) + "}");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.data()["account"]["key_id"].stringOr(""), "EXPKEY0001");
  EXPECT_EQ(back.data()["account"]["issuer_id"].stringOr(""), "exp-iss");
  std::string backID = back.data()["account"]["id"].stringOr("");
  EXPECT_EQ(st->AccountSecret(backID).P8PEM, base::TrimSpaceCopy(p8));
}

TEST(APIKeys, ListShowsAStoredKeyWithoutKeyID) {
  TestStore st(seededState());
  st.setSecret("acct_seed", "SOME-KEY", "");
  Harness h({.store = st.get(), .demo = true});
  auto key = firstOf(h.get("/api/account/apikeys").data()["keys"]);
  EXPECT_EQ(key["key_id"].stringOr("-"), "");
  EXPECT_EQ(key["file_name"].stringOr(""), "AuthKey_.p8");
  EXPECT_TRUE(key["has_key"].boolOr(false));
}

TEST_P(APIKeysBoth, DemoCreationMakesALocalKey) {
  TestStore st(seededState());
  Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
  h.start();
  auto rep = h.send("POST", "/api/account/apikeys/create", "");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  std::string keyID = d["key_id"].stringOr("");
  ASSERT_EQ(keyID.size(), 10u);
  EXPECT_EQ(keyID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(d["issuer_id"].stringOr("").size(), 36u);
  EXPECT_EQ(d["file_name"].stringOr(""), "AuthKey_" + keyID + ".p8");
  EXPECT_TRUE(d["created"].boolOr(false));
  EXPECT_EQ(d["account"]["id"].stringOr(""), "acct_seed");
  EXPECT_EQ(d["account"]["mode"].stringOr(""), "app");  // keeps its mode, gains a key
  EXPECT_EQ(rep.body.find("PRIVATE KEY"), std::string::npos);
  std::string pem = st->AccountSecret("acct_seed").P8PEM;
  EXPECT_FALSE(validateP8(pem));

  // Without an active account a new one is made.
  ASSERT_EQ(h.send("POST", "/api/logout", "").status, 200);
  rep = h.send("POST", "/api/account/apikeys/create", R"({"nickname":"CI","team_id":"TEAMCI0001"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"]["display_name"].stringOr(""), "CI");
  EXPECT_EQ(rep.data()["account"]["mode"].stringOr(""), "apikey");
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "TEAMCI0001");
  EXPECT_EQ(st.snapshot().ActiveAccountID, rep.data()["account"]["id"].stringOr("-"));

  EXPECT_EQ(h.send("POST", "/api/account/apikeys/create", "{bad").status, 400);
}


// Apple will not hand a .p8 out again: creating a key keeps the one the
// account held, under its own key id.
TEST(APIKeys, CreatingAKeyKeepsTheOldOneUnderItsKeyID) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = true});
  auto first = h.send("POST", "/api/account/apikeys/create", "");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string oldID = first.data()["key_id"].stringOr("");
  std::string oldPEM = st->AccountSecret("acct_seed").P8PEM;
  ASSERT_FALSE(oldPEM.empty());
  auto second = h.send("POST", "/api/account/apikeys/create", "");
  ASSERT_EQ(second.status, 200) << second.body;
  std::string newID = second.data()["key_id"].stringOr("");
  ASSERT_NE(newID, oldID);

  auto snap = st.snapshot();
  EXPECT_EQ(snap.ActiveAccountID, "acct_seed");
  std::vector<model::Account> holders;
  for (const auto& a : snap.Accounts)
    if (a.KeyID == oldID) holders.push_back(a);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0].ID, "acct_seed");
  EXPECT_EQ(holders[0].Mode, "apikey");
  EXPECT_EQ(st->AccountSecret(holders[0].ID).P8PEM, oldPEM);
  EXPECT_NE(st->AccountSecret("acct_seed").P8PEM, oldPEM);

  // The old key signs in again by its key id.
  auto again = h.send("POST", "/api/login", R"({"mode":"apikey","key_id":")" + oldID + R"("})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["account"]["id"].stringOr(""), holders[0].ID);
}

// ---- creation at Apple through the web session ----

struct LiveIris {
  fakes::FakeIris iris;
  std::unique_ptr<TestStore> st;
  std::unique_ptr<Harness> h;
  // Accounts: "acct_seed" (app, own session unless ownSession is false),
  // "acct_web" (web, with a session, same team), "acct_free" (free).
  explicit LiveIris(bool ownSession = true, std::string activeMode = "app") {
    store::State init = seededState();
    init.Accounts[0].Mode = activeMode;
    init.Accounts[0].TeamID = "TEAM000001";
    model::Account web;
    web.ID = "acct_web";
    web.Mode = "web";
    web.AppleID = "web@example.com";
    web.TeamID = "OTHERTEAM1";
    init.Accounts.push_back(web);
    st = std::make_unique<TestStore>(init);
    if (ownSession) st->setSecret("acct_seed", "", iris.SessionCookie);
    st->setSecret("acct_web", "", iris.SessionCookie);
    h = std::make_unique<Harness>(HarnessOptions{.store = st->get(), .demo = false});
    h->eng->IrisBaseURL = iris.BaseURL();
  }
};

TEST(APIKeyCreateLive, CreatesThroughTheWebSession) {
  LiveIris f;
  auto rep = f.h->send("POST", "/api/account/apikeys/create", R"({"nickname":"CI key","roles":["DEVELOPER"],"all_apps":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string keyID = rep.data()["key_id"].stringOr("");
  ASSERT_FALSE(keyID.empty());
  EXPECT_EQ(rep.data()["account"]["id"].stringOr(""), "acct_seed");
  EXPECT_EQ(rep.data()["account"]["mode"].stringOr(""), "app");
  EXPECT_TRUE(rep.data()["account"]["has_api_key"].boolOr(false));
  EXPECT_EQ(f.st->get()->AccountSecret("acct_seed").P8PEM, base::TrimSpaceCopy(f.iris.PrivateKeyOf(keyID)));
  EXPECT_EQ(f.st->get()->AccountSecret("acct_seed").PortalCookies, f.iris.SessionCookie);  // kept
  EXPECT_EQ(rep.body.find("PRIVATE KEY"), std::string::npos);
  auto posted = f.iris.http().Requests("POST", "/iris/v1/apiKeys");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].body.find("CI key"), std::string::npos);
  EXPECT_NE(posted[0].body.find("DEVELOPER"), std::string::npos);
}

TEST(APIKeyCreateLive, BorrowsTheFallbackAccountsSession) {
  LiveIris f(/*ownSession=*/false, "apikey");
  auto rep = f.h->call("POST", "/api/account/apikeys/create",
                       {{"Content-Type", "application/json"}, {"X-Vellumar-Fallback-Account", "acct_web"}}, "");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string keyID = rep.data()["key_id"].stringOr("");
  EXPECT_EQ(f.st->get()->AccountSecret("acct_seed").P8PEM, base::TrimSpaceCopy(f.iris.PrivateKeyOf(keyID)));
  EXPECT_TRUE(f.st->get()->AccountSecret("acct_web").P8PEM.empty());
  auto posted = f.iris.http().Requests("POST", "/iris/v1/apiKeys");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].body.find("Vellumar Key"), std::string::npos);
  EXPECT_NE(posted[0].body.find("ADMIN"), std::string::npos);
}

TEST(APIKeyCreateLive, Refusals) {
  {
    LiveIris f(/*ownSession=*/false, "apikey");
    auto rep = f.h->send("POST", "/api/account/apikeys/create", "{}");
    EXPECT_EQ(rep.status, 400) << rep.body;
    EXPECT_TRUE(f.st->get()->AccountSecret("acct_seed").P8PEM.empty());
  }
  {
    LiveIris f(/*ownSession=*/true, "free");
    auto rep = f.h->send("POST", "/api/account/apikeys/create", "{}");
    EXPECT_EQ(rep.status, 403);
    EXPECT_EQ(rep.message(), "免费个人账号不支持申请 App Store Connect API Key，请使用付费 Apple Developer 账号");
  }
  {
    LiveIris f;
    f.iris.Keys = fakes::FakeIris::KeyDelivery::Never;
    auto rep = f.h->send("POST", "/api/account/apikeys/create", "{}");
    EXPECT_EQ(rep.status, 502) << rep.body;
    expectMessage(rep.message(), "自动签发 App Store Connect API Key 失败：…");
    EXPECT_TRUE(f.st->get()->AccountSecret("acct_seed").P8PEM.empty());
    EXPECT_FALSE(refreshAccount(*f.h->eng, "acct_seed").HasAPIKey);
  }
  {
    TestStore st;
    Harness h({.store = st.get(), .demo = false});
    EXPECT_EQ(h.send("POST", "/api/account/apikeys/create", "{}").status, 401);
  }
}

}  // namespace
}  // namespace vellumar::engine
