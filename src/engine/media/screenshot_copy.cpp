// Screenshots of one version localization copied into other localizations
// of the same version, beside what the targets already hold.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "crypto/crypto.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/core/context.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/media/media_services.h"
#include "engine/media/metadata_archive.h"
#include "engine/media/screenshot_copy.h"
#include "inspect/image_size.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

constexpr size_t kCopyDownloads = 6;

struct screenshotCopyRequest {
  std::vector<std::string> TargetLocaleIDs, TargetLocales, DisplayTypes;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("target_locale_ids", &screenshotCopyRequest::TargetLocaleIDs),
                      Field("target_locales", &screenshotCopyRequest::TargetLocales),
                      Field("display_types", &screenshotCopyRequest::DisplayTypes)};
  }
};
VELLUMAR_JSON_DECLARE(screenshotCopyRequest);
VELLUMAR_JSON_DEFINE(screenshotCopyRequest);

struct cachedShotData {
  std::string data, ext, sha256;
  bool ok = false;
};

struct preparedShotCopy {
  std::string targetID;
  model::Localization targetLoc;
  std::string displayType, shotID, fileName, ext, md5;
  int64_t width = 0, height = 0;
  const std::string* data = nullptr;  // into the download cache
};

// The source's size, else the one its bytes' header states.
std::pair<int64_t, int64_t> dimensionsOf(const model::Screenshot& shot, std::string_view bytes) {
  if (shot.Width > 0 && shot.Height > 0) return {shot.Width, shot.Height};
  if (auto h = inspect::ReadImageHeader(bytes); h.ok() && (h->Format == "png" || h->Format == "jpeg"))
    return {h->Width, h->Height};
  return {0, 0};
}

}  // namespace

void ScreenshotCopyHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/account/version-localizations/{id}/screenshots/copy", this,
          &ScreenshotCopyHandlers::handleScreenshotCopy);
}

