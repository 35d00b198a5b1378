/*
 * Sends HTTP-style requests to the in-app purchase routes of an account's apps through a test
 * harness, then checks the reply, the stored purchases and, in live mode, what reached App Store
 * Connect. The cases are split over two fixtures: one runs the engine in demo mode on a test store
 * alone, the other connects it to a fake App Store Connect that records requests and plays
 * stateful or scripted replies. A live test usually seeds the fake and the store first, sends a
 * request, and then compares both sides. Recorded requests pile up within a test, so a count taken
 * after several steps is meaningful only if the record was cleared before the step in question.
 */
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "engine/commerce/app_ops_testutil.h"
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

// Derives the other fields from the id, so "app_1" gives the bundle id "com.example.app_1" and the
// name "App app_1". The id is read back from the struct because the parameter has been moved from
// by then.
model::App storedApp(std::string id) {
  model::App a;
  a.ID = std::move(id);
  a.BundleID = "com.example." + a.ID;
  a.Name = "App " + a.ID;
  return a;
}

// Builds a purchase whose two names differ ("ref p1" and "shown p1" for product "p1"), so a test
// can tell which of them a request changed. Price, territory and creation time stay at their
// defaults; a test that depends on them sets them itself.
IAP storedIAP(std::string id, std::string appID, std::string productID, std::string type = "CONSUMABLE") {
  IAP p;
  p.ID = std::move(id);
  p.AppID = std::move(appID);
  p.ProductID = std::move(productID);
  p.ReferenceName = "ref " + p.ProductID;
  p.DisplayName = "shown " + p.ProductID;
  p.Type = std::move(type);
  p.State = "READY_TO_SUBMIT";
  return p;
}

// Keeps the stored order, so comparing the result checks the order of the purchases as well as
// which ones are there.
std::vector<std::string> idsOf(const std::vector<IAP>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ID);
  return out;
}

// ---- demo ----

class IAPsDemo : public ::testing::Test {
 protected:
  IAPsDemo() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  // Static because the constructor's initializer list calls it before the members exist. The
  // second app lets tests check that one app's purchases do not leak into another's.
  static store::State initial() {
    store::State st;
    st.Apps = {storedApp("app_1"), storedApp("app_2")};
    return st;
  }
  // Takes the body as raw text instead of building it, so a test can also send truncated JSON or a
  // value of the wrong type.
  Reply create(const std::string& body, const std::string& app = "app_1") {
    return h.send("POST", "/api/account/apps/" + app + "/iaps", body);
  }
  // Must stay declared before the harness: members are built in declaration order, and the harness
  // is handed a pointer taken from this store. The reverse order on destruction also lets the
  // harness go first.
  TestStore ts;
  Harness h;
};

TEST_F(IAPsDemo, CreationRulesAndDefaults) {
  // Four rows are accepted and seven refused. A type of blanks falls back to CONSUMABLE, but "
  // CONSUMABLE" is refused, so a type that has text is compared exactly, with its spaces and case.
  // An empty message on a refused row means that just the status is checked, as for the numeric
  // type and the truncated JSON.
  struct Case {
    std::string body;
    int status;
    std::string message;  // on failure
    std::string type;     // on success
  } cases[] = {
      {R"({"product_id":"p.blank","reference_name":"R","type":"  "})", 200, "", "CONSUMABLE"},
      {R"({"product_id":"p.none","reference_name":"R"})", 200, "", "CONSUMABLE"},
      {R"({"product_id":"p.auto","reference_name":"R","type":"AUTO_RENEWABLE_SUBSCRIPTION"})", 200, "",
       "AUTO_RENEWABLE_SUBSCRIPTION"},
      {R"({"product_id":"p.nr","reference_name":"R","type":"NON_RENEWING_SUBSCRIPTION"})", 200, "",
       "NON_RENEWING_SUBSCRIPTION"},
      {R"({"product_id":"p","reference_name":"R","type":" CONSUMABLE"})", 400, "unsupported IAP type", ""},
      {R"({"product_id":"p","reference_name":"R","type":"consumable"})", 400, "unsupported IAP type", ""},
      {R"({"product_id":"p","reference_name":"R","type":"SUBSCRIPTION"})", 400, "unsupported IAP type", ""},
      {R"({"product_id":"","reference_name":"R"})", 400, "product_id and reference_name are required", ""},
      {R"({"product_id":"p"})", 400, "product_id and reference_name are required", ""},
      {R"({"product_id":"p","reference_name":"R","type":5})", 400, "", ""},
      {R"({"product_id":)", 400, "", ""},
  };
  for (const auto& c : cases) {
    auto rep = create(c.body);
    // Stops the test on a wrong status, because the lines below read either an error message or
    // the purchase data depending on it.
    ASSERT_EQ(rep.status, c.status) << c.body << " " << rep.body;
    if (c.status != 200) {
      if (!c.message.empty()) {
        EXPECT_EQ(rep.message(), c.message) << c.body;
      }
      continue;
    }
    auto d = rep.data();
    EXPECT_EQ(d["type"].stringOr(""), c.type) << c.body;
    EXPECT_EQ(d["state"].stringOr(""), "READY_TO_SUBMIT");
    EXPECT_TRUE(base::HasPrefix(d["id"].stringOr(""), "iap_")) << d["id"].stringOr("");
    // The four characters of "iap_" plus eight more make twelve.
    EXPECT_EQ(d["id"].stringOr("").size(), 12u);
  }
  // One purchase for each of the four accepted rows. These four also fix the indexes used further
  // down.
  EXPECT_EQ(ts.snapshot().IAPs.size(), 4u) << "refusals store nothing";

  // A blank product id passes (only an empty one is refused) and is kept as
  // sent; the defaults fill display name, price and territory.
  auto rep = create(R"({"product_id":" p.sp ","reference_name":"Ref","description":" note "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["product_id"].stringOr(""), " p.sp ");
  EXPECT_EQ(d["display_name"].stringOr(""), "Ref");
  EXPECT_EQ(d["description"].stringOr(""), " note ");
  EXPECT_EQ(d["price_point"].stringOr(""), "0.99");
  EXPECT_EQ(d["territory"].stringOr(""), "US");
  auto given = create(R"({"product_id":"p2","reference_name":"Ref","display_name":"Shown","price_point":"4.99","territory":"gb"})");
  EXPECT_EQ(given.data()["display_name"].stringOr(""), "Shown");
  EXPECT_EQ(given.data()["price_point"].stringOr(""), "4.99");
  EXPECT_EQ(given.data()["territory"].stringOr(""), "gb") << "neither upper-cased nor widened";

  auto stored = ts.snapshot().IAPs;
  // Four from the table plus the two created just above, so index 4 is the purchase with the
  // padded product id and index 5 the one with explicit values.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[4].ProductID, " p.sp ") << "appended in creation order";
  EXPECT_FALSE(stored[4].CreatedAt.IsZero());
}

// Creates purchases for the two apps alternately, so the list of the first app has to skip the one
// in the middle and still keep creation order: "a", then "c".
TEST_F(IAPsDemo, ListIsPerAppAndUnknownAppsAreNotFound) {
  ASSERT_EQ(create(R"({"product_id":"a","reference_name":"A"})").status, 200);
  ASSERT_EQ(create(R"({"product_id":"b","reference_name":"B"})", "app_2").status, 200);
  ASSERT_EQ(create(R"({"product_id":"c","reference_name":"C"})").status, 200);

  auto list = h.get("/api/account/apps/app_1/iaps");
  ASSERT_EQ(list.status, 200);
  auto arr = *list.data().asArray();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["product_id"].stringOr(""), "a");
  EXPECT_EQ(arr[1]["product_id"].stringOr(""), "c");
  EXPECT_TRUE(list.header.Get("X-Cache").empty()) << "demo mode has no refresh";

  // The callback returns a default error, which means success and lets the change be saved.
  // Mutate's own result is an error too, so a false value here means that the change went in.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Apps.push_back(storedApp("app_3"));
    return base::Error();
  }));
  // A known app without purchases answers an empty array, not null and not 404. Comparing the
  // whole body also pins the trailing newline.
  EXPECT_EQ(h.get("/api/account/apps/app_3/iaps").body, R"({"data":[]})" "\n");
  auto none = h.get("/api/account/apps/app_9/iaps");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "app not found");
  auto orphan = create(R"({"product_id":"x","reference_name":"X"})", "app_9");
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.message(), "app not found");
  // Three purchases were created above, two for one app and one for the other; the refused
  // creation for the unknown app added nothing.
  EXPECT_EQ(ts.snapshot().IAPs.size(), 3u);
}

