// In-app purchases, subscriptions, pricing and availability: lists, edits,
// the price schedules with their inline manual price, the territory
// availabilities created inline, and the in-app purchase extras.
#include "apple/asc.h"
#include "apple/asc_resources.h"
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
  // Trimming and upper-casing come before the test, so " usa " gives "&filter[territory]=USA" and
  // "all" gives nothing.
  std::string t = base::ToUpper(base::TrimSpace(territory));
  if (t.empty() || t == "ALL") return {};
  // The result starts with "&", so a caller may only append it to a query that already has its "?"
  // and a first parameter.
  return "&filter[territory]=" + base::QueryEscape(t);
}

}  // namespace

// --- in-app purchases and subscriptions ---------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListIAPsV2(const base::Context& ctx, std::string_view appID) const {
  // seg escapes the id for use inside a path, so an id with a space such as "I 1" goes out as
  // "I%201".
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/inAppPurchasesV2?limit=200");
}

// The writes:: functions build method, path and body as a value and send nothing. The ASC method
// of the same name passes that value to Send, so a change to what goes over the wire belongs in
// the builder.
ASCWrite writes::CreateIAPV2(std::string_view appID, std::string_view productID, std::string_view name,
                             std::string_view iapType, std::string_view reviewNote) {
  json::Object attrs{{"inAppPurchaseType", std::string(iapType)},
                     {"name", std::string(name)},
                     {"productId", std::string(productID)}};
  // A blank note drops the key instead of sending an empty text. A non-blank one goes out as
  // given, spaces included: "  note  " stays as it is, while " \t " leaves reviewNote out.
  if (!base::IsBlank(reviewNote)) attrs["reviewNote"] = std::string(reviewNote);
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v2/inAppPurchases", ascCreate("inAppPurchases", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateIAPV2(const base::Context& ctx, std::string_view appID,
                                           std::string_view productID, std::string_view name,
                                           std::string_view iapType, std::string_view reviewNote) const {
  return Send(ctx, writes::CreateIAPV2(appID, productID, name, iapType, reviewNote));
}

ASCWrite writes::UpdateIAPV2(std::string_view id, const json::Object& attributes) {
  // The id appears twice, escaped in the path and raw in the body, and both must name the same
  // purchase. The nullptr leaves "relationships" out of the body. Under JSON:API, attributes
  // missing from a PATCH keep their current values, so callers pass just what changes.
  return {"PATCH", "/v2/inAppPurchases/" + seg(id), ascUpdate("inAppPurchases", id, &attributes, nullptr)};
}

base::Error ASC::UpdateIAPV2(const base::Context& ctx, std::string_view id, const json::Object& attributes) const {
  // Only the error part of the result is handed on; the updated resource in the reply is dropped.
  return Send(ctx, writes::UpdateIAPV2(id, attributes)).error();
}

// The nullopt stands for no body at all, not an empty JSON object.
ASCWrite writes::DeleteIAPV2(std::string_view id) { return {"DELETE", "/v2/inAppPurchases/" + seg(id), std::nullopt}; }

base::Error ASC::DeleteIAPV2(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteIAPV2(id)).error();
}

base::Result<ASCListResult> ASC::ListSubscriptionGroups(const base::Context& ctx, std::string_view appID) const {
  // The two limits count different things: limit=50 is the page size for groups,
  // limit[subscriptions]=50 caps the subscriptions sent along with each group.
  return DoListAll(ctx, "/v1/apps/" + seg(appID) +
                            "/subscriptionGroups?limit=50&include=subscriptions&limit[subscriptions]=50");
}

ASCWrite writes::UpdateSubscription(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/subscriptions/" + seg(id), ascUpdate("subscriptions", id, &attributes, nullptr)};
}

base::Error ASC::UpdateSubscription(const base::Context& ctx, std::string_view id,
                                    const json::Object& attributes) const {
  return Send(ctx, writes::UpdateSubscription(id, attributes)).error();
}

