/*
 * Exercises an app's beta-group endpoints: creating, listing and deleting groups, adding and
 * removing testers, and distributing builds. Requests go in through the harness `h`, and the tests
 * then compare the reply with what the store holds and, in live mode, with what the fake App Store
 * Connect `asc` recorded. Demo tests rest on the store alone; live ones either script the fake's
 * answers route by route or use its stateful form, where a record made by one request is found by
 * the next. Store contents, scripted answers and faults must be in place before the request they
 * are meant for, and a later request count covers earlier calls too unless the recorded requests
 * are cleared first.
 */
#include <gtest/gtest.h>

#include "engine/commerce/app_ops_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

using BetaGroupsDemo = DemoAppOps;

// All rows post to the same app and nothing is cleared between them, so the count at the end also
// shows that the four refused rows stored nothing.
TEST_F(BetaGroupsDemo, CreationRules) {
  // The members type, link, limit and feedback are read for 200 rows alone; refused rows just fill
  // them in.
  struct Case {
    const char* body;
    int status;
    const char* type;
    bool link;
    int64_t limit;
    bool feedback;
    // Compared for refused rows. Empty means the status alone is checked, as for the limit sent as
    // a string instead of a number.
    const char* message;
  } cases[] = {
      {R"({"name":" QA ","type":"internal","public_link_enabled":true,"public_link_limit":50})", 200, "INTERNAL",
       false, 0, true, ""},
      {R"({"name":"Public","public_link_enabled":true,"public_link_limit":100,"feedback_enabled":false})", 200,
       "EXTERNAL", true, 100, false, ""},
      {R"({"name":"Closed","type":"External","public_link_limit":7})", 200, "EXTERNAL", false, 7, true, ""},
      {R"({"name":"x","type":" external"})", 400, "", false, 0, false, "type must be INTERNAL or EXTERNAL"},
      {R"({"name":"x","type":"public"})", 400, "", false, 0, false, "type must be INTERNAL or EXTERNAL"},
      {R"({"name":"  "})", 400, "", false, 0, false, "name is required"},
      {R"({"name":"x","public_link_limit":"10"})", 400, "", false, 0, false, ""},
  };
  // What the rows pin down: an internal group drops its public link settings (enabled with limit
  // 50 comes back as false and 0), while an external one keeps a limit of 7 even with the link
  // off. The type matches in any letter case but is not trimmed, so " external" is refused
  // although the name " QA " is accepted.
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/apps/100/beta-groups", c.body);
    ASSERT_EQ(rep.status, c.status) << c.body << rep.body;
    if (c.status != 200) {
      if (*c.message) {
        EXPECT_EQ(rep.message(), c.message);
      }
      continue;
    }
    auto g = rep.data();
    std::string id = g["id"].stringOr("");
    EXPECT_TRUE(base::HasPrefix(id, "beta_")) << id;
    // Five characters of "beta_" plus eight more, as in beta_1234abcd.
    EXPECT_EQ(id.size(), 13u);
    EXPECT_EQ(g["type"].stringOr(""), c.type) << c.body;
    // The fallback is the opposite of the expected value, so a missing or non-boolean member fails
    // the check instead of passing by default.
    EXPECT_EQ(g["public_link_enabled"].boolOr(!c.link), c.link) << c.body;
    EXPECT_EQ(g["public_link_limit"].numberOr(0), c.limit) << c.body;
    EXPECT_EQ(g["feedback_enabled"].boolOr(!c.feedback), c.feedback) << c.body;
    EXPECT_EQ(json::Write(g["testers"]).value_or(""), "[]");
    // The "?" fallback tells a missing member from the empty string that a group without a link
    // must carry.
    std::string link = g["public_link"].stringOr("?");
    // substr(5) cuts off "beta_", so a group beta_1234abcd gets a link ending in 1234abcd.
    EXPECT_EQ(link, c.link ? "https://testflight.apple.com/join/" + id.substr(5) : std::string()) << c.body;
  }
  auto st = ts.snapshot();
  // Fatal on purpose: the next line indexes the vector, which must not be empty.
  ASSERT_EQ(st.BetaGroups.size(), 3u);
  EXPECT_EQ(st.BetaGroups[0].Name, "QA") << "trimmed";
  EXPECT_EQ(h.send("POST", "/api/account/apps/nope/beta-groups", R"({"name":"x"})").status, 404);
}

