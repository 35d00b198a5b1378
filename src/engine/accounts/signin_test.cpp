// Sign-in in its four modes, the account records every sign-in ends in, and
// the two-factor map; demo paths in process and over a socket, live paths
// against the fake Apple services on 127.0.0.1.
#include <gtest/gtest.h>

#include "engine/engine_testutil.h"
#include "engine/accounts/signin.h"
#include "engine/core/envelope.h"
#include "engine/accounts/signin_testutil.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_idmsa.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each TEST_P of this suite runs twice, and the bool parameter goes into Harness as .socket: false
// drives the handlers in process, true sends the same requests over a socket. The expectations are
// shared, so an answer that depends on the transport fails one of the two runs.
class SignInBoth : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transport, SignInBoth, ::testing::Values(false, true), transportName);

// Signs in once per login mode in demo mode and checks three places for each: the reply, the saved
// state, and what the reply must not leak. The reply's own mode is "demo" in all four cases, while
// the requested mode ends up on the account inside it.
TEST_P(SignInBoth, DemoSignInInEveryMode) {
  // The key is freshly generated rather than a fixed text because the apikey case has its key
  // checked even in demo mode; a dummy such as "not a key" is answered with 400 in the bad-input
  // test below.
  std::string p8 = fakes::GenerateECPKCS8();
  struct Case {
    const char* name;
    std::string body;
    const char* mode;
    // Whether the reply carries a "validated" field at all. The check below compares find() with
    // nullptr, so a field present with the value false would still fail the three cases that
    // expect none.
    bool validated;
  } cases[] = {
      {"app", R"({"apple_id":"dev@example.com"})", "app", false},
      {"web", R"({"mode":"web","apple_id":"web@example.com"})", "web", false},
      {"free", R"({"mode":"free","apple_id":"free@example.com","password":"pw"})", "free", false},
      {"apikey", R"({"mode":"apikey","key_id":" KEY1234567 ","issuer_id":"iss-1","p8":)" + jsonText(p8) + "}",
       "apikey", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and harness per case keep the counts below exact, since each starts from the
    // seeded two teams and one certificate. The store comes first because the harness is given its
    // pointer, and locals are destroyed in reverse order.
    TestStore st(seededState());
    Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
    h.start();
    auto rep = h.send("POST", "/api/login", c.body);
    ASSERT_EQ(rep.status, 200) << rep.body;
    auto d = rep.data();
    EXPECT_EQ(d["mode"].stringOr(""), "demo");
    // The fallback is the opposite of the expected value, so a reply without the field fails
    // instead of passing by default. The other boolOr and stringOr checks in these tests pick
    // their fallbacks the same way.
    EXPECT_FALSE(d["requires_2fa"].boolOr(true));
    EXPECT_EQ(d.find("validated") != nullptr, c.validated);
    EXPECT_EQ(d["account"]["mode"].stringOr(""), c.mode);
    // A new demo account adopts the first stored team; nothing is emptied
    // and no team is added.
    EXPECT_EQ(d["account"]["team_id"].stringOr(""), "A1B2C3D4E5");
    auto snap = st.snapshot();
    // The fallback "-" differs from an empty active id, so a reply without an account cannot match
    // a state in which no account became active.
    EXPECT_EQ(snap.ActiveAccountID, d["account"]["id"].stringOr("-"));
    EXPECT_EQ(snap.Teams.size(), 2u);
    EXPECT_EQ(snap.Certificates.size(), 1u);
    EXPECT_TRUE(base::HasPrefix(snap.ActiveAccountID, "acct_"));
    // "acct_" takes 5 characters, which leaves 8 for the generated part: 5 + 8 = 13.
    EXPECT_EQ(snap.ActiveAccountID.size(), 13u);
    if (std::string(c.mode) == "apikey") {
      // The request sent the key id as " KEY1234567 ". It is trimmed before it is stored, and the
      // file name is built from the trimmed form; otherwise the name would hold spaces and a later
      // sign-in by key id would have two spellings to match.
      EXPECT_EQ(d["account"]["key_id"].stringOr(""), "KEY1234567");
      EXPECT_EQ(d["file_name"].stringOr(""), "AuthKey_KEY1234567.p8");
      EXPECT_EQ(st->AccountSecret(snap.ActiveAccountID).P8PEM, base::TrimSpaceCopy(p8));
    }
    // Neither secret of the request may come back in the answer: not the private key, looked for
    // by its PEM label, and not the password, looked for with its quotes so that "pw" inside a
    // longer word does not count.
    EXPECT_EQ(rep.body.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(rep.body.find("\"pw\""), std::string::npos);
  }
}

// Pins the order of the input checks as well as their texts, since several inputs break more than
// one rule. With key id K1 and no issuer, a request without a key gets the message naming both
// ids, while one with "p8":"x" gets the issuer message before "x" is looked at as a key. Mode
// names match exactly: "App" and " app" are both unknown. A p8 text that is a JSON object is read
// as an AuthKey file, so a numeric key_id there is a JSON error rather than a bad key.
TEST_P(SignInBoth, BadInputGetsItsAnswer) {
  struct Case {
    bool demo;
    std::string body;
    std::string message;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {true, "{", "invalid JSON: …"},
      {true, R"({"mode":"App","apple_id":"a"})", "unknown login mode"},
      {true, R"({"mode":" app","apple_id":"a"})", "unknown login mode"},
      {true, R"({"mode":"app"})", "Apple ID is required"},
      {true, R"({"mode":"free","apple_id":""})", "Apple ID is required"},
      // Blank is none: it would make an account no sign-in can name.
      {true, R"({"mode":"app","apple_id":" "})", "Apple ID is required"},
      {true, R"({"mode":"web","apple_id":"\t\n "})", "Apple ID is required"},
      {false, R"({"mode":"web","apple_id":"  ","portal_cookies":"myacinfo=x"})", "Apple ID is required"},
      {false, R"({"mode":"free","apple_id":" "})", "Apple ID is required"},
      {true, R"({"mode":"apikey"})", "API Key 登录需要 Key ID 和私钥（或导入 AuthKey_*.json）"},
      {true, R"({"mode":"apikey","key_id":"K1"})", "API Key 登录需要 Key ID 和 Issuer ID"},
      {true, R"({"mode":"apikey","key_id":"K1","issuer_id":"I1"})", errNoASCKey.message()},
      {true, R"({"mode":"apikey","key_id":"K1","issuer_id":"I1","p8":"not a key"})", "API Key 校验失败：…"},
      {true, R"({"mode":"apikey","p8":"{\"key_id\": 5}"})", "AuthKey JSON 解析失败：…"},
      {true, R"({"mode":"apikey","api_key_json":"{not json"})", "AuthKey JSON 解析失败：…"},
      {true, R"({"mode":"apikey","key_id":"K1","p8":"x"})", "缺少 Issuer ID"},
      {false, R"({"mode":"web","apple_id":"a","portal_cookies":"  "})",
       "Web 模式需要粘贴 developer.apple.com 已登录会话的 Cookie（需包含 myacinfo / dqsid 等字段）"},
      {false, R"({"mode":"app","apple_id":"a","password":"  "})", "Apple ID 密码或 App 专用密码不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestStore st(seededState());
    Harness h({.socket = GetParam(), .store = st.get(), .demo = c.demo});
    h.start();
    // Taken before the request so that the last check of the loop can compare the whole account
    // list. A rejected login must neither add an account nor alter the seeded one, and a count
    // alone would miss the second.
    auto before = st.snapshot();
    auto rep = h.send("POST", "/api/login", c.body);
    EXPECT_EQ(rep.status, 400) << rep.body;
    expectMessage(rep.message(), c.message);
    // The error code must be present, but its value is left open here; clients can rely on each of
    // these answers carrying one next to the message.
    EXPECT_EQ(rep.json()["code"].stringOr("").empty(), false);
    EXPECT_EQ(st.snapshot().Accounts, before.Accounts);
  }
}

// The one live login here that succeeds without any credential: free mode with an Apple ID alone.
// Nothing is checked with Apple, so the reply must not carry "validated", and the account is
// recorded with its remember flag.
TEST(SignIn, LiveFreeWithoutPasswordOrCookiesRecordsTheAccountOnly) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  auto rep = h.send("POST", "/api/login", R"({"mode":"free","apple_id":"me@example.com","remember":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["mode"].stringOr(""), "live");
  EXPECT_EQ(d.find("validated"), nullptr);
  EXPECT_TRUE(d["account"]["remember"].boolOr(false));
  // Live: a new account gets no team until Apple reports one, and the
  // previously active account's synced lists are gone.
  EXPECT_EQ(d["account"].find("team_id"), nullptr);
  // The seeded state starts with one certificate and two teams. Both lists are empty now because
  // the new account became active in live mode, where synced lists belong to one account; the demo
  // sign-in above keeps them.
  auto snap = st.snapshot();
  EXPECT_TRUE(snap.Certificates.empty());
  EXPECT_TRUE(snap.Teams.empty());
}

// ---- account records ----

TEST(AccountRecords, UpsertMatchesTheAppleIDExactly) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  loginRequest req;
  req.Mode = "app";
  req.AppleID = "Dev@Example.com";
  model::Account first = upsertAccount(*h.eng, req);
  EXPECT_EQ(first.DisplayName, "Dev@Example.com");
  req.AppleID = " dev@example.com";
  model::Account second = upsertAccount(*h.eng, req);
  EXPECT_NE(first.ID, second.ID);
  EXPECT_EQ(st.snapshot().Accounts.size(), 3u);  // the seeded one and two new

  // Blank display name and Apple ID.
  loginRequest anon;
  anon.Mode = "web";
  // With a mode but neither display name nor Apple ID, the name falls back to a fixed text. When
  // the display name is empty and an Apple ID is given, the ID itself is used, as the first
  // account above shows.
  EXPECT_EQ(upsertAccount(*h.eng, anon).DisplayName, "App Store Connect");
}

// Follows one store through three upserts: the active account again, a different account, then the
// first one once more. The order matters, because each step reads the active account the previous
// one left, and that decides whether the synced lists are emptied.
TEST(AccountRecords, SwitchingAccountsInLiveModeEmptiesTheSyncedLists) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  // Signing in again as the active account clears nothing and keeps its
  // team in the list.
  loginRequest same;
  // The same Apple ID as the seeded account, so this updates acct_seed in place. The display name
  // is replaced because the request has one, and the empty mode leaves the stored one alone.
  same.AppleID = "seed@example.com";
  same.DisplayName = "Renamed";
  model::Account a = upsertAccount(*h.eng, same);
  EXPECT_EQ(a.ID, "acct_seed");
  EXPECT_EQ(a.DisplayName, "Renamed");
  EXPECT_EQ(a.Mode, "app");  // request mode empty: the stored one stays
  auto snap = st.snapshot();
  EXPECT_EQ(snap.Certificates.size(), 1u);
  EXPECT_EQ(snap.Apps.size(), 1u);
  EXPECT_EQ(snap.Files.size(), 1u);

  loginRequest other;
  other.Mode = "app";
  other.AppleID = "other@example.com";
  model::Account b = upsertAccount(*h.eng, other);
  // Certificates, apps and teams describe what one Apple account can see, so they go when another
  // account becomes active. Keeping them would show the old account's items under the new one.
  snap = st.snapshot();
  EXPECT_EQ(snap.ActiveAccountID, b.ID);
  EXPECT_TRUE(snap.Certificates.empty());
  EXPECT_TRUE(snap.Apps.empty());
  EXPECT_TRUE(snap.Teams.empty());
  EXPECT_EQ(snap.Files.size(), 1u);  // not account-scoped

  // Back to the seeded account: its team is put back into the list.
  model::Account back = upsertAccount(*h.eng, same);
  snap = st.snapshot();
  // One team, not the two of the seeded state: the switch dropped the list, and only the team
  // recorded on the account itself can be rebuilt from it. Any others have to wait for the next
  // answer from Apple.
  ASSERT_EQ(snap.Teams.size(), 1u);
  EXPECT_EQ(snap.Teams[0].ID, "A1B2C3D4E5");
  EXPECT_EQ(snap.Teams[0].Type, "Company/Organization");
  EXPECT_EQ(back.TeamID, "A1B2C3D4E5");
}

// The two secret texts are treated differently. Cookies are overwritten even by an empty text,
// which is how a session is cleared, while blank trust tokens leave the stored ones. The P8 key is
// not an argument and stays as it was.
TEST(AccountRecords, AttachAppleSessionSecretsAndFlags) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  st.setSecret("acct_seed", "P8TEXT", "old=1", "trust=1");
  // Starts from "old=1" and "trust=1". The new cookies replace the first, and the two spaces count
  // as blank, so the second stays. The last argument marks the account as having a free team.
  attachAppleSession(*h.eng, "acct_seed", "free", "myacinfo=new", "  ", true);
  auto sec = st->AccountSecret("acct_seed");
  EXPECT_EQ(sec.P8PEM, "P8TEXT");
  EXPECT_EQ(sec.PortalCookies, "myacinfo=new");
  EXPECT_EQ(sec.TrustTokens, "trust=1");  // blank tokens keep the stored ones
  auto a = refreshAccount(*h.eng, "acct_seed");
  EXPECT_EQ(a.Mode, "free");
  EXPECT_TRUE(a.HasPortalSession);
  EXPECT_TRUE(a.HasFreeTeam);

  // Empty mode and empty cookies together: the mode stays "free", but the portal session is gone,
  // both as text and as the account's flag. Passing false for the free team does not undo the true
  // of the call before.
  attachAppleSession(*h.eng, "acct_seed", "", "", "trust=2", false);
  a = refreshAccount(*h.eng, "acct_seed");
  EXPECT_EQ(a.Mode, "free");
  EXPECT_FALSE(a.HasPortalSession);
  EXPECT_TRUE(a.HasFreeTeam);  // never set back here
  EXPECT_EQ(st->AccountSecret("acct_seed").PortalCookies, "");

  // All three texts empty: the entry goes.
  st.setSecret("acct_seed", "", "c=1", "");
  // The cookies were the last text held, and this call clears them. An unknown account id is no
  // error for refreshAccount: it returns an account with an empty ID, which callers must check
  // for.
  attachAppleSession(*h.eng, "acct_seed", "", "", "", false);
  EXPECT_TRUE(st->AccountSecret("acct_seed").Empty());
  EXPECT_TRUE(refreshAccount(*h.eng, "nobody").ID.empty());
}

// Covers two effects of a team list: the store's teams are merged by id, and the account's own
// team is chosen or renamed. An empty list does neither, so an account without a team stays
// without one.
TEST(AccountRecords, ApplyLivePortalTeams) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  loginRequest req;
  req.Mode = "web";
  req.AppleID = "new@example.com";
  model::Account a = upsertAccount(*h.eng, req);
  applyLivePortalTeams(*h.eng, a.ID, {});
  EXPECT_TRUE(refreshAccount(*h.eng, a.ID).TeamID.empty());
  applyLivePortalTeams(*h.eng, a.ID, {team("", "No id"), team("T1", "One"), team("T2", "Two")});
  EXPECT_EQ(st.snapshot().Teams.size(), 2u);  // a listed team without id changes nothing
  (void)st->Mutate([&](store::State& s) -> base::Error {
    // Clears the account's team, so the next call has to choose one again instead of keeping what
    // an earlier call set. It then takes the first of the list, T1, with its name.
    for (auto& x : s.Accounts)
      if (x.ID == a.ID) x.TeamID.clear();
    return {};
  });
  applyLivePortalTeams(*h.eng, a.ID, {team("T1", "One"), team("T2", "Two")});
  auto got = refreshAccount(*h.eng, a.ID);
  EXPECT_EQ(got.TeamID, "T1");
  EXPECT_EQ(got.TeamName, "One");
  // A list shorter than the stored one removes nothing: only T1 is passed, and T2 is still there
  // afterwards, so the count stays at 2.
  attachPortalSession(*h.eng, a.ID, "c=1", {team("T1", "One")});
  // An account with a team keeps it; a listed team of the same id renames it.
  store::State snap = st.snapshot();
  EXPECT_EQ(snap.Teams.size(), 2u);
  (void)st->Mutate([&](store::State& s) -> base::Error {
    // Moves the account to the second team, so that keeping its team and falling back to the first
    // of the list give different results in the next call.
    for (auto& x : s.Accounts)
      if (x.ID == a.ID) x.TeamID = "T2";
    return {};
  });
  applyLivePortalTeams(*h.eng, a.ID, {team("T1", "One"), team("T2", "Two renamed")});
  got = refreshAccount(*h.eng, a.ID);
  EXPECT_EQ(got.TeamID, "T2");
  EXPECT_EQ(got.TeamName, "Two renamed");
  // The account's team T2 is missing from this list, yet the account keeps it and T3 is only added
  // to the store: T1, T2 and T3 make 3. A team chosen earlier is not swapped just because one
  // answer leaves it out.
  applyLivePortalTeams(*h.eng, a.ID, {team("T3", "Three")});
  EXPECT_EQ(refreshAccount(*h.eng, a.ID).TeamID, "T2");
  EXPECT_EQ(st.snapshot().Teams.size(), 3u);
}

