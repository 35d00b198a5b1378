/*
 * Drives the price routes over HTTP in three settings: demo mode, where a change touches the store
 * alone; live mode with scripted App Store Connect replies, for matching, fallbacks and failures;
 * and live mode against a fake that keeps what it is sent, for agreement between store and
 * schedule. A test sets up replies or data first, sends the request, then looks at the answer, the
 * requests the fake recorded and a snapshot of the store. Several tables run their rows against
 * one store, so a row can depend on the rows before it.
 */
#include <gtest/gtest.h>

#include "base/time.h"
#include "engine/commerce/app_ops_testutil.h"
#include "engine/core/envelope.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// Gives the same UTC form as the price code's own "today", so an offset of 0 equals it as text and
// the boundary of an end date can be hit exactly.
std::string dayOffset(int days) {
  auto c = base::Time::Now().UTC().AddDate(0, 0, days).ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

using PriceDemo = DemoAppOps;

// The default is built for the answer alone; a record is first added by a change, which is why the
// store is still empty after the read.
TEST_F(PriceDemo, ReadWithoutStoredPriceAnswersTheDefaultAndStoresNothing) {
  auto rep = h.get("/api/account/apps/100/price");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["currency"].stringOr(""), "USD");
  EXPECT_EQ(d["price_point"].stringOr(""), "0.99");
  EXPECT_EQ(d["base_territory"].stringOr(""), "USA");
  EXPECT_EQ(d["customer_price"].numberOr(0), 0.99);
  EXPECT_EQ(d["proceeds"].numberOr(0), 0.7);
  EXPECT_TRUE(ts.snapshot().AppPrices.empty());
  EXPECT_EQ(h.get("/api/account/apps/nope/price").status, 404);
}

// The rows run in order on one record, and what a row leaves out carries over: EUR from the second
// row is still there in the last.
TEST_F(PriceDemo, UpdatesTakeAmountsToCentsAndKeepWhatIsNotANumber) {
  struct Case {
    const char* body;
    const char* pricePoint;
    double customer, proceeds;
    const char* territory;
    const char* currency;
  } cases[] = {
      {R"({"price_point":"2.49"})", "2.49", 2.49, 1.74, "USA", "USD"},
      {R"({"price_point":" 1 ","currency":" eur "})", "1", 1, 0.7, "USA", "EUR"},
      {R"({"price_point":"-3","base_territory":"ALL"})", "-3", 1, 0.7, "ALL", "EUR"},
      {R"({"price_point":"pp-id-9","base_territory":"jp"})", "pp-id-9", 1, 0.7, "JPN", "EUR"},
      {R"({"price_point":"0.125"})", "0.125", 0.13, 0.09, "JPN", "EUR"},
      // An exponent is no price: kept as text, the amounts stay.
      {R"({"price_point":"1e2"})", "1e2", 0.13, 0.09, "JPN", "EUR"},
  };
  // Proceeds are 0.7 of the unrounded amount: 2.49 gives 1.743, stored as 1.74, and 0.125 gives
  // 0.0875, stored as 0.09, while its price of 12.5 cents rounds up to 0.13. "-3" is a number but
  // below zero, so the text changes and the amounts of the row before stay. "ALL" is stored as it
  // is here; only live mode turns it into USA.
  for (const auto& c : cases) {
    auto rep = h.send("PUT", "/api/account/apps/100/price", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << " " << rep.body;
    auto d = rep.data();
    EXPECT_EQ(d["price_point"].stringOr(""), c.pricePoint) << c.body;
    EXPECT_DOUBLE_EQ(d["customer_price"].numberOr(-1), c.customer) << c.body;
    EXPECT_DOUBLE_EQ(d["proceeds"].numberOr(-1), c.proceeds) << c.body;
    EXPECT_EQ(d["base_territory"].stringOr(""), c.territory) << c.body;
    EXPECT_EQ(d["currency"].stringOr(""), c.currency) << c.body;
  }
  auto st = ts.snapshot();
  ASSERT_EQ(st.AppPrices.size(), 1u) << "one record per app, changed in place";
  EXPECT_FALSE(st.AppPrices[0].UpdatedAt.IsZero());
}

// A null leaves the optional field unset, which keeps both stored entries. A given map replaces
// the stored one whole and is not merged: after GBR is sent, USA and JPN are gone.
TEST_F(PriceDemo, ManualPricesReplaceTheStoredMapOnlyWhenGiven) {
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"manual_prices":{"USA":1.99,"JPN":300}})").status, 200);
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"manual_prices":null,"currency":"usd"})").status, 200);
  EXPECT_EQ(ts.snapshot().AppPrices[0].ManualPrices.size(), 2u);
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"manual_prices":{"GBR":0.89}})").status, 200);
  EXPECT_EQ(ts.snapshot().AppPrices[0].ManualPrices, (std::map<std::string, double>{{"GBR", 0.89}}));
}

