// The web-session and push getters against fake Apple services: each getter
// hands out a client that reaches the service with the right session, team
// and base address, caches what the gateway caches and builds afresh what it
// does not; the live agreements path of the settings runs through them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "apple/apns.h"
#include "apple/freesign.h"
#include "apple/idmsa.h"
#include "apple/iris.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_apns.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_idmsa.h"
#include "fakes/fake_iris.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the getters against a server on a temporary store, with the base-address overrides pointing
// at local fakes. Tests switch the active account, secrets or proxy in the store between calls,
// then compare client pointers and cache sizes to see what was reused. The agreements tests go one
// level higher and send HTTP requests through a harness. Calls that reach a fake directly carry
// this 20-second deadline, so a stuck one ends with an error instead of hanging the run.
base::Context bg() { return base::Context::Background().WithTimeout(20s); }

// Leaves the secrets out: an account has no web session until the test calls setSecret for it,
// which is how the borrowing cases are set up.
model::Account account(std::string id, std::string mode, std::string team, std::string appleID = "") {
  model::Account a;
  a.ID = std::move(id);
  a.Mode = std::move(mode);
  a.TeamID = std::move(team);
  a.AppleID = std::move(appleID);
  return a;
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
// the old active account.
void activate(TestStore& ts, const std::string& id) {
  ASSERT_FALSE(ts->Mutate([&](store::State& s) {
    s.ActiveAccountID = id;
    return base::Error();
  }));
}

// Covers the difference between the two portal getters: the plain one reads only the active
// account's cookies, the hybrid one may take a team-mate's.
TEST(PortalGetters, OwnAndBorrowedSessionsReachThePortal) {
  fakes::FakePortal fake;
  fake.AddTeam("T1", "Team One");
  store::State st;
  st.Accounts = {account("web", "web", "T1", "dev@example.test"), account("key", "apikey", "T1")};
  st.ActiveAccountID = "web";
  TestStore ts(st);
  ts.setSecret("web", "", fake.SessionCookie);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  eng->PortalBaseURL = fake.BaseURL();

  auto own = eng->portalClient();
  ASSERT_TRUE(own.ok()) << own.err.message();
  EXPECT_EQ(own.account.ID, "web");
  EXPECT_EQ(own.client->TeamID, "T1");
  EXPECT_EQ(own.client->BaseURL, fake.BaseURL());
  auto teams = own.client->ListTeams(bg());
  ASSERT_TRUE(teams.ok()) << teams.error().message();
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ(eng->portalClient().client, own.client) << "same session, same client";
  EXPECT_EQ(eng->clients.sizePortal(), 1u);

  // An API-key account of the team borrows the web account's session.
  activate(ts, "key");
  EXPECT_TRUE(base::Is(eng->portalClient().err, errNoPortalSession)) << "the own getter never borrows";
  // "key" has no cookies and no fallback is set, so the team step picks "web", which shares T1.
  // The stored cookie has no trust tokens to add, so session account, team and cookies hash to the
  // entry made by the first call.
  auto hybrid = eng->portalOrHybridClient();
  ASSERT_TRUE(hybrid.ok()) << hybrid.err.message();
  EXPECT_EQ(hybrid.account.ID, "web") << "the session account comes back on success";
  EXPECT_EQ(hybrid.client, own.client) << "same session account, team and cookies: the cached client";
  ASSERT_TRUE(hybrid.client->ListTeams(bg()).ok());

  // A bad proxy fails the build; the active account comes back.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Proxy = "gopher://proxy:70";
    return base::Error();
  }));
  // The proxy is part of the cache key, so the client cached earlier is not found and a build is
  // attempted, which is where the scheme is refused.
  auto bad = eng->portalOrHybridClient();
  EXPECT_EQ(bad.err.message(), "unsupported proxy scheme \"gopher\"");
  EXPECT_EQ(bad.account.ID, "key");
}

