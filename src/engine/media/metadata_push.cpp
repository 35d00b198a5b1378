// The live side of the metadata import and the translation: content pushed
// to App Store Connect through one version batch per request before
// anything changes locally.
#include <map>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/commerce/commerce_services.h"
#include "engine/core/context.h"
#include "engine/media/media_services.h"
#include "engine/media/metadata.h"
#include "engine/media/metadata_archive.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

constexpr size_t kPushParallel = 4;
constexpr std::string_view kPrefixFields = "App Store Connect 导入版本字段失败：";
constexpr std::string_view kPrefixLocalizations = "App Store Connect 导入本地化失败：";
constexpr std::string_view kPrefixScreenshots = kImportScreenshotsPrefix;

}  // namespace

base::Error MetadataHandlers::pushMetadataImportRemote(remoteWrite& kit, const metadataImportSet& set,
                                                       const model::App& app, const model::Version& ver,
                                                       std::string& prefix, metadataRemoteIDs& ids,
                                                       metadataRemoteSets& setIDs) {
  const base::Context& ctx = kit.ctx();
  // Phase 1: the version's release fields.
  if (set.versionFields) {
    const auto& vf = *set.versionFields;
    auto str = [&](std::string_view k) -> const std::string* {
      auto it = vf.find(k);
      return it == vf.end() ? nullptr : it->second.asString();
    };
    json::Object attrs;
    if (auto s = str("release_type"); s && !s->empty()) attrs["releaseType"] = json::Value(*s);
    if (auto s = str("copyright")) attrs["copyright"] = json::Value(*s);
    std::optional<std::string> phased, review;
    if (auto s = str("phased_release")) phased = *s;
    if (auto s = str("review_detail")) review = *s;
    if (!attrs.empty() || phased || review) {
      if (auto err = updateVersionFullRemote(eng_, ctx, attrs, phased, review, app, ver)) {
        prefix = kPrefixFields;
        return err;
      }
    }
  }
  // Phase 2: the batch (finds or creates the remote version).
  prefix = kPrefixLocalizations;
  auto batch = newRemoteVersionBatch(eng_, ctx, app, ver);
  if (!batch.ok()) return batch.error();
  // Phase 3: one merged localization per locale.
  std::map<std::string, model::Localization> previews;
  for (const auto& locale : set.locales) {
    model::Localization preview;
    auto found = std::find_if(ver.Localizations.begin(), ver.Localizations.end(),
                              [&](const auto& l) { return l.Locale == locale; });
    if (found != ver.Localizations.end()) preview = store::Clone(*found);
    else preview.Locale = locale;
    applyImportedFields(preview, set.patches.at(locale).fields);
    previews.emplace(locale, std::move(preview));
  }
  // Phase 4: texts, then phase 5: screenshots; each phase ends before the
  // next starts and stops at its first failure.
  {
    base::WorkerGroup group(kPushParallel, ctx, /*cancelOnFirstError=*/true);
    for (const auto& locale : set.locales)
      group.Go([&, loc = &previews.at(locale)](const base::Context& c) { return (*batch)->upsertLocalization(c, *loc); });
    if (auto err = group.Wait()) return err;
  }
  prefix = kPrefixScreenshots;
  // Every screenshot through the media sets' rules: each target set is read
  // first, a file it already holds complete (an earlier import cut off
  // after it went up) is taken as it is, a stale reservation of the file
  // goes before it is sent again, and the rest go up side by side.
  auto setFor = [&](const std::pair<std::string, std::string>& key) -> base::Result<std::string> {
    std::string& id = setIDs[key];
    if (!id.empty()) return id;
    auto loc = previews.find(key.first);
    if (loc == previews.end()) return base::Errorf("no localization {} in the import", key.first);
    auto locID = TRY((*batch)->ensureVersionLocID(kit.ctx(), loc->second));
    id = TRY(resolveRemoteSetOf(kit, locID, mediaKind::Screenshot, key.second));
    // Stored as soon as App Store Connect holds it: an upload after it may fail.
    TRY(keepRemoteMediaSet(eng_, loc->second.ID, mediaKind::Screenshot, key.second, id));
    return id;
  };
  std::vector<mediaJob> jobs;
  std::vector<std::pair<std::string, size_t>> slots;
  for (const auto& locale : set.locales) {
    const auto& shots = set.patches.at(locale).shots;
    for (size_t pos = 0; pos < shots.size(); ++pos) {
      const auto& shot = shots[pos];
      auto setID = setFor({locale, shot.displayType});
      if (!setID.ok()) return setID.error();
      auto source = apple::UploadSource::File(shot.path);
      if (!source.ok()) return source.error();
      mediaJob j;
      j.setID = *setID;
      j.fileName = shot.fileName;
      j.source = std::move(*source);
      j.md5 = shot.md5;
      jobs.push_back(std::move(j));
      slots.emplace_back(locale, pos);
    }
  }
  // The sets whose images the archive names but were all there already:
  // their order is still the archive's, so they are known too.
  for (auto& entry : setIDs)
    if (entry.second.empty() && previews.contains(entry.first.first))
      if (auto found = setFor(entry.first); !found.ok()) return found.error();
  if (jobs.empty()) return {};
  return putMediaFiles(kit, mediaKind::Screenshot, jobs, [&](const mediaJob& j) {
    ids[slots[size_t(&j - jobs.data())]] = j.remoteID;
    return base::Error();
  });
}

base::Error MetadataHandlers::pushMetadataIAPTextsRemote(const base::Context& ctx, const metadataImportSet& set,
                                                         const model::App& app) {
  bool any = false;
  (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    for (const auto& p : st.IAPs)
      if (p.AppID == app.ID) any = true;
    return {};
  });
  if (!any) (void)syncIAPsRemote(eng_, ctx, app.ID);
  auto asc = eng_.ascClient();
  if (!asc.ok()) return {};
  const store::State snap = eng_.Store->Snapshot();
  for (const auto& iap : snap.IAPs) {
    if (iap.AppID != app.ID || model::HasLocalPrefix(iap.ID, model::kPrefixIAP)) continue;
    auto it = set.iaps.find(iap.ProductID);
    if (it == set.iaps.end()) it = set.iaps.find(safePathPart(iap.ProductID));
    if (it == set.iaps.end()) continue;
    for (const auto& [locale, p] : it->second) {
      auto res = asc.client->UpsertIAPLocalization(ctx, iap.ID, locale, p.name, p.description);
      if (!res.ok()) return res.error();
    }
  }
  return {};
}

base::Error pushTranslatedLocalizations(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                        const model::Version& ver, const std::vector<model::Localization>& locs) {
  auto batch = newRemoteVersionBatch(eng, ctx, app, ver);
  if (!batch.ok()) return batch.error();
  base::WorkerGroup group(kPushParallel, ctx, /*cancelOnFirstError=*/true);
  for (const auto& loc : locs)
    group.Go([&batch, l = &loc](const base::Context& c) { return (*batch)->upsertLocalization(c, *l); });
  return group.Wait();
}

}  // namespace vellumar::engine
