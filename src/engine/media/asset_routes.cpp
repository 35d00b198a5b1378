// The asset library's routes: the specifications of an app, the library
// and placement listings, the bytes of one asset, and the upload, whose
// ingest also serves the placement route. The library file is only ever
// touched under its folder's lock (asset_library.h), and that lock is
// never held together with the store's nor across a call to Apple: each
// ingest takes its snapshot first, checks for a repetition in one locked
// update, calls App Store Connect and changes the state outside it, and
// appends its record in a second locked update.
#include "engine/media/asset_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "model/ids.h"
#include "net/file_server.h"
#include "store/store.h"

namespace vellumar::engine {

// Handlers look the app up in the store first, then join two sources by asset id: the state, which
// decides which assets exist, and the library file, which adds the hash, remote id and on-disk
// name. Listings prune the library copy they read against the state before answering. An upload is
// spooled to disk, validated against the app's specifications and handed to ingestAssetBytes,
// which either returns an earlier identical asset or stores a new one. The file route then finds
// the bytes again through the library record alone.
VELLUMAR_JSON_DEFINE(placeAssetsRequest)

std::string computeSHA256Hex(std::string_view data) { return base::HexEncode(crypto::SHA256(data)); }

// The name is trimmed and lowercased, so hash ab12, name " Icon.PNG" and size 2048 give
// "ab12:icon.png:2048". The upload reply carries this string; the repetition check in
// ingestAssetBytes compares the same three fields itself, so a change to one rule has to be made
// in both.
std::string assetFingerprint(const AssetLibraryRecord& rec) {
  return fmt::format("{}:{}:{}", rec.SHA256, base::ToLower(base::TrimSpace(rec.Name)), rec.Size);
}

// Stands in for a library record when the state holds an asset the library file does not. The
// result has no hash, remote id or on-disk name, so storedAssetPath returns an empty path for it.
AssetLibraryRecord derivedAssetRecord(const model::AppAsset& a) {
  AssetLibraryRecord r;
  r.ID = a.ID;
  r.AppID = a.AppID;
  r.Name = a.Name;
  r.Kind = a.Kind;
  r.AssetType = base::ToLower(a.Kind);
  r.Locale = a.Locale;
  r.Size = a.Size;
  r.Dimensions = a.Dimensions;
  // Text that does not parse leaves width and height at their defaults, while the original text
  // stays in Dimensions.
  if (auto d = parseDimensionsString(a.Dimensions); d.ok) {
    r.Width = d.width;
    r.Height = d.height;
  }
  r.URL = a.URL;
  r.CreatedAt = a.CreatedAt;
  return r;
}

// The names in braces are the keys the handlers pass to PathValue, so "id" and "aid" must be
// renamed in both places together.
void AssetLibraryHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/assets/specs", this, &AssetLibraryHandlers::handleAssetSpecs);
  t.route("GET /api/account/apps/{id}/assets/library", this, &AssetLibraryHandlers::handleAssetLibraryList);
  t.route("GET /api/account/apps/{id}/assets/placements", this, &AssetLibraryHandlers::handleAssetPlacementsList);
  t.route("POST /api/account/apps/{id}/assets/upload", this, &AssetLibraryHandlers::handleAssetUpload);
  t.route("POST /api/account/apps/{id}/assets/place", this, &AssetLibraryHandlers::handleAssetPlace);
  t.route("GET /api/account/apps/{id}/assets/{aid}/file", this, &AssetLibraryHandlers::handleAssetFile);
}

base::Error AssetLibraryHandlers::withAssetLibraryLocked(const std::function<base::Error(assetLibraryData&)>& fn) {
  return withAssetLibraryLockedIn(eng_.Store->Dir(), fn);
}

base::Result<assetLibraryContent> AssetLibraryHandlers::readAssetLibrary() {
  return readAssetLibraryIn(eng_.Store->Dir());
}

