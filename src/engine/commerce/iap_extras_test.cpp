// Localizations, price points and prices, and subscription groups of
// in-app purchases.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/commerce/commerce_services.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;
using model::IAP;
using model::IAPLocalization;

// The bundle id is derived from the id, so the two seeded apps differ in both: "100" gives
// "com.example.100".
model::App storedApp(std::string id) {
  model::App a;
  a.ID = std::move(id);
  a.BundleID = "com.example." + a.ID;
  return a;
}

// DisplayName, Description, Localizations and the price fields stay unset, and the tests rely on
// that: the first demo read finds nothing to show, and the first write fills in the display name.
// Setting one of them here would change what those steps see.
IAP storedIAP(std::string id, std::string appID) {
  IAP p;
  p.ID = std::move(id);
  p.AppID = std::move(appID);
  p.ProductID = "com.x." + p.ID;
  p.ReferenceName = "Ref " + p.ID;
  p.Type = "CONSUMABLE";
  p.State = "READY_TO_SUBMIT";
  return p;
}

// The order of the purchases is part of the contract: tests address them by index, IAPs[0] being
// iap_local1 and IAPs[1] being 6450000001, both under app 100. The third belongs to app 200.
// Append new records at the end. An account is added just for the live fixture.
store::State withPurchases(bool live) {
  store::State st;
  if (live) addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  st.Apps = {storedApp("100"), storedApp("200")};
  st.IAPs = {storedIAP("iap_local1", "100"), storedIAP("6450000001", "100"), storedIAP("6450000009", "200")};
  return st;
}

TEST(UpsertIAPLocSlice, Table) {
  // l1 and l3 have the same locale apart from case, so a lookup of "en-us" could hit either. The
  // first case expects l1 to change and l3 to stay as it is, which pins the search to the first
  // match.
  const std::vector<IAPLocalization> base = {{"l1", "en-US", "Coins", "Gold"}, {"l2", "de-DE", "Münzen", "Gold"},
                                             {"l3", "EN-us", "Dup", "second"}};
  struct Case {
    std::string name;
    std::string id, locale, locName, description;
    std::vector<IAPLocalization> want;
  } cases[] = {
      {"case differs: first match updated, stored locale kept", "", "en-us", "Coins 2", "More gold",
       {{"l1", "en-US", "Coins 2", "More gold"}, base[1], base[2]}},
      {"empty id and name keep theirs, empty description clears", "", "de-DE", "", "",
       {base[0], {"l2", "de-DE", "Münzen", ""}, base[2]}},
      {"a given id replaces the stored one", "remote-7", "DE-de", "Taler", "x",
       {base[0], {"remote-7", "de-DE", "Taler", "x"}, base[2]}},
      {"no match: appended as given, untrimmed", "", " fr-FR ", " Pièces", "",
       {base[0], base[1], base[2], {"", " fr-FR ", " Pièces", ""}}},
  };
  // Each case starts again from the same base list. Whole lists are compared, so a change to a
  // neighbouring entry or to the order fails as well as a wrong value in the matched entry.
  for (const auto& c : cases) {
    auto got = upsertIAPLocSlice(base, c.id, c.locale, c.locName, c.description);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(base.size(), 3u);
  EXPECT_EQ(base[0].Name, "Coins") << "the list passed in is left alone";
  // With an empty list no locale can match, so the entry is appended and becomes the whole result.
  EXPECT_EQ(upsertIAPLocSlice({}, "i", "ja", "J", "d"), (std::vector<IAPLocalization>{{"i", "ja", "J", "d"}}));
}

// ---- localizations ----

class IAPLocalizationsDemo : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and the harness takes a pointer into the store,
  // so ts has to stay declared before h.
  IAPLocalizationsDemo() : ts(withPurchases(false)), h({.store = ts.get(), .demo = true}) {}
  TestStore ts;
  Harness h;
};

