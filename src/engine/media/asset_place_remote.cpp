// A placement carried out: on App Store Connect (the version
// localization's screenshot or preview set, or the custom page
// localization's creative asset set, each found by its natural key or made
// when missing), and for a version in the local state too, so the listing
// shows the placed assets before the next refresh. Everything goes through
// the request's write kit: items App Store Connect already holds (by
// checksum) are adopted, never sent again, so a retry after any failure
// sends only what is missing.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/url.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/core/context.h"
#include "engine/core/remote_write.h"
#include "engine/engagement/engagement_services.h"
#include "engine/media/asset_routes.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

bool allRemote(const std::vector<AssetLibraryRecord>& assets) {
  return std::all_of(assets.begin(), assets.end(), [](const AssetLibraryRecord& a) { return !a.RemoteID.empty(); });
}

std::vector<std::string> remoteIDs(const std::vector<AssetLibraryRecord>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.RemoteID);
  return out;
}

std::string appAssetsPath(const std::string& appID) {
  return "/v1/apps/" + base::PathEscape(appID) + "/appAssets?limit=200";
}

// Whether every id is a complete item of items.
bool holdsAll(const std::vector<apple::ASCResource>& items, const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(items.begin(), items.end(),
                       [&](const apple::ASCResource& it) { return it.ID == id && mediaItemComplete(it); });
  });
}

// Library assets already at App Store Connect attached to the set in one
// call. True when the set then lists them all complete; an attach App
// Store Connect refused, or one that left no item of the set's kind (ids
// of app assets are not screenshots), is no placement: the bytes go up
// instead. An unknown outcome that a fresh read cannot settle is the error.
base::Result<bool> attachHeld(remoteWrite& kit, mediaKind kind, const std::string& setID,
                              const std::vector<std::string>& ids) {
  auto inSet = [&]() -> base::Result<bool> { return holdsAll(TRY(listMediaSet(kit, kind, setID)), ids); };
  if (TRY(inSet())) return true;
  base::Error err = kit.change(kind == mediaKind::Preview ? apple::writes::AddPreviewsToSet(setID, ids)
                                                          : apple::writes::AddScreenshotsToSet(setID, ids),
                               inSet);
  if (err) {
    if (net::IsOutcomeUnknown(err)) return err;
    return false;
  }
  return inSet();
}

// The page localization of locale under the page's App Store Connect
// version: the one listed, else made now.
base::Result<std::string> pageLocalizationOnce(remoteWrite& kit, const std::string& pageVersionID,
                                               std::string_view locale) {
  remoteWrite ck = kit.worker(kit.ctx());
  auto loc = ck.createOnce(
      "custom_page_localization:" + pageVersionID + ":" + base::ToLower(locale),
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        auto listed = TRY(ck.asc().ListCustomProductPageLocalizations(ck.ctx(), pageVersionID));
        for (auto& l : listed)
          if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, locale) && !l.ID.empty())
            return std::optional(std::move(l));
        return std::optional<apple::ASCResource>();
      },
      apple::writes::CreateCustomProductPageLocalization(pageVersionID, locale, ""));
  if (!loc.ok()) return loc.error();
  for (const auto& d : ck.done()) kit.did(d);
  return loc->ID;
}

// The creative asset set of a display type under a page localization
// (App Store Connect's 404 for the listing counts as none).
base::Result<std::string> creativeSetOnce(remoteWrite& kit, const std::string& localizationID,
                                          std::string_view group) {
  const std::string display = apple::ASCAssetDisplayType(group);
  remoteWrite ck = kit.worker(kit.ctx());
  auto set = ck.createOnce(
      "asc_creative_set:" + localizationID + ":" + base::ToLower(display),
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        auto listed = ck.asc().ListCPPCreativeAssetSets(ck.ctx(), localizationID);
        if (!listed.ok()) {
          if (apple::IsASCStatus(listed.error(), 404)) return std::optional<apple::ASCResource>();
          return listed.error();
        }
        for (auto& s : *listed)
          if (base::EqualFold(s.Attrs<apple::CreativeAssetSetAttrs>().CreativeAssetType, display) && !s.ID.empty())
            return std::optional(std::move(s));
        return std::optional<apple::ASCResource>();
      },
      apple::writes::CreateCPPCreativeAssetSet(localizationID, group));
  if (!set.ok()) return set.error();
  for (const auto& d : ck.done()) kit.did(d);
  return set->ID;
}