// Takes one group through its whole life. The steps build on each other: the tester id from the
// first add is used for the repeat and the removal, and the tester count depends on all the adds
// before it.
TEST_F(BetaGroupsDemo, TestersDistributionAndDeletion) {
  auto g = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Friends"})").data();
  std::string base = "/api/account/apps/100/beta-groups/" + g["id"].stringOr("");

  // The address is trimmed but keeps its letter case, whereas the first name keeps even its
  // leading space.
  auto t = h.send("POST", base + "/testers", R"({"email":" Ann@Example.com ","first_name":" Ann"})");
  ASSERT_EQ(t.status, 200) << t.body;
  std::string tid = t.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(tid, "tester_"));
  EXPECT_EQ(t.data()["email"].stringOr(""), "Ann@Example.com");
  EXPECT_EQ(t.data()["first_name"].stringOr(""), " Ann") << "names are kept as given";
  EXPECT_EQ(t.data()["state"].stringOr(""), "INVITED");
  // A repeated add succeeds and answers the stored record; the new first name "Other" is ignored
  // rather than written over the old one.
  auto again = h.send("POST", base + "/testers", R"({"email":"ann@example.COM","first_name":"Other"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["id"].stringOr(""), tid) << "the same address in other letter case is the same tester";
  EXPECT_EQ(again.data()["first_name"].stringOr(""), " Ann");

  for (const char* bad : {R"({"email":"   "})", R"({"email":"ann.example.com"})", R"({})"}) {
    auto rep = h.send("POST", base + "/testers", bad);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_EQ(rep.message(), "valid email is required");
  }
  EXPECT_EQ(h.send("POST", base + "/testers", R"({"email":"x@"})").status, 200) << "nothing after @ passes";
  // Ann and "x@": the repeated add and the three refused ones left no record.
  EXPECT_EQ(ts.snapshot().BetaGroups[0].Testers.size(), 2u);

  // The second pass sends the same build again and must give the same one-element list, so
  // distributing is repeatable without duplicates. The id is trimmed before it is stored.
  for (int i = 0; i < 2; ++i) {
    auto rep = h.send("POST", base + "/distribute", R"({"build_id":" build_42 "})");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(json::Write(rep.data()["distributed_build_ids"]).value_or(""), R"(["build_42"])");
  }
  EXPECT_EQ(h.send("POST", base + "/distribute", R"({"build_id":" "})").message(), "build_id is required");
  EXPECT_EQ(h.send("POST", "/api/account/apps/100/beta-groups/beta_none/distribute", R"({"build_id":"b"})").message(),
            "beta group not found");

  auto missing = h.call("DELETE", base + "/testers/tester_nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "tester not found");
  auto del = h.call("DELETE", base + "/testers/" + tid);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data()["deleted"].stringOr(""), tid);

  // The group still holds the "x@" tester here; a group need not be emptied before it is deleted.
  auto gdel = h.call("DELETE", base);
  ASSERT_EQ(gdel.status, 200);
  EXPECT_EQ(gdel.data()["deleted"].stringOr(""), g["id"].stringOr(""));
  // In demo mode a second deletion is a 404, since the store is the one place the group could be.
  auto gone = h.call("DELETE", base);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message(), "beta group not found");
  EXPECT_TRUE(ts.snapshot().BetaGroups.empty());
  EXPECT_EQ(json::Write(h.get("/api/account/apps/100/beta-groups").data()).value_or(""), "[]");
}

