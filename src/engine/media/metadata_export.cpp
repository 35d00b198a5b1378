// Metadata export: one version's listing streamed to the caller as a
// metadata archive, and the screenshot fetch the copy between
// localizations shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"
#include "crypto/crypto.h"
#include "engine/apps/listing_files.h"
#include "engine/commerce/commerce_services.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/state_reply.h"
#include "engine/media/asset_library.h"
#include "engine/media/media_services.h"
#include "engine/media/metadata.h"
#include "engine/media/metadata_archive.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

// Limits concurrent work in both the checksum pass and the export, so a version with many
// screenshots does not open a file or connection for every one at once.
constexpr size_t kExportDownloads = 6;
constexpr int64_t kScreenshotDownloadMax = 16777216;  // 16 MiB
constexpr size_t kReplyBlock = 4096;

// What the archive needs of one screenshot: its bytes, or the local file
// they are read from while the member is written (so a version's images
// are never all held in memory at once).
struct shotDownloadResult {
  // Filled only for a screenshot that had to be downloaded; path is then empty, and the archive
  // loop tests path to choose between the two. Downloaded bytes stay here until their member is
  // written.
  std::string data;
  std::string path;
  // Includes the dot, and is used only when the screenshot's own file name yields no usable member
  // name.
  std::string ext;
  // When set, the screenshot is left out of the archive and the export goes on without it.
  base::Error err;
};

