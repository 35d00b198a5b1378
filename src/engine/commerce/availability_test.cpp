#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "engine/commerce/app_ops_testutil.h"
#include "engine/core/static_tables.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

using AvailabilityDemo = DemoAppOps;

TEST_F(AvailabilityDemo, ReadWithoutStoredRecordAnswersTheDefault) {
  auto rep = h.get("/api/account/apps/100/availability");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["available"].boolOr(false));
  EXPECT_TRUE(d["available_in_new_territories"].boolOr(false));
  EXPECT_EQ(json::Write(d["territories"]).value_or(""), R"(["ALL"])");
  EXPECT_FALSE(d["pre_order"].boolOr(true));
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
  EXPECT_EQ(h.get("/api/account/apps/missing/availability").status, 404);
}

TEST_F(AvailabilityDemo, TerritoryListsAreNormalizedAndStoredAsGiven) {
  struct Case {
    const char* territories;
    const char* stored;
  } cases[] = {
      {R"(["us","USA","ALL"])", R"(["USA"])"},
      {R"(["ALL"])", R"(["ALL"])"},
      {R"([" all ","ALL"])", R"(["ALL"])"},
      {R"([" ","gb","uk","jpn"])", R"(["GBR","JPN"])"},
      {R"(["XYZ"])", R"(["XYZ"])"},  // passed through as it reads
      {R"([])", R"([])"},            // demo mode keeps an empty list
  };
  for (const auto& c : cases) {
    auto rep = h.send("PUT", "/api/account/apps/100/availability",
                      fmt::format(R"({{"territories":{}}})", c.territories));
    ASSERT_EQ(rep.status, 200) << c.territories << rep.body;
    EXPECT_EQ(json::Write(rep.data()["territories"]).value_or(""), c.stored) << c.territories;
  }
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/availability",
                   R"({"available":false,"pre_order":true,"release_date":" 2027-03-01 ","territories":null})")
                .status,
            200);
  auto a = ts.snapshot().Availabilities.at(0);
  EXPECT_FALSE(a.Available);
  EXPECT_TRUE(a.AvailableInNewTerritories) << "not given: kept";
  EXPECT_TRUE(a.PreOrder);
  EXPECT_EQ(a.ReleaseDate, "2027-03-01");
  EXPECT_TRUE(a.Territories.empty()) << "null counts as not given";
}

TEST_F(AvailabilityDemo, BadBodies) {
  for (const char* body : {R"({"territories":"USA"})", R"({"available":"yes"})", R"({"territories":[1]})", ""}) {
    EXPECT_EQ(h.send("PUT", "/api/account/apps/100/availability", body).status, 400) << body;
  }
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

// One territory availability as App Store Connect lists it.
std::string ta(const std::string& code, bool available, bool preOrder = false, const char* release = nullptr) {
  std::string attrs = fmt::format(R"({{"available":{},"preOrderEnabled":{},"releaseDate":{}}})", available, preOrder,
                                  release ? fmt::format("\"{}\"", release) : "null");
  return ascResource("territoryAvailabilities", "ta-" + code, attrs, {{"territory", "territories/" + code}});
}

class AvailabilityLive : public LiveAppOps {
 protected:
  void existing(std::vector<std::string> tas) {
    asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) {
      return ascSingle(ascResource("appAvailabilities", "av-1", R"({"availableInNewTerritories":false})"));
    });
    asc.On("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities",
           [tas](const RecordedRequest&) { return ascList(tas); });
    asc.On("PATCH", "/v1/territoryAvailabilities/*",
           [](const RecordedRequest& r) { return ascSingle(ascResource("territoryAvailabilities", r.path.substr(28))); });
  }
  // The PATCH bodies' attributes by territory-availability id.
  std::map<std::string, json::Value> patches() const {
    std::map<std::string, json::Value> out;
    for (const auto& r : asc.Requests("PATCH", "/v1/territoryAvailabilities/*")) {
      auto v = json::Parse(r.body);
      out[(*v)["data"]["id"].stringOr("")] = (*v)["data"]["attributes"];
    }
    return out;
  }
  // Every code of the territory table, each available.
  static std::vector<std::string> allAvailable() {
    std::vector<std::string> out;
    for (const auto& t : territoryList)
      if (t.Code != "ALL") out.push_back(ta(t.Code, true));
    return out;
  }
};

