// An app's Game Center configuration: whether it is on, challenges, and its
// leaderboards and achievements. In live mode reads refresh it from App
// Store Connect, and a change enables Game Center there and creates the new
// items before the sent configuration is stored.
#include <map>
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/game_center_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Leaderboards and achievements the detail read brings along, of each kind.
constexpr size_t kGameCenterItemsPerRead = 50;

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
  it.Name = base::FirstNonEmpty({res.AttrString("referenceName"), res.AttrString("vendorIdentifier"), res.ID});
  it.Reference = res.AttrString("vendorIdentifier");
  return it;
}

// What a live change made on App Store Connect before it failed, stored
// so that the state does not hide it and a retry finds it.
struct gameCenterMade {
  bool detail = false;  // the detail was created: Game Center is on
  struct item {
    std::string wasID;  // the item's id in the body ("" or local)
    model::GameCenterItem now;
    bool leaderboard = false;
  };
  std::vector<item> items;
  bool any() const { return detail || !items.empty(); }
};

// Remote items of one kind by vendor id: those the detail came with, and,
// when it came with a full page of them, the stored ones too.
std::map<std::string, std::string> knownItems(const apple::ASCResourceWithIncluded& detail, std::string_view type,
                                              const std::vector<model::GameCenterItem>& stored) {
  std::map<std::string, std::string> out;
  size_t listed = 0;
  for (const auto& res : detail.Included) {
    if (res.Type != type) continue;
    listed++;
    if (std::string vendor = res.AttrString("vendorIdentifier"); !vendor.empty()) out.emplace(vendor, res.ID);
  }
  if (listed >= kGameCenterItemsPerRead)
    for (const auto& it : stored)
      if (!model::IsLocalGameCenterItemID(it.ID) && !it.Reference.empty()) out.emplace(it.Reference, it.ID);
  return out;
}

// Creates the body's new items of one kind under the detail, giving each its
// remote id and the vendor id used; an item whose vendor id App Store
// Connect already has (a retry after a failure) takes that item's id
// instead. Items with an id, or without a name, are left alone.
base::Error createNewItems(const base::Context& ctx, const apple::ASC& api, const std::string& detailID,
                           const std::map<std::string, std::string>& known, std::vector<model::GameCenterItem>& items,
                           bool leaderboards, gameCenterMade& made) {
  for (auto& it : items) {
    if (!pages::isLocalID(it.ID, leaderboards ? "lb_" : "ach_") || base::IsBlank(it.Name)) continue;
    std::string wasID = it.ID;
    std::string vendor = gameCenterVendorID(it.Reference, it.Name);
    if (auto found = known.find(vendor); found != known.end()) {
      it.ID = found->second;
      it.Reference = vendor;
      continue;
    }
    std::string name = base::TrimSpaceCopy(it.Name);
    auto res = leaderboards ? api.CreateGameCenterLeaderboard(ctx, detailID, name, vendor, it.SortOrder)
                            : api.CreateGameCenterAchievement(ctx, detailID, name, vendor, it.Points);
    if (!res.ok()) return res.error();
    if (!res->ID.empty()) it.ID = res->ID;
    it.Reference = vendor;
    if (!model::IsLocalGameCenterItemID(it.ID)) made.items.push_back({wasID, it, leaderboards});
  }
  return {};
}

// Puts a created item in the stored list: in place of the body's item it
// was made from, or at the end.
void keepMadeItem(std::vector<model::GameCenterItem>& list, const gameCenterMade::item& made) {
  for (auto& it : list)
    if (it.ID == made.now.ID || (!made.wasID.empty() && it.ID == made.wasID)) {
      it = made.now;
      return;
    }
  list.push_back(made.now);
}

// The app's stored configuration, an empty one appended when it has none.
model::GameCenterConfig& storedConfig(store::State& st, const std::string& appID) {
  for (auto& c : st.GameCenters)
    if (c.AppID == appID) return c;
  return st.GameCenters.emplace_back(emptyConfig(appID));
}

