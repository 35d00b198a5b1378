// The price of an app: one record per app with its base territory, the
// chosen price point and the amounts. Live reads rebuild it from the app's
// App Store Connect price schedule; a live change creates a new schedule
// whose single manual price is the price point matching the wanted price.
#include "engine/commerce/price.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/app_record_sync.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

using model::AppPrice;

namespace {

constexpr auto kPriceFreshness = std::chrono::seconds(60);

std::string priceKey(std::string_view appID) { return "price:" + std::string(appID); }

struct priceUpdateBody {
  std::string Currency, PricePoint, BaseTerritory;
  std::optional<std::map<std::string, double>> ManualPrices;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("currency", &priceUpdateBody::Currency),
                      Field("price_point", &priceUpdateBody::PricePoint),
                      Field("base_territory", &priceUpdateBody::BaseTerritory),
                      Field("manual_prices", &priceUpdateBody::ManualPrices)};
  }
};
VELLUMAR_JSON_DECLARE(priceUpdateBody);
VELLUMAR_JSON_DEFINE(priceUpdateBody);

// The whole text as a finite decimal number ("0.99", "1", "-2.5"); no
// exponent ("1e2" is no price), as for purchase prices.
std::optional<double> parseDecimalAmount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Halves go away from zero (std::round).
double toCents(double amount) { return std::round(amount * 100) / 100; }

AppPrice defaultAppPrice(std::string_view appID) {
  AppPrice p;
  p.AppID = std::string(appID);
  p.Currency = "USD";
  p.PricePoint = "0.99";
  p.BaseTerritory = "USA";
  p.CustomerPrice = 0.99;
  p.Proceeds = 0.7;
  return p;
}

// The first price point that is the wanted one: by id, by equal customer
// price text, or by a customer price within half a cent of the number.
const apple::ASCResource* matchPricePoint(const std::vector<apple::ASCResource>& points, std::string_view wanted) {
  std::optional<double> num = parseDecimalAmount(wanted);
  for (const auto& p : points) {
    if (p.ID == wanted) return &p;
    std::string price = p.Attrs<apple::PricePointAttrs>().CustomerPrice;
    if (price == wanted) return &p;
    if (!num) continue;
    if (auto got = parseDecimalAmount(base::TrimSpace(price)); got && std::fabs(*got - *num) < 0.005) return &p;
  }
  return nullptr;
}