// Live mode with the fake's answers scripted per route, so a test decides exactly what App Store
// Connect returns, odd values included.
class BetaGroupsLive : public LiveAppOps {
 protected:
  // The lambda copies both lists because it runs later, when the engine calls, and by then the
  // parameters are gone. It ignores the request and gives the same answer whatever the query, so a
  // test that cares about the filter must look at the recorded request.
  void listGroups(std::vector<std::string> groups, std::vector<std::string> included) {
    asc.On("GET", "/v1/betaGroups", [=](const RecordedRequest&) { return ascList(groups, included); });
  }
};

// Starts with one group of app 100 and one of app 200. The refresh drops the first, which App
// Store Connect does not list, keeps the second and appends the two listed groups: 1 + 2 = 3.
TEST_F(BetaGroupsLive, RefreshReplacesTheAppsGroupsWhole) {
  // Mutate hands back the error its callback returns or meets while saving; an empty base::Error
  // means success, hence ASSERT_FALSE.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    model::BetaGroup local;
    local.ID = "beta_1234abcd";
    local.AppID = "100";
    local.Name = "made in demo";
    model::BetaGroup other;
    other.ID = "g-other";
    other.AppID = "200";
    st.BetaGroups = {local, other};
    return base::Error();
  }));
  // The input is irregular on purpose. g1 names t2 before t1 and a tester that is not among the
  // included ones; g2 has a blank name, a fractional limit, a date that is no date and no testers.
  // The checks below take these up one by one.
  listGroups({ascResource("betaGroups", "g1",
                          R"({"name":"Internal","isInternalGroup":true,"publicLinkEnabled":false,
                              "feedbackEnabled":true,"createdDate":"2026-11-02T10:15:30.000+0000"})",
                          {{"betaTesters", "betaTesters/t2,t1,t-missing"}, {"builds", "builds/b7,"}}),
              ascResource("betaGroups", "g2",
                          R"({"name":"  ","isInternalGroup":false,"publicLinkEnabled":true,
                              "publicLink":"https://join.example/abc","publicLinkLimit":25.9,
                              "createdDate":"last Tuesday"})",
                          {{"betaTesters", "betaTesters/"}}, true)},
             {ascResource("betaTesters", "t1", R"({"email":"a@example.com","firstName":"A","state":"ACCEPTED"})"),
              ascResource("betaTesters", "t2", R"({"email":"b@example.com","lastName":null,"state":" "})"),
              ascResource("builds", "b7", R"({"version":"7"})")});
  auto rep = h.get("/api/account/apps/100/beta-groups");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto reqs = asc.Requests("GET", "/v1/betaGroups");
  ASSERT_EQ(reqs.size(), 1u);
  // The scripted answer does not depend on the query, so this is what proves that the engine asked
  // for app 100's groups alone.
  EXPECT_TRUE(base::Contains(reqs[0].query, "filter[app]=100")) << reqs[0].query;

  auto st = ts.snapshot();
  ASSERT_EQ(st.BetaGroups.size(), 3u);
  EXPECT_EQ(st.BetaGroups[0].ID, "g-other") << "other apps' groups keep their place";
  const auto& g1 = st.BetaGroups[1];
  EXPECT_EQ(g1.Type, "INTERNAL");
  EXPECT_TRUE(g1.FeedbackEnabled);
  EXPECT_EQ(g1.DistributedBuildIDs, std::vector<std::string>{"b7"});
  ASSERT_EQ(g1.Testers.size(), 2u) << "a tester missing from the included ones is skipped";
  EXPECT_EQ(g1.Testers[0].ID, "t2") << "relationship order";
  // t2 came with a state of one space; a blank state reads as INVITED.
  EXPECT_EQ(g1.Testers[0].State, "INVITED");
  EXPECT_EQ(g1.Testers[1].State, "ACCEPTED");
  // The tester resource carries no date, and the time of the refresh must not be put in its place.
  EXPECT_TRUE(g1.Testers[1].AddedAt.IsZero());
  // The source has milliseconds and an offset without a colon (+0000); it is stored as the same
  // moment and formatted in whole seconds with Z.
  EXPECT_EQ(g1.CreatedAt.Format(), "2026-11-02T10:15:30Z");
  const auto& g2 = st.BetaGroups[2];
  EXPECT_EQ(g2.Name, "g2") << "a blank name reads as the id";
  EXPECT_EQ(g2.Type, "EXTERNAL");
  // 25.9 is cut to 25, not rounded to 26.
  EXPECT_EQ(g2.PublicLinkLimit, 25);
  EXPECT_EQ(g2.PublicLink, "https://join.example/abc");
  EXPECT_TRUE(g2.CreatedAt.IsZero()) << "a date that does not parse reads as the zero time";
  EXPECT_EQ(json::Write(item(rep.data(), 1)["testers"]).value_or(""), "[]");
  // The first read refreshed the groups; the repeat is answered from the cache.
  EXPECT_EQ(h.get("/api/account/apps/100/beta-groups").header.Get("X-Cache"), "HIT");
}

