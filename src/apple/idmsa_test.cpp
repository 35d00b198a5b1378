#include "apple/idmsa.h"

#include <gtest/gtest.h>

#include "apple/web_testutil.h"
#include "apple/srp.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "fakes/fake_idmsa.h"
#include "json/value.h"

namespace vellumar::apple {
namespace {

using testutil::bg;

using namespace std::chrono_literals;
using fakes::FakeAppleAccount;
using fakes::FakeIDMSA;
using fakes::FakeReply;

std::shared_ptr<IDMSAClient> clientFor(FakeIDMSA& f) {
  auto c = NewIDMSA();
  c->IDMSABaseURL = f.BaseURL();
  c->OlympusBaseURL = f.OlympusURL();
  return c;
}

FakeAppleAccount account(std::string id, std::string pw, std::string protocol = "s2k", bool twoFactor = false) {
  FakeAppleAccount a;
  a.AppleID = std::move(id);
  a.Password = std::move(pw);
  a.Protocol = std::move(protocol);
  a.TwoFactor = twoFactor;
  a.Email = "dev@example.test";
  a.Providers = {{"42", "  Acme Inc  "}, {"\" 77 \"", ""}, {"0", "zero"}};
  return a;
}

TEST(IDMSASignInTest, CorrectPasswordSignsInAndReadsTeams) {
  for (std::string protocol : {"s2k", "s2k_fo"}) {
    FakeIDMSA f;
    f.AddAccount(account("dev@example.test", "correct horse", protocol));
    auto c = clientFor(f);
    auto s = c->SignIn(bg(), "  dev@example.test ", "correct horse");
    ASSERT_TRUE(s.ok()) << protocol << ": " << s.error().message();
    EXPECT_EQ(s->AppleID, "dev@example.test");
    EXPECT_FALSE(s->Needs2FA);
    EXPECT_EQ(s->UserEmail, "dev@example.test");
    ASSERT_EQ(s->Teams.size(), 2u);
    EXPECT_EQ(s->Teams[0].ID, "42");
    EXPECT_EQ(s->Teams[0].Name, "Acme Inc");
    EXPECT_EQ(s->Teams[1].ID, "77");
    EXPECT_EQ(s->Teams[1].Name, "");
    EXPECT_EQ(s->ProviderID, "42");
    EXPECT_TRUE(s->Cookies.count("myacinfo"));
    EXPECT_FALSE(s->Cookies.count("aasp"));  // removed by Max-Age=0
    EXPECT_FALSE(s->SCNT.empty());
    EXPECT_FALSE(s->AppleSessionID.empty());
    EXPECT_NE(f.LastOlympusCookie().find("myacinfo="), std::string::npos);

    auto init = f.http().Requests("POST", "/appleauth/auth/signin/init");
    ASSERT_EQ(init.size(), 1u);
    auto body = json::Parse(init[0].body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->find("accountName")->stringOr(""), "dev@example.test");
    EXPECT_EQ(init[0].body.find("correct horse"), std::string::npos);
    auto a = base::Base64Decode(body->find("a")->stringOr(""));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->size(), kSRPPadSize);
    EXPECT_EQ(json::Write(*body->find("protocols")).value(), R"(["s2k","s2k_fo"])");
    EXPECT_EQ(init[0].Header("X-Apple-Widget-Key").size(), 64u);
    EXPECT_EQ(init[0].Header("X-Requested-With"), "XMLHttpRequest");
    auto complete = f.http().Requests("POST", "/appleauth/auth/signin/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_NE(complete[0].body.find("\"rememberMe\":true"), std::string::npos);
    EXPECT_EQ(complete[0].body.find("correct horse"), std::string::npos);
  }
}

TEST(IDMSASignInTest, ProtocolSpellingFollowsTheHexPath) {
  FakeIDMSA f;
  f.AddAccount(account("fo@example.test", " ", "s2k_fo"));  // a single blank is a password
  f.ProtocolSpelling = " S2K_FO ";
  auto s = clientFor(f)->SignIn(bg(), "fo@example.test", " ");
  ASSERT_TRUE(s.ok()) << s.error().message();
}

