// Price points and the price of one purchase. Live, both work on App Store
// Connect's points for the purchase, and a price is set as a schedule with
// one manual price; for demo mode and local purchases fourteen fixed tiers
// stand in and the price is only stored.
#include <algorithm>
#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

namespace vellumar::engine {

namespace {

struct iapPricePointRow {
  std::string ID, CustomerPrice, Proceeds, Territory;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("id", &iapPricePointRow::ID), Field("customer_price", &iapPricePointRow::CustomerPrice),
                      Field("proceeds", &iapPricePointRow::Proceeds), Field("territory", &iapPricePointRow::Territory)};
  }
};
VELLUMAR_JSON_DECLARE(iapPricePointRow);
VELLUMAR_JSON_DEFINE(iapPricePointRow);

struct iapPriceBody {
  std::string PricePoint, PricePointID, Territory, BaseTerritory;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("price_point", &iapPriceBody::PricePoint),
                      Field("price_point_id", &iapPriceBody::PricePointID),
                      Field("territory", &iapPriceBody::Territory),
                      Field("base_territory", &iapPriceBody::BaseTerritory)};
  }
};
VELLUMAR_JSON_DECLARE(iapPriceBody);
VELLUMAR_JSON_DEFINE(iapPriceBody);

// The local tiers in cents; 7.99 and 8.99 are not offered for purchases.
constexpr int64_t kLocalTierCents[] = {0, 99, 199, 299, 399, 499, 599, 699, 999, 1499, 1999, 2999, 4999, 9999};

std::string centsText(int64_t cents) { return fmt::format("{}.{:02}", cents / 100, cents % 100); }

// The tier's price as the console shows it ("0", "0.99", "14.99").
std::string tierPrice(int64_t cents) { return cents == 0 ? std::string("0") : centsText(cents); }

// 70 % of the price, to the cent, half away from zero, in whole integers
// so that no binary fraction tips a tier the wrong way.
std::string tierProceeds(int64_t cents) {
  int64_t tenths = cents * 7;  // proceeds in tenths of a cent
  int64_t rounded = (tenths + (tenths >= 0 ? 5 : -5)) / 10;
  return centsText(rounded);
}

std::vector<iapPricePointRow> localTiers(const std::string& territory) {
  std::vector<iapPricePointRow> out;
  for (int64_t c : kLocalTierCents) {
    std::string price = tierPrice(c);
    out.push_back({"pp_" + price, price, tierProceeds(c), territory});
  }
  return out;
}

// A plain decimal ("5", "4.99", "-0.5"): digits with at most one point
// between digits, no blanks, exponents, commas or other spellings. Held
// exactly as digits scaled by 10^kScale.
constexpr int kScale = 18;
constexpr int kMaxIntDigits = 18;
std::optional<__int128> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (whole.empty() || !digits(whole) || !digits(frac)) return std::nullopt;
  if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size() - 1));
  if (whole.size() > kMaxIntDigits) return std::nullopt;
  __int128 v = 0;
  for (char c : whole) v = v * 10 + (c - '0');
  for (int i = 0; i < kScale; ++i) {
    // Digits past the scale cannot bring two prices within half a cent of
    // each other that were not already; they are dropped.
    v = v * 10 + (i < static_cast<int>(frac.size()) ? frac[i] - '0' : 0);
  }
  return neg ? -v : v;
}

// |a - b| < 0.005, exactly.
bool withinHalfCent(__int128 a, __int128 b) {
  __int128 d = a > b ? a - b : b - a;
  __int128 halfCent = 5;
  for (int i = 0; i < kScale - 3; ++i) halfCent *= 10;
  return d < halfCent;
}

struct pointMatch {
  std::string pointID, store;
};

// The first listed point that the wanted value names: by id, by the exact
// price text, or by a price within half a cent.
std::optional<pointMatch> matchPricePoint(const std::vector<apple::ASCResource>& points, const std::string& wanted,
                                          const std::string& fallbackStore) {
  auto wantedNum = parseDecimal(wanted);
  for (const auto& p : points) {
    std::string price = p.Attrs<apple::PricePointAttrs>().CustomerPrice;
    if (p.ID == wanted) return pointMatch{p.ID, base::FirstNonEmpty({price, fallbackStore})};
    if (price == wanted) return pointMatch{p.ID, price};
    if (wantedNum)
      if (auto n = parseDecimal(price); n && withinHalfCent(*n, *wantedNum)) return pointMatch{p.ID, price};
  }
  return std::nullopt;
}