ASCWrite writes::DeleteSubscription(std::string_view id) {
  return {"DELETE", "/v1/subscriptions/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteSubscription(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteSubscription(id)).error();
}

// --- pricing ---------------------------------------------------------------------

base::Result<ASCResourceWithIncluded> ASC::GetAppPriceSchedule(const base::Context& ctx,
                                                               std::string_view appID) const {
  // The base territory and manual prices come back in the Included list beside the schedule in
  // Data, which saves a request for each.
  return getWithIncluded(*this, ctx, "/v1/apps/" + seg(appID) + "/appPriceSchedule?include=baseTerritory,manualPrices");
}

base::Result<ASCListResult> ASC::ListManualPrices(const base::Context& ctx, std::string_view scheduleID) const {
  // This wants the id of the schedule, not of the app: take it from Data.ID of
  // GetAppPriceSchedule.
  return DoListAll(ctx,
                   "/v1/appPriceSchedules/" + seg(scheduleID) + "/manualPrices?limit=200&include=appPricePoint,territory");
}

base::Result<std::vector<ASCResource>> ASC::ListAppPricePoints(const base::Context& ctx, std::string_view appID,
                                                               std::string_view territory) const {
  // Both versions of the endpoint get the same query. The page limit goes first so that the
  // territory filter, with its leading "&", can follow it.
  std::string query = "?limit=200" + territoryFilter(territory);
  auto newer = listData(*this, ctx, "/v3/apps/" + seg(appID) + "/appPricePoints" + query);
  // Only a 404 leads to the older endpoint. Success and every other failure return at once, so a
  // 403 from the newer path reaches the caller instead of being replaced by the older path's
  // answer.
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appPricePoints" + query);
}

// The manual price does not exist yet, so the schedule and its price are created in one request.
// The manualPrices link and the included entry carry the same made-up id, "${price-manual}", and
// that is how the server pairs them; if the two differ, the link points at nothing.
ASCWrite writes::CreateAppPriceSchedule(std::string_view appID, std::string_view baseTerritory,
                                        std::string_view pricePointID) {
  constexpr std::string_view kManual = "${price-manual}";
  // The base territory is used twice: here for the schedule and below for the price itself, so the
  // chosen price point has to belong to that territory.
  json::Object rels{{"app", ascRelationship("apps", appID)},
                    {"baseTerritory", ascRelationship("territories", baseTerritory)},
                    {"manualPrices", json::Object{{"data", json::Array{ascLinkage("appPrices", kManual)}}}}};
  // startDate is sent as an explicit null rather than left out, so the price carries no start
  // date.
  json::Object price{{"attributes", json::Object{{"startDate", nullptr}}},
                     {"id", std::string(kManual)},
                     {"relationships", json::Object{{"appPricePoint", ascRelationship("appPricePoints", pricePointID)},
                                                    {"territory", ascRelationship("territories", baseTerritory)}}},
                     {"type", "appPrices"}};
  // The nullptr leaves "attributes" out, as the schedule has none of its own. "included" is a
  // sibling of "data" at the top level of the document, so it is added to the finished body and
  // not to the relationships.
  json::Value body = ascCreate("appPriceSchedules", nullptr, &rels);
  (*body.asObject())["included"] = json::Array{std::move(price)};
  return {"POST", "/v1/appPriceSchedules", std::move(body)};
}

base::Result<ASCResource> ASC::CreateAppPriceSchedule(const base::Context& ctx, std::string_view appID,
                                                      std::string_view baseTerritory,
                                                      std::string_view pricePointID) const {
  return Send(ctx, writes::CreateAppPriceSchedule(appID, baseTerritory, pricePointID));
}

// --- availability ----------------------------------------------------------------

base::Result<ASCResourceWithIncluded> ASC::GetAppAvailabilityV2(const base::Context& ctx,
                                                                std::string_view appID) const {
  // The returned Data.ID is the availability id that ListTerritoryAvailabilities expects.
  return getWithIncluded(*this, ctx, "/v1/apps/" + seg(appID) + "/appAvailabilityV2?include=territoryAvailabilities");
}

base::Result<ASCListResult> ASC::ListTerritoryAvailabilities(const base::Context& ctx,
                                                             std::string_view availabilityID) const {
  // include=territory brings the territory along, which is what tells a caller which country an
  // entry is about.
  return DoListAll(ctx, "/v2/appAvailabilities/" + seg(availabilityID) +
                            "/territoryAvailabilities?limit=200&include=territory");
}

// The id is that of a territory availability entry, as listed by ListTerritoryAvailabilities, not
// a territory code such as USA.
ASCWrite writes::UpdateTerritoryAvailability(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/territoryAvailabilities/" + seg(id),
          ascUpdate("territoryAvailabilities", id, &attributes, nullptr)};
}

