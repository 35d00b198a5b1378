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
    json::Object rest = *v.asObject();
    for (const char* k : {"code", "error", "message"}) rest.erase(k);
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
    std::string message;
  } cases[] = {
      {"not found", [](store::State&) { return errNotFound; }, false, 404, "beta group not found"},
      {"wrapped not found", [](store::State&) { return base::Wrapf("find: {}", errNotFound); }, false, 404,
       "beta group not found"},
      {"refused", [](store::State&) { return refuse(409, "version exists"); }, false, 409, "version exists"},
      {"save fails",
       [](store::State& st) {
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
      EXPECT_NE(msg.find("state.json.tmp"), std::string::npos) << "the reason stays: " << msg;
      auto logs = h.eng->logsCopy();
      ASSERT_FALSE(logs.empty());
      EXPECT_NE(logs.back().Message.find(ts.dir()), std::string::npos) << "the log keeps the whole text";
    }
  }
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
          for (const auto& g : asc.All("betaGroups"))
            if (g.attributes.count("name") && g.attributes.at("name").stringOr("") == "Kit") return std::optional(g.id);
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
    int creates;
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
    asc.ClearRequests();
    auto got = run(kit, p, &created);
    int creates = static_cast<int>(asc.Count("POST", "/v1/betaGroups"));
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? *got : got.error().message());
    EXPECT_EQ(creates, c.creates) << c.name;
    EXPECT_EQ(created, c.created) << c.name;
    size_t groups = asc.All("betaGroups").size();
    EXPECT_EQ(groups, c.ok ? 1u : 0u) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(net::IsOutcomeUnknown(got.error()), c.unknownLeft) << c.name;
    } else {
      EXPECT_EQ(*got, asc.All("betaGroups").at(0).id) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellumar::engine