TEST_F(AvailabilityLive, AnEmptyListIsRefusedAndNothingIsSent) {
  for (const char* list : {"[]", R"([" ",""])"}) {
    auto rep = h.send("PUT", "/api/account/apps/100/availability", fmt::format(R"({{"territories":{}}})", list));
    EXPECT_EQ(rep.status, 400) << list;
    EXPECT_TRUE(base::Contains(rep.message(), R"(["ALL"])")) << rep.message();
  }
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

TEST_F(AvailabilityLive, MissingAvailabilityIsCreatedWithEveryTerritory) {
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) { return ascNotFound(); });
  asc.On("POST", "/v2/appAvailabilities",
         [](const RecordedRequest&) { return ascSingle(ascResource("appAvailabilities", "av-new"), 201); });
  auto rep = h.send("PUT", "/api/account/apps/100/availability",
                    R"({"territories":["ALL"],"available":true,"available_in_new_territories":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto body = sentBody(asc, "POST", "/v2/appAvailabilities");
  const auto* included = body["included"].asArray();
  ASSERT_NE(included, nullptr);
  ASSERT_EQ(included->size(), 72u);
  EXPECT_EQ(item(body["included"], 0)["relationships"]["territory"]["data"]["id"].stringOr(""), "USA");
  std::set<std::string> codes;
  for (auto inc : *included) {
    codes.insert(inc["relationships"]["territory"]["data"]["id"].stringOr(""));
    EXPECT_TRUE(inc["attributes"]["available"].boolOr(false));
  }
  EXPECT_EQ(codes.size(), 72u);
  EXPECT_FALSE(codes.contains("ALL"));
  EXPECT_FALSE(body["data"]["attributes"]["availableInNewTerritories"].boolOr(true));
  EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 0u);
  EXPECT_FALSE(ts.snapshot().Availabilities.at(0).AvailableInNewTerritories);
}

TEST_F(AvailabilityLive, OnlyTerritoriesWhoseStateDiffersArePatched) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> listed;
    std::map<std::string, std::string> want;  // id -> attributes JSON
  } cases[] = {
      {"narrowing to JPN turns USA off",
       R"({"available":true,"territories":["JPN"]})",
       {ta("USA", true), ta("JPN", true), ta("FRA", false)},
       {{"ta-USA", R"({"available":false})"}}},
      {"not for sale turns every available one off",
       R"({"available":false})",
       {ta("USA", true), ta("JPN", true), ta("FRA", false)},
       {{"ta-USA", R"({"available":false})"}, {"ta-JPN", R"({"available":false})"}}},
      {"pre-order only where wanted and only what differs",
       R"({"available":true,"territories":["USA","JPN"],"pre_order":true,"release_date":"2027-01-10"})",
       {ta("USA", true), ta("JPN", true, true, "2027-01-10"), ta("FRA", true)},
       {{"ta-USA", R"({"preOrderEnabled":true,"releaseDate":"2027-01-10"})"}, {"ta-FRA", R"({"available":false})"}}},
      {"same state sends nothing",
       R"({"available":true,"territories":["USA"]})",
       {ta("USA", true, true, "2027-01-10"), ta("JPN", false)},
       {}},
  };
  for (const auto& c : cases) {
    asc.ClearRequests();
    existing(c.listed);
    auto rep = h.send("PUT", "/api/account/apps/100/availability", c.body);
    ASSERT_EQ(rep.status, 200) << c.name << rep.body;
    auto got = patches();
    std::map<std::string, std::string> gotText;
    for (const auto& [id, attrs] : got) gotText[id] = json::Write(attrs).value_or("");
    EXPECT_EQ(gotText, c.want) << c.name;
    EXPECT_EQ(asc.Count("POST", "/v2/appAvailabilities"), 0u);
    for (const auto& r : asc.Requests("PATCH", "/v1/territoryAvailabilities/*"))
      EXPECT_FALSE(base::Contains(r.body, "availableInNewTerritories")) << "not sent on the patch path";
  }
  auto a = ts.snapshot().Availabilities.at(0);
  EXPECT_EQ(a.Territories, std::vector<std::string>{"USA"});
  EXPECT_FALSE(a.UpdatedAt.IsZero());
}

TEST_F(AvailabilityLive, NeverMoreThanSixPatchesInFlight) {
  existing(allAvailable());
  asc.GateAPI("PATCH", "/v1/territoryAvailabilities/*", 6, std::chrono::seconds(5));
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 72u);
  EXPECT_EQ(asc.MaxInFlight("PATCH", "/v1/territoryAvailabilities/*"), 6);
  EXPECT_FALSE(ts.snapshot().Availabilities.at(0).Available);
}