// Follows one group through creation, a tester, a build, the tester's removal and deletion,
// checking at each write what was sent. The ids the fake hands out, g-new and t-new, must become
// the local ids, since the later paths are built from them.
TEST_F(BetaGroupsLive, ChangesGoToAppStoreConnectFirst) {
  // The answer holds just an id and a link, so the link in the reply can come from nowhere but
  // here.
  asc.On("POST", "/v1/betaGroups", [](const RecordedRequest&) {
    return ascSingle(ascResource("betaGroups", "g-new", R"({"publicLink":"https://join.example/xyz"})"), 201);
  });
  asc.On("POST", "/v1/betaTesters",
         [](const RecordedRequest&) { return ascSingle(ascResource("betaTesters", "t-new"), 201); });
  // The look-ups by name and by address before each creation.
  asc.On("GET", "/v1/betaGroups", [](const RecordedRequest&) { return ascList({}); });
  asc.On("GET", "/v1/betaGroups/g-new/betaTesters", [](const RecordedRequest&) { return ascList({}); });
  asc.On("POST", "/v1/betaGroups/g-new/relationships/builds", [](const RecordedRequest&) { return FakeReply::Status(204); });
  asc.On("DELETE", "/v1/betaGroups/g-new/relationships/betaTesters",
         [](const RecordedRequest&) { return FakeReply::Status(204); });
  // Answers as if the group had been deleted elsewhere; the engine must take this as the deletion
  // being done.
  asc.On("DELETE", "/v1/betaGroups/g-new", [](const RecordedRequest&) { return ascNotFound(); });

  auto g = h.send("POST", "/api/account/apps/100/beta-groups",
                  R"({"name":"Beta","public_link_enabled":true,"public_link_limit":20})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.data()["id"].stringOr(""), "g-new");
  EXPECT_EQ(g.data()["public_link"].stringOr(""), "https://join.example/xyz");
  auto body = sentBody(asc, "POST", "/v1/betaGroups");
  // Compared as text, so the order of members counts too. The request said nothing about type or
  // feedback: they go out as external and enabled. A limit of 20 goes out together with
  // publicLinkLimitEnabled.
  EXPECT_EQ(json::Write(body["data"]["attributes"]).value_or(""),
            R"({"feedbackEnabled":true,"isInternalGroup":false,"name":"Beta","publicLinkEnabled":true,)"
            R"("publicLinkLimit":20,"publicLinkLimitEnabled":true})");
  EXPECT_EQ(body["data"]["relationships"]["app"]["data"]["id"].stringOr(""), "100");

  std::string base = "/api/account/apps/100/beta-groups/g-new";
  auto t = h.send("POST", base + "/testers", R"({"email":"c@example.com","first_name":" Cy ","last_name":""})");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.data()["id"].stringOr(""), "t-new");
  auto tb = sentBody(asc, "POST", "/v1/betaTesters");
  // Names sent to App Store Connect are trimmed (" Cy " becomes "Cy"), and an empty last name is
  // left out instead of being sent as "".
  EXPECT_EQ(json::Write(tb["data"]["attributes"]).value_or(""), R"({"email":"c@example.com","firstName":"Cy"})");
  // The creation itself names the group, so no second request is needed to link the tester to it.
  EXPECT_EQ(item(tb["data"]["relationships"]["betaGroups"]["data"], 0)["id"].stringOr(""), "g-new");

  ASSERT_EQ(h.send("POST", base + "/distribute", R"({"build_id":"b9"})").status, 200);
  EXPECT_EQ(item(sentBody(asc, "POST", "/v1/betaGroups/g-new/relationships/builds")["data"], 0)["id"].stringOr(""), "b9");
  ASSERT_EQ(h.call("DELETE", base + "/testers/t-new").status, 200);
  // The removal deletes the link between group and tester, named in the body of the DELETE; the
  // tester's own resource is not deleted.
  EXPECT_EQ(item(sentBody(asc, "DELETE", "/v1/betaGroups/g-new/relationships/betaTesters")["data"], 0)["id"].stringOr(""),
            "t-new");
  auto del = h.call("DELETE", base);
  EXPECT_EQ(del.status, 200) << "already gone at Apple: the local record still goes";
  EXPECT_TRUE(ts.snapshot().BetaGroups.empty());
}

// Groups with a beta_ id and testers with a tester_ id were made locally and are unknown to App
// Store Connect. In live mode such a group can still be changed and deleted, but in the store
// alone.
TEST_F(BetaGroupsLive, LocalIDsAreNeverSent) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    model::BetaGroup g;
    g.ID = "beta_0000aaaa";
    g.AppID = "100";
    model::BetaTester t;
    t.ID = "tester_1111bbbb";
    t.Email = "d@example.com";
    g.Testers = {t};
    st.BetaGroups = {g};
    return base::Error();
  }));
  std::string base = "/api/account/apps/100/beta-groups/beta_0000aaaa";
  EXPECT_EQ(h.send("POST", base + "/testers", R"({"email":"e@example.com"})").status, 200);
  EXPECT_EQ(h.send("POST", base + "/distribute", R"({"build_id":"b1"})").status, 200);
  EXPECT_EQ(h.call("DELETE", base + "/testers/tester_1111bbbb").status, 200);
  EXPECT_EQ(h.call("DELETE", base).status, 200);
  EXPECT_TRUE(asc.Requests().empty());
}