void keepGameCenterMade(Server& s, const std::string& appID, const gameCenterMade& made) {
  if (!s.Store) return;
  (void)s.Store->Mutate([&](store::State& st) -> base::Error {
    if (!pages::appStored(st, appID)) return errNotFound;
    model::GameCenterConfig& cfg = storedConfig(st, appID);
    if (made.detail) cfg.Enabled = true;
    for (const auto& it : made.items) keepMadeItem(it.leaderboard ? cfg.Leaderboards : cfg.Achievements, it);
    cfg.UpdatedAt = base::Time::Now().UTC();
    return {};
  });
  s.syncCache.invalidate({pages::gameCenterKey(appID)});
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

}  // namespace

std::string gameCenterVendorID(std::string_view reference, std::string_view name) {
  if (!base::IsBlank(reference)) return std::string(reference);
  return base::ToLower(base::ReplaceAll(base::TrimSpace(name), " ", "_"));
}

std::string gameCenterSortOrderFromRemote(const apple::ASCResource& leaderboard) {
  std::string sort = base::ToUpper(base::TrimSpace(leaderboard.AttrString("scoreSortType")));
  if (sort == "ASC") return "LOW_TO_HIGH";
  if (sort == "DESC") return "HIGH_TO_LOW";
  std::string submission = leaderboard.AttrString("submissionType");
  return base::IsBlank(submission) ? "HIGH_TO_LOW" : submission;
}

void Server::registerGameCenterRoutes() {
  route("GET /api/account/apps/{id}/game-center", &Server::handleGameCenter);
  route("PUT /api/account/apps/{id}/game-center", &Server::handleGameCenterUpdate);
}

void Server::handleGameCenter(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, pages::gameCenterKey(appID), pages::kGameCenterFreshness, "App Store Connect 同步 Game Center 失败：",
                           [this, appID](const base::Context& ctx) { return syncGameCenterRemote(ctx, appID); }))
      return;
  }
  model::GameCenterConfig out = emptyConfig(appID);
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      for (const auto& c : st.GameCenters)
        if (c.AppID == appID) {
          out = c;
          break;
        }
      return base::Error();
    });
  }
  writeData(w, 200, out);
}

base::Error Server::syncGameCenterRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(Store, appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto detail = api.client->GetGameCenterDetail(ctx, *remoteID);
  if (!detail.ok()) {
    // No detail: Game Center was never switched on for the app.
    if (apple::IsASCStatus(detail.error(), 404)) return {};
    return detail.error();
  }
  model::GameCenterConfig cfg = emptyConfig(appID);
  cfg.Enabled = !detail->Data.ID.empty();
  auto [challenges, isBool] = detail->Data.AttrBool("challengeEnabled");
  cfg.Challenges = isBool && challenges;
  cfg.UpdatedAt = base::Time::Now().UTC();
  for (const auto& res : detail->Included) {
    if (res.Type == "gameCenterLeaderboards") {
      auto it = itemFrom(res);
      it.SortOrder = gameCenterSortOrderFromRemote(res);
      cfg.Leaderboards.push_back(std::move(it));
    } else if (res.Type == "gameCenterAchievements") {
      auto it = itemFrom(res);
      it.Points = res.AttrInt("points");
      cfg.Achievements.push_back(std::move(it));
    }
  }
  if (!Store) return {};
  return Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& c : st.GameCenters)
      if (c.AppID == appID) {
        c = cfg;
        return {};
      }
    st.GameCenters.push_back(cfg);
    return {};
  });
}

