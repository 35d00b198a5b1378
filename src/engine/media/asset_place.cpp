// Placing library assets into one slot: the screenshots or previews of a
// version localization, or the artwork of a custom product page's
// localization. New files of the request are taken into the library
// first; every asset is then checked against the target's specification,
// placed on App Store Connect (live mode), recorded in the library and,
// for a version, mirrored into its local localization.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/media_sets.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/media/asset_routes.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// The parsed fields together with the form they came from. The form has to live as long as the
// handler takes in files, because the ingest inputs point into it.
struct placeRequest {
  placeAssetsRequest req;
  spooledForm form;
};

// A status of 0 means success; otherwise the status and message are ready to be sent. A JSON body
// fills out.req alone, so form.files stays empty and files can then come only from LocalFiles.
spoolFailure parsePlaceAssetsRequest(net::Request& r, const std::string& assetsDir, placeRequest& out) {
  // Compared by prefix because the boundary parameter follows the media type in the same header.
  if (!base::HasPrefix(base::ToLower(r.Header.Get("Content-Type")), "multipart/form-data")) {
    if (auto err = decodeJSON(r, out.req)) return {400, err.message()};
    return {};
  }
  spoolOptions opt;
  opt.dir = assetsDir;
  opt.bodyCap = kMaxAssetBody;
  opt.fileMax = kMaxAssetFile;
  opt.fileFields = {"file", "files"};
  // Shifting right by 20 bits turns bytes into whole MiB for the message, so the text follows the
  // constant.
  opt.tooLarge = fmt::format("asset file exceeds maximum allowed size ({} MB)", kMaxAssetFile >> 20);
  if (auto failed = readSpooledForm(r, opt, out.form); failed.status) return failed;
  // Every part of "file", then every part of "files".
  std::stable_partition(out.form.files.begin(), out.form.files.end(),
                        [](const spooledFile& f) { return f.field == "file"; });
  auto& q = out.req;
  auto value = [&](const char* key) { return base::TrimSpaceCopy(out.form.value(r, key)); };
  q.VersionID = value("version_id");
  q.CustomPageID = value("custom_page_id");
  q.Locale = value("locale");
  q.Group = value("group");
  q.SlotType = value("slot_type");
  std::string replace = out.form.value(r, "replace");
  // "1" and "true" in any case switch replacing on; any other value, or none, leaves it off.
  q.Replace = replace == "1" || base::EqualFold(replace, "true");
  // Blank pieces are dropped: "a1, ,a2" gives a1 and a2. The single asset_id is then added behind
  // them and req.AssetID stays empty, so the handler does not add it a second time. In a JSON body
  // the single ID goes first instead.
  for (auto piece : base::Split(base::TrimSpace(out.form.value(r, "asset_ids")), ","))
    if (auto id = base::TrimSpaceCopy(piece); !id.empty()) q.AssetIDs.push_back(id);
  if (auto id = value("asset_id"); !id.empty()) q.AssetIDs.push_back(id);
  return {};
}

// The size an asset is checked with: its own, else its dimensions text.
std::pair<int64_t, int64_t> assetSize(const AssetLibraryRecord& a) {
  // Both sides must be set for the pair to count. A width of 1290 with height 0 and the text
  // "1290x2796" gives 1290 by 2796 from the text. The result 0 by 0 means unknown, which the
  // handler refuses.
  if (a.Width != 0 && a.Height != 0) return {a.Width, a.Height};
  auto d = parseDimensionsString(a.Dimensions);
  return d.ok ? std::pair{d.width, d.height} : std::pair<int64_t, int64_t>{0, 0};
}

// IDs and target type must match exactly, while locale, slot type and group ignore case. The asset
// is not compared, so this matches whatever sits in the slot.
bool samePlacementSlot(const AssetPlacement& p, const AssetPlacement& n) {
  return p.AppID == n.AppID && p.TargetType == n.TargetType && p.VersionID == n.VersionID &&
         p.CustomPageID == n.CustomPageID && base::EqualFold(p.Locale, n.Locale) &&
         base::EqualFold(p.SlotType, n.SlotType) && base::EqualFold(p.Group, n.Group);
}

}  // namespace