// Runs its edits one after another on the same stored purchase, so the order of the rows matters:
// a row with a blank value expects what the row before it stored.
TEST_F(IAPsDemo, UpdateTakesOnlyWhatIsPresent) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto p = storedIAP("iap_00000001", "app_1", "p1");
    p.Description = "old note";
    p.PricePoint = "0.99";
    p.Territory = "USA";
    // The other app's purchase comes first and has the same product id. A lookup by product id
    // alone, or one that took the first match without regard to the app, would change the wrong
    // record.
    st.IAPs = {storedIAP("iap_00000000", "app_2", "p1"), p};
    return base::Error();
  }));
  // Reference name, price and state are trimmed. A blank reference name or price leaves the stored
  // value alone: after "  New ref  " is stored as "New ref", sending "   " still answers "New
  // ref". Description and display name differ, as an empty text there does overwrite. Territories
  // given as two letters are widened, "gb" to "GBR", which creation does not do, while "ALL" is
  // kept.
  struct Case {
    std::string body;
    std::string key, want;
  } cases[] = {
      {R"({"display_name":"New shown"})", "display_name", "New shown"},
      {R"({"reference_name":"  New ref  "})", "reference_name", "New ref"},
      {R"({"reference_name":"   "})", "reference_name", "New ref"},
      {R"({"price_point":" 4.99 "})", "price_point", "4.99"},
      {R"({"price_point":"  "})", "price_point", "4.99"},
      {R"({"territory":"us"})", "territory", "USA"},
      {R"({"territory":"ALL"})", "territory", "ALL"},
      {R"({"territory":"gb"})", "territory", "GBR"},
      {R"({"state":" APPROVED "})", "state", "APPROVED"},
      {R"({"description":""})", "description", ""},
      {R"({"display_name":""})", "display_name", ""},
  };
  for (const auto& c : cases) {
    auto rep = h.send("PATCH", "/api/account/apps/app_1/iaps/iap_00000001", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << rep.body;
    EXPECT_EQ(rep.data()[c.key].stringOr(""), c.want) << c.body;
  }
  auto st = ts.snapshot();
  EXPECT_EQ(st.IAPs[0].DisplayName, "shown p1") << "the other app's purchase of that product is untouched";
  // The later rows name neither the reference name nor the territory, so the values set halfway
  // through the table must still be there at the end.
  EXPECT_EQ(st.IAPs[1].ReferenceName, "New ref");
  EXPECT_EQ(st.IAPs[1].Territory, "GBR");

  // This id exists, but under the other app. The purchase is looked up within the app of the path,
  // so it counts as missing.
  auto missing = h.send("PATCH", "/api/account/apps/app_1/iaps/iap_00000000", R"({"display_name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "not found");
  auto noApp = h.send("PATCH", "/api/account/apps/app_9/iaps/iap_00000001", R"({"display_name":"x"})");
  EXPECT_EQ(noApp.status, 404);
  EXPECT_EQ(noApp.message(), "app not found");
  // An array is valid JSON but not an object with fields to apply, so it is refused as a bad
  // request.
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/app_1/iaps/iap_00000001", "[1]").status, 400);
}

