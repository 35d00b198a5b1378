// In-app purchases of an app: the list (refreshed from App Store Connect in
// live mode), creation, update and deletion, and the refresh itself, which
// makes the app's stored purchases equal to App Store Connect's purchases
// and subscriptions while keeping what only this machine knows of them
// (price point, territory, creation time).
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "store/store.h"

namespace vellumar::engine {

using apple::ASCResource;
using model::IAP;

namespace {

constexpr auto kIAPsFreshness = std::chrono::seconds(60);
constexpr std::string_view kAutoRenewable = model::kIAPTypeAutoRenewableSubscription;

struct iapCreateBody {
  std::string ProductID, ReferenceName, DisplayName, Description, Type, PricePoint, Territory;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("product_id", &iapCreateBody::ProductID),
                      Field("reference_name", &iapCreateBody::ReferenceName),
                      Field("display_name", &iapCreateBody::DisplayName),
                      Field("description", &iapCreateBody::Description),
                      Field("type", &iapCreateBody::Type),
                      Field("price_point", &iapCreateBody::PricePoint),
                      Field("territory", &iapCreateBody::Territory)};
  }
};
VELLUMAR_JSON_DECLARE(iapCreateBody);
VELLUMAR_JSON_DEFINE(iapCreateBody);

// Absent members leave the record alone; present ones (even empty) count.
struct iapUpdateBody {
  std::optional<std::string> ReferenceName, DisplayName, Description, PricePoint, Territory, State;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("reference_name", &iapUpdateBody::ReferenceName),
                      Field("display_name", &iapUpdateBody::DisplayName),
                      Field("description", &iapUpdateBody::Description),
                      Field("price_point", &iapUpdateBody::PricePoint),
                      Field("territory", &iapUpdateBody::Territory),
                      Field("state", &iapUpdateBody::State)};
  }
};
VELLUMAR_JSON_DECLARE(iapUpdateBody);
VELLUMAR_JSON_DEFINE(iapUpdateBody);

// The app's stored purchase with this product id: product ids are unique
// within an app, as on App Store Connect (which, live, decides itself).
bool productIDTaken(const store::State& st, std::string_view appID, std::string_view productID) {
  return std::any_of(st.IAPs.begin(), st.IAPs.end(),
                     [&](const IAP& p) { return p.AppID == appID && p.ProductID == productID; });
}

std::string productIDTakenText(std::string_view productID) {
  return fmt::format("product_id already exists: {}", productID);
}

bool hasApp(const store::State& st, std::string_view id) {
  return std::any_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
}

bool present(const std::optional<std::string>& v) { return v && !base::IsBlank(*v); }

// The record of a listed purchase or subscription (type given for the latter).
IAP remoteIAPRecord(const ASCResource& res, const std::string& appID, std::string_view fixedType) {
  IAP rec;
  auto a = res.Attrs<apple::InAppPurchaseAttrs>();
  const std::string &productID = a.ProductID, &name = a.Name;
  rec.ID = res.ID;
  rec.AppID = appID;
  rec.ProductID = productID;
  rec.ReferenceName = base::FirstNonEmpty({name, productID, res.ID});
  rec.DisplayName = base::FirstNonEmpty({name, productID});
  rec.Description = a.ReviewNote;
  rec.Type = fixedType.empty() ? base::FirstNonEmpty({a.InAppPurchaseType, model::kIAPTypeConsumable})
                               : std::string(fixedType);
  rec.State = base::FirstNonEmpty({a.State, "APPROVED"});
  return rec;
}

