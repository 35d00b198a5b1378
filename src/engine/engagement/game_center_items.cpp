// Single leaderboards and achievements of an app's Game Center
// configuration and their localizations. The two kinds share every step and
// differ only in the names of things (gcKind); an item or localization that
// App Store Connect knows is changed there first, through the write kit, a
// local one only here. The item must belong to the path's app (stored under
// it, or for a delete listed under its detail) before anything is sent.
#include "engine/engagement/game_center.h"

#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/engagement/game_center_internal.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// One row of constants per kind, read by every gcItems operation: the strings name routes,
// resource types and error texts, and the leaderboard flag picks the branch where fields or API
// calls differ. wildcard has to equal the parameter name registerItemRoutes puts in the path,
// since the handlers read the item id with PathValue(k.wildcard).
struct gcKind {
  bool leaderboard;
  std::string_view wildcard, localPrefix, ascType, locType, notFound;
  // Texts put before an App Store Connect failure. Four go to the remoteWrite of their operation;
  // listPrefix goes to writeAppleErrWithLogs, because listing localizations reads without a kit.
  std::string_view updatePrefix, deletePrefix, listPrefix, savePrefix, deleteLocPrefix;
  // The two localization fields: stored keys are fixed by the record, these
  // are App Store Connect's attribute names.
  std::string_view firstAttr, secondAttr;
  // Which list of the configuration holds this kind; c.*k.items selects it, so look-ups and
  // erasures are written once for both kinds.
  std::vector<model::GameCenterItem> model::GameCenterConfig::*items;
};

// Filled by position, and nearly all members are string_views, so two swapped strings would still
// compile; keep the order of gcKind. The route handlers hold a reference to this constant for as
// long as they live, which its static storage allows.
constexpr gcKind kLeaderboard{true,
                              "lbid",
                              "lb_",
                              "gameCenterLeaderboards",
                              "gameCenterLeaderboardLocalizations",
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
                              "gameCenterAchievementLocalizations",
                              "achievement not found",
                              "App Store Connect 更新成就失败：",
                              "App Store Connect 删除成就失败：",
                              "App Store Connect 获取成就本地化失败：",
                              "App Store Connect 保存成就本地化失败：",
                              "App Store Connect 删除成就本地化失败：",
                              "beforeEarnedDescription",
                              "afterEarnedDescription",
                              &model::GameCenterConfig::Achievements};

// deleteLocalization takes an id with this prefix as one App Store Connect has never been given.
// upsertLocalization makes such ids with NewLocalID("gcloc"), so the two spellings must change
// together.
constexpr std::string_view kLocalLocPrefix = "gcloc_";
constexpr std::string_view kGCLocNotFound = "localization not found";

// A PATCH body: a member left out leaves the stored value alone. Blank strings and points of 0 or
// less are treated as left out too, so this route cannot empty a name or zero the points.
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

// Plain strings, so a member left out and an empty one look the same. The fields of both kinds are
// accepted, but upsertLocalization reads only the two that belong to the kind in hand.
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
  // decltype does not evaluate its operand, so front() is never called on an empty list. It yields
  // a pointer to a const or non-const item to match State, and gives every return the one type
  // that auto* deduction requires.
  decltype(&((st.GameCenters.front()).*k.items).front()) none = nullptr;
  for (auto& c : st.GameCenters) {
    if (c.AppID != appID) continue;
    // The pointer leads into the state itself: use it only inside the View or store callback that
    // supplied st, and not after the list has changed.
    for (auto& it : c.*k.items)
      if (it.ID == itemID) return &it;
    // The search ends at the app's first configuration, as storedConfig keeps one per app.
    return none;
  }
  return none;
}

// The kind's two localization fields of a stored record.
std::pair<std::string*, std::string*> locFields(const gcKind& k, model::GameCenterLocalization& l) {
  // The pointers lead into l, so l must outlive them; writing through them fills the record
  // directly.
  if (k.leaderboard) return {&l.FormatterOverride, &l.FormatterSuffix};
  return {&l.BeforeEarnedDescription, &l.AfterEarnedDescription};
}

