// App previews of a version localization: the media routes' registration,
// the preview sets, the upload (streamed into the data folder's
// "previews" folder, sent to App Store Connect first in live mode), the
// deletion and the stored preview files. A preview file is named by the
// preview id and its extension; ids from App Store Connect are checked
// before they name a file.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/mapped_file.h"
#include "base/strings.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/core/context.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/sorted_json.h"
#include "engine/core/spooled_form.h"
#include "engine/core/state_reply.h"
#include "engine/media/asset_library.h"
#include "engine/media/previews.h"
#include "model/ids.h"
#include "net/file_server.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

constexpr int64_t kPreviewMax = 524288000;  // 500 MiB
// Room in the request body beyond the video, for the multipart framing and the text fields. With a
// limit of 1000 bytes the body may reach 8389608 bytes, while the file part is still held to 1000.
constexpr int64_t kPreviewBodySlack = 8388608;

std::string previewsDir(const std::string& dataDir) { return base::JoinPath(dataDir, kPreviewsDir); }

// Whole MiB, rounded down: 524288000 gives "500 MB", while any limit under 1048576 gives "0 MB".
std::string tooLargeText(int64_t limit) {
  return fmt::format("preview video exceeds maximum allowed size ({} MB)", limit / 1048576);
}

}  // namespace

base::Result<previewUploadMeta> validatePreviewUploadMeta(std::string_view fileName, std::string_view contentType,
                                                          std::string_view displayType, std::string_view timeCode,
                                                          int64_t size, int64_t limit) {
  previewUploadMeta m;
  m.ext = assetFileExt(fileName);
  // The extension must be one of the three even when the declared type is a good one, because ext
  // also becomes the end of the stored file's name.
  if (m.ext == ".mp4" || m.ext == ".m4v") m.mimeType = "video/mp4";
  else if (m.ext == ".mov") m.mimeType = "video/quicktime";
  else return base::Error::New("app preview videos must be .mp4, .mov, or .m4v");
  // Parameters are cut off before the comparison: "video/mp4; codecs=avc1" becomes "video/mp4".
  // Without a semicolon find gives npos and substr takes the whole string.
  std::string declared = base::ToLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
  // A declared video type wins over the extension, so clip.MOV sent as video/mp4 keeps ext ".mov"
  // but gets mimeType "video/mp4". An empty type or application/octet-stream leaves what the
  // extension gave.
  if (declared == "video/mp4" || declared == "video/x-m4v") m.mimeType = "video/mp4";
  else if (declared == "video/quicktime") m.mimeType = "video/quicktime";
  else if (!declared.empty() && declared != "application/octet-stream")
    return base::Errorf("unsupported preview video MIME type {} (expected video/mp4 or video/quicktime)",
                        base::Quote(declared));
  if (size <= 0) return base::Error::New("preview video file is empty");
  // A size equal to the limit passes; a limit of 0 or below turns this test off.
  if (limit > 0 && size > limit) return base::Error::New(tooLargeText(limit));
  std::string_view dt = base::TrimSpace(displayType);
  if (dt.empty() || base::EqualFold(dt, "auto")) {
    m.displayType = "IPHONE_6_7";
  } else {
    // The test runs on the normal form, but the refusals quote the text as it was sent, blanks
    // included, so the caller recognizes it.
    m.displayType = normalDisplayType(dt);
    if (!screenshotDisplaySpecs.contains(m.displayType))
      return base::Errorf("unsupported preview display_type {}", base::Quote(displayType));
    // App Store Connect takes no preview video for a watch: refused here
    // rather than after a set was made for it there.
    if (base::HasPrefix(apple::ASCPreviewType(m.displayType), "WATCH"))
      return base::Errorf("display_type {} takes no preview videos", base::Quote(displayType));
  }
  // An empty time code is accepted and stays empty; the pattern is tried on the trimmed text only
  // when there is some.
  m.timeCode = base::TrimSpaceCopy(timeCode);
  if (!m.timeCode.empty() && !previewTimeCodePattern.Match(m.timeCode))
    return base::Error::New("preview_frame_time_code must match HH:MM:SS:FF or MM:SS (e.g. 00:00:05:00)");
  return m;
}


