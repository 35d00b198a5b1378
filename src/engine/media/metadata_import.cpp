// Metadata import: an uploaded archive applied to one version (release
// fields, texts, new screenshots, in-app purchase texts). In live mode the
// content reaches App Store Connect first, and nothing changes here unless
// that succeeded.
//
// Memory stays near one member's worth whatever the archive holds: the
// version is looked up before the body is read, the archive is received
// into a file under a body cap, and screenshot members are inflated into
// files of the screenshots folder, which become the stored images.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/commerce/commerce_services.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/spooled_form.h"
#include "engine/core/state_reply.h"
#include "engine/media/media_services.h"
#include "engine/media/metadata.h"
#include "engine/media/metadata_archive.h"
#include "model/ids.h"
#include "model/locales.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

// Room for the form's framing and fields around an archive of the largest size.
constexpr int64_t kArchiveBodySlack = 8388608;
constexpr size_t kBodyPiece = 256 * 1024;

std::string archiveTooLarge() {
  return fmt::format("metadata archive exceeds maximum allowed size ({} MB)", kMetadataArchiveMax / 1048576);
}

struct writtenShot {
  std::string displayType;
  std::string path;  // the stored image
  model::Screenshot shot;
};

struct readOutcome {
  int status = 0;  // a refusal when not 0
  std::string message;
  std::optional<metadataImportSet> set;
};

// The raw body into a new file of dir, at most kMetadataArchiveMax bytes.
spoolFailure receiveRawBody(net::Request& r, const std::string& path) {
  int fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {500, fmt::format("receive archive: {}", base::ErrnoText(errno))};
  std::string buf(kBodyPiece, '\0');
  int64_t total = 0;
  spoolFailure out;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      out = {400, n.error().message()};
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > kMetadataArchiveMax) {
      out = {400, archiveTooLarge()};
      break;
    }
    std::string_view piece(buf.data(), *n);
    while (!piece.empty()) {
      ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out = {500, fmt::format("receive archive: {}", base::ErrnoText(w < 0 ? errno : ENOSPC))};
        break;
      }
      piece.remove_prefix(static_cast<size_t>(w));
    }
    if (out.status) break;
  }
  if (::close(fd) != 0 && !out.status) out = {500, fmt::format("receive archive: {}", base::ErrnoText(errno))};
  return out;
}

// Receives the archive (the form's file "file", or the raw body) into a
// file of dir and reads it; the received file is gone on return.
readOutcome readImportArchive(net::Request& r, const std::string& dir) {
  r.LimitBody(kMetadataArchiveMax + kArchiveBodySlack);
  readOutcome out;
  spooledForm form;
  spooledFiles raw;
  std::string archivePath;
  if (base::HasPrefix(base::ToLower(r.Header.Get("Content-Type")), "multipart/form-data")) {
    spoolOptions opt;
    opt.dir = dir;
    opt.bodyCap = kMetadataArchiveMax + kArchiveBodySlack;
    opt.fileMax = kMetadataArchiveMax;
    opt.fileFields = {"file"};
    opt.firstFileOnly = true;
    opt.tooLarge = archiveTooLarge();
    if (auto failed = readSpooledForm(r, opt, form); failed.status) {
      out.status = failed.status;
      out.message = withoutDataDir(failed.message, dir);
      return out;
    }
    if (form.files.empty()) {
      out.status = 400;
      out.message = "file field is required";
      return out;
    }
    archivePath = form.files[0].path;
  } else {
    if (auto err = base::MkdirAll(dir, 0700)) {
      out.status = 500;
      out.message = "receive archive: cannot create the screenshots folder";
      return out;
    }
    auto path = newSpoolFilePath(dir);
    if (!path.ok()) {
      out.status = 500;
      out.message = path.error().message();
      return out;
    }
    raw.add(*path);
    if (auto failed = receiveRawBody(r, *path); failed.status) {
      out.status = failed.status;
      out.message = failed.message;
      return out;
    }
    archivePath = *path;
  }
  auto parsed = readMetadataArchiveFile(archivePath, dir);
  if (!parsed.ok()) {
    out.status = base::Is(parsed.error(), errMetadataSpool) ? 500 : 400;
    out.message = parsed.error().message();
    return out;
  }
  out.set = std::move(parsed).value();
  return out;
}

