// Screenshots of one version localization copied into other localizations
// of the same version, beside what the targets already hold.
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "crypto/crypto.h"
#include "engine/apps/listing_files.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/media/display_types.h"
#include "engine/media/metadata_archive.h"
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
  std::string displayType, shotID, fileName, ext;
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

void Server::handleScreenshotCopy(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  screenshotCopyRequest req;
  if (auto err = decodeJSON(r, req)) return writeErrCodeWithLogs(w, 400, "", err.message(), {});

  std::optional<model::Localization> source;
  model::Version ver;
  model::App app;
  if (Store) {
    (void)Store->View([&](const store::State& st) -> base::Error {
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
          auto got = downloadScreenshotBytes(ctx, *shotPtr);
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
  const std::string dir = Store ? screenshotsDir(Store->Dir()) : std::string();
  if (!dir.empty()) (void)base::MkdirAll(dir, 0700);
  const bool demo = IsDemo();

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
  const auto sums = screenshotChecksums(r.Ctx, existing);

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

  if (!demo && !copies.empty()) {
    std::vector<std::string> remoteIDs(copies.size());
    std::vector<screenshotUpload> uploads;
    for (const auto& c : copies) uploads.push_back({c.displayType, c.fileName, &c.targetLoc, c.data});
    if (auto err = uploadCopiedScreenshots(r.Ctx, app, ver, uploads, remoteIDs))
      return writeAppleErrWithLogs(w, "App Store Connect 复制截图失败：", err, {});
    for (size_t i = 0; i < copies.size(); ++i)
      if (!remoteIDs[i].empty()) copies[i].shotID = remoteIDs[i];
  }

  // Each file whole or not at all: a write cut by a full disk leaves no
  // empty file behind that no record names.
  std::vector<const preparedShotCopy*> written;
  for (const auto& c : copies)
    if (!dir.empty() && safeFileStem(c.shotID) && !base::WriteFileAtomic(base::JoinPath(dir, c.shotID + c.ext), *c.data, 0600)) written.push_back(&c);

  int64_t copied = 0;
  json::Array targetLocales;
  base::Error saveErr;
  std::vector<const preparedShotCopy*> unstored;  // written, but their set filled up meanwhile
  std::vector<leftOutScreenshot> filledMeanwhile;
  if (Store) {
    saveErr = Store->Mutate([&](store::State& st) -> base::Error {
      copied = 0;
      targetLocales.clear();
      unstored.clear();
      filledMeanwhile.clear();
      std::set<std::string> met;
      for (const auto* c : written) {
        model::Localization* loc = nullptr;
        for (auto& a : st.Apps)
          for (auto& v : a.Versions)
            for (auto& l : v.Localizations)
              if (!loc && l.ID == c->targetID) loc = &l;
        if (!loc) {
          unstored.push_back(c);
          continue;
        }
        model::ScreenshotSet* set = TRY(ensureScreenshotSet(*loc, c->displayType));
        if (set->Screenshots.size() >= kScreenshotsPerSetMax) {
          filledMeanwhile.push_back(setFullEntry(loc->Locale, c->displayType, set->ID, c->fileName));
          unstored.push_back(c);
          continue;
        }
        if (met.insert(c->targetID).second) targetLocales.push_back(json::Value(loc->Locale));
        model::Screenshot shot;
        shot.ID = c->shotID;
        shot.FileName = c->fileName;
        shot.Size = static_cast<int64_t>(c->data->size());
        shot.State = "COMPLETE";
        shot.URL = "/api/account/screenshots/" + c->shotID + "/file";
        shot.Width = c->width;
        shot.Height = c->height;
        shot.CreatedAt = base::Time::Now();
        shot.SourceFileChecksum = base::HexEncode(crypto::Digest(crypto::Hash::MD5, *c->data));
        set->Screenshots.push_back(std::move(shot));
        ++copied;
      }
      return {};
    });
  }
  // Files without a stored record go (unless a stored screenshot already
  // has the id App Store Connect gave).
  if (saveErr) unstored = written;
  if (Store && !unstored.empty())
    (void)Store->View([&](const store::State& st) {
      for (const auto* c : unstored)
        if (!screenshotStillUsed(st, c->shotID)) (void)::unlink(base::JoinPath(dir, c->shotID + c->ext).c_str());
      return base::Error();
    });
  syncCache.invalidate({"localizations:" + ver.ID});
  if (saveErr) return writeErrCodeWithLogs(w, 500, "", withoutDataDir(saveErr.message(), Store->Dir()), {});
  leftOut.insert(leftOut.end(), filledMeanwhile.begin(), filledMeanwhile.end());

  json::Object out;
  out["copied"] = json::Value(copied);
  out["targets"] = json::Value(std::move(targetLocales));
  out["source_locale"] = json::Value(source->Locale);
  out["left_out"] = valueOf(leftOut);
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