// The id is compared as a literal prefix with its dot, so "pv1" finds "pv1.mp4" but not
// "pv10.mp4", and a bare "pv1." is passed over. A folder that cannot be listed counts as having no
// files. Upload, deletion and serving rely on the same naming rule: id, then an extension that
// starts with the dot.
std::vector<std::string> previewFiles(const std::string& dir, std::string_view id) {
  std::vector<std::string> out;
  if (!safeFileStem(id) || id.find_first_of("*?[") != std::string_view::npos) return out;
  std::string prefix = std::string(id) + ".";
  if (auto entries = base::ListDir(dir); entries.ok()) {
    for (auto& e : *entries)
      if (e.name.size() > prefix.size() && base::HasPrefix(e.name, prefix)) out.push_back(std::move(e.name));
  }
  // ListDir's order is not relied on: handlePreviewFile serves the first name, so the choice must
  // not change between calls.
  std::sort(out.begin(), out.end());
  return out;
}

// Reordering of previews answers to both POST and PUT with one handler; screenshots take PUT
// alone. The path values named in braces are what the handlers read with PathValue, so the two
// spellings must stay the same.
void MediaHandlers::registerRoutes(RouteTable& t) {
  t.route("PUT /api/account/version-localizations/{locId}/screenshots/reorder", this,
          &MediaHandlers::handleScreenshotReorder);
  t.route("GET /api/account/version-localizations/{locId}/preview-sets", this, &MediaHandlers::handlePreviewSets);
  t.route("POST /api/account/version-localizations/{locId}/previews", this, &MediaHandlers::handlePreviewUpload);
  t.route("DELETE /api/account/version-localizations/{locId}/previews/{pid}", this,
          &MediaHandlers::handlePreviewDelete);
  t.route("POST /api/account/version-localizations/{locId}/previews/reorder", this,
          &MediaHandlers::handlePreviewReorder);
  t.route("PUT /api/account/version-localizations/{locId}/previews/reorder", this,
          &MediaHandlers::handlePreviewReorder);
  t.route("GET /api/account/previews/{id}/file", this, &MediaHandlers::handlePreviewFile);
}

int64_t previewUploadLimit(int64_t uploadMax) {
  // The result is above 0 for any setting, so the size test in validatePreviewUploadMeta stays on
  // for uploads: 0 and -5 both come out as 524288000.
  return uploadMax >= 1 && uploadMax < kPreviewMax ? uploadMax : kPreviewMax;
}

// The reply is encoded inside the callback, while the state is at hand. An unknown localization
// yields nullopt there, and the 404 is written after the helper has reported it.
void MediaHandlers::handlePreviewSets(net::ResponseWriter& w, net::Request& r) {
  std::string locID = r.PathValue("locId");
  bool found = writeStateFoundKeptFor(w, r, eng_.Store, [&](const store::State& st) -> std::optional<encodedReply> {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return std::nullopt;
    return encodedReply{sortedObject()
                            .raw("display_types", displayTypeChoicesJSON())
                            .member("preview_sets", st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc].PreviewSets)
                            .done()};
  });
  if (!found) writeErr(w, 404, "localization not found");
}

