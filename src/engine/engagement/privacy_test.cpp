/*
 * Sends requests to the privacy label routes and checks three things against each other: the
 * reply, the stored state read through ts.snapshot(), and the requests the fake Apple services
 * recorded. The demo tests settle how entries and flags combine, what the publish mark does, and
 * which errors are answered. The live tests settle what reaches the web services, and that a
 * refused remote write leaves the store as it was. A last fixture runs live without a web session,
 * where the declaration is kept locally and the reply has to say so.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/engagement/store_pages_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Builds one declared entry. LinkedToUser is not set here, so a test that depends on it has to set
// it itself.
model::DataUsageItem item(std::string category, bool tracking, std::vector<std::string> purposes = {"ANALYTICS"}) {
  model::DataUsageItem i;
  i.Category = std::move(category);
  i.Purposes = std::move(purposes);
  i.UsedForTracking = tracking;
  return i;
}

// The flags follow the entries whatever the body says, and only add to
// what the entries imply.
TEST_F(PagesDemo, PrivacyFlagTable) {
  // An empty stored list means the app starts with no record at all. The body is raw JSON because
  // an absent key, a null and an empty list lead to different results. For example, a stored
  // tracking entry with items null and tracking false keeps its one entry, and that entry turns
  // both flags back on: true, true, 1.
  struct Case {
    const char* name;
    std::vector<model::DataUsageItem> stored;
    const char* body;
    bool collected, tracking;
    size_t items;
  } cases[] = {
      {"tracking entry beats tracking false", {}, R"({"items":[{"category":"EMAIL_ADDRESS","purposes":["APP_FUNCTIONALITY"],"used_for_tracking":true}],"tracking":false})", true, true, 1},
      {"collected without entries", {}, R"({"collected":true})", true, false, 0},
      {"collected false with entries", {item("NAME", false)}, R"({"collected":false})", true, false, 1},
      {"empty list clears", {item("NAME", true)}, R"({"items":[]})", false, false, 0},
      {"empty list, flags from the body", {item("NAME", true)}, R"({"items":[],"collected":true,"tracking":true})", true, true, 0},
      {"null items keep the entries", {item("NAME", true)}, R"({"items":null,"tracking":false})", true, true, 1},
      {"entries without tracking", {}, R"({"items":[{"category":"NAME","purposes":[]},{"category":"NAME","purposes":[]}]})", true, false, 2},
  };
  for (const auto& c : cases) {
    // The cases share one fixture and so one store. Without the clear, the record left by one case
    // would be the starting point of the next.
    seed([&](store::State& st) {
      st.AppPrivacies.clear();
      if (!c.stored.empty()) {
        model::AppPrivacy p;
        p.AppID = "6400000123";
        p.Items = c.stored;
        // A record is seeded only when there are entries, so true is the value those entries
        // imply. The seeded record thus already follows the rule under test.
        p.Collected = true;
        p.Tracking = std::any_of(c.stored.begin(), c.stored.end(), [](auto& i) { return i.UsedForTracking; });
        st.AppPrivacies.push_back(p);
      }
    });
    auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages", c.body);
    ASSERT_EQ(rep.status, 200) << c.name << ": " << rep.body;
    EXPECT_EQ(rep.data()["collected"].boolOr(false), c.collected) << c.name;
    EXPECT_EQ(rep.data()["tracking"].boolOr(false), c.tracking) << c.name;
    EXPECT_EQ(rep.data()["items"].asArray()->size(), c.items) << c.name;
    EXPECT_EQ(rep.json().find("logs"), nullptr) << c.name << ": demo mode has nothing to report";
    auto st = ts.snapshot();
    // An update creates the record or changes the one in place, and a second record for the same
    // app would show up here. The assertion also guards the index on the next line.
    ASSERT_EQ(st.AppPrivacies.size(), 1u) << c.name;
    EXPECT_EQ(st.AppPrivacies[0].Collected, c.collected) << c.name;
  }
}

// The spaces around the category, the repeated purpose and the second entry of the same category
// must all survive. Trimming, removing duplicates or merging by category would each break one of
// the expectations.
TEST_F(PagesDemo, PrivacyEntriesAreStoredAsSent) {
  // Not checked against the catalogue: categories Apple adds later still go through.
  auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages",
                    R"({"items":[{"category":" NOT_IN_CATALOGUE ","purposes":["X","X"],"linked_to_user":true},)"
                    R"({"category":" NOT_IN_CATALOGUE ","purposes":[]}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.AppPrivacies[0].Items.size(), 2u);
  EXPECT_EQ(st.AppPrivacies[0].Items[0].Category, " NOT_IN_CATALOGUE ");
  EXPECT_EQ(st.AppPrivacies[0].Items[0].Purposes, (std::vector<std::string>{"X", "X"}));
  EXPECT_TRUE(st.AppPrivacies[0].Items[0].LinkedToUser);
}

// The steps build on one another in a single store: read, publish, unpublish, publish again,
// update, then a failed save. The last expectation needs the mark set by the second publish, so
// the steps can't be reordered freely.
TEST_F(PagesDemo, PrivacyReadPublishAndErrors) {
  auto get = h.get("/api/account/apps/6400000123/data-usages");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.data()["app_id"].stringOr(""), "6400000123");
  EXPECT_TRUE(get.data()["items"].isArray());
  EXPECT_EQ(get.data()["items"].asArray()->size(), 0u);
  // An unpublished declaration leaves the key out altogether instead of sending null or a zero
  // time.
  EXPECT_EQ(get.data().find("published_at"), nullptr);
  // The zero time is what the reply shows for a declaration that has not been stored yet.
  EXPECT_EQ(get.data()["updated_at"].stringOr(""), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ts.snapshot().AppPrivacies.empty()) << "a read stores nothing";

  auto pub = h.send("POST", "/api/account/apps/6400000123/privacy/publish", "");
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_TRUE(pub.data()["published"].boolOr(false));
  std::string first = pub.data()["published_at"].stringOr("");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(pub.data()["items"].asArray()->size(), 0u) << "made with no entries";
  // Publishing stamps both fields with the same instant, so the two strings have to be identical
  // and not merely close.
  EXPECT_EQ(pub.data()["updated_at"].stringOr(""), first);

  auto un = h.send("POST", "/api/account/apps/6400000123/privacy/unpublish", "");
  ASSERT_EQ(un.status, 200);
  // The fallback is the opposite of the expected value, so a missing or non-boolean field fails
  // the check too.
  EXPECT_FALSE(un.data()["published"].boolOr(true));
  EXPECT_EQ(un.data().find("published_at"), nullptr);
  // This is the time of the unpublish, taken as a lower bound for the next publish. The check
  // further down is "not before" instead of "after", so two calls that read the same clock value
  // still pass.
  base::Time firstAt = ts.snapshot().AppPrivacies.at(0).UpdatedAt;
  auto again = h.send("POST", "/api/account/apps/6400000123/privacy/publish", "");
  ASSERT_EQ(again.status, 200);
  auto stored = ts.snapshot().AppPrivacies;
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].PublishedAt.has_value());
  EXPECT_FALSE(stored[0].PublishedAt->Before(firstAt)) << "publishing again moves the time on";

  auto upd = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"tracking":true})");
  EXPECT_TRUE(upd.data()["published"].boolOr(false)) << "an update keeps the published mark";

  for (auto [method, path] : {std::pair{"GET", "/api/account/apps/nope/data-usages"},
                              std::pair{"PUT", "/api/account/apps/nope/data-usages"},
                              std::pair{"POST", "/api/account/apps/nope/privacy/publish"},
                              std::pair{"POST", "/api/account/apps/nope/privacy/unpublish"}}) {
    // The body is valid JSON, so the PUT gets past decoding and its 404 comes from the app
    // look-up.
    auto rep = h.send(method, path, "{}");
    EXPECT_EQ(rep.status, 404) << method << " " << path;
    EXPECT_EQ(rep.message(), "app not found");
  }
  // A string where a list belongs is refused as a bad request, unlike null, which counts as no
  // change to the entries.
  auto bad = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"items":"NAME"})");
  EXPECT_EQ(bad.status, 400);
  // Only the unpublish runs with failing saves. They work again before the snapshot is compared,
  // which must still show the published mark.
  ts.breakSaves(true);
  auto broken = h.send("POST", "/api/account/apps/6400000123/privacy/unpublish", "");
  EXPECT_EQ(broken.status, 500);
  ts.breakSaves(false);
  EXPECT_TRUE(ts.snapshot().AppPrivacies[0].Published) << "the failed save changed nothing";
}

TEST_F(PagesLive, PrivacyUpdateSendsTheEntriesToTheWebServices) {
  auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages",
                    R"({"collected":false,"items":[{"category":"PRECISE_LOCATION","purposes":["APP_FUNCTIONALITY","ANALYTICS"],"linked_to_user":true,"used_for_tracking":false}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.json().find("logs"), nullptr);
  // One update makes exactly one PATCH, which carries the whole list of entries.
  auto reqs = iris.http().Requests("PATCH", "/iris/v1/apps/6400000123/appDataUsages");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::Parse(reqs[0].body);
  ASSERT_TRUE(body.ok());
  auto data = (*body)["data"];
  EXPECT_EQ(data["type"].stringOr(""), "appDataUsages");
  EXPECT_EQ(data["relationships"]["app"]["data"]["id"].stringOr(""), "6400000123");
  // The request said collected false, but its one entry implies collection. The corrected flag is
  // what goes to Apple and into the store, not the value from the body.
  EXPECT_TRUE(data["attributes"]["collected"].boolOr(false));
  auto usages = *data["attributes"]["dataUsages"].asArray();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0]["category"].stringOr(""), "PRECISE_LOCATION");
  EXPECT_EQ(usages[0]["purposes"].asArray()->size(), 2u);
  EXPECT_TRUE(usages[0]["linkedToUser"].boolOr(false));
  EXPECT_FALSE(usages[0]["usedForTracking"].boolOr(true));
  EXPECT_TRUE(ts.snapshot().AppPrivacies[0].Collected);

  // An empty list reaches Apple as "collects nothing".
  auto empty = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"items":[]})");
  ASSERT_EQ(empty.status, 200);
  // The fake keeps the declaration from the latest PATCH, so this shows that the empty list
  // replaced the entry sent before.
  EXPECT_FALSE(iris.DataUsages("6400000123")["collected"].boolOr(true));
  EXPECT_EQ(iris.DataUsages("6400000123")["dataUsages"].asArray()->size(), 0u);
}

TEST_F(PagesLive, PrivacyUpdateOfALocalAppSendsItsAppStoreConnectID) {
  // The faked app listing gives com.example.local the id 6400000999. The update must use that id
  // in its path while the store keeps app_local001.
  asc.On("GET", "/v1/apps", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("apps", "6400000999", R"({"bundleId":"com.example.local"})")}));
  });
  auto rep = h.send("PUT", "/api/account/apps/app_local001/data-usages", R"({"items":[{"category":"NAME","purposes":[]}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(iris.http().Count("PATCH", "/iris/v1/apps/app_local001/appDataUsages"), 0u);
  EXPECT_EQ(iris.http().Count("PATCH", "/iris/v1/apps/6400000999/appDataUsages"), 1u);
  EXPECT_EQ(ts.snapshot().AppPrivacies[0].AppID, "app_local001") << "stored under the local app";
}

// A body without items changes only the local flags. The seeded entry does not imply tracking, so
// the true in the reply can only come from the body.
TEST_F(PagesLive, PrivacyFlagsOnlyUpdateMakesNoRemoteCall) {
  seed([](store::State& st) {
    model::AppPrivacy p;
    p.AppID = "6400000123";
    p.Items = {item("NAME", false)};
    p.Collected = true;
    st.AppPrivacies.push_back(p);
  });
  auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"tracking":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(iris.http().Count("PATCH", "/iris/v1/apps/*"), 0u);
  EXPECT_TRUE(rep.data()["tracking"].boolOr(false));
  EXPECT_EQ(rep.data()["items"].asArray()->size(), 1u);
  // The assertion comes first because the next line reads the first log entry, which must say that
  // nothing was sent to Apple.
  ASSERT_NE(rep.json().find("logs"), nullptr);
  EXPECT_TRUE(base::Contains(nth(rep.json()["logs"], 0).stringOr(""), "未发送到 Apple")) << rep.body;
}

// The remote write comes before the save. Apple's 409 is answered as 502 and leaves no local
// record behind.
TEST_F(PagesLive, PrivacyRemoteFailureStoresNothing) {
  iris.http().Fail("PATCH", "/iris/v1/apps/*", 409, R"({"errors":[{"status":"409","detail":"declaration locked"}]})");
  auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"items":[{"category":"NAME","purposes":[]}]})");
  EXPECT_EQ(rep.status, 502) << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 更新隐私标签失败：")) << rep.message();
  // The session cookie must not turn up in an error reply.
  EXPECT_FALSE(base::Contains(rep.body, iris.SessionCookie));
  EXPECT_TRUE(ts.snapshot().AppPrivacies.empty());
}

class PagesLiveNoSession : public PagesFixture {
 protected:
  PagesLiveNoSession() : PagesFixture({.demo = false, .session = false}) {}
};

// Entries are present here, so only the missing session holds back the remote call. The update
// still succeeds with 200, and the log line tells the caller that Apple has not received it.
TEST_F(PagesLiveNoSession, PrivacyIsStoredLocallyAndTheReplySaysSo) {
  auto rep = h.send("PUT", "/api/account/apps/6400000123/data-usages", R"({"items":[{"category":"NAME","purposes":[]}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(iris.http().Requests().size(), 0u);
  ASSERT_NE(rep.json().find("logs"), nullptr) << rep.body;
  EXPECT_TRUE(base::Contains(nth(rep.json()["logs"], 0).stringOr(""), "未发布到 Apple")) << rep.body;
  EXPECT_EQ(ts.snapshot().AppPrivacies.at(0).Items.size(), 1u);
}

}  // namespace
}  // namespace vellumar::engine