// Decoding comes before the app lookup, so the malformed bodies get 400 without reaching the
// store. The unknown app has a good body and fails inside the store change, before a default
// record would be added.
TEST_F(PriceDemo, BadInput) {
  auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"price_point":4.99})");
  EXPECT_EQ(rep.status, 400) << "a number where a text is expected is a decoding error";
  EXPECT_EQ(h.send("PUT", "/api/account/apps/100/price", "{").status, 400);
  EXPECT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"manual_prices":{"USA":"1.99"}})").status, 400);
  rep = h.send("PUT", "/api/account/apps/nope/price", R"({"price_point":"0.99"})");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.message(), "app not found");
  EXPECT_TRUE(ts.snapshot().AppPrices.empty());
}

// Base for the scripted live tests. The app's schedule is left without a reply here, which reads
// as "no schedule", so a request with a price goes on to list price points instead of stopping at
// the unchanged check.
class PriceLive : public LiveAppOps {
 protected:
  // The reply holds its own copy of the list, since it is called after this function has returned.
  void pricePoints(const std::string& path, std::vector<std::string> points) {
    asc.On("GET", path, [points](const RecordedRequest&) { return ascList(points); });
  }
  void acceptSchedule() {
    asc.On("POST", "/v1/appPriceSchedules", [](const RecordedRequest&) {
      return ascSingle(ascResource("appPriceSchedules", "sched-new"), 201);
    });
  }
};

// List order wins over the closer text. Wanted "1" is a whole cent from "0.99" and is passed over;
// "1.00" differs as text but is equal as a number, so pp-100 is returned before pp-1, whose text
// is the same, is looked at.
TEST_F(PriceLive, WantedAmountMatchesTheFirstPricePointWithinHalfACent) {
  pricePoints("/v3/apps/100/appPricePoints",
              {ascResource("appPricePoints", "pp-099", R"({"customerPrice":"0.99","proceeds":"0.7"})"),
               ascResource("appPricePoints", "pp-100", R"({"customerPrice":"1.00","proceeds":"0.7"})"),
               ascResource("appPricePoints", "pp-1", R"({"customerPrice":"1","proceeds":"0.7"})")});
  acceptSchedule();
  auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"1","base_territory":"ALL"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto listing = asc.Requests("GET", "/v3/apps/100/appPricePoints");
  ASSERT_EQ(listing.size(), 1u);
  // "ALL" names no single territory to list price points for, so it is replaced by USA before the
  // listing and in the schedule.
  EXPECT_TRUE(base::Contains(listing[0].query, "filter[territory]=USA")) << listing[0].query;
  auto body = sentBody(asc, "POST", "/v1/appPriceSchedules");
  EXPECT_EQ(item(body["included"], 0)["relationships"]["appPricePoint"]["data"]["id"].stringOr(""), "pp-100");
  EXPECT_EQ(body["data"]["relationships"]["baseTerritory"]["data"]["id"].stringOr(""), "USA");
  auto d = rep.data();
  EXPECT_EQ(d["base_territory"].stringOr(""), "USA");
  // The store keeps the text that was asked for, not the "1.00" of the matched price point.
  EXPECT_EQ(d["price_point"].stringOr(""), "1");
  EXPECT_EQ(d["customer_price"].numberOr(0), 1);
}