// The portal map holds 16 clients. Adding the 17th empties the whole map first, so the size drops
// from 16 to 1 instead of one old entry making room.
TEST(PortalGetters, SeventeenthSessionEmptiesThePortalMap) {
  store::State st;
  for (int i = 0; i < 17; i++) st.Accounts.push_back(account("a" + std::to_string(i), "web", "T"));
  TestStore ts(st);
  // Distinct IDs and cookies give each account its own cache key.
  for (int i = 0; i < 17; i++) ts.setSecret("a" + std::to_string(i), "", "s=" + std::to_string(i));
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  std::shared_ptr<apple::Portal> first;
  for (int i = 0; i < 16; i++) {
    activate(ts, "a" + std::to_string(i));
    auto c = eng->portalClient();
    ASSERT_TRUE(c.ok()) << c.err.message();
    if (i == 0) first = c.client;
  }
  EXPECT_EQ(eng->clients.sizePortal(), 16u);
  activate(ts, "a16");
  ASSERT_TRUE(eng->portalClient().ok());
  EXPECT_EQ(eng->clients.sizePortal(), 1u);
  // Account a0 was dropped with the rest, so the same session now gives a different pointer. The
  // test still holds the first client, which keeps it alive.
  activate(ts, "a0");
  auto again = eng->portalClient();
  EXPECT_NE(again.client, first) << "an emptied session is built again";
  EXPECT_EQ(first->Cookies, "s=0") << "a dropped client stays usable by whoever holds it";
}

TEST(IrisGetter, BuiltPerCallOnTheSharedClient) {
  fakes::FakeIris fake;
  fake.AddAgreement("A1", "Paid Apps", "PENDING", "false");
  store::State st;
  st.Accounts = {account("w", "web", "T1")};
  st.ActiveAccountID = "w";
  TestStore ts(st);
  // Portal cookies plus trust tokens: the web client gets the combination.
  ts.setSecret("w", "", "  " + fake.SessionCookie + " ", "dqsid=trust");
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  eng->IrisBaseURL = fake.BaseURL();
  auto combined = eng->irisOrHybridClient();
  ASSERT_TRUE(combined.ok()) << combined.err.message();
  EXPECT_EQ(combined.client->Cookies, fake.SessionCookie + "; dqsid=trust");
  // Stored again without a trust token, so the combination is the portal cookie alone, stripped of
  // the blanks around it.
  ts.setSecret("w", "", "  " + fake.SessionCookie + " ");
  auto a = eng->irisOrHybridClient();
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.account.ID, "w");
  EXPECT_EQ(a.client->Cookies, fake.SessionCookie) << "trimmed";
  EXPECT_EQ(a.client->BaseURL, fake.BaseURL());
  // The timeout comes from the shared HTTP client that the getter puts in, not from the web
  // client's own constructor.
  EXPECT_EQ(a.client->Client.timeout(), std::chrono::nanoseconds(60s));
  auto list = a.client->ListAgreements(bg());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "A1");
  auto b = eng->irisOrHybridClient();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.client, b.client) << "web clients are not cached (their CSRF state is per call)";
  // Three getter calls have been made by now, all with the same timeout and proxy, so they share
  // one cache key.
  EXPECT_EQ(eng->clients.sizeHTTP(), 1u) << "both ride on one shared 60 s HTTP client";
}

