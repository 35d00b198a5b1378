/*
 * Drives the availability read and its PUT through the HTTP harness and checks three places after
 * a request: the reply, the stored record from a snapshot or the state file, and the requests that
 * reached App Store Connect. Demo tests need no remote replies. Live tests script single endpoints
 * with asc.On, so they can pin exact patch bodies and failures. The last group seeds a stateful
 * fake and compares what it sells with what the store claims, the agreement that a partly failed
 * or parallel change must not break.
 */
#include <gtest/gtest.h>

#include <atomic>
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
  // The fallback is the opposite of the expected value here and in the checks like it, so a
  // missing or mistyped key fails instead of passing by default.
  EXPECT_TRUE(d["available"].boolOr(false));
  EXPECT_TRUE(d["available_in_new_territories"].boolOr(false));
  EXPECT_EQ(json::Write(d["territories"]).value_or(""), R"(["ALL"])");
  EXPECT_FALSE(d["pre_order"].boolOr(true));
  // The default is made for the reply alone: reading it must not create a record, or a later
  // change could not tell a stored choice from none.
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
  EXPECT_EQ(h.get("/api/account/apps/missing/availability").status, 404);
}

// Codes are trimmed, upper-cased and mapped to three letters, blanks and duplicates drop out, and
// ALL gives way to a named code. So "us","USA","ALL" becomes USA alone, and " ","gb","uk","jpn"
// becomes GBR, JPN, with gb and uk meeting in one entry.
TEST_F(AvailabilityDemo, TerritoryListsAreNormalizedAndStoredAsGiven) {
  struct Case {
    const char* territories;
    const char* stored;
  } cases[] = {
      {R"(["us","USA","ALL"])", R"(["USA"])"},
      {R"(["ALL"])", R"(["ALL"])"},
      {R"([" all ","ALL"])", R"(["ALL"])"},
      {R"([" ","gb","uk","jpn"])", R"(["GBR","JPN"])"},
      {R"([])", R"([])"},  // demo mode keeps an empty list
  };
  // The cases run against one stored record, each PUT replacing the list the one before it left.
  for (const auto& c : cases) {
    auto rep = h.send("PUT", "/api/account/apps/100/availability",
                      fmt::format(R"({{"territories":{}}})", c.territories));
    ASSERT_EQ(rep.status, 200) << c.territories << rep.body;
    EXPECT_EQ(json::Write(rep.data()["territories"]).value_or(""), c.stored) << c.territories;
  }
  // The last case above left an empty list, and the null here keeps it. Moving another case to the
  // end would change the Territories expectation below. The release date also shows that
  // surrounding blanks are trimmed.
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

// A code no territory has would, live, match nothing and take the app off
// sale everywhere; demo mode refuses it the same way.
TEST_F(AvailabilityDemo, CodesOutsideTheTerritoryTableAreRefused) {
  // Comparing the whole state file shows that the refused change wrote nothing, not even the valid
  // USA that stands between the two bad codes.
  std::string before = stateFile(ts);
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["xk","USA","QQ"]})");
  EXPECT_EQ(rep.status, 400);
  // The message names just the unknown codes, upper-cased and in the order given, so one reply is
  // enough to correct them all.
  EXPECT_EQ(rep.message(), "territories: unknown territory codes: XK, QQ");
  EXPECT_EQ(stateFile(ts), before);
}

