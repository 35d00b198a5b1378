#include "apple/iris.h"

#include <gtest/gtest.h>

#include "apple/web_testutil.h"
#include "apple/jwt.h"
#include "base/strings.h"
#include "fakes/fake_iris.h"
#include "fakes/keys.h"
#include "json/writer.h"

namespace vellumar::apple {
namespace {

using testutil::bg;

using fakes::FakeIris;
using fakes::FakeReply;
using fakes::RecordedRequest;

std::unique_ptr<IrisClient> clientFor(FakeIris& f) {
  auto c = NewIris(" " + f.SessionCookie + " ");
  c->BaseURL = f.BaseURL() + "/";
  return c;
}

TEST(IrisCoreTest, BlankCookiesFailEveryOperation) {
  FakeIris f;
  auto c = NewIris("   ");
  c->BaseURL = f.BaseURL();
  auto e = c->ListAgreements(bg());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), ErrIrisSessionExpired));
  EXPECT_EQ(e.error().message(), "iris: Apple ID web session expired: Apple ID web session cookies are required");
  EXPECT_FALSE(c->CreateAPIKey(bg(), "", {}, true).ok());
  EXPECT_TRUE(c->UpdateAppDataUsages(bg(), "1", {}));
  EXPECT_TRUE(f.http().Requests().empty());
}

TEST(IrisCoreTest, CSRFTokenIsEchoed) {
  for (bool old : {false, true}) {
    FakeIris f;
    f.OldCSRFHeader = old;
    auto c = clientFor(f);
    ASSERT_TRUE(c->ListAgreements(bg()).ok());
    EXPECT_EQ(f.LastCSRFSeen(), "");
    ASSERT_TRUE(c->ListAgreements(bg()).ok());
    EXPECT_EQ(f.LastCSRFSeen(), "itc-1");
    auto reqs = f.http().Requests();
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json, application/vnd.api+json");
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));  // no body
    EXPECT_EQ(reqs[0].Header("X-Requested-With"), "XMLHttpRequest");
  }
  // A reply without a token keeps the stored one.
  fakes::FakeASC h;
  int n = 0;
  h.On("GET", "/agreements", [&](const RecordedRequest&) {
    FakeReply r = FakeReply::JSON(200, R"({"data":[]})");
    if (n++ == 0) r.headers = {{"csrf", " T1 "}};
    return r;
  });
  auto c = NewIris("c=1");
  c->BaseURL = h.BaseURL();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->ListAgreements(bg()).ok());
  auto reqs = h.Requests();
  EXPECT_EQ(reqs[1].Header("X-Csrf-Itc"), "T1");
  EXPECT_EQ(reqs[2].Header("X-Csrf-Itc"), "T1");
}

TEST(IrisCoreTest, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool expired;
  } cases[] = {
      {403, R"({"errors":[{"code":"FORBIDDEN","title":" ","detail":""}]})", "FORBIDDEN", true},
      {401, "", "Unauthorized", true},
      {500, "", "Internal Server Error", false},
      {409, R"({"errors":[{"detail":"dup"},{"title":"t2"},{}]})", "dup; t2", false},
      {400, "  plain words ", "plain words", false},
  };
  for (const auto& c : cases) {
    fakes::FakeASC h;
    h.On("GET", "/agreements", [&](const RecordedRequest&) { return FakeReply::JSON(c.status, c.body); });
    auto cl = NewIris("c=1");
    cl->BaseURL = h.BaseURL();
    auto got = cl->ListAgreements(bg());
    ASSERT_FALSE(got.ok());
    const IrisError* ie = IrisError::From(got.error());
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->Message, c.message);
    EXPECT_EQ(ie->Status, c.status);
    EXPECT_EQ(base::Is(got.error(), ErrIrisSessionExpired), c.expired);
    EXPECT_EQ(got.error().message(), fmt::format("iris ListAgreements: HTTP {}: {}（可前往网页直接操作：{}）", c.status,
                                                 c.message, "https://appstoreconnect.apple.com/agreements"));
  }
}

