// In-app purchases of an app: the list (refreshed from App Store Connect in
// live mode), creation, update and deletion, and the refresh itself, which
// makes the app's stored purchases equal to App Store Connect's purchases
// and subscriptions while keeping what only this machine knows of them
// (price point, territory, creation time).
#include "engine/commerce/iaps.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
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

// The app's stored purchase with this product id: App Store Connect keeps
// product ids unique within an app, so a second one would be refused there.
// Live, only purchases App Store Connect holds count (a purchase made in
// demo mode never reached it).
bool productIDTaken(const store::State& st, std::string_view appID, std::string_view productID, bool live) {
  return std::any_of(st.IAPs.begin(), st.IAPs.end(), [&](const IAP& p) {
    return p.AppID == appID && p.ProductID == productID && !(live && !iapLiveRule(false, p.ID));
  });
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
  std::string productID = res.AttrString("productId"), name = res.AttrString("name");
  rec.ID = res.ID;
  rec.AppID = appID;
  rec.ProductID = productID;
  rec.ReferenceName = base::FirstNonEmpty({name, productID, res.ID});
  rec.DisplayName = base::FirstNonEmpty({name, productID});
  rec.Description = res.AttrString("reviewNote");
  rec.Type = fixedType.empty() ? base::FirstNonEmpty({res.AttrString("inAppPurchaseType"), model::kIAPTypeConsumable})
                               : std::string(fixedType);
  rec.State = base::FirstNonEmpty({res.AttrString("state"), "APPROVED"});
  return rec;
}

// The app's records become exactly `fresh` (after every other app's),
// each matched stored record (by id, else by product id) lending its
// price point, territory and creation time.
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
    if (!match) continue;
    rec.PricePoint = base::FirstNonEmpty({rec.PricePoint, match->PricePoint});
    rec.Territory = base::FirstNonEmpty({rec.Territory, match->Territory});
    rec.CreatedAt = match->CreatedAt;
  }
  std::vector<IAP> next;
  next.reserve(st.IAPs.size() + fresh.size());
  for (auto& s : st.IAPs)
    if (s.AppID != appID) next.push_back(std::move(s));
  for (auto& rec : fresh) next.push_back(std::move(rec));
  st.IAPs = std::move(next);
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

void Server::registerIAPRoutes() {
  route("GET /api/account/apps/{id}/iaps", &Server::handleIAPList);
  route("POST /api/account/apps/{id}/iaps", &Server::handleIAPCreate);
  route("PATCH /api/account/apps/{id}/iaps/{iid}", &Server::handleIAPUpdate);
  route("DELETE /api/account/apps/{id}/iaps/{iid}", &Server::handleIAPDelete);
}

void Server::handleIAPList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!holdsInState(Store, [&](const store::State& st) { return hasApp(st, appID); }))
    return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, iapsSyncKey(appID), kIAPsFreshness, "App Store Connect 同步内购失败：",
                           [this, appID](const base::Context& ctx) { return syncIAPsRemote(ctx, appID); }))
      return;
  }
  writeAppRows(w, Store, &store::State::IAPs, appID);
}

void Server::handleIAPCreate(net::ResponseWriter& w, net::Request& r) {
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
  bool live = !IsDemo();
  bool taken = false;
  if (Store)
    (void)Store->View([&](const store::State& st) {
      taken = productIDTaken(st, appID, body.ProductID, live);
      return base::Error();
    });
  if (taken) return writeErr(w, 409, productIDTakenText(body.ProductID));

  IAP rec;
  rec.ID = *localID;
  rec.State = "READY_TO_SUBMIT";
  if (live) {
    if (type == kAutoRenewable)
      return writeErr(w, 400,
                      "自动续期订阅需在 App Store Connect 订阅组内创建，当前支持直接创建消耗型/非消耗型/非续期订阅内购");
    auto app = appRecordInState(Store, appID);
    if (!app) return writeErr(w, 404, "app not found");
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteAppID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteAppID.ok()) return writeAppleErrWithLogs(w, "", remoteAppID.error(), {});
    auto made = api.client->CreateIAPV2(r.Ctx, *remoteAppID, body.ProductID, body.ReferenceName, type,
                                        body.Description);
    if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建内购失败：", made.error(), {});
    rec.ID = base::FirstNonEmpty({made->ID, rec.ID});
    rec.State = base::FirstNonEmpty({made->AttrString("state"), rec.State});
  }
  rec.AppID = appID;
  rec.ProductID = body.ProductID;
  rec.ReferenceName = body.ReferenceName;
  rec.Description = body.Description;
  rec.DisplayName = base::FirstNonEmpty({body.DisplayName, body.ReferenceName});
  rec.Type = type;
  rec.PricePoint = base::FirstNonEmpty({body.PricePoint, "0.99"});
  rec.Territory = base::FirstNonEmpty({body.Territory, "US"});
  rec.CreatedAt = base::Time::Now().UTC();

  bool duplicate = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (!hasApp(st, appID)) return errNotFound;
    // Live, App Store Connect has just made it: it is stored whatever else
    // the store holds.
    if (!live && productIDTaken(st, appID, body.ProductID, false)) {
      duplicate = true;
      return store::ErrNoStateChange;
    }
    st.IAPs.push_back(rec);
    return {};
  })
                          : noStateStore();
  if (duplicate) return writeErr(w, 409, productIDTakenText(body.ProductID));
  if (err && (!Store || base::Is(err, errNotFound))) return writeErr(w, 404, "app not found");
  if (err) return writeStoreErr(w, Store, err);
  syncCache.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, rec);
}