TEST_F(AvailabilityDemo, BadBodies) {
  // In turn: a string where a list belongs, a string where a flag belongs, a list item that is not
  // a string, and no body at all. A body of the wrong shape is an error, unlike a null or absent
  // field, which leaves the stored value alone.
  for (const char* body : {R"({"territories":"USA"})", R"({"available":"yes"})", R"({"territories":[1]})", ""}) {
    EXPECT_EQ(h.send("PUT", "/api/account/apps/100/availability", body).status, 400) << body;
  }
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

// One territory availability as App Store Connect lists it.
std::string ta(const std::string& code, bool available, bool preOrder = false, const char* release = nullptr) {
  // The release date brings its own quotes when there is one and becomes a bare JSON null
  // otherwise, so the placeholder in the format string stays unquoted. Doubled braces are fmt's
  // escape for literal ones.
  std::string attrs = fmt::format(R"({{"available":{},"preOrderEnabled":{},"releaseDate":{}}})", available, preOrder,
                                  release ? fmt::format("\"{}\"", release) : "null");
  // The id is built from the code as given, so a test can name the expected patch: USA is patched
  // as ta-USA. The code itself travels in the territory relationship.
  return ascResource("territoryAvailabilities", "ta-" + code, attrs, {{"territory", "territories/" + code}});
}

// Live tests with scripted replies: a patch is recorded and answered but does not change the next
// listing, so a test that needs new remote state has to script it again.
class AvailabilityLive : public LiveAppOps {
 protected:
  // Scripts an app that already has an availability, av-1, which sends a change down the patch
  // path instead of creation. Calling it again replaces the listing, as the tests with several
  // steps rely on.
  void existing(std::vector<std::string> tas) {
    asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) {
      return ascSingle(ascResource("appAvailabilities", "av-1", R"({"availableInNewTerritories":false})"));
    });
    // The list is captured by value because the reply function runs during later requests, after
    // this call has returned.
    asc.On("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities",
           [tas](const RecordedRequest&) { return ascList(tas); });
    // The prefix "/v1/territoryAvailabilities/" is 28 characters long, so substr(28) leaves the
    // id: ta-USA for a patch of the United States. A change of the path here needs a new offset.
    asc.On("PATCH", "/v1/territoryAvailabilities/*",
           [](const RecordedRequest& r) { return ascSingle(ascResource("territoryAvailabilities", r.path.substr(28))); });
  }
  // The PATCH bodies' attributes by territory-availability id.
  std::map<std::string, json::Value> patches() const {
    // Keyed by id, so two patches of one territory would show as one, the later winning. Use
    // asc.Count where the number of requests matters. Each recorded body must be valid JSON, since
    // the parse result is dereferenced unchecked.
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
    // The table also holds ALL, which stands for the whole list and is no territory App Store
    // Connect could return. Without it 72 codes remain, the number the tests below count on.
    for (const auto& t : territoryList)
      if (t.Code != "ALL") out.push_back(ta(t.Code, true));
    return out;
  }
};

// Live mode differs from demo mode here, which stores an empty list. The second list holds just
// blanks, so it must be judged after normalizing. The message has to offer ["ALL"] as the way to
// ask for every territory.
TEST_F(AvailabilityLive, AnEmptyListIsRefusedAndNothingIsSent) {
  for (const char* list : {"[]", R"([" ",""])"}) {
    auto rep = h.send("PUT", "/api/account/apps/100/availability", fmt::format(R"({{"territories":{}}})", list));
    EXPECT_EQ(rep.status, 400) << list;
    EXPECT_TRUE(base::Contains(rep.message(), R"(["ALL"])")) << rep.message();
  }
  // Not even a read goes out: the list is checked before the first request.
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

// A 404 on the availability read means the app has none yet, so the change becomes one POST that
// carries the territories inline, with no patches after it.
TEST_F(AvailabilityLive, MissingAvailabilityIsCreatedWithEveryTerritory) {
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) { return ascNotFound(); });
  asc.On("POST", "/v2/appAvailabilities",
         [](const RecordedRequest&) { return ascSingle(ascResource("appAvailabilities", "av-new"), 201); });
  auto rep = h.send("PUT", "/api/account/apps/100/availability",
                    R"({"territories":["ALL"],"available":true,"available_in_new_territories":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto body = sentBody(asc, "POST", "/v2/appAvailabilities");
  // ALL is expanded for App Store Connect, which takes one included entry per territory and not
  // the word itself.
  const auto* included = body["included"].asArray();
  ASSERT_NE(included, nullptr);
  ASSERT_EQ(included->size(), 72u);
  EXPECT_EQ(item(body["included"], 0)["relationships"]["territory"]["data"]["id"].stringOr(""), "USA");
  std::set<std::string> codes;
  for (auto inc : *included) {
    codes.insert(inc["relationships"]["territory"]["data"]["id"].stringOr(""));
    EXPECT_TRUE(inc["attributes"]["available"].boolOr(false));
  }
  // As many distinct codes as entries means that no territory is sent twice.
  EXPECT_EQ(codes.size(), 72u);
  EXPECT_FALSE(codes.contains("ALL"));
  EXPECT_FALSE(body["data"]["attributes"]["availableInNewTerritories"].boolOr(true));
  EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 0u);
  EXPECT_FALSE(ts.snapshot().Availabilities.at(0).AvailableInNewTerritories);
}