// Today in UTC as App Store Connect writes start and end dates.
std::string todayUTC() {
  auto c = base::Time::Now().UTC().ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The manual price in force today for the base territory (see below for
// the fallbacks); null when the listing holds none with a known price point.
const apple::ASCResource* currentManualPrice(const std::vector<apple::ASCResource>& prices,
                                             const std::map<std::string, const apple::ASCResource*>& points,
                                             std::string_view base, std::string_view today) {
  std::vector<const apple::ASCResource*> candidates;
  const apple::ASCResource* anyTerritory = nullptr;
  for (const auto& mp : prices) {
    if (!points.contains(mp.RelID("appPricePoint"))) continue;
    if (!anyTerritory) anyTerritory = &mp;
    std::string t = normalizeTerritoryCode(mp.RelID("territory"));
    if (t.empty() || t == base) candidates.push_back(&mp);
  }
  for (const auto* mp : candidates) {
    auto a = mp->Attrs<apple::AppPriceAttrs>();
    std::string start = base::TrimSpaceCopy(a.StartDate);
    std::string end = base::TrimSpaceCopy(a.EndDate);
    // Dates compare as text: both sides are YYYY-MM-DD.
    bool started = start.empty() || start <= today;
    bool notEnded = end.empty() || end > today;
    if (started && notEnded) return mp;
  }
  if (!candidates.empty()) return candidates.front();
  return anyTerritory;
}

// Whether two price texts name the same price: the same text, or numbers
// a rounding apart.
bool samePrice(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = parseDecimalAmount(a), y = parseDecimalAmount(b);
  return x && y && toCents(*x) == toCents(*y);
}

// The app's price as App Store Connect's schedule has it, and the price
// point of the manual price in force (empty when none is).
struct remotePrice {
  AppPrice rec;
  std::string pointID;
};

// Reads the schedule and its manual prices; none when the app has no
// schedule (404).
base::Result<std::optional<remotePrice>> readPriceRemote(const base::Context& ctx, const apple::ASC& api,
                                                         const std::string& remoteID, const std::string& appID) {
  auto schedule = api.GetAppPriceSchedule(ctx, remoteID);
  if (!schedule.ok()) {
    if (apple::IsASCStatus(schedule.error(), 404)) return std::optional<remotePrice>();
    return schedule.error();
  }
  remotePrice out;
  AppPrice& rec = out.rec;
  rec.AppID = appID;
  rec.Currency = "USD";
  rec.PricePoint = "0.00";
  std::string relBase(base::TrimSpace(schedule->Data.RelID("baseTerritory")));
  rec.BaseTerritory = normalizeTerritoryCode(relBase.empty() ? std::string_view("USA") : relBase);
  rec.UpdatedAt = base::Time::Now().UTC();
  for (const auto& inc : schedule->Included) {
    if (inc.Type != "territories" || inc.ID != rec.BaseTerritory) continue;
    if (std::string cur = inc.Attrs<apple::TerritoryAttrs>().Currency; !base::IsBlank(cur)) rec.Currency = cur;
  }

  if (!schedule->Data.ID.empty()) {
    auto manual = api.ListManualPrices(ctx, schedule->Data.ID);
    if (!manual.ok() && !apple::IsASCStatus(manual.error(), 404)) return manual.error();
    apple::ASCListResult listing = manual.ok() ? std::move(*manual) : apple::ASCListResult{};
    std::map<std::string, const apple::ASCResource*> points, territories;
    for (const auto& inc : listing.Included) {
      if (inc.Type == "appPricePoints") points[inc.ID] = &inc;
      else if (inc.Type == "territories") territories[inc.ID] = &inc;
    }
    if (const auto* mp = currentManualPrice(listing.Data, points, rec.BaseTerritory, todayUTC())) {
      const apple::ASCResource& point = *points.at(mp->RelID("appPricePoint"));
      out.pointID = point.ID;
      auto pointAttrs = point.Attrs<apple::PricePointAttrs>();
      const std::string& customer = pointAttrs.CustomerPrice;
      if (auto v = parseDecimalAmount(base::TrimSpace(customer))) {
        rec.PricePoint = customer;
        rec.CustomerPrice = toCents(*v);
      }
      if (auto v = parseDecimalAmount(base::TrimSpace(pointAttrs.Proceeds))) rec.Proceeds = toCents(*v);
      if (auto t = territories.find(mp->RelID("territory")); t != territories.end()) {
        if (std::string cur = t->second->Attrs<apple::TerritoryAttrs>().Currency; !base::IsBlank(cur)) rec.Currency = cur;
      }
    }
  }
  return std::optional<remotePrice>(std::move(out));
}

// Whether the app's schedule at App Store Connect has the price point in
// force in the territory: the check of a schedule whose reply was lost.
base::Result<bool> appPriceHolds(const remoteWrite& kit, const std::string& pointID, const std::string& territory) {
  auto now = TRY(readPriceRemote(kit.ctx(), kit.asc(), kit.remoteAppID(), kit.storedApp().ID));
  return now && now->pointID == pointID && now->rec.BaseTerritory == territory;
}

// The live half of the change, under the app's price key: App Store Connect
// is read fresh and a schedule is sent only when the request names a price
// that differs from the one in force there. A request that names none
// sends nothing, whatever the stored copy says: a colleague may have set
// the price on the website. The record to store (App Store Connect's price
// after the change), or nullopt when the request has been answered.
std::optional<AppPrice> applyPriceRemote(remoteWrite& kit, net::ResponseWriter& w, const std::optional<AppPrice>& stored,
                                         const std::string& wantedText, const std::string& bodyTerritory) {
  const std::string& appID = kit.storedApp().ID;
  auto current = readPriceRemote(kit.ctx(), kit.asc(), kit.remoteAppID(), appID);
  if (!current.ok()) {
    kit.fail(current.error(), "App Store Connect 同步价格失败：");
    return std::nullopt;
  }
  AppPrice rec = *current ? (*current)->rec : stored.value_or(defaultAppPrice(appID));
  std::string territory = bodyTerritory;
  if (territory.empty()) territory = normalizeTerritoryCode(rec.BaseTerritory);
  if (territory.empty() || territory == "ALL") territory = "USA";
  rec.BaseTerritory = territory;
  if (wantedText.empty()) return rec;
  if (*current && !(*current)->pointID.empty() && (*current)->rec.BaseTerritory == territory &&
      ((*current)->pointID == wantedText || samePrice(wantedText, (*current)->rec.PricePoint)))
    return rec;
  auto points = kit.asc().ListAppPricePoints(kit.ctx(), kit.remoteAppID(), territory);
  if (!points.ok()) {
    kit.fail(points.error(), "App Store Connect 获取价格等级失败：");
    return std::nullopt;
  }
  const apple::ASCResource* match = matchPricePoint(*points, wantedText);
  if (!match) {
    writeErr(w, 400, fmt::format("未在 {} 地区找到匹配价格 {} 的 App Store 价格等级", territory, wantedText));
    return std::nullopt;
  }
  std::string pointID = match->ID;
  auto err = kit.change(apple::writes::CreateAppPriceSchedule(kit.remoteAppID(), territory, pointID),
                        [&] { return appPriceHolds(kit, pointID, territory); });
  if (err) {
    kit.fail(err, "App Store Connect 更新价格方案失败：");
    return std::nullopt;
  }
  kit.did("set the app's price to " + wantedText + " in " + territory);
  return rec;
}

}  // namespace

base::Error AppPriceHandlers::syncAppPriceRemote(const base::Context& ctx, const std::string& appID) {
  return refreshAppRecord(eng_, ctx, appID, priceKey(appID), &store::State::AppPrices,
                          [&](const apple::ASC& api, const std::string& remoteID) -> base::Result<std::optional<AppPrice>> {
                            auto current = readPriceRemote(ctx, api, remoteID, appID);
                            if (!current.ok()) return current.error();
                            if (!*current) return std::optional<AppPrice>();
                            return std::optional<AppPrice>(std::move((*current)->rec));
                          });
}

void AppPriceHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/price", this, &AppPriceHandlers::handleAppPrice);
  t.route("PUT /api/account/apps/{id}/price", this, &AppPriceHandlers::handleAppPriceUpdate);
}