void Server::handleIAPUpdate(net::ResponseWriter& w, net::Request& r) {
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

  if (iapLiveRule(IsDemo(), iid)) {
    json::Object attrs;
    if (present(body.ReferenceName)) attrs["name"] = base::TrimSpaceCopy(*body.ReferenceName);
    if (body.Description) attrs["reviewNote"] = *body.Description;
    if (!attrs.empty()) {
      auto api = ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto stored = findStoredIAP(Store, appID, iid);
      base::Error err;
      if (stored && stored->Type == kAutoRenewable) {
        err = api.client->UpdateSubscription(r.Ctx, iid, attrs);
      } else {
        err = api.client->UpdateIAPV2(r.Ctx, iid, attrs);
        if (apple::IsASCStatus(err, 404)) err = api.client->UpdateSubscription(r.Ctx, iid, attrs);
      }
      if (err) return writeAppleErrWithLogs(w, "App Store Connect 更新内购失败：", err, {});
    }
  }

  IAP changed;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (!hasApp(st, appID)) return base::Error::New("app not found");
    for (auto& p : st.IAPs) {
      if (p.AppID != appID || p.ID != iid) continue;
      if (present(body.ReferenceName)) p.ReferenceName = base::TrimSpaceCopy(*body.ReferenceName);
      if (body.DisplayName) p.DisplayName = *body.DisplayName;
      if (body.Description) p.Description = *body.Description;
      if (present(body.PricePoint)) p.PricePoint = base::TrimSpaceCopy(*body.PricePoint);
      if (present(body.Territory)) p.Territory = normalizeTerritoryCode(*body.Territory);
      if (present(body.State)) p.State = base::TrimSpaceCopy(*body.State);
      changed = store::Clone(p);
      return {};
    }
    return errNotFound;
  })
                          : noStateStore();
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, Store, err);
  if (err) return writeErr(w, 404, err.message());
  syncCache.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, changed);
}

void Server::handleIAPDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), iid = r.PathValue("iid");
  if (iapLiveRule(IsDemo(), iid)) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto stored = findStoredIAP(Store, appID, iid);
    base::Error err;
    if (stored && stored->Type == kAutoRenewable) {
      err = api.client->DeleteSubscription(r.Ctx, iid);
    } else {
      err = api.client->DeleteIAPV2(r.Ctx, iid);
      if (apple::IsASCStatus(err, 404)) err = api.client->DeleteSubscription(r.Ctx, iid);
    }
    // Gone on both sides counts as deleted.
    if (err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除内购失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    removed = std::erase_if(st.IAPs, [&](const IAP& p) { return p.AppID == appID && p.ID == iid; }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : noStateStore();
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, Store, err);
  if (err) return writeErr(w, 404, err.message());
  if (!removed) return writeErr(w, 404, "iap not found");
  syncCache.invalidate({iapsSyncKey(appID)});
  json::Object o;
  o["deleted"] = iid;
  writeData(w, 200, json::Value(std::move(o)));
}

base::Error Server::syncIAPsRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(Store, appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteAppID = resolveRemoteAppID(ctx, *api.client, *app);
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
    for (const auto& res : groups->Included)
      if (res.Type == "subscriptions") fresh.push_back(remoteIAPRecord(res, appID, kAutoRenewable));
  }
  if (!Store) return noStateStore();
  return Store->Mutate([&](store::State& st) -> base::Error {
    mergeRefreshedIAPs(st, appID, std::move(fresh));
    return {};
  });
}

}  // namespace vellumar::engine
