// Single leaderboards and achievements of an app's Game Center
// configuration and their localizations. The two kinds share every step and
// differ only in the names of things (gcKind); an item or localization that
// App Store Connect knows is changed there first, a local one only here.
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/engagement/game_center_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

struct gcKind {
  bool leaderboard;
  std::string_view wildcard, localPrefix, ascType, notFound;
  std::string_view updatePrefix, deletePrefix, listPrefix, savePrefix, deleteLocPrefix;
  // The two localization fields: stored keys are fixed by the record, these
  // are App Store Connect's attribute names.
  std::string_view firstAttr, secondAttr;
  std::vector<model::GameCenterItem> model::GameCenterConfig::*items;
};

constexpr gcKind kLeaderboard{true,
                              "lbid",
                              "lb_",
                              "gameCenterLeaderboards",
                              "leaderboard not found",
                              "App Store Connect 更新排行榜失败：",
                              "App Store Connect 删除排行榜失败：",
                              "App Store Connect 获取排行榜本地化失败：",
                              "App Store Connect 保存排行榜本地化失败：",
                              "App Store Connect 删除排行榜本地化失败：",
                              "formatterOverride",
                              "formatterSuffix",
                              &model::GameCenterConfig::Leaderboards};
constexpr gcKind kAchievement{false,
                              "achid",
                              "ach_",
                              "gameCenterAchievements",
                              "achievement not found",
                              "App Store Connect 更新成就失败：",
                              "App Store Connect 删除成就失败：",
                              "App Store Connect 获取成就本地化失败：",
                              "App Store Connect 保存成就本地化失败：",
                              "App Store Connect 删除成就本地化失败：",
                              "beforeEarnedDescription",
                              "afterEarnedDescription",
                              &model::GameCenterConfig::Achievements};

constexpr std::string_view kLocalLocPrefix = "gcloc_";

struct gcItemBody {
  std::optional<std::string> Name, Reference, SortOrder;
  std::optional<int64_t> Points;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &gcItemBody::Name), Field("reference", &gcItemBody::Reference),
                      Field("sort_order", &gcItemBody::SortOrder), Field("points", &gcItemBody::Points)};
  }
};
VELLUMAR_JSON_DECLARE(gcItemBody);
VELLUMAR_JSON_DEFINE(gcItemBody);

struct gcLocBody {
  std::string Locale, Name, FormatterOverride, FormatterSuffix, BeforeEarned, AfterEarned;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("locale", &gcLocBody::Locale),
                      Field("name", &gcLocBody::Name),
                      Field("formatter_override", &gcLocBody::FormatterOverride),
                      Field("formatter_suffix", &gcLocBody::FormatterSuffix),
                      Field("before_earned_description", &gcLocBody::BeforeEarned),
                      Field("after_earned_description", &gcLocBody::AfterEarned)};
  }
};
VELLUMAR_JSON_DECLARE(gcLocBody);
VELLUMAR_JSON_DEFINE(gcLocBody);

bool present(const std::optional<std::string>& v) { return v && !base::IsBlank(*v); }

// The stored item (const or not, as the state); null when the app has no
// configuration or the configuration no such item.
template <class State>
auto* findItem(State& st, const gcKind& k, std::string_view appID, std::string_view itemID) {
  decltype(&((st.GameCenters.front()).*k.items).front()) none = nullptr;
  for (auto& c : st.GameCenters) {
    if (c.AppID != appID) continue;
    for (auto& it : c.*k.items)
      if (it.ID == itemID) return &it;
    return none;
  }
  return none;
}

// The kind's two localization fields of a stored record.
std::pair<std::string*, std::string*> locFields(const gcKind& k, model::GameCenterLocalization& l) {
  if (k.leaderboard) return {&l.FormatterOverride, &l.FormatterSuffix};
  return {&l.BeforeEarnedDescription, &l.AfterEarnedDescription};
}

model::GameCenterLocalization locFromRemote(const gcKind& k, const apple::ASCResource& res) {
  model::GameCenterLocalization l;
  l.ID = res.ID;
  l.Locale = res.AttrString("locale");
  l.Name = res.AttrString("name");
  auto [first, second] = locFields(k, l);
  *first = res.AttrString(k.firstAttr);
  *second = res.AttrString(k.secondAttr);
  return l;
}

base::Error deleteRemoteItem(const apple::ASC& api, const base::Context& ctx, const gcKind& k, std::string_view id) {
  return k.leaderboard ? api.DeleteGameCenterLeaderboard(ctx, id) : api.DeleteGameCenterAchievement(ctx, id);
}

}  // namespace