// The first locale of the archive that is not a store locale.
std::optional<std::string> firstUnknownLocale(const metadataImportSet& set) {
  for (const auto& locale : set.locales)
    if (!model::IsStoreLocale(locale)) return locale;
  for (const auto& [product, locales] : set.iaps)
    for (const auto& [locale, texts] : locales)
      if (!model::IsStoreLocale(locale)) return locale;
  return std::nullopt;
}

// Leaves out of the import every screenshot its set already shows and
// every one its set cannot take any more; their files go at once. The
// localization a patch lands in is the last one of exactly its locale, as
// the store mutation picks it.
std::vector<leftOutScreenshot> leaveOutWhatSetsCannotTake(EngineContext& s, const base::Context& ctx,
                                                          metadataImportSet& set, const model::Version& ver) {
  std::map<std::string, const model::Localization*> target;
  std::set<int64_t> sizes;
  std::set<std::string> types;
  for (const auto& locale : set.locales) {
    const auto& shots = set.patches[locale].shots;
    if (shots.empty()) continue;
    const model::Localization* loc = nullptr;
    for (const auto& l : ver.Localizations)
      if (l.Locale == locale) loc = &l;
    target[locale] = loc;
    for (const auto& z : shots) {
      sizes.insert(z.size);
      types.insert(z.displayType);
    }
  }
  // Only a screenshot of a receiving set that could be of the same size is
  // worth reading for its checksum, and only one whose MD5 is not known:
  // one synced from App Store Connect would otherwise be downloaded.
  std::vector<const model::Screenshot*> existing;
  for (const auto& [locale, loc] : target) {
    if (!loc) continue;
    for (const auto& st : loc->ScreenshotSets) {
      if (!types.contains(st.DisplayType)) continue;
      for (const auto& shot : st.Screenshots)
        if (shot.SourceFileChecksum.empty() && (shot.Size <= 0 || sizes.contains(shot.Size)))
          existing.push_back(&shot);
    }
  }
  auto sums = screenshotChecksums(s, ctx, existing);
  std::vector<leftOutScreenshot> leftOut;
  for (const auto& locale : set.locales) {
    auto& shots = set.patches[locale].shots;
    if (shots.empty()) continue;
    screenshotSetFill fill(target[locale], sums);
    std::vector<zippedShot> kept;
    for (auto& z : shots) {
      if (auto e = fill.offer(z.displayType, z.sha256, z.md5)) {
        e->Locale = locale;
        e->FileName = z.fileName;
        leftOut.push_back(std::move(*e));
        set.spool->drop(z.path);
        continue;
      }
      kept.push_back(std::move(z));
    }
    shots = std::move(kept);
  }
  return leftOut;
}

// Moves the kept screenshots into place under their ids (App Store
// Connect's when it gave one). One that cannot be moved is left out.
std::map<std::string, std::vector<writtenShot>> placeShots(const metadataImportSet& set,
                                                           const MetadataHandlers::metadataRemoteIDs& remoteIDs,
                                                           const std::string& dir, bool remoteOnly) {
  std::map<std::string, std::vector<writtenShot>> written;
  for (const auto& locale : set.locales) {
    const auto& shots = set.patches.at(locale).shots;
    for (size_t pos = 0; pos < shots.size(); ++pos) {
      const auto& zs = shots[pos];
      std::string shotID;
      if (auto it = remoteIDs.find({locale, pos}); it != remoteIDs.end() && !base::IsBlank(it->second)) {
        // An id from App Store Connect names a file only when it is a plain
        // file name; otherwise the screenshot stays remote only.
        if (!safeFileStem(it->second)) continue;
        shotID = it->second;
      }
      if (shotID.empty()) {
        if (remoteOnly) continue;
        auto fresh = model::NewID(model::kPrefixScreenshot);
        if (!fresh.ok()) continue;
        shotID = *fresh;
      }
      size_t dot = zs.fileName.rfind('.');
      std::string ext = dot == std::string::npos ? std::string() : base::ToLower(zs.fileName.substr(dot));
      std::string path = base::JoinPath(dir, shotID + ext);
      if (base::MoveReplace(zs.path, path) != 0) continue;
      writtenShot ws;
      ws.displayType = zs.displayType;
      ws.path = path;
      ws.shot.ID = shotID;
      ws.shot.FileName = zs.fileName;
      ws.shot.Size = zs.size;
      ws.shot.State = std::string(model::kAssetStateComplete);
      ws.shot.URL = std::string(model::kScreenshotRoutePrefix) + shotID + "/file";
      ws.shot.Width = zs.width;
      ws.shot.Height = zs.height;
      ws.shot.CreatedAt = base::Time::Now().UTC();
      ws.shot.SourceFileChecksum = zs.md5;
      written[locale].push_back(std::move(ws));
    }
  }
  return written;
}