// A patch carries just the attributes that differ, and a territory that already matches gets none.
// In the third case USA is on sale and lacks the pre-order, so it gets the two pre-order fields
// without "available"; JPN matches in full; FRA is not wanted and goes off with no pre-order
// fields.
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
  // The cases share one stored record, so their order counts: the last body gives no pre_order,
  // and its listing shows USA with the pre-order and date that the third case stored.
  for (const auto& c : cases) {
    // Drops the requests of the previous case, which patches() and the counts below would
    // otherwise include.
    asc.ClearRequests();
    existing(c.listed);
    auto rep = h.send("PUT", "/api/account/apps/100/availability", c.body);
    ASSERT_EQ(rep.status, 200) << c.name << rep.body;
    auto got = patches();
    std::map<std::string, std::string> gotText;
    // Compared as JSON text, so an extra attribute fails the case as surely as a wrong value.
    for (const auto& [id, attrs] : got) gotText[id] = json::Write(attrs).value_or("");
    EXPECT_EQ(gotText, c.want) << c.name;
    EXPECT_EQ(asc.Count("POST", "/v2/appAvailabilities"), 0u);
    for (const auto& r : asc.Requests("PATCH", "/v1/territoryAvailabilities/*"))
      EXPECT_FALSE(base::Contains(r.body, "availableInNewTerritories")) << "not sent on the patch path";
  }
  auto a = ts.snapshot().Availabilities.at(0);
  // The last case sent no patch, yet its list replaced the USA, JPN of the case before: a change
  // that finds App Store Connect already right is still stored.
  EXPECT_EQ(a.Territories, std::vector<std::string>{"USA"});
  EXPECT_FALSE(a.UpdatedAt.IsZero());
}

// Turning off all 72 territories gives far more patches than may run together. The peak must be
// exactly six, so a sender that works one by one fails here just as one that exceeds the limit
// does.
TEST_F(AvailabilityLive, NeverMoreThanSixPatchesInFlight) {
  existing(allAvailable());
  asc.GateAPI("PATCH", "/v1/territoryAvailabilities/*", 6, std::chrono::seconds(5));
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 72u);
  EXPECT_EQ(asc.MaxInFlight("PATCH", "/v1/territoryAvailabilities/*"), 6);
  EXPECT_FALSE(ts.snapshot().Availabilities.at(0).Available);
}

// A change first reads the availability and then lists its territories, and each step reports its
// own prefix with status 502. Both fail before a patch, so nothing may be stored.
TEST_F(AvailabilityLive, ReadAndListFailuresCarryTheirPrefixes) {
  existing({ta("USA", true)});
  asc.Fail("GET", "/v1/apps/100/appAvailabilityV2", 500);
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 查询销售范围失败：")) << rep.message();
  asc.Fail("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities", 500);
  // This change has to get past the first read again to reach the failing listing, which is what
  // tells the two prefixes apart.
  rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 拉取地区销售状态失败：")) << rep.message();
  EXPECT_TRUE(ts.snapshot().Availabilities.empty());
}

