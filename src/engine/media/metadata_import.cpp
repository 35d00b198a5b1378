// Metadata import: an uploaded archive applied to one version (release
// fields, texts, new screenshots, in-app purchase texts). In live mode the
// content reaches App Store Connect first, and nothing changes here unless
// that succeeded.
#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/core/envelope.h"
#include "engine/commerce/iaps.h"
#include "engine/core/server.h"
#include "engine/media/metadata_archive.h"
#include "model/ids.h"
#include "net/multipart.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

struct writtenShot {
  std::string displayType;
  model::Screenshot shot;
};

// Reads at most kMetadataArchiveMax bytes; a longer archive arrives cut and
// then fails as a ZIP file.
template <class ReadFn>
base::Error readUpTo(std::string& out, ReadFn read) {
  char buf[64 * 1024];
  while (static_cast<int64_t>(out.size()) < kMetadataArchiveMax) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMetadataArchiveMax - out.size()));
    auto n = read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return {};
}

// The archive's texts for one purchase: under its product identifier, else
// under that identifier made into a path part.
const std::map<std::string, iapLocPatch>* iapTextsFor(const metadataImportSet& set, const model::IAP& iap) {
  if (auto it = set.iaps.find(iap.ProductID); it != set.iaps.end()) return &it->second;
  if (auto it = set.iaps.find(safePathPart(iap.ProductID)); it != set.iaps.end()) return &it->second;
  return nullptr;
}

}  // namespace

void Server::handleMetadataImport(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  std::string bytes;
  const std::string contentType = r.Header.Get("Content-Type");
  if (base::HasPrefix(base::ToLower(contentType), "multipart/form-data")) {
    auto boundary = net::MultipartBoundary(contentType);
    if (!boundary.ok()) return writeErrCodeWithLogs(w, 400, "", boundary.error().message(), {});
    net::MultipartReader form(r, *boundary);
    bool found = false;
    for (;;) {
      net::MultipartPart part;
      auto next = form.NextPart(part);
      if (!next.ok()) return writeErrCodeWithLogs(w, 400, "", next.error().message(), {});
      if (!*next) break;
      if (part.FormName != "file" || part.FileName.empty()) continue;
      found = true;
      // A read failure leaves a cut archive, refused below.
      (void)readUpTo(bytes, [&](char* b, size_t n) { return form.Read(b, n); });
      break;
    }
    if (!found) return writeErrCodeWithLogs(w, 400, "", "file field is required", {});
  } else if (auto err = readUpTo(bytes, [&](char* b, size_t n) { return r.Read(b, n); })) {
    return writeErrCodeWithLogs(w, 400, "", err.message(), {});
  }

  auto parsed = readMetadataArchive(bytes);
  bytes = std::string();
  if (!parsed.ok()) return writeErrCodeWithLogs(w, 400, "", parsed.error().message(), {});
  metadataImportSet& set = *parsed;
  if (set.nothingToImport())
    return writeErrCodeWithLogs(w, 400, "", "metadata/、screenshots/ 或 iaps/ 目录中没有可导入的文件", {});
  const std::string shotsDir = Store ? screenshotsDir(Store->Dir()) : std::string();
  if (!shotsDir.empty()) (void)base::MkdirAll(shotsDir, 0700);
  const bool demo = IsDemo();

  std::optional<model::Version> ver;
  model::App app;
  if (Store) {
    (void)Store->View([&](const store::State& st) -> base::Error {
      for (const auto& a : st.Apps) {
        for (const auto& v : a.Versions) {
          if (v.ID != id) continue;
          ver = store::Clone(v);
          app = a;
          app.Versions.clear();
          break;
        }
        if (ver) break;
      }
      return {};
    });
  }
  if (!ver) return writeErrCodeWithLogs(w, 404, "", "version not found", {});

  metadataRemoteIDs remoteIDs;
  if (!demo) {
    std::string prefix;
    if (auto err = pushMetadataImportRemote(r.Ctx, set, app, *ver, prefix, remoteIDs))
      return writeAppleErrWithLogs(w, prefix, err, {});
  }

  // Screenshot files first; a file that cannot be written leaves its
  // screenshot out.
  std::map<std::string, std::vector<writtenShot>> written;
  for (const auto& locale : set.locales) {
    const auto& shots = set.patches[locale].shots;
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
        auto fresh = model::NewID(model::kPrefixScreenshot);
        if (!fresh.ok()) continue;
        shotID = *fresh;
      }
      size_t dot = zs.fileName.rfind('.');
      std::string ext = dot == std::string::npos ? std::string() : base::ToLower(zs.fileName.substr(dot));
      if (shotsDir.empty() || base::WriteFile(base::JoinPath(shotsDir, shotID + ext), zs.data, 0600)) continue;
      writtenShot ws;
      ws.displayType = zs.displayType;
      ws.shot.ID = shotID;
      ws.shot.FileName = zs.fileName;
      ws.shot.Size = static_cast<int64_t>(zs.data.size());
      ws.shot.State = "COMPLETE";
      ws.shot.URL = "/api/account/screenshots/" + shotID + "/file";
      ws.shot.CreatedAt = base::Time::Now();
      written[locale].push_back(std::move(ws));
    }
  }

  std::vector<std::string> importedLocales;
  int64_t importedShots = 0;
  std::optional<model::Version> after;
  (void)Store->Mutate([&](store::State& st) -> base::Error {
    importedLocales.clear();
    importedShots = 0;
    model::Version* live = nullptr;
    for (auto& a : st.Apps)
      for (auto& v : a.Versions)
        if (!live && v.ID == id) live = &v;
    if (!live) return store::ErrNoStateChange;
    if (set.versionFields) {
      const auto& vf = *set.versionFields;
      auto str = [&](std::string_view k) -> const std::string* {
        auto it = vf.find(k);
        return it == vf.end() ? nullptr : it->second.asString();
      };
      if (auto s = str("build_number")) live->BuildNumber = *s;
      if (auto s = str("release_type"); s && !s->empty()) live->ReleaseType = *s;
      if (auto s = str("copyright")) live->Copyright = *s;
      if (auto s = str("phased_release")) live->PhasedRelease = *s;
      if (auto s = str("review_detail")) live->ReviewDetail = *s;
    }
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
        target->Screenshots.push_back(ws.shot);
        ++importedShots;
      }
      importedLocales.push_back(locale);
    }
    after = store::Clone(*live);
    return {};
  });
  if (!after) return writeErrCodeWithLogs(w, 404, "", "version not found", {});

  int64_t importedIAPs = 0;
  if (!set.iaps.empty()) {
    if (!demo) {
      if (auto err = pushMetadataIAPTextsRemote(r.Ctx, set, app))
        return writeAppleErrWithLogs(w, "App Store Connect 导入内购本地化失败：", err, {});
    }
    (void)Store->Mutate([&](store::State& st) -> base::Error {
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
    syncCache.invalidate({"iaps:" + app.ID});
  }
  std::vector<std::string> keys = {"localizations:" + id};
  if (!after->AppID.empty()) {
    keys.push_back("versions:" + after->AppID);
    keys.push_back("app_info:" + after->AppID);
  }
  syncCache.invalidate(keys);

  json::Array locales;
  for (const auto& l : importedLocales) locales.push_back(json::Value(l));
  json::Object out;
  out["version"] = valueOf(*after);
  out["imported_locales"] = json::Value(std::move(locales));
  out["imported_screenshots"] = json::Value(importedShots);
  out["imported_iaps"] = json::Value(importedIAPs);
  out["mode"] = json::Value(modeName(demo));
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