TEST(IrisAppTest, CreateApp) {
  FakeIris f;
  auto c = clientFor(f);
  EXPECT_EQ(c->CreateApp(bg(), "Name", " ", "sku", "", "").error().message(),
            "iris CreateApp: name, bundleID, and sku are required");
  auto app = c->CreateApp(bg(), " My App ", " com.example.app ", " SKU1 ", "  ", "  ");
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(app->ID, "6400000001");
  EXPECT_EQ(app->Name, "My App");
  EXPECT_EQ(app->PrimaryLocale, "en-US");
  EXPECT_EQ(app->CompanyName, "  ");  // blank in the reply: the value passed in
  auto sent = json::Parse(f.http().Requests("POST", "/iris/v1/apps").back().body);
  const json::Value* attrs = sent->find("data")->find("attributes");
  EXPECT_EQ(attrs->find("primaryLocale")->stringOr(""), "en-US");
  EXPECT_EQ(attrs->find("companyName"), nullptr);
  EXPECT_EQ(attrs->find("bundleId")->stringOr(""), "com.example.app");
  EXPECT_EQ(sent->find("data")->find("type")->stringOr(""), "apps");
}

// The lookup of a creation's natural key: the app of a bundle ID in any
// letter case, none for another, the filter sent to the service, and its
// failure as the service's error.
TEST(IrisAppTest, FindAppByBundleID) {
  FakeIris f;
  auto c = clientFor(f);
  ASSERT_TRUE(c->CreateApp(bg(), "One", "com.example.one", "SKU1", "de-DE", "").ok());
  ASSERT_TRUE(c->CreateApp(bg(), "Two", "com.example.two", "SKU2", "", "").ok());
  auto found = c->FindAppByBundleID(bg(), " COM.Example.Two ");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, "6400000002");
  EXPECT_EQ((*found)->SKU, "SKU2");
  EXPECT_EQ((*found)->BundleID, "com.example.two");
  auto gets = f.http().Requests("GET", "/iris/v1/apps");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(base::Contains(gets[0].query, "filter%5BbundleId%5D=COM.Example.Two") ||
              base::Contains(gets[0].query, "filter[bundleId]=COM.Example.Two"))
      << gets[0].query;
  auto none = c->FindAppByBundleID(bg(), "com.example.three");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(c->FindAppByBundleID(bg(), "  ").ok());
  f.http().Fail("GET", "/iris/v1/apps", 500, fakes::FakeASC::ErrorBody(500, "UNEXPECTED_ERROR", "try again"));
  auto failed = c->FindAppByBundleID(bg(), "com.example.one");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Contains(failed.error().message(), "try again")) << failed.error().message();
}

// Apps created through the web services are kept: a taken SKU or bundle ID
// is refused as the service does, and a mirrored API fake lists the app.
TEST(IrisAppTest, CreatedAppsAreKeptAndDuplicatesRefused) {
  FakeIris f;
  fakes::FakeASC api;
  api.EnableState();
  f.Mirror = &api;
  auto c = clientFor(f);
  auto first = c->CreateApp(bg(), "One", "com.example.one", "SKU1", "de-DE", "Example Ltd");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = c->CreateApp(bg(), "Two", "com.example.two", "SKU2", "", "");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->ID, "6400000001");
  EXPECT_EQ(second->ID, "6400000002");
  for (auto [bundle, sku] : {std::pair{"com.example.three", "SKU1"}, std::pair{"com.example.one", "SKU3"}}) {
    SCOPED_TRACE(sku);
    auto dup = c->CreateApp(bg(), "Three", bundle, sku, "", "");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find("409"), std::string::npos) << dup.error().message();
    EXPECT_NE(dup.error().message().find("already been used"), std::string::npos) << dup.error().message();
  }
  EXPECT_EQ(f.Apps().size(), 2u);
  auto mirrored = api.Find("apps", "6400000001");
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ(mirrored->attributes.at("bundleId"), json::Value("com.example.one"));
  EXPECT_EQ(mirrored->attributes.at("primaryLocale"), json::Value("de-DE"));

  // An injected failure reaches the caller as the service's error.
  f.http().Fail("POST", "/iris/v1/apps", 500, fakes::FakeASC::ErrorBody(500, "UNEXPECTED_ERROR", "try again"));
  auto failed = c->CreateApp(bg(), "Four", "com.example.four", "SKU4", "", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(f.Apps().size(), 2u);
}