// Fills only the two text fields of the given kind; the other kind's two keep their defaults.
model::GameCenterLocalization locFromRemote(const gcKind& k, const apple::ASCResource& res) {
  model::GameCenterLocalization l;
  l.ID = res.ID;
  if (k.leaderboard) {
    auto a = res.Attrs<apple::GameCenterLeaderboardLocalizationAttrs>();
    l.Locale = a.Locale;
    l.Name = a.Name;
    l.FormatterOverride = a.FormatterOverride;
    l.FormatterSuffix = a.FormatterSuffix;
  } else {
    auto a = res.Attrs<apple::GameCenterAchievementLocalizationAttrs>();
    l.Locale = a.Locale;
    l.Name = a.Name;
    l.BeforeEarnedDescription = a.BeforeEarnedDescription;
    l.AfterEarnedDescription = a.AfterEarnedDescription;
  }
  return l;
}

// The id can come straight from the request path, so it is escaped before it becomes part of an
// App Store Connect path.
std::string itemPath(const gcKind& k, std::string_view id) {
  return "/v1/" + std::string(k.ascType) + "/" + base::PathEscape(id);
}

std::string locPath(const gcKind& k, std::string_view id) {
  return "/v1/" + std::string(k.locType) + "/" + base::PathEscape(id);
}

}  // namespace

// Accepts App Store Connect's own words and the stored ones, ignoring case and outer spaces: "
// low_to_high " becomes "ASC", "HIGH_TO_LOW" becomes "DESC". This reverses
// gameCenterSortOrderFromRemote for those two orders. An order it does not know gives "", and
// update then leaves scoreSortType out of the request.
std::string gameCenterScoreSortType(std::string_view sortOrder) {
  std::string s = base::ToUpper(base::TrimSpace(sortOrder));
  if (s == "ASC" || s == "LOW_TO_HIGH" || s == "SMALLER_IS_BETTER") return "ASC";
  if (s == "DESC" || s == "HIGH_TO_LOW" || s == "LARGER_IS_BETTER") return "DESC";
  return {};
}

namespace {

// The family's five operations over one kind. Members of a small helper
// rather than of the family: only these handlers use them.
struct gcItems {
  EngineContext& s;
  const gcKind& k;

  // Decides from the mode and the id's prefix alone, not from what is stored. In demo mode every
  // item is therefore handled locally, whatever its id looks like.
  bool remote(std::string_view id) const { return !s.IsDemo() && !pages::isLocalID(id, k.localPrefix); }

  // Returns a copy, so callers can use it after the View has ended. It is only a snapshot: the
  // store callbacks look the item up again, because it may have changed during the calls to App
  // Store Connect. Without a store the result is empty, as for an unknown item.
  std::optional<model::GameCenterItem> stored(const std::string& appID, const std::string& itemID) const {
    std::optional<model::GameCenterItem> out;
    if (s.Store)
      (void)s.Store->View([&](const store::State& st) {
        if (auto* it = findItem(st, k, appID, itemID)) out = *it;
        return base::Error();
      });
    return out;
  }

  // Whether App Store Connect lists the item under the app's detail (the
  // whole list, past the 50 the detail includes).
  base::Result<bool> remoteOwned(const remoteWrite& kit, const std::string& itemID) const {
    auto detail = kit.asc().GetGameCenterDetail(kit.ctx(), kit.remoteAppID());
    // A 404 means the app has no Game Center detail, so it cannot own the item: that is a plain
    // "no". Other failures are passed on, so that a failed read is not mistaken for an item that
    // belongs elsewhere.
    if (!detail.ok() && apple::IsASCStatus(detail.error(), 404)) return false;
    if (!detail.ok()) return detail.error();
    return listsID(gameCenterDetailItems(kit.asc(), kit.ctx(), *detail, k.ascType), itemID);
  }

  base::Result<std::vector<apple::ASCResource>> listLocs(const remoteWrite& kit, const std::string& itemID) const {
    return k.leaderboard ? kit.asc().ListGameCenterLeaderboardLocalizations(kit.ctx(), itemID)
                         : kit.asc().ListGameCenterAchievementLocalizations(kit.ctx(), itemID);
  }

