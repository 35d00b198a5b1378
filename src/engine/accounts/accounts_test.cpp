// Identity, saved accounts with switching and deletion, sign-out; in process
// and over a socket.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/engine_testutil.h"
#include "engine/core/envelope.h"
#include "engine/accounts/account_services.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives the account routes through a Harness over a TestStore and checks both the reply and the
// stored state, often by comparing snapshots from before and after a call. The bool parameter goes
// to the harness's socket option, so each TEST_P body runs once per transport, while the plain
// TEST cases leave that option at its default. Where the caches matter, a CacheProbe adds its
// route before h.start() and is hit before and after the call under test. The last test calls the
// team helpers directly, without an engine.
class AccountsBoth : public ::testing::TestWithParam<bool> {};

// The display name equals the id, and LastUsedAt is fixed at 2025-01-01, so a test can tell the
// time written by an activation from the one stored here.
model::Account acct(std::string id, std::string team = "", std::string teamName = "") {
  model::Account a;
  a.ID = std::move(id);
  a.Mode = "web";
  a.DisplayName = a.ID;
  a.TeamID = std::move(team);
  a.TeamName = std::move(teamName);
  a.LastUsedAt = base::Time::Date(2025, 1, 1, 0, 0, 0);
  return a;
}

// Two accounts, a and b, with synced lists that an account switch empties.
store::State twoAccounts(std::string active) {
  store::State st;
  // Account b has a team id but no team name, and Teams below holds a record for TA alone. A
  // switch to b therefore has to build both the record and its name, "Team TB".
  st.Accounts = {acct("a", "TA", "Team A"), acct("b", "TB", "")};
  st.ActiveAccountID = std::move(active);
  st.Teams = {{.ID = "TA", .Name = "Team A", .Type = "Company/Organization", .Status = "active"}};
  // The tests count on this adding one certificate and one file.
  addSyncedRecords(st);
  return st;
}

// A route that counts refreshes, to see whether the caches were emptied.
struct CacheProbe {
  std::atomic<int> refreshes{0};
  // The handler captures this and h by reference, so the probe and the harness must both outlive
  // the requests sent to the route.
  explicit CacheProbe(Harness& h) {
    h.eng->route("GET /test/probe", [this, &h](net::ResponseWriter& w, net::Request& r) {
      // The callback runs on a cache miss. The first request thus answers false and a second one
      // within 60 s true, until something empties the caches.
      auto cached = h.eng->syncCached(r.Ctx, "certs", 60s, false, [this](const base::Context&) {
        refreshes++;
        return base::Error();
      });
      writeData(w, 200, json::Value(cached.ok() && *cached));
    });
  }
  // An error from syncCached also reads as false, so only a true proves that the answer came from
  // the cache.
  bool hit(Harness& h) { return h.get("/test/probe").data().boolOr(false); }
};

// Reads the three routes with b active, then clears the active id in the store and reads them
// again: identity answers with a null account, while the single-account route turns to 401.
TEST_P(AccountsBoth, IdentityAccountAndAccounts) {
  TestStore ts(twoAccounts("b"));
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  auto id = h.get("/api/identity");
  ASSERT_EQ(id.status, 200);
  EXPECT_EQ(id.data()["account"]["id"].stringOr(""), "b");
  EXPECT_EQ(id.data()["mode"].stringOr(""), "live");
  ASSERT_TRUE(id.data()["teams"].isArray());
  // This is the stored TA record. Account b's own team TB has none, and reading the identity does
  // not add one.
  EXPECT_EQ(id.data()["teams"].asArray()->size(), 1u);

  auto one = h.get("/api/account");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.data()["account"]["id"].stringOr(""), "b");

  auto all = h.get("/api/accounts");
  ASSERT_EQ(all.status, 200);
  ASSERT_TRUE(all.data()["accounts"].isArray());
  EXPECT_EQ((*all.data()["accounts"].asArray())[0]["id"].stringOr(""), "a") << "stored order";
  EXPECT_EQ(all.data()["active_account_id"].stringOr(""), "b");

  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write went
  // through.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID.clear();
    return base::Error();
  }));
  id = h.get("/api/identity");
  EXPECT_TRUE(id.data()["account"].isNull());
  // Position 0 pins the start of the raw body: the account member is present as null and comes
  // first, which the parsed check above can't show.
  EXPECT_EQ(id.body.find("{\"data\":{\"account\":null,"), 0u) << id.body;
  one = h.get("/api/account");
  EXPECT_EQ(one.status, 401);
  EXPECT_EQ(one.message(), "no active account");
  // The fallback "x" tells an empty string from a missing member, which would come back as "x".
  EXPECT_EQ(h.get("/api/accounts").data()["active_account_id"].stringOr("x"), "");
}