TEST(IrisAppTest, DataUsages) {
  FakeIris f;
  auto c = clientFor(f);
  EXPECT_EQ(c->UpdateAppDataUsages(bg(), " ", {}).message(), "iris UpdateAppDataUsages: appID is required");
  ASSERT_FALSE(c->UpdateAppDataUsages(bg(), "123", {}));
  auto sent = f.http().Requests("PATCH", "/iris/v1/apps/123/appDataUsages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"data":{"attributes":{"collected":false,"dataUsages":[]},"relationships":{"app":{"data":{"id":"123","type":"apps"}}},"type":"appDataUsages"}})");
  ASSERT_FALSE(c->UpdateAppDataUsages(bg(), "123", {IrisDataUsage{"EMAIL_ADDRESS", {"APP_FUNCTIONALITY"}, true, false}}));
  auto body = json::Parse(f.http().Requests("PATCH", "/iris/v1/apps/123/appDataUsages").back().body);
  EXPECT_TRUE(body->find("data")->find("attributes")->find("collected")->boolOr(false));
  EXPECT_EQ(f.DataUsages("123"), *body->find("data")->find("attributes"));
  EXPECT_TRUE(f.DataUsages("456").isNull());
  EXPECT_EQ(json::Write(*body->find("data")->find("attributes")->find("dataUsages")).value(),
            R"([{"category":"EMAIL_ADDRESS","linkedToUser":true,"purposes":["APP_FUNCTIONALITY"],"usedForTracking":false}])");
}

TEST(IrisAgreementTest, ListAndAccept) {
  FakeIris f;
  f.AddAgreement("A1", "Paid Apps", "ACTIVE", "false");
  f.AddAgreement("A2", "", "", "");
  f.AddAgreement("A3", "Free", "", "true");
  auto c = clientFor(f);
  auto list = c->ListAgreements(bg());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].Accepted);
  EXPECT_EQ((*list)[0].Status, "ACTIVE");
  EXPECT_FALSE((*list)[1].Accepted);
  EXPECT_EQ((*list)[1].Status, "PENDING");
  EXPECT_EQ((*list)[1].Title, "A2");
  EXPECT_EQ((*list)[1].URL, "https://appstoreconnect.apple.com/agreements");
  EXPECT_EQ((*list)[2].Status, "ACCEPTED");

  EXPECT_EQ(c->AcceptAgreement(bg(), "  ").error().message(), "iris AcceptAgreement: agreementID is required");
  auto acc = c->AcceptAgreement(bg(), " A2 ");
  ASSERT_TRUE(acc.ok()) << acc.error().message();
  EXPECT_EQ(acc->ID, "A2");
  EXPECT_TRUE(acc->Accepted);
  EXPECT_EQ(acc->AcceptedAt, "2026-01-02T03:04:05Z");
  auto missing = c->AcceptAgreement(bg(), "NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(IrisError::From(missing.error())->Message, "no such agreement");

  f.http().On("PATCH", "/iris/v1/agreements/*", [](const RecordedRequest&) { return FakeReply::Status(200, ""); });
  auto empty = c->AcceptAgreement(bg(), "A9");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Status, "ACCEPTED");
  EXPECT_EQ(empty->ID, "A9");
  f.http().On("PATCH", "/iris/v1/agreements/*",
              [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":{"id":"A8","attributes":{}}})"); });
  auto stamped = c->AcceptAgreement(bg(), "A8");
  ASSERT_TRUE(stamped.ok());
  EXPECT_TRUE(base::Time::Parse(stamped->AcceptedAt).ok()) << stamped->AcceptedAt;
  EXPECT_EQ(stamped->Title, "A8");
}

