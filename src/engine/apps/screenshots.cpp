// The screenshots of one version localization: the sets by display type,
// the upload (to App Store Connect first in live mode), the deletion and
// the stored image files. Images are files of the data folder's
// "screenshots" folder named by screenshot id and extension; copied
// localizations share screenshot ids, and so files.
#include "engine/apps/screenshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/mapped_file.h"
#include "base/strings.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "engine/core/remote_write.h"
#include "engine/core/sorted_json.h"
#include "engine/core/state_reply.h"
#include "model/ids.h"
#include "net/file_server.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// ".png", ".jpg" or ".jpeg" of the name (lower-cased); empty for others.
std::string screenshotExtension(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg"})
    if (base::HasSuffix(lower, ext)) return std::string(ext);
  return {};
}

// Written under the store's lock straight from the stored sets, beside
// the display types as encoded once.
encodedReply setsReply(const std::vector<model::ScreenshotSet>& sets) {
  return {sortedObject().raw("display_types", displayTypeChoicesJSON()).listOrNull("screenshot_sets", sets).done()};
}

void removeFiles(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& n : names) (void)base::RemoveFile(base::JoinPath(dir, n));
}

}  // namespace

void ScreenshotHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/version-localizations/{id}/screenshot-sets", this,
          &ScreenshotHandlers::handleScreenshotSets);
  t.route("POST /api/account/version-localizations/{id}/screenshots", this,
          &ScreenshotHandlers::handleScreenshotUpload);
  t.route("DELETE /api/account/version-localizations/{lid}/screenshots/{sid}", this,
          &ScreenshotHandlers::handleScreenshotDelete);
  t.route("GET /api/account/screenshots/{id}/file", this, &ScreenshotHandlers::handleScreenshotFile);
}

void ScreenshotHandlers::handleScreenshotSets(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  bool found = writeStateFoundKeptFor(w, r, eng_.Store, [&](const store::State& st) -> std::optional<encodedReply> {
    auto pos = findLocalizationPos(st, id);
    if (!pos.found()) return std::nullopt;
    return setsReply(st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc].ScreenshotSets);
  });
  if (!found) writeErr(w, 404, "localization not found");
}