// Three saved accounts share one key id, so the choice among them depends on their order in the
// state and on the stored secrets. acct_k1 comes first but its key text is blank; acct_k2 is the
// first with a key.
TEST(AccountRecords, ActivateSavedAPIKeyPicksTheEarliestWithAStoredKey) {
  store::State init = seededState();
  for (const char* id : {"acct_k1", "acct_k2", "acct_k3"}) {
    model::Account a;
    a.ID = id;
    a.Mode = "apikey";
    a.KeyID = "KEY";
    a.IssuerID = "ISS";
    // Only the last candidate has a team. It still loses to acct_k2, which shows that having a
    // team gives no priority over the earlier position.
    a.TeamID = std::string(id) == "acct_k3" ? "TEAM333333" : "";
    init.Accounts.push_back(a);
  }
  TestStore st(init);
  st.setSecret("acct_k1", "  ", "c=1");  // no key: skipped
  st.setSecret("acct_k2", "KEY-TEXT", "");
  st.setSecret("acct_k3", "KEY-TEXT", "");
  Harness h({.store = st.get(), .demo = true});
  loginRequest req;
  // The issuer is left empty although the saved accounts have "ISS": the key id alone is enough to
  // find a saved key, which lets a user sign in again by typing nothing else.
  req.KeyID = "KEY";
  auto got = activateSavedAPIKey(*h.eng, base::Context::Background(), req);
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.account.ID, "acct_k2");
  EXPECT_EQ(st.snapshot().ActiveAccountID, "acct_k2");
  EXPECT_EQ(st.snapshot().Certificates.size(), 1u);  // demo: nothing emptied
  req.KeyID = "OTHER";
  // No match is reported through found, not through an error, so the caller can go on to its own
  // answer for a login that lacks a key.
  EXPECT_FALSE(activateSavedAPIKey(*h.eng, base::Context::Background(), req).found);
}