TEST(IrisKeyTest, CreateAPIKeyEveryDelivery) {
  for (auto mode : {FakeIris::KeyDelivery::Inline, FakeIris::KeyDelivery::DownloadJSON, FakeIris::KeyDelivery::DownloadPEM,
                    FakeIris::KeyDelivery::DownloadJSONString}) {
    FakeIris f;
    f.Keys = mode;
    auto c = clientFor(f);
    auto key = c->CreateAPIKey(bg(), "  ", {}, false);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->KeyID, "KEY0001");
    EXPECT_EQ(key->IssuerID, "issuer-0f1e2d");
    EXPECT_EQ(key->P8PEM, base::TrimSpaceCopy(f.PrivateKeyOf("KEY0001")));
    EXPECT_TRUE(ParseP8(key->P8PEM).ok());
    EXPECT_EQ(key->Nickname, "Vellumar Key");
    EXPECT_EQ(key->Roles, std::vector<std::string>{"ADMIN"});
    EXPECT_FALSE(key->AllAppsVisible);
    auto sent = json::Parse(f.http().Requests("POST", "/iris/v1/apiKeys").back().body);
    EXPECT_EQ(sent->find("data")->find("attributes")->find("nickname")->stringOr(""), "Vellumar Key");
    EXPECT_EQ(f.http().Count("GET", "/iris/v1/apiKeys/KEY0001/download"), mode == FakeIris::KeyDelivery::Inline ? 0u : 1u);
  }
}

TEST(IrisKeyTest, NoKeyFailsWithoutShowingAnyReply) {
  for (auto mode : {FakeIris::KeyDelivery::DownloadFails, FakeIris::KeyDelivery::Never}) {
    FakeIris f;
    f.Keys = mode;
    auto got = clientFor(f)->CreateAPIKey(bg(), "CI", {"DEVELOPER"}, true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "iris CreateAPIKey: HTTP 502: Apple did not return key_id or private key (.p8)"
              "（可前往网页直接操作：https://appstoreconnect.apple.com/access/integrations/api）");
  }
  // An error reply that carries key material keeps it out of the text.
  FakeIris f;
  std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  f.http().On("POST", "/iris/v1/apiKeys", [&](const RecordedRequest&) { return FakeReply::JSON(500, pem); });
  auto raw = clientFor(f)->CreateAPIKey(bg(), "CI", {}, true);
  ASSERT_FALSE(raw.ok());
  EXPECT_FALSE(base::Contains(raw.error().message(), "PRIVATE KEY"));
  EXPECT_TRUE(base::Contains(raw.error().message(), "Internal Server Error"));
  f.http().On("POST", "/iris/v1/apiKeys", [&](const RecordedRequest&) {
    return FakeReply::JSON(400, "{\"errors\":[{\"detail\":\"" + base::ReplaceAll(pem, "\n", "\\n") + "\"}]}");
  });
  auto detail = clientFor(f)->CreateAPIKey(bg(), "CI", {}, true);
  ASSERT_FALSE(detail.ok());
  EXPECT_FALSE(base::Contains(detail.error().message(), "PRIVATE KEY"));
  f.http().On("POST", "/iris/v1/apiKeys", [&](const RecordedRequest&) { return FakeReply::JSON(201, "{" + pem); });
  auto broken = clientFor(f)->CreateAPIKey(bg(), "CI", {}, true);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::Contains(broken.error().message(), "HTTP 502: invalid JSON response: "));
  EXPECT_FALSE(base::Contains(broken.error().message(), "PRIVATE KEY"));
  EXPECT_FALSE(base::Contains(broken.error().message(), "MIGHAgEA"));
}