// Only the last component of the stored name is used, so "../x/a.png" resolves to "a.png" inside
// the assets folder. A blank name, a missing file, anything but a regular file and a file of zero
// bytes all give an empty path, which callers take as having no local bytes.
std::string AssetLibraryHandlers::storedAssetPath(const AssetLibraryRecord& rec) const {
  if (base::IsBlank(rec.FileNameOnDisk)) return {};
  std::string name = base::BaseName(rec.FileNameOnDisk);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  std::string path = base::JoinPath(base::JoinPath(eng_.Store->Dir(), kAssetBytesDir), name);
  struct stat sb {};
  if (base::StatPath(path, sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0) return {};
  return path;
}

// Has no failure result: demo mode, a missing client, an unresolved app or a failed fetch all end
// at the built-in catalog. The source is "live" only when the fetch reports a merge; fetched
// specifications without one are still labelled "catalog".
AssetLibraryHandlers::assetSpecsResult AssetLibraryHandlers::resolveAssetSpecs(const base::Context& ctx,
                                                                               const model::App& app) {
  if (!eng_.IsDemo()) {
    auto api = eng_.ascClient();
    if (api.ok()) {
      auto remoteID = eng_.resolveRemoteAppID(ctx, *api.client, app);
      if (remoteID.ok()) {
        auto fetched = api.client->FetchAssetSpecs(ctx, *remoteID);
        // A fetch that succeeds with an empty list also falls through to the built-in catalog.
        if (!fetched.Err && !fetched.Specs.empty())
          return {std::move(fetched.Specs), fetched.Merged ? "live" : "catalog"};
      }
    }
  }
  return {apple::DefaultAssetSpecs(), "catalog"};
}

void AssetLibraryHandlers::handleAssetSpecs(net::ResponseWriter& w, net::Request& r) {
  auto app = appRecordInState(eng_.Store, r.PathValue("id"));
  if (!app) return writeErr(w, 404, "app not found");
  auto specs = resolveAssetSpecs(r.Ctx, *app);
  auto filtered = apple::FilterAssetSpecs(specs.specs, base::TrimSpace(r.QueryValue("type")),
                                          base::TrimSpace(r.QueryValue("group")));
  json::Array groups;
  std::vector<std::string> seen;
  // Groups come from the filtered list in order of first appearance, so specifications in groups
  // A, B, A give [A, B], and a group filter narrows this list as well.
  for (const auto& s : filtered) {
    if (std::find(seen.begin(), seen.end(), s.Group) != seen.end()) continue;
    seen.push_back(s.Group);
    groups.push_back(json::Value(s.Group));
  }
  json::Object o;
  o["specs"] = valueOf(filtered);
  o["source"] = specs.source;
  o["groups"] = json::Value(std::move(groups));
  o["count"] = json::Value(int64_t(filtered.size()));
  writeData(w, 200, json::Value(std::move(o)));
}

namespace {

// One app's view of the library file: its records and placements with those
// of deleted app assets left out, and whether any were.
struct appAssetLibrary {
  // A copy read from the file; pruning it changes nothing on disk.
  assetLibraryData lib;
  // Tells the library listing that the file itself still holds entries to prune.
  bool pruned = false;
};

base::Result<appAssetLibrary> readAppAssetLibrary(const std::string& dataDir, const store::State& snap,
                                                  const std::string& appID) {
  auto content = TRY(readAssetLibraryIn(dataDir));
  appAssetLibrary out;
  out.lib.Records = std::move(content.records);
  out.lib.Placements = std::move(content.placements);
  out.pruned = pruneDeletedAppAssets(out.lib, snap, appID);
  return out;
}

// The app's assets alone, in a state of their own (all the library reads
// look at), or nothing when the app is not stored.
std::optional<store::State> appAssetsOf(const store::Store* s, const std::string& appID) {
  // Missing app and empty app differ here: an unknown id gives no value, which the handlers answer
  // with 404, while an app without assets gives a state whose AppAssets is empty. The state
  // returned never has Apps filled, so it cannot be used to look the app up again.
  std::optional<store::State> out;
  (void)s->View([&](const store::State& st) -> base::Error {
    if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; })) return {};
    out.emplace();
    for (const auto& a : st.AppAssets)
      if (a.AppID == appID) out->AppAssets.push_back(a);
    return {};
  });
  return out;
}

}  // namespace