TEST_F(IAPsDemo, DeleteAndFailedSaves) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    // Three purchases, so that removing the middle one also shows that its neighbours keep their
    // order.
    st.IAPs = {storedIAP("iap_a", "app_1", "a"), storedIAP("iap_b", "app_1", "b"), storedIAP("iap_c", "app_1", "c")};
    return base::Error();
  }));
  auto del = h.call("DELETE", "/api/account/apps/app_1/iaps/iap_b");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"data":{"deleted":"iap_b"}})" "\n");
  EXPECT_EQ(idsOf(ts.snapshot().IAPs), (std::vector<std::string>{"iap_a", "iap_c"}));
  // Deleting is not repeatable in demo mode: the second call finds no record and answers 404
  // instead of reporting success again.
  auto again = h.call("DELETE", "/api/account/apps/app_1/iaps/iap_b");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message(), "iap not found");
  EXPECT_EQ(h.call("DELETE", "/api/account/apps/app_2/iaps/iap_a").status, 404) << "another app's id";

  // A state that cannot be saved is answered 500 with the store's text,
  // never a 404 that would tell the caller the purchase is gone, and
  // leaves every stored purchase as it was.
  ts.breakSaves(true);
  // Taken just before the three failing writes, so the comparison at the end covers creation,
  // update and deletion together.
  auto before = ts.snapshot().IAPs;
  // Apart from the broken save, each of these requests is one the routes accept: a new product id,
  // an edit of a stored purchase and a deletion of a stored purchase. The 500 can therefore be put
  // down to saving and not to validation.
  for (auto [method, path, body] :
       {std::tuple{"POST", "/api/account/apps/app_1/iaps", R"({"product_id":"n","reference_name":"N"})"},
        std::tuple{"PATCH", "/api/account/apps/app_1/iaps/iap_a", R"({"display_name":"N"})"},
        std::tuple{"DELETE", "/api/account/apps/app_1/iaps/iap_a", ""}}) {
    auto rep = h.send(method, path, body);
    EXPECT_EQ(rep.status, 500) << method << " " << rep.body;
    EXPECT_FALSE(rep.message().empty());
    EXPECT_NE(rep.message(), "iap not found") << method;
    // The store's error text is passed on to the caller, so this checks that the directory of the
    // test store does not appear in it.
    EXPECT_FALSE(base::Contains(rep.body, ts.dir())) << "no path of this machine: " << rep.body;
  }
  ts.breakSaves(false);
  EXPECT_EQ(ts.snapshot().IAPs, before);
}

// ---- live ----

store::State liveState() {
  // The app ids here are the ones that show up in the App Store Connect paths, such as
  // /v1/apps/100/inAppPurchasesV2. The second app holds purchases that requests for the first must
  // not touch.
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  st.Apps = {storedApp("100"), storedApp("200")};
  return st;
}