// "0.999" is 0.001 from 1.00 and matches; "3.5" is 1.49 from its nearest, 4.99. "Free" and "free"
// do not parse as numbers, which leaves them the id and text comparisons only.
TEST_F(PriceLive, MatchingRules) {
  struct Case {
    const char* wanted;
    const char* expectID;  // "" = no match
  } cases[] = {
      {"0.999", "pp-100"},   // within 0.005 of 1.00 (the first such)
      {"pp-499", "pp-499"},  // a price-point id
      {"Free", "pp-free"},   // not a number: only the equal text
      {"free", ""},          // text comparison is exact
      {"3.5", ""},           // no price point that close
  };
  pricePoints("/v3/apps/100/appPricePoints",
              {ascResource("appPricePoints", "pp-100", R"({"customerPrice":"1.00"})"),
               ascResource("appPricePoints", "pp-free", R"({"customerPrice":"Free"})"),
               ascResource("appPricePoints", "pp-499", R"({"customerPrice":"4.99"})")});
  acceptSchedule();
  for (const auto& c : cases) {
    // The request log is emptied for each row, so that the count of 0 and the sent body belong to
    // this row alone; the scripted replies stay.
    asc.ClearRequests();
    auto rep = h.send("PUT", "/api/account/apps/100/price",
                      fmt::format(R"({{"price_point":"{}","base_territory":"us"}})", c.wanted));
    if (std::string(c.expectID).empty()) {
      EXPECT_EQ(rep.status, 400) << c.wanted;
      EXPECT_EQ(rep.message(), fmt::format("未在 USA 地区找到匹配价格 {} 的 App Store 价格等级", c.wanted));
      EXPECT_EQ(asc.Count("POST", "/v1/appPriceSchedules"), 0u);
      continue;
    }
    ASSERT_EQ(rep.status, 200) << c.wanted << rep.body;
    EXPECT_EQ(item(sentBody(asc, "POST", "/v1/appPriceSchedules")["included"], 0)["relationships"]["appPricePoint"]["data"]
                  ["id"].stringOr(""),
              c.expectID)
        << c.wanted;
  }
  // The failed matches stored nothing beyond what the good ones did.
  EXPECT_EQ(ts.snapshot().AppPrices[0].PricePoint, "Free");
}

// Only the v1 path has a reply. The count of 1 on v3 shows that the newer path was tried first,
// and the handler sees one successful listing either way.
TEST_F(PriceLive, OlderPricePointPathServesWhenTheNewerIsMissing) {
  pricePoints("/v1/apps/100/appPricePoints", {ascResource("appPricePoints", "old-1", R"({"customerPrice":"2.99"})")});
  acceptSchedule();
  auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"2.99","base_territory":"GB"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("GET", "/v3/apps/100/appPricePoints"), 1u);
  EXPECT_EQ(sentBody(asc, "POST", "/v1/appPriceSchedules")["data"]["relationships"]["baseTerritory"]["data"]["id"]
                .stringOr(""),
            "GBR");
  EXPECT_EQ(ts.snapshot().AppPrices[0].BaseTerritory, "GBR");
}

// Without a wanted price the live step returns before price points are listed. With neither a
// schedule nor a stored record it starts from the default, so "0.99" is stored together with the
// requested territory, "de" taken as DEU.
TEST_F(PriceLive, NothingWantedSendsNothingAndStoresTheDefaultWithTheTerritory) {
  auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"base_territory":"de"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // App Store Connect's schedule is read (it has none), nothing is sent.
  for (const auto& req : asc.Requests()) EXPECT_EQ(req.method, "GET") << req.path;
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/appPriceSchedule"), 1u);
  auto st = ts.snapshot();
  ASSERT_EQ(st.AppPrices.size(), 1u);
  EXPECT_EQ(st.AppPrices[0].BaseTerritory, "DEU");
  EXPECT_EQ(st.AppPrices[0].PricePoint, "0.99");
}

