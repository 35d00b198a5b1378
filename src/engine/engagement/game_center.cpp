// An app's Game Center configuration: whether it is on, challenges, and its
// leaderboards and achievements. In live mode reads refresh it from App
// Store Connect (every item, past the 50 the detail includes), and a change
// goes through the write kit: Game Center switched on, challenges, then each
// new item, found by its vendor id or made, each stored as soon as App
// Store Connect holds it.
#include "engine/engagement/game_center.h"

#include <map>
#include <optional>

#include <utility>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/game_center_internal.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Absent (or null) members leave the stored values alone; a list that is
// present replaces the stored one whole.
struct gameCenterBody {
  std::optional<bool> Enabled, Challenges;
  std::optional<std::vector<model::GameCenterItem>> Leaderboards, Achievements;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("enabled", &gameCenterBody::Enabled), Field("challenges", &gameCenterBody::Challenges),
                      Field("leaderboards", &gameCenterBody::Leaderboards),
                      Field("achievements", &gameCenterBody::Achievements)};
  }
};
VELLUMAR_JSON_DECLARE(gameCenterBody);
VELLUMAR_JSON_DEFINE(gameCenterBody);

model::GameCenterConfig emptyConfig(const std::string& appID) {
  model::GameCenterConfig c;
  c.AppID = appID;
  return c;
}

model::GameCenterItem itemFrom(const apple::ASCResource& res) {
  model::GameCenterItem it;
  it.ID = res.ID;
  auto a = res.Attrs<apple::GameCenterItemAttrs>();
  it.Name = base::FirstNonEmpty({a.ReferenceName, a.VendorIdentifier, res.ID});
  it.Reference = a.VendorIdentifier;
  return it;
}

// The stored form of a listed leaderboard or achievement.
model::GameCenterItem listedItem(const apple::ASCResource& res, bool leaderboard) {
  auto it = itemFrom(res);
  if (leaderboard) it.SortOrder = gameCenterSortOrderFromRemote(res);
  else it.Points = res.Attrs<apple::GameCenterItemAttrs>().Points.value;
  return it;
}

// The app's stored configuration, an empty one appended when it has none.
model::GameCenterConfig& storedConfig(store::State& st, const std::string& appID) {
  for (auto& c : st.GameCenters)
    if (c.AppID == appID) return c;
  return st.GameCenters.emplace_back(emptyConfig(appID));
}

// Local ids for the items that have none.
base::Error giveLocalIDs(std::vector<model::GameCenterItem>& items, std::string_view prefix) {
  for (auto& it : items) {
    if (!it.ID.empty()) continue;
    auto id = base::NewLocalID(prefix);
    if (!id.ok()) return id.error();
    it.ID = *id;
  }
  return {};
}

// One kind of item of a configuration change: leaderboards or achievements.
struct itemKind {
  bool leaderboard;
  std::string_view type, localPrefix, idPrefix, createPrefix, noun;
  std::vector<model::GameCenterItem> model::GameCenterConfig::*items;
};
constexpr itemKind kLeaderboards{true,
                                 "gameCenterLeaderboards",
                                 "lb_",
                                 "lb",
                                 "App Store Connect 创建排行榜失败：",
                                 "leaderboard",
                                 &model::GameCenterConfig::Leaderboards};
constexpr itemKind kAchievements{false,
                                 "gameCenterAchievements",
                                 "ach_",
                                 "ach",
                                 "App Store Connect 创建成就失败：",
                                 "achievement",
                                 &model::GameCenterConfig::Achievements};

// A configuration change in live mode, step by step under the app's key:
// Game Center switched on, challenges, then each new item; each step is
// stored as soon as App Store Connect holds it.
struct gameCenterChange {
  EngineContext& s;
  remoteWrite& kit;
  const std::string& appID;
  std::optional<apple::ASCResourceWithIncluded> detail;
  bool detailMade = false;

  std::string detailPath() const { return "/v1/gameCenterDetails/" + base::PathEscape(detail->Data.ID); }

  base::Result<std::optional<apple::ASCResourceWithIncluded>> readDetail() const {
    auto got = kit.asc().GetGameCenterDetail(kit.ctx(), kit.remoteAppID());
    if (!got.ok() && apple::IsASCStatus(got.error(), 404)) return std::optional<apple::ASCResourceWithIncluded>();
    if (!got.ok()) return got.error();
    return std::optional(std::move(got).value());
  }