// Collects small writes into blocks of kReplyBlock bytes before they reach
// the reply; a write of a whole block or more goes through at once.
class blockSink {
 public:
  explicit blockSink(net::ResponseWriter& w) : w_(w) { buf_.reserve(kReplyBlock); }
  // Keeps the order of bytes: whatever is buffered goes out before a piece that does not fit. With
  // 4000 bytes held, a write of 96 fills the block and sends it; a write of 200 sends the 4000
  // first and keeps the 200; a write of 5000 sends the 4000 and then passes straight through.
  base::Error write(std::string_view data) {
    if (buf_.size() + data.size() <= kReplyBlock) {
      buf_.append(data);
      if (buf_.size() == kReplyBlock) return flush();
      return {};
    }
    TRY(flush());
    if (data.size() >= kReplyBlock) return w_.Write(data);
    buf_.append(data);
    return {};
  }
  // Must be called once after the last write, or a final partial block never reaches the reply.
  // The buffer is emptied even when the write fails, so the same bytes are not sent twice.
  base::Error flush() {
    if (buf_.empty()) return {};
    auto err = w_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  net::ResponseWriter& w_;
  std::string buf_;
};

// The download's file name: spaces become "_"; characters that would end
// or break the quoted header value become "_" too.
std::string exportFileName(const std::string& appName, const std::string& versionString) {
  std::string base = base::IsBlank(appName) ? std::string("App") : appName;
  std::string name = base + "_" + versionString + "_metadata.zip";
  // The cast matters: where char is signed, the bytes of a UTF-8 name are negative and would
  // otherwise count as control characters and be replaced.
  for (char& c : name)
    if (c == ' ' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return name;
}

// Returns the part from the last dot on, with the dot and in its original case, or an empty string
// when the name has none.
std::string extensionOfLocal(const std::string& path) {
  std::string name = base::BaseName(path);  // either separator on Windows
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Streams a local file into the open member.
base::Error copyFileInto(zip::StreamWriter& zw, const std::string& path) {
  int fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", path, errno);
  std::string buf(256 * 1024, '\0');
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      err = base::OsError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = zw.Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(fd);
  return err;
}

// The app and asset ids of an asset library address
// ("/api/account/apps/{app}/assets/{asset}/file").
std::optional<std::pair<std::string, std::string>> assetOfURL(std::string_view url) {
  constexpr std::string_view kPrefix = "/api/account/apps/";
  if (!base::HasPrefix(url, kPrefix)) return std::nullopt;
  // After the prefix, "a1/assets/b2/file" splits into exactly four parts and gives the pair a1,
  // b2. An extra segment, an empty id or a query after "file" makes it no match.
  auto parts = base::Split(url.substr(kPrefix.size()), "/");
  if (parts.size() != 4 || parts[1] != "assets" || parts[3] != "file" || parts[0].empty() || parts[2].empty())
    return std::nullopt;
  return std::pair{std::string(parts[0]), std::string(parts[2])};
}

// A stored app's in-app purchases refreshed with App Store Connect's texts.
void refreshIAPLocalizations(const base::Context& ctx, const apple::ASC& api, std::vector<model::IAP>& iaps) {
  for (auto& iap : iaps) {
    // A purchase with a local id is skipped, as that id was not issued by App Store Connect and
    // cannot be looked up there.
    if (model::HasLocalPrefix(iap.ID, model::kPrefixIAP)) continue;
    // An auto-renewable subscription keeps its texts in its own
    // localizations; the in-app purchase route knows nothing of it.
    base::Result<std::vector<apple::ASCResource>> list = std::vector<apple::ASCResource>{};
    if (iap.Type == model::kIAPTypeAutoRenewableSubscription) {
      auto got = api.DoListAll(ctx, "/v1/subscriptions/" + base::PathEscape(iap.ID) +
                                        "/subscriptionLocalizations?limit=200");
      if (got.ok()) list = std::move(got->Data);
      else list = got.error();
    } else {
      list = api.ListIAPLocalizations(ctx, iap.ID);
    }
    if (!list.ok() || list->empty()) continue;
    std::vector<model::IAPLocalization> locs;
    for (const auto& res : *list) {
      model::IAPLocalization l;
      l.ID = res.ID;
      auto a = res.Attrs<apple::InAppPurchaseLocalizationAttrs>();
      l.Locale = a.Locale;
      l.Name = a.Name;
      l.Description = a.Description;
      locs.push_back(std::move(l));
    }
    // Replaces the list as a whole, so a locale missing from the remote answer disappears from
    // this copy too.
    iap.Localizations = std::move(locs);
  }
}

}  // namespace

namespace {

// The screenshot's local file: its own in the screenshots folder (first
// match in name order), else, for one placed from the asset library, the
// asset's stored file; "" when neither is there.
std::string localScreenshotFile(const EngineContext& eng, const model::Screenshot& shot) {
  if (!eng.Store) return {};
  std::string dir = screenshotsDir(eng.Store->Dir());
  auto names = screenshotFiles(dir, shot.ID);
  if (!names.empty()) return base::JoinPath(dir, names.front());
  // A screenshot placed from the asset library keeps the asset's address
  // and its bytes stay the asset's.
  auto asset = assetOfURL(shot.URL);
  if (!asset) return {};
  auto lib = readAssetLibraryIn(eng.Store->Dir());
  if (!lib.ok()) return {};
  // Both the app id and the asset id must match, and a matching record without a readable file
  // does not end the search.
  for (const auto& rec : lib->records)
    if (rec.AppID == asset->first && rec.ID == asset->second)
      if (std::string path = storedAssetPathIn(eng.Store->Dir(), rec);
          !path.empty() && base::CanRead(path))
        return path;
  return {};
}

}  // namespace

// Maps screenshot id to the hex SHA-256 of its bytes. A screenshot whose bytes cannot be obtained
// has no entry, so callers must treat a missing key as unknown. The pointers in shots have to stay
// valid until this returns.
std::map<std::string, std::string> screenshotChecksums(EngineContext& eng, const base::Context& ctx,
                                                       const std::vector<const model::Screenshot*>& shots) {
  std::map<std::string, std::string> out;
  std::mutex mu;
  base::WorkerGroup group(kExportDownloads, ctx);
  for (const auto* shot : shots) {
    // The loop variable is captured by value because it moves on while the task runs; the locals
    // captured by reference outlive the tasks, since the group is waited for before returning.
    group.Go([&, shot](const base::Context& c) -> base::Error {
      std::string sum;
      // The local file is hashed through its descriptor rather than loaded. If opening, sizing or
      // hashing it fails, sum stays empty and the download path below is tried.
      if (std::string path = localScreenshotFile(eng, *shot); !path.empty()) {
        int fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
        struct stat st{};
        if (fd >= 0 && ::fstat(fd, &st) == 0)
          if (auto d = crypto::DigestFile(crypto::Hash::SHA256, fd, st.st_size); d.ok()) sum = base::HexEncode(*d);
        if (fd >= 0) ::close(fd);
      }
      if (sum.empty())
        if (auto got = downloadScreenshotBytes(eng, c, *shot); got.ok())
          sum = base::HexEncode(crypto::SHA256(got->first));
      // Reports success, so one unavailable screenshot is not treated as a failure of the group.
      if (sum.empty()) return {};
      // Taken only for the insertion, so hashing and downloads still run side by side.
      std::lock_guard lock(mu);
      out[shot->ID] = std::move(sum);
      return {};
    });
  }
  (void)group.Wait();
  return out;
}

// Returns the bytes and an extension with its dot. A local file that cannot be read is not an
// error yet: the screenshot's address is tried next.
base::Result<std::pair<std::string, std::string>> downloadScreenshotBytes(EngineContext& eng, const base::Context& ctx,
                                                                          const model::Screenshot& shot) {
  if (std::string path = localScreenshotFile(eng, shot); !path.empty()) {
    if (auto data = base::ReadFile(path); data.ok()) return std::pair{std::move(*data), extensionOfLocal(path)};
  }
  // Only an absolute address can be fetched; a route of this server, such as an asset library
  // address, ends here when its local file is missing.
  if (!base::HasPrefix(shot.URL, "http://") && !base::HasPrefix(shot.URL, "https://"))
    return base::Errorf("screenshot file missing for {}", shot.ID);
  auto client = eng.sharedHTTPClient(20s);
  if (!client.ok()) return client.error();
  net::ClientRequest req;
  req.url = shot.URL;
  req.maxBody = kScreenshotDownloadMax;
  auto rep = client->Do(ctx, req);
  if (!rep.ok()) return rep.error();
  if (rep->status >= 400) return base::Errorf("download screenshot {}: HTTP {}", shot.URL, rep->status);
  std::string ext;
  size_t slash = shot.FileName.rfind('/');
  size_t dot = shot.FileName.rfind('.');
  // The dot must come after the last slash: "home.PNG" gives ".png", while "v1.2/home" has no
  // extension and falls through to the content type.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    ext = base::ToLower(std::string_view(shot.FileName).substr(dot));
  if (ext.empty()) ext = base::Contains(base::ToLower(rep->headers.Get("Content-Type")), "jpeg") ? ".jpg" : ".png";
  return std::pair{std::move(rep->body), ext};
}

void MetadataHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/versions/{id}/metadata/export", this, &MetadataHandlers::handleMetadataExport);
  t.route("POST /api/account/versions/{id}/metadata/import", this, &MetadataHandlers::handleMetadataImport);
}

void MetadataHandlers::handleMetadataExport(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  std::optional<model::Version> ver;
  model::App app;
  std::vector<model::IAP> iaps;
  // Clears first because it can run twice: once with the version lookup and again after a sync.
  // The entries are clones, so refreshing them later does not touch the store.
  auto collectIAPs = [&](const store::State& st) {
    iaps.clear();
    for (const auto& p : st.IAPs)
      if (p.AppID == app.ID) iaps.push_back(store::Clone(p));
  };
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      for (const auto& a : st.Apps) {
        for (const auto& v : a.Versions) {
          if (v.ID != id) continue;
          ver = store::Clone(v);
          app = appWithoutVersions(a);
          break;
        }
        // The inner break leaves only the version loop; this one stops the search through the
        // apps.
        if (ver) break;
      }
      if (ver) collectIAPs(st);
      return {};
    });
  }
  if (!ver) return writeErrCodeWithLogs(w, 404, "", "version not found", {});

  if (!eng_.IsDemo()) {
    // The sync result is ignored: if it fails, the archive simply has no purchase texts.
    if (iaps.empty()) {
      (void)syncIAPsRemote(eng_, r.Ctx, app.ID);
      (void)eng_.Store->View([&](const store::State& st) -> base::Error {
        collectIAPs(st);
        return {};
      });
    }
    if (auto asc = eng_.ascClient(); asc.ok()) refreshIAPLocalizations(r.Ctx, *asc.client, iaps);
  }

  // Every screenshot of the version, numbered in stored order.
  std::vector<const model::Screenshot*> shots;
  for (const auto& loc : ver->Localizations)
    for (const auto& set : loc.ScreenshotSets)
      for (const auto& s : set.Screenshots) shots.push_back(&s);
  // Sized before any task starts, so each task writes its own slot without a lock and no slot
  // moves.
  std::vector<shotDownloadResult> results(shots.size());
  if (!shots.empty()) {
    base::WorkerGroup group(kExportDownloads, r.Ctx);
    for (size_t i = 0; i < shots.size(); ++i) {
      group.Go([this, &shots, &results, i](const base::Context& ctx) -> base::Error {
        auto& out = results[i];
        // A local file is only found here; its bytes are read into the archive.
        if (std::string path = localScreenshotFile(eng_, *shots[i]);
            !path.empty() && base::CanRead(path)) {
          out.path = path;
          out.ext = extensionOfLocal(path);
          return {};
        }
        auto got = downloadScreenshotBytes(eng_, ctx, *shots[i]);
        if (!got.ok()) out.err = got.error();
        else std::tie(out.data, out.ext) = std::move(got).value();
        return {};
      });
    }
    (void)group.Wait();
  }

  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"" + exportFileName(app.Name, ver->VersionString) + "\"");
  blockSink sink(w);
  zip::StreamWriter zw([&](std::string_view b) { return sink.write(b); });
  // Closing the archive still writes through the sink, so the flush has to come after it. It is
  // skipped when closing fails.
  auto finish = [&] {
    if (!zw.Close()) (void)sink.flush();
  };
  json::Object vf;
  vf["build_number"] = json::Value(ver->BuildNumber);
  vf["copyright"] = json::Value(ver->Copyright);
  vf["phased_release"] = json::Value(ver->PhasedRelease);
  vf["platform"] = json::Value(ver->Platform);
  vf["release_type"] = json::Value(ver->ReleaseType);
  vf["review_detail"] = json::Value(ver->ReviewDetail);
  vf["version_string"] = json::Value(ver->VersionString);
  // From here on the reply is already streaming, so a failed write can only end the archive early,
  // not turn into an error status.
  if (writeZipJSON(zw, "metadata/version.json", json::Value(std::move(vf)))) return finish();

  // Runs through results in step with the nested loops below, which must visit screenshots in the
  // same order as the loops that filled shots.
  size_t idx = 0;
  for (const auto& loc : ver->Localizations) {
    const std::string locale = safePathPart(loc.Locale);
    const std::string folder = "metadata/" + locale + "/";
    const std::pair<const char*, const std::string*> fields[] = {
        {"name.txt", &loc.Name},         {"subtitle.txt", &loc.Subtitle},
        {"description.txt", &loc.Description}, {"keywords.txt", &loc.Keywords},
        {"promotional_text.txt", &loc.PromotionalText}, {"release_notes.txt", &loc.WhatsNew},
        {"support_url.txt", &loc.SupportURL}};
    for (const auto& [file, value] : fields) {
      if (base::IsBlank(*value)) continue;
      if (writeZipFile(zw, folder + file, *value)) return finish();
    }
    for (const auto& set : loc.ScreenshotSets) {
      for (const auto& shot : set.Screenshots) {
        // Advances before any skip; otherwise one failed download would shift every later image
        // onto the wrong name.
        auto& res = results[idx++];
        if (res.err) continue;
        std::string file = safePathPart(shot.FileName);
        if (file.empty()) file = shot.ID + res.ext;
        std::string member = "screenshots/" + locale + "/" + safePathPart(set.DisplayType) + "/" + file;
        if (res.path.empty()) {
          if (writeZipFile(zw, member, res.data)) return finish();
          // Frees the downloaded bytes as soon as they are written instead of at the end of the
          // export.
          res.data = std::string();
          continue;
        }
        // The file may have gone since it was found: then it is left out.
        if (!base::CanRead(res.path)) continue;
        // Image formats are already compressed, so deflating them again would cost time for little
        // gain.
        auto method = isImageMemberName(member) ? zip::StreamWriter::Method::Store
                                                : zip::StreamWriter::Method::Deflate;
        std::optional<base::Time> when;
        if (method == zip::StreamWriter::Method::Store) when = base::Time::Now();
        // Stops at the first failing step, so nothing is copied into a member that did not open.
        if (zw.Begin(member, method, when) || copyFileInto(zw, res.path) || zw.End()) return finish();
      }
    }
  }

  const std::string primary = base::IsBlank(app.PrimaryLocale) ? std::string("en-US") : app.PrimaryLocale;
  for (const auto& iap : iaps) {
    std::string product = safePathPart(base::FirstNonEmpty({base::TrimSpace(iap.ProductID), base::TrimSpace(iap.ID)}));
    if (product.empty()) continue;
    std::vector<model::IAPLocalization> locs = iap.Localizations;
    // Only a purchase without localizations gets a made-up one, under the app's primary locale.
    // Its name is the display name, else the reference name; if both are blank, only the
    // description is written.
    if (locs.empty() && (!base::IsBlank(iap.DisplayName) || !base::IsBlank(iap.Description))) {
      model::IAPLocalization l;
      l.Locale = primary;
      l.Name = base::IsBlank(iap.DisplayName) ? (base::IsBlank(iap.ReferenceName) ? "" : iap.ReferenceName)
                                              : iap.DisplayName;
      l.Description = iap.Description;
      locs.push_back(std::move(l));
    }
    for (const auto& l : locs) {
      if (base::IsBlank(l.Locale)) continue;
      const std::string folder = "iaps/" + product + "/" + safePathPart(l.Locale) + "/";
      if (!base::IsBlank(l.Name) && writeZipFile(zw, folder + "name.txt", l.Name)) return finish();
      if (!base::IsBlank(l.Description) && writeZipFile(zw, folder + "description.txt", l.Description))
        return finish();
    }
  }
  finish();
}

}  // namespace vellumar::engine