// The app's records become exactly `fresh` (after every other app's),
// each matched stored record (by id, else by product id) lending what only
// this machine knows of it (IAP::JsonLocal: price point, territory and
// creation time).
void mergeRefreshedIAPs(store::State& st, const std::string& appID, std::vector<IAP> fresh) {
  std::unordered_map<std::string, const IAP*> index;
  for (const auto& s : st.IAPs) {
    if (s.AppID != appID) continue;
    index[s.ID] = &s;
    if (!s.ProductID.empty()) index["pid:" + s.ProductID] = &s;
  }
  for (auto& rec : fresh) {
    const IAP* match = nullptr;
    if (auto it = index.find(rec.ID); it != index.end()) match = it->second;
    else if (!rec.ProductID.empty())
      if (auto p = index.find("pid:" + rec.ProductID); p != index.end()) match = p->second;
    if (match) json::KeepLocal(rec, *match);
  }
  std::vector<IAP> next;
  next.reserve(st.IAPs.size() + fresh.size());
  for (auto& s : st.IAPs)
    if (s.AppID != appID) next.push_back(std::move(s));
  for (auto& rec : fresh) next.push_back(std::move(rec));
  st.IAPs = std::move(next);
}

// The app's purchase of this product id at App Store Connect, as the
// refresh would store it.
base::Result<std::vector<IAP>> remotePurchasesOfProduct(const remoteWrite& kit, const std::string& appID,
                                                        const std::string& productID) {
  auto listed = kit.asc().ListIAPsV2(kit.ctx(), kit.remoteAppID());
  // App Store Connect answers 404 for an app without purchases, as the refresh reads it.
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::vector<IAP>();
  if (!listed.ok()) return listed.error();
  std::vector<IAP> out;
  for (const auto& res : *listed)
    if (res.Attrs<apple::InAppPurchaseAttrs>().ProductID == productID) out.push_back(remoteIAPRecord(res, appID, ""));
  return out;
}

// A purchase of the product id is adopted only when it is of the type, and
// (when the request names one) the reference name, asked for.
adoptOnly<IAP> purchaseAdoption(const std::string& productID, const std::string& type,
                                const std::string& referenceName) {
  adoptOnly<IAP> rule;
  rule.what = fmt::format("an in-app purchase of product id {}", base::Quote(productID));
  rule.matches = [=](const IAP& have) {
    return have.Type == type && (base::IsBlank(referenceName) || have.ReferenceName == referenceName);
  };
  rule.describe = [](const IAP& have) {
    return fmt::format("inAppPurchases {} (productId {}, inAppPurchaseType {}, name {})", have.ID,
                       base::Quote(have.ProductID), have.Type, base::Quote(have.ReferenceName));
  };
  return rule;
}

// Puts rec in place of the stored purchase of its id, or appends it. A
// stored one keeps what only this machine knows of it (what App Store
// Connect does not list: the display name unless keepDisplay is false,
// price, localizations, review screenshot, creation time); rec becomes the
// stored result.
void putIAP(store::State& st, IAP& rec, bool keepDisplay) {
  for (auto& have : st.IAPs) {
    if (have.ID != rec.ID || have.AppID != rec.AppID) continue;
    if (keepDisplay) rec.DisplayName = have.DisplayName;
    rec.PricePoint = base::FirstNonEmpty({rec.PricePoint, have.PricePoint});
    rec.Territory = base::FirstNonEmpty({rec.Territory, have.Territory});
    if (rec.Localizations.empty()) rec.Localizations = have.Localizations;
    if (rec.ReviewScreenshot.empty()) rec.ReviewScreenshot = have.ReviewScreenshot;
    if (!have.CreatedAt.IsZero()) rec.CreatedAt = have.CreatedAt;
    have = rec;
    return;
  }
  st.IAPs.push_back(rec);
}

// Whether App Store Connect has neither a purchase nor a subscription of
// this id (deleted on the website); a read that fails says no.
bool purchaseGoneRemotely(const remoteWrite& kit, const std::string& iid) {
  for (const std::string path : {"/v2/inAppPurchases/", "/v1/subscriptions/"}) {
    auto there = kit.exists(path + base::PathEscape(iid));
    if (!there.ok() || *there) return false;
  }
  return true;
}

// Drops the stored purchase App Store Connect no longer has and answers
// 404, instead of reporting Apple's refusal again at every retry.
void forgetIAP(remoteWrite& kit, net::ResponseWriter& w, const std::string& appID, const std::string& iid) {
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto n = std::erase_if(st.IAPs, [&](const IAP& p) { return p.AppID == appID && p.ID == iid; });
            return n ? base::Error() : store::ErrNoStateChange;
          },
          "iap not found"))
    return;
  kit.invalidate({iapsSyncKey(appID)});
  writeErr(w, 404, "iap not found");
}