// The two rows fail the two remote steps after the schedule read, each with its own message
// prefix. The second row can reach the POST only if the listing answers again, so the failure set
// in the first row has to be used up by then.
TEST_F(PriceLive, AppleFailuresStoreNothing) {
  struct Case {
    const char* method;
    const char* path;
    const char* prefix;
  } cases[] = {
      {"GET", "/v3/apps/100/appPricePoints", "App Store Connect 获取价格等级失败："},
      {"POST", "/v1/appPriceSchedules", "App Store Connect 更新价格方案失败："},
  };
  pricePoints("/v3/apps/100/appPricePoints", {ascResource("appPricePoints", "pp", R"({"customerPrice":"0.99"})")});
  acceptSchedule();
  for (const auto& c : cases) {
    asc.Fail(c.method, c.path, 409, fakes::FakeASC::ErrorBody(409, "ENTITY_ERROR", "price schedule rejected"));
    auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"0.99"})");
    // The caller gets 502 whatever status App Store Connect gave; the 409 survives only in the
    // message text.
    EXPECT_EQ(rep.status, 502) << c.path;
    EXPECT_TRUE(base::HasPrefix(rep.message(), c.prefix)) << rep.message();
    EXPECT_TRUE(base::Contains(rep.message(), "HTTP 409")) << rep.message();
    EXPECT_EQ(rep.json()["code"].stringOr(""), "UPSTREAM_ERROR");
  }
  EXPECT_TRUE(ts.snapshot().AppPrices.empty());
}

// The first thing the live step does is read the schedule, so an empty request log shows that the
// refusal came before it.
TEST_F(PriceLive, WithoutAnAPIKeyTheRequestIsRefusedBeforeAnyCall) {
  ts.setSecret("acct1", "", "");
  auto rep = h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"0.99"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), errNoASCKey.message());
  EXPECT_TRUE(asc.Requests().empty());
}

// Adds a schedule with manual prices, so that a read goes through the choice of the price in
// force.
class PriceRefresh : public PriceLive {
 protected:
  // The "m1,m2" link is fixed and need not fit the entries passed in: the price code lists manual
  // prices by the schedule's id, sched-1, and does not follow that link. USD, included with the
  // schedule, is the currency until a chosen entry's territory names another.
  void schedule(std::vector<std::string> manual, std::vector<std::string> included) {
    asc.On("GET", "/v1/apps/100/appPriceSchedule", [](const RecordedRequest&) {
      return FakeReply::JSON(
          200, "{\"data\":" +
                   ascResource("appPriceSchedules", "sched-1", "{}",
                               {{"baseTerritory", "territories/USA"}, {"manualPrices", "appPrices/m1,m2"}}) +
                   ",\"included\":[" + ascResource("territories", "USA", R"({"currency":"USD"})") + "]}");
    });
    asc.On("GET", "/v1/appPriceSchedules/sched-1/manualPrices",
           [=](const RecordedRequest&) { return ascList(manual, included); });
  }
  // An empty start or end is sent as null, which counts as already started or as not ending.
  static std::string manual(const char* id, const char* point, const char* territory, std::string start,
                            std::string end) {
    std::string attrs = fmt::format(R"({{"startDate":{},"endDate":{}}})", start.empty() ? "null" : "\"" + start + "\"",
                                    end.empty() ? "null" : "\"" + end + "\"");
    return ascResource("appPrices", id, attrs,
                       {{"appPricePoint", std::string("appPricePoints/") + point},
                        {"territory", std::string("territories/") + territory}});
  }
  // Meant as the included resources of the manual price listing. An entry counts only when its
  // price point is among these, so "zz" in the tests is an unknown one. The 2.093 of pB has a
  // third decimal to show the rounding.
  static std::vector<std::string> points() {
    return {ascResource("appPricePoints", "pA", R"({"customerPrice":"4.99","proceeds":"3.49"})"),
            ascResource("appPricePoints", "pB", R"({"customerPrice":"2.99","proceeds":"2.093"})"),
            ascResource("appPricePoints", "pC", R"({"customerPrice":"9.99","proceeds":"6.99"})"),
            ascResource("territories", "USA", R"({"currency":"USD"})"),
            ascResource("territories", "JPN", R"({"currency":"JPY"})")};
  }
};