  // Deleted on the website: the stored item goes, the answer is 404.
  void forgetItem(remoteWrite& kit, net::ResponseWriter& w, const std::string& appID, const std::string& itemID) {
    // Answers the request on both paths, so callers return straight after it. Finding nothing to
    // erase is fine here, since the 404 is due either way.
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              for (auto& c : st.GameCenters)
                if (c.AppID == appID)
                  std::erase_if(c.*k.items, [&](const model::GameCenterItem& it) { return it.ID == itemID; });
              return {};
            },
            k.notFound))
      return;
    kit.invalidate({pages::gameCenterKey(appID)});
    writeErr(w, 404, k.notFound);
  }

  // Runs in a fixed order: check the item and body, change App Store Connect, then store, drop the
  // cached refresh and answer. A failure at App Store Connect returns before the store step, so
  // the stored item does not get ahead of the remote one.
  void update(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    gcItemBody body;
    if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
    // An item of another app, or none: nothing is sent.
    auto had = stored(appID, itemID);
    if (!had) return writeErr(w, 404, k.notFound);
    // App Store Connect keeps an item's vendor id for good: a new one would
    // be stored here only, and answered as done.
    if (remote(itemID) && present(body.Reference) && base::TrimSpaceCopy(*body.Reference) != had->Reference)
      return writeErr(w, 409, "reference cannot be changed once the item is on App Store Connect");
    remoteWrite kit(s, w, r, std::string(k.updatePrefix));
    // Its ID stays empty unless App Store Connect was asked and a resource came back; the store
    // step below uses that to tell whether there is an answer to merge.
    apple::ASCResource now;
    if (remote(itemID)) {
      // Only usable members are collected. An achievement body of just {"points": 0} leaves attrs
      // empty, so no request is made and the stored points stay as they are.
      json::Object attrs;
      if (present(body.Name)) attrs["referenceName"] = base::TrimSpaceCopy(*body.Name);
      if (k.leaderboard && body.SortOrder) {
        if (auto sort = gameCenterScoreSortType(*body.SortOrder); !sort.empty()) attrs["scoreSortType"] = sort;
      }
      if (!k.leaderboard && body.Points && *body.Points > 0) attrs["points"] = *body.Points;
      if (!attrs.empty()) {
        if (!kit.connect()) return;
        std::string path = itemPath(k, itemID);
        auto write = k.leaderboard ? apple::writes::UpdateGameCenterLeaderboard(itemID, attrs)
                                   : apple::writes::UpdateGameCenterAchievement(itemID, attrs);
        // The callback compares the item at path with attrs, which lets the kit find out whether
        // the change took hold. Both the write and the callback are given now to fill.
        base::Error err = kit.change(write, [&] { return rows::attributesHold(kit, path, attrs, &now); }, {}, &now);
        // Tested before the general error: an item that no longer exists remotely is also removed
        // from the store and answered with 404, not reported as a failed update.
        if (rows::goneRemotely(kit, err, path)) return forgetItem(kit, w, appID, itemID);
        if (err) return kit.fail(err);
        kit.did(fmt::format("updated {}", itemID));
      }
    }
    model::GameCenterItem out;
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              // Looked up afresh, as a refresh or delete may have removed the item since stored()
              // copied it; that case ends as not found.
              auto* it = findItem(st, k, appID, itemID);
              if (!it) return errNotFound;
              if (present(body.Name)) it->Name = base::TrimSpaceCopy(*body.Name);
              // App Store Connect keeps an item's vendor id for good.
              if (present(body.Reference) && !remote(itemID)) it->Reference = base::TrimSpaceCopy(*body.Reference);
              if (k.leaderboard && present(body.SortOrder)) it->SortOrder = base::TrimSpaceCopy(*body.SortOrder);
              if (!k.leaderboard && body.Points && *body.Points > 0) it->Points = *body.Points;
              // App Store Connect's answer is what it holds now, a name given
              // on the website included.
              if (!now.ID.empty()) {
                // Runs after the body's values are applied, so App Store Connect's answer wins.
                // Each field is guarded, so an answer lacking a name, vendor id or points does not
                // wipe the stored value.
                auto a = now.Attrs<apple::GameCenterItemAttrs>();
                if (!base::IsBlank(a.ReferenceName)) it->Name = a.ReferenceName;
                if (!a.VendorIdentifier.empty()) it->Reference = a.VendorIdentifier;
                if (!k.leaderboard && a.Points.sent) it->Points = a.Points.value;
              }
              // Copied inside the callback, because it points into the state and must not be used
              // once the callback returns.
              out = *it;
              return {};
            },
            k.notFound))
      return;
    kit.invalidate({pages::gameCenterKey(appID)});
    writeData(w, 200, out);
  }

  // Unlike update, this also accepts an item that is not stored, provided its id is a remote one
  // and App Store Connect lists it under this app.
  void remove(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    bool have = stored(appID, itemID).has_value();
    if (!have && !remote(itemID)) return writeErr(w, 404, k.notFound);
    remoteWrite kit(s, w, r, std::string(k.deletePrefix));
    if (remote(itemID)) {
      // remoteApp is used here where update needs only connect: remoteOwned reads the detail by
      // kit.remoteAppID().
      if (!kit.remoteApp(appID)) return;
      if (!have) {
        // Not learnt yet: deleted only when App Store Connect lists it
        // under this app's Game Center.
        auto ours = remoteOwned(kit, itemID);
        if (!ours.ok()) return kit.fail(ours.error());
        if (!*ours) return writeErr(w, 404, k.notFound);
      }
      std::string path = itemPath(k, itemID);
      // For a delete the callback is the reverse of an existence check: the change holds once
      // nothing is found at path.
      auto write = k.leaderboard ? apple::writes::DeleteGameCenterLeaderboard(itemID)
                                 : apple::writes::DeleteGameCenterAchievement(itemID);
      // Already gone at Apple: the stored item still goes.
      base::Error err =
          kit.change(write, [&]() -> base::Result<bool> { return !TRY(kit.exists(path)); }, {404});
      if (err) return kit.fail(err);
      kit.did(fmt::format("deleted {}", itemID));
    }
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              // Counted so that erasing nothing is reported as no state change, as happens for an
              // item known only to App Store Connect.
              size_t removed = 0;
              for (auto& c : st.GameCenters)
                if (c.AppID == appID)
                  removed += std::erase_if(c.*k.items, [&](const model::GameCenterItem& it) { return it.ID == itemID; });
              return removed ? base::Error() : store::ErrNoStateChange;
            },
            k.notFound))
      return;
    kit.invalidate({pages::gameCenterKey(appID)});
    pages::writeDeleted(w, itemID);
  }

  // A remote item's localizations are read live and passed on without being stored; those of a
  // local item, or of any item in demo mode, come from the store.
  void listLocalizations(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    if (remote(itemID)) {
      auto api = s.ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto listed = k.leaderboard ? api.client->ListGameCenterLeaderboardLocalizations(r.Ctx, itemID)
                                  : api.client->ListGameCenterAchievementLocalizations(r.Ctx, itemID);
      std::vector<model::GameCenterLocalization> out;
      if (!listed.ok()) {
        // A 404 from App Store Connect is answered with an empty list and status 200; other
        // failures are reported as errors.
        if (!apple::IsASCStatus(listed.error(), 404)) return writeAppleErrWithLogs(w, k.listPrefix, listed.error(), {});
      } else {
        for (const auto& res : *listed) out.push_back(locFromRemote(k, res));
      }
      return writeData(w, 200, out);
    }
    auto it = stored(appID, itemID);
    if (!it) return writeErr(w, 404, k.notFound);
    writeData(w, 200, it->Localizations);
  }

  void upsertLocalization(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard);
    gcLocBody body;
    if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
    if (base::IsBlank(body.Locale) || base::IsBlank(body.Name))
      return writeErr(w, 400, "locale and name are required");
    // An item of another app, or none: nothing is sent.
    if (!stored(appID, itemID)) return writeErr(w, 404, k.notFound);
    // Made before it is known whether it will be needed: for a remote item, locFromRemote later
    // replaces it with App Store Connect's id.
    auto localID = base::NewLocalID("gcloc");
    if (!localID.ok()) return writeErr(w, 500, localID.error().message());
    model::GameCenterLocalization loc;
    loc.ID = *localID;
    loc.Locale = base::TrimSpaceCopy(body.Locale);
    loc.Name = base::TrimSpaceCopy(body.Name);
    // first and second point into loc, so the two assignments below fill the kind's own fields of
    // the record.
    auto [first, second] = locFields(k, loc);
    *first = base::TrimSpaceCopy(k.leaderboard ? body.FormatterOverride : body.BeforeEarned);
    *second = base::TrimSpaceCopy(k.leaderboard ? body.FormatterSuffix : body.AfterEarned);
    remoteWrite kit(s, w, r, std::string(k.savePrefix));
    if (remote(itemID)) {
      if (!kit.connect()) return;
      // The locale is not among the attributes: a patch leaves it alone and a create takes it
      // separately. Empty optional texts are left out, so a patch does not touch what App Store
      // Connect holds for them.
      json::Object attrs{{"name", loc.Name}};
      if (!first->empty()) attrs[std::string(k.firstAttr)] = *first;
      if (!second->empty()) attrs[std::string(k.secondAttr)] = *second;
      // The item's localization of the locale, patched; else made.
      std::vector<apple::ASCResource> listed;
      // Has three outcomes: an error, no localization for the locale, or the one found. The code
      // below tells them apart to choose between failing, creating and patching.
      auto find = [&]() -> base::Result<std::optional<apple::ASCResource>> {
        listed = TRY(listLocs(kit, itemID));
        return rows::firstWith(listed, &apple::LocalizationAttrs::Locale, loc.Locale, true);
      };
      auto there = find();
      if (!there.ok()) {
        if (rows::goneRemotely(kit, there.error(), itemPath(k, itemID))) return forgetItem(kit, w, appID, itemID);
        return kit.fail(there.error());
      }
      apple::ASCResource saved;
      if (*there) {
        std::string path = locPath(k, (*there)->ID);
        base::Error err = kit.change(apple::writes::PatchResource(k.locType, (*there)->ID, attrs),
                                     [&] { return rows::attributesHold(kit, path, attrs, &saved); }, {}, &saved);
        if (err) return kit.fail(err);
        // When no resource came back from the patch, the one found before it serves as the base,
        // which keeps its id and locale.
        if (saved.ID.empty()) saved = **there;
        // The sent values are laid over that base. With a found name "Score" and suffix "pts", and
        // only the name "Points" sent, the stored record gets "Points" and keeps "pts".
        for (const auto& [key, v] : attrs) saved.Attributes[key] = v;
      } else {
        auto write = k.leaderboard ? apple::writes::CreateGameCenterLeaderboardLocalization(itemID, loc.Locale, attrs)
                                   : apple::writes::CreateGameCenterAchievementLocalization(itemID, loc.Locale, attrs);
        // The listing just made already showed that the locale is absent, so the first look-up
        // returns that result; any later one lists again and can find a localization made
        // meanwhile. The key holds the lower-cased locale, so "en-US" and "en-us" count as the
        // same creation.
        bool firstFind = true;
        auto made = kit.createOnce(
            "game_center_localization:" + itemID + ":" + base::ToLower(loc.Locale),
            [&]() -> base::Result<std::optional<apple::ASCResource>> {
              if (firstFind) {
                firstFind = false;
                return *there;
              }
              return find();
            },
            write);
        if (!made.ok()) return kit.fail(made.error());
        saved = *made;
      }
      // Saved first because the next line overwrites loc whole; it fills the gap when the returned
      // resource carries no locale.
      std::string locale = loc.Locale;
      loc = locFromRemote(k, saved);
      if (loc.Locale.empty()) loc.Locale = locale;
      kit.did("saved localization " + loc.ID);
    }
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              auto* it = findItem(st, k, appID, itemID);
              if (!it) return errNotFound;
              // One record per locale: saving "en-us" replaces a stored "en-US". Matching the id
              // as well catches the same record stored under another locale. The replacement is
              // whole, id included.
              for (auto& l : it->Localizations)
                if (base::EqualFold(l.Locale, loc.Locale) || l.ID == loc.ID) {
                  l = loc;
                  return {};
                }
              it->Localizations.push_back(loc);
              return {};
            },
            k.notFound))
      return;
    kit.invalidate({pages::gameCenterKey(appID)});
    writeData(w, 200, loc);
  }

  // The item itself must be stored, but the localization need not be: one with a remote id under a
  // remote item can still be deleted.
  void deleteLocalization(net::ResponseWriter& w, net::Request& r) {
    std::string appID = r.PathValue("id"), itemID = r.PathValue(k.wildcard), locID = r.PathValue("locId");
    auto item = stored(appID, itemID);
    if (!item) return writeErr(w, 404, k.notFound);
    bool have = std::any_of(item->Localizations.begin(), item->Localizations.end(),
                            [&](const model::GameCenterLocalization& l) { return l.ID == locID; });
    // Both ids must be remote. A localization with a local id under a remote item is removed from
    // the store only.
    bool live = remote(itemID) && !base::HasPrefix(locID, kLocalLocPrefix);
    if (!have && !live) return writeErr(w, 404, kGCLocNotFound);
    remoteWrite kit(s, w, r, std::string(k.deleteLocPrefix));
    auto write = k.leaderboard ? apple::writes::DeleteGameCenterLeaderboardLocalization(locID)
                               : apple::writes::DeleteGameCenterAchievementLocalization(locID);
    // Only a live localization reaches deleteChild; it gets have and a way to list the item's
    // localizations, for an id the store does not know. False ends the request here, before the
    // stored copy is touched.
    if (live && !rows::deleteChild(kit, w, have, [&] { return listLocs(kit, itemID); }, locID, write,
                                   locPath(k, locID), kGCLocNotFound, "deleted localization " + locID))
      return;
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              auto* it = findItem(st, k, appID, itemID);
              if (!it) return errNotFound;
              auto n = std::erase_if(it->Localizations,
                                     [&](const model::GameCenterLocalization& l) { return l.ID == locID; });
              return n ? base::Error() : store::ErrNoStateChange;
            },
            k.notFound))
      return;
    kit.invalidate({pages::gameCenterKey(appID)});
    pages::writeDeleted(w, locID);
  }
};

}  // namespace