// The archive's texts for one purchase: under its product identifier, else
// under that identifier made into a path part.
const std::map<std::string, iapLocPatch>* iapTextsFor(const metadataImportSet& set, const model::IAP& iap) {
  if (auto it = set.iaps.find(iap.ProductID); it != set.iaps.end()) return &it->second;
  if (auto it = set.iaps.find(safePathPart(iap.ProductID)); it != set.iaps.end()) return &it->second;
  return nullptr;
}

template <typename Cache>
void invalidateImportedVersion(Cache& cache, const std::string& versionID, const model::Version& after) {
  std::vector<std::string> keys = {"localizations:" + versionID};
  if (!after.AppID.empty()) {
    keys.push_back("versions:" + after.AppID);
    keys.push_back("app_info:" + after.AppID);
  }
  cache.invalidate(keys);
}

void applyVersionFields(model::Version& v, const json::Object& vf) {
  auto str = [&](std::string_view k) -> const std::string* {
    auto it = vf.find(k);
    return it == vf.end() ? nullptr : it->second.asString();
  };
  if (auto s = str("build_number")) v.BuildNumber = *s;
  if (auto s = str("release_type"); s && !s->empty()) v.ReleaseType = *s;
  if (auto s = str("copyright")) v.Copyright = *s;
  if (auto s = str("phased_release")) v.PhasedRelease = *s;
  if (auto s = str("review_detail")) v.ReviewDetail = *s;
}

// The stored set of the import's screenshots of one locale and display
// type: the first set of the type in the last localization of exactly the
// locale, as the store mutation picks them; null when there is none.
template <class Locs>
auto* importedSet(Locs& locs, const std::string& locale, const std::string& displayType) {
  decltype(&locs[0]) loc = nullptr;
  for (auto& l : locs)
    if (l.Locale == locale) loc = &l;
  decltype(&loc->ScreenshotSets[0]) out = nullptr;
  if (loc)
    for (auto& set : loc->ScreenshotSets)
      if (!out && set.DisplayType == displayType) out = &set;
  return out;
}

// (locale, display type) -> the MD5s of the archive's images of that set,
// in the archive's order.
using archiveOrder = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

archiveOrder archiveOrderOf(const metadataImportSet& set) {
  archiveOrder out;
  for (const auto& locale : set.locales)
    for (const auto& z : set.patches.at(locale).shots)
      out[{locale, z.displayType}].push_back(base::ToLower(z.md5));
  return out;
}

// The uploads ran side by side and finish in any order, and a retry adds
// what an earlier attempt missed after what it stored: in each set the
// import sent to, the archive's images go last in App Store Connect's order
// as it stands (a reorder made on the website keeps its other images), in
// the archive's order (one reorder, only when the order differs), and the
// store takes the order App Store Connect is known to hold, so that the two
// agree either way. The first remote failure is returned; a failed save
// lands in *saveErr.
base::Error alignImportedSets(EngineContext& s, remoteWrite& kit, const std::string& versionID,
                              const MetadataHandlers::metadataRemoteSets& sets, const archiveOrder& order,
                              base::Error* saveErr) {
  base::Error first;
  auto storedSet = [&](store::State& st, const std::pair<std::string, std::string>& key) {
    auto pos = findVersionPos(st, versionID);
    return pos.found() ? importedSet(st.Apps[pos.app].Versions[pos.ver].Localizations, key.first, key.second)
                       : nullptr;
  };
  for (const auto& entry : sets) {
    const auto& key = entry.first;
    const std::string& setID = entry.second;
    if (setID.empty()) continue;  // not found before a failure
    const auto it = order.find(key);
    const std::vector<std::string> none;
    const auto& sums = it == order.end() ? none : it->second;
    auto rank = [&](const model::Screenshot& x) {
      auto at = std::find(sums.begin(), sums.end(), base::ToLower(x.SourceFileChecksum));
      return at == sums.end() ? -1 : int(at - sums.begin());
    };
    // The archive's images of the set, in the archive's order.
    storedMediaItems items = [&, key](store::State& st) -> std::vector<model::Screenshot>* {
      auto* set = storedSet(st, key);
      return set ? &set->Screenshots : nullptr;
    };
    std::vector<std::string> added;
    (void)s.Store->Mutate([&](store::State& st) -> base::Error {
      auto* shots = items(st);
      if (!shots) return store::ErrNoStateChange;
      std::vector<model::Screenshot> ranked;
      for (const auto& x : *shots)
        if (rank(x) >= 0) ranked.push_back(x);
      std::stable_sort(ranked.begin(), ranked.end(),
                       [&](const model::Screenshot& a, const model::Screenshot& b) { return rank(a) < rank(b); });
      for (const auto& x : ranked) added.push_back(x.ID);
      return store::ErrNoStateChange;
    });
    auto kept = keepRemoteMediaOrder(s, kit, mediaKind::Screenshot, setID, added, items);
    if (kept.save && !*saveErr) *saveErr = kept.save;
    if (kept.remote && !first) first = kept.remote;
  }
  return first;
}

}  // namespace

