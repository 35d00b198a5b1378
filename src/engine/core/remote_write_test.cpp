/*
 * Checks how failed App Store Connect calls and failed saves become HTTP replies, and how a create
 * with a lost or late answer is settled, using a fake App Store Connect. The first two tests hand
 * errors straight to the reply writers and read the recorded JSON. The kit tests connect a
 * remoteWrite, run createOnce with a look-up and a create request, then compare the POSTs the fake
 * received with the groups it holds. Rows of a table share one fixture, so each round resets what
 * the previous one left before it acts. The last test goes through the engine's HTTP routes
 * instead.
 */
#include "engine/core/remote_write.h"

#include <gtest/gtest.h>

#include "engine/commerce/app_ops_testutil.h"
#include "net/http.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

json::Value bodyOf(const net::ResponseRecorder& rec) {
  auto v = json::Parse(rec.BodyText());
  return v.ok() ? *v : json::Value();
}

// App Store Connect's facts travel beside the 502's message, and only the ones
// known: an error of our own keeps the old shape.
TEST(ErrorFacts, AppleRefusalsCarryStatusCodeRetryAfterAndOutcome) {
  // The third value comes out as retry_after. The 409 row below has an empty code and -1 here, and
  // its reply carries neither apple_code nor retry_after, only apple_status.
  apple::ASCError limited{429, "RATE_LIMIT_EXCEEDED", 12};
  struct Case {
    const char* name;
    base::Error err;
    std::vector<std::string> done;
    std::string want;  // the members beside code, error and message
  } cases[] = {
      {"rate limited", base::Error::WithPayload("asc POST /v1/x: HTTP 429: {}", {}, limited), {},
       R"({"apple_code":"RATE_LIMIT_EXCEEDED","apple_status":429,"retry_after":12})"},
      {"conflict, part done", base::Error::WithPayload("asc POST /v1/x: HTTP 409: {}", {}, apple::ASCError{409, "", -1}),
       {"created beta group 7"}, R"({"apple_status":409,"done":["created beta group 7"]})"},
      {"sent, no reply", base::Wrapf("asc: {}", base::Error::Wrap("POST x: Empty reply", net::ErrOutcomeUnknown)), {},
       R"({"outcome":"unknown"})"},
      {"deadline after sending", base::Error::WithPayload("ctx", base::ErrDeadlineExceeded, net::OutcomeUnknown{}), {},
       R"({"outcome":"unknown"})"},
      {"settled as not applied",
       settledNotApplied(base::Error::Wrap("POST x: reset", net::ErrOutcomeUnknown)), {}, R"({})"},
      {"our own", base::Error::New("bad key"), {}, R"({})"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder rec;
    writeAppleErrWithLogs(rec, "前缀：", c.err, {}, c.done);
    EXPECT_EQ(rec.Code(), 502) << c.name;
    auto v = bodyOf(rec);
    EXPECT_EQ(v["message"].stringOr(""), "前缀：" + c.err.message()) << c.name;
    EXPECT_EQ(v["code"].stringOr(""), "UPSTREAM_ERROR") << "the status and the words decide the code, as before";
    // A copy, so that the members every reply shares can be erased and the remainder compared as a
    // whole. A fact that should not be there then fails the test just as a missing one does.
    json::Object rest = *v.asObject();
    for (const char* k : {"code", "error", "message"}) rest.erase(k);
    // The comparison is of text, so the order of the members counts as well: apple_code,
    // apple_status, retry_after.
    EXPECT_EQ(json::Write(json::Value(rest)).value_or(""), c.want) << c.name;
  }
}

class MutateErrors : public LiveAppOps {};

// One mapping for every handler: a refusal keeps its status, a failed save
// is 500 without the data folder's path (the log keeps the whole text).
TEST_F(MutateErrors, RefusalsNotFoundAndFailedSavesAreToldApart) {
  struct Case {
    const char* name;
    std::function<base::Error(store::State&)> fn;
    bool breakSave;
    int status;
    // Left empty when the exact text is not compared; the failed save is checked by parts of its
    // message instead.
    std::string message;
  } cases[] = {
      {"not found", [](store::State&) { return errNotFound; }, false, 404, "beta group not found"},
      {"wrapped not found", [](store::State&) { return base::Wrapf("find: {}", errNotFound); }, false, 404,
       "beta group not found"},
      {"refused", [](store::State&) { return refuse(409, "version exists"); }, false, 409, "version exists"},
      {"save fails",
       [](store::State& st) {
         // The callback changes the state and then reports success, so the error of this row can
         // come only from the save. The count of apps after the loop shows whether the cleared
         // list was kept.
         st.Apps.clear();
         return base::Error();
       },
       true, 500, ""},
  };
  for (const auto& c : cases) {
    ts.breakSaves(c.breakSave);
    net::ResponseRecorder rec;
    base::Error err = ts->Mutate(c.fn);
    ASSERT_TRUE(err) << c.name;
    // The same fallback text and list of finished steps go in for every row. Only the two
    // not-found rows answer with the fallback, the wrapped one included, while the list must come
    // back under "done" whatever the status.
    writeMutateErr(*h.eng, rec, err, "beta group not found", {"created beta group 7"});
    ts.breakSaves(false);
    EXPECT_EQ(rec.Code(), c.status) << c.name;
    auto v = bodyOf(rec);
    std::string msg = v["message"].stringOr("");
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message) << c.name;
    }
    EXPECT_EQ(msg.find(ts.dir()), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(json::Write(v["done"]).value_or(""), R"(["created beta group 7"])") << c.name;
    if (c.breakSave) {
      // Only the folder is cut from the reply: the name of the file that could not be written
      // remains, so the user still learns what failed.
      EXPECT_NE(msg.find("state.json.tmp"), std::string::npos) << "the reason stays: " << msg;
      auto logs = h.eng->logsCopy();
      ASSERT_FALSE(logs.empty());
      EXPECT_NE(logs.back().Message.find(ts.dir()), std::string::npos) << "the log keeps the whole text";
    }
  }
  // The app that the failing row cleared is still there, so a change whose save fails does not
  // stay in the live state.
  EXPECT_EQ(ts.snapshot().Apps.size(), 1u);
}