  bool store(const std::function<void(model::GameCenterConfig&)>& fn, std::string doneText = "") {
    bool ok = kit.store(
        [&](store::State& st) -> base::Error {
          if (!pages::appStored(st, appID)) return errNotFound;
          model::GameCenterConfig& cfg = storedConfig(st, appID);
          fn(cfg);
          cfg.UpdatedAt = base::Time::Now().UTC();
          return {};
        },
        "app not found", std::move(doneText));
    if (ok) kit.invalidate({pages::gameCenterKey(appID)});
    return ok;
  }

  // Switched on: the detail App Store Connect holds, else made now. The
  // read that found none is the first look-up; only an unknown outcome
  // reads again.
  bool switchOn() {
    bool first = true;
    auto made = kit.createOnce(
        pages::gameCenterKey(appID),
        [&]() -> base::Result<std::optional<apple::ASCResource>> {
          if (std::exchange(first, false)) return std::optional<apple::ASCResource>();
          auto got = TRY(readDetail());
          if (!got) return std::optional<apple::ASCResource>();
          return std::optional(std::move(got->Data));
        },
        apple::writes::CreateGameCenterDetail(kit.remoteAppID()), &detailMade);
    if (!made.ok()) {
      kit.fail(made.error(), "App Store Connect 启用 Game Center 失败：");
      return false;
    }
    detail = apple::ASCResourceWithIncluded{*made, {}};
    bool challenges = challengesNow();
    return store(
        [&](model::GameCenterConfig& cfg) {
          cfg.Enabled = true;
          cfg.Challenges = challenges;
        },
        "switched Game Center on");
  }

  bool challengesNow() const {
    return detail->Data.Attrs<apple::GameCenterDetailAttrs>().ChallengeEnabled.value_or(false);
  }

  // The challenge switch; a refusal of it (not allowed for the app yet, or
  // already changing) is returned in *refused and the rest of the change
  // still goes ahead. False when the request was answered.
  bool setChallenges(bool want, base::Error* refused) {
    json::Object attrs{{"challengeEnabled", want}};
    base::Error err = kit.change(apple::writes::UpdateGameCenterDetail(detail->Data.ID, want),
                                 [&] { return rows::attributesHold(kit, detailPath(), attrs); });
    if (err) {
      if (!net::IsOutcomeUnknown(err) && (apple::IsASCStatus(err, 409) || apple::IsASCStatus(err, 400))) {
        *refused = err;
        return true;
      }
      kit.fail(err);
      return false;
    }
    return store([&](model::GameCenterConfig& cfg) { cfg.Challenges = want; },
                 want ? "switched challenges on" : "switched challenges off");
  }

  base::Result<std::vector<apple::ASCResource>> listed(const itemKind& k) const {
    if (detailMade) return std::vector<apple::ASCResource>();
    return gameCenterDetailItems(kit.asc(), kit.ctx(), *detail, k.type);
  }

  base::Result<std::vector<apple::ASCResource>> listedAgain(const itemKind& k) const {
    auto fresh = TRY(readDetail());
    if (!fresh) return std::vector<apple::ASCResource>();
    return gameCenterDetailItems(kit.asc(), kit.ctx(), *fresh, k.type);
  }