TEST(IDMSASignInTest, WrongPasswordIsInvalidCredentials) {
  FakeIDMSA f;
  f.AddAccount(account("dev@example.test", "right-secret-pw"));
  auto s = clientFor(f)->SignIn(bg(), "dev@example.test", "wrong-secret-pw");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrIDMSAInvalidCredentials));
  EXPECT_EQ(s.error().message(),
            "apple idmsa: invalid credentials: HTTP 401: [-20101] Your Apple ID or password was incorrect.");
  EXPECT_EQ(f.ProofFailures(), 1);
  EXPECT_EQ(s.error().message().find("secret-pw"), std::string::npos);
}

TEST(IDMSASignInTest, MissingCredentialsFailBeforeAnyRequest) {
  FakeIDMSA f;
  auto c = clientFor(f);
  for (auto [id, pw] : {std::pair{"a@b.test", ""}, std::pair{"   ", "pw"}}) {
    auto s = c->SignIn(bg(), id, pw);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), ErrIDMSAInvalidCredentials));
    EXPECT_EQ(s.error().message(), "apple idmsa: invalid credentials: apple_id and password are required");
  }
  EXPECT_TRUE(f.http().Requests().empty());
}

TEST(IDMSASignInTest, TwoFactorConversation) {
  FakeIDMSA f;
  f.AddAccount(account("2fa@example.test", "pw-2fa-secret", "s2k_fo", true));
  auto c = clientFor(f);
  auto s = c->SignIn(bg(), "2fa@example.test", "pw-2fa-secret");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrIDMSATwoFactorRequired));
  EXPECT_EQ(s.error().message(), "Apple ID 2fa@example.test 需要双重认证验证码");
  const TwoFactorRequiredError* tf = TwoFactorRequiredError::From(s.error());
  ASSERT_NE(tf, nullptr);
  IDMSASession pending = tf->Session;
  EXPECT_TRUE(pending.Needs2FA);
  EXPECT_FALSE(pending.SCNT.empty());
  EXPECT_FALSE(pending.AppleSessionID.empty());
  EXPECT_EQ(f.http().Count("GET", "/olympus/v1/session"), 0u);

  ASSERT_FALSE(c->TriggerSecurityCode(bg(), &pending));
  ASSERT_FALSE(c->TriggerSecurityCode(bg(), &pending));
  EXPECT_EQ(f.Triggers(), 2);

  auto wrong = c->SubmitSecurityCode(bg(), &pending, "000000");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(base::Is(wrong, ErrIDMSAInvalidCredentials));
  auto blank = c->SubmitSecurityCode(bg(), &pending, "   ");
  EXPECT_EQ(blank.message(), "apple idmsa: invalid credentials: security code is required");
  EXPECT_EQ(f.SubmittedCodes(), 1);

  std::string oldScnt = pending.SCNT;
  ASSERT_FALSE(c->SubmitSecurityCode(bg(), &pending, "  123456 ")) << "padded code";
  EXPECT_NE(pending.SCNT, oldScnt);  // taken from the reply
  auto sent = f.http().Requests("POST", "/appleauth/auth/verify/trusteddevice/securitycode");
  EXPECT_EQ(sent.back().body, R"({"securityCode":{"code":"123456"}})");

  auto done = c->TrustSession(bg(), &pending);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_FALSE(done->Needs2FA);
  EXPECT_FALSE(pending.Needs2FA);
  EXPECT_EQ(done->Teams.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(done->TrustTokens, "DES6a1f2b3c4d="));
  EXPECT_NE(done->CookieHeader().find("myacinfo="), std::string::npos);

  auto sessionJSON = json::Marshal(*done);
  ASSERT_TRUE(sessionJSON.ok());
  EXPECT_NE(sessionJSON->find("\"needs_2fa\":false"), std::string::npos);
}