// Deletes the purchase, or the subscription, at App Store Connect: one
// gone already (404 for both kinds) counts as deleted.
base::Error deletePurchaseRemote(remoteWrite& kit, const std::string& iid, bool subscription) {
  std::string subPath = "/v1/subscriptions/" + base::PathEscape(iid);
  auto gone = [&kit](std::string path) {
    return [&kit, path]() -> base::Result<bool> { return !TRY(kit.exists(path)); };
  };
  if (!subscription) {
    base::Error err = kit.change(apple::writes::DeleteIAPV2(iid), gone("/v2/inAppPurchases/" + base::PathEscape(iid)));
    if (!apple::IsASCStatus(err, 404)) return err;
  }
  return kit.change(apple::writes::DeleteSubscription(iid), gone(subPath), {404});
}

}  // namespace

std::string iapsSyncKey(std::string_view appID) { return "iaps:" + std::string(appID); }

bool iapLiveRule(bool demo, std::string_view iapID) { return !demo && !base::HasPrefix(iapID, kIAPLocalPrefix); }

base::Error noStateStore() { return base::Error::New("no state store"); }

std::optional<IAP> findStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                                 bool* appFound) {
  std::optional<IAP> out;
  if (appFound) *appFound = false;
  if (!store) return out;
  (void)store->View([&](const store::State& st) {
    if (appFound) *appFound = hasApp(st, appID);
    for (const auto& p : st.IAPs)
      if (p.AppID == appID && p.ID == iapID) {
        out = p;
        break;
      }
    return base::Error();
  });
  return out;
}

IAP* iapIn(store::State& st, std::string_view appID, std::string_view iapID) {
  for (auto& p : st.IAPs)
    if (p.AppID == appID && p.ID == iapID) return &p;
  return nullptr;
}

base::Error mutateStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                            const std::function<void(IAP&)>& edit, IAP& out) {
  if (!store) return noStateStore();
  return store->Mutate([&](store::State& st) -> base::Error {
    for (auto& p : st.IAPs) {
      if (p.AppID != appID || p.ID != iapID) continue;
      edit(p);
      out = store::Clone(p);
      return {};
    }
    return errNotFound;
  });
}

void IAPHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/iaps", this, &IAPHandlers::handleIAPList);
  t.route("POST /api/account/apps/{id}/iaps", this, &IAPHandlers::handleIAPCreate);
  t.route("PATCH /api/account/apps/{id}/iaps/{iid}", this, &IAPHandlers::handleIAPUpdate);
  t.route("DELETE /api/account/apps/{id}/iaps/{iid}", this, &IAPHandlers::handleIAPDelete);
}

void IAPHandlers::registerExtensionRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/iaps/{iapId}/localizations", this, &IAPHandlers::handleIAPLocalizationsGet);
  t.route("PUT /api/account/apps/{id}/iaps/{iapId}/localizations", this,
          &IAPHandlers::handleIAPLocalizationsUpsert);
  t.route("GET /api/account/apps/{id}/iaps/{iapId}/price-points", this, &IAPHandlers::handleIAPPricePoints);
  t.route("PUT /api/account/apps/{id}/iaps/{iapId}/price", this, &IAPHandlers::handleIAPPriceUpdate);
  t.route("POST /api/account/apps/{id}/iaps/{iapId}/screenshot", this,
          &IAPHandlers::handleIAPReviewScreenshotUpload);
  t.route("GET /api/account/apps/{id}/subscription-groups", this, &IAPHandlers::handleSubscriptionGroupsList);
  t.route("POST /api/account/apps/{id}/subscription-groups", this, &IAPHandlers::handleSubscriptionGroupCreate);
}

void IAPHandlers::handleIAPList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!holdsInState(eng_.Store, [&](const store::State& st) { return hasApp(st, appID); }))
    return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, iapsSyncKey(appID), kIAPsFreshness, "App Store Connect 同步内购失败：",
                                [this, appID](const base::Context& ctx) { return syncIAPsRemote(eng_, ctx, appID); }))
      return;
  }
  writeAppRows(w, r, eng_.Store, &store::State::IAPs, appID);
}