// Attaches the ids the creative set does not list yet, in order.
base::Error attachCreatives(remoteWrite& kit, const std::string& setID, const std::vector<std::string>& ids) {
  const std::string path = "/v1/appCreativeAssetSets/" + base::PathEscape(setID) + "/appAssets?limit=200";
  auto listed = [&]() -> base::Result<std::set<std::string>> {
    std::set<std::string> there;
    for (const auto& it : TRY(kit.asc().DoListAll(kit.ctx(), path)).Data) there.insert(it.ID);
    return there;
  };
  auto there = TRY(listed());
  std::vector<std::string> missing;
  for (const auto& id : ids)
    if (!there.contains(id) && std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
  if (missing.empty()) return {};
  TRY(kit.change(apple::writes::AddCreativeAssetsToSet(setID, missing), [&]() -> base::Result<bool> {
    auto now = TRY(listed());
    return std::all_of(missing.begin(), missing.end(), [&](const std::string& id) { return now.contains(id); });
  }));
  kit.did(fmt::format("attached {} assets to creative set {}", missing.size(), setID));
  return {};
}

}  // namespace

base::Result<std::string> uploadAppAssetOnce(const base::Context& ctx, const remoteWriter& wr,
                                             const std::string& remoteAppID, const appAssetFile& f) {
  const apple::UploadSource& src = *f.source;
  const std::string list = appAssetsPath(remoteAppID);
  auto isFile = [&](const apple::ASCResource& it) {
    auto a = it.Attrs<apple::AppAssetAttrs>();
    if (!a.SHA256.empty() && !f.sha256.empty()) return base::EqualFold(a.SHA256, f.sha256);
    return a.FileName == f.name && a.FileSize == src.Size();
  };
  auto gone = [&](const base::Context& c, const std::string& id) -> base::Error {
    return wr.change(
        c, apple::writes::DeleteAppAsset(id),
        [&]() -> base::Result<bool> { return !TRY(wr.exists(c, "/v1/appAssets/" + base::PathEscape(id))); }, {404});
  };
  bool adopted = false;
  auto reserved = wr.createOnce(
      ctx, "asc_app_asset:" + remoteAppID + ":" + base::ToLower(f.sha256),
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        auto held = TRY(wr.asc().DoListAll(ctx, list));
        for (const auto& it : held.Data)
          if (isFile(it) && mediaItemComplete(it)) {
            adopted = true;
            return std::optional(it);
          }
        // A reservation of this file that an earlier attempt left (a kill,
        // a lost reply) is no upload to finish here: it goes first.
        for (const auto& it : held.Data)
          if (isFile(it)) TRY(gone(ctx, it.ID));
        return std::optional<apple::ASCResource>();
      },
      apple::writes::CreateAppAsset(remoteAppID, f.name, src.Size(), f.assetType, f.group, f.mimeType, f.sha256));
  if (!reserved.ok()) return reserved.error();
  if (reserved->ID.empty()) return base::Error::New("asc: appAssets response missing id");
  const std::string id = reserved->ID;
  if (adopted) return id;
  // What is left of a reservation whose bytes or commit failed goes at once,
  // on a context of its own; one this cannot remove goes on the next try.
  auto drop = [&](base::Error err) {
    (void)gone(base::Context::Background(), id);
    return err;
  };
  // The service may already hold these bytes (known by their checksum) and
  // then lists no operations: that is a reservation to commit at once.
  auto ops = apple::UploadOperationsOf(*reserved);
  auto md5 = ops.empty() ? src.MD5Hex() : wr.asc().uploadAssetChunks(ctx, ops, src, "asset");
  if (!md5.ok()) return drop(md5.error());
  base::Error committed = wr.change(ctx, apple::writes::CommitAppAsset(id, *md5), [&]() -> base::Result<bool> {
    auto held = TRY(wr.asc().DoListAll(ctx, list));
    return holdsAll(held.Data, {id});
  });
  if (committed) return drop(committed);
  return id;
}