// The kit's settling of an unknown outcome, at the fake: what the look-up
// finds after a lost reply is adopted, what it does not find is reported as
// not applied, and a found object is never created again.
class KitAtFake : public LiveBusiness {
 protected:
  struct probe {
    int finds = 0;
  };
  base::Result<std::string> run(remoteWrite& kit, probe& p, bool* created) {
    return kit.createOnce<std::string>(
        "thing:100",
        [&]() -> base::Result<std::optional<std::string>> {
          p.finds++;
          // Matches on the same name that the create below sends; if the two differed, a group
          // made before its reply was lost would not be found and adopted.
          for (const auto& g : asc.All("betaGroups"))
            if (g.attributes.count("name") && g.attributes.at("name").stringOr("") == "Kit") return std::optional(g.id);
          // An empty optional says the look-up worked and found nothing, which is what lets a
          // create go ahead or an unknown outcome be settled as not applied. A failed look-up
          // would be an error instead.
          return std::optional<std::string>();
        },
        apple::writes::CreateBetaGroup("100", "Kit", false, false, 0, true),
        [](const apple::ASCResource& made) { return made.ID; }, created);
  }
};

TEST_F(KitAtFake, CreateOnceAdoptsSettlesAndNeverCreatesTwice) {
  struct Case {
    const char* name;
    std::optional<FakeASC::Fault> fault;
    bool premade;
    bool ok;
    // Counts the POSTs that reached the fake, not the groups made: the refused row has one POST
    // and no group.
    int creates;
    // True also when the reply was lost but the group was made by this call; false when the group
    // was there beforehand.
    bool created;
    bool unknownLeft;
  } cases[] = {
      {"clean", std::nullopt, false, true, 1, true, false},
      {"already there", std::nullopt, true, true, 0, false, false},
      {"reply lost after it was made", FakeASC::Fault::Lost(), false, true, 1, true, false},
      {"reset before it was made", FakeASC::Fault::Reset(), false, false, 1, false, false},
      {"refused", FakeASC::Fault::Answer(500), false, false, 1, false, false},
  };
  for (const auto& c : cases) {
    for (const auto& g : asc.All("betaGroups")) asc.Remove("betaGroups", g.id);
    asc.ClearFaults();
    if (c.premade)
      asc.Put("betaGroups", "", json::Object{{"name", "Kit"}}, json::Object{{"app", FakeASC::To("apps", "100")}});
    if (c.fault) asc.InjectFault("POST", "/v1/betaGroups", 1, *c.fault);
    net::ResponseRecorder rec;
    net::Request req;
    remoteWrite kit(*h.eng, rec, req, "");
    ASSERT_TRUE(kit.connect()) << rec.BodyText();
    probe p;
    bool created = false;
    // Emptied after connect(), so the count covers only what createOnce sends.
    asc.ClearRequests();
    auto got = run(kit, p, &created);
    int creates = static_cast<int>(asc.Count("POST", "/v1/betaGroups"));
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? *got : got.error().message());
    EXPECT_EQ(creates, c.creates) << c.name;
    EXPECT_EQ(created, c.created) << c.name;
    size_t groups = asc.All("betaGroups").size();
    // Tells the two broken connections apart: both send one POST, but the lost reply leaves one
    // group and succeeds, while the reset leaves none and fails.
    EXPECT_EQ(groups, c.ok ? 1u : 0u) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(net::IsOutcomeUnknown(got.error()), c.unknownLeft) << c.name;
    } else {
      EXPECT_EQ(*got, asc.All("betaGroups").at(0).id) << c.name;
    }
  }
}