// The same reactivation through the HTTP route: import a key, make another account active, then
// log in with the key id alone. The reply must name the imported account, not a second one with
// the same key.
TEST_P(SignInBoth, SavedKeyIsReactivatedByItsKeyID) {
  TestStore st(seededState());
  Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
  h.start();
  std::string p8 = fakes::GenerateECPKCS8();
  auto imported = h.send("POST", "/api/login",
                         R"({"mode":"apikey","key_id":"KEYAAAAAAA","issuer_id":"iss","p8":)" + jsonText(p8) + "}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  std::string id = imported.data()["account"]["id"].stringOr("");
  // Without this switch the imported account would still be active, and the last check would pass
  // even if the second login activated nothing.
  ASSERT_EQ(h.send("POST", "/api/accounts/acct_seed/activate", "").status, 200);
  auto rep = h.send("POST", "/api/login", R"({"mode":"apikey","key_id":" KEYAAAAAAA "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"]["id"].stringOr(""), id);
  EXPECT_TRUE(rep.data()["validated"].boolOr(false));
  // The first login returned a file name because it brought a key along. This one uses the stored
  // key, so there is no file to name, but the account still counts as validated.
  EXPECT_EQ(rep.data().find("file_name"), nullptr);
  EXPECT_EQ(st.snapshot().ActiveAccountID, id);
}