// A redirect carries no session: every step that meets one fails.
TEST(IDMSASignInTest, RedirectsAreFailures) {
  auto redirect = [](const fakes::RecordedRequest&) {
    return FakeReply{302, "<html>Moved</html>", "text/html", {{"Location", "https://idmsa.example.test/signin"}}};
  };
  {
    FakeIDMSA f;
    f.AddAccount(account("dev@example.test", "pw"));
    f.http().On("POST", "/appleauth/auth/signin/complete", redirect);
    auto s = clientFor(f)->SignIn(bg(), "dev@example.test", "pw");
    ASSERT_FALSE(s.ok()) << "signed in without a cookie: " << s->CookieHeader();
    EXPECT_EQ(s.error().message(), "apple idmsa: HTTP 302: <html>Moved</html>");
  }
  struct Step {
    const char* method;
    const char* path;
  } steps[] = {
      {"PUT", "/appleauth/auth/verify/trusteddevice/securitycode"},
      {"POST", "/appleauth/auth/verify/trusteddevice/securitycode"},
      {"GET", "/appleauth/auth/2sv/trust"},
  };
  for (const auto& st : steps) {
    FakeIDMSA f;
    f.AddAccount(account("2fa@example.test", "pw", "s2k", true));
    auto c = clientFor(f);
    auto first = c->SignIn(bg(), "2fa@example.test", "pw");
    ASSERT_TRUE(base::Is(first.error(), ErrIDMSATwoFactorRequired));
    IDMSASession pending = TwoFactorRequiredError::From(first.error())->Session;
    f.http().On(st.method, st.path, redirect);
    base::Error err;
    if (std::string_view(st.method) == "PUT") err = c->TriggerSecurityCode(bg(), &pending);
    else if (std::string_view(st.method) == "POST") err = c->SubmitSecurityCode(bg(), &pending, "123456");
    else err = c->TrustSession(bg(), &pending).error();
    ASSERT_TRUE(err) << st.method << " " << st.path;
    EXPECT_TRUE(base::Contains(err.message(), "HTTP 302")) << err.message();
  }
}

TEST(IDMSASignInTest, StepsWithoutSession) {
  auto c = NewIDMSA();
  EXPECT_EQ(c->TriggerSecurityCode(bg(), nullptr).message(), "idmsa session is required");
  EXPECT_EQ(c->SubmitSecurityCode(bg(), nullptr, "1").message(), "idmsa session is required");
  EXPECT_EQ(c->TrustSession(bg(), nullptr).error().message(), "idmsa session is required");
}

TEST(IDMSASignInTest, BadServerValuesAreRefused) {
  for (auto bad : {FakeIDMSA::BadB::EqualsN, FakeIDMSA::BadB::TwiceN, FakeIDMSA::BadB::Zero}) {
    FakeIDMSA f;
    f.AddAccount(account("dev@example.test", "pw"));
    f.ServerB = bad;
    auto s = clientFor(f)->SignIn(bg(), "dev@example.test", "pw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "idmsa signin/init: invalid SRP server public key B");
    EXPECT_EQ(f.http().Count("POST", "/appleauth/auth/signin/complete"), 0u);
  }
}

TEST(IDMSASignInTest, MalformedChallenges) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"not json", "idmsa signin/init: invalid JSON: "},
      {R"({"iteration":0,"salt":"c2FsdA==","b":"BQ==","c":"x"})", "idmsa signin/init: incomplete SRP challenge"},
      {R"({"iteration":10,"b":"BQ==","c":"x"})", "idmsa signin/init: incomplete SRP challenge"},
      {R"({"iteration":10,"salt":"***","b":"BQ==","c":"x"})", "idmsa signin/init: invalid salt: "},
      {R"({"iteration":10,"salt":"c2FsdA==","b":"%%","c":"x"})", "idmsa signin/init: invalid server B: "},
  };
  for (const auto& c : cases) {
    FakeIDMSA f;
    f.http().On("POST", "/appleauth/auth/signin/init", [&](const fakes::RecordedRequest&) {
      return FakeReply::JSON(200, c.body);
    });
    auto s = clientFor(f)->SignIn(bg(), "a@b.test", "pw");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::HasPrefix(s.error().message(), c.want)) << s.error().message();
  }
}

TEST(IDMSASignInTest, HostileIterationCountEndsAtTheDeadline) {
  FakeIDMSA f;
  f.http().On("POST", "/appleauth/auth/signin/init", [](const fakes::RecordedRequest&) {
    return FakeReply::JSON(200, R"({"iteration":1099511627776,"salt":"c2FsdA==","b":"BQ==","c":"x","protocol":"s2k"})");
  });
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto s = clientFor(f)->SignIn(ctx, "a@b.test", "pw");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded));
}

