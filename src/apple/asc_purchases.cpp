// In-app purchases, subscriptions, pricing and availability: lists, edits,
// the price schedules with their inline manual price, the territory
// availabilities created inline, and the in-app purchase extras.
#include "apple/asc.h"
#include "apple/asc_internal.h"
#include "base/strings.h"
#include "base/url.h"

namespace vellumar::apple {

VELLUMAR_JSON_DEFINE(ASCResourceWithIncluded)

using ascint::getWithIncluded;
using ascint::listData;
using ascint::rels1;
using ascint::seg;
using ascint::single;

namespace {

// "&filter[territory]=CODE" unless the territory is blank or ALL.
std::string territoryFilter(std::string_view territory) {
  std::string t = base::ToUpper(base::TrimSpace(territory));
  if (t.empty() || t == "ALL") return {};
  return "&filter[territory]=" + base::QueryEscape(t);
}

}  // namespace

// --- in-app purchases and subscriptions ---------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListIAPsV2(const base::Context& ctx, std::string_view appID) const {
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/inAppPurchasesV2?limit=200");
}

base::Result<ASCResource> ASC::CreateIAPV2(const base::Context& ctx, std::string_view appID,
                                           std::string_view productID, std::string_view name,
                                           std::string_view iapType, std::string_view reviewNote) const {
  json::Object attrs{{"inAppPurchaseType", std::string(iapType)},
                     {"name", std::string(name)},
                     {"productId", std::string(productID)}};
  if (!base::IsBlank(reviewNote)) attrs["reviewNote"] = std::string(reviewNote);
  json::Object rels = rels1("app", "apps", appID);
  return ascint::createOne(*this, ctx, "/v2/inAppPurchases", "inAppPurchases", &attrs, &rels);
}

base::Error ASC::UpdateIAPV2(const base::Context& ctx, std::string_view id, const json::Object& attributes) const {
  return ascint::updateAttrs(*this, ctx, "/v2/inAppPurchases/" + seg(id), "inAppPurchases", id, attributes);
}

base::Error ASC::DeleteIAPV2(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v2/inAppPurchases/" + seg(id));
}

base::Result<ASCListResult> ASC::ListSubscriptionGroups(const base::Context& ctx, std::string_view appID) const {
  return DoListAll(ctx, "/v1/apps/" + seg(appID) +
                            "/subscriptionGroups?limit=50&include=subscriptions&limit[subscriptions]=50");
}

base::Error ASC::UpdateSubscription(const base::Context& ctx, std::string_view id,
                                    const json::Object& attributes) const {
  return ascint::updateAttrs(*this, ctx, "/v1/subscriptions/" + seg(id), "subscriptions", id, attributes);
}

base::Error ASC::DeleteSubscription(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/subscriptions/" + seg(id));
}

// --- pricing ---------------------------------------------------------------------

base::Result<ASCResourceWithIncluded> ASC::GetAppPriceSchedule(const base::Context& ctx,
                                                               std::string_view appID) const {
  return getWithIncluded(*this, ctx, "/v1/apps/" + seg(appID) + "/appPriceSchedule?include=baseTerritory,manualPrices");
}

base::Result<ASCListResult> ASC::ListManualPrices(const base::Context& ctx, std::string_view scheduleID) const {
  return DoListAll(ctx,
                   "/v1/appPriceSchedules/" + seg(scheduleID) + "/manualPrices?limit=200&include=appPricePoint,territory");
}

base::Result<std::vector<ASCResource>> ASC::ListAppPricePoints(const base::Context& ctx, std::string_view appID,
                                                               std::string_view territory) const {
  std::string query = "?limit=200" + territoryFilter(territory);
  auto newer = listData(*this, ctx, "/v3/apps/" + seg(appID) + "/appPricePoints" + query);
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appPricePoints" + query);
}

base::Result<ASCResource> ASC::CreateAppPriceSchedule(const base::Context& ctx, std::string_view appID,
                                                      std::string_view baseTerritory,
                                                      std::string_view pricePointID) const {
  constexpr std::string_view kManual = "${price-manual}";
  json::Object rels{{"app", ascRelationship("apps", appID)},
                    {"baseTerritory", ascRelationship("territories", baseTerritory)},
                    {"manualPrices", json::Object{{"data", json::Array{ascLinkage("appPrices", kManual)}}}}};
  json::Object price{{"attributes", json::Object{{"startDate", nullptr}}},
                     {"id", std::string(kManual)},
                     {"relationships", json::Object{{"appPricePoint", ascRelationship("appPricePoints", pricePointID)},
                                                    {"territory", ascRelationship("territories", baseTerritory)}}},
                     {"type", "appPrices"}};
  json::Value body = ascCreate("appPriceSchedules", nullptr, &rels);
  (*body.asObject())["included"] = json::Array{std::move(price)};
  return single(*this, ctx, "POST", "/v1/appPriceSchedules", &body);
}

// --- availability ----------------------------------------------------------------

base::Result<ASCResourceWithIncluded> ASC::GetAppAvailabilityV2(const base::Context& ctx,
                                                                std::string_view appID) const {
  return getWithIncluded(*this, ctx, "/v1/apps/" + seg(appID) + "/appAvailabilityV2?include=territoryAvailabilities");
}

base::Result<ASCListResult> ASC::ListTerritoryAvailabilities(const base::Context& ctx,
                                                             std::string_view availabilityID) const {
  return DoListAll(ctx, "/v2/appAvailabilities/" + seg(availabilityID) +
                            "/territoryAvailabilities?limit=200&include=territory");
}

base::Error ASC::UpdateTerritoryAvailability(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return ascint::updateAttrs(*this, ctx, "/v1/territoryAvailabilities/" + seg(id), "territoryAvailabilities", id,
                             attributes);
}