void IAPHandlers::handleIAPCreate(net::ResponseWriter& w, net::Request& r) {
  iapCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (body.ProductID.empty() || body.ReferenceName.empty())
    return writeErr(w, 400, "product_id and reference_name are required");
  std::string type = base::FirstNonEmpty({body.Type, model::kIAPTypeConsumable});
  if (!model::IsIAPType(type)) return writeErr(w, 400, "unsupported IAP type");
  if (auto bad = firstTextTooLong({{"product_id", body.ProductID},
                                   {"reference_name", body.ReferenceName},
                                   {"display_name", body.DisplayName},
                                   {"description", body.Description, true},
                                   {"price_point", body.PricePoint},
                                   {"territory", body.Territory}});
      !bad.empty())
    return writeErr(w, 400, bad);
  auto localID = base::NewLocalID("iap");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string appID = r.PathValue("id");
  bool live = !eng_.IsDemo();
  if (live && type == kAutoRenewable)
    return writeErr(w, 400,
                    "自动续期订阅需在 App Store Connect 订阅组内创建，当前支持直接创建消耗型/非消耗型/非续期订阅内购");
  // Live, App Store Connect says whether the product id is taken (a
  // purchase of it there is adopted below, so a retry after a lost reply
  // ends with the one purchase); locally the store does.
  if (!live && holdsInState(eng_.Store, [&](const store::State& st) { return productIDTaken(st, appID, body.ProductID); }))
    return writeErr(w, 409, productIDTakenText(body.ProductID));

  IAP rec;
  rec.ID = *localID;
  rec.State = "READY_TO_SUBMIT";
  rec.AppID = appID;
  rec.ProductID = body.ProductID;
  rec.ReferenceName = body.ReferenceName;
  rec.Description = body.Description;
  rec.DisplayName = base::FirstNonEmpty({body.DisplayName, body.ReferenceName});
  rec.Type = type;
  rec.CreatedAt = base::Time::Now().UTC();
  // The price of a live purchase is App Store Connect's, set through the
  // price route, which sends it; this route sends none, so it claims none.
  if (!live) {
    rec.PricePoint = base::FirstNonEmpty({body.PricePoint, "0.99"});
    rec.Territory = base::FirstNonEmpty({body.Territory, "US"});
  }

  remoteWrite kit(eng_, w, r, "App Store Connect 创建内购失败：");
  if (live) {
    if (!kit.remoteApp(appID)) return;
    // App Store Connect keeps one purchase of a product id per app: one of
    // this id there (a lost reply's, or one made on the website) is adopted
    // when it is of the type asked for, else the creation is refused.
    bool created = false;
    auto got = kit.createOnce<IAP>(
        "iap:" + appID + ":" + body.ProductID,
        [&] { return remotePurchasesOfProduct(kit, appID, body.ProductID); },
        purchaseAdoption(body.ProductID, type, body.ReferenceName),
        apple::writes::CreateIAPV2(kit.remoteAppID(), body.ProductID, body.ReferenceName, type, body.Description),
        [&](const ASCResource& made) {
          IAP out = rec;
          out.ID = base::FirstNonEmpty({made.ID, rec.ID});
          out.State = base::FirstNonEmpty({made.Attrs<apple::InAppPurchaseAttrs>().State, rec.State});
          return out;
        },
        &created);
    if (!got.ok()) return kit.fail(got.error());
    if (created) kit.did("created in-app purchase " + got->ID);
    // Adopted as App Store Connect has it; what only this machine keeps
    // comes from the request.
    IAP made = std::move(got).value();
    if (!base::IsBlank(body.DisplayName)) made.DisplayName = body.DisplayName;
    if (made.CreatedAt.IsZero()) made.CreatedAt = rec.CreatedAt;
    rec = std::move(made);
  }

  bool duplicate = false;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (!hasApp(st, appID)) return errNotFound;
            if (live) {
              // App Store Connect has made it, or holds it: stored whatever
              // else the store holds, in place of a copy of the same id and
              // of stale ones of the same product id.
              std::erase_if(st.IAPs, [&](const IAP& p) {
                return p.AppID == appID && p.ProductID == rec.ProductID && p.ID != rec.ID;
              });
              putIAP(st, rec, base::IsBlank(body.DisplayName));
              return {};
            }
            if (productIDTaken(st, appID, body.ProductID)) {
              duplicate = true;
              return store::ErrNoStateChange;
            }
            st.IAPs.push_back(rec);
            return {};
          },
          "app not found"))
    return;
  if (duplicate) return writeErr(w, 409, productIDTakenText(body.ProductID));
  kit.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, rec);
}