void Server::handleGameCenterUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  gameCenterBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Held from the read of the detail to the store, so that two changes
  // carrying one new item make it once.
  std::optional<keyedLocks::Guard> held;
  gameCenterMade made;
  if (!IsDemo()) {
    auto app = appRecordInState(Store, appID);
    if (!app) return writeErr(w, 404, "app not found");
    auto guard = writeLocks.acquire(r.Ctx, pages::gameCenterKey(appID));
    if (!guard.ok()) return writeAppleErrWithLogs(w, "", guard.error(), {});
    held = std::move(guard).value();
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
    auto failed = [&](std::string_view prefix, const base::Error& err) {
      if (made.any()) keepGameCenterMade(*this, appID, made);
      writeAppleErrWithLogs(w, prefix, err, {});
    };
    std::string detailID;
    bool haveDetail = false;
    auto detail = api.client->GetGameCenterDetail(r.Ctx, *remoteID);
    if (detail.ok()) {
      detailID = detail->Data.ID;
      haveDetail = true;
    } else if (!apple::IsASCStatus(detail.error(), 404)) {
      return writeAppleErrWithLogs(w, "App Store Connect 查询 Game Center 失败：", detail.error(), {});
    }
    if (!detail.ok()) {
      if (body.Enabled.value_or(true)) {
        auto res = api.client->CreateGameCenterDetail(r.Ctx, *remoteID, body.Challenges.value_or(false));
        if (!res.ok()) return writeAppleErrWithLogs(w, "App Store Connect 启用 Game Center 失败：", res.error(), {});
        detailID = res->ID;
        haveDetail = true;
        made.detail = true;
      }
    } else if (body.Challenges) {
      auto [current, isBool] = detail->Data.AttrBool("challengeEnabled");
      if (!isBool || current != *body.Challenges) {
        auto err = api.client->UpdateGameCenterDetail(r.Ctx, detailID, *body.Challenges);
        // A detail that refuses the switch (not allowed for the app yet, or
        // already changing) still takes the rest of the change.
        if (err && !apple::IsASCStatus(err, 409) && !apple::IsASCStatus(err, 400))
          return writeAppleErrWithLogs(w, "App Store Connect 更新 Game Center 失败：", err, {});
      }
    }
    if (haveDetail) {
      auto stored = findInState<model::GameCenterConfig>(
                        Store, &store::State::GameCenters,
                        [&](const model::GameCenterConfig& c) { return c.AppID == appID; })
                        .value_or(emptyConfig(appID));
      apple::ASCResourceWithIncluded none;
      const apple::ASCResourceWithIncluded& listed = detail.ok() ? *detail : none;
      if (body.Leaderboards)
        if (auto err = createNewItems(r.Ctx, *api.client, detailID,
                                      knownItems(listed, "gameCenterLeaderboards", stored.Leaderboards),
                                      *body.Leaderboards, true, made))
          return failed("App Store Connect 创建排行榜失败：", err);
      if (body.Achievements)
        if (auto err = createNewItems(r.Ctx, *api.client, detailID,
                                      knownItems(listed, "gameCenterAchievements", stored.Achievements),
                                      *body.Achievements, false, made))
          return failed("App Store Connect 创建成就失败：", err);
    }
  }
  if (body.Leaderboards)
    if (auto err = giveLocalIDs(*body.Leaderboards, "lb")) return writeErr(w, 500, err.message());
  if (body.Achievements)
    if (auto err = giveLocalIDs(*body.Achievements, "ach")) return writeErr(w, 500, err.message());
  model::GameCenterConfig out;
  base::Time now = base::Time::Now().UTC();
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (!pages::appStored(st, appID)) return errNotFound;
    model::GameCenterConfig& cfg = storedConfig(st, appID);
    if (body.Enabled) cfg.Enabled = *body.Enabled;
    // The detail made just now is Game Center switched on.
    if (made.detail) cfg.Enabled = true;
    if (body.Challenges) cfg.Challenges = *body.Challenges;
    if (body.Leaderboards) cfg.Leaderboards = *body.Leaderboards;
    if (body.Achievements) cfg.Achievements = *body.Achievements;
    cfg.UpdatedAt = now;
    out = cfg;
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::gameCenterKey(appID)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