class IAPsLive : public ::testing::Test {
 protected:
  // The body runs once the fake, the store and the harness have been built, which is what
  // connectLive needs, as it is passed all three.
  IAPsLive() : ts(liveState()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
  }
  // Replaces the whole purchase list, for all apps, so a later call in the same test also drops
  // what earlier steps stored. A failed assertion in here returns from this helper alone; the
  // calling test goes on.
  void put(std::vector<IAP> list) {
    ASSERT_FALSE(ts->Mutate([&](store::State& st) {
      st.IAPs = std::move(list);
      return base::Error();
    }));
  }
  // A body that does not parse gives a default JSON value, so the expectations on its fields do
  // the failing and an error result is not dereferenced.
  json::Value body(const RecordedRequest& r) {
    auto v = json::Parse(r.body);
    return v.ok() ? *v : json::Value();
  }
  // Declared first so that it is built before the store and the harness and outlives them both.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

// Follows a creation through three places: the request App Store Connect receives, the answer to
// the caller and the stored record. The id has to be the same in the fake, the reply and the
// store.
TEST_F(IAPsLive, CreationSendsThePurchaseAndStoresTheRemoteID) {
  asc.EnableState();
  auto rep = h.send("POST", "/api/account/apps/100/iaps",
                    R"({"product_id":"com.x.coins","reference_name":"Coins","type":"NON_CONSUMABLE","description":"  ","display_name":"Gold","price_point":"2.99"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto sent = asc.Requests("POST", "/v2/inAppPurchases");
  ASSERT_EQ(sent.size(), 1u);
  // The field names change on the way: product_id is sent as productId, reference_name as name and
  // type as inAppPurchaseType. The app travels as a relationship, not as an attribute.
  auto data = body(sent[0])["data"];
  EXPECT_EQ(data["type"].stringOr(""), "inAppPurchases");
  EXPECT_EQ(data["attributes"]["productId"].stringOr(""), "com.x.coins");
  EXPECT_EQ(data["attributes"]["name"].stringOr(""), "Coins");
  EXPECT_EQ(data["attributes"]["inAppPurchaseType"].stringOr(""), "NON_CONSUMABLE");
  EXPECT_EQ(data["attributes"].find("reviewNote"), nullptr) << "a blank note is not sent";
  // The request did name a price of 2.99, but creating a purchase sends no price with it.
  EXPECT_EQ(data["attributes"].find("price"), nullptr);
  EXPECT_EQ(data["relationships"]["app"]["data"]["id"].stringOr(""), "100");
  auto made = asc.All("inAppPurchases");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(rep.data()["id"].stringOr(""), made[0].id);
  EXPECT_EQ(rep.data()["display_name"].stringOr(""), "Gold") << "kept locally";
  EXPECT_EQ(ts.snapshot().IAPs[0].ID, made[0].id);

  // The answered state wins; an answer without id keeps the local one.
  asc.On("POST", "/v2/inAppPurchases", [](const RecordedRequest&) {
    return FakeReply::JSON(201, R"({"data":{"type":"inAppPurchases","attributes":{"state":"MISSING_METADATA"}}})");
  });
  // The handler set above answers 201 with a state but no id, so the reply must combine a locally
  // made id with the remote state.
  auto noID = h.send("POST", "/api/account/apps/100/iaps", R"({"product_id":"p2","reference_name":"R"})");
  ASSERT_EQ(noID.status, 200) << noID.body;
  EXPECT_TRUE(base::HasPrefix(noID.data()["id"].stringOr(""), "iap_"));
  EXPECT_EQ(noID.data()["state"].stringOr(""), "MISSING_METADATA");
}

TEST_F(IAPsLive, RefusalsAndAppleErrorsStoreNothing) {
  // Demo mode accepts this same type. In live mode it is refused, with a message saying that
  // auto-renewable subscriptions have to be created inside a subscription group in App Store
  // Connect.
  auto autoSub = h.send("POST", "/api/account/apps/100/iaps",
                        R"({"product_id":"s","reference_name":"S","type":"AUTO_RENEWABLE_SUBSCRIPTION"})");
  EXPECT_EQ(autoSub.status, 400);
  EXPECT_TRUE(base::HasPrefix(autoSub.message(), "自动续期订阅需在 App Store Connect 订阅组内创建"));
  auto noApp = h.send("POST", "/api/account/apps/999/iaps", R"({"product_id":"s","reference_name":"S"})");
  EXPECT_EQ(noApp.status, 404);
  EXPECT_EQ(noApp.message(), "app not found");
  // Asks for the requests without a method or path, so a call of whatever kind would show up here,
  // lookups included.
  EXPECT_TRUE(asc.Requests().empty()) << "refused before any remote call";

  // App Store Connect refuses a product id it already has.
  asc.Fail("POST", "/v2/inAppPurchases", 409,
           FakeASC::ErrorBody(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE", "The product ID has already been used"));
  auto dup = h.send("POST", "/api/account/apps/100/iaps", R"({"product_id":"com.x.coins","reference_name":"C"})");
  // A remote refusal is answered with 502, whatever its own status was. The 409 survives just in
  // the message text, which keeps it apart from the 409 that demo mode answers for a duplicate
  // product id.
  EXPECT_EQ(dup.status, 502);
  EXPECT_TRUE(base::HasPrefix(dup.message(), "App Store Connect 创建内购失败：")) << dup.message();
  EXPECT_TRUE(base::Contains(dup.message(), "409")) << dup.message();
  EXPECT_TRUE(ts.snapshot().IAPs.empty());
}

// Uses three records: 9001 is a purchase on both sides, 9002 a subscription on both sides, and
// 9003 a subscription in the fake that is stored with the default type CONSUMABLE. That mismatch
// is what forces the fallback.
TEST_F(IAPsLive, UpdatePicksTheCallsByTypeAndFallsBackOn404) {
  asc.EnableState();
  asc.Put("inAppPurchases", "9001", json::Object{{"name", "Old"}});
  asc.Put("subscriptions", "9002", json::Object{{"name", "Sub"}});
  asc.Put("subscriptions", "9003", json::Object{{"name", "Unstored sub"}});
  put({storedIAP("9001", "100", "p1"), storedIAP("9002", "100", "s1", "AUTO_RENEWABLE_SUBSCRIPTION"),
       storedIAP("9003", "100", "s2")});

  // Display name and state are kept in the store alone, so an edit that names nothing else needs
  // no remote call.
  auto only = h.send("PATCH", "/api/account/apps/100/iaps/9001", R"({"display_name":"D","state":"X"})");
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_TRUE(asc.Requests().empty()) << "nothing here is sent";

  // A price the edit names is App Store Connect's: set there, then stored.
  asc.Put("inAppPurchasePricePoints", "pt-199", json::Object{{"customerPrice", "1.99"}},
          json::Object{{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "9001")},
                       {"territory", FakeASC::To("territories", "USA")}});
  // The territory is given as "us" while the price point belongs to "USA", so it has to be widened
  // before a point can be matched.
  auto priced = h.send("PATCH", "/api/account/apps/100/iaps/9001", R"({"price_point":"1.99","territory":"us"})");
  ASSERT_EQ(priced.status, 200) << priced.body;
  ASSERT_EQ(asc.Count("POST", "/v1/inAppPurchasePriceSchedules"), 1u);
  // The price schedule carries its price in the first included item, which must refer to the point
  // found for 1.99 and not repeat the amount.
  EXPECT_EQ(item(body(asc.Requests("POST", "/v1/inAppPurchasePriceSchedules")[0])["included"], 0)["relationships"]
                ["inAppPurchasePricePoint"]["data"]["id"]
                .stringOr(""),
            "pt-199");
  EXPECT_EQ(priced.data()["price_point"].stringOr(""), "1.99");
  EXPECT_EQ(priced.data()["territory"].stringOr(""), "USA");
  // One App Store Connect has no point for is refused, and nothing stored.
  asc.ClearRequests();
  // The display name in this request would be valid alone. It must still not be stored, because an
  // edit is taken as a whole or not at all: the name stays "D" and the price stays "1.99".
  auto unknown = h.send("PATCH", "/api/account/apps/100/iaps/9001", R"({"price_point":"7.77","display_name":"Never"})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(asc.Count("POST", "/v1/inAppPurchasePriceSchedules"), 0u);
  EXPECT_EQ(ts.snapshot().IAPs[0].PricePoint, "1.99");
  EXPECT_EQ(ts.snapshot().IAPs[0].DisplayName, "D");
  asc.ClearRequests();

  // The two fields are treated differently: the reference name is trimmed before it is sent, and
  // the empty description is sent as it is, to clear the note.
  auto ref = h.send("PATCH", "/api/account/apps/100/iaps/9001", R"({"reference_name":"  New  ","description":""})");
  ASSERT_EQ(ref.status, 200) << ref.body;
  auto patches = asc.Requests("PATCH", "/v2/inAppPurchases/9001");
  ASSERT_EQ(patches.size(), 1u);
  auto attrs = body(patches[0])["data"]["attributes"];
  EXPECT_EQ(attrs["name"].stringOr(""), "New");
  ASSERT_NE(attrs.find("reviewNote"), nullptr) << "an empty description is sent";
  // The fallback "x" makes the check strict: a value that is not text would read as "x" and fail,
  // so just a real empty string passes.
  EXPECT_EQ(attrs["reviewNote"].stringOr("x"), "");
  EXPECT_EQ(asc.Find("inAppPurchases", "9001")->attributes["name"].stringOr(""), "New");

  asc.ClearRequests();
  // The stored type decides which call comes first, so no purchase request is wasted on an id
  // known to be a subscription.
  ASSERT_EQ(h.send("PATCH", "/api/account/apps/100/iaps/9002", R"({"reference_name":"S2"})").status, 200);
  EXPECT_EQ(asc.Count("PATCH", "/v2/inAppPurchases/9002"), 0u) << "a stored subscription goes straight to its call";
  EXPECT_EQ(asc.Count("PATCH", "/v1/subscriptions/9002"), 1u);

  asc.ClearRequests();
  // The purchase call comes first because of the stored type and gets a 404, as the fake holds
  // this id under subscriptions. The same edit is then sent to the subscription call, and its
  // success is what the caller sees.
  auto fallback = h.send("PATCH", "/api/account/apps/100/iaps/9003", R"({"reference_name":"S3"})");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(asc.Count("PATCH", "/v2/inAppPurchases/9003"), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/subscriptions/9003"), 1u);
  EXPECT_EQ(asc.Find("subscriptions", "9003")->attributes["name"].stringOr(""), "S3");

  // Fails the remote update on an edit that also has a local part. The stored name must remain the
  // "D" from the first step, so the store may change only after the remote call has succeeded.
  asc.Fail("PATCH", "/v2/inAppPurchases/9001", 500);
  auto failed = h.send("PATCH", "/api/account/apps/100/iaps/9001", R"({"reference_name":"Never","display_name":"Never"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 更新内购失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().IAPs[0].DisplayName, "D");

  // A local purchase is never sent, also in live mode.
  put({storedIAP("iap_local1", "100", "l")});
  asc.ClearRequests();
  ASSERT_EQ(h.send("PATCH", "/api/account/apps/100/iaps/iap_local1", R"({"reference_name":"L"})").status, 200);
  EXPECT_TRUE(asc.Requests().empty());
}

// Covers a subscription, a plain purchase, an id unknown to App Store Connect and a failing call,
// with one more stored purchase that must outlive the first three deletions.
TEST_F(IAPsLive, DeleteFallsBackAndCountsGoneAsDeleted) {
  asc.EnableState();
  asc.Put("subscriptions", "s1");
  asc.Put("inAppPurchases", "i1");
  put({storedIAP("s1", "100", "s1", "AUTO_RENEWABLE_SUBSCRIPTION"), storedIAP("i1", "100", "i1"),
       storedIAP("ghost", "100", "g"), storedIAP("keep", "100", "k")});

  ASSERT_EQ(h.call("DELETE", "/api/account/apps/100/iaps/s1").status, 200);
  // The stored type again picks the subscription call directly, without trying the purchase call
  // first.
  EXPECT_EQ(asc.Count("DELETE", "/v2/inAppPurchases/s1"), 0u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/subscriptions/s1"), 1u);
  EXPECT_FALSE(asc.Find("subscriptions", "s1"));

  ASSERT_EQ(h.call("DELETE", "/api/account/apps/100/iaps/i1").status, 200);
  // The purchase call succeeded, so there is no second attempt at the subscription call.
  EXPECT_EQ(asc.Count("DELETE", "/v1/subscriptions/i1"), 0u);

  // Neither call knows it (404 twice): still removed here.
  auto ghost = h.call("DELETE", "/api/account/apps/100/iaps/ghost");
  ASSERT_EQ(ghost.status, 200) << ghost.body;
  EXPECT_EQ(asc.Count("DELETE", "/v2/inAppPurchases/ghost"), 1u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/subscriptions/ghost"), 1u);
  EXPECT_EQ(idsOf(ts.snapshot().IAPs), std::vector<std::string>{"keep"});

  // Known remotely, not stored under this app (or stored under another):
  // answered not found with nothing sent.
  asc.Put("inAppPurchases", "remote-only");
  // One id is in the fake but not in the store, the other is in both but stored under app 200.
  // Both have to look the same to a caller who asks through app 100.
  put({storedIAP("keep", "100", "k"), storedIAP("theirs", "200", "t")});
  asc.Put("inAppPurchases", "theirs");
  asc.ClearRequests();
  for (const char* id : {"remote-only", "theirs"}) {
    auto rep = h.call("DELETE", std::string("/api/account/apps/100/iaps/") + id);
    EXPECT_EQ(rep.status, 404) << id;
    EXPECT_EQ(rep.message(), "iap not found");
    // The fake still holds the purchase, which confirms that the 404 came before a remote deletion
    // and not after it.
    EXPECT_TRUE(asc.Find("inAppPurchases", id)) << id;
  }
  EXPECT_TRUE(asc.Requests().empty()) << "nothing is sent for a purchase not stored under the path's app";

  // Unlike a 404, a 500 does not show that the purchase is gone, so it is reported as 502 and the
  // record stays stored.
  asc.Fail("DELETE", "/v2/inAppPurchases/keep", 500);
  auto failed = h.call("DELETE", "/api/account/apps/100/iaps/keep");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除内购失败：")) << failed.message();
  EXPECT_EQ(idsOf(ts.snapshot().IAPs), (std::vector<std::string>{"keep", "theirs"}));
}

// Listing replies shaped as App Store Connect sends them: links, meta and
// relationship links beside the data, a second page, the subscriptions of
// two groups in "included".
constexpr std::string_view kPurchasesPage1 = R"({
  "data" : [ {
    "type" : "inAppPurchases",
    "id" : "6450000001",
    "attributes" : { "name" : "Gold Coins", "productId" : "com.x.coins", "inAppPurchaseType" : "CONSUMABLE",
                     "state" : "APPROVED", "reviewNote" : "Tap buy", "familySharable" : false, "contentHosting" : null },
    "relationships" : { "inAppPurchaseLocalizations" : { "links" : { "self" : "https://api.example/v2/inAppPurchases/6450000001/relationships/inAppPurchaseLocalizations" } } },
    "links" : { "self" : "https://api.example/v2/inAppPurchases/6450000001" }
  }, {
    "type" : "inAppPurchases",
    "id" : "6450000002",
    "attributes" : { "name" : "  ", "productId" : "com.x.unlock", "inAppPurchaseType" : "NON_CONSUMABLE", "state" : null },
    "links" : { "self" : "https://api.example/v2/inAppPurchases/6450000002" }
  } ],
  "links" : { "self" : "https://api.example/v1/apps/100/inAppPurchasesV2?limit=200", "next" : "{base}/v1/apps/100/inAppPurchasesV2?cursor=Mg&limit=200" },
  "meta" : { "paging" : { "total" : 3, "limit" : 200 } }
})";
// The last page has no "next" link, which ends the paging. Its one entry has a blank product id,
// an empty type and a number as its name, so the merge must fall back: the id becomes the
// reference name, the type becomes CONSUMABLE and the display name stays empty.
constexpr std::string_view kPurchasesPage2 = R"({
  "data" : [ {
    "type" : "inAppPurchases",
    "id" : "6450000003",
    "attributes" : { "productId" : " ", "inAppPurchaseType" : "", "name" : 7 }
  } ],
  "links" : { "self" : "https://api.example/v1/apps/100/inAppPurchasesV2?cursor=Mg&limit=200" },
  "meta" : { "paging" : { "total" : 3, "limit" : 200 } }
})";
// The subscriptions' attributes stand in "included", while the groups carry just references to
// them. The three are spread over two groups, so a merge that read the first group alone would
// lose one.
constexpr std::string_view kGroups = R"({
  "data" : [ {
    "type" : "subscriptionGroups", "id" : "21000001",
    "attributes" : { "referenceName" : "Premium" },
    "relationships" : { "subscriptions" : { "meta" : { "paging" : { "total" : 2, "limit" : 50 } },
      "data" : [ { "type" : "subscriptions", "id" : "6460000001" }, { "type" : "subscriptions", "id" : "6460000002" } ] } }
  }, {
    "type" : "subscriptionGroups", "id" : "21000002",
    "attributes" : { "referenceName" : "Family" },
    "relationships" : { "subscriptions" : { "data" : [ { "type" : "subscriptions", "id" : "6460000003" } ] } }
  } ],
  "included" : [ {
    "type" : "subscriptions", "id" : "6460000001",
    "attributes" : { "name" : "Monthly", "productId" : "com.x.monthly", "state" : "READY_TO_SUBMIT", "subscriptionPeriod" : "ONE_MONTH", "groupLevel" : 1 }
  }, {
    "type" : "subscriptions", "id" : "6460000002",
    "attributes" : { "name" : "Yearly", "productId" : "com.x.yearly", "reviewNote" : "yearly note" }
  }, {
    "type" : "subscriptions", "id" : "6460000003",
    "attributes" : { "name" : "Family monthly", "productId" : "com.x.family" }
  } ],
  "links" : { "self" : "https://api.example/v1/apps/100/subscriptionGroups?include=subscriptions" },
  "meta" : { "paging" : { "total" : 2, "limit" : 50 } }
})";

// The "next" link must lead back to the fake, whose address is known only at run time, so the page
// texts hold a placeholder that is filled in when the reply is made.
std::string withBase(std::string_view text, const std::string& base) {
  return base::ReplaceAll(text, "{base}", base);
}

// Seeds the store with one purchase matched by id, one matched by product id, one that App Store
// Connect does not list and one of another app, and checks what each becomes after a refresh.
TEST_F(IAPsLive, RefreshMergesSubscriptionsAndRematchesByProductID) {
  asc.On("GET", "/v1/apps/100/inAppPurchasesV2", [&](const RecordedRequest& r) {
    // The first request has no cursor and gets page one, whose link leads to a second request with
    // "cursor=Mg" in its query, which gets page two.
    return FakeReply::JSON(200, withBase(base::Contains(r.query, "cursor") ? kPurchasesPage2 : kPurchasesPage1,
                                         asc.BaseURL()));
  });
  asc.On("GET", "/v1/apps/100/subscriptionGroups", [](const RecordedRequest&) {
    return FakeReply::JSON(200, std::string(kGroups));
  });
  auto t0 = base::Time::Unix(1700000000, 0);
  // Mixes two kinds of values. Price, territory and creation time must survive the refresh, while
  // state, localizations and screenshot must give way to what App Store Connect reports.
  IAP coins = storedIAP("6450000001", "100", "com.x.coins");
  coins.PricePoint = "0.99";
  coins.Territory = "USA";
  coins.CreatedAt = t0;
  coins.Localizations = {{"loc1", "en-US", "Coins", ""}};
  coins.ReviewScreenshot = "/api/account/screenshots/iapshot_1/file";
  coins.State = "LOCAL_STATE";
  IAP yearlyOld = storedIAP("old-remote-id", "100", "com.x.yearly");  // matched by product id
  yearlyOld.PricePoint = "49.99";
  yearlyOld.Territory = "GBR";
  // One hour after the creation time of the other purchase, so a time carried over from the wrong
  // record would be noticed.
  yearlyOld.CreatedAt = base::Time::Unix(1700003600, 0);
  // App Store Connect does not list this product, and its id is missing from the expected result
  // below: a refresh drops a purchase that just the store knows.
  IAP local = storedIAP("iap_local01", "100", "com.x.local");
  // Has the same product id as a purchase of app 100 but another price. If matching looked beyond
  // the app, 9.99 would turn up where 0.99 is expected.
  IAP other = storedIAP("elsewhere", "200", "com.x.coins");
  other.PricePoint = "9.99";
  put({coins, other, yearlyOld, local});

  auto rep = h.get("/api/account/apps/100/iaps");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  auto st = ts.snapshot().IAPs;
  // The other app's purchase was second in the seed and moves to the front. After it come the
  // three purchases from both pages in listing order, then the three subscriptions in the order of
  // "included".
  ASSERT_EQ(idsOf(st), (std::vector<std::string>{"elsewhere", "6450000001", "6450000002", "6450000003", "6460000001",
                                                 "6460000002", "6460000003"}));
  EXPECT_EQ(st[0], other) << "other apps' purchases stay as they were, first";
  const IAP& c = st[1];
  EXPECT_EQ(c.PricePoint, "0.99");
  EXPECT_EQ(c.Territory, "USA");
  EXPECT_EQ(c.CreatedAt, t0);
  EXPECT_EQ(c.State, "APPROVED");
  EXPECT_EQ(c.Description, "Tap buy");
  EXPECT_EQ(c.DisplayName, "Gold Coins");
  EXPECT_TRUE(c.Localizations.empty()) << "App Store Connect's view, not ours";
  EXPECT_TRUE(c.ReviewScreenshot.empty());
  EXPECT_EQ(st[2].ReferenceName, "com.x.unlock") << "a blank name falls back to the product id";
  EXPECT_EQ(st[2].DisplayName, "com.x.unlock");
  EXPECT_EQ(st[2].State, "APPROVED") << "a null state counts as empty";
  EXPECT_EQ(st[2].Type, "NON_CONSUMABLE");
  // This purchase had no stored predecessor, so there is no creation time to carry over, and none
  // is made up.
  EXPECT_TRUE(st[2].CreatedAt.IsZero());
  EXPECT_EQ(st[3].ReferenceName, "6450000003") << "no text name or product id: the id";
  EXPECT_EQ(st[3].DisplayName, "");
  EXPECT_EQ(st[3].Type, "CONSUMABLE");
  EXPECT_EQ(st[4].Type, "AUTO_RENEWABLE_SUBSCRIPTION");
  EXPECT_EQ(st[4].State, "READY_TO_SUBMIT");
  const IAP& yearly = st[5];
  EXPECT_EQ(yearly.PricePoint, "49.99") << "matched by product id under its new id";
  EXPECT_EQ(yearly.Territory, "GBR");
  EXPECT_EQ(yearly.CreatedAt, yearlyOld.CreatedAt);
  EXPECT_EQ(yearly.Description, "yearly note");
  EXPECT_EQ(st[6].ProductID, "com.x.family");

  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/inAppPurchasesV2"), 2u) << "both pages";
  EXPECT_EQ(asc.Requests("GET", "/v1/apps/100/subscriptionGroups")[0].query,
            "limit=50&include=subscriptions&limit[subscriptions]=50");
  // The cached answer leaves the listing count at one; "refresh=1" then goes past the cache and
  // raises it to two.
  EXPECT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/subscriptionGroups"), 1u);
  EXPECT_EQ(h.get("/api/account/apps/100/iaps?refresh=1").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/subscriptionGroups"), 2u);
}

TEST_F(IAPsLive, RefreshErrorsLeaveTheStoredPurchases) {
  put({storedIAP("i1", "100", "p1"), storedIAP("i2", "100", "p2")});
  auto before = ts.snapshot().IAPs;
  base::Context ctx = base::Context::Background();

  asc.Fail("GET", "/v1/apps/100/inAppPurchasesV2", 500);
  asc.Fail("GET", "/v1/apps/100/subscriptionGroups", 403);
  // Calls the refresh directly to see its own error, without the route's cache and wording. Both
  // listings fail here, with 500 and 403, so the check on the text shows which error is returned.
  auto err = syncIAPsRemote(*h.eng, ctx, "100");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Contains(err.message(), "500")) << "the purchase listing's error comes first: " << err.message();
  EXPECT_EQ(ts.snapshot().IAPs, before);

  // The purchase listing is not scripted again and answers 404, which counts as an empty list. The
  // 403 of the subscription groups must still surface and must not be taken for an app without
  // purchases.
  asc.Fail("GET", "/v1/apps/100/subscriptionGroups", 403);
  auto rep = h.get("/api/account/apps/100/iaps");  // purchases: unscripted, 404
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 同步内购失败：")) << rep.message();
  EXPECT_EQ(ts.snapshot().IAPs, before);

  // Both listings answered 404: the app has no purchases.
  EXPECT_FALSE(syncIAPsRemote(*h.eng, ctx, "100"));
  // With a 404 from both listings the refresh succeeds with an empty result, and that result
  // replaces the two stored purchases.
  EXPECT_TRUE(ts.snapshot().IAPs.empty());
  EXPECT_FALSE(syncIAPsRemote(*h.eng, ctx, "no-such-app")) << "nothing to refresh is no failure";
}

TEST_F(IAPsLive, RefreshRunsBothListingsAtOnce) {
  asc.EnableState();
  asc.Put("apps", "100");
  // The gate is set for two requests under the app's path, with a limit of ten seconds. Listings
  // run one after the other would never be in flight together, so the maximum checked below could
  // not reach 2.
  asc.GateAPI("GET", "/v1/apps/100/*", 2, std::chrono::seconds(10));
  EXPECT_FALSE(syncIAPsRemote(*h.eng, base::Context::Background(), "100"));
  EXPECT_EQ(asc.MaxInFlight("GET", "/v1/apps/100/*"), 2);
}

TEST_F(IAPsLive, CreationForgetsTheRefreshedList) {
  asc.EnableState();
  asc.Put("apps", "100");
  // The miss followed by a hit proves that the list is cached before the creation. Without that,
  // the miss after it would show nothing.
  ASSERT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "MISS");
  ASSERT_EQ(h.get("/api/account/apps/100/iaps").header.Get("X-Cache"), "HIT");
  auto made = h.send("POST", "/api/account/apps/100/iaps", R"({"product_id":"p","reference_name":"R","price_point":"0.99"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // This route sends no price, so it claims none; a price the price route
  // set is kept through the refresh.
  EXPECT_EQ(made.data()["price_point"].stringOr(""), "");
  EXPECT_EQ(made.data()["territory"].stringOr(""), "");
  // Writes the price straight into the store to stand for what the price route leaves behind,
  // since the creation above left it empty.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.IAPs.at(0).PricePoint = "0.99";
    return base::Error();
  }));
  // The refresh finds the new purchase under the same id in the fake's listing, so the stored
  // price is carried over to the fresh record.
  auto list = h.get("/api/account/apps/100/iaps");
  EXPECT_EQ(list.header.Get("X-Cache"), "MISS");
  ASSERT_EQ(list.data().asArray()->size(), 1u) << "the stateful fake lists the new purchase";
  EXPECT_EQ((*list.data().asArray())[0]["id"].stringOr(""), made.data()["id"].stringOr(""));
  EXPECT_EQ((*list.data().asArray())[0]["price_point"].stringOr(""), "0.99") << "kept through the refresh";
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// A product id is unique within an app, as on App Store Connect: a second
// one, also from parallel requests, is refused with 409 and stores nothing;
// another app may use it.
TEST_F(IAPsDemo, ADuplicateProductIDIsRefused) {
  ASSERT_EQ(create(R"({"product_id":"com.x.coins","reference_name":"Coins"})").status, 200);
  // Keeps the state file's text, so the comparison after the refusal covers the whole saved state
  // and not just the purchase list.
  std::string before = stateFile(ts);
  // Reference name and type differ from the first purchase, so the product id alone must cause the
  // refusal.
  auto dup = create(R"({"product_id":"com.x.coins","reference_name":"Again","type":"NON_CONSUMABLE"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.message(), "product_id already exists: com.x.coins");
  EXPECT_EQ(stateFile(ts), before);
  EXPECT_EQ(create(R"({"product_id":"com.x.coins","reference_name":"Coins"})", "app_2").status, 200);
  EXPECT_EQ(create(R"({"product_id":"com.x.Coins","reference_name":"Other case"})").status, 200)
      << "ids differing in case are other ids";

  // Each parallel call writes its own element, so the threads share no slot and need no lock.
  // Exactly one 200 and seven 409 means that the duplicate check and the insertion happen as one
  // step; were they separate, two requests could both find the id free.
  std::vector<int> status(8);
  together(8, [&](int i) { status[i] = create(R"({"product_id":"com.x.gems","reference_name":"Gems"})").status; });
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), 7);
  auto st = ts.snapshot();
  EXPECT_EQ(std::count_if(st.IAPs.begin(), st.IAPs.end(), [](const IAP& p) { return p.ProductID == "com.x.gems"; }), 1);
}