// The steps build on one record: no texts, then a description alone, then a single-entry write,
// then a list write. Moving a step changes what the later ones find.
TEST_F(IAPLocalizationsDemo, ReadSynthesizesAndWritesMerge) {
  const std::string path = "/api/account/apps/100/iaps/iap_local1/localizations";
  EXPECT_EQ(h.get(path).body, R"({"data":[]})" "\n") << "no texts at all: nothing to show";
  // Mutate returns an error that tests false on success, hence ASSERT_FALSE. The description alone
  // is enough to make the read synthesize an entry; the reference name was already there for the
  // read before and did not do so.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.IAPs[0].Description = "Shown to reviewers";
    return base::Error();
  }));
  auto synth = h.get(path);
  ASSERT_EQ(synth.status, 200);
  // The body is compared as exact text, which also shows that the synthesized entry carries no id
  // key: it has no id because it is not stored.
  EXPECT_EQ(synth.body, R"({"data":[{"locale":"en-US","name":"Ref iap_local1","description":"Shown to reviewers"}]})" "\n")
      << "the reference name stands in for a blank display name";
  EXPECT_TRUE(ts.snapshot().IAPs[0].Localizations.empty()) << "shown, not stored";

  // The single-entry form, with spaces around each value. They are trimmed before anything is
  // stored, as the next checks show.
  auto one = h.send("PUT", path, R"({"locale":" en-GB ","name":"  Coins ","description":" Gold "})");
  ASSERT_EQ(one.status, 200) << one.body;
  auto rec = ts.snapshot().IAPs[0];
  ASSERT_EQ(rec.Localizations.size(), 1u);
  EXPECT_EQ(rec.Localizations[0].Locale, "en-GB");
  EXPECT_EQ(rec.Localizations[0].Name, "Coins");
  EXPECT_EQ(rec.Localizations[0].Description, "Gold");
  EXPECT_TRUE(base::HasPrefix(rec.Localizations[0].ID, "iaploc_"));
  EXPECT_EQ(rec.DisplayName, "Coins") << "an empty display name takes the first entry's name";
  // Copied now because rec is overwritten after the second write, and the old id is needed there
  // for the comparison.
  std::string firstID = rec.Localizations[0].ID;

  // When the body has a non-empty list, the top-level locale is not used, so "ignored" must not
  // turn up as a third entry. "EN-gb" matches the stored "en-GB" regardless of case and updates
  // it, while fr-FR matches nothing and is appended with the id it was sent with.
  auto list = h.send("PUT", path,
                     R"({"locale":"ignored","localizations":[{"locale":"EN-gb","name":"Coins 2"},{"id":"keep-me","locale":"fr-FR","name":"Pièces","description":"Or"}]})");
  ASSERT_EQ(list.status, 200) << list.body;
  rec = ts.snapshot().IAPs[0];
  ASSERT_EQ(rec.Localizations.size(), 2u);
  EXPECT_EQ(rec.Localizations[0].Locale, "en-GB");
  EXPECT_EQ(rec.Localizations[0].Name, "Coins 2");
  EXPECT_EQ(rec.Localizations[0].Description, "") << "an empty description clears";
  EXPECT_NE(rec.Localizations[0].ID, firstID) << "a new local id on every demo write";
  EXPECT_EQ(rec.Localizations[1].ID, "keep-me");
  EXPECT_EQ(rec.DisplayName, "Coins") << "an existing display name stays";
  // The write answers with the purchase record, so the list sits under "localizations"; the read
  // on the next line answers with the bare list.
  EXPECT_EQ(list.data()["localizations"].asArray()->size(), 2u) << "the reply is the whole record";
  EXPECT_EQ(h.get(path).data().asArray()->size(), 2u);
}