TEST_F(BetaGroupsLive, AppleFailuresChangeNothing) {
  // method and path name the App Store Connect write that is made to fail; call, target and body
  // are the request to the engine that leads to it. The message is checked by its prefix, as more
  // text may follow.
  struct Case {
    const char* method;
    const char* path;
    const char* call;
    const char* target;
    const char* body;
    const char* prefix;
  } cases[] = {
      {"POST", "/v1/betaGroups", "POST", "/api/account/apps/100/beta-groups", R"({"name":"n"})",
       "App Store Connect 创建 TestFlight 组失败："},
      {"POST", "/v1/betaTesters", "POST", "/api/account/apps/100/beta-groups/g1/testers", R"({"email":"new@b"})",
       "App Store Connect 添加测试员失败："},
      {"POST", "/v1/betaGroups/g1/relationships/builds", "POST", "/api/account/apps/100/beta-groups/g1/distribute",
       R"({"build_id":"b1"})", "App Store Connect 分发构建到测试组失败："},
      {"DELETE", "/v1/betaGroups/g1/relationships/betaTesters", "DELETE",
       "/api/account/apps/100/beta-groups/g1/testers/t1", "", "App Store Connect 移除测试员失败："},
      {"DELETE", "/v1/betaGroups/g1", "DELETE", "/api/account/apps/100/beta-groups/g1", "",
       "App Store Connect 删除 TestFlight 组失败："},
  };
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    model::BetaGroup g;
    g.ID = "g1";
    g.AppID = "100";
    g.Testers = {model::BetaTester{.ID = "t1", .Email = "a@b"}};
    st.BetaGroups = {g};
    return base::Error();
  }));
  // App Store Connect has the group and its tester: only the write fails.
  asc.EnableState();
  // The fake must agree with the store about g1 and t1. Otherwise a look-up before the write could
  // change the outcome, and the row would not test the failing write.
  asc.Put("betaGroups", "g1", json::Object{{"name", "g"}}, json::Object{{"app", fakes::FakeASC::To("apps", "100")}});
  asc.Put("betaTesters", "t1", json::Object{{"email", "a@b"}},
          json::Object{{"betaGroups", fakes::FakeASC::ToMany("betaGroups", {"g1"})}});
  auto before = ts.snapshot().BetaGroups;
  // The rows share one state, and each relies on the one before having changed nothing: the tester
  // removal still needs t1, and the group deletion still needs g1.
  for (const auto& c : cases) {
    asc.Fail(c.method, c.path, 422, fakes::FakeASC::ErrorBody(422, "ENTITY_ERROR", "not allowed"));
    // An empty body marks a request sent without body and content type.
    auto rep = *c.body ? h.send(c.call, c.target, c.body) : h.call(c.call, c.target);
    EXPECT_EQ(rep.status, 502) << c.path << rep.body;
    EXPECT_TRUE(base::HasPrefix(rep.message(), c.prefix)) << rep.message();
  }
  EXPECT_EQ(ts.snapshot().BetaGroups, before);
  // A failed refresh is held to the same rule: the stored groups stay, and the 500 from App Store
  // Connect reaches the caller as a 502.
  asc.Fail("GET", "/v1/betaGroups", 500);
  auto rep = h.get("/api/account/apps/100/beta-groups");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 同步 TestFlight 组失败：")) << rep.message();
  EXPECT_EQ(ts.snapshot().BetaGroups, before);
}