// Runs four activations in order, each on the state the one before left: the account already
// active, another account, one after a sign-out, and an unknown id.
TEST_P(AccountsBoth, ActivateEdgeCases) {
  TestStore ts(twoAccounts("a"));
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  CacheProbe probe(h);
  h.start();

  // Activating the active account writes nothing and keeps the caches.
  EXPECT_FALSE(probe.hit(h));
  auto before = ts.snapshot();
  auto same = h.call("POST", "/api/accounts/a/activate");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["account"]["id"].stringOr(""), "a");
  // The whole state is compared, so even a new LastUsedAt on a would fail here.
  EXPECT_EQ(ts.snapshot(), before);
  EXPECT_TRUE(probe.hit(h));

  // Switching while another account is active empties the synced lists and
  // keeps the new account's team.
  auto sw = h.call("POST", "/api/accounts/b/activate");
  ASSERT_EQ(sw.status, 200) << sw.body;
  auto st = ts.snapshot();
  EXPECT_EQ(st.ActiveAccountID, "b");
  EXPECT_TRUE(st.Certificates.empty());
  EXPECT_TRUE(st.Apps.empty());
  EXPECT_EQ(st.Files.size(), 1u) << "files are no account-scoped list";
  // TA was the one team before the switch and TB is the one after it: the old record went with the
  // other synced lists, then b's was added.
  ASSERT_EQ(st.Teams.size(), 1u);
  EXPECT_EQ(st.Teams[0].ID, "TB");
  EXPECT_EQ(st.Teams[0].Name, "Team TB");
  EXPECT_EQ(st.Teams[0].Type, "Company/Organization");
  // acct() stored 2025-01-01, so this holds only if the switch wrote the current time.
  EXPECT_TRUE(st.Accounts[1].LastUsedAt.After(base::Time::Date(2026, 1, 1, 0, 0, 0)));
  EXPECT_EQ(st.Accounts[1].LastUsedAt.Offset(), 0);
  EXPECT_EQ(sw.data()["account"]["last_used_at"].stringOr(""), st.Accounts[1].LastUsedAt.Format());
  EXPECT_FALSE(probe.hit(h)) << "the switch emptied the caches";

  // After a sign-out, activating does not empty the lists.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    // Written straight to the store. The switch above left no certificates, so the one pushed here
    // shows whether the next activation empties the list.
    s.ActiveAccountID.clear();
    s.Certificates.push_back({});
    return base::Error();
  }));
  ASSERT_EQ(h.call("POST", "/api/accounts/a/activate").status, 200);
  st = ts.snapshot();
  EXPECT_EQ(st.Certificates.size(), 1u);
  // TB stays from the earlier switch and TA joins it.
  EXPECT_EQ(st.Teams.size(), 2u) << "the account's team is upserted";

  before = ts.snapshot();
  auto missing = h.call("POST", "/api/accounts/zzz/activate");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "account not found");
  EXPECT_EQ(ts.snapshot(), before);
}

// The switch from a to b moves the active id, but the certificate and the single team record stay,
// where live mode would empty the lists and add TB.
TEST(Accounts, ActivateInDemoModeClearsNothing) {
  TestStore ts(twoAccounts("a"));
  Harness h({.store = ts.get(), .demo = true});
  ASSERT_EQ(h.call("POST", "/api/accounts/b/activate").status, 200);
  auto st = ts.snapshot();
  EXPECT_EQ(st.ActiveAccountID, "b");
  EXPECT_EQ(st.Certificates.size(), 1u);
  ASSERT_EQ(st.Teams.size(), 1u) << "no team record in demo mode";
}