// Checks the free getter with its own and with a borrowed session. Both accounts are free, which
// is the one case where a free team-mate may lend its cookies.
TEST(FreeProvisionGetter, TeamAndSessionReachTheService) {
  fakes::FakeFreeSign fake;
  fake.SetTeams(plist::Array{plist::Dict{{"teamId", "FT1"}, {"name", "Personal"}, {"type", "Individual"}}});
  store::State st;
  st.Accounts = {account("f", "free", "FT1", "me@example.test"), account("other", "free", "FT1")};
  st.ActiveAccountID = "f";
  TestStore ts(st);
  ts.setSecret("f", "", fake.SessionCookie);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  eng->FreesignBaseURL = fake.BaseURL();
  auto c = eng->freeProvisionClient();
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(c.client->TeamID, "FT1");
  EXPECT_EQ(c.client->BaseURL, fake.BaseURL());
  auto teams = c.client->ListTeams(bg());
  ASSERT_TRUE(teams.ok()) << teams.error().message();
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ((*teams)[0].TeamID, "FT1");

  // A free account without a session of its own borrows its free team-mate;
  // the account handed back stays the active one.
  activate(ts, "other");
  auto borrowed = eng->freeProvisionClient();
  ASSERT_TRUE(borrowed.ok()) << borrowed.err.message();
  // The hybrid portal getter would return "f" here, the lender; this getter keeps to the account
  // the work is done for.
  EXPECT_EQ(borrowed.account.ID, "other");
  ASSERT_TRUE(borrowed.client->ListTeams(bg()).ok());
}

// Calls the getter repeatedly with unchanged settings and expects separate clients, so that the
// cookies of a finished sign-in cannot show up in the next one.
TEST(IDMSAGetter, NewClientPerCallWithOverridesAndProxy) {
  fakes::FakeIDMSA fake;
  fakes::FakeAppleAccount acct;
  acct.AppleID = "dev@example.test";
  acct.Password = "correct horse";
  acct.Email = "dev@example.test";
  acct.Providers = {{"42", "Acme"}};
  fake.AddAccount(acct);
  store::State st;
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  eng->IDMSABaseURL = fake.BaseURL();
  eng->OlympusBaseURL = fake.OlympusURL();
  auto a = eng->newIDMSAClient();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ((*a)->IDMSABaseURL, fake.BaseURL());
  EXPECT_EQ((*a)->OlympusBaseURL, fake.OlympusURL());
  auto s = (*a)->SignIn(bg(), "dev@example.test", "correct horse");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto b = eng->newIDMSAClient();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b) << "each sign-in has its own cookie jar";
  // The first client has signed in by now, so an empty cookie header proves that the second shares
  // nothing with it.
  EXPECT_TRUE((*b)->CookieHeader().empty());

  // The blanks around the address are intended: the getter must hand over the trimmed proxy.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Proxy = " socks5://127.0.0.1:1080 ";
    return base::Error();
  }));
  auto proxied = eng->newIDMSAClient();
  ASSERT_TRUE(proxied.ok());
  EXPECT_EQ((*proxied)->Client.options().proxy, "socks5://127.0.0.1:1080");
  // There is no cached client to fall back on, so a proxy without a host fails the very next call.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Proxy = "http://";
    return base::Error();
  }));
  auto bad = eng->newIDMSAClient();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid proxy \"http://\"");
}