// The purchases are compared once, after all the cases, so a stray change by any of them shows up.
// The case with one good and one bad entry matters most: all entries are checked before the first
// is stored, so the good one must not slip in.
TEST_F(IAPLocalizationsDemo, BadWritesChangeNothing) {
  const std::string path = "/api/account/apps/100/iaps/iap_local1/localizations";
  auto before = ts.snapshot().IAPs;
  // An empty message means that just the status is checked; it is used for bodies that fail to
  // decode, whose wording is not pinned here.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {path, R"({"locale":"  ","name":"N"})", 400, "locale or localizations is required"},
      {path, R"({"localizations":[]})", 400, "locale or localizations is required"},
      {path, R"({"locale":"en-US","name":"  "})", 400, "each localization requires locale and name"},
      {path, R"({"localizations":[{"locale":"en-US","name":"ok"},{"locale":" ","name":"N"}]})", 400,
       "each localization requires locale and name"},
      {path, R"({"localizations":{"locale":"x"}})", 400, ""},
      {path, "not json", 400, ""},
      {"/api/account/apps/200/iaps/iap_local1/localizations", R"({"locale":"en-US","name":"N"})", 404, "iap not found"},
      {"/api/account/apps/999/iaps/iap_local1/localizations", R"({"locale":"en-US","name":"N"})", 404, "iap not found"},
  };
  for (const auto& c : cases) {
    auto rep = h.send("PUT", c.path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.body << rep.body;
    if (!c.message.empty()) {
      EXPECT_EQ(rep.message(), c.message) << c.body;
    }
  }
  EXPECT_EQ(ts.snapshot().IAPs, before);
  // A read tells an unknown app from an unknown purchase, whereas the write cases above get "iap
  // not found" for both.
  EXPECT_EQ(h.get("/api/account/apps/999/iaps/iap_local1/localizations").message(), "app not found");
  // iap_local1 exists, but under app 100. The lookup needs app and purchase to agree, so a valid
  // purchase id under another app is not found.
  EXPECT_EQ(h.get("/api/account/apps/200/iaps/iap_local1/localizations").message(), "iap not found");
}

class IAPLive : public ::testing::Test {
 protected:
  // The purchase put into the fake has the id and product id of the stored IAPs[1], so that a
  // handler finds the same purchase in the store and at App Store Connect.
  IAPLive() : ts(withPurchases(true)), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    asc.EnableState();
    asc.Put("apps", "100");
    asc.Put("inAppPurchases", "6450000001", json::Object{{"productId", "com.x.6450000001"}});
  }
  // A body that does not parse becomes a default Value, so the parse result is not dereferenced
  // when it holds an error.
  static json::Value body(const RecordedRequest& r) {
    auto v = json::Parse(r.body);
    return v.ok() ? *v : json::Value();
  }
  // Members are torn down in reverse order: the harness goes first, then the store it points into,
  // and the fake last.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(IAPLive, LocalizationsGoToAppStoreConnectFirst) {
  const std::string path = "/api/account/apps/100/iaps/6450000001/localizations";
  // This relationship is what ties loc-en to the purchase; the read below expects to find it
  // listed there.
  auto rel = json::Object{{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "6450000001")}};
  asc.Put("inAppPurchaseLocalizations", "loc-en", json::Object{{"locale", "en-US"}, {"name", "Coins"}, {"description", "Gold"}}, rel);

  auto read = h.get(path);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, R"({"data":[{"id":"loc-en","locale":"en-US","name":"Coins","description":"Gold"}]})" "\n");
  EXPECT_EQ(ts.snapshot().IAPs[1].Localizations.size(), 1u) << "a copy is kept";

  // "EN-us" matches the remote en-US regardless of case and becomes a PATCH of loc-en; de-DE has
  // no match and becomes a POST. That is why exactly one request of each kind is expected below.
  auto write = h.send("PUT", path,
                      R"({"localizations":[{"locale":"EN-us","name":"Coins+","description":""},{"locale":"de-DE","name":"Münzen","description":"Gold"}]})");
  ASSERT_EQ(write.status, 200) << write.body;
  auto patched = asc.Requests("PATCH", "/v1/inAppPurchaseLocalizations/loc-en");
  ASSERT_EQ(patched.size(), 1u);
  auto attrs = body(patched[0])["data"]["attributes"];
  EXPECT_EQ(attrs["name"].stringOr(""), "Coins+");
  EXPECT_EQ(attrs.find("description"), nullptr) << "an empty description is not sent";
  auto created = asc.Requests("POST", "/v1/inAppPurchaseLocalizations");
  ASSERT_EQ(created.size(), 1u);
  auto made = asc.All("inAppPurchaseLocalizations");
  ASSERT_EQ(made.size(), 2u);
  auto rec = ts.snapshot().IAPs[1];
  ASSERT_EQ(rec.Localizations.size(), 2u);
  EXPECT_EQ(rec.Localizations[0].ID, "loc-en");
  // No description was sent, so App Store Connect kept its own: the store
  // says what App Store Connect holds, not a clearing that never happened.
  EXPECT_EQ(rec.Localizations[0].Description, "Gold");
  EXPECT_EQ(rec.Localizations[0].Name, "Coins+");
  EXPECT_EQ(rec.Localizations[1].ID, made[1].id) << "the id App Store Connect gave";
  auto again = h.get(path);
  EXPECT_EQ((*again.data().asArray())[0]["description"].stringOr(""), "Gold");

  // The second entry fails: the first, written at App Store Connect, is
  // stored too; the failure names it.
  asc.Fail("POST", "/v1/inAppPurchaseLocalizations", 500);
  // The failure is set on the POST alone. The en-US entry exists remotely and goes out as a PATCH,
  // which succeeds; ja would have to be created and hits the 500. Entries are sent in order, so
  // the first is done before the second fails.
  auto failed = h.send("PUT", path,
                       R"({"localizations":[{"locale":"en-US","name":"Remote only"},{"locale":"ja","name":"J"}]})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 更新内购本地化失败：")) << failed.message();
  EXPECT_EQ(asc.Find("inAppPurchaseLocalizations", "loc-en")->attributes["name"].stringOr(""), "Remote only");
  EXPECT_EQ(ts.snapshot().IAPs[1].Localizations.at(0).Name, "Remote only");
  // The two entries are loc-en and the de-DE one created earlier.
  EXPECT_EQ(ts.snapshot().IAPs[1].Localizations.size(), 2u) << "no ja localization is claimed";
  // The error reply lists under "done" the steps that had already succeeded, so the caller can
  // tell that en-US was saved although the request as a whole failed.
  EXPECT_TRUE(base::Contains(json::Write(failed.json()["done"]).value_or(""), "en-US")) << failed.body;

  // Both listing paths answer 404: the stored copy empties.
  asc.Fail("GET", "/v2/inAppPurchases/6450000001/inAppPurchaseLocalizations", 404);
  asc.Fail("GET", "/v1/inAppPurchaseLocalizations", 404);
  // A 404 counts as an empty list rather than a failure, so the read answers 200 and the empty
  // list replaces the stored copy.
  auto gone = h.get(path);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"data":[]})" "\n");
  EXPECT_TRUE(ts.snapshot().IAPs[1].Localizations.empty());

  // A 500 is not treated like the 404 above: the handler answers 502 before it reaches the step
  // that stores the list.
  asc.Fail("GET", "/v2/inAppPurchases/6450000001/inAppPurchaseLocalizations", 500);
  auto broken = h.get(path);
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(base::HasPrefix(broken.message(), "App Store Connect 获取内购本地化失败：")) << broken.message();
}