// A file that cannot be opened gives an empty string and no error, so callers must check for that
// before using the text.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Two listing pages written by Python's json module
// (testdata/make_territory_availabilities.py), the first linking the second.
TEST_F(AvailabilityLive, PagedListingIsReadWholeBeforeAnyPatch) {
  // The placeholder becomes the fake's own address, so following the link to the next page leads
  // back to this server.
  std::string first = base::ReplaceAll(fixture("territory_availabilities_page1.json"), "{base}", asc.BaseURL());
  std::string second = fixture("territory_availabilities_page2.json");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) {
    return ascSingle(ascResource("appAvailabilities", "av-1", R"({"availableInNewTerritories":true})"));
  });
  asc.On("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities", [=](const RecordedRequest& r) {
    // One path serves both pages; the cursor in the query decides which. The reply function keeps
    // its own copies of the two texts.
    return FakeReply::JSON(200, base::Contains(r.query, "cursor=QA") ? second : first);
  });
  asc.On("PATCH", "/v1/territoryAvailabilities/*", [](const RecordedRequest&) { return FakeReply::Status(200, "{}"); });
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["us","JP"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Two requests show that the link was followed. Stopping after the first page would leave the
  // territories of the second on sale.
  EXPECT_EQ(asc.Count("GET", "/v2/appAvailabilities/av-1/territoryAvailabilities"), 2u);
  auto sent = patches();
  EXPECT_EQ(sent.size(), 69u) << "every listed territory but the two wanted ones goes off";
  EXPECT_FALSE(sent.contains("eyJzIjoiMTAwIiwidCI6IiUSA"));
  EXPECT_FALSE(sent.contains("eyJzIjoiMTAwIiwidCI6IiJPN"));
  EXPECT_EQ(json::Write(sent["eyJzIjoiMTAwIiwidCI6IiUZB"]).value_or(""), R"({"available":false})");
  EXPECT_EQ(ts.snapshot().Availabilities.at(0).Territories, (std::vector<std::string>{"USA", "JPN"}));
}

// No record is stored at first, so a plain read fetches from App Store Connect. With no territory
// on sale the app counts as unavailable and its list is empty, not ALL. One territory in
// pre-order, here JPN, is enough to set the flag, even though the date comes from USA.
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

  // The lower-case gb comes back as GBR, so codes from App Store Connect are normalized as those
  // of a request are. FRA is listed but off sale and stays out of the stored list.
  existing({ta("USA", true), ta("gb", true), ta("FRA", false)});
  // refresh=1 asks for a new fetch now that the first read has stored a record.
  rep = h.get("/api/account/apps/100/availability?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  a = ts.snapshot().Availabilities.at(0);
  EXPECT_TRUE(a.Available);
  EXPECT_EQ(a.Territories, (std::vector<std::string>{"USA", "GBR"}));
  EXPECT_FALSE(a.PreOrder);
}

// When the separate territory listing answers 404, the entries included with the availability
// itself are used. Its attributes are empty here, so the flag for new territories falls back to
// true.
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

  // The availability itself is now gone too. That counts as nothing to learn, not as sold nowhere,
  // so the read succeeds and the record is not emptied.
  asc.On("GET", "/v1/apps/100/appAvailabilityV2", [](const RecordedRequest&) { return ascNotFound(); });
  ASSERT_EQ(h.get("/api/account/apps/100/availability?refresh=1").status, 200);
  EXPECT_EQ(ts.snapshot().Availabilities.at(0).Territories, std::vector<std::string>{"DEU"}) << "404 keeps it";
}