TEST(IrisKeyTest, AKeyThatDoesNotReadAsOneIsAnError) {
  FakeIris f;
  f.Keys = FakeIris::KeyDelivery::DownloadNotAKey;
  auto got = clientFor(f)->CreateAPIKey(bg(), "CI", {}, true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Contains(got.error().message(), "not a readable key")) << got.error().message();
  f.Keys = FakeIris::KeyDelivery::Inline;
  f.http().On("POST", "/iris/v1/apiKeys", [](const RecordedRequest&) {
    return FakeReply::JSON(201, R"({"data":{"id":"K9","attributes":{"privateKey":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"}}})");
  });
  EXPECT_FALSE(clientFor(f)->CreateAPIKey(bg(), "CI", {}, true).ok()) << "a PEM block with no key inside";
}

TEST(IrisKeyTest, ReadIssuedKeyForms) {
  std::string pem = base::TrimSpaceCopy(fakes::GenerateECPKCS8());
  std::string body;
  for (const auto& l : base::Split(pem, "\n"))
    if (!base::HasPrefix(l, "-----")) body += l;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {pem, true},
      {"\n  " + pem + "\n\n", true},
      {json::Write(json::Value(pem)).value(), true},
      {body, true},
      {json::Write(json::Value(body)).value(), true},
      {"\"not a key\"", false},
      {"\"unterminated", false},
      {"", false},
      {"<html>302 Found</html>", false},
      {"junk " + pem, false},
  };
  for (const auto& c : cases) {
    auto got = readIssuedKey(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) EXPECT_EQ(*got, pem) << c.text;
  }
}

TEST(IrisCoreTest, RedirectsAreFailures) {
  FakeIris f;
  f.AddAgreement("A1", "Paid Apps", "ACTIVE", "false");
  auto c = clientFor(f);
  f.http().On("PATCH", "/iris/v1/agreements/*", [](const RecordedRequest&) {
    return FakeReply{302, "", "text/html", {{"Location", "https://idmsa.example.test/signin"}}};
  });
  auto acc = c->AcceptAgreement(bg(), "A1");
  ASSERT_FALSE(acc.ok()) << "a redirect to the sign-in page accepted nothing";
  EXPECT_EQ(IrisError::From(acc.error())->Status, 302);
  f.http().On("GET", "/iris/v1/agreements", [](const RecordedRequest&) { return FakeReply::JSON(304, ""); });
  EXPECT_FALSE(c->ListAgreements(bg()).ok());
}

TEST(IrisKeyTest, KeysEndpoint) {
  IrisClient c;
  c.BaseURL = "https://asc.example.test/iris/v1/";
  struct Case {
    const char* keys;
    const char* want;
  } cases[] = {
      {"", "https://asc.example.test/iris/v1/apiKeys"},
      {"https://keys.example.test/v9/api-keys/", "https://keys.example.test/v9/api-keys"},
      {"https://keys.example.test/v9", "https://keys.example.test/v9/apiKeys"},
      {"/v1/apiKeys", "https://asc.example.test/v1/apiKeys"},
      {"apiKeys", "https://asc.example.test/apiKeys"},
  };
  for (const auto& k : cases) {
    c.KeysBaseURL = k.keys;
    EXPECT_EQ(c.keysEndpoint(), k.want) << k.keys;
  }
  c.BaseURL = "relative/base";
  c.KeysBaseURL = "/apiKeys";
  EXPECT_EQ(c.keysEndpoint(), "relative/base/apiKeys");
  c.BaseURL = "   ";
  EXPECT_EQ(c.baseURL(), "https://appstoreconnect.apple.com/iris/v1");
}

}  // namespace
}  // namespace vellumar::apple