// An end date equal to today is already over, since the end must lie after today; a start date
// equal to today would count. In the last case m1 is dropped for its unknown point before its
// territory is looked at, and m2 is for JPN, not the base USA, so it is taken only as the last
// resort.
TEST_F(PriceRefresh, PicksThePriceInForceToday) {
  struct Case {
    const char* name;
    std::vector<std::string> manual;
    const char* want;
  } cases[] = {
      {"ending today is over, tomorrow's not yet, yesterday's holds",
       {manual("m1", "pA", "USA", dayOffset(-30), dayOffset(0)), manual("m2", "pC", "USA", dayOffset(1), ""),
        manual("m3", "pB", "USA", dayOffset(-1), "")},
       "2.99"},
      {"nothing current: the first candidate", {manual("m1", "pC", "USA", dayOffset(2), ""),
                                                 manual("m2", "pA", "USA", dayOffset(3), "")}, "9.99"},
      {"no base-territory entry: the first with a known point", {manual("m1", "zz", "USA", "", ""),
                                                                  manual("m2", "pA", "JPN", "", "")}, "4.99"},
  };
  for (const auto& c : cases) {
    asc.ClearRequests();
    schedule(c.manual, points());
    // The refresh parameter passes by the cached result; without it the second row would be
    // answered from the first row's read, still within the 60 seconds.
    auto rep = h.get("/api/account/apps/100/price?refresh=1");
    ASSERT_EQ(rep.status, 200) << c.name << rep.body;
    EXPECT_EQ(rep.header.Get("X-Cache"), "BYPASS");
    EXPECT_EQ(rep.data()["price_point"].stringOr(""), c.want) << c.name;
  }
  // The record left by the last row: its base territory is USA, yet the currency comes from the
  // JPN entry that was picked.
  auto p = ts.snapshot().AppPrices.at(0);
  EXPECT_EQ(p.Currency, "JPY") << "the chosen entry's territory names the currency";
  EXPECT_EQ(p.CustomerPrice, 4.99);
  EXPECT_EQ(p.Proceeds, 3.49);
}

// A refresh replaces the record whole, so the seeded map is lost; a change by PUT would carry it
// over. Proceeds of 2.093 are 209.3 cents, stored as 2.09.
TEST_F(PriceRefresh, ProceedsAreTakenToCentsAndStoredManualPricesDoNotSurvive) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    model::AppPrice p;
    p.AppID = "100";
    p.ManualPrices = {{"USA", 1}};
    st.AppPrices.push_back(p);
    return base::Error();
  }));
  schedule({manual("m1", "pB", "USA", dayOffset(-1), "")}, points());
  auto rep = h.get("/api/account/apps/100/price");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // MISS although a price is stored: a record in the store does not count as a fresh read. The
  // repeat at the end falls within the 60 seconds and is a HIT.
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  auto p = ts.snapshot().AppPrices.at(0);
  EXPECT_EQ(p.Proceeds, 2.09);
  EXPECT_TRUE(p.ManualPrices.empty());
  EXPECT_EQ(h.get("/api/account/apps/100/price").header.Get("X-Cache"), "HIT");
}