base::Error ASC::UpdateTerritoryAvailability(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return Send(ctx, writes::UpdateTerritoryAvailability(id, attributes)).error();
}

// Builds the availability together with one inline entry per territory, using the local-id pairing
// of CreateAppPriceSchedule. The options apply to all listed territories alike; different settings
// per territory need UpdateTerritoryAvailability afterwards.
ASCWrite writes::CreateAppAvailabilityV2WithOptions(std::string_view appID, bool availableInNewTerritories,
                                                    bool available, bool preOrder, std::string_view releaseDate,
                                                    const std::vector<std::string>& territories) {
  json::Object taAttrs{{"available", available}};
  // A release date counts only with a pre-order: without the flag it is ignored even when given.
  // With the flag and a blank date, preOrderEnabled still goes out and releaseDate is left out.
  if (preOrder) {
    taAttrs["preOrderEnabled"] = true;
    if (!base::IsBlank(releaseDate)) taAttrs["releaseDate"] = std::string(base::TrimSpace(releaseDate));
  }
  // The two arrays grow in step, one link and one included entry per code with the same local id,
  // so every link has its counterpart.
  json::Array links, included;
  for (const auto& raw : territories) {
    // Territory codes arrive as App Store Connect ids already; ALL means
    // "every territory" to this system and is never a code there.
    std::string code = base::ToUpper(base::TrimSpace(raw));
    // ALL is skipped, not expanded into a list of territories. For example {" usa ", " ALL ", "",
    // "chn"} leaves USA and CHN.
    if (code.empty() || code == "ALL") continue;
    // The code is part of the local id so that entries for different territories stay apart: "chn"
    // becomes "${ta-CHN}".
    std::string local = "${ta-" + code + "}";
    links.push_back(ascLinkage("territoryAvailabilities", local));
    included.push_back(json::Object{{"attributes", taAttrs},
                                    {"id", local},
                                    {"relationships", rels1("territory", "territories", code)},
                                    {"type", "territoryAvailabilities"}});
  }
  json::Object attrs{{"availableInNewTerritories", availableInNewTerritories}};
  json::Object rels = rels1("app", "apps", appID);
  // With no code left, neither the relationship nor "included" is sent, and the body holds just
  // the app and the flag for new territories.
  if (!links.empty()) rels["territoryAvailabilities"] = json::Object{{"data", std::move(links)}};
  json::Value body = ascCreate("appAvailabilities", &attrs, &rels);
  // The test is on included itself because links has been moved from by now and its state can no
  // longer be relied on.
  if (!included.empty()) (*body.asObject())["included"] = std::move(included);
  return {"POST", "/v2/appAvailabilities", std::move(body)};
}

base::Result<ASCResource> ASC::CreateAppAvailabilityV2WithOptions(const base::Context& ctx, std::string_view appID,
                                                                  bool availableInNewTerritories, bool available,
                                                                  bool preOrder, std::string_view releaseDate,
                                                                  const std::vector<std::string>& territories) const {
  return Send(ctx, writes::CreateAppAvailabilityV2WithOptions(appID, availableInNewTerritories, available, preOrder,
                                                              releaseDate, territories));
}

base::Result<ASCResource> ASC::CreateAppAvailabilityV2(const base::Context& ctx, std::string_view appID,
                                                       bool availableInNewTerritories,
                                                       const std::vector<std::string>& territories) const {
  // The short form fixes the options: available in the listed territories and no pre-order, which
  // makes the date argument irrelevant.
  return CreateAppAvailabilityV2WithOptions(ctx, appID, availableInNewTerritories, true, false, "", territories);
}

// --- in-app purchase extras ------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListIAPLocalizations(const base::Context& ctx,
                                                                 std::string_view iapID) const {
  // Two sources, as in ListAppPricePoints: the purchase's own list first, and on a 404 the older
  // top-level list filtered by purchase. There the id is a query value, so it needs QueryEscape
  // instead of seg: "I 1" becomes "I+1".
  auto newer = listData(*this, ctx, "/v2/inAppPurchases/" + seg(iapID) + "/inAppPurchaseLocalizations?limit=200");
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx,
                  "/v1/inAppPurchaseLocalizations?filter[inAppPurchaseV2]=" + base::QueryEscape(iapID) + "&limit=200");
}