TEST_F(AvailabilityLive, FirstFailureCancelsThePatchesNotYetSentAndStoresNothing) {
  existing(allAvailable());
  asc.Fail("PATCH", "/v1/territoryAvailabilities/*", 409,
           fakes::FakeASC::ErrorBody(409, "ENTITY_ERROR.ATTRIBUTE.INVALID", "territory cannot be changed"), 1);
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 更新销售范围失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.message(), "territory cannot be changed")) << rep.message();
  size_t sent = asc.Count("PATCH", "/v1/territoryAvailabilities/*");
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 12u) << "at most the tasks that held a slot when the failure came";
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

TEST_F(AvailabilityLive, ReadAndListFailuresCarryTheirPrefixes) {
  existing({ta("USA", true)});
  asc.Fail("GET", "/v1/apps/100/appAvailabilityV2", 500);
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 查询销售范围失败：")) << rep.message();
  asc.Fail("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities", 500);
  rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 拉取地区销售状态失败：")) << rep.message();
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Two listing pages written by Python's json module
// (testdata/make_territory_availabilities.py), the first linking the second.
TEST_F(AvailabilityLive, PagedListingIsReadWholeBeforeAnyPatch) {
  std::string first = base::ReplaceAll(fixture("territory_availabilities_page1.json"), "{base}", asc.BaseURL());
  std::string second = fixture("territory_availabilities_page2.json");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) {
    return ascSingle(ascResource("appAvailabilities", "av-1", R"({"availableInNewTerritories":true})"));
  });
  asc.On("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities", [=](const RecordedRequest& r) {
    return FakeReply::JSON(200, base::Contains(r.query, "cursor=QA") ? second : first);
  });
  asc.On("PATCH", "/v1/territoryAvailabilities/*", [](const RecordedRequest&) { return FakeReply::Status(200, "{}"); });
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["us","JP"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities"), 2u);
  auto sent = patches();
  EXPECT_EQ(sent.size(), 69u) << "every listed territory but the two wanted ones goes off";
  EXPECT_FALSE(sent.contains("eyJzIjoiMTAwIiwidCI6IiUSA"));
  EXPECT_FALSE(sent.contains("eyJzIjoiMTAwIiwidCI6IiJPN"));
  EXPECT_EQ(json::Write(sent["eyJzIjoiMTAwIiwidCI6IiUZB"]).value_or(""), R"({"available":false})");
  EXPECT_EQ(ts.snapshot().Availabilities.at(0).Territories, (std::vector<std::string>{"USA", "JPN"}));
}

TEST_F(AvailabilityLive, RefreshStoresWhatAppStoreConnectSells) {
  existing({ta("USA", false, false, "2027-05-01"), ta("JPN", false, true, "2027-06-01")});
  auto rep = h.get("/api/account/apps/100/availability");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto a = ts.snapshot().Availabilities.at(0);
  EXPECT_FALSE(a.Available);
  EXPECT_TRUE(a.Territories.empty());
  EXPECT_EQ(json::Write(rep.data()["territories"]).value_or(""), "[]");
  EXPECT_TRUE(a.PreOrder);
  EXPECT_EQ(a.ReleaseDate, "2027-05-01") << "the first territory that has one";
  EXPECT_FALSE(a.AvailableInNewTerritories);

  existing({ta("USA", true), ta("gb", true), ta("FRA", false)});
  rep = h.get("/api/account/apps/100/availability?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  a = ts.snapshot().Availabilities.at(0);
  EXPECT_TRUE(a.Available);
  EXPECT_EQ(a.Territories, (std::vector<std::string>{"USA", "GBR"}));
  EXPECT_FALSE(a.PreOrder);
}

TEST_F(AvailabilityLive, RefreshFallsBackToTheIncludedTerritoriesAndToleratesNone) {
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) {
    return FakeReply::JSON(200, "{\"data\":" + ascResource("appAvailabilities", "av-2", "{}") + ",\"included\":[" +
                                    ta("DEU", true) + "]}");
  });
  asc.On("GET", "/v2/appAvailabilities/av-2/territoryAvailabilities",
         [](const RecordedRequest&) { return ascNotFound(); });
  ASSERT_EQ(h.get("/api/account/apps/100/availability").status, 200);
  auto a = ts.snapshot().Availabilities.at(0);
  EXPECT_EQ(a.Territories, std::vector<std::string>{"DEU"});
  EXPECT_TRUE(a.AvailableInNewTerritories) << "not a flag: true";

  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) { return ascNotFound(); });
  ASSERT_EQ(h.get("/api/account/apps/100/availability?refresh=1").status, 200);
  EXPECT_EQ(ts.snapshot().Availabilities.at(0).Territories, std::vector<std::string>{"DEU"}) << "404 keeps it";
}

}  // namespace
}  // namespace vellumar::engine