void IAPHandlers::handleIAPUpdate(net::ResponseWriter& w, net::Request& r) {
  iapUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (auto bad = firstTextTooLong({{"reference_name", givenText(body.ReferenceName)},
                                   {"display_name", givenText(body.DisplayName)},
                                   {"description", givenText(body.Description), true},
                                   {"price_point", givenText(body.PricePoint)},
                                   {"territory", givenText(body.Territory)},
                                   {"state", givenText(body.State)}});
      !bad.empty())
    return writeErr(w, 400, bad);
  std::string appID = r.PathValue("id"), iid = r.PathValue("iid");
  // The record of the path's own app first: an id of another app, or none,
  // sends nothing.
  bool appFound = false;
  auto stored = findStoredIAP(eng_.Store, appID, iid, &appFound);
  if (!appFound) return writeErr(w, 404, "app not found");
  if (!stored) return writeErr(w, 404, errNotFound.message());

  remoteWrite kit(eng_, w, r, "App Store Connect 更新内购失败：");
  bool live = iapLiveRule(eng_.IsDemo(), iid);
  std::string price = present(body.PricePoint) ? base::TrimSpaceCopy(*body.PricePoint) : stored->PricePoint;
  std::string territory = present(body.Territory) ? normalizeTerritoryCode(*body.Territory) : stored->Territory;
  // Live, the price is App Store Connect's: one the edit changes is set
  // there as the price route sets it, never only stored.
  bool priceChange = live && (price != stored->PricePoint || territory != stored->Territory) && !price.empty();
  json::Object attrs;
  if (present(body.ReferenceName)) attrs["name"] = base::TrimSpaceCopy(*body.ReferenceName);
  if (body.Description) attrs["reviewNote"] = *body.Description;
  if (live && (!attrs.empty() || priceChange) && !kit.connect()) return;

  if (live && !attrs.empty()) {
    bool subscription = stored->Type == kAutoRenewable;
    base::Error err;
    if (!subscription) {
      err = kit.change(apple::writes::UpdateIAPV2(iid, attrs),
                       [&] { return kit.holds("/v2/inAppPurchases/" + base::PathEscape(iid), attrs); });
      // Not a purchase there: a subscription stored under another type.
      if (apple::IsASCStatus(err, 404)) subscription = true;
    }
    if (subscription)
      err = kit.change(apple::writes::UpdateSubscription(iid, attrs),
                       [&] { return kit.holds("/v1/subscriptions/" + base::PathEscape(iid), attrs); });
    if (apple::IsASCStatus(err, 404) && purchaseGoneRemotely(kit, iid)) return forgetIAP(kit, w, appID, iid);
    if (err) return kit.fail(err);
    kit.did("updated in-app purchase " + iid);
  }

  IAP changed;
  auto apply = [&](bool withPrice) {
    return [&, withPrice](store::State& st) -> base::Error {
      if (!hasApp(st, appID)) return refuse(404, "app not found");
      IAP* p = iapIn(st, appID, iid);
      if (!p) return errNotFound;
      if (present(body.ReferenceName)) p->ReferenceName = base::TrimSpaceCopy(*body.ReferenceName);
      if (body.DisplayName) p->DisplayName = *body.DisplayName;
      if (body.Description) p->Description = *body.Description;
      if (withPrice) {
        p->PricePoint = price;
        p->Territory = territory;
      }
      if (present(body.State)) p->State = base::TrimSpaceCopy(*body.State);
      changed = store::Clone(*p);
      return {};
    };
  };
  if (priceChange) {
    // What App Store Connect took is stored before the price is tried.
    if (!attrs.empty() && !kit.store(apply(false), errNotFound.message())) return;
    if (!kit.oneAtATime(iapPriceKey(iid))) return;
    std::string wanted = price;
    auto toStore = setIAPPriceRemote(kit, w, iid, wanted, wanted, territory.empty() || territory == "ALL" ? "USA" : territory);
    if (!toStore) return;
    price = *toStore;
    if (territory.empty() || territory == "ALL") territory = "USA";
  }
  if (!kit.store(apply(priceChange || !live), errNotFound.message())) return;
  kit.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, changed);
}