// The state drives the reply: one entry for each of the app's assets there, in state order, taken
// from the library record when one exists and from derivedAssetRecord otherwise.
void AssetLibraryHandlers::handleAssetLibraryList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  std::optional<store::State> snap = appAssetsOf(eng_.Store, appID);
  if (!snap) return writeErr(w, 404, "app not found");
  auto read = readAppAssetLibrary(eng_.Store->Dir(), *snap, appID);
  if (!read.ok()) return writeErr(w, 500, read.error().message());
  assetLibraryData& lib = read->lib;
  // The outcome of this write is dropped because the reply is built from the copy already pruned
  // in memory.
  if (read->pruned) {
    // The snapshot was taken before the lock and released; the two locks
    // are never held at once.
    (void)withAssetLibraryLocked([&](assetLibraryData& file) {
      pruneDeletedAppAssets(file, *snap, appID);
      return base::Error();
    });
  }
  // The pointers refer into lib's records, so lib must not change while this map is in use. If an
  // id occurs twice, the later record wins.
  std::map<std::string, const AssetLibraryRecord*> byID;
  for (const auto& rec : lib.records())
    if (rec.AppID == appID) byID[rec.ID] = &rec;
  std::map<std::string, json::Array> placements;
  for (const auto& p : lib.placements())
    if (p.AppID == appID) placements[p.AssetID].push_back(valueOf(p));
  json::Array out;
  for (const auto& a : snap->AppAssets) {
    if (a.AppID != appID) continue;
    auto it = byID.find(a.ID);
    json::Value v = valueOf(it != byID.end() ? *it->second : derivedAssetRecord(a));
    // An asset with no placement gets no "placements" key added, not an empty array.
    if (auto pl = placements.find(a.ID); pl != placements.end() && v.isObject())
      v.asObject()->emplace("placements", json::Value(pl->second));
    out.push_back(std::move(v));
  }
  writeData(w, 200, json::Value(std::move(out)));
}

// The filters combine, and a blank one lets everything through. Page and version ids must match
// exactly, while the slot type ignores case. Pruning here stays in memory; the file is not
// rewritten.
void AssetLibraryHandlers::handleAssetPlacementsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  std::optional<store::State> snap = appAssetsOf(eng_.Store, appID);
  if (!snap) return writeErr(w, 404, "app not found");
  auto read = readAppAssetLibrary(eng_.Store->Dir(), *snap, appID);
  if (!read.ok()) return writeErr(w, 500, read.error().message());
  assetLibraryData& lib = read->lib;
  std::string page = base::TrimSpaceCopy(r.QueryValue("custom_page_id"));
  std::string version = base::TrimSpaceCopy(r.QueryValue("version_id"));
  std::string slot = base::ToLower(base::TrimSpace(r.QueryValue("slot_type")));
  std::vector<AssetPlacement> out;
  for (const auto& p : lib.placements()) {
    if (p.AppID != appID) continue;
    if (!page.empty() && p.CustomPageID != page) continue;
    if (!version.empty() && p.VersionID != version) continue;
    if (!slot.empty() && !base::EqualFold(p.SlotType, slot)) continue;
    out.push_back(p);
  }
  writeData(w, 200, out);
}

// Reads the library alone, so an asset known only to the state ends in the 404 below. Both ids
// must match, which keeps one app's URL from serving another app's asset.
void AssetLibraryHandlers::handleAssetFile(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), assetID = r.PathValue("aid");
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  auto content = readAssetLibrary();
  if (!content.ok()) return writeErr(w, 500, content.error().message());
  for (const auto& rec : content->records) {
    if (rec.AppID != appID || rec.ID != assetID || rec.FileNameOnDisk.empty()) continue;
    std::string path = storedAssetPath(rec);
    // A record whose bytes are gone is passed over, and the request ends as not found.
    if (path.empty()) continue;
    // Set before ServeFile, which writes the response.
    if (!rec.MimeType.empty()) w.Header().Set("Content-Type", rec.MimeType);
    // Served by name from the assets folder so byte ranges work and a large
    // video is never read into memory.
    net::ServeFile(w, r, *net::DirFS(base::DirName(path)), base::BaseName(path));
    return;
  }
  writeErr(w, 404, "asset file not found");
}