// Goes from the outside in: spool the body, check the form, upload to App Store Connect in live
// mode, move the file to its final name, then write the record. A step that fails returns before
// the later ones, so a refused form reaches neither App Store Connect nor the store, and a failed
// remote upload leaves no record.
void MediaHandlers::handlePreviewUpload(net::ResponseWriter& w, net::Request& r) {
  std::string locID = r.PathValue("locId");
  int64_t limit = previewUploadLimit(eng_.UploadMax);
  std::string dir = previewsDir(eng_.Store->Dir());
  spoolOptions opt;
  opt.dir = dir;
  opt.bodyCap = limit + kPreviewBodySlack;
  opt.fileMax = limit;
  opt.fileFields = {"file"};
  opt.firstFileOnly = true;
  opt.tooLarge = tooLargeText(limit);
  spooledForm form;
  if (auto failed = readSpooledForm(r, opt, form); failed.status) return writeErr(w, failed.status, failed.message);
  if (form.files.empty()) return writeErr(w, 400, "file field is required");
  spooledFile& file = form.files[0];
  std::string name = uploadBaseName(file.fileName);
  if (auto bad = textTooLong("file name", name); !bad.empty()) return writeErr(w, 400, bad);
  // Runs before the remote part, so a bad name, type or size is answered without a set or a
  // preview having been made at App Store Connect.
  auto meta = validatePreviewUploadMeta(name, file.contentType, form.value(r, "display_type"),
                                        form.value(r, "preview_frame_time_code"), file.size, limit);
  if (!meta.ok()) return writeErr(w, 400, meta.error().message());
  // The final id in demo mode; in live mode App Store Connect's id replaces it below.
  auto id = model::NewID(model::kPrefixPreview);
  if (!id.ok()) return writeErr(w, 500, id.error().message());
  std::string previewID = *id;

  remoteWrite kit(eng_, w, r, "App Store Connect 上传预览视频失败：");
  std::optional<listingCopy> held;
  std::string remoteSetID;
  if (!eng_.IsDemo()) {
    // The remote calls work on this copy. The localization may be gone by the time they end, which
    // is why Mutate below looks it up again by locID.
    held = copyLocalizationAt(eng_.Store, locID);
    if (!held) return writeErr(w, 404, "localization not found");
    if (!kit.connect()) return;
    // Mapped just to compute the MD5 over the bytes. The mapping and the upload source end with
    // this block, before moveSpooled gives the file its final name.
    auto mapped = base::MappedFile::Open(file.path);
    if (!mapped.ok()) return writeErr(w, 500, "cannot read the spooled preview");
    const auto& ver = held->ver;
    auto target = resolveRemoteMediaSet(eng_, kit, held->app, ver, ver.Localizations[held->loc], mediaKind::Preview,
                                        meta->displayType);
    if (!target.ok()) return failMediaWrite(eng_, kit, w, target.error(), held->app);
    remoteSetID = target->setID;
    auto src = apple::UploadSource::File(file.path);
    if (!src.ok()) return writeErr(w, 500, "cannot read the spooled preview");
    // As for screenshots: the same video already in the set is adopted.
    std::vector<mediaJob> jobs(1);
    jobs[0].setID = remoteSetID;
    jobs[0].fileName = name;
    jobs[0].source = std::move(*src);
    jobs[0].md5 = base::HexEncode(crypto::Digest(crypto::Hash::MD5, mapped->bytes()));
    jobs[0].mimeType = meta->mimeType;
    jobs[0].timeCode = meta->timeCode;
    // The per-job callback has nothing to do: file and record are handled once after the call. The
    // preview's id is read from the job's remoteID.
    if (auto err = putMediaFiles(kit, mediaKind::Preview, jobs, [](const mediaJob&) { return base::Error(); }))
      return failMediaWrite(eng_, kit, w, err, held->app);
    // Held to the same test as in previewFiles: an id that it turns away would name a file that
    // neither serving nor deletion could find again.
    const std::string& remote = jobs[0].remoteID;
    // The id names the stored file from now on.
    if (!safeFileStem(remote) || remote.find_first_of("*?[") != std::string::npos)
      return kit.fail(base::Errorf("unusable preview id {}", base::Quote(remote)));
    previewID = remote;
  }

  std::string path = base::JoinPath(dir, previewID + meta->ext);
  // The file is in place before the record that points to it. If the record then cannot be
  // written, the error branch after Mutate takes the file away again.
  if (auto err = moveSpooled(file, path, form)) return writeErr(w, 500, err.message());

  model::Screenshot rec;
  rec.ID = previewID;
  rec.FileName = name;
  rec.Size = file.size;
  rec.State = std::string(model::kAssetStateComplete);
  rec.URL = std::string(model::kPreviewRoutePrefix) + previewID + "/file";
  rec.CreatedAt = base::Time::Now().UTC();
  std::string versionID;
  model::PreviewSet setCopy;
  // Finds or makes the set for the display type, then puts the record in. The version id and a
  // copy of the set are carried out, since the state may not be touched once Mutate has returned.
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return errNotFound;
    auto& ver = st.Apps[pos.app].Versions[pos.ver];
    versionID = ver.ID;
    auto& sets = ver.Localizations[pos.loc].PreviewSets;
    auto it = std::find_if(sets.begin(), sets.end(),
                           [&](const model::PreviewSet& s) { return s.DisplayType == meta->displayType; });
    if (it == sets.end()) {
      sets.push_back(model::PreviewSet{TRY(model::NewID(model::kPrefixPreviewSet)), meta->displayType, {}});
      // push_back may move the vector's elements, which makes the old iterator useless; it is
      // taken anew from the end.
      it = sets.end() - 1;
    }
    // Upserted by id: a retry that adopted the video finds its record.
    auto same = std::find_if(it->Previews.begin(), it->Previews.end(),
                             [&](const model::Screenshot& x) { return x.ID == rec.ID; });
    if (same != it->Previews.end()) *same = rec;
    else it->Previews.push_back(rec);
    setCopy = *it;
    return base::Error();
  });
  if (err) {
    // An adopted video may already have a record that uses this very path, so the file goes only
    // if no record needs it.
    removeUnlessStillUsed(eng_.Store, path, previewID, previewStillUsed);
    return writeMutateErr(eng_, w, err, "localization not found", kit.done());
  }
  if (!versionID.empty()) eng_.syncCache.invalidate({"localizations:" + versionID});
  if (!remoteSetID.empty()) {
    // As for screenshots: last in App Store Connect's order as it stands.
    auto kept = keepRemoteMediaOrder(eng_, kit, mediaKind::Preview, remoteSetID, {previewID},
                                     storedMediaSet(mediaKind::Preview, locID, meta->displayType));
    if (!kept.items.empty()) setCopy.Previews = std::move(kept.items);
    // Dropped a second time because keeping the order may have written the set again after the
    // first invalidation. The two error replies below come after the upload was stored and do not
    // undo it.
    if (!versionID.empty()) eng_.syncCache.invalidate({"localizations:" + versionID});
    if (kept.save) return writeMutateErr(eng_, w, kept.save, "localization not found", kit.done());
    if (kept.remote) return failMediaWrite(eng_, kit, w, kept.remote, held->app);
  }
  json::Object o;
  o["preview"] = valueOf(rec);
  o["set"] = valueOf(setCopy);
  o["display_type"] = meta->displayType;
  o["mime_type"] = meta->mimeType;
  o["preview_frame_time_code"] = meta->timeCode;
  writeData(w, 200, json::Value(std::move(o)));
}

