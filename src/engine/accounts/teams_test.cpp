// Apple status, the team list with its refreshes, and team activation.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "certutil/certutil.h"
#include "engine/engine_testutil.h"
#include "engine/core/envelope.h"
#include "engine/accounts/signin_testutil.h"
#include "engine/accounts/account_services.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// The parameter is passed to Harness as socket, so each TEST_P of this suite runs once with false
// and once with true.
class TeamsBoth : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transport, TeamsBoth, ::testing::Values(false, true), transportName);

// Keeps the order of the list. An entry without an id gives a blank string, so the length still
// matches; a value that is not an array gives an empty result.
std::vector<std::string> teamIDs(const json::Value& list) {
  std::vector<std::string> out;
  if (const json::Array* a = list.asArray())
    for (const auto& t : *a) {
      const json::Value* id = t.find("id");
      out.push_back(id ? id->stringOr("") : "");
    }
  return out;
}

// Demo mode skips the sync even when refresh=1 asks for it, which the absent X-Cache header shows.
// Both seed teams stay visible because the demo filter lets them through.
TEST_P(TeamsBoth, DemoListIsServedFromTheStore) {
  TestStore st(seededState());
  Harness h({.socket = GetParam(), .store = st.get(), .demo = true});
  h.start();
  auto rep = h.get("/api/account/teams?refresh=1");
  ASSERT_EQ(rep.status, 200);
  auto d = rep.data();
  EXPECT_EQ(teamIDs(d["teams"]), (std::vector<std::string>{"A1B2C3D4E5", "F6G7H8J9K0"}));
  EXPECT_EQ(d["source"].stringOr(""), "local");
  // The default is the opposite of the expected value, so a missing field fails the check instead
  // of passing by accident. The other flag checks do the same.
  EXPECT_FALSE(d["live"].boolOr(true));
  EXPECT_EQ(d["active_team_id"].stringOr(""), "A1B2C3D4E5");
  EXPECT_EQ(d["account_id"].stringOr(""), "acct_seed");
  EXPECT_FALSE(rep.header.Has("X-Cache"));
  EXPECT_EQ(d.find("portal_error"), nullptr);
}

TEST(Teams, NoAccountAndNoTeamsStillAnswerAList) {
  TestStore st;
  Harness h({.store = st.get(), .demo = false});
  auto rep = h.get("/api/account/teams");
  ASSERT_EQ(rep.status, 200);
  // Searches the raw body because teamIDs gives the same empty result for [] and for a value that
  // is not a list.
  EXPECT_EQ(rep.body.find("\"teams\":[]") != std::string::npos, true) << rep.body;
  // The "-" default tells a missing account_id from one that is present and blank.
  EXPECT_EQ(rep.data()["account_id"].stringOr("-"), "");
  EXPECT_FALSE(rep.header.Has("X-Cache"));
}

// The team id and name come from the subject of the certificate that the fake service lists, here
// ZZTEAM0001 and Zed Ltd.
TEST(Teams, LiveAPIKeyAccountDiscoversItsTeamThenHits) {
  fakes::FakeASC asc;
  auto cert = certutil::GenerateP12WithSubject("pw", 1, 2048, "Apple Development: Z", "ZZTEAM0001", "Zed Ltd", "", "", "US");
  ASSERT_TRUE(cert.ok());
  asc.Script("GET", "/v1/certificates",
             {fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON(
                                              "certificates", "c1",
                                              R"({"certificateContent":")" + base::Base64Encode(cert->Cert.DER()) +
                                                  "\"}")}))});
  store::State init = seededState();
  init.Accounts[0].Mode = "apikey";
  init.Accounts[0].KeyID = "KEY";
  init.Accounts[0].IssuerID = "ISS";
  init.Accounts[0].HasAPIKey = true;
  // With the seeded team id cleared, the active_team_id in the reply can only come from discovery.
  init.Accounts[0].TeamID.clear();
  TestStore st(init);
  st.setSecret("acct_seed", fakes::GenerateECPKCS8(), "");
  Harness h({.store = st.get(), .demo = false});
  h.eng->ASCBaseURL = asc.BaseURL();

  auto rep = h.get("/api/account/teams?refresh=TRUE");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // refresh=TRUE counts as a forced refresh, so the header reads BYPASS rather than MISS.
  EXPECT_EQ(rep.header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(rep.data()["source"].stringOr(""), "asc");
  // The demo-seed teams are not served outside demo mode.
  EXPECT_EQ(teamIDs(rep.data()["teams"]), (std::vector<std::string>{"ZZTEAM0001"}));
  EXPECT_EQ(rep.data()["active_team_id"].stringOr(""), "ZZTEAM0001");
  auto acct = refreshAccount(*h.eng, "acct_seed");
  EXPECT_EQ(acct.TeamName, "Zed Ltd");
  // One team is left in the store itself: the two demo-seed teams are gone and the discovered one
  // was added.
  EXPECT_EQ(st.snapshot().Teams.size(), 1u);

  rep = h.get("/api/account/teams");
  // The second read is served within the freshness window. The source is still "asc" because it is
  // kept in the cache metadata, and the count of one shows that no new certificate call was made.
  EXPECT_EQ(rep.header.Get("X-Cache"), "HIT");
  EXPECT_EQ(rep.data()["source"].stringOr(""), "asc");
  EXPECT_EQ(asc.Count("GET", "/v1/certificates"), 1u);
}