base::Result<AssetLibraryHandlers::placedAssets> AssetLibraryHandlers::placeAssetsVersionRemote(
    remoteWrite& kit, std::string_view locale, std::string_view slotType, std::string_view group, const model::App& app,
    const model::Version& ver, const std::vector<AssetLibraryRecord>& assets, const placedOneFn& placedOne) {
  model::Localization loc;
  loc.Locale = std::string(locale);
  for (const auto& l : ver.Localizations)
    if (base::EqualFold(l.Locale, locale)) {
      loc = l;
      break;
    }
  const bool preview = slotType == "preview";
  const mediaKind kind = preview ? mediaKind::Preview : mediaKind::Screenshot;
  auto target = TRY(resolveRemoteMediaSet(eng_, kit, app, ver, loc, kind,
                                          preview ? std::string(group) : apple::ASCAssetDisplayType(group)));
  placedAssets out;
  out.setID = target.setID;
  if (allRemote(assets) && TRY(attachHeld(kit, kind, out.setID, remoteIDs(assets)))) {
    out.itemIDs = remoteIDs(assets);
    for (size_t i = 0; i < assets.size(); ++i) TRY(placedOne(i, out.setID, out.itemIDs[i]));
    return out;
  }
  std::vector<mediaJob> jobs(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    std::string path = storedAssetPath(a);
    if (path.empty())
      return base::Errorf("missing local bytes for {} asset {}", preview ? "preview" : "screenshot", base::Quote(a.Name));
    jobs[i].setID = out.setID;
    jobs[i].fileName = a.Name;
    jobs[i].source = TRY(apple::UploadSource::File(path));
    jobs[i].md5 = TRY(jobs[i].source.MD5Hex());
    jobs[i].mimeType = a.MimeType;
  }
  TRY(putMediaFiles(kit, kind, jobs, [&](const mediaJob& j) {
    return placedOne(size_t(&j - jobs.data()), out.setID, j.remoteID);
  }));
  for (const auto& j : jobs) out.itemIDs.push_back(j.remoteID);
  return out;
}

base::Result<AssetLibraryHandlers::placedAssets> AssetLibraryHandlers::placeAssetsCustomPageRemote(
    remoteWrite& kit, std::string_view locale, std::string_view, std::string_view group, const model::App& app,
    const model::CustomProductPage& page, const std::vector<AssetLibraryRecord>& assets) {
  std::string pageVersion = TRY(ensureCPPVersionID(eng_, kit, app.ID, page.ID));
  std::string locID = TRY(pageLocalizationOnce(kit, pageVersion, locale));
  std::string remoteApp = TRY(eng_.resolveRemoteAppID(kit.ctx(), kit.asc(), app));
  // What the app holds: a library asset whose remote id it no longer lists
  // complete is sent again (adopted by its checksum when it is there).
  auto held = TRY(kit.asc().DoListAll(kit.ctx(), appAssetsPath(remoteApp)));
  placedAssets out;
  for (const auto& a : assets) {
    if (!a.RemoteID.empty() && holdsAll(held.Data, {a.RemoteID})) {
      out.itemIDs.push_back(a.RemoteID);
      continue;
    }
    std::string path = storedAssetPath(a);
    if (path.empty()) return base::Errorf("missing local bytes for asset {}", base::Quote(a.Name));
    auto src = TRY(apple::UploadSource::File(path));
    // The new id serves this placement only; the library keeps its record.
    appAssetFile f{a.Name, a.AssetType, std::string(group), a.MimeType, a.SHA256, &src};
    out.itemIDs.push_back(TRY(uploadAppAssetOnce(kit.ctx(), kit.writer(), remoteApp, f)));
    kit.did(fmt::format("uploaded asset {} ({})", out.itemIDs.back(), a.Name));
  }
  out.setID = TRY(creativeSetOnce(kit, locID, group));
  TRY(attachCreatives(kit, out.setID, out.itemIDs));
  return out;
}