// Against the stateful fake: App Store Connect's availability of app 100
// with one territory availability per code, and what it sells.
class AvailabilityAtFake : public LiveBusiness {
 protected:
  static inline const std::vector<std::string> kCodes = {"USA", "JPN", "FRA", "DEU", "GBR",
                                                         "CHN", "CAN", "AUS", "BRA", "IND"};
  // Puts one territory and one territory availability per code, then av-1, which links them to app
  // 100. A code outside onSale still gets its entry, switched off, so a change can turn it on by
  // patch.
  void seed(bool inNew, const std::set<std::string>& onSale) {
    std::vector<std::string> ids;
    for (const auto& code : kCodes) {
      asc.Put("territories", code, json::Object{{"currency", "USD"}});
      ids.push_back(asc.Put("territoryAvailabilities", "ta-" + code,
                            json::Object{{"available", onSale.contains(code)}, {"preOrderEnabled", false}},
                            json::Object{{"territory", fakes::FakeASC::To("territories", code)}}));
    }
    asc.Put("appAvailabilities", "av-1", json::Object{{"availableInNewTerritories", inNew}},
            json::Object{{"app", fakes::FakeASC::To("apps", "100")},
                         {"territoryAvailabilities", fakes::FakeASC::ToMany("territoryAvailabilities", ids)}});
  }
  // Reads every territory availability the fake holds, whichever availability it belongs to. at()
  // throws when an attribute or relationship is missing, so each entry needs both.
  std::set<std::string> soldAtFake() const {
    std::set<std::string> out;
    for (const auto& ta : asc.All("territoryAvailabilities"))
      if (ta.attributes.at("available").boolOr(false))
        out.insert(linkedID(ta.relationships.at("territory")));
    return out;
  }
  // What the stored record says the app is sold in.
  std::set<std::string> soldPerStore() const {
    // The order of the checks matters: Available false means sold nowhere whatever the list says,
    // and just after that does an empty list or ALL mean every seeded code. The result can then be
    // compared directly with soldAtFake().
    auto st = ts.snapshot();
    if (st.Availabilities.empty()) return {};
    const auto& a = st.Availabilities[0];
    if (!a.Available) return {};
    bool every = a.Territories.empty() || a.Territories == std::vector<std::string>{"ALL"};
    if (every) return {kCodes.begin(), kCodes.end()};
    return {a.Territories.begin(), a.Territories.end()};
  }
};

// Two checks refuse a code. One outside the territory table is caught before any request. ITA and
// ESP are in the table but not among the ten seeded codes, so App Store Connect's listing has to
// be read to find that out.
TEST_F(AvailabilityAtFake, CodesAppStoreConnectDoesNotSellInAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* body;
    const char* message;
    bool read;  // App Store Connect's listing is read first
  } cases[] = {
      {R"({"territories":["XK"]})", "territories: unknown territory codes: XK", false},
      {R"({"territories":["us","ZZZ","q1"]})", "territories: unknown territory codes: ZZZ, Q1", false},
      {R"({"territories":["USA","ITA","ESP"]})",
       "territories: App Store Connect lists no territory ITA, ESP for this app", true},
  };
  seed(true, {"USA", "JPN"});
  // A successful change first, so that there is a stored record the refused ones could damage.
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["USA","JPN"]})").status, 200);
  for (const auto& c : cases) {
    asc.ClearRequests();
    std::string before = stateFile(ts);
    auto rep = h.send("PUT", "/api/account/apps/100/availability", c.body);
    EXPECT_EQ(rep.status, 400) << c.body;
    EXPECT_EQ(rep.message(), c.message);
    EXPECT_EQ(stateFile(ts), before) << c.body;
    EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 0u) << c.body;
    EXPECT_EQ(asc.Count("POST", "/v2/appAvailabilities"), 0u) << c.body;
    // The first two cases must send nothing at all, the third must have read; the counts above
    // rule out writes for all three.
    EXPECT_EQ(asc.Requests().empty(), !c.read) << c.body;
  }
  // After three refusals both sides still hold what the first change set.
  EXPECT_EQ(soldAtFake(), (std::set<std::string>{"USA", "JPN"}));
  EXPECT_EQ(soldPerStore(), soldAtFake());
}