// Turns the request into one complete target or an error, without touching the store or the
// network. Exactly one of the two IDs must be given. Whether the resulting slot type and group
// exist as a specification is left to the caller's lookup.
base::Result<placementTarget> resolvePlacementTarget(const model::App& app,
                                                     const std::vector<AssetLibraryRecord>& assets,
                                                     const placeAssetsRequest& req) {
  bool version = !base::IsBlank(req.VersionID), page = !base::IsBlank(req.CustomPageID);
  if (version && page) return base::Error::New("specify either version_id or custom_page_id, not both");
  if (!version && !page) return base::Error::New("version_id or custom_page_id is required");
  placementTarget t;
  t.locale = base::TrimSpaceCopy(req.Locale);
  // The locale falls back from the request to the app's primary locale and then to en-US, so it is
  // not empty in a returned target.
  if (t.locale.empty()) t.locale = !base::IsBlank(app.PrimaryLocale) ? app.PrimaryLocale : "en-US";
  t.slotType = base::ToLower(base::TrimSpace(req.SlotType));
  t.group = apple::NormalizeAssetGroup(req.Group);
  if (page) {
    t.targetType = "custom_page";
    // With no slot type, the group picks between the two kinds of artwork. The lines below then
    // set the group from the slot type, so "header" sent with IPHONE_DUO_PROFILE still ends as
    // HEADER_ARTWORK.
    if (t.slotType.empty()) t.slotType = t.group == "SEARCH_RESULT_ARTWORK" ? "search" : "header";
    if (t.slotType == "header") t.group = "HEADER_ARTWORK";
    else if (t.slotType == "search") t.group = "SEARCH_RESULT_ARTWORK";
    else if (t.slotType == "screenshot" || t.slotType == "preview") {
      if (t.group.empty()) t.group = "IPHONE_DUO_PROFILE";
    } else {
      return base::Errorf("unsupported custom page slot_type {} (expected header, search, screenshot, or preview)",
                          base::Quote(t.slotType));
    }
    return t;
  }
  t.targetType = "version";
  // Missing values follow the first asset alone. In a mixed list the others must fit what it
  // chose, or the handler's size check refuses the request. The list may be empty, hence the test
  // before each access.
  if (t.slotType.empty()) t.slotType = !assets.empty() && assets[0].AssetType == "preview" ? "preview" : "screenshot";
  if (t.group.empty()) t.group = !assets.empty() && !assets[0].Group.empty() ? assets[0].Group : "IPHONE_DUO_PROFILE";
  if (t.slotType != "screenshot" && t.slotType != "preview")
    return base::Errorf("unsupported version slot_type {} (expected screenshot or preview)", base::Quote(t.slotType));
  return t;
}

// Returns copies in the order of the IDs, with repeated IDs kept and blank ones skipped. The first
// unknown ID fails the whole call, so a caller does not get a partial list.
base::Result<std::vector<AssetLibraryRecord>> AssetLibraryHandlers::lookupAppAssetRecords(
    const store::State& snap, const std::string& appID, const std::vector<std::string>& ids) {
  auto content = TRY(readAssetLibrary());
  assetLibraryData lib;
  lib.Records = std::move(content.records);
  lib.Placements = std::move(content.placements);
  // Pruning works on a local copy and nothing is written back. Without it, a record whose AppAsset
  // has been deleted could still be found and placed.
  pruneDeletedAppAssets(lib, snap, appID);
  // The pointers refer into lib, so its record list must not change while the map is in use. The
  // result takes copies, so no pointer outlives the call.
  std::map<std::string, const AssetLibraryRecord*> records;
  for (const auto& rec : lib.records())
    if (rec.AppID == appID) records[rec.ID] = &rec;
  std::map<std::string, const model::AppAsset*> stateAssets;
  for (const auto& a : snap.AppAssets)
    if (a.AppID == appID) stateAssets.emplace(a.ID, &a);
  std::vector<AssetLibraryRecord> out;
  for (const auto& raw : ids) {
    std::string id = base::TrimSpaceCopy(raw);
    if (id.empty()) continue;
    // The library record wins over one derived from the state. The fallback covers assets that the
    // state knows but the library has no record of.
    if (auto it = records.find(id); it != records.end()) out.push_back(*it->second);
    else if (auto s = stateAssets.find(id); s != stateAssets.end()) out.push_back(derivedAssetRecord(*s->second));
    else return base::Errorf("asset {} not found", base::Quote(id));
  }
  return out;
}