// ---- price points and prices ----

TEST_F(IAPLocalizationsDemo, LocalTiersAndDemoPrices) {
  // With the parameter given twice, the first value decides: "us" becomes USA and "gb" has no
  // effect.
  auto rep = h.get("/api/account/apps/100/iaps/iap_local1/price-points?territory=us&territory=gb");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Customer price and proceeds, in the order the rows must come. The proceeds are 70% of the
  // price rounded to the cent: 14.99 gives 10.493, hence 10.49. The free tier is "0" as a price
  // but "0.00" as proceeds.
  const std::pair<const char*, const char*> want[] = {
      {"0", "0.00"},     {"0.99", "0.69"},   {"1.99", "1.39"},   {"2.99", "2.09"},   {"3.99", "2.79"},
      {"4.99", "3.49"},  {"5.99", "4.19"},   {"6.99", "4.89"},   {"9.99", "6.99"},   {"14.99", "10.49"},
      {"19.99", "13.99"}, {"29.99", "20.99"}, {"49.99", "34.99"}, {"99.99", "69.99"},
  };
  auto rows = *rep.data().asArray();
  ASSERT_EQ(rows.size(), 14u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["customer_price"].stringOr(""), want[i].first);
    EXPECT_EQ(rows[i]["proceeds"].stringOr(""), want[i].second) << want[i].first;
    EXPECT_EQ(rows[i]["id"].stringOr(""), std::string("pp_") + want[i].first);
    EXPECT_EQ(rows[i]["territory"].stringOr(""), "USA") << "the first value, widened";
  }
  // Without a territory the rows say USA, while ALL is passed through as it is. Setting a price
  // differs: there ALL ends up as USA, as the second case below shows.
  EXPECT_EQ((*h.get("/api/account/apps/100/iaps/iap_local1/price-points").data().asArray())[0]["territory"].stringOr(""), "USA");
  EXPECT_EQ((*h.get("/api/account/apps/100/iaps/iap_local1/price-points?territory=ALL").data().asArray())[0]["territory"].stringOr(""), "ALL");
  EXPECT_EQ(h.get("/api/account/apps/200/iaps/iap_local1/price-points").message(), "iap not found");

  const std::string price = "/api/account/apps/100/iaps/iap_local1/price";
  // Demo prices need not be one of the listed tiers: 123.45 is accepted. A "pp_" prefix is
  // dropped, so "pp_4.99" stores 4.99. price_point_id wins over price_point, and base_territory
  // over territory. A blank price is refused, yet " 0.99 " keeps its spaces. A JSON number instead
  // of a string is a 400.
  struct Case {
    std::string body;
    int status;
    std::string point, territory, message;
  } cases[] = {
      {R"({"price_point":"pp_4.99"})", 200, "4.99", "USA", ""},
      {R"({"price_point":"4.99","territory":"ALL"})", 200, "4.99", "USA", ""},
      {R"({"price_point":"123.45","territory":"de"})", 200, "123.45", "DEU", ""},
      {R"({"price_point":"1","territory":"gb","base_territory":"jp"})", 200, "1", "JPN", ""},
      {R"({"price_point":"1.99","price_point_id":"pp_2.99"})", 200, "2.99", "USA", ""},
      {R"({"price_point":" 0.99 "})", 200, " 0.99 ", "USA", ""},
      {R"({"price_point":"  "})", 400, "", "", "price_point is required"},
      {R"({"territory":"USA"})", 400, "", "", "price_point is required"},
      {R"({"price_point":4.99})", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    auto set = h.send("PUT", price, c.body);
    ASSERT_EQ(set.status, c.status) << c.body << set.body;
    if (c.status != 200) {
      if (!c.message.empty()) {
        EXPECT_EQ(set.message(), c.message);
      }
      continue;
    }
    EXPECT_EQ(set.data()["price_point"].stringOr(""), c.point) << c.body;
    EXPECT_EQ(set.data()["territory"].stringOr(""), c.territory) << c.body;
    // Checked inside the loop because the cases share one purchase and the next accepted one
    // overwrites the price.
    EXPECT_EQ(ts.snapshot().IAPs[0].PricePoint, c.point);
  }
  EXPECT_EQ(h.send("PUT", "/api/account/apps/999/iaps/iap_local1/price", R"({"price_point":"1"})").message(),
            "iap not found");
}