  // The body's list of one kind as App Store Connect holds it: a new item
  // (a local id or none, with a name) is found by its vendor id or made,
  // and stored as soon as it is; an item of App Store Connect's keeps what
  // App Store Connect holds of it (an edit goes through its own route); an
  // id App Store Connect does not list under the app leaves the list.
  // False when the request was answered.
  bool settleItems(const itemKind& k, std::vector<model::GameCenterItem>& items) {
    auto remote = listed(k);
    if (!remote.ok()) {
      kit.fail(remote.error(), "App Store Connect 查询 Game Center 失败：");
      return false;
    }
    std::vector<model::GameCenterItem> out;
    auto have = [&](std::string_view id) {
      return std::any_of(out.begin(), out.end(), [&](const model::GameCenterItem& o) { return o.ID == id; });
    };
    for (auto it : items) {
      bool fresh = pages::isLocalID(it.ID, k.localPrefix);
      if (fresh && base::IsBlank(it.Name)) {
        out.push_back(std::move(it));
        continue;
      }
      if (!fresh) {
        auto at = std::find_if(remote->begin(), remote->end(), [&](const apple::ASCResource& r) { return r.ID == it.ID; });
        if (at == remote->end()) continue;
        auto now = listedItem(*at, k.leaderboard);
        if (k.leaderboard && !base::IsBlank(it.SortOrder)) now.SortOrder = it.SortOrder;
        now.Localizations = std::move(it.Localizations);
        if (!have(now.ID)) out.push_back(std::move(now));
        continue;
      }
      std::string vendor = gameCenterVendorID(it.Reference, it.Name);
      std::string name = base::TrimSpaceCopy(it.Name);
      std::string wasID = it.ID;
      bool created = false;
      auto found = [&](const std::vector<apple::ASCResource>& l) { return rows::firstWith(l, &apple::GameCenterItemAttrs::VendorIdentifier, vendor); };
      auto write = k.leaderboard
                       ? apple::writes::CreateGameCenterLeaderboard(detail->Data.ID, name, vendor, it.SortOrder)
                       : apple::writes::CreateGameCenterAchievement(detail->Data.ID, name, vendor, it.Points);
      auto made = kit.createOnce(
          pages::gameCenterKey(appID),
          rows::listedOnce(*remote, [&] { return listedAgain(k); }, found), write, &created);
      if (!made.ok()) {
        kit.fail(made.error(), k.createPrefix);
        return false;
      }
      model::GameCenterItem now = it;
      now.ID = made->ID;
      now.Reference = vendor;
      if (!created) {
        auto adopted = listedItem(*made, k.leaderboard);
        now.Name = adopted.Name;
        if (!k.leaderboard) now.Points = adopted.Points;
      } else {
        now.Name = name;
        if (!k.leaderboard && now.Points <= 0) now.Points = made->Attrs<apple::GameCenterItemAttrs>().Points.value;
        remote->push_back(*made);
      }
      if (have(now.ID)) continue;
      out.push_back(now);
      // Stored at once, in place of the body's item it was made from.
      if (!store(
              [&](model::GameCenterConfig& cfg) {
                auto& list = cfg.*k.items;
                std::erase_if(list, [&](const model::GameCenterItem& o) {
                  return o.ID == now.ID || (!wasID.empty() && o.ID == wasID);
                });
                list.push_back(now);
              },
              fmt::format("{} {} {}", created ? "created" : "adopted", k.noun, now.ID)))
        return false;
    }
    items = std::move(out);
    return true;
  }
};

}  // namespace

std::string gameCenterVendorID(std::string_view reference, std::string_view name) {
  if (!base::IsBlank(reference)) return std::string(reference);
  return base::ToLower(base::ReplaceAll(base::TrimSpace(name), " ", "_"));
}

base::Result<std::vector<apple::ASCResource>> gameCenterDetailItems(const apple::ASC& api, const base::Context& ctx,
                                                                    const apple::ASCResourceWithIncluded& detail,
                                                                    std::string_view type) {
  if (detail.Data.Relationships.contains(std::string(type)))
    return api.RelatedComplete(ctx, detail.Data, type, detail.Included);
  std::vector<apple::ASCResource> out;
  for (const auto& res : detail.Included)
    if (res.Type == type) out.push_back(res);
  return out;
}

std::string gameCenterSortOrderFromRemote(const apple::ASCResource& leaderboard) {
  auto a = leaderboard.Attrs<apple::GameCenterItemAttrs>();
  std::string sort = base::ToUpper(base::TrimSpace(a.ScoreSortType));
  if (sort == "ASC") return "LOW_TO_HIGH";
  if (sort == "DESC") return "HIGH_TO_LOW";
  return base::IsBlank(a.SubmissionType) ? "HIGH_TO_LOW" : a.SubmissionType;
}

void GameCenterHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/game-center", this, &GameCenterHandlers::handleGameCenter);
  t.route("PUT /api/account/apps/{id}/game-center", this, &GameCenterHandlers::handleGameCenterUpdate);
}