// Requests that fail a check are answered before App Store Connect is contacted. Files are taken
// in before the target is resolved, so a request refused after that point can still have added its
// files to the library.
void AssetLibraryHandlers::handleAssetPlace(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  // app, ver and page below point into this snapshot, so it must stay alive to the end of the
  // handler. It does not show what later steps store.
  auto snap = eng_.Store->Snapshot();
  auto appIt = std::find_if(snap.Apps.begin(), snap.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
  if (appIt == snap.Apps.end()) return writeErr(w, 404, "app not found");
  const model::App& app = *appIt;

  // Parsed only after the app is found, so a request for an unknown app is refused before its body
  // is read.
  placeRequest in;
  if (auto failed = parsePlaceAssetsRequest(r, base::JoinPath(eng_.Store->Dir(), kAssetBytesDir), in); failed.status)
    return writeErr(w, failed.status, failed.message);
  auto& req = in.req;
  std::string versionID = base::TrimSpaceCopy(req.VersionID), pageID = base::TrimSpaceCopy(req.CustomPageID);
  const model::Version* ver = nullptr;
  const model::CustomProductPage* page = nullptr;
  // Each given ID must exist. A request with both passes these lookups and is refused by
  // resolvePlacementTarget, so from then on exactly one of ver and page is set, and the target
  // type says which.
  if (!versionID.empty()) {
    for (const auto& v : app.Versions)
      if (v.ID == versionID) {
        ver = &v;
        break;
      }
    if (!ver) return writeErr(w, 404, "version not found");
  }
  if (!pageID.empty()) {
    // The snapshot's page list is not limited to one app, so the owner is compared along with the
    // ID.
    for (const auto& p : snap.CustomPages)
      if (p.ID == pageID && p.AppID == appID) {
        page = &p;
        break;
      }
    if (!page) return writeErr(w, 404, "custom page not found");
  }
  std::vector<std::string> ids;
  if (!base::IsBlank(req.AssetID)) ids.push_back(base::TrimSpaceCopy(req.AssetID));
  ids.insert(ids.end(), req.AssetIDs.begin(), req.AssetIDs.end());

  // The same set of specs serves the ingest of new files and the check of the target, so both
  // judge by the same rules.
  auto specs = resolveAssetSpecs(r.Ctx, app);
  std::vector<AssetLibraryRecord> taken;
  int reused = 0;
  // Form files are passed on by pointer to their spooled entry. The first one that fails ends the
  // request.
  for (auto& f : in.form.files) {
    assetUploadInput up;
    up.ContentType = f.contentType;
    up.AssetType = req.SlotType;
    up.Group = req.Group;
    up.Locale = req.Locale;
    up.Spool = &f;
    up.Form = &in.form;
    auto got = ingestAssetBytes(r.Ctx, app, specs.specs, f.fileName, up);
    if (!got.ok()) return writeIngestErr(w, got.error());
    if (got->reused) reused++;
    taken.push_back(std::move(got->record));
  }
  // Local files are read whole into memory and handed over as data. The base name alone becomes
  // the asset's file name.
  for (const auto& raw : req.LocalFiles) {
    std::string path = base::TrimSpaceCopy(raw);
    if (path.empty()) continue;
    auto bytes = readLocalAssetFile(path);
    if (!bytes.ok()) return writeErr(w, 400, bytes.error().message());
    assetUploadInput up;
    up.AssetType = req.SlotType;
    up.Group = req.Group;
    up.Locale = req.Locale;
    up.Data = std::move(*bytes);
    auto got = ingestAssetBytes(r.Ctx, app, specs.specs, base::BaseName(path), up);
    if (!got.ok()) return writeIngestErr(w, got.error());
    if (got->reused) reused++;
    taken.push_back(std::move(got->record));
  }
  auto looked = lookupAppAssetRecords(snap, appID, ids);
  if (!looked.ok()) return writeErr(w, 404, looked.error().message());
  std::vector<AssetLibraryRecord> assets = std::move(*looked);
  // Fixes the order for the rest of the handler: named assets, then form files, then local files.
  // New records are appended directly because the snapshot was taken before they existed.
  assets.insert(assets.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  if (assets.empty()) return writeErr(w, 400, "asset_ids, local_files, or file is required");

  auto target = resolvePlacementTarget(app, assets, req);
  if (!target.ok()) return writeErr(w, 400, target.error().message());
  auto [spec, found] = apple::LookupAssetSpec(specs.specs, target->slotType, target->group);
  if (!found) return writeErr(w, 400, fmt::format("unsupported target spec {} ({})", target->group, target->slotType));
  // The whole list is checked before the first one is placed, so a wrong size in the last asset
  // leaves the slot as it was. An asset of unknown size is refused too.
  for (const auto& a : assets) {
    auto [wd, ht] = assetSize(a);
    if (wd >= 1 && ht >= 1 && spec.MatchesDimensions(wd, ht)) continue;
    std::string shown = wd > 0 && ht > 0 ? fmt::format("{}x{}", wd, ht) : !a.Dimensions.empty() ? a.Dimensions : "unknown";
    return writeErr(w, 400, fmt::format("asset {} dimensions {} do not match target {} ({}); expected {}",
                                        base::Quote(a.Name), shown, spec.Group, spec.AssetType,
                                        spec.ExpectedDimensionsLabel()));
  }
  // A maximum of 0 means no limit. With a maximum of 10, a request with 11 assets is refused.
  if (spec.MaxCount > 0 && int64_t(assets.size()) > spec.MaxCount)
    return writeErr(w, 400, fmt::format("cannot place {} assets into {} ({}): exceeds max count {}", assets.size(),
                                        spec.Group, spec.AssetType, spec.MaxCount));

  placedAssets placed;
  // One empty ID for each asset, so the loop below can index the list in demo mode, where no
  // remote call fills it.
  placed.itemIDs.assign(assets.size(), "");
  // One time for the whole request, shared by its placements and the local mirror.
  base::Time now = base::Time::Now().UTC();
  const bool toVersion = target->targetType == "version";
  remoteWrite kit(eng_, w, r, "App Store Connect 投放素材失败：");
  if (!eng_.IsDemo()) {
    // Returns without writing a reply here; that is left to connect, which was given the writer
    // through kit.
    if (!kit.connect()) return;
    // Each item stored in the version as soon as App Store Connect holds
    // it, so a failure later on loses none of what was done.
    const std::string group = spec.Group;
    // Uses one-element lists for the same function that later takes the whole batch. It returns no
    // error, so storing an item locally does not stop the uploads that remain.
    auto placedOne = [&](size_t i, const std::string& setID, const std::string& item) -> base::Error {
      syncVersionPlacedAssetsLocal(appID, ver->ID, target->locale, target->slotType, group, setID, {assets[i]},
                                   {item}, now);
      return {};
    };
    // Custom pages get no such callback, since only versions are mirrored into the store here.
    auto remote = toVersion ? placeAssetsVersionRemote(kit, target->locale, target->slotType, spec.Group, app, *ver,
                                                       assets, placedOne)
                            : placeAssetsCustomPageRemote(kit, target->locale, target->slotType, spec.Group, app, *page,
                                                          assets);
    if (!remote.ok()) return failMediaWrite(eng_, kit, w, remote.error(), app);
    placed = std::move(*remote);
    // Keeps one entry for each asset even if fewer came back; the missing ones stay empty and the
    // indexing below stays in range.
    placed.itemIDs.resize(assets.size());
  }

  // Built before the lock is taken, so a failure to make an ID leaves the library file unchanged
  // and the locked part stays short.
  std::vector<AssetPlacement> made;
  for (size_t i = 0; i < assets.size(); i++) {
    auto id = model::NewID("place");
    if (!id.ok()) return writeErr(w, 500, id.error().message());
    AssetPlacement p;
    p.ID = *id;
    p.AppID = appID;
    p.AssetID = assets[i].ID;
    p.AssetName = assets[i].Name;
    p.AssetURL = assets[i].URL;
    p.Dimensions = assets[i].Dimensions;
    p.TargetType = target->targetType;
    p.VersionID = versionID;
    p.CustomPageID = pageID;
    p.Locale = target->locale;
    p.Group = spec.Group;
    p.SlotType = target->slotType;
    p.RemoteSetID = placed.setID;
    p.RemoteItemID = placed.itemIDs[i];
    p.PlacedAt = now;
    made.push_back(std::move(p));
  }
  // A custom page's header replaces the old one even without the flag. Other slots gain placements
  // unless replacing was asked for.
  bool clearSlot = req.Replace || (target->targetType == "custom_page" && target->slotType == "header");
  auto err = withAssetLibraryLocked([&](assetLibraryData& lib) {
    // The old entries go before the new ones are added, or the new ones would match and be erased
    // as well. made[0] exists because an empty asset list was refused earlier, and it can speak
    // for the rest because they share one slot.
    if (clearSlot)
      std::erase_if(lib.placements(), [&](const AssetPlacement& p) { return samePlacementSlot(p, made[0]); });
    lib.placements().insert(lib.placements().end(), made.begin(), made.end());
    return base::Error();
  });
  if (err) return writeErr(w, 500, err.message());
  // Runs for the whole list even after the item by item updates of live mode; in demo mode it is
  // the only update of the local version.
  if (toVersion) {
    syncVersionPlacedAssetsLocal(appID, ver->ID, target->locale, target->slotType, spec.Group, placed.setID, assets,
                                 placed.itemIDs, now);
    // The uploads ran side by side: they go last in App Store Connect's
    // order as it stands, in the request's order, and the store follows.
    if (!eng_.IsDemo())
      if (auto err = alignPlacedOrder(eng_, kit, appID, ver->ID, target->locale, target->slotType, spec.Group,
                                      placed.setID, placed.itemIDs))
        return failMediaWrite(eng_, kit, w, err, app);
  }

  json::Object o;
  o["placements"] = valueOf(made);
  o["target_type"] = target->targetType;
  o["version_id"] = versionID;
  o["custom_page_id"] = pageID;
  o["locale"] = target->locale;
  o["group"] = spec.Group;
  o["slot_type"] = target->slotType;
  o["remote_set_id"] = placed.setID;
  // Counts the request's files that ingest reported as reused. Assets named by ID do not add to
  // it, so it can be smaller than count even when no file was new.
  o["reused_count"] = json::Value(int64_t(reused));
  o["count"] = json::Value(int64_t(made.size()));
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