// App Store Connect's availability takes the flag only when it is created
// (it has no update); a change of it afterwards is refused, the same value
// passes.
TEST_F(AvailabilityAtFake, NewTerritoriesFlagCanOnlyBeSetAtCreation) {
  seed(false, {"USA"});
  std::string before = stateFile(ts);
  // The body also asks for JPN, a change that would be fine alone. It is refused whole: no patch
  // goes out for the territory either.
  auto rep = h.send("PUT", "/api/account/apps/100/availability",
                    R"({"available_in_new_territories":true,"territories":["JPN"]})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "available_in_new_territories can only be set when availability is first created");
  EXPECT_EQ(stateFile(ts), before);
  EXPECT_EQ(asc.Count("PATCH", "/v1/territoryAvailabilities/*"), 0u);
  EXPECT_EQ(asc.Count("PATCH", "/v2/appAvailabilities/*"), 0u);

  // The same flag value as App Store Connect's is no change, so the territories go through: JPN
  // on, USA off.
  rep = h.send("PUT", "/api/account/apps/100/availability",
               R"({"available_in_new_territories":false,"territories":["JPN"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(soldAtFake(), std::set<std::string>{"JPN"});
  EXPECT_FALSE(ts.snapshot().Availabilities.at(0).AvailableInNewTerritories);

  // Where App Store Connect has none yet, the creation carries it.
  asc.Remove("appAvailabilities", "av-1");
  rep = h.send("PUT", "/api/account/apps/100/availability",
               R"({"available_in_new_territories":true,"territories":["USA","FRA"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto made = asc.All("appAvailabilities");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].attributes["availableInNewTerritories"].boolOr(false));
  // The requests are not cleared in this test, so the count also shows that neither earlier change
  // tried to create an availability.
  EXPECT_EQ(asc.Count("POST", "/v2/appAvailabilities"), 1u);
}

// Four changes of one app at once, App Store Connect answering each request
// after a random delay, twenty times: each change reads, patches and stores
// in turn, so the stored record always says what App Store Connect sells.
TEST_F(AvailabilityAtFake, ParallelChangesLeaveTheStoreAgreeingWithAppStoreConnect) {
  const char* bodies[] = {
      R"({"available":true,"territories":["USA"]})",
      R"({"available":true,"territories":["JPN","FRA","DEU"]})",
      R"({"available":false})",
      R"({"available":true,"territories":["ALL"]})",
      R"({"territories":["GBR","USA","IND"]})",
      R"({"available":true})",
  };
  // Without turns, USA alone and not for sale could interleave: the second change's patches land
  // last while the first one's record is stored last, and the store would claim USA although
  // nothing is sold. The random delays give such an overlap its chance.
  seed(true, {"USA"});
  asc.Delay("PATCH", "/v1/territoryAvailabilities/*", std::chrono::milliseconds(0), std::chrono::milliseconds(4), 7);
  asc.Delay("GET", "/v*", std::chrono::milliseconds(0), std::chrono::milliseconds(3), 11);
  asc.GateAPI("GET", "/v1/apps/100/appAvailabilityV2", 1, std::chrono::milliseconds(0));
  // The check reads both sides one after the other, so its answer means something just when no
  // change is under way.
  parallelRounds(h, "/api/account/apps/100/availability", bodies, [&] {
    EXPECT_EQ(soldPerStore(), soldAtFake());
    return soldPerStore() == soldAtFake();
  });
  // This read opens each change, so a peak of one shows that no second change started reading
  // while another was doing so.
  EXPECT_EQ(asc.MaxInFlight("GET", "/v1/apps/100/appAvailabilityV2"), 1) << "one change of the app at a time";
  // A refresh now finds what the store holds.
  ASSERT_EQ(h.get("/api/account/apps/100/availability?refresh=1").status, 200);
  EXPECT_EQ(soldPerStore(), soldAtFake());
}

// A failing territory patch among many: those that went through stay on
// App Store Connect, and the store says so instead of the old state.
TEST_F(AvailabilityAtFake, APatchFailureStoresWhatAppStoreConnectNowSells) {
  // Everything is on sale at first, so turning the app off needs ten patches, one per code.
  seed(true, {kCodes.begin(), kCodes.end()});
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["ALL"]})").status, 200);
  // Starts the patch count at zero, since the reply below waits for it to reach exactly ten.
  asc.ClearRequests();
  // DEU fails once the nine others have arrived, so that none of them is
  // cut off half-way and the outcome at App Store Connect is known.
  std::atomic<bool> failed{false};
  // This reply stands in for the fake's own handling of DEU, so it must apply later patches
  // itself. It holds a reference to the local flag and must not be called after the test has
  // ended.
  asc.On("PATCH", "/v1/territoryAvailabilities/ta-DEU", [this, &failed](const RecordedRequest& r) {
    if (!failed.exchange(true)) {
      // Ten is the nine others plus this request, which is already counted. While it waits it
      // occupies one of the six places, and the others pass through the remaining five.
      EXPECT_TRUE(waitUntil([&] { return asc.Count("PATCH", "/v1/territoryAvailabilities/*") == 10; }));
      return FakeReply::JSON(409, fakes::FakeASC::ErrorBody(409, "ENTITY_ERROR.ATTRIBUTE.INVALID",
                                                           "territory cannot be changed"));
    }
    // Afterwards it changes as the others do.
    auto ta = *asc.Find("territoryAvailabilities", "ta-DEU");
    json::Value sent = json::Parse(r.body).value_or(json::Value());
    // Merges the sent attributes into the current ones, so fields the patch does not name keep
    // their values, and then puts the entry back under its old id.
    if (const auto* attrs = sent["data"]["attributes"].asObject())
      for (const auto& [k, v] : *attrs) ta.attributes[k] = v;
    asc.Put(ta.type, ta.id, ta.attributes, ta.relationships);
    return FakeReply::JSON(200, R"({"data":{"type":"territoryAvailabilities","id":"ta-DEU"}})");
  });
  auto rep = h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 更新销售范围失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.message(), "territory cannot be changed")) << rep.message();
  // Nine patches went through and DEU stayed on sale. The store must therefore say available with
  // DEU alone, neither the requested "not for sale" nor the ALL from before.
  EXPECT_EQ(soldAtFake(), std::set<std::string>{"DEU"});
  EXPECT_EQ(soldPerStore(), soldAtFake());
  EXPECT_EQ(json::Write(json::ToValue(ts.snapshot().Availabilities.at(0).Territories).value_or(json::Value()))
                .value_or(""),
            R"(["DEU"])");

  // The same change again patches what is left.
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/availability", R"({"available":false})").status, 200);
  // Just DEU still differed, and its patch is now accepted, so repeating a partly failed change
  // completes it.
  EXPECT_TRUE(soldAtFake().empty());
  EXPECT_EQ(soldPerStore(), soldAtFake());

  // A lone failed patch changed nothing: the store stays as it was.
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/availability", R"({"available":true,"territories":["USA","JPN"]})")
                .status,
            200);
  std::string before = stateFile(ts);
  asc.Fail("PATCH", "/v1/territoryAvailabilities/*", 500);
  // Going from USA, JPN to JPN needs a single patch, USA off. With that one refused App Store
  // Connect is as before, so the state file must not change by a byte.
  rep = h.send("PUT", "/api/account/apps/100/availability", R"({"territories":["JPN"]})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(stateFile(ts), before);
  EXPECT_EQ(soldPerStore(), soldAtFake());
}

}  // namespace
}  // namespace vellumar::engine