namespace {

// Gives every upload a usable name: a blank name or "." becomes "asset.png".
std::string assetName(std::string_view fileName) {
  std::string name = uploadBaseName(base::TrimSpace(fileName));
  if (name.empty() || name == ".") return "asset.png";
  return name;
}

// The first field wins unless it is blank, then the second is tried. The value is returned as
// sent, with surrounding spaces, and a blank one becomes empty.
std::string firstNonBlank(const spooledForm& f, const net::Request& r, const std::string& a, const std::string& b) {
  std::string v = f.value(r, a);
  if (!base::IsBlank(v)) return v;
  v = f.value(r, b);
  return base::IsBlank(v) ? std::string() : v;
}

}  // namespace

// Ingest returns validation, disk and Apple failures as one error type, so the message text
// decides the reply. Rewording an error so that it gains or loses one of these markers moves it
// between the Apple reply with logs and the plain 400.
void writeIngestErr(net::ResponseWriter& w, const base::Error& err) {
  std::string_view text = err.message();
  if (base::Contains(text, "App Store Connect") || base::Contains(text, "asc ") || base::Contains(text, "HTTP ") ||
      net::IsOutcomeUnknown(err))
    return writeAppleErrWithLogs(w, "App Store Connect 上传素材失败：", err, {});
  writeErr(w, 400, err.message());
}

void AssetLibraryHandlers::handleAssetUpload(net::ResponseWriter& w, net::Request& r) {
  auto app = appRecordInState(eng_.Store, r.PathValue("id"));
  if (!app) return writeErr(w, 404, "app not found");
  spoolOptions opt;
  // The body is spooled into the folder where the asset will finally live, so the move at the end
  // of ingest stays within one folder.
  opt.dir = base::JoinPath(eng_.Store->Dir(), kAssetBytesDir);
  opt.bodyCap = kMaxAssetBody;
  opt.fileMax = kMaxAssetFile;
  opt.fileFields = {"file"};
  opt.firstFileOnly = true;
  // The shift turns bytes into whole megabytes: 52428800 >> 20 is 50.
  opt.tooLarge = fmt::format("asset file exceeds maximum allowed size ({} MB)", kMaxAssetFile >> 20);
  spooledForm form;
  if (auto failed = readSpooledForm(r, opt, form); failed.status) return writeErr(w, failed.status, failed.message);
  if (form.files.empty()) return writeErr(w, 400, "file field is required");
  // Resolved only after the form has been read and a file found, since this may call App Store
  // Connect.
  auto specs = resolveAssetSpecs(r.Ctx, *app);
  assetUploadInput in;
  in.ContentType = form.files[0].contentType;
  in.AssetType = firstNonBlank(form, r, "asset_type", "type");
  in.Group = firstNonBlank(form, r, "group", "display_type");
  // This field has no second name; passing it twice just turns a blank value into an empty one.
  in.Locale = firstNonBlank(form, r, "locale", "locale");
  in.Dimensions = firstNonBlank(form, r, "dimensions", "dimensions");
  // The file name is measured in the form ingest will store, after assetName has reduced it.
  if (auto bad = firstTextTooLong({{"file name", assetName(form.files[0].fileName)},
                                   {"asset_type", in.AssetType},
                                   {"group", in.Group},
                                   {"locale", in.Locale},
                                   {"dimensions", in.Dimensions}});
      !bad.empty())
    return writeErr(w, 400, bad);
  // Both pointers refer to the local form, which must outlive the ingest. With Spool set, size and
  // hash come from the spooled file and Data is not read.
  in.Spool = &form.files[0];
  in.Form = &form;
  auto got = ingestAssetBytes(r.Ctx, *app, specs.specs, form.files[0].fileName, in);
  if (!got.ok()) {
    return writeIngestErr(w, got.error());
  }
  json::Object o;
  o["asset"] = valueOf(got->record);
  o["reused"] = json::Value(got->reused);
  o["dedup"] = json::Value(got->reused);
  o["fingerprint"] = assetFingerprint(got->record);
  writeData(w, 200, json::Value(std::move(o)));
}