// Runs a command line and returns its exit status.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Opened as binary so the p12 bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Token and certificate senders are both cached by credentials and proxy, but fail at different
// times: a broken token key still yields a sender, while a broken certificate is refused at once.
TEST(PushGetters, SendersCachedByCredentialsAndProxy) {
  SKIP_WITHOUT_POSIX_SHELL();
  store::State st;
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  std::string pem = fakes::GenerateECPKCS8();
  auto t1 = eng->apnsSender("K1", "T1", pem);
  ASSERT_TRUE(t1.ok()) << t1.error().message();
  EXPECT_EQ((*t1)->KeyID, "K1");
  EXPECT_EQ((*t1)->Key.IssuerID, "T1") << "the team stands in the issuer's place";
  EXPECT_EQ((*t1)->Client.timeout(), std::chrono::nanoseconds(30s));
  // The results are dereferenced, so these lines compare the shared pointers, that is, whether it
  // is the same sender. K1 and K2 make the two entries counted below.
  EXPECT_EQ(*eng->apnsSender("K1", "T1", pem), *t1);
  EXPECT_NE(*eng->apnsSender("K2", "T1", pem), *t1);
  EXPECT_EQ(eng->clients.sizeAPNS(), 2u);
  // Not parsed at build time: a broken key still gives a sender.
  EXPECT_TRUE(eng->apnsSender("K3", "T1", "not a key").ok());

  auto tls = fakes::GenerateTLSMaterial();
  std::string dir = ts.dir() + "/p12";
  ASSERT_EQ(run("mkdir -p " + dir), 0);
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // openssl reads them.
  std::ofstream(dir + "/c.pem") << tls.clientCertPEM;
  std::ofstream(dir + "/c.key") << tls.clientKeyPEM;
  ASSERT_EQ(run("openssl pkcs12 -export -in " + dir + "/c.pem -inkey " + dir +
                "/c.key -passout pass:push-pw -out " + dir + "/c.p12 >/dev/null 2>&1"),
            0);
  // The getter expects the p12 as base64 text, so the file's bytes are encoded first.
  std::string stored = base::Base64Encode(slurp(dir + "/c.p12"));

  // The two failures come from different steps: a wrong password stops at opening the p12, "%%%"
  // already at the base64 decoding.
  auto wrong = eng->apnsCertSender(stored, "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::HasPrefix(wrong.error().message(), "decode p12 for apns: ")) << wrong.error().message();
  EXPECT_FALSE(eng->apnsCertSender("%%%", "push-pw").ok());
  EXPECT_EQ(eng->clients.sizeAPNSCert(), 0u) << "failed builds cache nothing";

  auto c1 = eng->apnsCertSender(stored, "push-pw");
  ASSERT_TRUE(c1.ok()) << c1.error().message();
  EXPECT_EQ(*eng->apnsCertSender(stored, "push-pw"), *c1);

  // The certificate sender reaches a push service with its client identity.
  fakes::FakeAPNs push(tls, true);
  ASSERT_TRUE(push.ok()) << push.error();
  (*c1)->UseTrustAnchors(tls.caPEM);
  (*c1)->BaseURL = push.BaseURL();
  auto err = (*c1)->Send(bg(), std::string(64, 'a'), "com.example.app", "t", "b", false);
  EXPECT_FALSE(err) << err.message();
  auto seen = push.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // A client name seen by the fake shows that the certificate from the p12 was presented in the
  // TLS handshake.
  EXPECT_FALSE(seen[0].clientCN.empty());

  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Proxy = "http://127.0.0.1:3128";
    return base::Error();
  }));
  // Nothing is sent through this proxy; the test only looks at the option the new sender was built
  // with.
  auto proxied = eng->apnsCertSender(stored, "push-pw");
  ASSERT_TRUE(proxied.ok());
  EXPECT_NE(*proxied, *c1) << "a new proxy gives a new sender";
  EXPECT_EQ((*proxied)->Client.options().proxy, "http://127.0.0.1:3128");
  EXPECT_EQ((*eng->apnsSender("K1", "T1", pem))->Client.options().proxy, "http://127.0.0.1:3128");
}

// ---- the live agreements path through the web getter ----

json::Array rowsOf(const Reply& rep) {
  // Kept in a local because asArray returns a pointer into it. Data that is not an array becomes
  // an empty list, so a test fails on its size check and not on a null pointer.
  auto d = rep.data();
  const json::Array* a = d.asArray();
  return a ? *a : json::Array{};
}

// Each test gets a fake with one pending and one accepted agreement, a web account whose cookie
// the fake accepts, and a harness that serves over a socket.
class LiveAgreements : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AddAgreement("A1", "Paid Apps", "PENDING", "false");
    fake.AddAgreement("A2", "Free Apps", "ACTIVE", "true");
    store::State st;
    st.Accounts = {account("w", "web", "T1")};
    st.ActiveAccountID = "w";
    ts = std::make_unique<TestStore>(st);
    ts->setSecret("w", "", fake.SessionCookie);
    h = std::make_unique<Harness>(HarnessOptions{.socket = true, .store = ts->get(), .demo = false});
    // Set before the harness starts, so that no request can go out with the default address.
    h->eng->IrisBaseURL = fake.BaseURL();
    h->start();
  }
  void TearDown() override {
    // The harness uses the store, so it has to go first.
    h.reset();
    ts.reset();
  }
  // Counts the acceptances that reached the fake, which shows what was sent whatever the reply
  // says.
  size_t patches() { return fake.http().Count("PATCH", "/iris/v1/agreements/*"); }

  fakes::FakeIris fake;
  std::unique_ptr<TestStore> ts;
  std::unique_ptr<Harness> h;
};