// ---- two-factor ----

TEST(PendingLogins, ExpiryParkingAndRestore) {
  // The map reads its time through clock.fn(), and the expiries below are computed from the same
  // clock. Advancing it moves both sides together, so minutes pass without sleeping.
  FakeClock clock;
  pendingLoginMap m(clock.fn());
  pendingLogin full;
  full.Code = "s1";
  // An entry needs both the session and the client to be usable. An empty session object is enough
  // here, since the map checks for presence and does not talk to Apple.
  full.Session = apple::IDMSASession{};
  full.Client = apple::NewIDMSA();
  full.Expires = clock.now.Add(kPendingLoginTTL);
  m.add(full);
  pendingLogin parked;
  parked.Code = "s2";
  parked.Expires = clock.now.Add(kParkedLoginTTL);
  m.add(parked);
  EXPECT_TRUE(m.usable("s1"));
  EXPECT_FALSE(m.usable("s2"));  // parked: no session
  EXPECT_FALSE(m.usable("nope"));

  clock.advance(10min);  // exactly at the end: still valid
  EXPECT_TRUE(m.usable("s1"));
  clock.advance(1s);
  EXPECT_FALSE(m.usable("s1"));
  // Both entries are gone: s1 ended at 10 minutes and s2 already at 5, and the clock stands at 10
  // minutes and 1 second.
  EXPECT_EQ(m.size(), 0u) << "every access purges the expired entries";
  pendingLogin next;
  next.Code = "s3";
  next.Expires = clock.now.Add(kParkedLoginTTL);
  m.add(next);
  EXPECT_EQ(m.size(), 1u);
  clock.advance(kParkedLoginTTL + 1s);
  EXPECT_FALSE(m.take("s3")) << "an expired entry is not handed out";
  // The entry dropped above had its expiry in the past. The add needs a new one from the current
  // time, or the purge of the next call would drop it at once.
  next.Expires = clock.now.Add(kParkedLoginTTL);
  m.add(next);

  // Taking removes the entry, so two submits of the same session cannot both get it. A caller
  // whose attempt may be repeated has to restore it, after which it can be taken again.
  auto taken = m.take("s3");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(m.take("s3"));
  m.restore(*taken);
  EXPECT_TRUE(m.take("s3"));
}