base::Result<ASCResource> ASC::CreateAppAvailabilityV2WithOptions(const base::Context& ctx, std::string_view appID,
                                                                  bool availableInNewTerritories, bool available,
                                                                  bool preOrder, std::string_view releaseDate,
                                                                  const std::vector<std::string>& territories) const {
  json::Object taAttrs{{"available", available}};
  if (preOrder) {
    taAttrs["preOrderEnabled"] = true;
    if (!base::IsBlank(releaseDate)) taAttrs["releaseDate"] = std::string(base::TrimSpace(releaseDate));
  }
  json::Array links, included;
  for (const auto& raw : territories) {
    // Territory codes arrive as App Store Connect ids already; ALL means
    // "every territory" to this system and is never a code there.
    std::string code = base::ToUpper(base::TrimSpace(raw));
    if (code.empty() || code == "ALL") continue;
    std::string local = "${ta-" + code + "}";
    links.push_back(ascLinkage("territoryAvailabilities", local));
    included.push_back(json::Object{{"attributes", taAttrs},
                                    {"id", local},
                                    {"relationships", rels1("territory", "territories", code)},
                                    {"type", "territoryAvailabilities"}});
  }
  json::Object attrs{{"availableInNewTerritories", availableInNewTerritories}};
  json::Object rels = rels1("app", "apps", appID);
  if (!links.empty()) rels["territoryAvailabilities"] = json::Object{{"data", std::move(links)}};
  json::Value body = ascCreate("appAvailabilities", &attrs, &rels);
  if (!included.empty()) (*body.asObject())["included"] = std::move(included);
  return single(*this, ctx, "POST", "/v2/appAvailabilities", &body);
}

base::Result<ASCResource> ASC::CreateAppAvailabilityV2(const base::Context& ctx, std::string_view appID,
                                                       bool availableInNewTerritories,
                                                       const std::vector<std::string>& territories) const {
  return CreateAppAvailabilityV2WithOptions(ctx, appID, availableInNewTerritories, true, false, "", territories);
}

// --- in-app purchase extras ------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListIAPLocalizations(const base::Context& ctx,
                                                                 std::string_view iapID) const {
  auto newer = listData(*this, ctx, "/v2/inAppPurchases/" + seg(iapID) + "/inAppPurchaseLocalizations?limit=200");
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx,
                  "/v1/inAppPurchaseLocalizations?filter[inAppPurchaseV2]=" + base::QueryEscape(iapID) + "&limit=200");
}

base::Result<ASCResource> ASC::UpsertIAPLocalization(const base::Context& ctx, std::string_view iapID,
                                                     std::string_view locale, std::string_view name,
                                                     std::string_view description) const {
  json::Object attrs;
  if (std::string_view n = base::TrimSpace(name); !n.empty()) attrs["name"] = std::string(n);
  if (std::string_view d = base::TrimSpace(description); !d.empty()) attrs["description"] = std::string(d);
  return upsertLocalization(ctx, ListIAPLocalizations(ctx, iapID), "inAppPurchaseLocalizations", "inAppPurchaseV2",
                            "inAppPurchases", iapID, locale, attrs);
}

base::Result<std::vector<ASCResource>> ASC::ListIAPPricePoints(const base::Context& ctx, std::string_view iapID,
                                                               std::string_view territory) const {
  return listData(*this, ctx,
                  "/v2/inAppPurchases/" + seg(iapID) + "/pricePoints?limit=200&include=territory" +
                      territoryFilter(territory));
}

base::Result<ASCResource> ASC::SetIAPPriceSchedule(const base::Context& ctx, std::string_view iapID,
                                                   std::string_view baseTerritoryID,
                                                   std::string_view pricePointID) const {
  constexpr std::string_view kManual = "${iap-price-manual}";
  json::Object rels{
      {"baseTerritory", ascRelationship("territories", baseTerritoryID)},
      {"inAppPurchase", ascRelationship("inAppPurchases", iapID)},
      {"manualPrices", json::Object{{"data", json::Array{ascLinkage("inAppPurchasePrices", kManual)}}}}};
  json::Object price{
      {"attributes", json::Object{{"startDate", nullptr}}},
      {"id", std::string(kManual)},
      {"relationships",
       json::Object{{"inAppPurchasePricePoint", ascRelationship("inAppPurchasePricePoints", pricePointID)},
                    {"inAppPurchaseV2", ascRelationship("inAppPurchases", iapID)}}},
      {"type", "inAppPurchasePrices"}};
  json::Value body = ascCreate("inAppPurchasePriceSchedules", nullptr, &rels);
  (*body.asObject())["included"] = json::Array{std::move(price)};
  return single(*this, ctx, "POST", "/v1/inAppPurchasePriceSchedules", &body);
}

base::Result<ASCResource> ASC::UploadIAPReviewScreenshot(const base::Context& ctx, std::string_view iapID,
                                                         std::string_view fileName, const UploadSource& file) const {
  return uploadAsset3Step(ctx, "inAppPurchaseAppStoreReviewScreenshots", "inAppPurchaseV2", "inAppPurchases", iapID,
                          fileName, file);
}

base::Result<ASCResource> ASC::CreateSubscriptionGroup(const base::Context& ctx, std::string_view appID,
                                                       std::string_view referenceName) const {
  json::Object attrs{{"referenceName", std::string(referenceName)}};
  json::Object rels = rels1("app", "apps", appID);
  return ascint::createOne(*this, ctx, "/v1/subscriptionGroups", "subscriptionGroups", &attrs, &rels);
}

}  // namespace vellumar::apple