// A 404 means there is no schedule and leaves the stored record in place, so FRA is still
// answered. A 500 is an error: the handler answers 502 instead of falling back on the stored copy,
// which stays as it was.
TEST_F(PriceRefresh, NoScheduleLeavesTheStoredPriceAndAFailureIsAnswered) {
  asc.On("GET", "/v1/apps/100/appPriceSchedule", [](const RecordedRequest&) { return ascNotFound(); });
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"base_territory":"FRA"})").status, 200);
  auto rep = h.get("/api/account/apps/100/price");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["base_territory"].stringOr(""), "FRA");

  asc.Fail("GET", "/v1/apps/100/appPriceSchedule", 500);
  rep = h.get("/api/account/apps/100/price?refresh=true");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 同步价格失败：")) << rep.message();
  EXPECT_EQ(ts.snapshot().AppPrices.at(0).BaseTerritory, "FRA");
}

// Against the stateful fake: app 100's price points in USA and JPN, and the
// price App Store Connect's schedule has in force.
class PriceAtFake : public LiveBusiness {
 protected:
  // The tests lean on this choice of prices: 100.00 is there so that "1e2" would find a match if
  // it were read as a number, and JPN has no 1.99, so that price cannot be moved there.
  PriceAtFake() {
    asc.Put("territories", "USA", json::Object{{"currency", "USD"}});
    asc.Put("territories", "JPN", json::Object{{"currency", "JPY"}});
    for (const char* price : {"0.99", "1.99", "2.99", "4.99", "100.00"}) point("USA", price);
    for (const char* price : {"160", "300", "500"}) point("JPN", price);
  }
  // The id spells out territory and price, which lets a test ask for "pp-USA-1.99" directly.
  void point(const std::string& territory, const std::string& price) {
    asc.Put("appPricePoints", "pp-" + territory + "-" + price,
            json::Object{{"customerPrice", price}, {"proceeds", "0.5"}},
            json::Object{{"app", fakes::FakeASC::To("apps", "100")},
                         {"territory", fakes::FakeASC::To("territories", territory)}});
  }
  // (base territory, customer price) of the schedule in force; empty when none.
  std::pair<std::string, std::string> atFake() const {
    // Follows the links from schedule to manual price to price point. A missing link gives "?",
    // which equals no price, so it shows up as a mismatch and is not taken for "no schedule".
    auto schedules = asc.All("appPriceSchedules");
    if (schedules.empty()) return {};
    EXPECT_EQ(schedules.size(), 1u) << "a new schedule replaces the old one";
    const auto& sched = schedules[0];
    std::string base = linkedID(sched.relationships.at("baseTerritory"));
    std::string priceID = linkedID(sched.relationships.at("manualPrices"));
    auto price = asc.Find("appPrices", priceID);
    if (!price) return {base, "?"};
    auto pointRes = asc.Find("appPricePoints", linkedID(price->relationships.at("appPricePoint")));
    return {base, pointRes ? pointRes->attributes.at("customerPrice").stringOr("") : "?"};
  }
  // The second value is the text as requested, so it can be compared with the fake only when a
  // test asks for the price point's exact text; after "1.990" or an id the two would differ.
  std::pair<std::string, std::string> stored() const {
    auto st = ts.snapshot();
    if (st.AppPrices.empty()) return {};
    return {st.AppPrices[0].BaseTerritory, st.AppPrices[0].PricePoint};
  }
};