// Adds one real sign-in and then 768 parked entries, three times the cap of 256. In the end the
// map holds the real one and the newest 255 parked ones, p513 to p767.
TEST(PendingLogins, TheMapIsBoundedAndParkedEntriesMakeRoomFirst) {
  FakeClock clock;
  pendingLoginMap m(clock.fn());
  pendingLogin real;
  real.Code = "real";
  real.Session = apple::IDMSASession{};
  real.Client = apple::NewIDMSA();
  real.Expires = clock.now.Add(kPendingLoginTTL);
  m.add(real);
  for (size_t i = 0; i < 3 * kMaxPendingLogins; ++i) {
    pendingLogin parked;
    parked.Code = "p" + std::to_string(i);
    parked.Expires = clock.now.Add(kParkedLoginTTL);
    m.add(parked);
    // One millisecond per entry gives each its own expiry, so "expiring first" has one answer and
    // p0 is the first to go. All 768 steps add up to less than a second, far below the five
    // minutes of a parked entry, so the cap does the removing and not the expiry.
    clock.advance(1ms);
  }
  EXPECT_EQ(m.size(), kMaxPendingLogins);
  EXPECT_TRUE(m.usable("real")) << "a flood of triggers does not push out a sign-in waiting for its code";
  EXPECT_FALSE(m.take("p0"));
  EXPECT_TRUE(m.take("p" + std::to_string(3 * kMaxPendingLogins - 1)));
}