TEST_P(AccountsBoth, DeleteEdgeCases) {
  store::State st = twoAccounts("b");
  // Both a and the settings name b as their fallback, so the test can see what deleting each
  // account does to the reference in the settings.
  st.Accounts[0].FallbackAccountID = "b";
  st.Settings.FallbackAccountID = "b";
  TestStore ts(st);
  // Both accounts get secrets, so an Empty() below shows a removal and not a value that was never
  // set.
  ts.setSecret("b", "p8", "c=1", "t=1");
  ts.setSecret("a", "p8a", "");
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  // Added after the live engine stripped the demo records at its start.
  ASSERT_FALSE(ts->Mutate([](store::State& x) {
    // Put at the front, so that simply taking the first remaining account would pick it.
    x.Accounts.insert(x.Accounts.begin(), acct("acct_demo"));
    return base::Error();
  }));

  // Deleting an account that is not active changes nothing else.
  auto del = h.call("DELETE", "/api/accounts/a");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"data\":{\"deleted\":\"a\"}}\n");
  auto after = ts.snapshot();
  EXPECT_EQ(after.ActiveAccountID, "b");
  EXPECT_EQ(after.Certificates.size(), 1u);
  EXPECT_TRUE(ts->AccountSecret("a").Empty());
  EXPECT_EQ(after.Settings.FallbackAccountID, "b");

  // Deleting the active account when only the demo account remains leaves
  // none active (live mode) and empties the synced lists.
  del = h.call("DELETE", "/api/accounts/b");
  ASSERT_EQ(del.status, 200) << del.body;
  after = ts.snapshot();
  EXPECT_EQ(after.ActiveAccountID, "");
  ASSERT_EQ(after.Accounts.size(), 1u);
  EXPECT_TRUE(after.Certificates.empty());
  EXPECT_TRUE(ts->AccountSecret("b").Empty()) << "its secrets go with it";
  EXPECT_EQ(after.Settings.FallbackAccountID, "b") << "fallback references stay as they are";

  auto missing = h.call("DELETE", "/api/accounts/b");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "account not found");
}

// In demo mode the order is acct_demo, a, b: once a is gone, the first one left, acct_demo,
// becomes active. The live half uses a, acct_demo, b: acct_demo is again the first one left, but b
// is chosen.
TEST(Accounts, DeleteActiveInDemoModeTakesTheFirstRemaining) {
  store::State st = twoAccounts("a");
  st.Accounts.insert(st.Accounts.begin(), acct("acct_demo"));
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  ASSERT_EQ(h.call("DELETE", "/api/accounts/a").status, 200);
  EXPECT_EQ(ts.snapshot().ActiveAccountID, "acct_demo");
  EXPECT_EQ(ts.snapshot().Certificates.size(), 1u);

  TestStore live(twoAccounts("a"));
  Harness lh({.store = live.get(), .demo = false});
  ASSERT_FALSE(live->Mutate([](store::State& x) {
    x.Accounts.insert(x.Accounts.begin() + 1, acct("acct_demo"));
    return base::Error();
  }));
  ASSERT_EQ(lh.call("DELETE", "/api/accounts/a").status, 200);
  EXPECT_EQ(live.snapshot().ActiveAccountID, "b") << "live mode skips the demo account";
}

TEST_P(AccountsBoth, Logout) {
  TestStore ts(twoAccounts("a"));
  ts.setSecret("a", "p8", "c=1");
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  CacheProbe probe(h);
  h.start();
  // A miss followed by a hit proves that the cache was filled, so the miss after the sign-out must
  // come from the sign-out.
  EXPECT_FALSE(probe.hit(h));
  EXPECT_TRUE(probe.hit(h));
  auto out = h.call("POST", "/api/logout");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"data\":{\"logged_out\":true,\"previous_account_id\":\"a\"}}\n");
  auto st = ts.snapshot();
  EXPECT_EQ(st.ActiveAccountID, "");
  EXPECT_EQ(st.Accounts.size(), 2u);
  EXPECT_EQ(st.Certificates.size(), 1u) << "sign-out keeps the synced lists";
  EXPECT_EQ(ts->AccountSecret("a").PortalCookies, "c=1");
  EXPECT_FALSE(probe.hit(h)) << "sign-out empties the caches";
  // A second sign-out still answers with data, and the previous id is then an empty string.
  out = h.call("POST", "/api/logout");
  EXPECT_EQ(out.data()["previous_account_id"].stringOr("x"), "");
}

