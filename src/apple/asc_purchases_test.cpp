/*
 * Checks the purchase, pricing and availability calls of the client against a fake server. One
 * table-driven test pins the exact method, path, query and body of the requests. Two more script
 * the replies: one looks at how included resources and a 404 come back, the other walks the
 * localization upsert through update, creation and refusal. The client, the context and the fake
 * come from the shared fixture, so within a test the scripted replies and recorded requests carry
 * over from one step to the next.
 */
#include "apple/asc.h"
#include "apple/asc_testutil.h"

namespace vellumar::apple {
namespace {

using fakes::FakeReply;

using Purchases = ASCTest;

// Picks the paths whose reply must be a single resource instead of a list, matching the two
// getWithIncluded calls in the table. It looks at the end of the path, so the plural
// "/v1/appPriceSchedules" of the creation does not match.
bool readsOne(const std::string& path) {
  return path.ends_with("/appPriceSchedule") || path.ends_with("/appAvailabilityV2");
}

// Each row holds a label, the call, the expected method, the path with its query, and the body,
// where "" stands for a request without one. Bodies are written as exact text with their keys in
// alphabetical order, so a new attribute has to be put at its sorted place in the expected string.
TEST_F(Purchases, RequestShapes) {
  // Has to come before any call, as the rows themselves script no replies.
  AnswerEverything(fake, readsOne);
  json::Object attrs{{"name", "Gold <1>"}};
  // Rows that share a method differ in one edge each. The price point rows cover a padded
  // lower-case code, "all" and an empty territory. The availability rows cover skipped codes, a
  // trimmed release date, a pre-order with a blank date, a date ignored without a pre-order, and a
  // list with no usable code, which must leave out both the relationship and "included". The
  // UpdateIAPV2 row spells out its lambda so that it can capture attrs.
  std::vector<Shape> shapes = {
      {"ListIAPsV2", CALL(c.ListIAPsV2(ctx, "A1")), "GET", "/v1/apps/A1/inAppPurchasesV2?limit=200", ""},
      {"CreateIAPV2 note", CALL(c.CreateIAPV2(ctx, "A1", "com.x.gold", " Gold", "CONSUMABLE", "  note  ")), "POST",
       "/v2/inAppPurchases",
       R"({"data":{"attributes":{"inAppPurchaseType":"CONSUMABLE","name":" Gold","productId":"com.x.gold","reviewNote":"  note  "},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"inAppPurchases"}})"},
      {"CreateIAPV2 blank note", CALL(c.CreateIAPV2(ctx, "A1", "p", "n", "NON_CONSUMABLE", " \t ")), "POST",
       "/v2/inAppPurchases",
       R"({"data":{"attributes":{"inAppPurchaseType":"NON_CONSUMABLE","name":"n","productId":"p"},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"inAppPurchases"}})"},
      {"UpdateIAPV2", [attrs](const ASC& c, const base::Context& ctx) { return c.UpdateIAPV2(ctx, "I1", attrs); },
       "PATCH", "/v2/inAppPurchases/I1",
       R"({"data":{"attributes":{"name":"Gold \u003c1\u003e"},"id":"I1","type":"inAppPurchases"}})"},
      {"DeleteIAPV2", CALL(c.DeleteIAPV2(ctx, "I 1")), "DELETE", "/v2/inAppPurchases/I%201", ""},
      {"ListSubscriptionGroups", CALL(c.ListSubscriptionGroups(ctx, "A1")), "GET",
       "/v1/apps/A1/subscriptionGroups?limit=50&include=subscriptions&limit[subscriptions]=50", ""},
      {"UpdateSubscription", CALL(c.UpdateSubscription(ctx, "SUB1", json::Object{{"familySharable", true}})), "PATCH",
       "/v1/subscriptions/SUB1", R"({"data":{"attributes":{"familySharable":true},"id":"SUB1","type":"subscriptions"}})"},
      {"DeleteSubscription", CALL(c.DeleteSubscription(ctx, "SUB1")), "DELETE", "/v1/subscriptions/SUB1", ""},
      {"GetAppPriceSchedule", CALL(c.GetAppPriceSchedule(ctx, "A1")), "GET",
       "/v1/apps/A1/appPriceSchedule?include=baseTerritory,manualPrices", ""},
      {"ListManualPrices", CALL(c.ListManualPrices(ctx, "PS1")), "GET",
       "/v1/appPriceSchedules/PS1/manualPrices?limit=200&include=appPricePoint,territory", ""},
      {"ListAppPricePoints usa", CALL(c.ListAppPricePoints(ctx, "A1", " usa ")), "GET",
       "/v3/apps/A1/appPricePoints?limit=200&filter[territory]=USA", ""},
      {"ListAppPricePoints all", CALL(c.ListAppPricePoints(ctx, "A1", "all")), "GET",
       "/v3/apps/A1/appPricePoints?limit=200", ""},
      {"ListAppPricePoints empty", CALL(c.ListAppPricePoints(ctx, "A1", "")), "GET",
       "/v3/apps/A1/appPricePoints?limit=200", ""},
      {"CreateAppPriceSchedule", CALL(c.CreateAppPriceSchedule(ctx, "A1", "USA", "PP1")), "POST",
       "/v1/appPriceSchedules",
       R"({"data":{"relationships":{"app":{"data":{"id":"A1","type":"apps"}},"baseTerritory":{"data":{"id":"USA","type":"territories"}},"manualPrices":{"data":[{"id":"${price-manual}","type":"appPrices"}]}},"type":"appPriceSchedules"},"included":[{"attributes":{"startDate":null},"id":"${price-manual}","relationships":{"appPricePoint":{"data":{"id":"PP1","type":"appPricePoints"}},"territory":{"data":{"id":"USA","type":"territories"}}},"type":"appPrices"}]})"},
      {"GetAppAvailabilityV2", CALL(c.GetAppAvailabilityV2(ctx, "A1")), "GET",
       "/v1/apps/A1/appAvailabilityV2?include=territoryAvailabilities", ""},
      {"ListTerritoryAvailabilities", CALL(c.ListTerritoryAvailabilities(ctx, "AV1")), "GET",
       "/v2/appAvailabilities/AV1/territoryAvailabilities?limit=200&include=territory", ""},
      {"UpdateTerritoryAvailability",
       CALL(c.UpdateTerritoryAvailability(ctx, "TA1", json::Object{{"available", false}})), "PATCH",
       "/v1/territoryAvailabilities/TA1",
       R"({"data":{"attributes":{"available":false},"id":"TA1","type":"territoryAvailabilities"}})"},
      {"CreateAppAvailabilityV2 codes", CALL(c.CreateAppAvailabilityV2(ctx, "A1", true, {" usa ", " ALL ", "", "chn"})),
       "POST", "/v2/appAvailabilities",
       R"({"data":{"attributes":{"availableInNewTerritories":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}},"territoryAvailabilities":{"data":[{"id":"${ta-USA}","type":"territoryAvailabilities"},{"id":"${ta-CHN}","type":"territoryAvailabilities"}]}},"type":"appAvailabilities"},"included":[{"attributes":{"available":true},"id":"${ta-USA}","relationships":{"territory":{"data":{"id":"USA","type":"territories"}}},"type":"territoryAvailabilities"},{"attributes":{"available":true},"id":"${ta-CHN}","relationships":{"territory":{"data":{"id":"CHN","type":"territories"}}},"type":"territoryAvailabilities"}]})"},
      {"CreateAppAvailabilityV2WithOptions pre-order",
       CALL(c.CreateAppAvailabilityV2WithOptions(ctx, "A1", false, false, true, " 2027-01-01 ", {"jpn"})), "POST",
       "/v2/appAvailabilities",
       R"({"data":{"attributes":{"availableInNewTerritories":false},"relationships":{"app":{"data":{"id":"A1","type":"apps"}},"territoryAvailabilities":{"data":[{"id":"${ta-JPN}","type":"territoryAvailabilities"}]}},"type":"appAvailabilities"},"included":[{"attributes":{"available":false,"preOrderEnabled":true,"releaseDate":"2027-01-01"},"id":"${ta-JPN}","relationships":{"territory":{"data":{"id":"JPN","type":"territories"}}},"type":"territoryAvailabilities"}]})"},
      {"CreateAppAvailabilityV2WithOptions pre-order blank date",
       CALL(c.CreateAppAvailabilityV2WithOptions(ctx, "A1", true, true, true, "   ", {"USA"})), "POST",
       "/v2/appAvailabilities",
       R"({"data":{"attributes":{"availableInNewTerritories":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}},"territoryAvailabilities":{"data":[{"id":"${ta-USA}","type":"territoryAvailabilities"}]}},"type":"appAvailabilities"},"included":[{"attributes":{"available":true,"preOrderEnabled":true},"id":"${ta-USA}","relationships":{"territory":{"data":{"id":"USA","type":"territories"}}},"type":"territoryAvailabilities"}]})"},
      {"CreateAppAvailabilityV2WithOptions no pre-order keeps the date out",
       CALL(c.CreateAppAvailabilityV2WithOptions(ctx, "A1", true, true, false, "2027-01-01", {"USA"})), "POST",
       "/v2/appAvailabilities",
       R"({"data":{"attributes":{"availableInNewTerritories":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}},"territoryAvailabilities":{"data":[{"id":"${ta-USA}","type":"territoryAvailabilities"}]}},"type":"appAvailabilities"},"included":[{"attributes":{"available":true},"id":"${ta-USA}","relationships":{"territory":{"data":{"id":"USA","type":"territories"}}},"type":"territoryAvailabilities"}]})"},
      {"CreateAppAvailabilityV2 no codes", CALL(c.CreateAppAvailabilityV2(ctx, "A1", true, {"all", " "})), "POST",
       "/v2/appAvailabilities",
       R"({"data":{"attributes":{"availableInNewTerritories":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appAvailabilities"}})"},
      {"ListIAPLocalizations", CALL(c.ListIAPLocalizations(ctx, "I1")), "GET",
       "/v2/inAppPurchases/I1/inAppPurchaseLocalizations?limit=200", ""},
      {"ListIAPPricePoints all", CALL(c.ListIAPPricePoints(ctx, "I1", "all")), "GET",
       "/v2/inAppPurchases/I1/pricePoints?limit=200&include=territory", ""},
      {"ListIAPPricePoints us", CALL(c.ListIAPPricePoints(ctx, "I1", " us ")), "GET",
       "/v2/inAppPurchases/I1/pricePoints?limit=200&include=territory&filter[territory]=US", ""},
      {"SetIAPPriceSchedule", CALL(c.SetIAPPriceSchedule(ctx, "IAP1", "USA", "IPP1")), "POST",
       "/v1/inAppPurchasePriceSchedules",
       R"({"data":{"relationships":{"baseTerritory":{"data":{"id":"USA","type":"territories"}},"inAppPurchase":{"data":{"id":"IAP1","type":"inAppPurchases"}},"manualPrices":{"data":[{"id":"${iap-price-manual}","type":"inAppPurchasePrices"}]}},"type":"inAppPurchasePriceSchedules"},"included":[{"attributes":{"startDate":null},"id":"${iap-price-manual}","relationships":{"inAppPurchasePricePoint":{"data":{"id":"IPP1","type":"inAppPurchasePricePoints"}},"inAppPurchaseV2":{"data":{"id":"IAP1","type":"inAppPurchases"}}},"type":"inAppPurchasePrices"}]})"},
      {"CreateSubscriptionGroup", CALL(c.CreateSubscriptionGroup(ctx, "A1", " Premium ")), "POST",
       "/v1/subscriptionGroups",
       R"({"data":{"attributes":{"referenceName":" Premium "},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"subscriptionGroups"}})"},
  };
  // The list rows expect just the newer path, as the older one is asked only after a 404. That
  // fallback is exercised for localizations in IAPLocalizationUpsert.
  ExpectShapes(fake, client, ctx, shapes);
}