// The trigger does not reject an empty body, broken JSON or an unknown session id. It answers 200
// with method "sms" and a new id, and parks an entry under it. The caller's own id is not adopted.
TEST_P(SignInBoth, TriggerWithoutAUsableSessionParksAnSMSEntry) {
  TestStore st(seededState());
  Harness h({.socket = GetParam(), .store = st.get(), .demo = false});
  h.start();
  for (std::string body : {std::string(), std::string("{broken"), std::string(R"({"session_id":"unknown"})")}) {
    SCOPED_TRACE(body);
    // Uses call instead of send, with the content type given by hand, so the empty and the broken
    // body go out exactly as written.
    auto rep = h.call("POST", "/api/2fa/trigger", {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(rep.status, 200) << rep.body;
    auto d = rep.data();
    EXPECT_EQ(d["method"].stringOr(""), "sms");
    EXPECT_TRUE(d["sent"].boolOr(false));
    std::string id = d["session_id"].stringOr("");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, "unknown");
  }
  // The three requests went to one engine, so one parked entry each makes 3. The map is a public
  // member of the handler family, which lets the test reach it through the engine.
  EXPECT_EQ(h.eng->family<SignInHandlers>().pending2FA.size(), 3u);
}

TEST(SignIn, SubmitChecksInLiveMode) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = false});
  FakeClock clock;
  // Replaced before the first trigger, so the expiries and the later purges come from the same
  // clock.
  h.eng->family<SignInHandlers>().pending2FA.setClock(clock.fn());
  auto submit = [&](const std::string& body) { return h.send("POST", "/api/2fa/submit", body); };

  // The session "x" does not exist either, but the answer is about the code: its format is checked
  // before the map is touched. A mistyped code therefore does not cost the user a waiting sign-in.
  auto rep = submit(R"({"session_id":"x","code":"123"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "invalid verification code");
  rep = submit(R"({"session_id":"unknown","code":"123456"})");
  EXPECT_EQ(rep.message(), "验证会话已过期，请重新登录");
  // Without a session id there is nothing to have expired, so the message asks for a session or
  // cookies instead of a new login.
  rep = submit(R"({"code":"123456","apple_id":"a@example.com"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "正式模式双重认证需要有效 2FA 会话或粘贴 developer.apple.com 已登录会话 Cookie");
  rep = submit("{");
  EXPECT_EQ(rep.status, 400);

  // A parked entry holds no session: without cookies the submit fails with
  // the same message, and it is consumed.
  std::string parked = h.send("POST", "/api/2fa/trigger", "").data()["session_id"].stringOr("");
  rep = submit(R"({"session_id":")" + parked + R"(","code":"123456"})");
  EXPECT_EQ(rep.message(), "正式模式双重认证需要有效 2FA 会话或粘贴 developer.apple.com 已登录会话 Cookie");
  // The identical request now gets the expired message, because the failed submit above took the
  // parked entry and did not put it back.
  rep = submit(R"({"session_id":")" + parked + R"(","code":"123456"})");
  EXPECT_EQ(rep.message(), "验证会话已过期，请重新登录");

  // A parked entry lasts five minutes.
  parked = h.send("POST", "/api/2fa/trigger", "").data()["session_id"].stringOr("");
  clock.advance(5min + 1s);
  rep = submit(R"({"session_id":")" + parked + R"(","code":"123456"})");
  EXPECT_EQ(rep.message(), "验证会话已过期，请重新登录");
  EXPECT_EQ(st.snapshot().Accounts.size(), 1u);
}

// In demo mode the code is not verified with Apple: "0000" is enough. The account comes from the
// submit body, with mode "app" since the body names none, and it holds no portal session.
TEST(SignIn, DemoSubmitRecordsTheAccount) {
  TestStore st(seededState());
  Harness h({.store = st.get(), .demo = true});
  std::string id = h.send("POST", "/api/2fa/trigger", "{}").data()["session_id"].stringOr("");
  auto rep = h.send("POST", "/api/2fa/submit",
                    R"({"session_id":")" + id + R"(","code":"0000","apple_id":"d@example.com","display_name":"D"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["ok"].boolOr(false));
  EXPECT_EQ(d["account"]["apple_id"].stringOr(""), "d@example.com");
  EXPECT_EQ(d["account"]["mode"].stringOr(""), "app");
  EXPECT_EQ(d["account"]["display_name"].stringOr(""), "D");
  EXPECT_FALSE(d["has_portal_session"].boolOr(true));
}


// ---- live sign-in against the fake Apple services ----

// An engine in live mode with every Apple address on a fake.
struct LiveApple {
  // Members are built in this order and destroyed in reverse. The store must precede the harness,
  // whose initializer takes its pointer, and the fakes come first so that they outlive the engine
  // that calls them.
  fakes::FakeIDMSA idmsa;
  fakes::FakePortal portal;
  fakes::FakeFreeSign free;
  TestStore st{seededState()};
  Harness h{{.store = st.get(), .demo = false}};
  FakeClock clock;
  LiveApple() {
    // The addresses are set in the constructor, before any request is made, so no sign-in of these
    // tests leaves the machine.
    h.eng->IDMSABaseURL = idmsa.BaseURL();
    h.eng->OlympusBaseURL = idmsa.OlympusURL();
    h.eng->PortalBaseURL = portal.BaseURL();
    h.eng->FreesignBaseURL = free.BaseURL();
    h.eng->family<SignInHandlers>().pending2FA.setClock(clock.fn());
    fakes::FakeAppleAccount a;
    a.AppleID = "dev@example.com";
    a.Password = "s3cret-pass";
    a.TwoFactor = true;
    a.Code = "246810";
    a.Providers = {{"42", "Acme Team"}};
    idmsa.AddAccount(a);
    // A copy of the first account with two-factor switched off: same password and same provider
    // "42". Tests can then attribute a different outcome to the second factor alone.
    fakes::FakeAppleAccount plain = a;
    plain.AppleID = "plain@example.com";
    plain.TwoFactor = false;
    idmsa.AddAccount(plain);
  }
  Reply login(const std::string& body) { return h.send("POST", "/api/login", body); }
  // Sends only the session id and the code. The Apple ID and display name of the saved account
  // must then come from the pending entry that the login stored.
  Reply submit(const std::string& id, const std::string& code) {
    return h.send("POST", "/api/2fa/submit", R"({"session_id":")" + id + R"(","code":")" + code + R"("})");
  }
  // No secret of the flow in any log line.
  void expectNoSecretsLogged() {
    // "s3cret" is the common start of the right and the wrong password, so one search covers both,
    // and "myacinfo" is the name of the session cookie.
    for (const auto& e : h.eng->logsCopy()) {
      EXPECT_EQ(e.Message.find("s3cret"), std::string::npos) << e.Message;
      EXPECT_EQ(e.Message.find("myacinfo"), std::string::npos) << e.Message;
    }
  }
};

// The full path of a two-factor sign-in: the login stores a pending entry and saves no account,
// the trigger asks Apple for a code, a wrong code leaves the entry in place, and the right one
// saves the account with its secrets and team.
TEST(SignInLive, TwoFactorCodeWrongThenRight) {
  LiveApple f;
  auto rep = f.login(R"({"apple_id":"dev@example.com","password":"s3cret-pass","display_name":"Dev"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["requires_2fa"].boolOr(false));
  EXPECT_TRUE(d["account"].isNull());
  EXPECT_FALSE(d["scnt"].stringOr("").empty());
  EXPECT_FALSE(d["apple_session_id"].stringOr("").empty());
  EXPECT_EQ(d["mode"].stringOr(""), "live");
  std::string id = d["session_id"].stringOr("");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(f.st.snapshot().Accounts.size(), 1u);  // nothing saved yet

  // The entry has a session and a client, so this trigger reaches Apple, which the fake counts.
  // The id in the answer is the one sent: no second entry is parked.
  auto trig = f.h.send("POST", "/api/2fa/trigger", R"({"session_id":")" + id + R"("})");
  ASSERT_EQ(trig.status, 200) << trig.body;
  EXPECT_EQ(trig.data()["method"].stringOr(""), "trusteddevice");
  EXPECT_EQ(trig.data()["session_id"].stringOr(""), id);
  EXPECT_EQ(f.idmsa.Triggers(), 1);

  // The submit takes the entry out before it calls Apple, so a refused code only leaves something
  // to retry because the entry is restored. The next submit with the same id depends on that.
  rep = f.submit(id, "000000");
  EXPECT_EQ(rep.status, 401) << rep.body;
  expectMessage(rep.message(), "Apple 上游凭证校验未通过: …");
  EXPECT_EQ(f.h.eng->family<SignInHandlers>().pending2FA.size(), 1u);  // put back: the code can be retried

  rep = f.submit(id, "246810");
  ASSERT_EQ(rep.status, 200) << rep.body;
  d = rep.data();
  EXPECT_TRUE(d["ok"].boolOr(false));
  EXPECT_TRUE(d["validated"].boolOr(false));
  EXPECT_TRUE(d["has_portal_session"].boolOr(false));
  EXPECT_FALSE(d["free_account"].boolOr(true));
  auto acct = d["account"];
  EXPECT_EQ(acct["apple_id"].stringOr(""), "dev@example.com");
  EXPECT_EQ(acct["display_name"].stringOr(""), "Dev");
  EXPECT_EQ(acct["mode"].stringOr(""), "app");
  // The portal did not take the fresh cookies, so the session's teams count.
  EXPECT_EQ(acct["team_id"].stringOr(""), "42");
  EXPECT_EQ(acct["team_name"].stringOr(""), "Acme Team");
  std::string accountID = acct["id"].stringOr("");
  // Cookies and trust tokens are kept in the store's secrets for the account. The reply only
  // reports that a portal session exists, and the cookie name must not appear in its body.
  auto secret = f.st->AccountSecret(accountID);
  EXPECT_NE(secret.PortalCookies.find("myacinfo="), std::string::npos);
  EXPECT_FALSE(secret.TrustTokens.empty());
  auto snap = f.st.snapshot();
  ASSERT_EQ(snap.Teams.size(), 1u);
  EXPECT_EQ(snap.Teams[0].Type, "Company/Organization");
  EXPECT_TRUE(snap.Certificates.empty());  // another account became active
  EXPECT_EQ(rep.body.find("myacinfo"), std::string::npos);

  // Consumed by the success.
  EXPECT_EQ(f.submit(id, "246810").message(), "验证会话已过期，请重新登录");
  f.expectNoSecretsLogged();
}

TEST(SignInLive, AFailedTrustStepEndsThePendingSignIn) {
  LiveApple f;
  // Replaces just the trust request of the fake with a 503. Login and code check keep working, so
  // the submit gets past the code and fails one step later.
  f.idmsa.http().On("GET", "/appleauth/auth/2sv/trust",
                    [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(503, "{}"); });
  auto rep = f.login(R"({"apple_id":"dev@example.com","password":"s3cret-pass"})");
  std::string id = rep.data()["session_id"].stringOr("");
  ASSERT_FALSE(id.empty()) << rep.body;
  rep = f.submit(id, "246810");
  // Status 400, not the 401 of a wrong code, and the entry is not restored. The code was already
  // used up at this point, so a retry with it could not succeed; the user has to log in again.
  EXPECT_EQ(rep.status, 400) << rep.body;
  EXPECT_EQ(f.h.eng->family<SignInHandlers>().pending2FA.size(), 0u);
  EXPECT_EQ(f.submit(id, "246810").message(), "验证会话已过期，请重新登录");
  EXPECT_EQ(f.st.snapshot().Accounts.size(), 1u);
}

TEST(SignInLive, PendingSignInExpiresAfterTenMinutes) {
  LiveApple f;
  // Both password fields are sent and the plain one is wrong. The login still gets through, so
  // app_specific takes precedence when both are given.
  auto rep = f.login(R"({"apple_id":"dev@example.com","app_specific":"s3cret-pass","password":"wrong"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = rep.data()["session_id"].stringOr("");
  f.clock.advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  // A trigger no longer finds it and parks a new entry instead.
  auto trig = f.h.send("POST", "/api/2fa/trigger", R"({"session_id":")" + id + R"("})");
  EXPECT_EQ(trig.data()["method"].stringOr(""), "sms");
  // Neither the trigger nor the submit reached Apple: an expired entry is refused by the map
  // before its session or client is used.
  EXPECT_EQ(f.idmsa.Triggers(), 0);
  EXPECT_EQ(f.submit(id, "246810").message(), "验证会话已过期，请重新登录");
  EXPECT_EQ(f.idmsa.SubmittedCodes(), 0);
}

TEST(SignInLive, PasswordSignInWithoutTwoFactorAndRejectedPassword) {
  LiveApple f;
  auto rep = f.login(R"({"apple_id":"plain@example.com","password":"s3cret-pass"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["ok"].boolOr(false));
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "42");

  // The account now exists from the first login, but that does not help: a live password sign-in
  // is checked with Apple each time, and the refusal becomes a 401 with the upstream reason and
  // without the password.
  rep = f.login(R"({"apple_id":"plain@example.com","password":"s3cret-WRONG"})");
  EXPECT_EQ(rep.status, 401) << rep.body;
  expectMessage(rep.message(), "Apple 上游凭证校验未通过: apple idmsa: invalid credentials…");
  EXPECT_EQ(rep.body.find("s3cret"), std::string::npos);
  f.expectNoSecretsLogged();
}

TEST(SignInLive, WebCookiesAreVerifiedThroughThePortal) {
  LiveApple f;
  // The doubled backslash puts the two characters \n into the JSON text, which the parser turns
  // into a line break; a raw one would be invalid JSON. Pasted cookies often have such edges, and
  // the stored value checked further down is the trimmed one.
  std::string cookies = "  " + f.portal.SessionCookie + " \\n";
  // No team behind the cookies: a credential failure.
  auto rep = f.login(R"({"mode":"web","apple_id":"web@example.com","portal_cookies":")" + cookies + R"("})");
  EXPECT_EQ(rep.status, 401) << rep.body;
  EXPECT_EQ(rep.message(),
            "Apple 上游凭证校验未通过: Developer Portal Cookie 未返回任何开发团队（Cookie 可能已过期或账号未加入 Apple "
            "Developer Program）");
  // Still just the seeded account. The cookies are checked with the portal before anything is
  // saved, so a failed web login leaves no half-made account behind.
  EXPECT_EQ(f.st.snapshot().Accounts.size(), 1u);

  // Cookies the portal refuses.
  rep = f.login(R"({"mode":"web","apple_id":"web@example.com","portal_cookies":"myacinfo=stale"})");
  EXPECT_EQ(rep.status, 401);
  expectMessage(rep.message(), "Apple 上游凭证校验未通过: Developer Portal Cookie 验证失败：…");
  EXPECT_EQ(rep.body.find("stale"), std::string::npos);

  // The cookies refused above for having no team are sent again unchanged. The teams added here
  // are the one difference, and the first of them becomes the account's team.
  f.portal.AddTeam("TEAMWEB001", "Web Team");
  f.portal.AddTeam("TEAMWEB002", "Second");
  rep = f.login(R"({"mode":"web","apple_id":"web@example.com","portal_cookies":")" + cookies + R"("})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["validated"].boolOr(false));
  EXPECT_TRUE(d["has_portal_session"].boolOr(false));
  EXPECT_EQ(d["account"]["mode"].stringOr(""), "web");
  EXPECT_EQ(d["account"]["team_id"].stringOr(""), "TEAMWEB001");
  EXPECT_TRUE(d["account"]["has_portal_session"].boolOr(false));
  EXPECT_EQ(f.st->AccountSecret(d["account"]["id"].stringOr("")).PortalCookies, f.portal.SessionCookie);
  EXPECT_EQ(f.st.snapshot().Teams.size(), 2u);
  EXPECT_EQ(rep.body.find("portal-session-secret"), std::string::npos);

  // The team list now refreshes through the portal: a renamed team keeps
  // its type, a new one is a company team.
  f.portal.AddTeam("TEAMWEB003", "Third");
  auto teams = f.h.get("/api/account/teams?refresh=1");
  ASSERT_EQ(teams.status, 200) << teams.body;
  EXPECT_EQ(teams.data()["source"].stringOr(""), "portal");
  EXPECT_EQ(f.st.snapshot().Teams.size(), 3u);
  f.expectNoSecretsLogged();
}

// A parked entry has no session to verify a code with, so the pasted cookies do the proving and
// the portal supplies the team. The body names no mode, and the account becomes a "web" one
// because it was signed in by cookies.
TEST(SignInLive, SubmitWithPastedCookies) {
  LiveApple f;
  f.portal.AddTeam("TEAMWEB001", "Web Team");
  std::string parked = f.h.send("POST", "/api/2fa/trigger", "").data()["session_id"].stringOr("");
  auto rep = f.h.send("POST", "/api/2fa/submit",
                      R"({"session_id":")" + parked + R"(","code":"1234","apple_id":"web@example.com","portal_cookies":")" +
                          f.portal.SessionCookie + R"("})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["ok"].boolOr(false));
  EXPECT_TRUE(rep.data()["has_portal_session"].boolOr(false));
  EXPECT_EQ(rep.data()["account"]["mode"].stringOr(""), "web");
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "TEAMWEB001");
}

// An API-key account has no Apple ID: a code or pasted session without one
// must not turn it into a web account.
TEST(SignInLive, SubmitWithoutAnAppleIDTakesOverNoAccount) {
  LiveApple live;
  TestStore demoStore(seededState());
  Harness demo({.store = demoStore.get(), .demo = true});
  // Runs the same requests against both engines through pointers, since neither harness nor store
  // is copied. Live and demo submits take different paths, and both have to refuse a missing Apple
  // ID.
  for (auto [h, st] : {std::pair{&live.h, &live.st}, std::pair{&demo, &demoStore}}) {
    SCOPED_TRACE(h == &demo ? "demo" : "live");
    // The API-key account is made the active one and its Apple ID is left empty. A submit that
    // matched on the empty ID, or fell back to the active account, would hit it and show up in the
    // checks below.
    ASSERT_FALSE((*st)->Mutate([](store::State& s) {
      model::Account k;
      k.ID = "acct_key";
      k.Mode = "apikey";
      k.KeyID = "K1";
      s.Accounts.push_back(k);
      s.ActiveAccountID = k.ID;
      return base::Error();
    }));
    auto before = st->snapshot();
    // The three spaces must count as missing too. The code and the cookies are otherwise
    // acceptable, so the Apple ID is the one reason left to refuse.
    for (std::string appleID : {"", "   "}) {
      auto rep = h->send("POST", "/api/2fa/submit",
                         R"({"code":"1234","apple_id":")" + appleID + R"(","portal_cookies":")" +
                             live.portal.SessionCookie + R"("})");
      EXPECT_EQ(rep.status, 400) << rep.body;
      EXPECT_EQ(rep.message(), "Apple ID is required");
    }
    // Compares the whole state, not just the accounts, so a changed mode or an emptied team list
    // would show. The secrets are read separately, to see that the pasted cookies were not
    // attached to the key account.
    EXPECT_EQ(st->snapshot(), before);
    EXPECT_TRUE((*st)->AccountSecret("acct_key").PortalCookies.empty());
  }
  // Nor does any other path match accounts on an empty Apple ID.
  LiveApple f;
  ASSERT_FALSE(f.st->Mutate([](store::State& st) {
    model::Account k;
    k.ID = "acct_key";
    k.Mode = "apikey";
    st.Accounts.push_back(k);
    return base::Error();
  }));
  loginRequest empty;
  empty.Mode = "web";
  // upsertAccount itself must not treat two empty Apple IDs as equal. It creates a separate
  // account here, and the key account keeps its mode.
  EXPECT_NE(upsertAccount(*f.h.eng, empty).ID, "acct_key");
  EXPECT_EQ(refreshAccount(*f.h.eng, "acct_key").Mode, "apikey");
}