TEST(Teams, LiveAccountWithoutOwnCookiesMakesNoAppleCall) {
  fakes::FakeASC asc;
  store::State init = seededState();
  // This stored team is what stops key discovery. The account has a key and no portal cookies, so
  // an empty live list would have led to a certificate request.
  init.Teams.push_back(team("REAL000001", "Real"));
  init.Accounts[0].HasAPIKey = true;
  TestStore st(init);
  st.setSecret("acct_seed", fakes::GenerateECPKCS8(), "");
  Harness h({.store = st.get(), .demo = false});
  h.eng->ASCBaseURL = asc.BaseURL();
  auto rep = h.get("/api/account/teams");
  ASSERT_EQ(rep.status, 200);
  // The refresh did run, hence MISS, but it returned without a remote call, so the source falls
  // back to "local".
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(rep.data()["source"].stringOr(""), "local");
  EXPECT_EQ(teamIDs(rep.data()["teams"]), (std::vector<std::string>{"REAL000001"}));
  EXPECT_TRUE(asc.Requests().empty());
}

TEST(Teams, PortalErrorStillAnswers200) {
  fakes::FakePortal portal;
  // Overrides only the team list action with a 500, so the refresh fails at ListTeams and leaves
  // the stored teams as they were.
  portal.http().On("POST", std::string(fakes::FakePortal::kPath) + "/account/listTeams.action",
                   [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(500, R"({"error":"down"})"); });
  store::State init = seededState();
  init.Accounts[0].Mode = "web";
  init.Teams.push_back(team("REAL000001", "Real"));
  TestStore st(init);
  st.setSecret("acct_seed", "", portal.SessionCookie);
  Harness h({.store = st.get(), .demo = false});
  h.eng->PortalBaseURL = portal.BaseURL();
  auto rep = h.get("/api/account/teams");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_FALSE(rep.data()["portal_error"].stringOr("").empty());
  EXPECT_EQ(rep.data()["source"].stringOr(""), "local");
  EXPECT_EQ(teamIDs(rep.data()["teams"]), (std::vector<std::string>{"REAL000001"}));
  // The error text reaches the client, so this checks that the session cookie is not carried along
  // in it.
  EXPECT_EQ(rep.body.find(portal.SessionCookie), std::string::npos);
}

TEST(Teams, ActivateATeam) {
  fakes::FakeASC asc;  // nothing reaches it: activation is local
  store::State init = seededState();
  init.Teams.push_back(team("REAL000001", "Real"));
  TestStore st(init);
  Harness h({.store = st.get(), .demo = true});
  EXPECT_EQ(h.send("POST", "/api/account/teams/nope/activate", "").message(), "team not found");
  // Team ids are matched by case: real000001 does not find REAL000001.
  EXPECT_EQ(h.send("POST", "/api/account/teams/real000001/activate", "").status, 404);

  // The active team with the same name: 200, nothing written.
  auto rep = h.send("POST", "/api/account/teams/A1B2C3D4E5/activate", "");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.data()["active_team_id"].stringOr(""), "A1B2C3D4E5");

  rep = h.send("POST", "/api/account/teams/REAL000001/activate", "");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["account"]["team_id"].stringOr(""), "REAL000001");
  EXPECT_EQ(rep.data()["account"]["team_name"].stringOr(""), "Real");
  EXPECT_EQ(rep.data()["team"]["name"].stringOr(""), "Real");
  // The two seed teams plus REAL000001.
  EXPECT_EQ(teamIDs(rep.data()["teams"]).size(), 3u);  // unfiltered
  EXPECT_EQ(refreshAccount(*h.eng, "acct_seed").TeamID, "REAL000001");

  ASSERT_EQ(h.send("POST", "/api/logout", "").status, 200);
  // The team still exists after logout, so the request gets past the 404 check and fails with 400
  // for want of an active account.
  rep = h.send("POST", "/api/account/teams/REAL000001/activate", "");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "请先登录账号");
}