// Under adoptOnly: one object of the key that matches is adopted; one that
// does not, or two, are refused with 409 naming them and nothing is sent; a
// create App Store Connect finishes only after the client's limit stays
// unknown, and the retry takes the one it made as its own.
TEST_F(KitAtFake, CreateOnceAdoptsOnlyWhatMatches) {
  adoptOnly<apple::ASCResource> rule;
  rule.what = "a group named \"Kit\"";
  // A group made beforehand with isInternalGroup true has the right name but fails this test,
  // which gives the "one of another kind" row its conflict.
  rule.matches = [](const apple::ASCResource& g) { return !g.AttrBool("isInternalGroup").first; };
  rule.describe = [](const apple::ASCResource& g) { return "betaGroups " + g.ID; };
  // The lookup right after a timed-out create finds nothing yet (App Store
  // Connect still working on it).
  bool notYet = false;
  // Returns every group of the name, whether or not it matches the rule. Filtering here would hide
  // an internal "Kit" group, and createOnce would then make a second one instead of refusing.
  auto groups = [&]() -> base::Result<std::vector<apple::ASCResource>> {
    std::vector<apple::ASCResource> out;
    // The exchange resets the flag as it reads it, so exactly one look-up comes back empty and the
    // next sees the real groups.
    if (std::exchange(notYet, false)) return out;
    for (const auto& g : asc.All("betaGroups"))
      if (g.attributes.count("name") && g.attributes.at("name").stringOr("") == "Kit")
        out.push_back(apple::ASCResource{g.type, g.id, g.attributes, {}});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<bool> premade;  // internal flags of groups "Kit" made before
    std::optional<FakeASC::Fault> fault;
    bool ok, conflict, unknown;
    int creates;
  } cases[] = {
      {"none", {}, std::nullopt, true, false, false, 1},
      {"one that matches", {false}, std::nullopt, true, false, false, 0},
      {"one of another kind", {true}, std::nullopt, false, true, false, 0},
      {"two", {false, false}, std::nullopt, false, true, false, 0},
      {"made after the client's limit", {}, FakeASC::Fault::Stalled(), false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& g : asc.All("betaGroups")) asc.Remove("betaGroups", g.id);
    asc.ClearFaults();
    for (bool internal : c.premade)
      asc.Put("betaGroups", "", json::Object{{"name", "Kit"}, {"isInternalGroup", internal}},
              json::Object{{"app", FakeASC::To("apps", "100")}});
    h.eng->invalidateAllCaches();
    // The short limit makes the stalled create time out quickly; the other rows get a minute so
    // that time is never why they fail.
    h.eng->ASCTimeLimit = c.fault ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    if (c.fault) asc.InjectFault("POST", "/v1/betaGroups", 1, *c.fault);
    asc.ClearRequests();
    net::ResponseRecorder rec;
    net::Request req;
    bool created = false;
    {
      remoteWrite kit(*h.eng, rec, req, "");
      ASSERT_TRUE(kit.connect()) << rec.BodyText();
      int looked = 0;
      auto find = [&] {
        // The first look-up comes before the create, the second after it timed out. Blinding the
        // second leaves nothing to adopt while the create may still finish, so the outcome has to
        // stay unknown.
        if (++looked == 2 && c.unknown) notYet = true;
        return groups();
      };
      auto got = kit.createOnce("group:Kit", find, rule, apple::writes::CreateBetaGroup("100", "Kit", false, false, 0, true),
                                &created);
      EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? got->ID : got.error().message());
      EXPECT_EQ(static_cast<int>(asc.Count("POST", "/v1/betaGroups")), c.creates);
      if (!got.ok()) {
        EXPECT_EQ(isConflict(got.error()), c.conflict) << got.error().message();
        EXPECT_EQ(net::IsOutcomeUnknown(got.error()), c.unknown) << got.error().message();
        // With two groups of the name, both ids must appear, so the user can tell which objects
        // stand in the way.
        if (c.conflict)
          for (const auto& g : asc.All("betaGroups")) EXPECT_NE(got.error().message().find(g.id), std::string::npos);
        kit.fail(got.error());
        EXPECT_EQ(rec.Code(), c.conflict ? 409 : 502);
        EXPECT_EQ(bodyOf(rec)["outcome"].stringOr(""), c.unknown ? "unknown" : "");
      }
    }
    if (!c.unknown) continue;
    // App Store Connect made it meanwhile; the retry adopts it as made.
    ASSERT_EQ(asc.All("betaGroups").size(), 1u);
    h.eng->ASCTimeLimit = std::chrono::milliseconds(60000);
    net::ResponseRecorder again;
    // A new kit for the retry, under the same key as the first attempt. Its look-up is passed
    // without the counting wrapper, so it sees the group at once.
    remoteWrite kit(*h.eng, again, req, "");
    ASSERT_TRUE(kit.connect());
    auto got = kit.createOnce("group:Kit", groups, rule, apple::writes::CreateBetaGroup("100", "Kit", false, false, 0, true),
                              &created);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // True although this kit sends no POST: the group comes from the first attempt, unlike one
    // that was there before any attempt.
    EXPECT_TRUE(created);
    EXPECT_EQ(got->ID, asc.All("betaGroups").at(0).id);
    // The request log was not cleared between the attempts, so this one POST is the first
    // attempt's.
    EXPECT_EQ(asc.Count("POST", "/v1/betaGroups"), 1u);
  }
}