TEST(IDMSASignInTest, FailedSessionExchangeStillSignsIn) {
  FakeIDMSA f;
  f.AddAccount(account("dev@example.test", "pw"));
  f.OlympusFails = true;
  auto s = clientFor(f)->SignIn(bg(), "dev@example.test", "pw");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->Teams.empty());
  EXPECT_TRUE(s->UserEmail.empty());
}

TEST(IDMSAErrorTest, Table) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool invalid;
  } cases[] = {
      {401, R"({"serviceErrors":[{"code":"-1","message":"  Wrong password  "}]})",
       "apple idmsa: invalid credentials: HTTP 401: [-1] Wrong password", true},
      {403, "", "apple idmsa: invalid credentials: HTTP 403", true},
      {503, "", "apple idmsa: HTTP 503", false},
      {400, "Bad Request", "apple idmsa: HTTP 400: Bad Request", false},
      {400, R"({"serviceErrors":[{"message":"a"},{"code":"c7"},{}]})", "apple idmsa: HTTP 400: a; c7", false},
  };
  for (const auto& c : cases) {
    auto e = parseIDMSAError(c.status, c.body);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(base::Is(e, ErrIDMSAInvalidCredentials), c.invalid) << c.want;
  }
}

TEST(IDMSAJarTest, SetCookieRulesAndTrustTokens) {
  IDMSAClient c;
  net::Response r;
  r.headers.Add("Set-Cookie", "sid=abc; Path=/");
  r.headers.Add("Set-Cookie", "x=; Path=/");
  r.headers.Add("Set-Cookie", "garbage");
  c.captureResponseCookies(r);
  EXPECT_EQ(c.CookieHeader(), "sid=abc");
  EXPECT_EQ(c.snapshotCookies().count("x"), 1u);
  net::Response del;
  del.headers.Add("Set-Cookie", "sid=abc; Max-Age=0");
  c.captureResponseCookies(del);
  EXPECT_EQ(c.CookieHeader(), "");

  c.seedCookies({{"desk1", "one"}, {"aasp", "two"}, {"acn01", "three"}, {"site-trust", "four"}, {"DES2", ""}});
  net::Response empty;
  empty.headers.Add("Set-Cookie", "DES2=; Path=/");
  c.captureResponseCookies(empty);
  EXPECT_EQ(c.extractTrustTokens(), "desk1=one; site-trust=four");
  EXPECT_EQ(c.CookieHeader(), "aasp=two; acn01=three; desk1=one; site-trust=four");
  IDMSASession s;
  s.Cookies = {{"b", "2"}, {"a", "1"}, {"c", ""}};
  EXPECT_EQ(s.CookieHeader(), "a=1; b=2");
}

TEST(IDMSAClientTest, AddressesAndHeaders) {
  IDMSAClient c;
  c.IDMSABaseURL = "http://127.0.0.1:9//";
  EXPECT_EQ(c.idmsaURL("/x"), "http://127.0.0.1:9/x");
  c.IDMSABaseURL = "///";
  EXPECT_EQ(c.idmsaURL("/x"), "https://idmsa.apple.com/x");
  c.IDMSABaseURL = "";
  EXPECT_EQ(c.idmsaURL("/x"), "https://idmsa.apple.com/x");
  c.WidgetKey = "  ";
  EXPECT_EQ(c.widgetKey().size(), 64u);
  c.WidgetKey = " k ";
  EXPECT_EQ(c.widgetKey(), "k");

  net::ClientRequest req;
  IDMSASession s;
  s.SCNT = "S";
  s.AppleSessionID = "I";
  s.Cookies = {{"myacinfo", "v"}};
  c.attachCommonHeaders(req, &s);
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("scnt"), "S");
  EXPECT_EQ(req.headers.Get("X-Apple-ID-Session-Id"), "I");
  EXPECT_EQ(req.headers.Get("Cookie"), "myacinfo=v");
  EXPECT_NE(req.headers.Get("User-Agent").find("Safari/605.1.15"), std::string::npos);
}

TEST(IDMSAClientTest, ProxyConstructor) {
  EXPECT_TRUE(NewIDMSAProxy("").ok());
  auto bad = NewIDMSAProxy("ftp://h:21");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported proxy scheme \"ftp\"");
}

}  // namespace
}  // namespace vellumar::apple