// Builds the ten item routes from two kinds and five steps; a new step needs a gcItems method and
// one row in the loop.
void GameCenterHandlers::registerItemRoutes(RouteTable& t) {
  // Leaderboards and achievements share every step; a row names the kind
  // and the step.
  using step = void (gcItems::*)(net::ResponseWriter&, net::Request&);
  // The handler keeps a reference to kind and runs long after this function returns, so kind must
  // be one of the static constants, not a local copy. A new gcItems is made for each request and
  // holds no state between them.
  auto item = [this](const gcKind& kind, step op) {
    return net::Handler(
        [this, &kind, op](net::ResponseWriter& w, net::Request& r) { (gcItems{eng_, kind}.*op)(w, r); });
  };
  for (const auto& [kind, base, param] : {std::tuple{&kLeaderboard, "leaderboards", "lbid"},
                                          std::tuple{&kAchievement, "achievements", "achid"}}) {
    // Doubled braces come out as single ones, so the first pass gives
    // "/api/account/apps/{id}/game-center/leaderboards/{lbid}". param must match the wildcard of
    // the same kind.
    std::string one = fmt::format("/api/account/apps/{{id}}/game-center/{}/{{{}}}", base, param);
    t.route("PATCH " + one, item(*kind, &gcItems::update));
    t.route("DELETE " + one, item(*kind, &gcItems::remove));
    t.route("GET " + one + "/localizations", item(*kind, &gcItems::listLocalizations));
    t.route("PUT " + one + "/localizations", item(*kind, &gcItems::upsertLocalization));
    t.route("DELETE " + one + "/localizations/{locId}", item(*kind, &gcItems::deleteLocalization));
  }
}

}  // namespace vellumar::engine