// While App Store Connect's Retry-After runs for the account, the engine's
// reads and writes answer the 429 at once and send nothing.
TEST_F(KitAtFake, RetryAfterHoldsTheAccountsRefreshes) {
  h.eng->invalidateAllCaches();
  asc.InjectFault("GET", "/v1/betaGroups", 1, FakeASC::Fault::Answer(429, 30));
  asc.ClearRequests();
  // The first read reaches the fake and gets the 429 with a wait of 30 seconds; the other nine ask
  // for a refresh too, yet are answered from the hold.
  for (int i = 0; i < 10; i++) {
    auto rep = h.get("/api/account/apps/100/beta-groups?refresh=1");
    EXPECT_EQ(rep.status, 502) << rep.body;
    EXPECT_EQ(rep.json()["apple_status"].numberOr(0), 429) << rep.body;
    // Only a positive wait is required, not exactly 30, as the remaining time may have counted
    // down.
    EXPECT_GT(rep.json()["retry_after"].numberOr(0), 0) << rep.body;
  }
  auto made = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Held"})");
  EXPECT_EQ(made.status, 502) << made.body;
  // Ten reads and one write were made by now, eleven calls in all, against a single request
  // upstream.
  EXPECT_EQ(asc.Requests().size(), 1u) << "one call, the one App Store Connect limited";
  // After the wait the same write goes out.
  h.eng->rateHolds.Clear();
  // Clearing the holds stands in for sitting out the 30 seconds. The same body is accepted now, so
  // the held write left nothing behind that blocks it.
  made = h.send("POST", "/api/account/apps/100/beta-groups", R"({"name":"Held"})");
  EXPECT_EQ(made.status, 200) << made.body;
}

}  // namespace
}  // namespace vellumar::engine