void ScreenshotHandlers::handleScreenshotUpload(net::ResponseWriter& w, net::Request& r) {
  std::string locID = r.PathValue("id");
  // The image goes to disk as it arrives, beside where it is kept: never
  // held whole in memory, and moved into place once it is accepted.
  std::string dir = engine::screenshotsDir(eng_.Store->Dir());
  auto form = readUploadFormToFile(r, dir);
  if (!form.ok() && base::Is(form.error(), errUploadSpool)) return writeStoreErr(w, eng_.Store, form.error());
  if (!form.ok()) return writeErr(w, 400, form.error().message());
  std::string requested = r.QueryValue("display_type");
  if (requested.empty()) requested = form->values["display_type"];
  if (!form->hasFile) return writeErr(w, 400, "file field is required");
  auto cut = form->fileName.find_last_of("/\\");
  std::string fileName = cut == std::string::npos ? form->fileName : form->fileName.substr(cut + 1);
  std::string ext = screenshotExtension(fileName);
  if (ext.empty()) return writeErr(w, 400, "screenshots must be PNG or JPEG");
  if (auto bad = textTooLong("file name", fileName); !bad.empty()) return writeErr(w, 400, bad);
  // Mapped, not read: the size check touches only the header pages it
  // looks at, and the upload reads the pages as it sends them.
  auto image = base::MappedFile::Open(form->path);
  if (!image.ok()) return writeErr(w, 500, image.error().message());
  auto resolved = resolveScreenshotDisplayType(requested, image->bytes(), fileName);
  if (!resolved.ok()) return writeErr(w, 400, resolved.error().message());
  auto id = model::NewID(model::kPrefixScreenshot);
  if (!id.ok()) return writeErr(w, 500, id.error().message());
  std::string shotID = *id;

  const std::string md5 = base::HexEncode(crypto::Digest(crypto::Hash::MD5, image->bytes()));
  remoteWrite kit(eng_, w, r, "App Store Connect 上传截图失败：");
  std::optional<listingCopy> held;
  std::string remoteSetID;
  if (!eng_.IsDemo()) {
    held = copyLocalizationAt(eng_.Store, locID);
    if (!held) return writeErr(w, 404, "localization not found");
    if (!kit.connect()) return;
    const auto& ver = held->ver;
    auto target = resolveRemoteMediaSet(eng_, kit, held->app, ver, ver.Localizations[held->loc], mediaKind::Screenshot,
                                        resolved->displayType);
    if (!target.ok()) return failMediaWrite(eng_, kit, w, target.error(), held->app);
    remoteSetID = target->setID;
    // The set is read before anything is sent: the same image already
    // there (an earlier attempt that was cut off) is adopted, not doubled.
    std::vector<mediaJob> jobs(1);
    jobs[0].setID = remoteSetID;
    jobs[0].fileName = fileName;
    jobs[0].source = apple::UploadSource::Bytes(image->bytes());
    jobs[0].md5 = md5;
    if (auto err = putMediaFiles(kit, mediaKind::Screenshot, jobs, [](const mediaJob&) { return base::Error(); }))
      return failMediaWrite(eng_, kit, w, err, held->app);
    const std::string& remote = jobs[0].remoteID;
    // The id names the image file from now on.
    if (!safeFileStem(remote))
      return kit.fail(base::Errorf("unusable screenshot id {}", base::Quote(remote)));
    shotID = remote;
  }

  std::string path = base::JoinPath(dir, shotID + ext);
  const int64_t size = form->size;
  if (auto err = form->keepAs(path)) return writeErr(w, 500, err.message());

  model::Screenshot shot;
  shot.ID = shotID;
  shot.FileName = fileName;
  shot.Size = size;
  shot.State = std::string(model::kAssetStateComplete);
  shot.URL = std::string(model::kScreenshotRoutePrefix) + shotID + "/file";
  shot.Width = resolved->width;
  shot.Height = resolved->height;
  shot.CreatedAt = base::Time::Now().UTC();
  shot.SourceFileChecksum = md5;

  std::string versionID;
  model::ScreenshotSet setCopy;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return errNotFound;
    auto& ver = st.Apps[pos.app].Versions[pos.ver];
    versionID = ver.ID;
    auto& sets = ver.Localizations[pos.loc].ScreenshotSets;
    auto it = std::find_if(sets.begin(), sets.end(),
                           [&](const model::ScreenshotSet& s) { return s.DisplayType == resolved->displayType; });
    if (it == sets.end()) {
      auto setID = model::NewID(model::kPrefixScreenshotSet);
      if (!setID.ok()) return setID.error();
      sets.push_back(model::ScreenshotSet{*setID, resolved->displayType, {}});
      it = sets.end() - 1;
    }
    // Upserted by id: a retry that adopted the image App Store Connect
    // already held finds its record in place.
    auto same = std::find_if(it->Screenshots.begin(), it->Screenshots.end(),
                             [&](const model::Screenshot& x) { return x.ID == shot.ID; });
    if (same != it->Screenshots.end()) *same = shot;
    else it->Screenshots.push_back(shot);
    setCopy = *it;
    return {};
  });
  if (err) {
    // The file belongs to the record that could not be made, unless another
    // stored screenshot already has this id (a repeated remote id).
    removeUnlessStillUsed(eng_.Store, path, shotID, screenshotStillUsed);
    return writeMutateErr(eng_, w, err, "localization not found", kit.done());
  }
  if (!versionID.empty()) eng_.syncCache.invalidate({"localizations:" + versionID});
  if (!remoteSetID.empty()) {
    // The new image goes last in App Store Connect's order as it stands
    // (a reorder made on the website is kept), and the store takes that
    // order.
    auto kept = keepRemoteMediaOrder(eng_, kit, mediaKind::Screenshot, remoteSetID, {shotID},
                                     storedMediaSet(mediaKind::Screenshot, locID, resolved->displayType));
    if (!kept.items.empty()) setCopy.Screenshots = std::move(kept.items);
    if (!versionID.empty()) eng_.syncCache.invalidate({"localizations:" + versionID});
    if (kept.save) return writeMutateErr(eng_, w, kept.save, "localization not found", kit.done());
    if (kept.remote) return failMediaWrite(eng_, kit, w, kept.remote, held->app);
  }
  json::Object o;
  o["screenshot"] = valueOf(shot);
  o["set"] = valueOf(setCopy);
  o["display_type"] = resolved->displayType;
  writeData(w, 200, json::Value(std::move(o)));
}