void ScreenshotCopyHandlers::handleScreenshotCopy(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  screenshotCopyRequest req;
  if (auto err = decodeJSON(r, req)) return writeErrCodeWithLogs(w, 400, "", err.message(), {});

  std::optional<model::Localization> source;
  model::Version ver;
  model::App app;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      for (const auto& a : st.Apps)
        for (const auto& v : a.Versions)
          for (const auto& l : v.Localizations)
            if (!source && l.ID == id) {
              source = store::Clone(l);
              ver = store::Clone(v);
              app = appWithoutVersions(a);
            }
      return {};
    });
  }
  if (!source) return writeErrCodeWithLogs(w, 404, "", "localization not found", {});
  if (req.TargetLocaleIDs.empty() && req.TargetLocales.empty())
    return writeErrCodeWithLogs(w, 400, "", "target_locale_ids or target_locales is required", {});

  std::vector<const model::Localization*> targets;
  std::set<std::string> chosen;
  auto choose = [&](const model::Localization& l) {
    if (l.ID != id && chosen.insert(l.ID).second) targets.push_back(&l);
  };
  for (const auto& raw : req.TargetLocaleIDs) {
    std::string t = base::TrimSpaceCopy(raw);
    if (t.empty() || t == id) continue;
    for (const auto& l : ver.Localizations)
      if (l.ID == t) {
        choose(l);
        break;
      }
  }
  for (const auto& raw : req.TargetLocales) {
    std::string t = base::TrimSpaceCopy(raw);
    if (t.empty()) continue;
    for (const auto& l : ver.Localizations)
      if (base::EqualFold(l.Locale, t)) choose(l);
  }
  if (targets.empty()) return writeErrCodeWithLogs(w, 400, "", "当前版本中没有找到可复制的目标语言", {});

  std::set<std::string> filter;
  for (const auto& d : req.DisplayTypes)
    if (std::string n = normalDisplayType(d); !n.empty()) filter.insert(n);
  std::vector<const model::ScreenshotSet*> sets;
  for (const auto& s : source->ScreenshotSets)
    if (filter.empty() || filter.contains(normalDisplayType(s.DisplayType))) sets.push_back(&s);

  // Downloads: a screenshot that cannot be had is left out.
  std::map<std::string, cachedShotData> cache;
  std::mutex cacheMu;
  {
    base::WorkerGroup group(kCopyDownloads, r.Ctx);
    for (const auto* s : sets)
      for (const auto& shot : s->Screenshots) {
        group.Go([&, shotPtr = &shot](const base::Context& ctx) -> base::Error {
          auto got = downloadScreenshotBytes(eng_, ctx, *shotPtr);
          std::lock_guard lock(cacheMu);
          auto& c = cache[shotPtr->ID];
          if (got.ok()) {
            std::tie(c.data, c.ext) = std::move(got).value();
            c.sha256 = base::HexEncode(crypto::SHA256(c.data));
            c.ok = true;
          }
          return {};
        });
      }
    (void)group.Wait();
  }
  const std::string dir = eng_.Store ? screenshotsDir(eng_.Store->Dir()) : std::string();
  if (!dir.empty()) (void)base::MkdirAll(dir, 0700);
  const bool demo = eng_.IsDemo();

  // What each target already shows of the copied display types (by
  // checksum), for the screenshots that could be of a copied size.
  std::set<std::string> types;
  std::set<int64_t> sizes;
  for (const auto* s : sets) types.insert(normalDisplayType(s->DisplayType));
  for (const auto& [sid, c] : cache)
    if (c.ok) sizes.insert(static_cast<int64_t>(c.data.size()));
  std::vector<const model::Screenshot*> existing;
  for (const auto* target : targets)
    for (const auto& s : target->ScreenshotSets) {
      if (!types.contains(s.DisplayType)) continue;
      for (const auto& shot : s.Screenshots)
        if (shot.Size <= 0 || sizes.contains(shot.Size)) existing.push_back(&shot);
    }
  const auto sums = screenshotChecksums(eng_, r.Ctx, existing);

  std::vector<preparedShotCopy> copies;
  std::vector<leftOutScreenshot> leftOut;
  for (const auto* target : targets) {
    screenshotSetFill fill(target, sums);
    for (const auto* s : sets)
      for (const auto& shot : s->Screenshots) {
        auto it = cache.find(shot.ID);
        if (it == cache.end() || !it->second.ok) continue;
        if (auto e = fill.offer(normalDisplayType(s->DisplayType), it->second.sha256)) {
          e->Locale = target->Locale;
          e->FileName = shot.FileName;
          leftOut.push_back(std::move(*e));
          continue;
        }
        preparedShotCopy c;
        auto newID = model::NewID(model::kPrefixScreenshot);
        if (!newID.ok()) return writeErrCodeWithLogs(w, 500, "", newID.error().message(), {});
        c.shotID = *newID;
        c.targetID = target->ID;
        c.targetLoc = *target;
        c.displayType = normalDisplayType(s->DisplayType);
        c.fileName = shot.FileName;
        c.ext = it->second.ext;
        c.data = &it->second.data;
        std::tie(c.width, c.height) = dimensionsOf(shot, it->second.data);
        copies.push_back(std::move(c));
      }
  }

  int64_t copied = 0;
  json::Array targetLocales;
  std::set<std::string> met;
  std::vector<const preparedShotCopy*> unstored;  // written, but their set filled up meanwhile
  std::vector<leftOutScreenshot> filledMeanwhile;
  // One copy's record, upserted by id (a retry that adopted what App Store
  // Connect already held finds its record in place); false when it could
  // not be stored.
  auto storeOne = [&](store::State& st, const preparedShotCopy& c) -> base::Result<bool> {
    model::Localization* loc = nullptr;
    for (auto& a : st.Apps)
      for (auto& v : a.Versions)
        for (auto& l : v.Localizations)
          if (!loc && l.ID == c.targetID) loc = &l;
    if (!loc) return false;
    model::ScreenshotSet* set = TRY(ensureScreenshotSet(*loc, c.displayType));
    auto same = std::find_if(set->Screenshots.begin(), set->Screenshots.end(),
                             [&](const model::Screenshot& x) { return x.ID == c.shotID; });
    if (same == set->Screenshots.end() && set->Screenshots.size() >= kScreenshotsPerSetMax) {
      filledMeanwhile.push_back(setFullEntry(loc->Locale, c.displayType, set->ID, c.fileName));
      return false;
    }
    if (met.insert(c.targetID).second) targetLocales.push_back(json::Value(loc->Locale));
    model::Screenshot shot;
    shot.ID = c.shotID;
    shot.FileName = c.fileName;
    shot.Size = static_cast<int64_t>(c.data->size());
    shot.State = "COMPLETE";
    shot.URL = "/api/account/screenshots/" + c.shotID + "/file";
    shot.Width = c.width;
    shot.Height = c.height;
    shot.CreatedAt = base::Time::Now();
    shot.SourceFileChecksum = c.md5;
    if (same != set->Screenshots.end()) *same = std::move(shot);
    else set->Screenshots.push_back(std::move(shot));
    ++copied;
    return true;
  };
  // Each file whole or not at all: a write cut by a full disk leaves no
  // empty file behind that no record names.
  auto writeFile = [&](const preparedShotCopy& c) {
    return !dir.empty() && safeFileStem(c.shotID) &&
           !base::WriteFileAtomic(base::JoinPath(dir, c.shotID + c.ext), *c.data, 0600);
  };
  for (auto& c : copies) c.md5 = base::HexEncode(crypto::Digest(crypto::Hash::MD5, *c.data));

  std::vector<const preparedShotCopy*> written;
  base::Error saveErr;
  remoteWrite kit(eng_, w, r, "App Store Connect 复制截图失败：");
  // The source's images, in its order (App Store Connect's checksums).
  std::vector<std::string> sourceSums;
  std::set<std::string> sourceSumSet;
  for (const auto* set : sets)
    for (const auto& shot : set->Screenshots)
      if (auto it = cache.find(shot.ID); it != cache.end() && it->second.ok) {
        std::string sum = base::HexEncode(crypto::Digest(crypto::Hash::MD5, it->second.data));
        if (sourceSumSet.insert(sum).second) sourceSums.push_back(sum);
      }
  // The target sets whose order the copy decides: those it copies into, and
  // those already holding some of the source's images (an earlier attempt
  // that stored them but could not order them).
  std::map<std::pair<std::string, std::string>, const model::Localization*> ordered;
  for (const auto& c : copies) ordered.try_emplace({c.targetID, c.displayType}, &c.targetLoc);
  for (const auto* target : targets)
    for (const auto& s : target->ScreenshotSets)
      if (types.contains(s.DisplayType))
        for (const auto& shot : s.Screenshots)
          if (sourceSumSet.contains(base::ToLower(shot.SourceFileChecksum)))
            ordered.try_emplace({target->ID, s.DisplayType}, target);

  if (!demo && !ordered.empty()) {
    if (!kit.connect()) return;
    // Each target set read at App Store Connect before anything is sent:
    // copies it already holds (an earlier attempt cut off) are adopted.
    std::map<std::pair<std::string, std::string>, std::string> setOf;
    for (const auto& [key, loc] : ordered) {
      auto t = resolveRemoteMediaSet(eng_, kit, app, ver, *loc, mediaKind::Screenshot, key.second);
      if (!t.ok()) return failMediaWrite(eng_, kit, w, t.error(), app);
      setOf[key] = t->setID;
    }
    std::vector<mediaJob> jobs(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
      const auto& c = copies[i];
      jobs[i].setID = setOf.at({c.targetID, c.displayType});
      jobs[i].fileName = c.fileName;
      jobs[i].source = apple::UploadSource::Bytes(*c.data);
      jobs[i].md5 = c.md5;
    }
    // Each copy stored as soon as App Store Connect holds it, so a failure
    // later on loses none of what was done.
    auto placed = [&](const mediaJob& j) -> base::Error {
      auto& c = copies[size_t(&j - jobs.data())];
      if (!safeFileStem(j.remoteID)) return base::Errorf("unusable screenshot id {}", base::Quote(j.remoteID));
      c.shotID = j.remoteID;
      if (!writeFile(c)) return {};
      written.push_back(&c);
      bool kept = false;
      auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
        kept = TRY(storeOne(st, c));
        return kept ? base::Error() : store::ErrNoStateChange;
      });
      if (!kept && !err) unstored.push_back(&c);
      if (err) saveErr = err;
      return err;
    };
    base::Error err = putMediaFiles(kit, mediaKind::Screenshot, jobs, placed);
    eng_.syncCache.invalidate({"localizations:" + ver.ID});
    if (saveErr) return writeMutateErr(eng_, w, saveErr, "localization not found", kit.done());
    // The uploads ran side by side and were stored as they finished. In
    // each target set the copies go last in App Store Connect's order as
    // it stands, in the source's order, and the store takes the order App
    // Store Connect is known to hold, so that the two agree either way.
    for (const auto& entry : setOf) {
      const auto& key = entry.first;
      auto items = storedMediaSet(mediaKind::Screenshot, key.first, key.second);
      std::vector<std::string> added;
      (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
        const auto* set = items(st);
        if (!set) return store::ErrNoStateChange;
        for (const auto& sum : sourceSums)
          for (const auto& x : *set)
            if (base::EqualFold(x.SourceFileChecksum, sum) &&
                std::find(added.begin(), added.end(), x.ID) == added.end()) {
              added.push_back(x.ID);
              break;
            }
        return store::ErrNoStateChange;
      });
      auto kept = keepRemoteMediaOrder(eng_, kit, mediaKind::Screenshot, entry.second, added, items);
      if (kept.save) return writeMutateErr(eng_, w, kept.save, "localization not found", kit.done());
      if (!err) err = kept.remote;
    }
    if (err) return failMediaWrite(eng_, kit, w, err, app);
  } else {
    for (const auto& c : copies)
      if (writeFile(c)) written.push_back(&c);
    if (eng_.Store) {
      saveErr = eng_.Store->Mutate([&](store::State& st) -> base::Error {
        copied = 0;
        targetLocales.clear();
        met.clear();
        unstored.clear();
        filledMeanwhile.clear();
        for (const auto* c : written)
          if (!TRY(storeOne(st, *c))) unstored.push_back(c);
        return {};
      });
    }
    if (saveErr) unstored = written;
  }
  // Files without a stored record go (unless a stored screenshot already
  // has the id App Store Connect gave).
  if (eng_.Store && !unstored.empty())
    (void)eng_.Store->View([&](const store::State& st) {
      for (const auto* c : unstored)
        if (!screenshotStillUsed(st, c->shotID)) (void)base::RemoveFile(base::JoinPath(dir, c->shotID + c->ext));
      return base::Error();
    });
  eng_.syncCache.invalidate({"localizations:" + ver.ID});
  if (saveErr) return writeMutateErr(eng_, w, saveErr, "localization not found", kit.done());
  leftOut.insert(leftOut.end(), filledMeanwhile.begin(), filledMeanwhile.end());

  json::Object out;
  out["copied"] = json::Value(copied);
  out["targets"] = json::Value(std::move(targetLocales));
  out["source_locale"] = json::Value(source->Locale);
  out["left_out"] = valueOf(leftOut);
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