// Cookies of a free account go to the free-provisioning service instead of the portal. Its teams
// are stored with FreeAccount set, and the first one becomes the account's team.
TEST(SignInLive, FreeAccountWithPastedCookiesListsFreeTeams) {
  LiveApple f;
  // The first team has an empty name and no type and gets "Personal Team" and "Personal" in their
  // place. The second brings both and keeps them, so the defaults fill gaps without overwriting.
  f.free.SetTeams(plist::Array{plist::Dict{{"teamId", "FREE000001"}, {"name", ""}},
                               plist::Dict{{"teamId", "FREE000002"}, {"name", "Mine"}, {"type", "Individual"}}});
  auto rep = f.login(R"({"mode":"free","apple_id":"free@example.com","portal_cookies":")" + f.free.SessionCookie + R"("})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["free_account"].boolOr(false));
  EXPECT_TRUE(d["account"]["has_free_team"].boolOr(false));
  EXPECT_EQ(d["account"]["mode"].stringOr(""), "free");
  EXPECT_EQ(d["account"]["team_id"].stringOr(""), "FREE000001");
  EXPECT_EQ(d["account"]["team_name"].stringOr(""), "Personal Team");
  auto snap = f.st.snapshot();
  ASSERT_EQ(snap.Teams.size(), 2u);
  EXPECT_TRUE(snap.Teams[0].FreeAccount);
  EXPECT_EQ(snap.Teams[0].Type, "Personal");
  EXPECT_EQ(snap.Teams[1].Type, "Individual");

  // The free-provisioning service refusing the cookies is a credential failure.
  rep = f.login(R"({"mode":"free","apple_id":"free@example.com","portal_cookies":"myacinfo=other"})");
  EXPECT_EQ(rep.status, 401) << rep.body;
  expectMessage(rep.message(), "Apple 上游凭证校验未通过: 免费个人团队查询失败：…");

  // Teams of a free account refresh through free provisioning.
  auto teams = f.h.get("/api/account/teams?refresh=1");
  ASSERT_EQ(teams.status, 200);
  EXPECT_EQ(teams.data()["source"].stringOr(""), "freesign") << teams.body;
}

}  // namespace
}  // namespace vellumar::engine