base::Error alignPlacedOrder(EngineContext& s, remoteWrite& kit, const std::string& appID, const std::string& versionID,
                             std::string_view locale, std::string_view slotType, std::string_view group,
                             const std::string& setID, const std::vector<std::string>& placed) {
  const mediaKind kind = slotType == "preview" ? mediaKind::Preview : mediaKind::Screenshot;
  // The stored set the mirror fills: the first localization of the locale,
  // its first set of the group.
  std::string locID;
  (void)s.Store->View([&](const store::State& st) {
    for (const auto& a : st.Apps)
      for (const auto& v : a.Versions)
        for (const auto& l : v.Localizations)
          if (locID.empty() && a.ID == appID && v.ID == versionID && base::EqualFold(l.Locale, locale)) locID = l.ID;
    return base::Error();
  });
  if (locID.empty()) return {};
  auto itemsOf = storedMediaSet(kind, locID, std::string(group));
  auto kept = keepRemoteMediaOrder(s, kit, kind, setID, placed, itemsOf);
  s.syncCache.invalidate({"localizations:" + versionID});
  return kept.remote ? kept.remote : kept.save;
}

void AssetLibraryHandlers::syncVersionPlacedAssetsLocal(const std::string& appID, const std::string& versionID,
                                                        std::string_view locale, std::string_view slotType,
                                                        std::string_view group, const std::string& setID,
                                                        const std::vector<AssetLibraryRecord>& assets,
                                                        const std::vector<std::string>& itemIDs, base::Time placedAt) {
  // Appends to the set as it stands at the moment of the mutation, so
  // items another request added since the snapshot stay. An item already
  // there under the same id (stored as soon as App Store Connect held it,
  // or by an earlier attempt) moves to its place among these.
  (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto app = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
    if (app == st.Apps.end()) return store::ErrNoStateChange;
    auto ver = std::find_if(app->Versions.begin(), app->Versions.end(),
                            [&](const model::Version& v) { return v.ID == versionID; });
    if (ver == app->Versions.end()) return store::ErrNoStateChange;
    auto loc = std::find_if(ver->Localizations.begin(), ver->Localizations.end(),
                            [&](const model::Localization& l) { return base::EqualFold(l.Locale, locale); });
    if (loc == ver->Localizations.end()) {
      model::Localization l;
      l.ID = TRY(model::NewID(model::kPrefixLocalization));
      l.Locale = std::string(locale);
      ver->Localizations.push_back(std::move(l));
      loc = ver->Localizations.end() - 1;
    }
    std::vector<model::Screenshot> shots;
    std::set<std::string> ids;
    for (size_t i = 0; i < assets.size(); i++) {
      const auto& a = assets[i];
      model::Screenshot s;
      std::string item = i < itemIDs.size() ? itemIDs[i] : "";
      s.ID = !base::IsBlank(item) ? item : !base::IsBlank(a.RemoteID) ? a.RemoteID : a.ID;
      s.FileName = a.Name;
      s.Size = a.Size;
      s.State = std::string(model::kAssetStateComplete);
      s.URL = a.URL;
      s.Width = a.Width;
      s.Height = a.Height;
      s.CreatedAt = placedAt;
      ids.insert(s.ID);
      shots.push_back(std::move(s));
    }
    auto place = [&](std::vector<model::Screenshot>& items) {
      std::erase_if(items, [&](const model::Screenshot& x) { return ids.contains(x.ID); });
      items.insert(items.end(), shots.begin(), shots.end());
    };
    std::string newSetID = base::IsBlank(setID) ? "" : setID;
    if (slotType == "preview") {
      auto& sets = loc->PreviewSets;
      auto it = std::find_if(sets.begin(), sets.end(), [&](const model::PreviewSet& s) { return s.DisplayType == group; });
      if (it == sets.end()) {
        if (newSetID.empty()) newSetID = TRY(model::NewID(model::kPrefixPreviewSet));
        sets.push_back(model::PreviewSet{newSetID, std::string(group), {}});
        it = sets.end() - 1;
      }
      place(it->Previews);
    } else {
      auto& sets = loc->ScreenshotSets;
      auto it =
          std::find_if(sets.begin(), sets.end(), [&](const model::ScreenshotSet& s) { return s.DisplayType == group; });
      if (it == sets.end()) {
        if (newSetID.empty()) newSetID = TRY(model::NewID(model::kPrefixScreenshotSet));
        sets.push_back(model::ScreenshotSet{newSetID, std::string(group), {}});
        it = sets.end() - 1;
      }
      place(it->Screenshots);
    }
    return base::Error();
  });
  eng_.syncCache.invalidate({"localizations:" + versionID});
}

}  // namespace vellumar::engine