// Walks one account through three states: its own session, a session borrowed from acct_web, and
// signed out. acct_seed stays the active account until the logout.
TEST_P(TeamsBoth, AppleStatus) {
  store::State init = seededState();
  model::Account web;
  web.ID = "acct_web";
  web.Mode = "web";
  web.AppleID = "web@example.com";
  web.TeamID = "A1B2C3D4E5";
  init.Accounts.push_back(web);
  init.Accounts[0].KeyID = "KEY";
  init.Accounts[0].APIKeyFile = "AuthKey_KEY.p8";
  TestStore st(init);
  st.setSecret("acct_seed", "P8", "", " trust=1 ");
  st.setSecret("acct_web", "", "myacinfo=w");
  Harness h({.socket = GetParam(), .store = st.get(), .demo = false});
  h.start();
  auto d = h.get("/api/account/apple/status").data();
  ASSERT_TRUE(d.asObject());
  // A signed-in reply has 15 fields. The signed-out one further down has 3: live, proxy and
  // logged_in.
  EXPECT_EQ(d.asObject()->size(), 15u);
  EXPECT_TRUE(d["logged_in"].boolOr(false));
  EXPECT_EQ(d["account_id"].stringOr(""), "acct_seed");
  EXPECT_TRUE(d["has_api_key"].boolOr(false));
  // The trust tokens alone count as the account's own session.
  EXPECT_TRUE(d["has_portal_session"].boolOr(false));
  EXPECT_TRUE(d["has_trust_tokens"].boolOr(false));
  EXPECT_TRUE(d["hybrid_ready"].boolOr(false));
  EXPECT_TRUE(d["has_hybrid_session"].boolOr(false));
  // Nothing is borrowed here and the account has no stored fallback, so the field is present but
  // blank.
  EXPECT_EQ(d["fallback_account_id"].stringOr("-"), "");
  EXPECT_EQ(d["api_key_file"].stringOr(""), "AuthKey_KEY.p8");
  EXPECT_TRUE(d["live"].boolOr(false));

  // Borrowing the web account's session, named explicitly.
  st.setSecret("acct_seed", "P8", "");
  auto rep = h.call("GET", "/api/account/apple/status", {{"X-Vellumar-Fallback-Account", "acct_web"}});
  d = rep.data();
  // With its own cookies and trust tokens gone, the account has a hybrid session only through
  // acct_web, and that id replaces the blank stored fallback.
  EXPECT_FALSE(d["has_portal_session"].boolOr(true));
  EXPECT_TRUE(d["has_hybrid_session"].boolOr(false));
  EXPECT_EQ(d["fallback_account_id"].stringOr(""), "acct_web");
  // A fallback that does not resolve only turns the readiness flags off.
  d = h.get("/api/account/apple/status?fallback_account=ghost").data();
  EXPECT_FALSE(d["hybrid_ready"].boolOr(true));
  EXPECT_FALSE(d["has_hybrid_session"].boolOr(true));

  ASSERT_EQ(h.send("POST", "/api/logout", "").status, 200);
  d = h.get("/api/account/apple/status").data();
  EXPECT_EQ(d.asObject()->size(), 3u);
  EXPECT_FALSE(d["logged_in"].boolOr(true));
}


TEST(Teams, PortalRefreshMergesAndHidesDemoSeedTeams) {
  fakes::FakePortal portal;
  portal.AddTeam("REAL000001", "Renamed at Apple");
  portal.AddTeam("NEW0000001", "New");
  store::State init = seededState();
  init.Accounts[0].Mode = "web";
  init.Accounts[0].TeamID = "REAL000001";
  TestStore st(init);
  st.setSecret("acct_seed", "", portal.SessionCookie);
  Harness h({.store = st.get(), .demo = false});
  h.eng->PortalBaseURL = portal.BaseURL();
  // Stored after the engine started (the start strips the demo seed).
  ASSERT_FALSE(st->Mutate([](store::State& s) -> base::Error {
    // The stored REAL000001 differs from the portal in name and is inactive, so the merge has to
    // change both. Its Type "Individual" differs from the default given to new teams, which shows
    // that a merge leaves the type alone.
    s.Teams = {team("A1B2C3D4E5", "Demo"), team("REAL000001", "Old name", "Individual")};
    s.Teams[1].Status = "inactive";
    return {};
  }));
  auto rep = h.get("/api/account/teams");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(rep.data()["source"].stringOr(""), "portal");
  // Stored teams come first and newly found ones are appended, so the order is part of the check.
  EXPECT_EQ(teamIDs(rep.data()["teams"]), (std::vector<std::string>{"REAL000001", "NEW0000001"}));
  auto snap = st.snapshot();
  ASSERT_EQ(snap.Teams.size(), 2u);  // the demo-seed team is dropped before the merge
  EXPECT_EQ(snap.Teams[0].Name, "Renamed at Apple");
  EXPECT_EQ(snap.Teams[0].Type, "Individual");
  EXPECT_EQ(snap.Teams[0].Status, "active");
  // A team first seen in a portal reply gets the company type, as the merge does not read a type
  // from the entry.
  EXPECT_EQ(snap.Teams[1].Type, "Company/Organization");
}

}  // namespace
}  // namespace vellumar::engine