void MetadataHandlers::handleMetadataImport(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  // The version first: an import to no version reads no body.
  std::optional<model::Version> ver;
  model::App app;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      if (auto pos = findVersionPos(st, id); pos.found()) {
        ver = store::Clone(st.Apps[pos.app].Versions[pos.ver]);
        app = appWithoutVersions(st.Apps[pos.app]);
      }
      return {};
    });
  }
  if (!ver) return writeErrCodeWithLogs(w, 404, "", "version not found", {});
  const std::string shotsDir = screenshotsDir(eng_.Store->Dir());

  auto got = readImportArchive(r, shotsDir);
  if (got.status) return writeErrCodeWithLogs(w, got.status, "", got.message, {});
  metadataImportSet& set = *got.set;
  if (set.nothingToImport())
    return writeErrCodeWithLogs(w, 400, "", "metadata/、screenshots/ 或 iaps/ 目录中没有可导入的文件", {});
  // A folder name becomes a localization's locale here and at App Store
  // Connect: only the store's locales may, and nothing is imported when one
  // is not.
  if (auto bad = firstUnknownLocale(set))
    return writeErrCodeWithLogs(w, 400, "", "不支持的语言代码 " + base::Quote(*bad), {});
  const bool demo = eng_.IsDemo();
  const archiveOrder inOrder = archiveOrderOf(set);
  std::vector<leftOutScreenshot> leftOut = leaveOutWhatSetsCannotTake(eng_, r.Ctx, set, *ver);

  metadataRemoteIDs remoteIDs;
  metadataRemoteSets remoteSets;
  std::string pushPrefix;
  base::Error pushErr;
  remoteWrite kit(eng_, w, r, "");
  // Every set the archive has images for takes its order, also one that
  // held them all already (an earlier attempt that could not order it).
  for (const auto& entry : inOrder) remoteSets[entry.first];
  if (!demo) {
    if (!kit.connect()) return;
    if (auto err = pushMetadataImportRemote(kit, set, app, *ver, pushPrefix, remoteIDs, remoteSets)) {
      if (pushPrefix != kImportScreenshotsPrefix) return kit.fail(err, pushPrefix);
      // App Store Connect holds the texts and the screenshots that went up
      // before the failure: they are stored too, so that what is kept here
      // is what it shows and a retry sends only the rest.
      pushErr = std::move(err);
    }
  }
  auto written = placeShots(set, remoteIDs, shotsDir, /*remoteOnly=*/static_cast<bool>(pushErr));

  std::vector<std::string> importedLocales;
  std::vector<const writtenShot*> unstored;  // files whose record was not added
  std::vector<leftOutScreenshot> filledMeanwhile;
  int64_t importedShots = 0;
  std::optional<model::Version> after;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    importedLocales.clear();
    unstored.clear();
    filledMeanwhile.clear();
    importedShots = 0;
    auto pos = findVersionPos(st, id);
    if (!pos.found()) return store::ErrNoStateChange;
    model::Version* live = &st.Apps[pos.app].Versions[pos.ver];
    if (set.versionFields) applyVersionFields(*live, *set.versionFields);
    for (const auto& locale : set.locales) {
      model::Localization* loc = nullptr;
      for (auto& l : live->Localizations)
        if (l.Locale == locale) loc = &l;  // the last one wins
      if (!loc) {
        model::Localization fresh;
        fresh.ID = TRY(model::NewID(model::kPrefixLocalization));
        fresh.Locale = locale;
        live->Localizations.push_back(std::move(fresh));
        loc = &live->Localizations.back();
      }
      applyImportedFields(*loc, set.patches[locale].fields);
      for (const auto& ws : written[locale]) {
        model::ScreenshotSet* target = TRY(ensureScreenshotSet(*loc, ws.displayType));
        // Another request may have filled the set since it was planned.
        if (target->Screenshots.size() >= kScreenshotsPerSetMax) {
          filledMeanwhile.push_back(setFullEntry(locale, ws.displayType, target->ID, ws.shot.FileName));
          unstored.push_back(&ws);
          continue;
        }
        target->Screenshots.push_back(ws.shot);
        ++importedShots;
      }
      importedLocales.push_back(locale);
    }
    after = store::Clone(*live);
    return {};
  });
  // A file whose record is not stored goes, unless another stored
  // screenshot already has its id (a repeated remote id).
  auto removeUnstored = [&](const std::vector<const writtenShot*>& shots) {
    (void)eng_.Store->View([&](const store::State& st) {
      for (const auto* ws : shots)
        if (!screenshotStillUsed(st, ws->shot.ID)) (void)base::RemoveFile(ws->path);
      return base::Error();
    });
  };
  if (err || !after) {
    std::vector<const writtenShot*> all;
    for (const auto& [locale, list] : written)
      for (const auto& ws : list) all.push_back(&ws);
    removeUnstored(all);
    if (err) return writeErrCodeWithLogs(w, 500, "", withoutDataDir(err.message(), eng_.Store->Dir()), {});
    return writeErrCodeWithLogs(w, 404, "", "version not found", {});
  }
  removeUnstored(unstored);
  leftOut.insert(leftOut.end(), filledMeanwhile.begin(), filledMeanwhile.end());
  if (!demo && !remoteSets.empty()) {
    base::Error saveErr;
    auto orderErr = alignImportedSets(eng_, kit, id, remoteSets, inOrder, &saveErr);
    if (saveErr) {
      invalidateImportedVersion(eng_.syncCache, id, *after);
      return writeMutateErr(eng_, w, saveErr, "version not found", kit.done());
    }
    if (orderErr && !pushErr) {
      pushErr = std::move(orderErr);
      pushPrefix = std::string(kImportScreenshotsPrefix);
    }
    // The reply shows the version as it is stored now, in that order.
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      if (auto pos = findVersionPos(st, id); pos.found()) after = store::Clone(st.Apps[pos.app].Versions[pos.ver]);
      return {};
    });
  }
  if (pushErr) {
    invalidateImportedVersion(eng_.syncCache, id, *after);
    return kit.fail(pushErr, pushPrefix);
  }

  int64_t importedIAPs = 0;
  if (!set.iaps.empty()) {
    if (!demo) {
      if (auto perr = pushMetadataIAPTextsRemote(r.Ctx, set, app))
        return writeAppleErrWithLogs(w, "App Store Connect 导入内购本地化失败：", perr, {});
    }
    auto ierr = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      importedIAPs = 0;
      for (auto& iap : st.IAPs) {
        if (iap.AppID != app.ID) continue;
        const auto* texts = iapTextsFor(set, iap);
        if (!texts) continue;
        for (const auto& [locale, p] : *texts) {
          std::string locID = TRY(model::NewID(model::kPrefixIAPLocalization));
          std::string name = base::FirstNonEmpty({p.name, iap.DisplayName, iap.ReferenceName});
          if (base::IsBlank(name)) name.clear();
          iap.Localizations = upsertIAPLocSlice(iap.Localizations, locID, locale, name, p.description);
          const bool primary = base::EqualFold(locale, app.PrimaryLocale);
          if (!p.name.empty() && (iap.DisplayName.empty() || primary)) iap.DisplayName = p.name;
          if (!p.description.empty() && (iap.Description.empty() || primary)) iap.Description = p.description;
          ++importedIAPs;
        }
      }
      return {};
    });
    if (ierr) return writeErrCodeWithLogs(w, 500, "", withoutDataDir(ierr.message(), eng_.Store->Dir()), {});
    eng_.syncCache.invalidate({"iaps:" + app.ID});
  }
  invalidateImportedVersion(eng_.syncCache, id, *after);

  json::Array locales;
  for (const auto& l : importedLocales) locales.push_back(json::Value(l));
  json::Object out;
  out["version"] = valueOf(*after);
  out["imported_locales"] = json::Value(std::move(locales));
  out["imported_screenshots"] = json::Value(importedShots);
  out["imported_iaps"] = json::Value(importedIAPs);
  out["left_out"] = valueOf(leftOut);
  out["mode"] = json::Value(modeName(demo));
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