std::string gameCenterScoreSortType(std::string_view sortOrder) {
  std::string s = base::ToUpper(base::TrimSpace(sortOrder));
  if (s == "ASC" || s == "LOW_TO_HIGH" || s == "SMALLER_IS_BETTER") return "ASC";
  if (s == "DESC" || s == "HIGH_TO_LOW" || s == "LARGER_IS_BETTER") return "DESC";
  return {};
}

namespace {

// The family's five operations over one kind. Members of a small helper
// rather than of Server: only these handlers use them.
struct gcItems {
  Server& s;
  const gcKind& k;

  bool remote(std::string_view id) const { return !s.IsDemo() && !pages::isLocalID(id, k.localPrefix); }

  void update(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    gcItemBody body;
    if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
    if (remote(itemID)) {
      json::Object attrs;
      if (present(body.Name)) attrs["referenceName"] = base::TrimSpaceCopy(*body.Name);
      if (k.leaderboard && body.SortOrder) {
        if (auto sort = gameCenterScoreSortType(*body.SortOrder); !sort.empty()) attrs["scoreSortType"] = sort;
      }
      if (!k.leaderboard && body.Points && *body.Points > 0) attrs["points"] = *body.Points;
      if (!attrs.empty()) {
        auto api = s.ascClient();
        if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
        auto res = api.client->patchResource(r.Ctx, k.ascType, itemID, attrs);
        if (!res.ok()) return writeAppleErrWithLogs(w, k.updatePrefix, res.error(), {});
      }
    }
    model::GameCenterItem out;
    base::Error err = s.Store ? s.Store->Mutate([&](store::State& st) -> base::Error {
      auto* it = findItem(st, k, appID, itemID);
      if (!it) return errNotFound;
      if (present(body.Name)) it->Name = base::TrimSpaceCopy(*body.Name);
      if (present(body.Reference)) it->Reference = base::TrimSpaceCopy(*body.Reference);
      if (k.leaderboard && present(body.SortOrder)) it->SortOrder = base::TrimSpaceCopy(*body.SortOrder);
      if (!k.leaderboard && body.Points && *body.Points > 0) it->Points = *body.Points;
      out = *it;
      return {};
    })
                              : errNotFound;
    if (base::Is(err, errNotFound)) return writeErr(w, 404, k.notFound);
    if (err) return writeErr(w, 500, err.message());
    s.syncCache.invalidate({pages::gameCenterKey(appID)});
    writeData(w, 200, out);
  }