TEST_F(Purchases, GetsReturnTheIncludedResources) {
  // The reply is scripted by its path alone, although the client adds "?include=" to the request.
  // Two included resources of different types are sent to show that both are kept.
  fake.Script("GET", "/v1/apps/A1/appPriceSchedule",
              {FakeReply::JSON(200, R"({"data":{"type":"appPriceSchedules","id":"PS1"},"included":[)" +
                                        fakes::ResourceJSON("territories", "USA") + "," +
                                        fakes::ResourceJSON("appPrices", "P1") + "]}")});
  auto got = client.GetAppPriceSchedule(ctx, "A1");
  // An ASSERT and not an EXPECT, because the lines below read through got and must not run on a
  // failed result.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Data.ID, "PS1");
  // The size is asserted first so that the index on the next line stays in range.
  ASSERT_EQ(got->Included.size(), 2u);
  // The price was the second one in the reply, so this also checks that the order of the included
  // resources is kept.
  EXPECT_EQ(got->Included[1].Type, "appPrices");

  // These reads have no older endpoint to fall back to, so a 404 must come out as an error whose
  // status IsASCStatus can still recognise.
  fake.Script("GET", "/v1/apps/A1/appAvailabilityV2", {FakeReply::JSON(404, R"({"errors":[]})")});
  auto missing = client.GetAppAvailabilityV2(ctx, "A1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsASCStatus(missing.error(), 404));
}

// The steps build on each other. ClearRequests empties the record of requests but leaves the
// scripted replies in force, so each step scripts just what differs from the one before, and
// reordering the steps changes what they test.
TEST_F(Purchases, IAPLocalizationUpsert) {
  const std::string listPath = "/v2/inAppPurchases/I1/inAppPurchaseLocalizations";
  // One path serves three purposes: GET is the older list, POST the creation, and PATCH with the
  // id appended the update.
  const std::string olderPath = "/v1/inAppPurchaseLocalizations";
  auto listed = fakes::ListReply({fakes::ResourceJSON("inAppPurchaseLocalizations", "L1", R"({"locale":"en-US"})")});

  // Update: only the non-blank texts, trimmed.
  fake.Script("GET", listPath, {FakeReply::JSON(200, listed)});
  // The reply has an id, so the upsert returns this resource and not the listed one.
  fake.Script("PATCH", olderPath + "/L1", {FakeReply::JSON(200, R"({"data":{"type":"inAppPurchaseLocalizations","id":"L1"}})")});
  // "EN-us" has to find the stored "en-US", so this covers the case-blind match as well. The name
  // is blank and must not show up in the body; the description loses its outer spaces.
  ASSERT_TRUE(client.UpsertIAPLocalization(ctx, "I1", "EN-us", "  ", " Coins pack ").ok());
  EXPECT_EQ(fake.Requests("PATCH", olderPath + "/L1").at(0).body,
            R"({"data":{"attributes":{"description":"Coins pack"},"id":"L1","type":"inAppPurchaseLocalizations"}})");
  // An update goes out even with nothing to say.
  fake.ClearRequests();
  // The list and PATCH replies of the first step still answer here. Both texts are empty, and the
  // expected body shows "attributes" present as {} rather than missing.
  ASSERT_TRUE(client.UpsertIAPLocalization(ctx, "I1", "en-US", "", "").ok());
  EXPECT_EQ(fake.Requests("PATCH", olderPath + "/L1").at(0).body,
            R"({"data":{"attributes":{},"id":"L1","type":"inAppPurchaseLocalizations"}})");

  // Newer list 404, older list 404: a creation.
  fake.ClearRequests();
  // This reply also stays in force for the last step, which reads the same purchase and so has to
  // script the older list alone.
  fake.Script("GET", listPath, {FakeReply::JSON(404, "newer")});
  // A 404 from the older list is what lets the upsert go on to the creation instead of stopping
  // with an error.
  fake.Script("GET", olderPath, {FakeReply::JSON(404, "older")});
  fake.Script("POST", olderPath, {FakeReply::JSON(201, R"({"data":{"type":"inAppPurchaseLocalizations","id":"L9"}})")});
  // The id has a space to show that each place encodes it in its own way: "I+1" in the query of
  // the older list, but "I 1" unchanged in the body of the POST.
  auto created = client.UpsertIAPLocalization(ctx, "I 1", "de-DE", " Münzen ", "");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->ID, "L9");
  auto older = fake.Requests("GET", olderPath);
  // Exactly one request proves that the older list was asked, and asked once, before the creation.
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].query, "filter[inAppPurchaseV2]=I+1&limit=200");
  // The empty description is left out and the name is trimmed. The "ü" is written as it is, unlike
  // the angle brackets in RequestShapes.
  EXPECT_EQ(fake.Requests("POST", olderPath).at(0).body,
            R"({"data":{"attributes":{"locale":"de-DE","name":"Münzen"},"relationships":{"inAppPurchaseV2":{"data":{"id":"I 1","type":"inAppPurchases"}}},"type":"inAppPurchaseLocalizations"}})");

  // Newer 404, older 403: the 403 ends the upsert, nothing is written.
  fake.ClearRequests();
  // The newer list still answers 404, so the client moves on to the older one and meets the 403
  // there.
  fake.Script("GET", olderPath, {FakeReply::JSON(403, "forbidden")});
  auto denied = client.UpsertIAPLocalization(ctx, "I1", "de-DE", "x", "");
  ASSERT_FALSE(denied.ok());
  // The message names the older request with its query, which proves that the error comes from the
  // second request and not from the 404 before it.
  EXPECT_EQ(denied.error().message(), "asc GET /v1/inAppPurchaseLocalizations?filter[inAppPurchaseV2]=I1&limit=200: HTTP 403: forbidden");
  // The count is meaningful only because the requests were cleared above; the creation in the
  // previous step was a POST to this same path.
  EXPECT_EQ(fake.Count("POST", olderPath), 0u);
}

}  // namespace
}  // namespace vellumar::apple
