/*
 * Exercises reading a build's beta notes, upserting one locale's note and submitting the build for
 * beta review, first on a demo engine and then on a live one wired to a fake App Store Connect.
 * The fixtures seed builds of app 100; the tests send HTTP requests through h and compare the
 * replies with the store snapshot and, in live mode, with what the fake recorded. State and fake
 * replies carry over from step to step inside a test, and a later On or Fail for the same path
 * takes over from the earlier one, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "engine/commerce/app_ops_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// Builds differ by id alone, and the id is what decides in live mode whether a build may be sent.
// Notes and review state stay empty, which the first demo read relies on.
model::Build storedBuild(std::string id) {
  model::Build b;
  b.ID = std::move(id);
  b.AppID = "100";
  b.Version = "1.0";
  b.BuildNumber = "7";
  return b;
}

// Replaces the whole build list, so Builds[0], Builds[1] and so on in the tests follow the order
// given here.
store::State withBuilds(std::vector<model::Build> builds) {
  store::State st = liveAppState();
  st.Builds = std::move(builds);
  return st;
}

class BetaNotesDemo : public DemoAppOps {
 protected:
  BetaNotesDemo() : DemoAppOps(withBuilds({storedBuild("build_1")})) {}
};

TEST_F(BetaNotesDemo, ReadUpdateAndSubmit) {
  const std::string base = "/api/account/apps/100/builds/build_1";
  auto rep = h.get(base + "/beta-notes");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Comparing the whole body pins the key names and shows that a build without notes answers an
  // empty object, not null.
  EXPECT_EQ(json::Write(rep.data()).value_or(""), R"({"beta_review_state":"","build_id":"build_1","notes":{}})");

  // The rows run in order on one build. They cover the en-US default for a missing locale, the
  // fall back to notes when whats_new is blank, a locale and text kept with their spaces, a locale
  // differing in case as its own entry, and the overwrite of an existing entry.
  struct Case {
    const char* body;
    const char* locale;
    const char* text;
  } cases[] = {
      {R"({"whats_new":"Try the new export"})", "en-US", "Try the new export"},
      {R"({"locale":" zh-Hans ","whats_new":"  ","notes":" 新的导出 "})", " zh-Hans ", " 新的导出 "},
      {R"({"locale":"en-us","whats_new":"lower-case locale is its own entry"})", "en-us",
       "lower-case locale is its own entry"},
      {R"({"locale":"en-US","whats_new":"replaced"})", "en-US", "replaced"},
  };
  for (const auto& c : cases) {
    rep = h.send("PUT", base + "/beta-notes", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << rep.body;
    EXPECT_EQ(rep.data()["locale"].stringOr(""), c.locale);
    EXPECT_EQ(rep.data()["whats_new"].stringOr(""), c.text);
    // The build in the reply must already carry the note just written, under the locale exactly as
    // sent.
    EXPECT_EQ(rep.data()["build"]["beta_notes"][c.locale].stringOr(""), c.text);
  }
  // Four writes leave three entries, en-US, " zh-Hans " and en-us, because the last row replaced
  // the first one's text.
  EXPECT_EQ(ts.snapshot().Builds[0].BetaNotes.size(), 3u);
  // A blank whats_new and an empty notes leave no text to store, so the request is refused rather
  // than clearing the en-US note.
  rep = h.send("PUT", base + "/beta-notes", R"({"whats_new":" ","notes":""})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "whats_new is required");

  rep = h.call("POST", base + "/beta-submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string sub = rep.data()["submission_id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(sub, "betasub_")) << sub;
  // The prefix "betasub_" takes 8 characters, which leaves 8 for the generated part.
  EXPECT_EQ(sub.size(), 16u);
  EXPECT_EQ(rep.data()["beta_review_state"].stringOr(""), "WAITING_FOR_REVIEW");
  EXPECT_EQ(rep.data()["build"]["beta_review_state"].stringOr(""), "WAITING_FOR_REVIEW");
  // A separate read shows that the state was stored and not just echoed in the submit reply.
  EXPECT_EQ(h.get(base + "/beta-notes").data()["beta_review_state"].stringOr(""), "WAITING_FOR_REVIEW");
}

TEST_F(BetaNotesDemo, UnknownBuildOrApp) {
  // The body goes with each method so that PUT has a valid text, and its 404 can only come from
  // the lookup. The second request names a stored build under an unknown app and must blame the
  // app.
  for (auto [method, path] : {std::pair{"GET", "/beta-notes"}, {"PUT", "/beta-notes"}, {"POST", "/beta-submit"}}) {
    auto rep = h.send(method, std::string("/api/account/apps/100/builds/build_9") + path, R"({"whats_new":"x"})");
    EXPECT_EQ(rep.status, 404) << method << path;
    EXPECT_EQ(rep.message(), "build not found");
    rep = h.send(method, std::string("/api/account/apps/none/builds/build_1") + path, R"({"whats_new":"x"})");
    EXPECT_EQ(rep.message(), "app not found");
  }
}

class BetaNotesLive : public LiveAppOps {
 protected:
  // The three ids stand for three cases: b-1 is sent to App Store Connect, while upload_file_9 and
  // build_3 must stay local.
  BetaNotesLive()
      : LiveAppOps(withBuilds({storedBuild("b-1"), storedBuild("upload_file_9"), storedBuild("build_3")})) {}
};

TEST_F(BetaNotesLive, ReadReplacesTheStoredCopy) {
  // Mutate returns an empty error on success, hence ASSERT_FALSE. The French note is not in the
  // remote list and must vanish on the read, while the review state, which that list does not
  // carry, must survive.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Builds[0].BetaNotes = {{"fr-FR", "ancien"}};
    st.Builds[0].BetaReviewState = "APPROVED";
    return base::Error();
  }));
  // Of the four rows, l2 is dropped for its empty locale, l3 has no text and is kept as "", and l4
  // replaces l1 because both are en-US and the later one wins. Two notes remain.
  asc.On("GET", "/v1/builds/b-1/betaBuildLocalizations", [](const RecordedRequest&) {
    return ascList({ascResource("betaBuildLocalizations", "l1", R"({"locale":"en-US","whatsNew":"first"})"),
                    ascResource("betaBuildLocalizations", "l2", R"({"locale":"","whatsNew":"no locale"})"),
                    ascResource("betaBuildLocalizations", "l3", R"({"locale":"de-DE"})"),
                    ascResource("betaBuildLocalizations", "l4", R"({"locale":"en-US","whatsNew":"later wins"})")});
  });
  auto rep = h.get("/api/account/apps/100/builds/b-1/beta-notes");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(json::Write(rep.data()["notes"]).value_or(""), R"({"de-DE":"","en-US":"later wins"})");
  EXPECT_EQ(rep.data()["beta_review_state"].stringOr(""), "APPROVED");
  EXPECT_EQ(ts.snapshot().Builds[0].BetaNotes,
            (std::map<std::string, std::string>{{"de-DE", ""}, {"en-US", "later wins"}}));

  // A 404 on the list counts as no notes, so the reply is still 200.
  asc.On("GET", "/v1/builds/b-1/betaBuildLocalizations", [](const RecordedRequest&) { return ascNotFound(); });
  rep = h.get("/api/account/apps/100/builds/b-1/beta-notes");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(json::Write(rep.data()["notes"]).value_or(""), "{}");
  EXPECT_TRUE(ts.snapshot().Builds[0].BetaNotes.empty()) << "unknown at Apple: the copy is cleared";

  // Any other failure must not pass for an empty list: it is answered with 502 and the prefix of
  // the read operation.
  asc.Fail("GET", "/v1/builds/b-1/betaBuildLocalizations", 500);
  rep = h.get("/api/account/apps/100/builds/b-1/beta-notes");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 获取 TestFlight 测试说明失败："));
}

TEST_F(BetaNotesLive, UpsertPatchesTheSameLocaleOrCreatesOne) {
  // The remote locale is spelled EN-us while the request defaults to en-US. The upsert has to
  // match them without regard to case and patch l1; otherwise it would create a second entry for
  // the language.
  asc.On("GET", "/v1/builds/b-1/betaBuildLocalizations", [](const RecordedRequest&) {
    return ascList({ascResource("betaBuildLocalizations", "l1", R"({"locale":"EN-us","whatsNew":"old"})")});
  });
  asc.On("PATCH", "/v1/betaBuildLocalizations/l1",
         [](const RecordedRequest&) { return ascSingle(ascResource("betaBuildLocalizations", "l1")); });
  asc.On("POST", "/v1/betaBuildLocalizations",
         [](const RecordedRequest&) { return ascSingle(ascResource("betaBuildLocalizations", "l2"), 201); });
  auto rep = h.send("PUT", "/api/account/apps/100/builds/b-1/beta-notes", R"({"whats_new":"new text"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(sentBody(asc, "PATCH", "/v1/betaBuildLocalizations/l1")["data"]["attributes"]["whatsNew"].stringOr(""),
            "new text");
  // App Store Connect lists the text it was given.
  asc.On("GET", "/v1/builds/b-1/betaBuildLocalizations", [](const RecordedRequest&) {
    return ascList({ascResource("betaBuildLocalizations", "l1", R"({"locale":"EN-us","whatsNew":"new text"})")});
  });
  // No remote row matches ja, so this one goes through POST, with its text taken from notes.
  rep = h.send("PUT", "/api/account/apps/100/builds/b-1/beta-notes", R"({"locale":"ja","notes":"テスト"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto created = sentBody(asc, "POST", "/v1/betaBuildLocalizations");
  EXPECT_EQ(created["data"]["attributes"]["locale"].stringOr(""), "ja");
  EXPECT_EQ(created["data"]["relationships"]["build"]["data"]["id"].stringOr(""), "b-1");
  // The stored key is the locale of the request, en-US, not the remote spelling EN-us.
  EXPECT_EQ(ts.snapshot().Builds[0].BetaNotes,
            (std::map<std::string, std::string>{{"en-US", "new text"}, {"ja", "テスト"}}));

  // A build the store does not hold can still be written in live mode; the note goes out and the
  // reply carries a null build.
  asc.On("GET", "/v1/builds/b-unstored/betaBuildLocalizations", [](const RecordedRequest&) { return ascList({}); });
  rep = h.send("PUT", "/api/account/apps/100/builds/b-unstored/beta-notes", R"({"whats_new":"x"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["build"].isNull());

  // The remote write comes first, so its failure leaves no it entry in the store.
  asc.Fail("POST", "/v1/betaBuildLocalizations", 409);
  rep = h.send("PUT", "/api/account/apps/100/builds/b-1/beta-notes", R"({"locale":"it","whats_new":"x"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 保存 TestFlight 测试说明失败："));
  EXPECT_FALSE(ts.snapshot().Builds[0].BetaNotes.contains("it"));
}

TEST_F(BetaNotesLive, SubmitTakesTheStateAppStoreConnectAnswers) {
  // The fake answers IN_REVIEW, which differs from the demo's WAITING_FOR_REVIEW, so a hard-coded
  // state would show here.
  asc.On("POST", "/v1/betaAppReviewSubmissions", [](const RecordedRequest&) {
    return ascSingle(ascResource("betaAppReviewSubmissions", "sub-77", R"({"betaReviewState":"IN_REVIEW"})"), 201);
  });
  auto rep = h.call("POST", "/api/account/apps/100/builds/b-1/beta-submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["submission_id"].stringOr(""), "sub-77");
  EXPECT_EQ(rep.data()["beta_review_state"].stringOr(""), "IN_REVIEW");
  EXPECT_EQ(ts.snapshot().Builds[0].BetaReviewState, "IN_REVIEW");
  EXPECT_EQ(sentBody(asc, "POST", "/v1/betaAppReviewSubmissions")["data"]["relationships"]["build"]["data"]["id"]
                .stringOr(""),
            "b-1");
  // As with notes, a build missing from the store is submitted all the same and answered with a
  // null build.
  rep = h.call("POST", "/api/account/apps/100/builds/b-elsewhere/beta-submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["build"].isNull());

  // The remote 409 is not passed through as such: it reaches the caller as 502 with the prefix of
  // the submit operation.
  asc.Fail("POST", "/v1/betaAppReviewSubmissions", 409,
           fakes::FakeASC::ErrorBody(409, "ENTITY_ERROR", "build is not ready for beta review"));
  rep = h.call("POST", "/api/account/apps/100/builds/b-1/beta-submit");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 提交 Beta 审核失败：")) << rep.message();
}

TEST_F(BetaNotesLive, LocalAndPlaceholderBuildsAreNeverSent) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Builds[1].BetaNotes = {{"en-US", "kept"}};
    return base::Error();
  }));
  // Whether the build is stored changes only the read, 200 or 404. Both writes are refused with
  // 409 either way, since ids starting with build_ or upload_ name nothing at App Store Connect.
  struct Case {
    const char* bid;
    bool stored;
  } cases[] = {{"upload_file_9", true}, {"build_3", true}, {"build_missing", false}, {"upload_gone", false}};
  for (const auto& c : cases) {
    std::string base = std::string("/api/account/apps/100/builds/") + c.bid;
    auto read = h.get(base + "/beta-notes");
    EXPECT_EQ(read.status, c.stored ? 200 : 404) << c.bid;
    auto put = h.send("PUT", base + "/beta-notes", R"({"whats_new":"x"})");
    EXPECT_EQ(put.status, 409) << c.bid << put.body;
    EXPECT_EQ(put.json()["code"].stringOr(""), "CONFLICT");
    EXPECT_TRUE(base::Contains(put.message(), c.bid)) << put.message();
    auto submit = h.call("POST", base + "/beta-submit");
    EXPECT_EQ(submit.status, 409) << c.bid;
  }
  EXPECT_EQ(h.get("/api/account/apps/100/builds/upload_file_9/beta-notes").data()["notes"]["en-US"].stringOr(""),
            "kept");
  // Covers the whole loop, the reads included: no request reached the fake for any of the four
  // ids.
  EXPECT_TRUE(asc.Requests().empty());
  auto st = ts.snapshot();
  // The refused writes must also leave the store as it was: the note is still "kept", not "x", and
  // no review state was set.
  EXPECT_EQ(st.Builds[1].BetaNotes, (std::map<std::string, std::string>{{"en-US", "kept"}}));
  EXPECT_TRUE(st.Builds[1].BetaReviewState.empty());
  EXPECT_TRUE(st.Builds[2].BetaReviewState.empty());
}

}  // namespace
}  // namespace vellumar::engine