// A change holds the app's price key from its read of App Store Connect until the store is
// written. The last two bodies name no price: they must store what the schedule has at that
// moment, not what the record said before.
TEST_F(PriceAtFake, ParallelChangesLeaveTheStoreAgreeingWithAppStoreConnect) {
  const char* bodies[] = {
      R"({"price_point":"0.99","base_territory":"USA"})",
      R"({"price_point":"2.99","base_territory":"us"})",
      R"({"price_point":"4.99","base_territory":"USA"})",
      R"({"price_point":"300","base_territory":"JP"})",
      R"({"price_point":"160","base_territory":"JPN"})",
      R"({"currency":"eur"})",
      R"({"manual_prices":{"FRA":1.49}})",
  };
  // One change is made alone first, so that a schedule exists before the rounds begin and the
  // requests without a price have something to read.
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", bodies[0]).status, 200);
  ASSERT_EQ(stored(), atFake());
  // The delays let reads and schedule writes of parallel requests overlap; without the lock, a
  // change taken earlier could be stored after a later one.
  asc.Delay("POST", "/v1/appPriceSchedules", std::chrono::milliseconds(0), std::chrono::milliseconds(8), 5);
  asc.Delay("GET", "/v*", std::chrono::milliseconds(0), std::chrono::milliseconds(4), 9);
  parallelRounds(h, "/api/account/apps/100/price", bodies, [&] {
    EXPECT_EQ(stored(), atFake());
    return stored() == atFake();
  });
}

// Each body in the loop ends at the unchanged check for its own reason: no price named, the same
// text, 1.990 equal to 1.99 in cents, and the id of the price point in force.
TEST_F(PriceAtFake, ChangingOnlyLocalFieldsMakesNoSchedule) {
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"1.99"})").status, 200);
  EXPECT_EQ(asc.Count("POST", "/v1/appPriceSchedules"), 1u);
  for (const char* body : {R"({"currency":"eur","manual_prices":{"FRA":1.79}})", R"({"price_point":"1.99"})",
                           R"({"price_point":"1.990","base_territory":"us","currency":"usd"})",
                           R"({"price_point":"pp-USA-1.99"})"}) {
    auto rep = h.send("PUT", "/api/account/apps/100/price", body);
    ASSERT_EQ(rep.status, 200) << body << rep.body;
    EXPECT_EQ(asc.Count("POST", "/v1/appPriceSchedules"), 1u) << body;
  }
  // The map came with the first body of the loop and outlives the three changes after it, since a
  // live change moves the stored manual prices into the new record.
  EXPECT_EQ(ts.snapshot().AppPrices.at(0).ManualPrices, (std::map<std::string, double>{{"FRA", 1.79}}));
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"1.99","base_territory":"JPN"})").status,
            400)
      << "the same price in another territory is a change: JPN has no 1.99";
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"160","base_territory":"JPN"})").status,
            200);
  EXPECT_EQ(asc.Count("POST", "/v1/appPriceSchedules"), 2u);
  EXPECT_EQ(atFake(), (std::pair<std::string, std::string>{"JPN", "160"}));
  EXPECT_EQ(stored(), atFake());
}

// An exponent is no price: like the purchase price, only an id or the very
// text can match it, and nothing is sent or stored.
TEST_F(PriceAtFake, AnExponentMatchesNoPricePoint) {
  // Puts a price in force first, so that the comparison at the end has a real pair, USA and 0.99,
  // to find untouched.
  ASSERT_EQ(h.send("PUT", "/api/account/apps/100/price", R"({"price_point":"0.99"})").status, 200);
  // All three spell 100, which USA does have as 100.00. Parsing stops at the "e", and a number
  // that does not use up the whole text is refused.
  for (const char* wanted : {"1e2", "1E2", "10e1"}) {
    asc.ClearRequests();
    // Comparing the whole saved state would also catch a change of nothing but the record's update
    // time.
    std::string before = stateFile(ts);
    auto rep = h.send("PUT", "/api/account/apps/100/price", fmt::format(R"({{"price_point":"{}"}})", wanted));
    EXPECT_EQ(rep.status, 400) << wanted;
    EXPECT_EQ(rep.message(), fmt::format("未在 USA 地区找到匹配价格 {} 的 App Store 价格等级", wanted));
    EXPECT_EQ(asc.Count("POST", "/v1/appPriceSchedules"), 0u);
    EXPECT_EQ(stateFile(ts), before);
  }
  EXPECT_EQ(stored(), atFake());
}

}  // namespace
}  // namespace vellumar::engine