// Against the stateful fake: group "g1" of app 100 on App Store Connect
// and in the store.
class BetaGroupsAtFake : public LiveBusiness {
 protected:
  BetaGroupsAtFake() {
    asc.Put("betaGroups", "g1", json::Object{{"name", "Friends"}, {"isInternalGroup", false}},
            json::Object{{"app", fakes::FakeASC::To("apps", "100")}});
    // EXPECT rather than ASSERT, because googletest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_FALSE(ts->Mutate([](store::State& st) {
      st.BetaGroups = {model::BetaGroup{.ID = "g1", .AppID = "100", .Name = "Friends", .Type = "EXTERNAL"}};
      return base::Error();
    }));
  }
};

// Six threads add the same address in six spellings, one with spaces around it. The look-up and
// the creation must act as one step per address: if two requests both looked before either had
// created, two POSTs would go out.
TEST_F(BetaGroupsAtFake, ParallelAddsOfOneAddressMakeOneTester) {
  const char* spellings[] = {"Ann@Example.com", "ann@example.com", "ANN@EXAMPLE.COM",
                             " ann@Example.COM ", "aNN@example.com", "Ann@example.Com"};
  // Slows the creation down so that the other requests arrive while it is under way.
  asc.Delay("POST", "/v1/betaTesters", std::chrono::milliseconds(5), std::chrono::milliseconds(30), 3);
  // Sized beforehand, so each thread writes its own element and no lock is needed; the results are
  // read after together has joined the threads.
  std::vector<Reply> got(6);
  together(6, [&](int i) {
    got[i] = h.send("POST", "/api/account/apps/100/beta-groups/g1/testers",
                    fmt::format(R"({{"email":"{}","first_name":"Ann"}})", spellings[i]));
  });
  auto made = asc.All("betaTesters");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/betaTesters"), 1u);
  for (const auto& rep : got) {
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(rep.data()["id"].stringOr(""), made[0].id);
  }
  auto testers = ts.snapshot().BetaGroups.at(0).Testers;
  ASSERT_EQ(testers.size(), 1u);
  EXPECT_EQ(testers[0].ID, made[0].id);

  // A re-add in any letter case finds the tester at App Store Connect and
  // answers the stored one: no second creation (App Store Connect would
  // refuse the duplicate), nothing stored anew.
  asc.ClearRequests();
  std::string before = stateFile(ts);
  auto again = h.send("POST", "/api/account/apps/100/beta-groups/g1/testers", R"({"email":"ANN@example.com"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["id"].stringOr(""), made[0].id);
  EXPECT_EQ(asc.Count("POST", "/v1/betaTesters"), 0u);
  EXPECT_EQ(stateFile(ts), before);
}

// In live mode, build ids starting with upload_ or build_ are refused with 409, while demo mode
// takes build_42. The spaces around the id in the body show that it is trimmed before the check.
TEST_F(BetaGroupsAtFake, PlaceholderBuildsAndUnknownGroupsAreRefusedBeforeAnyRequest) {
  std::string before = stateFile(ts);
  for (const char* build : {"upload_1234abcd", "build_00aa11bb"}) {
    auto rep = h.send("POST", "/api/account/apps/100/beta-groups/g1/distribute",
                      fmt::format(R"({{"build_id":" {} "}})", build));
    EXPECT_EQ(rep.status, 409) << build;
    EXPECT_TRUE(base::Contains(rep.message(), build)) << rep.message();
  }
  auto none = h.send("POST", "/api/account/apps/100/beta-groups/g-other/distribute", R"({"build_id":"b1"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "beta group not found");
  auto noGroup = h.send("POST", "/api/account/apps/100/beta-groups/g-other/testers", R"({"email":"b@example.com"})");
  EXPECT_EQ(noGroup.status, 404);
  EXPECT_EQ(noGroup.message(), "beta group not found");
  // Must come before the successful distribution below, which does send requests.
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);

  asc.Put("builds", "b-77", json::Object{{"version", "45"}}, json::Object{{"app", fakes::FakeASC::To("apps", "100")}});
  auto ok = h.send("POST", "/api/account/apps/100/beta-groups/g1/distribute", R"({"build_id":"b-77"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Looks at the fake's own record of g1: the build has to be linked there as well as listed in
  // the store.
  auto linked = asc.Find("betaGroups", "g1")->relationships["builds"];
  EXPECT_EQ(json::Write(linked).value_or(""), R"({"data":[{"id":"b-77","type":"builds"}]})");
  EXPECT_EQ(ts.snapshot().BetaGroups.at(0).DistributedBuildIDs, std::vector<std::string>{"b-77"});
}

// Group g2 belongs to app 200: no path under app 100 may reach it, and
// nothing is sent for it.
TEST_F(BetaGroupsAtFake, IdsOfAnotherAppAreRefusedBeforeAnyRequest) {
  // App 200 is stored along with its group g2 and tester t9, so every id used below exists and a
  // refusal can come from nothing but the mismatch with app 100 or group g1.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    model::App other;
    other.ID = "200";
    other.BundleID = "com.example.other";
    st.Apps.push_back(other);
    st.BetaGroups.push_back(model::BetaGroup{.ID = "g2", .AppID = "200", .Name = "Theirs", .Type = "EXTERNAL",
                                             .Testers = {model::BetaTester{.ID = "t9", .Email = "x@example.com"}}});
    return base::Error();
  }));
  std::string before = stateFile(ts);
  // For a tester removal the answer is "tester not found" even when it is the group that belongs
  // to another app. The third call uses app 100's own group g1 with a tester of g2, so the tester
  // is checked against the group and not just looked up by id.
  expectRefused(h, {
                       {"DELETE", "/api/account/apps/100/beta-groups/g2", "", 404, "beta group not found"},
                       {"DELETE", "/api/account/apps/100/beta-groups/g2/testers/t9", "", 404, "tester not found"},
                       {"DELETE", "/api/account/apps/100/beta-groups/g1/testers/t9", "", 404, "tester not found"},
                       {"POST", "/api/account/apps/100/beta-groups/g2/testers", R"({"email":"y@example.com"})", 404,
                        "beta group not found"},
                       {"POST", "/api/account/apps/100/beta-groups/g2/distribute", R"({"build_id":"b1"})", 404,
                        "beta group not found"},
                   });
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);
}