void GameCenterHandlers::handleGameCenter(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!rows::readyToServe(eng_, w, r, appID, pages::gameCenterKey(appID), pages::kGameCenterFreshness,
                          "App Store Connect 同步 Game Center 失败：",
                          [this, appID](const base::Context& ctx) { return syncGameCenterRemote(ctx, appID); }))
    return;
  writeStateDataKept(w, r, eng_.Store, [&](const store::State& st) {
    for (const auto& c : st.GameCenters)
      if (c.AppID == appID) return c;
    return emptyConfig(appID);
  });
}

base::Error GameCenterHandlers::syncGameCenterRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(eng_.Store, appID);
  if (!app) return {};
  auto api = eng_.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = eng_.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto detail = api.client->GetGameCenterDetail(ctx, *remoteID);
  if (!detail.ok()) {
    // No detail: Game Center was never switched on for the app.
    if (apple::IsASCStatus(detail.error(), 404)) return {};
    return detail.error();
  }
  model::GameCenterConfig cfg = emptyConfig(appID);
  cfg.Enabled = !detail->Data.ID.empty();
  cfg.Challenges = detail->Data.Attrs<apple::GameCenterDetailAttrs>().ChallengeEnabled.value_or(false);
  cfg.UpdatedAt = base::Time::Now().UTC();
  for (const itemKind* k : {&kLeaderboards, &kAchievements}) {
    // Past the 50 the detail includes, the list is read whole.
    auto items = gameCenterDetailItems(*api.client, ctx, *detail, k->type);
    if (!items.ok()) return items.error();
    for (const auto& res : *items) (cfg.*k->items).push_back(listedItem(res, k->leaderboard));
  }
  if (!eng_.Store) return {};
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    storedConfig(st, appID) = cfg;
    return {};
  });
}

void GameCenterHandlers::handleGameCenterUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  gameCenterBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  remoteWrite kit(eng_, w, r, "App Store Connect 更新 Game Center 失败：");
  base::Error refused;
  bool on = false;
  if (!eng_.IsDemo()) {
    if (!kit.remoteApp(appID)) return;
    // Held from the read of the detail to the store, so that two changes
    // carrying one new item make it once.
    if (!kit.oneAtATime(pages::gameCenterKey(appID))) return;
    gameCenterChange change{eng_, kit, appID, std::nullopt};
    auto detail = change.readDetail();
    if (!detail.ok()) return kit.fail(detail.error(), "App Store Connect 查询 Game Center 失败：");
    change.detail = std::move(*detail);
    if (!change.detail && body.Enabled.value_or(true) && !change.switchOn()) return;
    on = change.detail.has_value();
    if (on && body.Challenges && *body.Challenges != change.challengesNow() &&
        !change.setChallenges(*body.Challenges, &refused))
      return;
    if (on && body.Leaderboards && !change.settleItems(kLeaderboards, *body.Leaderboards)) return;
    if (on && body.Achievements && !change.settleItems(kAchievements, *body.Achievements)) return;
  }
  if (body.Leaderboards)
    if (auto err = giveLocalIDs(*body.Leaderboards, "lb")) return writeErr(w, 500, err.message());
  if (body.Achievements)
    if (auto err = giveLocalIDs(*body.Achievements, "ach")) return writeErr(w, 500, err.message());
  model::GameCenterConfig out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (!pages::appStored(st, appID)) return errNotFound;
            model::GameCenterConfig& cfg = storedConfig(st, appID);
            if (body.Enabled) cfg.Enabled = *body.Enabled;
            // A detail at App Store Connect is Game Center switched on.
            if (on && body.Enabled.value_or(true)) cfg.Enabled = true;
            // A refused switch leaves challenges as App Store Connect has them.
            if (body.Challenges && !refused) cfg.Challenges = *body.Challenges;
            if (body.Leaderboards) cfg.Leaderboards = *body.Leaderboards;
            if (body.Achievements) cfg.Achievements = *body.Achievements;
            cfg.UpdatedAt = base::Time::Now().UTC();
            out = cfg;
            return {};
          },
          "app not found"))
    return;
  kit.invalidate({pages::gameCenterKey(appID)});
  // The rest is stored; the refused switch is told, with what was done.
  if (refused) return kit.fail(refused);
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