TEST_F(IAPsDemo, TextsOverTheirCapsAreRefused) {
  // Names are capped at 256 characters and the description at 65536 bytes. The values 257 and
  // 65537 lie one past their limits, and the product id of 200000 goes far beyond. The message
  // reports the actual length next to the cap.
  struct {
    std::string body, message;
  } cases[] = {
      {R"({"product_id":")" + std::string(200000, 'p') + R"(","reference_name":"R"})",
       "product_id is too long: 200000 characters, at most 256"},
      {R"({"product_id":"p","reference_name":")" + std::string(257, 'r') + R"("})",
       "reference_name is too long: 257 characters, at most 256"},
      {R"({"product_id":"p","reference_name":"R","description":")" + std::string(65537, 'd') + R"("})",
       "description is too long: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    auto rep = create(c.body);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_TRUE(ts.snapshot().IAPs.empty());
  ASSERT_EQ(create(R"({"product_id":"p","reference_name":"R"})").status, 200);
  std::string id = ts.snapshot().IAPs.at(0).ID;
  // The cap on names holds for edits too: 300 characters are refused, and the display name stays
  // "R", the value it took from the reference name at creation.
  auto upd = h.send("PATCH", "/api/account/apps/app_1/iaps/" + id, R"({"display_name":")" + std::string(300, 'x') + R"("})");
  EXPECT_EQ(upd.status, 400);
  EXPECT_EQ(upd.message(), "display_name is too long: 300 characters, at most 256");
  EXPECT_EQ(ts.snapshot().IAPs.at(0).DisplayName, "R");
}

// Live, App Store Connect decides whether a product id is taken: one it
// holds for the app is adopted (a retry after a lost reply, or a purchase
// made on the website) and nothing is created; one only the store claims
// (a record App Store Connect no longer has, a demo-made purchase) is
// created there and takes the stale record's place.
TEST_F(IAPsLive, AProductIDAppStoreConnectHoldsIsAdoptedNotCreatedTwice) {
  asc.EnableState();
  asc.Put("apps", "100");
  // The relationship to app 100 ties the purchase to the app, so that the fake can list it there
  // when the creation looks for the product id.
  asc.Put("inAppPurchases", "6500000001",
          json::Object{{"productId", "com.x.coins"}, {"name", "Coins"}, {"inAppPurchaseType", "CONSUMABLE"},
                       {"state", "READY_TO_SUBMIT"}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  // Three stored claims on a product id: the first is backed by the fake, the second has a
  // remote-looking id that the fake does not hold, and the third has a locally made id.
  put({storedIAP("6500000001", "100", "com.x.coins"), storedIAP("gone-1", "100", "com.x.gone"),
       storedIAP("iap_0000aaaa", "100", "com.x.local")});

  // Answers 200 with the existing id, so a caller who repeats a creation gets the same purchase
  // back and not a duplicate error.
  auto again = h.send("POST", "/api/account/apps/100/iaps", R"({"product_id":"com.x.coins","reference_name":"Coins"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["id"].stringOr(""), "6500000001");
  EXPECT_EQ(asc.Count("POST", "/v2/inAppPurchases"), 0u);
  EXPECT_EQ(asc.All("inAppPurchases").size(), 1u);

  // In both rounds the store already has a record for the product while the fake has none, so a
  // real creation must take place.
  for (const char* product : {"com.x.gone", "com.x.local"}) {
    auto made = h.send("POST", "/api/account/apps/100/iaps",
                       fmt::format(R"({{"product_id":"{}","reference_name":"R"}})", product));
    ASSERT_EQ(made.status, 200) << made.body;
    auto st = ts.snapshot();
    auto same = std::count_if(st.IAPs.begin(), st.IAPs.end(), [&](const IAP& p) { return p.ProductID == product; });
    // Exactly one record means that the new purchase replaced the stale one. Two would mean it was
    // merely added beside it.
    EXPECT_EQ(same, 1) << product;
    // The replacement goes to the end of the stored list and carries the id the fake has just
    // given out.
    EXPECT_EQ(ts.snapshot().IAPs.back().ID, asc.All("inAppPurchases").back().id) << product;
  }
  // The one put in at the start plus the two created in the loop; the adopted product id added
  // none.
  EXPECT_EQ(asc.All("inAppPurchases").size(), 3u);
}

}  // namespace
}  // namespace vellumar::engine