TEST(Accounts, FailedSaveChangesNothing) {
  TestStore ts(twoAccounts("a"));
  ts.setSecret("b", "p8", "");
  Harness h({.store = ts.get(), .demo = false});
  auto before = ts.snapshot();
  ts.breakSaves(true);
  EXPECT_EQ(h.call("POST", "/api/accounts/b/activate").status, 500);
  EXPECT_EQ(h.call("POST", "/api/logout").status, 500);
  // Dropping b's secret before the failed save would show up in the last check.
  auto del = h.call("DELETE", "/api/accounts/b");
  EXPECT_EQ(del.status, 500);
  ts.breakSaves(false);
  EXPECT_EQ(ts.snapshot(), before);
  EXPECT_EQ(ts->AccountSecret("b").P8PEM, "p8") << "a failed delete keeps the secrets";
}

TEST(TeamHelpers, FilterUpsertMerge) {
  std::vector<model::Team> teams = {{.ID = "A1B2C3D4E5", .Name = "Demo"},
                                    {.ID = "T1", .Name = "One", .Type = "Personal", .Status = "inactive", .FreeAccount = true},
                                    {.ID = "F6G7H8J9K0", .Name = "Demo2"}};
  // Demo mode keeps all three teams. Live mode drops the first and the last by their ids and
  // leaves T1.
  EXPECT_EQ(filterTeamsForMode(teams, true).size(), 3u);
  auto live = filterTeamsForMode(teams, false);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ID, "T1");

  auto up = live;
  // T1 comes without a name or type: the stored name, type and free flag stay, while the status
  // goes from "inactive" to "active".
  upsertTeam(up, {.ID = "T1", .Name = ""});
  EXPECT_EQ(up[0].Name, "One") << "an empty name keeps the stored one";
  EXPECT_EQ(up[0].Status, "active");
  EXPECT_EQ(up[0].Type, "Personal");
  EXPECT_TRUE(up[0].FreeAccount);
  upsertTeam(up, {.ID = "", .Name = "ignored"});
  upsertTeam(up, {.ID = "T2", .Name = "Two", .Type = "X"});
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].Type, "X") << "a new team is appended as built";

  // Five maps lead to two new teams: an id is read from teamId or id and a name from name or
  // teamName, the map without an id is dropped, a blank teamId falls through to id, and T3 occurs
  // twice. With T1 that makes three.
  std::vector<json::Object> portal = {
      json::Object{{"teamId", "T1"}, {"name", "One renamed"}},
      json::Object{{"id", "T3"}, {"teamName", "Three"}},
      json::Object{{"name", "no id"}},
      json::Object{{"teamId", "  "}, {"id", "T4"}},
      json::Object{{"teamId", "T3"}, {"name", "Three again"}},
  };
  auto merged = mergePortalTeams(live, portal);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Name, "One renamed");
  EXPECT_EQ(merged[0].Type, "Personal") << "other fields stay";
  EXPECT_EQ(merged[1].ID, "T3");
  EXPECT_EQ(merged[1].Name, "Three again") << "a later map updates the new team";
  EXPECT_EQ(merged[1].Type, "Company/Organization");
  EXPECT_EQ(merged[2].ID, "T4");
  EXPECT_EQ(merged[2].Name, "T4") << "the id stands in for a missing name";
}

INSTANTIATE_TEST_SUITE_P(Transport, AccountsBoth, ::testing::Values(false, true), transportName);

}  // namespace
}  // namespace vellumar::engine