void ScreenshotHandlers::handleScreenshotDelete(net::ResponseWriter& w, net::Request& r) {
  std::string locID = r.PathValue("lid"), sid = r.PathValue("sid");
  // The stored records decide before App Store Connect hears of it: a
  // localization or screenshot this engine does not hold sends nothing, and
  // neither does one that another localization still shows (a version made
  // with copy_from shares its source's screenshot ids, and so the remote
  // screenshots).
  bool held = false, shared = false;
  (void)eng_.Store->View([&](const store::State& st) {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return base::Error();
    for (const auto& set : st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc].ScreenshotSets)
      for (const auto& s : set.Screenshots)
        if (s.ID == sid) held = true;
    if (held) shared = screenshotStillUsed(st, sid, locID);
    return base::Error();
  });
  if (!held) return writeErr(w, 404, "screenshot not found");
  // A screenshot still carrying its local id was never sent to App Store
  // Connect, so it can always be removed here.
  remoteWrite kit(eng_, w, r, "App Store Connect 删除截图失败：");
  if (!eng_.IsDemo() && !shared && !model::HasLocalPrefix(sid, model::kPrefixScreenshot)) {
    if (!kit.connect()) return;
    // Already gone there counts as deleted.
    auto err = kit.change(
        apple::writes::DeleteScreenshot(sid),
        [&]() -> base::Result<bool> { return !TRY(kit.exists("/v1/appScreenshots/" + base::PathEscape(sid))); },
        {404});
    if (err) return kit.fail(err);
    kit.did("deleted screenshot " + sid);
  }
  std::string versionID;
  bool removed = false, stillUsed = false;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return store::ErrNoStateChange;
    auto& ver = st.Apps[pos.app].Versions[pos.ver];
    for (auto& set : ver.Localizations[pos.loc].ScreenshotSets)
      if (std::erase_if(set.Screenshots, [&](const model::Screenshot& s) { return s.ID == sid; })) removed = true;
    if (!removed) return store::ErrNoStateChange;
    versionID = ver.ID;
    stillUsed = screenshotStillUsed(st, sid);
    return {};
  });
  if (err) return writeMutateErr(eng_, w, err, "screenshot not found", kit.done());
  if (!removed) return writeErr(w, 404, "screenshot not found");
  // Copies of a localization share the image; it goes with its last record.
  if (!stillUsed) {
    std::string dir = engine::screenshotsDir(eng_.Store->Dir());
    removeFiles(dir, screenshotFiles(dir, sid));
  }
  if (!versionID.empty()) eng_.syncCache.invalidate({"localizations:" + versionID});
  json::Object o;
  o["deleted"] = sid;
  writeData(w, 200, json::Value(std::move(o)));
}

void ScreenshotHandlers::handleScreenshotFile(net::ResponseWriter& w, net::Request& r) {
  std::string dir = engine::screenshotsDir(eng_.Store->Dir());
  auto names = screenshotFiles(dir, r.PathValue("id"));
  if (names.empty()) return net::NotFound(w, r);
  net::ServeFile(w, r, *net::DirFS(dir), names.front());
}

}  // namespace vellumar::engine