// Looks, deletes remotely, then deletes locally. The remote step comes before the store is
// changed, so a failure there leaves the record and the file as they were.
void MediaHandlers::handlePreviewDelete(net::ResponseWriter& w, net::Request& r) {
  std::string locID = r.PathValue("locId"), pid = r.PathValue("pid");
  // As for screenshots: the stored records are looked at before App Store
  // Connect, and a preview that a copied version's localization still
  // lists keeps its remote counterpart and its file.
  bool held = false, shared = false;
  (void)eng_.Store->View([&](const store::State& st) {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return base::Error();
    for (const auto& set : st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc].PreviewSets)
      for (const auto& p : set.Previews)
        if (p.ID == pid) held = true;
    // This localization still lists the preview here, so it is named to be left out; otherwise
    // every held preview would count as shared and none would be deleted remotely.
    if (held) shared = previewStillUsed(st, pid, locID);
    return base::Error();
  });
  if (!held) return writeErr(w, 404, "preview not found");
  remoteWrite kit(eng_, w, r, "App Store Connect 删除预览视频失败：");
  if (!eng_.IsDemo() && !shared) {
    if (!kit.connect()) return;
    // Already gone there counts as deleted.
    auto err = kit.change(
        apple::writes::DeleteAppPreview(pid),
        [&]() -> base::Result<bool> { return !TRY(kit.exists("/v1/appPreviews/" + base::PathEscape(pid))); }, {404});
    if (err) return kit.fail(err);
    kit.did("deleted preview " + pid);
  }
  std::string versionID;
  bool removed = false, stillUsed = false;
  // The lookup is repeated because the state may have changed during the remote call. Whether
  // anything was erased is told by removed, which is tested separately from err.
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return store::ErrNoStateChange;
    auto& ver = st.Apps[pos.app].Versions[pos.ver];
    versionID = ver.ID;
    // Goes through all sets of the localization without stopping at the first hit. A set that
    // becomes empty stays.
    for (auto& set : ver.Localizations[pos.loc].PreviewSets)
      if (std::erase_if(set.Previews, [&](const model::Screenshot& p) { return p.ID == pid; })) removed = true;
    if (!removed) return store::ErrNoStateChange;
    // Asked after the erase and within the same Mutate, so no localization has to be left out this
    // time.
    stillUsed = previewStillUsed(st, pid);
    return base::Error();
  });
  if (err) return writeMutateErr(eng_, w, err, "preview not found", kit.done());
  if (!removed) return writeErr(w, 404, "preview not found");
  // Copies of a localization share the video; it goes with its last record.
  if (!stillUsed) {
    std::string dir = previewsDir(eng_.Store->Dir());
    // Removes the id's files whatever their extension. A file that cannot be removed does not turn
    // the reply into an error, as the record is already gone.
    for (const auto& name : previewFiles(dir, pid)) (void)base::RemoveFile(base::JoinPath(dir, name));
  }
  eng_.syncCache.invalidate({"localizations:" + versionID});
  json::Object o;
  o["deleted"] = pid;
  writeData(w, 200, json::Value(std::move(o)));
}

// A malformed id, an unknown one and a missing folder all come out of previewFiles as an empty
// list, so they share one 404. The stored records are not consulted.
void MediaHandlers::handlePreviewFile(net::ResponseWriter& w, net::Request& r) {
  std::string dir = previewsDir(eng_.Store->Dir());
  auto names = previewFiles(dir, r.PathValue("id"));
  if (names.empty()) return net::NotFound(w, r);
  net::ServeFile(w, r, *net::DirFS(dir), names.front());
}

}  // namespace vellumar::engine