// Whether the purchase's schedule at App Store Connect prices it at the
// point in the territory: the check of a schedule whose reply was lost.
base::Result<bool> iapPriceHolds(const remoteWrite& kit, const std::string& iapID, const std::string& pointID,
                                 const std::string& territory) {
  auto schedule = kit.asc().GetIAPPriceSchedule(kit.ctx(), iapID);
  if (!schedule.ok() && apple::IsASCStatus(schedule.error(), 404)) return false;
  if (!schedule.ok()) return schedule.error();
  if (schedule->ID.empty() || normalizeTerritoryCode(schedule->RelID("baseTerritory")) != territory) return false;
  auto prices = TRY(kit.asc().ListIAPManualPrices(kit.ctx(), schedule->ID));
  return std::any_of(prices.Data.begin(), prices.Data.end(), [&](const apple::ASCResource& p) {
    return p.RelID("inAppPurchasePricePoint") == pointID;
  });
}

}  // namespace

std::string iapRequestTerritory(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates)
    if (!base::IsBlank(c)) return normalizeTerritoryCode(c);
  return normalizeTerritoryCode("USA");
}

std::string iapPriceKey(std::string_view iapID) { return "iap_price:" + std::string(iapID); }

std::optional<std::string> setIAPPriceRemote(remoteWrite& kit, net::ResponseWriter& w, const std::string& iapID,
                                             const std::string& wanted, const std::string& fallbackStore,
                                             const std::string& territory) {
  auto points = kit.asc().ListIAPPricePoints(kit.ctx(), iapID, territory);
  if (!points.ok()) {
    kit.fail(points.error(), "App Store Connect 获取内购价格等级失败：");
    return std::nullopt;
  }
  auto match = matchPricePoint(*points, wanted, fallbackStore);
  if (!match) {
    writeErr(w, 400, fmt::format("未在 {} 地区找到匹配价格 {} 的内购价格等级", territory, wanted));
    return std::nullopt;
  }
  auto err = kit.change(apple::writes::SetIAPPriceSchedule(iapID, territory, match->pointID),
                        [&] { return iapPriceHolds(kit, iapID, match->pointID, territory); });
  if (err) {
    kit.fail(err, "App Store Connect 设置内购价格失败：");
    return std::nullopt;
  }
  kit.did("set the price of in-app purchase " + iapID + " to " + match->store + " in " + territory);
  return match->store;
}

void IAPHandlers::handleIAPPricePoints(net::ResponseWriter& w, net::Request& r) {
  std::string territory = iapRequestTerritory({r.QueryValue("territory")});
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(eng_.Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");
  if (!iapLiveRule(eng_.IsDemo(), iapID)) return writeData(w, 200, localTiers(territory));

  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto points = api.client->ListIAPPricePoints(r.Ctx, iapID, territory);
  if (!points.ok()) return writeAppleErrWithLogs(w, "App Store Connect 获取内购价格点失败：", points.error(), {});
  std::vector<iapPricePointRow> rows;
  rows.reserve(points->size());
  for (const auto& p : *points) {
    auto a = p.Attrs<apple::PricePointAttrs>();
    rows.push_back({p.ID, a.CustomerPrice, a.Proceeds,
                    normalizeTerritoryCode(base::FirstNonEmpty({p.RelID("territory"), territory}))});
  }
  writeData(w, 200, rows);
}

void IAPHandlers::handleIAPPriceUpdate(net::ResponseWriter& w, net::Request& r) {
  iapPriceBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string wanted = base::FirstNonEmpty({body.PricePointID, body.PricePoint});
  if (wanted.empty()) return writeErr(w, 400, "price_point is required");
  std::string territory = iapRequestTerritory({body.BaseTerritory, body.Territory});
  if (territory.empty() || territory == "ALL") territory = "USA";
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(eng_.Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");
  std::string toStore = base::HasPrefix(wanted, "pp_") ? wanted.substr(3) : wanted;

  remoteWrite kit(eng_, w, r, "App Store Connect 设置内购价格失败：");
  if (iapLiveRule(eng_.IsDemo(), iapID)) {
    // Two changes of one price store in the order App Store Connect took them.
    if (!kit.connect() || !kit.oneAtATime(iapPriceKey(iapID))) return;
    auto set = setIAPPriceRemote(kit, w, iapID, wanted, toStore, territory);
    if (!set) return;
    toStore = *set;
  }
  model::IAP changed;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            model::IAP* p = iapIn(st, appID, iapID);
            if (!p) return errNotFound;
            p->PricePoint = toStore;
            p->Territory = territory;
            changed = store::Clone(*p);
            return {};
          },
          errNotFound.message()))
    return;
  kit.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, changed);
}

}  // namespace vellumar::engine