namespace {

// The texts of a purchase localization as sent: trimmed, blank ones left out.
json::Object iapLocTexts(std::string_view name, std::string_view description) {
  json::Object attrs;
  // A text left out of an update keeps its stored value, so passing a blank name or description
  // means "do not change it", not "clear it".
  if (std::string_view n = base::TrimSpace(name); !n.empty()) attrs["name"] = std::string(n);
  if (std::string_view d = base::TrimSpace(description); !d.empty()) attrs["description"] = std::string(d);
  return attrs;
}

}  // namespace

ASCWrite writes::CreateIAPLocalization(std::string_view iapID, std::string_view locale, std::string_view name,
                                       std::string_view description) {
  json::Object attrs{{"locale", std::string(locale)}};
  // The loop may move the values out because the object is a temporary of its own, which the
  // range-for keeps alive until the loop ends. The locale, unlike the texts, is always sent and is
  // not trimmed.
  for (auto& [k, v] : iapLocTexts(name, description)) attrs[k] = std::move(v);
  // The relationship is called inAppPurchaseV2 but the resource type in it is plain
  // inAppPurchases; the two names are not interchangeable.
  json::Object rels = rels1("inAppPurchaseV2", "inAppPurchases", iapID);
  return {"POST", "/v1/inAppPurchaseLocalizations", ascCreate("inAppPurchaseLocalizations", &attrs, &rels)};
}

ASCWrite writes::UpdateIAPLocalization(std::string_view id, std::string_view name, std::string_view description) {
  // When both texts are blank the attributes are an empty object, and the PATCH is still a valid
  // request that changes nothing.
  json::Object attrs = iapLocTexts(name, description);
  return {"PATCH", "/v1/inAppPurchaseLocalizations/" + seg(id),
          ascUpdate("inAppPurchaseLocalizations", id, &attrs, nullptr)};
}

// Lists the localizations of the purchase, updates the first one whose locale matches and
// otherwise creates one. The list and the write are separate requests, so the choice rests on the
// state at the time of listing.
base::Result<ASCResource> ASC::UpsertIAPLocalization(const base::Context& ctx, std::string_view iapID,
                                                     std::string_view locale, std::string_view name,
                                                     std::string_view description) const {
  auto listed = ListIAPLocalizations(ctx, iapID);
  // A 404 here means that neither endpoint has a list, which counts as "no localizations yet" and
  // leads to a creation. Any other error ends the call before anything is written.
  if (!listed.ok() && !IsASCStatus(listed.error(), 404)) return listed.error();
  if (listed.ok())
    for (const auto& loc : *listed) {
      // Case does not matter in the match: "EN-us" finds a stored "en-US" and updates it rather
      // than creating a second one.
      if (!base::EqualFold(loc.Attrs<LocalizationAttrs>().Locale, locale)) continue;
      // TRY returns from the whole method if the update fails, so a failed update never falls
      // through to the creation below.
      auto updated = TRY(Send(ctx, writes::UpdateIAPLocalization(loc.ID, name, description)));
      // If the reply carries no id, the listed record is returned so that the caller still has
      // one; its attributes are then those read before the update.
      return updated.ID.empty() ? loc : updated;
    }
  return Send(ctx, writes::CreateIAPLocalization(iapID, locale, name, description));
}

base::Result<std::vector<ASCResource>> ASC::ListIAPPricePoints(const base::Context& ctx, std::string_view iapID,
                                                               std::string_view territory) const {
  return listData(*this, ctx,
                  "/v2/inAppPurchases/" + seg(iapID) + "/pricePoints?limit=200&include=territory" +
                      territoryFilter(territory));
}

// Works like CreateAppPriceSchedule, with one difference in the inline price: it is tied to the
// purchase and the price point and names no territory. The base territory appears only on the
// schedule.
ASCWrite writes::SetIAPPriceSchedule(std::string_view iapID, std::string_view baseTerritoryID,
                                     std::string_view pricePointID) {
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
  return {"POST", "/v1/inAppPurchasePriceSchedules", std::move(body)};
}