// A retried create finds what the first one made (its reply lost) or what
// a colleague made on the website, and stores exactly one.
TEST_F(BetaGroupsAtFake, CreatesConvergeOnWhatAppStoreConnectHolds) {
  // The fake makes the group but its answer to the first POST never arrives.
  asc.InjectFault("POST", "/v1/betaGroups", 1, fakes::FakeASC::Fault::Lost());
  auto first = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Nightly"})");
  ASSERT_EQ(first.status, 200) << "the look-up after the lost reply settles it: " << first.body;
  // The name is what identifies the group: the same name gives the same id, and the POST count
  // stays at one for both calls.
  auto again = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Nightly"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["id"].stringOr(""), first.data()["id"].stringOr(""));
  EXPECT_EQ(asc.Count("POST", "/v1/betaGroups"), 1u);
  auto st = ts.snapshot();
  EXPECT_EQ(std::count_if(st.BetaGroups.begin(), st.BetaGroups.end(),
                          [](const model::BetaGroup& g) { return g.Name == "Nightly"; }),
            1);

  // A tester made on the website: adopted, not sent again.
  std::string made = asc.Put("betaTesters", "", json::Object{{"email", "Web@Example.com"}},
                             json::Object{{"betaGroups", fakes::FakeASC::ToMany("betaGroups", {"g1"})}});
  asc.ClearRequests();
  auto t = h.send("POST", "/api/account/apps/100/beta-groups/g1/testers", R"({"email":"web@example.com"})");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.data()["id"].stringOr(""), made);
  EXPECT_EQ(asc.Count("POST", "/v1/betaTesters"), 0u);
}