// A price point resource as App Store Connect lists them.
void putPoint(FakeASC& asc, std::string id, std::string price, std::string proceeds, std::string territory) {
  json::Object rels{{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "6450000001")}};
  // An empty territory leaves the relationship out altogether, which is how pt-norel is made.
  if (!territory.empty()) rels["territory"] = FakeASC::To("territories", territory);
  asc.Put("inAppPurchasePricePoints", std::move(id),
          json::Object{{"customerPrice", std::move(price)}, {"proceeds", std::move(proceeds)}}, std::move(rels));
}

TEST_F(IAPLive, PricesMatchLivePointsAndSendTheSchedule) {
  // The handler lists points under the name pricePoints while putPoint files them as
  // inAppPurchasePricePoints; the alias joins the two names.
  asc.Alias("inAppPurchases", "pricePoints", "inAppPurchasePricePoints", false);
  // The points are chosen to probe the matching: 4.99 and 5.00 are one cent apart, 100.0 is
  // written with one decimal, GBR repeats the 4.99 price, and the last has no territory. Their
  // order matters too, as rows are checked by index below.
  putPoint(asc, "pt-499", "4.99", "3.49", "USA");
  putPoint(asc, "pt-500", "5.00", "3.50", "USA");
  putPoint(asc, "pt-1e2", "100.0", "70.0", "USA");
  putPoint(asc, "pt-gbp", "4.99", "3.99", "GBR");
  putPoint(asc, "pt-norel", "0.99", "0.70", "");

  auto listed = h.get("/api/account/apps/100/iaps/6450000001/price-points?territory=us");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto q = asc.Requests("GET", "/v2/inAppPurchases/6450000001/pricePoints")[0].query;
  EXPECT_TRUE(base::Contains(q, "filter[territory]=USA")) << q;
  EXPECT_TRUE(base::Contains(q, "include=territory")) << q;
  auto rows = *listed.data().asArray();
  // Three of the five points belong to USA; the GBR one and the one without a territory are left
  // out.
  ASSERT_EQ(rows.size(), 3u) << listed.body;
  EXPECT_EQ(rows[0]["id"].stringOr(""), "pt-499");
  EXPECT_EQ(rows[0]["customer_price"].stringOr(""), "4.99");
  EXPECT_EQ(rows[0]["proceeds"].stringOr(""), "3.49");
  EXPECT_EQ(rows[0]["territory"].stringOr(""), "USA");
  auto all = h.get("/api/account/apps/100/iaps/6450000001/price-points?territory=ALL");
  ASSERT_EQ(all.data().asArray()->size(), 5u) << "no filter for every territory";
  EXPECT_EQ((*all.data().asArray())[4]["territory"].stringOr(""), "ALL") << "no territory relationship";
  EXPECT_EQ((*all.data().asArray())[3]["territory"].stringOr(""), "GBR");

  const std::string price = "/api/account/apps/100/iaps/6450000001/price";
  // Here point is the id expected in the schedule and stored is that point's own price text, so
  // "5" picks pt-500 and stores "5.00". A price matches when it is less than half a cent away:
  // 4.994 is 0.004 from 4.99 and matches, 4.995 is 0.005 from both 4.99 and 5.00 and matches
  // neither. An id works in either field, and price_point_id wins.
  struct Case {
    std::string body;
    int status;
    std::string point, stored, message;
  } cases[] = {
      {R"({"price_point":"5"})", 200, "pt-500", "5.00", ""},
      {R"({"price_point":"4.994"})", 200, "pt-499", "4.99", ""},
      {R"({"price_point":"4.995"})", 400, "", "", "未在 USA 地区找到匹配价格 4.995 的内购价格等级"},
      {R"({"price_point":"4.98"})", 400, "", "", "未在 USA 地区找到匹配价格 4.98 的内购价格等级"},
      {R"({"price_point":"4.99"})", 200, "pt-499", "4.99", ""},
      {R"({"price_point_id":"pt-500","price_point":"4.99"})", 200, "pt-500", "5.00", ""},
      {R"({"price_point":"pt-1e2"})", 200, "pt-1e2", "100.0", ""},
      {R"({"price_point":"100"})", 200, "pt-1e2", "100.0", ""},
      {R"({"price_point":"1e2"})", 400, "", "", "未在 USA 地区找到匹配价格 1e2 的内购价格等级"},
      {R"({"price_point":"4,99"})", 400, "", "", "未在 USA 地区找到匹配价格 4,99 的内购价格等级"},
      {R"({"price_point":" 4.99"})", 400, "", "", "未在 USA 地区找到匹配价格  4.99 的内购价格等级"},
      {R"({"price_point":"4.99","territory":"gb"})", 200, "pt-gbp", "4.99", ""},
      {R"({"price_point":"4.99","territory":"XX"})", 400, "", "", "未在 XX 地区找到匹配价格 4.99 的内购价格等级"},
  };
  // The text must be a plain decimal to match by price: "100" finds 100.0 but "1e2" does not, and
  // neither does "4,99". Input is not trimmed, which is why the message for " 4.99" has two spaces
  // before the price. The territory narrows the search, so 4.99 with "gb" picks pt-gbp rather than
  // pt-499.
  for (const auto& c : cases) {
    // Requests recorded for earlier cases are dropped, so the count of schedules below belongs to
    // this case alone.
    asc.ClearRequests();
    auto before = ts.snapshot().IAPs;
    auto rep = h.send("PUT", price, c.body);
    ASSERT_EQ(rep.status, c.status) << c.body << rep.body;
    auto schedules = asc.Requests("POST", "/v1/inAppPurchasePriceSchedules");
    if (c.status != 200) {
      EXPECT_EQ(rep.message(), c.message) << c.body;
      EXPECT_TRUE(schedules.empty());
      // A price without a match must neither send a schedule nor touch the stored purchases.
      EXPECT_EQ(ts.snapshot().IAPs, before) << c.body;
      continue;
    }
    EXPECT_EQ(rep.data()["price_point"].stringOr(""), c.stored) << c.body;
    ASSERT_EQ(schedules.size(), 1u);
    auto sent = body(schedules[0]);
    auto rels = sent["data"]["relationships"];
    EXPECT_EQ(sent["data"]["type"].stringOr(""), "inAppPurchasePriceSchedules");
    EXPECT_EQ(rels["inAppPurchase"]["data"]["id"].stringOr(""), "6450000001");
    // The two fallbacks differ on purpose: if the territory were missing on both sides, "" against
    // "?" would still fail.
    EXPECT_EQ(rels["baseTerritory"]["data"]["id"].stringOr(""), rep.data()["territory"].stringOr("?"));
    // The price is created within the same request, so it has no real id yet. The relationship and
    // the included resource must carry the same placeholder, or the schedule would point at
    // nothing.
    EXPECT_EQ((*rels["manualPrices"]["data"].asArray())[0]["id"].stringOr(""), "${iap-price-manual}");
    auto inc = (*sent["included"].asArray())[0];
    EXPECT_EQ(inc["type"].stringOr(""), "inAppPurchasePrices");
    EXPECT_EQ(inc["id"].stringOr(""), "${iap-price-manual}");
    EXPECT_TRUE(inc["attributes"]["startDate"].isNull());
    EXPECT_EQ(inc["relationships"]["inAppPurchasePricePoint"]["data"]["id"].stringOr(""), c.point) << c.body;
    EXPECT_EQ(inc["relationships"]["inAppPurchaseV2"]["data"]["id"].stringOr(""), "6450000001");
  }

  asc.Fail("POST", "/v1/inAppPurchasePriceSchedules", 409);
  auto refused = h.send("PUT", price, R"({"price_point":"4.99"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(base::HasPrefix(refused.message(), "App Store Connect 设置内购价格失败：")) << refused.message();
  // Setting a price first lists the points, so a failure there is reported as a tier lookup and
  // not as a failed price change. The plain listing further down words the same remote failure
  // differently.
  asc.Fail("GET", "/v2/inAppPurchases/6450000001/pricePoints", 500);
  EXPECT_TRUE(base::HasPrefix(h.send("PUT", price, R"({"price_point":"4.99"})").message(),
                              "App Store Connect 获取内购价格等级失败："));
  asc.Fail("GET", "/v2/inAppPurchases/6450000001/pricePoints", 500);
  EXPECT_TRUE(base::HasPrefix(h.get("/api/account/apps/100/iaps/6450000001/price-points").message(),
                              "App Store Connect 获取内购价格点失败："));
  // These are the values of the last accepted case, 4.99 with "gb". The XX case after it and the
  // failed requests above left them alone.
  EXPECT_EQ(ts.snapshot().IAPs[1].PricePoint, "4.99");
  EXPECT_EQ(ts.snapshot().IAPs[1].Territory, "GBR");
}

// ---- subscription groups ----

TEST_F(IAPLocalizationsDemo, GroupsStayLocal) {
  const std::string path = "/api/account/apps/100/subscription-groups";
  EXPECT_EQ(h.get(path).body, R"({"data":[]})" "\n");
  // A blank reference_name counts as missing, so name is used instead.
  auto made = h.send("POST", path, R"({"reference_name":"  ","name":"Premium"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.data()["reference_name"].stringOr(""), "Premium");
  EXPECT_TRUE(base::HasPrefix(made.data()["id"].stringOr(""), "subgrp_"));
  // This group belongs to another app: the listing for app 100 must still show one row although
  // the store holds two groups.
  ASSERT_EQ(h.send("POST", "/api/account/apps/200/subscription-groups", R"({"reference_name":" Family "})").status, 200);
  auto list = h.get(path);
  ASSERT_EQ(list.data().asArray()->size(), 1u);
  EXPECT_EQ(ts.snapshot().SubscriptionGroups[1].ReferenceName, " Family ") << "kept untrimmed";

  EXPECT_EQ(h.send("POST", path, R"({"reference_name":" ","name":""})").message(), "reference_name is required");
  EXPECT_EQ(h.send("POST", path, "{").status, 400);
  EXPECT_EQ(h.send("POST", "/api/account/apps/999/subscription-groups", R"({"name":"x"})").message(), "app not found");
  EXPECT_EQ(h.get("/api/account/apps/999/subscription-groups").message(), "app not found");
  // Still the two groups made above; none of the refused requests added one.
  EXPECT_EQ(ts.snapshot().SubscriptionGroups.size(), 2u);
}

TEST_F(IAPLive, GroupListingReplacesTheStoredGroupsAndCreationForgetsPurchases) {
  // One stored group of app 100 that App Store Connect does not have, and one of app 200. The
  // listing must drop the first and keep the second.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.SubscriptionGroups = {{"subgrp_old", "100", "Local", base::Time::Unix(1700000000, 0)},
                             {"g-other", "200", "Other", {}}};
    return base::Error();
  }));
  asc.Put("subscriptionGroups", "21000001", json::Object{{"referenceName", "Premium"}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  asc.Put("subscriptionGroups", "21000002", json::Object{}, json::Object{{"app", FakeASC::To("apps", "100")}});

  const std::string path = "/api/account/apps/100/subscription-groups";
  auto list = h.get(path);
  ASSERT_EQ(list.status, 200) << list.body;
  auto rows = *list.data().asArray();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["reference_name"].stringOr(""), "21000002") << "no reference name: the id";
  auto st = ts.snapshot().SubscriptionGroups;
  // The kept g-other plus the two groups listed remotely. Groups of other apps come first and the
  // listed ones follow, so g-other moves from second place to first.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].ID, "g-other");
  EXPECT_EQ(st[1].ID, "21000001");
  EXPECT_TRUE(st[1].CreatedAt.IsZero());

  // A new group invalidates the purchase list: the next list refreshes.
  ASSERT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "MISS");
  // The HIT proves that the purchase list really is cached; without it, the MISS after the POST
  // would prove nothing about invalidation.
  ASSERT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "HIT");
  auto made = h.send("POST", path, R"({"name":"Family"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto sent = asc.Requests("POST", "/v1/subscriptionGroups");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0])["data"]["attributes"]["referenceName"].stringOr(""), "Family");
  EXPECT_EQ(body(sent[0])["data"]["relationships"]["app"]["data"]["id"].stringOr(""), "100");
  // The reply carries the id of the resource the fake created last, not a local "subgrp_" one.
  EXPECT_EQ(made.data()["id"].stringOr(""), asc.All("subscriptionGroups").back().id);
  EXPECT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "MISS");

  asc.Fail("POST", "/v1/subscriptionGroups", 500);
  auto failed = h.send("POST", path, R"({"name":"Never"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 创建订阅组失败：")) << failed.message();
  // Four are the three from the listing plus Family; the refused "Never" is not stored.
  EXPECT_EQ(ts.snapshot().SubscriptionGroups.size(), 4u);

  asc.Fail("GET", "/v1/apps/100/subscriptionGroups", 500);
  EXPECT_TRUE(base::HasPrefix(h.get(path).message(), "App Store Connect 获取订阅组失败："));
  // After a 500 the remote list is unknown, so the stored groups stay. The 404 that follows counts
  // as an empty list and removes the three groups of app 100, leaving g-other.
  EXPECT_EQ(ts.snapshot().SubscriptionGroups.size(), 4u);
  asc.Fail("GET", "/v1/apps/100/subscriptionGroups", 404);
  EXPECT_EQ(h.get(path).body, R"({"data":[]})" "\n");
  EXPECT_EQ(ts.snapshot().SubscriptionGroups.size(), 1u) << "a 404 empties the app's groups only";
}

}  // namespace
}  // namespace vellumar::engine