  void remove(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    if (remote(itemID)) {
      auto api = s.ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto err = deleteRemoteItem(*api.client, r.Ctx, k, itemID);
      if (err && !apple::IsASCStatus(err, 404)) return writeAppleErrWithLogs(w, k.deletePrefix, err, {});
    }
    bool removed = false;
    base::Error err = s.Store ? s.Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& c : st.GameCenters)
        if (c.AppID == appID &&
            std::erase_if(c.*k.items, [&](const model::GameCenterItem& it) { return it.ID == itemID; }) > 0)
          removed = true;
      return removed ? base::Error() : store::ErrNoStateChange;
    })
                              : base::Error();
    if (err) return writeErr(w, 500, err.message());
    if (!removed && s.IsDemo()) return writeErr(w, 404, k.notFound);
    s.syncCache.invalidate({pages::gameCenterKey(appID)});
    pages::writeDeleted(w, itemID);
  }

  void listLocalizations(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    if (remote(itemID)) {
      auto api = s.ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto listed = k.leaderboard ? api.client->ListGameCenterLeaderboardLocalizations(r.Ctx, itemID)
                                  : api.client->ListGameCenterAchievementLocalizations(r.Ctx, itemID);
      std::vector<model::GameCenterLocalization> out;
      if (!listed.ok()) {
        if (!apple::IsASCStatus(listed.error(), 404)) return writeAppleErrWithLogs(w, k.listPrefix, listed.error(), {});
      } else {
        for (const auto& res : *listed) out.push_back(locFromRemote(k, res));
      }
      return writeData(w, 200, out);
    }
    std::optional<std::vector<model::GameCenterLocalization>> out;
    if (s.Store) {
      (void)s.Store->View([&](const store::State& st) {
        auto* it = findItem(st, k, appID, itemID);
        if (it) out = it->Localizations;
        return base::Error();
      });
    }
    if (!out) return writeErr(w, 404, k.notFound);
    writeData(w, 200, *out);
  }

  void upsertLocalization(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    gcLocBody body;
    if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
    if (base::IsBlank(body.Locale) || base::IsBlank(body.Name))
      return writeErr(w, 400, "locale and name are required");
    auto localID = base::NewLocalID("gcloc");
    if (!localID.ok()) return writeErr(w, 500, localID.error().message());
    model::GameCenterLocalization loc;
    loc.ID = *localID;
    loc.Locale = base::TrimSpaceCopy(body.Locale);
    loc.Name = base::TrimSpaceCopy(body.Name);
    auto [first, second] = locFields(k, loc);
    *first = base::TrimSpaceCopy(k.leaderboard ? body.FormatterOverride : body.BeforeEarned);
    *second = base::TrimSpaceCopy(k.leaderboard ? body.FormatterSuffix : body.AfterEarned);
    if (remote(itemID)) {
      json::Object attrs{{"name", loc.Name}};
      if (!first->empty()) attrs[std::string(k.firstAttr)] = *first;
      if (!second->empty()) attrs[std::string(k.secondAttr)] = *second;
      auto api = s.ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto saved = k.leaderboard
                       ? api.client->UpsertGameCenterLeaderboardLocalization(r.Ctx, itemID, loc.Locale, attrs)
                       : api.client->UpsertGameCenterAchievementLocalization(r.Ctx, itemID, loc.Locale, attrs);
      if (!saved.ok()) return writeAppleErrWithLogs(w, k.savePrefix, saved.error(), {});
      if (!base::IsBlank(saved->ID)) loc.ID = saved->ID;
    }
    bool demo = s.IsDemo();
    base::Error err = s.Store ? s.Store->Mutate([&](store::State& st) -> base::Error {
      auto* it = findItem(st, k, appID, itemID);
      // Saved on App Store Connect already; the next refresh brings it in.
      if (!it) return demo ? errNotFound : store::ErrNoStateChange;
      for (auto& l : it->Localizations)
        if (base::EqualFold(l.Locale, loc.Locale)) {
          l = loc;
          return {};
        }
      it->Localizations.push_back(loc);
      return {};
    })
                              : (demo ? errNotFound : base::Error());
    if (base::Is(err, errNotFound)) return writeErr(w, 404, k.notFound);
    if (err) return writeErr(w, 500, err.message());
    s.syncCache.invalidate({pages::gameCenterKey(appID)});
    writeData(w, 200, loc);
  }

  void deleteLocalization(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard), locID = r.PathValue("locId");
    if (!s.IsDemo() && !base::HasPrefix(locID, kLocalLocPrefix)) {
      auto api = s.ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto err = k.leaderboard ? api.client->DeleteGameCenterLeaderboardLocalization(r.Ctx, locID)
                               : api.client->DeleteGameCenterAchievementLocalization(r.Ctx, locID);
      if (err && !apple::IsASCStatus(err, 404)) return writeAppleErrWithLogs(w, k.deleteLocPrefix, err, {});
    }
    base::Error err = s.Store ? s.Store->Mutate([&](store::State& st) -> base::Error {
      size_t removed = 0;
      for (auto& c : st.GameCenters) {
        if (c.AppID != appID) continue;
        for (auto& it : c.*k.items)
          if (it.ID == itemID)
            removed += std::erase_if(it.Localizations,
                                     [&](const model::GameCenterLocalization& l) { return l.ID == locID; });
      }
      return removed ? base::Error() : store::ErrNoStateChange;
    })
                              : base::Error();
    if (err) return writeErr(w, 500, err.message());
    s.syncCache.invalidate({pages::gameCenterKey(appID)});
    pages::writeDeleted(w, locID);
  }
};

}  // namespace

void Server::handleGCLeaderboardUpdate(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kLeaderboard}.update(w, r);
}
void Server::handleGCLeaderboardDelete(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kLeaderboard}.remove(w, r);
}
void Server::handleGCLeaderboardLocalizationsList(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kLeaderboard}.listLocalizations(w, r);
}
void Server::handleGCLeaderboardLocalizationUpsert(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kLeaderboard}.upsertLocalization(w, r);
}
void Server::handleGCLeaderboardLocalizationDelete(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kLeaderboard}.deleteLocalization(w, r);
}
void Server::handleGCAchievementUpdate(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kAchievement}.update(w, r);
}
void Server::handleGCAchievementDelete(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kAchievement}.remove(w, r);
}
void Server::handleGCAchievementLocalizationsList(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kAchievement}.listLocalizations(w, r);
}
void Server::handleGCAchievementLocalizationUpsert(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kAchievement}.upsertLocalization(w, r);
}
void Server::handleGCAchievementLocalizationDelete(net::ResponseWriter& w, net::Request& r) {
  gcItems{*this, kAchievement}.deleteLocalization(w, r);
}

}  // namespace vellumar::engine