base::Result<ASCResource> ASC::SetIAPPriceSchedule(const base::Context& ctx, std::string_view iapID,
                                                   std::string_view baseTerritoryID,
                                                   std::string_view pricePointID) const {
  return Send(ctx, writes::SetIAPPriceSchedule(iapID, baseTerritoryID, pricePointID));
}

base::Result<ASCResource> ASC::GetIAPPriceSchedule(const base::Context& ctx, std::string_view iapID) const {
  // The ID of the returned schedule is what ListIAPManualPrices takes.
  return single(*this, ctx, "GET", "/v2/inAppPurchases/" + seg(iapID) + "/iapPriceSchedule", nullptr);
}

base::Result<ASCListResult> ASC::ListIAPManualPrices(const base::Context& ctx, std::string_view scheduleID) const {
  return DoListAll(ctx, "/v1/inAppPurchasePriceSchedules/" + seg(scheduleID) +
                            "/manualPrices?limit=200&include=inAppPurchasePricePoint,territory");
}

namespace {
// Shared by the upload and by the reserve, commit and delete writes, so that all of them address
// the same resource type.
constexpr std::string_view kReviewShotType = "inAppPurchaseAppStoreReviewScreenshots";
}  // namespace

base::Result<ASCResource> ASC::UploadIAPReviewScreenshot(const base::Context& ctx, std::string_view iapID,
                                                         std::string_view fileName, const UploadSource& file) const {
  return uploadAsset3Step(ctx, kReviewShotType, "inAppPurchaseV2", "inAppPurchases", iapID, fileName, file);
}

base::Result<ASCResource> ASC::GetIAPReviewScreenshot(const base::Context& ctx, std::string_view iapID) const {
  return single(*this, ctx, "GET", "/v2/inAppPurchases/" + seg(iapID) + "/appStoreReviewScreenshot", nullptr);
}

// Turns the reply to a reservation into the id and the upload instructions. A reservation without
// an id could not be committed and one without operations gives nowhere to send the bytes, so
// either lack is an error.
base::Result<AssetReservation> ASC::ReservationOf(const ASCResource& reserved) {
  if (reserved.ID.empty()) return base::Errorf("asc: {} response missing id", reserved.Type);
  AssetReservation out{reserved.ID, {}};
  // A missing attribute is not reported here. It leaves Operations empty, so it ends in the same
  // error as an empty array at the check below.
  if (auto it = reserved.Attributes.find("uploadOperations"); it != reserved.Attributes.end()) {
    // The attribute is an untyped JSON value while Unmarshal reads text, so it is written out and
    // parsed again to get typed operations.
    auto text = json::Write(it->second);
    if (!text.ok()) return text.error();
    auto ops = json::Unmarshal<std::vector<uploadOperation>>(*text);
    if (!ops.ok()) return base::Errorf("asc: {} uploadOperations: {}", reserved.Type, ops.error().message());
    out.Operations = std::move(*ops);
  }
  if (out.Operations.empty()) return base::Errorf("asc: {} response missing uploadOperations", reserved.Type);
  return out;
}

// The file size is declared here, before any bytes are sent, so it must be the size of the file
// that is then uploaded.
ASCWrite writes::ReserveIAPReviewScreenshot(std::string_view iapID, std::string_view fileName, int64_t fileSize) {
  return ascint::reserveAssetWrite(kReviewShotType, "inAppPurchaseV2", "inAppPurchases", iapID, fileName, fileSize);
}

// The id is the one ReservationOf returned. The commit belongs after the upload operations have
// been carried out, since it declares the file complete.
ASCWrite writes::CommitIAPReviewScreenshot(std::string_view id, std::string_view md5) {
  return ascint::commitAssetWrite(kReviewShotType, id, md5);
}

ASCWrite writes::DeleteIAPReviewScreenshot(std::string_view id) { return ascint::deleteAssetWrite(kReviewShotType, id); }

ASCWrite writes::CreateSubscriptionGroup(std::string_view appID, std::string_view referenceName) {
  // The name is sent untrimmed: " Premium " keeps its spaces.
  json::Object attrs{{"referenceName", std::string(referenceName)}};
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v1/subscriptionGroups", ascCreate("subscriptionGroups", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateSubscriptionGroup(const base::Context& ctx, std::string_view appID,
                                                       std::string_view referenceName) const {
  return Send(ctx, writes::CreateSubscriptionGroup(appID, referenceName));
}

}  // namespace vellumar::apple
