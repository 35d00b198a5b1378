// The order of the items of one screenshot or preview set: the new order
// is tested against the set's items, sent to App Store Connect (live
// mode) and applied to the state. The two handlers differ only in the
// table of names below. Also the App Store Connect version localization
// behind a local one, found (or made) by locale.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/media/media_order.h"
#include "engine/media/previews.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(reorderRequest)

base::Result<std::vector<model::Screenshot>> validateReorderIDs(const std::vector<std::string>& ids,
                                                                const std::vector<model::Screenshot>& items,
                                                                std::string_view kind) {
  if (ids.empty()) return base::Errorf("{}_ids is required", kind);
  if (ids.size() != items.size())
    return base::Errorf("{}_ids count ({}) must match existing {} count ({})", kind, ids.size(), kind, items.size());
  std::vector<model::Screenshot> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : ids) {
    std::string id = base::TrimSpaceCopy(raw);
    if (id.empty()) return base::Errorf("{}_ids must not contain empty id", kind);
    if (!seen.insert(id).second) return base::Errorf("duplicate id {} in {}_ids", base::Quote(id), kind);
    auto it = std::find_if(items.begin(), items.end(), [&](const model::Screenshot& s) { return s.ID == id; });
    if (it == items.end()) return base::Errorf("unknown {} id {}", kind, base::Quote(id));
    out.push_back(*it);
  }
  return out;
}

namespace {

// The client of the active account and the App Store Connect version
// localization behind loc (made there, with the version, when create is
// set); the id is never empty on success.
struct remoteLocalization {
  std::shared_ptr<apple::ASC> api;
  std::string id;
};
base::Result<remoteLocalization> resolveRemoteLocalizationID(EngineContext& eng, const base::Context& ctx, bool create,
                                                             const model::App& app, const model::Version& ver,
                                                             const model::Localization& loc) {
  auto rv = TRY(remoteVersion(eng, ctx, create, app, ver));
  if (!base::IsBlank(loc.ID) && !model::HasLocalPrefix(loc.ID, model::kPrefixLocalization))
    return remoteLocalization{rv.api, loc.ID};
  if (create)
    return remoteLocalization{
        rv.api, TRY(upsertRemoteVersionLocalization(eng.writeLocks, ctx, *rv.api, rv.version.ID, loc, false)).ID};
  auto listed = TRY(rv.api->ListAppStoreVersionLocalizations(ctx, rv.version.ID));
  for (const auto& l : listed)
    if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, loc.Locale) && !l.ID.empty())
      return remoteLocalization{rv.api, l.ID};
  return base::Errorf("App Store Connect 未找到语言 {}", loc.Locale);
}

// What differs between the two members of the family.
struct orderFamily {
  std::string_view kind;          // "screenshot" or "preview"
  std::string_view setPrefix;     // local set ids
  std::string_view remoteMissing; // the remote set is not found
  std::string_view errPrefix;
  std::string_view localMissing;
};

constexpr orderFamily kScreenshotOrder{"screenshot", "set", "App Store Connect 未找到截图集 {}",
                                       "App Store Connect 调整截图顺序失败：", "screenshot set not found"};
constexpr orderFamily kPreviewOrder{"preview", "pset", "App Store Connect 未找到预览视频集 {}",
                                    "App Store Connect 调整预览视频顺序失败：", "preview set not found"};

template <class Set>
std::vector<model::Screenshot>& itemsOf(Set& s) {
  if constexpr (std::is_same_v<std::remove_const_t<Set>, model::PreviewSet>) return s.Previews;
  else return s.Screenshots;
}
template <class Set>
const std::vector<model::Screenshot>& itemsOf(const Set& s) {
  if constexpr (std::is_same_v<Set, model::PreviewSet>) return s.Previews;
  else return s.Screenshots;
}

template <class Set>
std::vector<Set>& setsOf(model::Localization& l) {
  if constexpr (std::is_same_v<Set, model::PreviewSet>) return l.PreviewSets;
  else return l.ScreenshotSets;
}

// The remote set: the local id unless it is empty or local, else the set
// of the display type under the remote localization.
template <class Set, class ListFn>
base::Result<std::string> remoteSetID(EngineContext& s, const base::Context& ctx, const orderFamily& fam,
                                      const model::App& app, const model::Version& ver, const model::Localization& loc,
                                      const Set& set, std::string apple::MediaSetTypeAttrs::*attr,
                                      const std::string& ascForm, ListFn list) {
  if (!set.ID.empty() && !model::HasLocalPrefix(set.ID, fam.setPrefix)) return set.ID;
  auto remote = TRY(resolveRemoteLocalizationID(s, ctx, false, app, ver, loc));
  auto sets = TRY(list(*remote.api, remote.id));
  for (const apple::ASCResource& r : sets)
    if (base::EqualFold(r.Attrs<apple::MediaSetTypeAttrs>().*attr, ascForm) && !r.ID.empty()) return r.ID;
  return base::Error::New(fmt::format(fmt::runtime(fam.remoteMissing), ascForm));
}

}  // namespace