namespace {

// Reads through pread, so validation sees only the headers it asks for.
byteReader fileReader(int fd, uint64_t size) {
  // The reader borrows the descriptor and must not be called after it is closed. It returns true
  // when it delivered everything the file should hold in the requested range.
  return [fd, size](uint64_t off, size_t n, std::string& out) {
    out.clear();
    if (off > size) return false;
    // Clamped to the end of the file: with size 100, offset 90 and n 32, ten bytes are read and
    // the call succeeds. An offset equal to the size succeeds with no bytes.
    n = size_t(std::min<uint64_t>(n, size - off));
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd, out.data() + got, n - got, off_t(off + got));
      // An interrupted read is retried; end of file or another error stops the loop, and the short
      // count then makes the call return false.
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
    return got == n;
  };
}

}  // namespace

// Takes the bytes from a spooled file or from memory. Checks that need no network come first, then
// the upload to Apple, the local file, the state and the library record, so that a failed upload
// leaves nothing stored locally.
base::Result<ingestedAsset> AssetLibraryHandlers::ingestAssetBytes(const base::Context& ctx, const model::App& app,
                                                                   const std::vector<apple::AssetSpec>& specs,
                                                                   std::string_view fileName, assetUploadInput& in) {
  std::string name = assetName(fileName);
  int64_t size = in.Spool ? in.Spool->size : int64_t(in.Data.size());

  base::Result<validatedAsset> valid = base::Error::New("uploaded asset file is empty");
  if (in.Spool) {
    int fd = base::OpenFile(in.Spool->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::OsError("open", in.Spool->path, errno);
    valid = validateAssetUploadSource(specs, name, in.ContentType, in.AssetType, in.Group, in.Dimensions,
                                      uint64_t(size), fileReader(fd, uint64_t(size)));
    ::close(fd);
  } else {
    valid = validateAssetUploadPayload(specs, name, in.ContentType, in.AssetType, in.Group, in.Dimensions, in.Data);
  }
  if (!valid.ok()) return valid.error();
  // The spooled file's hash is already known, which avoids reading a large file again.
  std::string sha = in.Spool ? in.Spool->sha256 : computeSHA256Hex(in.Data);
  auto snap = eng_.Store->Snapshot();

  // Repetition check; the state snapshot above was taken outside the lock.
  std::optional<AssetLibraryRecord> earlier;
  (void)withAssetLibraryLocked([&](assetLibraryData& lib) {
    // Pruning comes before the search so that the record of a deleted asset is not handed back as
    // a reusable one.
    pruneDeletedAppAssets(lib, snap, app.ID);
    for (auto& rec : lib.records()) {
      // The same bytes under another name make a new asset here, yet uploadAppAssetOnce can still
      // adopt the remote one by checksum, so two records may share a RemoteID. Type, group and
      // locale take no part in the match; a reused record keeps those it was stored with.
      if (rec.AppID != app.ID || rec.SHA256 != sha || !base::EqualFold(rec.Name, name) || rec.Size != size) continue;
      rec.ReuseCount++;
      // Copied after the increment, so the reply shows the new count.
      earlier = rec;
      break;
    }
    return base::Error();
  });
  if (earlier) return ingestedAsset{*earlier, true};

  auto id = model::NewID(model::kPrefixAppAsset);
  if (!id.ok()) return id.error();
  // Stays empty in demo mode, where nothing is sent.
  std::string remoteID;
  if (!eng_.IsDemo()) {
    auto api = eng_.ascClient();
    if (!api.ok()) return api.err;
    auto remoteApp = eng_.resolveRemoteAppID(ctx, *api.client, app);
    if (!remoteApp.ok()) return remoteApp.error();
    base::Result<apple::UploadSource> src = in.Spool ? apple::UploadSource::File(in.Spool->path)
                                                     : base::Result<apple::UploadSource>(apple::UploadSource::Bytes(in.Data));
    if (!src.ok()) return src.error();
    // Holds a pointer to src, which must stay alive until the upload returns.
    appAssetFile f{name, valid->AssetType, valid->Group, valid->MimeType, sha, &*src};
    auto up = uploadAppAssetOnce(ctx, remoteWriter(eng_.writeLocks, api.client), *remoteApp, f);
    if (!up.ok()) return up.error();
    remoteID = *up;
  }

  std::string dir = base::JoinPath(eng_.Store->Dir(), kAssetBytesDir);
  // Named by the new id, not by the uploaded name, so two files called "icon.png" do not overwrite
  // each other.
  std::string onDisk = *id + valid->Ext;
  std::string path = base::JoinPath(dir, onDisk);
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  if (in.Spool) {
    // Form must be set whenever Spool is.
    if (auto err = moveSpooled(*in.Spool, path, *in.Form)) return err;
  } else if (auto err = base::WriteFile(path, in.Data, 0600)) {
    (void)base::RemoveFile(path);
    return err;
  }

  AssetLibraryRecord rec;
  rec.ID = *id;
  rec.AppID = app.ID;
  rec.Name = name;
  rec.Kind = valid->Kind;
  rec.AssetType = valid->AssetType;
  rec.Group = valid->Group;
  rec.Locale = base::TrimSpaceCopy(in.Locale);
  // Falls back from the request's locale to the app's primary one, then to "en-US".
  if (rec.Locale.empty()) rec.Locale = !base::IsBlank(app.PrimaryLocale) ? app.PrimaryLocale : "en-US";
  rec.Size = size;
  rec.Width = valid->Width;
  rec.Height = valid->Height;
  // Left empty unless both sides are known; 1290 and 2796 give "1290x2796".
  if (valid->Width >= 1 && valid->Height >= 1) rec.Dimensions = fmt::format("{}x{}", valid->Width, valid->Height);
  rec.MimeType = valid->MimeType;
  rec.SHA256 = sha;
  rec.RemoteID = remoteID;
  rec.FileExt = valid->Ext;
  rec.FileNameOnDisk = onDisk;
  // Stored in both the record and the state, so a changed route pattern does not reach assets
  // saved earlier.
  rec.URL = fmt::format(fmt::runtime(kAssetFileRoute), app.ID, *id);
  rec.CreatedAt = base::Time::Now().UTC();

  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Checked again inside the mutation because the app may have been removed while the upload
    // ran.
    if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == app.ID; }))
      return errNotFound;
    model::AppAsset a;
    a.ID = rec.ID;
    a.AppID = rec.AppID;
    a.Name = rec.Name;
    a.Kind = rec.Kind;
    a.Locale = rec.Locale;
    a.Size = rec.Size;
    a.Dimensions = rec.Dimensions;
    a.URL = rec.URL;
    a.CreatedAt = rec.CreatedAt;
    st.AppAssets.push_back(std::move(a));
    return base::Error();
  });
  // Without an asset in the state nothing would refer to the moved file, so it is removed. The
  // copy at App Store Connect stays, and a later attempt can adopt it by checksum.
  if (err) {
    (void)base::RemoveFile(path);
    return err;
  }
  (void)withAssetLibraryLocked([&](assetLibraryData& lib) {
    // Appended after the state change, because pruning treats a record without an asset in the
    // state as deleted. If this write fails the upload still succeeds, and the listing falls back
    // to derivedAssetRecord.
    lib.records().push_back(rec);
    return base::Error();
  });
  return ingestedAsset{rec, false};
}

}  // namespace vellumar::engine