// An unknown outcome that the look-up cannot settle says so.
TEST_F(BetaGroupsAtFake, AnUnsettledOutcomeIsReportedAsUnknown) {
  // Two faults together: the creation takes effect but its reply is lost, and the read that would
  // have settled the matter fails.
  asc.InjectFault("POST", "/v1/betaTesters", 1, fakes::FakeASC::Fault::Lost());
  // The group's testers are read before the account is asked, then by the
  // creation's own look-up, and once more after the lost reply: that one fails.
  asc.InjectFault("GET", "/v1/betaGroups/g1/betaTesters", 3, fakes::FakeASC::Fault::Answer(503));
  auto rep = h.send("POST", "/api/account/apps/100/beta-groups/g1/testers", R"({"email":"lost@example.com"})");
  EXPECT_EQ(rep.status, 502) << rep.body;
  // Tells the caller that the tester may or may not have been made, which a plain failure would
  // not.
  EXPECT_EQ(rep.json()["outcome"].stringOr(""), "unknown") << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 添加测试员失败：")) << rep.message();
  // Both faults are used up by now, so this look-up succeeds and finds the tester.
  auto retry = h.send("POST", "/api/account/apps/100/beta-groups/g1/testers", R"({"email":"lost@example.com"})");
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(asc.Count("POST", "/v1/betaTesters"), 1u) << "the retry adopts the tester the lost reply made";
}

// The group is made at App Store Connect, but the store cannot save it. The reply must say what
// was already done there without showing the local path that a file error may contain.
TEST_F(BetaGroupsAtFake, AFailedSaveAnswers500WithoutThePathOfTheDataFolder) {
  ts.breakSaves(true);
  auto rep = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Unsaved"})");
  // Saves must work again before the retry further down, which has to store the group.
  ts.breakSaves(false);
  EXPECT_EQ(rep.status, 500) << rep.body;
  EXPECT_EQ(rep.message().find(ts.dir()), std::string::npos) << rep.message();
  // The group App Store Connect made is named, and a retry stores it.
  auto made = asc.All("betaGroups");
  // The fixture's g1 and the new group, which comes second.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(json::Write(rep.json()["done"]).value_or(""), R"(["created beta group )" + made[1].id + R"("])");
  auto retry = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Unsaved"})");
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(retry.data()["id"].stringOr(""), made[1].id);
  // Counts both calls: the retry found the group by its name and stored it without a second POST.
  EXPECT_EQ(asc.Count("POST", "/v1/betaGroups"), 1u);
}

}  // namespace
}  // namespace vellumar::engine