TEST_F(LiveAgreements, ListsApplesRows) {
  auto rep = h->get("/api/settings/agreements");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto rows = rowsOf(rep);
  ASSERT_EQ(rows.size(), 2u) << rep.body;
  EXPECT_EQ(rows[0]["id"].stringOr(""), "A1");
  EXPECT_EQ(rows[0]["source"].stringOr(""), "iris");
  EXPECT_TRUE(rows[0]["writable"].boolOr(false));
  EXPECT_FALSE(rows[0]["accepted"].boolOr(true));
  EXPECT_EQ(rows[0].find("accepted_at"), nullptr) << "no acceptance time, no member";
  EXPECT_TRUE(rows[1]["accepted"].boolOr(false));
}

// The request mixes local ids with one of Apple's, some padded with blanks. Ids are trimmed before
// they are sorted: " privacy " must count as local and " A1 " must reach Apple as A1.
TEST_F(LiveAgreements, AcceptsAtAppleSkippingLocalIds) {
  auto rep = h->send("PUT", "/api/settings/agreements", R"({"ids":["terms","A1"," privacy "],"agreement_id":" A1 "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(patches(), 2u) << "A1 from the list and again from agreement_id; terms and privacy stay local";
  auto rows = rowsOf(rep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["accepted"].boolOr(false)) << "the reply lists Apple's rows again";
  EXPECT_EQ(rows[0]["accepted_at"].stringOr(""), "2026-01-02T03:04:05Z");
  auto advanced = ts->snapshot().Settings.Advanced;
  ASSERT_TRUE(advanced.count("agreements"));
  EXPECT_NE(advanced["agreements"].find("terms"), nullptr) << "local ids are recorded locally";
  EXPECT_EQ(advanced["agreements"].find("A1"), nullptr) << "Apple's ids are not";
}

// "terms" is local, NOPE is refused, and A1 is never sent, hence one PATCH. "terms" comes before
// the refusal and still must not be recorded, so the local record is written only once Apple has
// accepted.
TEST_F(LiveAgreements, AppleRefusalChangesNothingLocally) {
  auto before = ts->snapshot().Settings.Advanced;
  auto rep = h->send("PUT", "/api/settings/agreements", R"({"ids":["terms","NOPE","A1"]})");
  EXPECT_EQ(rep.status, 502) << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.message(), "同意 Apple 协议失败：")) << rep.message();
  EXPECT_NE(rep.message().find("no such agreement"), std::string::npos) << rep.message();
  EXPECT_EQ(patches(), 1u) << "the first failure ends the request";
  EXPECT_EQ(ts->snapshot().Settings.Advanced, before);
}

TEST_F(LiveAgreements, ExpiredSessionFallsBackToLocalRows) {
  // The cookie is stale but not blank, so the getter still returns a client; it is the service
  // that refuses the session. The route then answers 200 with the four local rows, marked
  // read-only, instead of an error.
  ts->setSecret("w", "", "myacinfo=stale");
  auto rep = h->get("/api/settings/agreements");
  ASSERT_EQ(rep.status, 200);
  auto rows = rowsOf(rep);
  ASSERT_EQ(rows.size(), 4u) << rep.body;
  EXPECT_EQ(rows[0]["source"].stringOr(""), "local");
  EXPECT_TRUE(rows[0]["read_only"].boolOr(false));
}

}  // namespace
}  // namespace vellumar::engine