namespace {

template <class Set>
void handleReorder(EngineContext& s, net::ResponseWriter& w, net::Request& r, const orderFamily& fam) {
  std::string locID = r.PathValue("locId");
  reorderRequest body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  const auto& ids = fam.kind == "preview" ? body.PreviewIDs : body.ScreenshotIDs;
  auto held = copyLocalizationAt(s.Store, locID);
  if (!held) return writeErr(w, 404, "localization not found");
  const model::App& app = held->app;
  const model::Version& ver = held->ver;
  model::Localization& loc = held->ver.Localizations[held->loc];
  std::string normal = base::IsBlank(body.DisplayType) ? "" : normalDisplayType(body.DisplayType);
  auto& sets = setsOf<Set>(loc);
  const Set* chosen = nullptr;
  for (const auto& set : sets)
    if ((!body.SetID.empty() && set.ID == body.SetID) || (!normal.empty() && set.DisplayType == normal)) {
      chosen = &set;
      break;
    }
  if (!chosen && normal.empty() && body.SetID.empty() && sets.size() == 1) chosen = &sets[0];
  if (!chosen) {
    if (normal.empty() && body.SetID.empty()) return writeErr(w, 400, "display_type is required");
    return writeErr(w, 404, fam.localMissing);
  }
  auto ordered = validateReorderIDs(ids, itemsOf(*chosen), fam.kind);
  if (!ordered.ok()) return writeErr(w, 400, ordered.error().message());
  remoteWrite kit(s, w, r, std::string(fam.errPrefix));
  if (!s.IsDemo()) {
    if (!kit.connect()) return;
    constexpr bool preview = std::is_same_v<Set, model::PreviewSet>;
    const base::Context& ctx = kit.ctx();
    base::Result<std::string> remote = base::Error::New("remote set not resolved");
    if constexpr (preview)
      remote = remoteSetID(s, ctx, fam, app, ver, loc, *chosen, &apple::MediaSetTypeAttrs::PreviewType,
                           apple::ASCPreviewType(chosen->DisplayType),
                           [&](const apple::ASC& a, const std::string& id) { return a.ListAppPreviewSets(ctx, id); });
    else
      remote = remoteSetID(s, ctx, fam, app, ver, loc, *chosen, &apple::MediaSetTypeAttrs::ScreenshotDisplayType,
                           apple::ASCDisplayType(chosen->DisplayType),
                           [&](const apple::ASC& a, const std::string& id) { return a.ListScreenshotSets(ctx, id); });
    if (!remote.ok()) return kit.fail(remote.error());
    // Read first: an order App Store Connect already holds is not sent again.
    auto aligned = alignMediaOrder(kit, preview ? mediaKind::Preview : mediaKind::Screenshot, *remote, ids);
    if (!aligned.ok()) return kit.fail(aligned.error());
  }
  std::string setID = chosen->ID, displayType = chosen->DisplayType;
  std::optional<Set> reply;
  std::string conflict;
  auto err = s.Store->Mutate([&](store::State& st) -> base::Error {
    auto at = findLocalizationPos(st, locID);
    if (!at.found()) return errNotFound;
    auto& live = setsOf<Set>(st.Apps[at.app].Versions[at.ver].Localizations[at.loc]);
    auto it = std::find_if(live.begin(), live.end(), [&](const Set& x) {
      return x.ID == setID || (!displayType.empty() && x.DisplayType == displayType);
    });
    if (it == live.end()) return errNotFound;
    // Tested again against the set as it is now: an item another request
    // added or removed since the snapshot is never lost or revived.
    auto again = validateReorderIDs(ids, itemsOf(*it), fam.kind);
    if (!again.ok()) {
      conflict = again.error().message();
      return again.error();
    }
    itemsOf(*it) = std::move(*again);
    reply = *it;
    return base::Error();
  });
  if (!reply) {
    if (!conflict.empty()) return writeErr(w, 409, conflict);
    return writeErr(w, 404, fam.localMissing);
  }
  if (err) return writeMutateErr(s, w, err, fam.localMissing, kit.done());
  s.syncCache.invalidate({"localizations:" + ver.ID});
  writeData(w, 200, *reply);
}

}  // namespace

void MediaHandlers::handleScreenshotReorder(net::ResponseWriter& w, net::Request& r) {
  handleReorder<model::ScreenshotSet>(eng_, w, r, kScreenshotOrder);
}

void MediaHandlers::handlePreviewReorder(net::ResponseWriter& w, net::Request& r) {
  handleReorder<model::PreviewSet>(eng_, w, r, kPreviewOrder);
}

}  // namespace vellumar::engine