void IAPHandlers::handleIAPDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), iid = r.PathValue("iid");
  // A purchase of another app, or none: nothing is sent.
  auto stored = findStoredIAP(eng_.Store, appID, iid);
  if (!stored) return writeErr(w, 404, "iap not found");
  remoteWrite kit(eng_, w, r, "App Store Connect 删除内购失败：");
  if (iapLiveRule(eng_.IsDemo(), iid)) {
    if (!kit.connect()) return;
    if (auto err = deletePurchaseRemote(kit, iid, stored->Type == kAutoRenewable)) return kit.fail(err);
    kit.did("deleted in-app purchase " + iid);
  }
  bool removed = false;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            removed = std::erase_if(st.IAPs, [&](const IAP& p) { return p.AppID == appID && p.ID == iid; }) > 0;
            return removed ? base::Error() : store::ErrNoStateChange;
          },
          "iap not found"))
    return;
  if (!removed) return writeErr(w, 404, "iap not found");
  kit.invalidate({iapsSyncKey(appID)});
  json::Object o;
  o["deleted"] = iid;
  writeData(w, 200, json::Value(std::move(o)));
}

base::Error syncIAPsRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(eng.Store, appID);
  if (!app) return {};
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto remoteAppID = eng.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteAppID.ok()) return remoteAppID.error();

  // Both listings run at once; neither cancels the other.
  base::Result<std::vector<ASCResource>> purchases = std::vector<ASCResource>{};
  base::Result<apple::ASCListResult> groups = apple::ASCListResult{};
  {
    base::WorkerGroup both(2, ctx, false);
    both.Go([&](const base::Context& c) {
      purchases = api.client->ListIAPsV2(c, *remoteAppID);
      return base::Error();
    });
    both.Go([&](const base::Context& c) {
      groups = api.client->ListSubscriptionGroups(c, *remoteAppID);
      return base::Error();
    });
    (void)both.Wait();
  }
  std::vector<IAP> fresh;
  if (!purchases.ok()) {
    if (!apple::IsASCStatus(purchases.error(), 404)) return purchases.error();
  } else {
    for (const auto& res : *purchases) fresh.push_back(remoteIAPRecord(res, appID, ""));
  }
  if (!groups.ok()) {
    if (!apple::IsASCStatus(groups.error(), 404)) return groups.error();
  } else {
    std::set<std::string> seen;
    for (const auto& res : groups->Included)
      if (res.Type == "subscriptions" && seen.insert(res.ID).second)
        fresh.push_back(remoteIAPRecord(res, appID, kAutoRenewable));
    // A group includes at most 50 of its subscriptions: past that its own
    // list is read, so none of the rest is taken for deleted.
    for (const auto& g : groups->Data) {
      auto subs = api.client->RelatedComplete(ctx, g, "subscriptions", groups->Included);
      if (!subs.ok()) return subs.error();
      for (const auto& res : *subs)
        if (!res.Attributes.empty() && seen.insert(res.ID).second)
          fresh.push_back(remoteIAPRecord(res, appID, kAutoRenewable));
    }
  }
  if (!eng.Store) return noStateStore();
  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    mergeRefreshedIAPs(st, appID, std::move(fresh));
    return {};
  });
}

}  // namespace vellumar::engine