void AppPriceHandlers::handleAppPrice(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, priceKey(id), kPriceFreshness, "App Store Connect 同步价格失败：",
                                [this, id](const base::Context& ctx) { return syncAppPriceRemote(ctx, id); }))
      return;
  }
  auto stored = findInState<AppPrice>(eng_.Store, &store::State::AppPrices,
                                      [&](const AppPrice& p) { return p.AppID == id; });
  writeData(w, 200, stored ? *stored : defaultAppPrice(id));
}

void AppPriceHandlers::handleAppPriceUpdate(net::ResponseWriter& w, net::Request& r) {
  priceUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string id = r.PathValue("id");
  std::string territory = normalizeTerritoryCode(body.BaseTerritory);
  std::string wantedText(base::TrimSpace(body.PricePoint));

  remoteWrite kit(eng_, w, r, "App Store Connect 更新价格方案失败：");
  std::optional<AppPrice> remote;
  if (!eng_.IsDemo()) {
    // Held from the read of App Store Connect to the store, so that two
    // changes of one app store in the order App Store Connect took them.
    if (!kit.remoteApp(id) || !kit.oneAtATime(priceKey(id))) return;
    auto stored = findInState<AppPrice>(eng_.Store, &store::State::AppPrices, [&](const AppPrice& p) { return p.AppID == id; });
    remote = applyPriceRemote(kit, w, stored, wantedText, territory);
    if (!remote) return;
  }

  AppPrice out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            bool appFound =
                std::any_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
            if (!appFound) return errNotFound;
            AppPrice* p = nullptr;
            for (auto& cand : st.AppPrices)
              if (cand.AppID == id) {
                p = &cand;
                break;
              }
            if (!p) p = &st.AppPrices.emplace_back(defaultAppPrice(id));
            if (remote) {
              // App Store Connect's price as just read (or set); the manual
              // prices stay this machine's own until a refresh.
              auto manual = std::move(p->ManualPrices);
              *p = *remote;
              p->ManualPrices = std::move(manual);
            } else if (!territory.empty()) {
              p->BaseTerritory = territory;
            }
            if (!wantedText.empty()) {
              p->PricePoint = wantedText;
              // A price-point id is kept as given; the amounts follow on the
              // next refresh.
              if (auto v = parseDecimalAmount(wantedText); v && *v >= 0) {
                p->CustomerPrice = toCents(*v);
                p->Proceeds = toCents(0.7 * *v);
              }
            }
            if (!base::IsBlank(body.Currency)) p->Currency = base::ToUpper(base::TrimSpace(body.Currency));
            if (body.ManualPrices) p->ManualPrices = *body.ManualPrices;
            p->UpdatedAt = base::Time::Now().UTC();
            out = store::Clone(*p);
            return {};
          },
          "app not found"))
    return;
  kit.invalidate({priceKey(id)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
