// The file store: list, streamed upload (with the hand-off of a package to
// App Store Connect), download and deletion of the files a user hands to
// the engine.
#include "engine/delivery/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/stat.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/core/envelope.h"
#include "engine/core/spooled_form.h"
#include "engine/core/state_reply.h"
#include "engine/delivery/delivery_services.h"
#include "engine/signing/profile_types.h"
#include "install/install_server.h"
#include "model/device.h"
#include "model/ids.h"
#include "net/content_disposition.h"
#include "net/file_server.h"
#include "net/multipart.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

constexpr int64_t kFieldMax = 1048576;
// Room in the request body beyond the largest file, for part headers, boundaries and text fields.
// Without it a file of exactly UploadMax bytes would hit the body limit before copyPart could
// judge its size.
constexpr int64_t kBodySlack = 8 * 1048576;
constexpr size_t kCopyChunk = 32 * 1024;
// How much of the file's start copyPart keeps in memory for inspect::DetectKind.
constexpr size_t kHeadBytes = 512;

// Status 0 means the copy succeeded; otherwise it is the HTTP status to reply with.
struct copyFailure {
  int status = 0;
  std::string message;
};

// Streams the current part into path (created 0600: uploads may hold keys).
// A refusal names the upload by its name (replies name no path of this
// machine), and a file the disk took but does not give back is refused too.
copyFailure copyPart(net::MultipartReader& mr, const std::string& path, std::string_view name, int64_t max,
                     int64_t& size, std::string& head) {
  auto storeFailed = [&](std::string_view why) {
    return fmt::format("store upload {} in the data folder's files folder: {}", base::Quote(name), why);
  };
  int fd = base::OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {500, storeFailed(base::ErrnoText(errno))};
  // Every failure while the descriptor is open leaves through here, so no half-written file stays
  // behind. The message is formatted before the call, and so reads errno before close can change
  // it.
  auto fail = [&](int status, std::string message) {
    ::close(fd);
    (void)base::RemoveFile(path);
    return copyFailure{status, std::move(message)};
  };
  std::string buf(kCopyChunk, '\0');
  // Reading may go one byte past the maximum, which tells a file of exactly max bytes from a
  // longer one. With max 100, a 100-byte file ends on an empty read, while a longer one brings
  // size to 101 and is refused. The count starts from the caller's size, which has to be 0.
  int64_t limit = max + 1;
  while (size < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, limit - size));
    auto n = mr.Read(buf.data(), want);
    if (!n.ok()) return fail(400, "parse upload: " + n.error().message());
    if (*n == 0) break;
    if (head.size() < kHeadBytes) head.append(buf.data(), std::min(*n, kHeadBytes - head.size()));
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again. An interrupted call
    // is repeated, and a write of 0 bytes, which sets no errno, is reported as EIO.
    while (off < *n) {
      ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return fail(500, storeFailed(base::ErrnoText(wrote < 0 ? errno : EIO)));
      off += static_cast<size_t>(wrote);
    }
    size += static_cast<int64_t>(*n);
    if (size > max) return fail(400, fmt::format("file exceeds max upload size ({} MB)", max >> 20));
  }
  // close can be the first call to report a failed write, so its result counts. errno is saved
  // before RemoveFile can overwrite it.
  if (::close(fd) != 0) {
    int err = errno;
    (void)base::RemoveFile(path);
    return {500, storeFailed(base::ErrnoText(err))};
  }
  struct stat st{};
  if (int err = base::StatPath(path, st); err != 0 || st.st_size != size) {
    (void)base::RemoveFile(path);
    return {500, storeFailed(err ? "cannot be read back: " + base::ErrnoText(err)
                                 : fmt::format("the disk gives back {} of its {} bytes", st.st_size, size))};
  }
  return {};
}

// An empty path means nothing was stored yet, which lets error paths call this without checking
// first.
void removeFile(const std::string& path) {
  if (!path.empty()) (void)base::RemoveFile(path);
}

}  // namespace

// Collects the recorded file names under the store's view, then sweeps the files folder for names
// with the file prefix that are not among them. An upload gets its record only after its bytes are
// copied, so a payload still in transit counts as unrecorded here.
void removeUnrecordedPayloads(const store::Store& st) {
  // Records are matched by the name alone: a data folder that moved keeps
  // the payloads its records still point to under the old path.
  std::set<std::string, std::less<>> recorded;
  (void)st.View([&](const store::State& s) -> base::Error {
    for (const auto& f : s.Files) {
      if (!f.Path.empty()) recorded.insert(base::BaseName(f.Path));
      // The default name is added even when a path is set, so a payload is recognised under either
      // name.
      recorded.insert(model::DefaultFileName(f));
    }
    return {};
  });
  removeSpoolLeftovers(st.FilesDir(), std::string(model::kPrefixFile) + "_",
                       [&](std::string_view name) { return recorded.count(name) > 0; });
}

// Each message goes to two places: with a local time stamp into the lines returned in the upload's
// reply, and unstamped into the engine's log. The stamped copy has to be made first, because the
// second step moves the message away.
void uploadLog::add(std::string_view level, std::string message) {
  time_t now = ::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  lines.push_back(fmt::format("[{:02}:{:02}:{:02}] {}", t.tm_hour, t.tm_min, t.tm_sec, message));
  s->addLogLine(level, "upload", std::move(message));
}

// CreatedAt is the moment of this call, after the bytes have been received, not the start of the
// upload.
model::FileRecord uploadRecord(const std::string& id, const fileUpload& up) {
  model::FileRecord rec;
  rec.ID = id;
  rec.Name = up.name;
  rec.Kind = up.kind;
  rec.Size = up.size;
  rec.Path = up.path;
  rec.CreatedAt = base::Time::Now();
  return rec;
}

// file, install_url and upload_logs are in every reply. The other keys appear only when they have
// a value, so a client has to treat a missing key as "not known" or "did not happen".
json::Value uploadReplyData(const model::FileRecord& rec, const std::string& installURL, const std::string& pkgBundle,
                            const std::string& pkgVersion, const std::string& pkgBuild,
                            const std::string& ascUploadID, const std::string& skipReason,
                            const std::vector<std::string>& logs) {
  json::Object o;
  o["file"] = valueOf(rec);
  o["install_url"] = json::Value(installURL);
  if (!pkgBundle.empty()) o["bundle_id"] = json::Value(pkgBundle);
  if (!pkgVersion.empty()) o["version"] = json::Value(pkgVersion);
  if (!pkgBuild.empty()) o["build"] = json::Value(pkgBuild);
  if (!ascUploadID.empty()) o["asc_upload_id"] = json::Value(ascUploadID);
  if (!skipReason.empty()) o["asc_skipped_reason"] = json::Value(skipReason);
  json::Array lines;
  for (const auto& l : logs) lines.emplace_back(l);
  o["upload_logs"] = json::Value(std::move(lines));
  return json::Value(std::move(o));
}

// Builds the key from path, size, modification time and the password's hash. A rewritten file gets
// a new size or time and so misses its old entry, and each password has its own result without
// standing in the key as plain text. A file that cannot be examined has no key, and its result is
// not cached.
std::optional<std::string> inspectCacheKey(const std::string& path, std::string_view password) {
  struct stat st{};
  if (path.empty() || base::StatPath(path, st) != 0) return std::nullopt;
  int64_t mtime = base::ModTimeNanos(st);
  return fmt::format("{}|{}|{}|{}", path, static_cast<int64_t>(st.st_size), mtime,
                     base::HexEncode(crypto::SHA256(password)));
}

// The first source with an answer wins: the caller's platform, then the first non-blank platform
// in the package, then the kind. With no platform given and no inspection, "pkg" yields MAC_OS and
// anything else IOS.
std::string detectPackagePlatform(std::string_view kind, std::string_view explicitPlatform,
                                  const inspect::Result* inspection) {
  if (!base::IsBlank(explicitPlatform)) return apple::NormalizeBuildPlatform(explicitPlatform);
  if (inspection) {
    auto it = inspection->Info.find("supported_platforms");
    if (it != inspection->Info.end())
      if (auto list = toStringSlice(&it->second))
        for (const auto& p : *list)
          if (!base::IsBlank(p)) return apple::NormalizeBuildPlatform(p);
  }
  return kind == "pkg" ? "MAC_OS" : "IOS";
}

// Returns the id of the first remote build that matches the local package, or an empty string. The
// build number has to be known and equal. Version and platform rule a build out only when both
// sides are known and differ, so remote build 42 without a version still matches local 1.2 (42),
// while remote 1.1 (42) does not.
std::string findDuplicateRemoteBuild(const std::vector<apple::ASCResource>& builds,
                                     const std::vector<apple::ASCResource>& included, std::string_view version,
                                     std::string_view build, std::string_view platform) {
  std::string localVersion = base::TrimSpaceCopy(version);
  std::string localBuild = base::TrimSpaceCopy(build);
  if (localBuild.empty()) return "";
  std::string localPlatform = apple::NormalizeBuildPlatform(platform);
  // The maps point into included, which avoids copies and is valid because they do not outlive
  // this call.
  std::map<std::string, const apple::ASCResource*> asv, prv;
  for (const auto& inc : included) {
    if (inc.Type == "appStoreVersions") asv[inc.ID] = &inc;
    if (inc.Type == "preReleaseVersions") prv[inc.ID] = &inc;
  }
  // A null resource, a missing attribute and one that is not a string all read as empty, so the
  // lookups below need no checks of their own.
  auto attr = [](const apple::ASCResource* res, std::string_view key) -> std::string {
    if (!res) return "";
    auto it = res->Attributes.find(key);
    if (it == res->Attributes.end() || !it->second.asString()) return "";
    return base::TrimSpaceCopy(*it->second.asString());
  };
  auto firstOf = [](std::initializer_list<std::string> values) {
    for (const auto& v : values)
      if (!v.empty()) return v;
    return std::string();
  };
  for (const auto& b : builds) {
    // On a build resource "version" holds the build number, not the marketing version, which is
    // why it is compared with localBuild.
    std::string number = firstOf({attr(&b, "version"), attr(&b, "cfBundleVersion")});
    if (number.empty() || number != localBuild) continue;
    auto pi = prv.find(b.RelID("preReleaseVersion"));
    auto ai = asv.find(b.RelID("appStoreVersion"));
    const apple::ASCResource* pre = pi == prv.end() ? nullptr : pi->second;
    const apple::ASCResource* app = ai == asv.end() ? nullptr : ai->second;
    // The related pre-release version is asked first, then the App Store version, and the build's
    // own attribute last. The platform below follows the same order.
    std::string remoteVersion =
        firstOf({attr(pre, "version"), attr(app, "versionString"), attr(&b, "cfBundleShortVersionString")});
    if (!remoteVersion.empty() && !localVersion.empty() && remoteVersion != localVersion) continue;
    std::string remotePlatform = firstOf({attr(pre, "platform"), attr(app, "platform"), attr(&b, "platform")});
    if (!remotePlatform.empty() && apple::NormalizeBuildPlatform(remotePlatform) != localPlatform) continue;
    return b.ID;
  }
  return "";
}

// Reads a whole number from a JSON number or string and gives 0 for whatever it cannot use.
// Fractions are cut towards zero, so 3.9 gives 3. A string may have spaces around it, a sign and
// trailing text: " -12abc" gives -12 and "abc" gives 0.
int64_t intFromAny(const json::Value* v) {
  if (!v) return 0;
  if (v->isNumber()) {
    if (auto i = v->asInt64(); i && v->isInteger()) return *i;
    double d = *v->asNumber();
    // NaN and values beyond the 64-bit range have to be caught first, since converting them to an
    // integer is undefined in C++.
    if (d != d || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (const std::string* s = v->asString()) {
    std::string_view t = base::TrimSpace(*s);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t out = 0;
    size_t digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, digits++) {
      // Tested before the multiplication, so that out * 10 plus a digit cannot overflow. A number
      // that is too long yields 0 instead of a wrapped value.
      if (out > (INT64_MAX - 9) / 10) return 0;
      out = out * 10 + (t[i] - '0');
    }
    return digits ? (neg ? -out : out) : 0;
  }
  return 0;
}

// Keeps what follows the last slash or backslash, since a client may send a whole path in either
// style: "C:\tmp\demo.ipa" becomes "demo.ipa". NUL characters are dropped. The result may be
// empty, which handleFileUpload refuses.
std::string uploadedName(std::string_view clientName) {
  auto cut = clientName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? clientName : clientName.substr(cut + 1);
  // The shown name goes through the state file as JSON text: bytes that
  // are no UTF-8 become U+FFFD now, so the name reads the same after a
  // restart as in the upload's reply.
  std::string out;
  for (size_t i = 0; i < last.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(last, i, len);
    if (r != U'\0') base::AppendRune(out, r);
    i += len;
  }
  return out;
}

// Makes the name on disk from the record's id and a cleaned copy of the shown name, so that two
// uploads of the same name do not collide. For example "a?b.ipa" is stored as the id followed by
// "_a_b.ipa".
std::string storedFileName(std::string_view id, std::string_view shown) {
  // Characters no file system of ours takes in a name, control characters
  // and the replacement of undecodable bytes become "_".
  auto safe = [](char32_t r) {
    if (r < 0x20 || r == 0x7f || r == 0xfffd) return false;
    return std::u32string_view(U"/\\:*?\"<>|").find(r) == std::u32string_view::npos;
  };
  std::string clean;
  for (size_t i = 0; i < shown.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(shown, i, len);
    // An accepted character is copied with its original bytes, while a refused one becomes a
    // single "_" however many bytes it took.
    if (safe(r)) clean.append(shown.substr(i, len));
    else clean.push_back('_');
    i += len;
  }
  // Room for the identifier within every file system's name limit: the
  // middle goes, the extension (by which the file is served) stays.
  std::string ext;
  // An extension counts up to 16 bytes with its dot. A leading dot starts none, so ".profile" is
  // all stem.
  if (auto dot = clean.rfind('.'); dot != std::string::npos && dot > 0 && clean.size() - dot <= 16)
    ext = clean.substr(dot);
  // The limit is in bytes and leaves out the id. If it were 100, a longer name ending in ".ipa"
  // would keep at most 96 bytes of its stem. The stem is always longer than keep at this point, so
  // stem[keep] is a valid position.
  if (clean.size() > kStoredNameMax) {
    std::string stem = clean.substr(0, clean.size() - ext.size());
    size_t keep = kStoredNameMax - ext.size();
    // Cut at a character boundary.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    clean = stem.substr(0, keep) + ext;
  }
  return std::string(id) + "_" + clean;
}

void FileHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/files", this, &FileHandlers::handleFileList);
  t.route("POST /api/files", this, &FileHandlers::handleFileUpload);
  t.route("GET /api/files/{id}/download", this, &FileHandlers::handleFileDownload);
  t.route("DELETE /api/files/{id}", this, &FileHandlers::handleFileDelete);
}

// Returns a copy, so the record stays usable after the view has ended even if another request
// deletes the file meanwhile. An unknown id gives nullopt.
std::optional<model::FileRecord> fileByID(EngineContext& eng, const std::string& id) {
  std::optional<model::FileRecord> out;
  (void)eng.Store->View([&](const store::State& st) {
    for (const auto& f : st.Files)
      if (f.ID == id) {
        out = f;
        break;
      }
    return base::Error();
  });
  return out;
}

// Keeps a finished inspection so that a later one of the unchanged file with the same password can
// reuse it. A null result, or a file that cannot be examined, is silently left out, so callers
// must not count on finding an entry.
void FileHandlers::cacheInspectResult(const std::string& path, std::string_view password,
                                std::shared_ptr<const inspect::Result> result) {
  if (!result) return;
  if (auto key = inspectCacheKey(path, password)) eng_.inspections.set(*key, std::move(result));
}

void FileHandlers::handleFileList(net::ResponseWriter& w, net::Request& r) {
  // The explicit reference return type matters: with plain deduction the lambda would copy the
  // whole file list out of the state.
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) -> const auto& { return st.Files; });
}

// Streams the form part by part, so the file goes to disk without being held in memory, then
// passes the stored file and the form's values to finishUpload. Parts may come in any order, which
// is why the values are evaluated only after the last one.
void FileHandlers::handleFileUpload(net::ResponseWriter& w, net::Request& r) {
  // The comparison comes before the addition because a very large UploadMax plus the slack would
  // overflow. A negative result is raised to 0 below.
  int64_t cap = eng_.UploadMax > INT64_MAX - kBodySlack ? INT64_MAX : eng_.UploadMax + kBodySlack;
  r.LimitBody(cap < 0 ? 0 : cap);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return writeErr(w, 400, "parse upload: " + boundary.error().message());
  // The id is needed before the first part is read, since it is part of the stored file's name.
  auto id = model::NewID(model::kPrefixFile);
  if (!id.ok()) return writeErr(w, 500, id.error().message());

  net::MultipartReader mr(r, *boundary);
  std::map<std::string, std::string> fields;
  std::string name, stored, head;
  int64_t size = 0;
  for (;;) {
    net::MultipartPart part;
    auto more = mr.NextPart(part);
    if (!more.ok()) {
      // The file part may have been stored before a later part failed, and no record points to it
      // yet, so it has to go here.
      removeFile(stored);
      int status = base::Is(more.error(), net::ErrFormTooLarge) ? 413 : 400;
      return writeErr(w, status, "parse upload: " + more.error().message());
    }
    if (!*more) break;
    // The first file part is the upload. A further one falls through and is read as a text field,
    // leaving the stored file untouched.
    if (part.FormName == "file" && stored.empty()) {
      name = uploadedName(part.FileName);
      if (name.empty() || name == "." || name == "..") return writeErr(w, 400, "invalid file name");
      std::string path = base::JoinPath(eng_.Store->FilesDir(), storedFileName(*id, name));
      auto failed = copyPart(mr, path, name, eng_.UploadMax, size, head);
      // copyPart has already removed its own file when it fails, so nothing is left to clean up.
      // stored is set only after success.
      if (failed.status) return writeErr(w, failed.status, failed.message);
      stored = path;
      continue;
    }
    std::string value;
    (void)mr.ReadPart(value, kFieldMax);
    // The first value of a repeated field wins.
    if (!part.FormName.empty() && !fields.count(part.FormName)) fields[part.FormName] = value;
  }
  if (stored.empty()) return writeErr(w, 400, "file field is required");

  auto field = [&](const std::string& key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  // The form's value goes before the query's. upload_asc below is looked up the other way round,
  // with the query first.
  auto requestValue = [&](const std::string& key) {
    std::string v = field(key);
    return v.empty() ? r.QueryValue(key) : v;
  };
  fileUpload up;
  up.name = name;
  up.path = stored;
  up.size = size;
  up.kind = inspect::DetectKind(name, head);
  up.uploadASC = !base::IsBlank(r.QueryValue("upload_asc")) ? r.QueryValue("upload_asc") : field("upload_asc");
  // Any one of three signs keeps the upload local: local_only=1 in the query or in the form, or an
  // upload_asc of "0".
  up.localOnly = r.QueryValue("local_only") == "1" || field("local_only") == "1" || up.uploadASC == "0";
  for (const char* key : {"bundle_id", "version", "build", "platform", "app_id", "force", "keep"})
    up.values[key] = requestValue(key);
  // From here finishUpload owns the stored file: it either records it, hands it on or removes it.
  finishUpload(w, r, *id, std::move(up));
}

namespace {

// The same package uploaded again is the same build.
void addDemoBuild(store::State& st, const std::string& bundleID, model::Build b) {
  // The bundle identifier is matched without regard to case. A package whose app is not in the
  // demo state adds no build.
  auto app = std::find_if(st.Apps.begin(), st.Apps.end(),
                          [&](const model::App& a) { return base::EqualFold(a.BundleID, bundleID); });
  if (app == st.Apps.end()) return;
  b.AppID = app->ID;
  // App, build number and version decide sameness; the platform is not compared.
  for (const auto& have : st.Builds)
    if (have.AppID == b.AppID && have.BuildNumber == b.BuildNumber && have.Version == b.Version) return;
  st.Builds.insert(st.Builds.begin(), std::move(b));
}

}  // namespace

// Decides what becomes of a stored upload. A package is inspected first; outside demo mode, and
// unless kept local, it goes on to handOffPackage once a client and its bundle, version and build
// are known. Everything else is recorded here and answered at once.
void FileHandlers::finishUpload(net::ResponseWriter& w, net::Request& r, const std::string& id, fileUpload up) {
  uploadLog log{&eng_, {}};
  log.add("info", fmt::format("已接收文件: {} ({} 字节, kind={})", up.name, up.size, up.kind));
  // Removes the payload as well as replying, because an upload that fails has no record to reach
  // it by. It reads up.path, so it must not be used once up has been moved.
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    removeFile(up.path);
    writeErrCodeWithLogs(w, status, code, message, log.lines);
  };

  std::shared_ptr<const inspect::Result> inspection;
  std::string pkgBundle, pkgVersion, pkgBuild;
  bool package = up.kind == "ipa" || up.kind == "pkg";
  if (package) {
    // A failed inspection does not end the upload. The package values stay empty, and the form's
    // values can stand in for them below.
    auto res = inspect::InspectFile(up.name, up.path, "");
    if (res.ok()) {
      inspection = std::make_shared<const inspect::Result>(std::move(res).value());
      cacheInspectResult(up.path, "", inspection);
      pkgBundle = anyString(inspection->Info, "bundle_id");
      pkgVersion = anyString(inspection->Info, "version");
      pkgBuild = anyString(inspection->Info, "build");
    }
  }

  std::string skipReason;
  if (!eng_.IsDemo() && package && !up.localOnly) {
    // What the package says about itself outranks the form, which fills only the gaps.
    auto pick = [](const std::string& own, const std::string& given) { return base::IsBlank(own) ? given : own; };
    std::string bundleID = pick(pkgBundle, up.values["bundle_id"]);
    std::string version = pick(pkgVersion, up.values["version"]);
    std::string build = pick(pkgBuild, up.values["build"]);
    std::string platform = detectPackagePlatform(up.kind, up.values["platform"], inspection.get());
    log.add("info", fmt::format("安装包解析结果 ({}): bundle_id={} version={} build={} platform={}",
                                base::ToUpper(up.kind), bundleID, version, build, platform));
    auto asc = eng_.ascClient();
    if (!asc.ok()) {
      // Without a usable client, an upload_asc of "1" makes this an error and discards the file.
      // Otherwise the upload carries on as a local one, with the reason in the reply.
      if (up.uploadASC == "1") {
        log.add("error", fmt::format("初始化 ASC 客户端失败: {}", asc.err.message()));
        removeFile(up.path);
        return writeAppleErrWithLogs(w, "", asc.err, log.lines);
      }
      log.add("info", fmt::format("跳过上传 App Store Connect: {}", asc.err.message()));
      skipReason = asc.err.message();
    } else {
      if (bundleID.empty()) {
        log.add("error", "缺少 bundle_id，无法上传到 App Store Connect");
        return fail(400, "", "live 模式上传安装包需要在包内或表单中提供 bundle_id");
      }
      if (version.empty() || build.empty()) {
        log.add("error", "缺少 version 或 build 号，无法上传到 App Store Connect");
        return fail(400, "", "无法从安装包解析版本号或构建号，请在表单中补充 version 和 build");
      }
      packageHandoff job;
      job.id = id;
      job.inspection = inspection;
      job.pkgBundle = pkgBundle;
      job.pkgVersion = pkgVersion;
      job.pkgBuild = pkgBuild;
      job.bundleID = bundleID;
      job.version = version;
      job.build = build;
      job.platform = platform;
      job.ascAppID = base::TrimSpaceCopy(up.values["app_id"]);
      job.api = asc.client;
      // No record exists yet at this point, so the install address is built from a stand-alone one
      // that has just the id.
      model::FileRecord shown;
      shown.ID = id;
      job.installURL = installURL(eng_, r, shown);
      // up and the log lines are moved last, as the checks above still use them in their error
      // replies. Nothing after this point may touch either.
      job.up = std::move(up);
      job.logLines = std::move(log.lines);
      return handOffPackage(w, r, std::move(job));
    }
  }

  model::FileRecord rec = uploadRecord(id, up);
  // Nothing processes a package in demo mode, so it stands for a build of
  // its app that is ready at once: a wait for it ends on its first look.
  std::optional<model::Build> demoBuild;
  // Both the bundle identifier and the build number must come from the package itself; form values
  // are not consulted here. Should no id be available, the upload goes on without a demo build.
  if (eng_.IsDemo() && package && !base::IsBlank(pkgBundle) && !base::IsBlank(pkgBuild)) {
    if (auto bid = model::NewID("build"); bid.ok()) {
      model::Build b;
      b.ID = *bid;
      b.Version = pkgVersion;
      b.BuildNumber = pkgBuild;
      b.Platform = detectPackagePlatform(up.kind, up.values["platform"], inspection.get());
      b.ProcessingState = "VALID";
      b.FileID = id;
      b.UploadedAt = base::Time::Now();
      demoBuild = std::move(b);
    }
  }
  // Build and file record go in with one change, so a reader does not see the build without the
  // file that its FileID names. New records are put at the front of the list.
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    if (demoBuild) addDemoBuild(st, pkgBundle, std::move(*demoBuild));
    st.Files.insert(st.Files.begin(), rec);
    return {};
  });
  // With no record saved the payload could not be reached again, so fail removes it.
  if (err) return fail(500, "", err.message());
  writeData(w, 200,
            uploadReplyData(rec, installURL(eng_, r, rec), pkgBundle, pkgVersion, pkgBuild, "", skipReason, log.lines));
}

void FileHandlers::handleFileDownload(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  struct stat st{};
  // Checked before the download headers are set, so a record whose payload has gone gets a plain
  // error reply.
  if (f->Path.empty() || base::StatPath(f->Path, st) != 0) return writeErr(w, 404, "file payload is missing on disk");
  // The user sees the uploaded name, while the file on disk carries the id in front. The header
  // has to be set before ServeFile starts the reply.
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(f->Name));
  auto fs = net::DirFS(base::DirName(f->Path));
  net::ServeFile(w, r, *fs, base::BaseName(f->Path));
}

// The record goes first and the payload after it. If the change to the store fails, the file is
// still there for its record; the other order could leave a record without a payload.
void FileHandlers::handleFileDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  std::optional<model::FileRecord> removed;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto it = std::remove_if(st.Files.begin(), st.Files.end(), [&](const model::FileRecord& f) {
      if (f.ID != id) return false;
      // The copy is taken inside the predicate because remove_if may overwrite the matched element
      // afterwards. Its path is needed once the state has been changed.
      if (!removed) removed = f;
      return true;
    });
    // With no match the list is left as it was and removed stays empty, which the 404 check below
    // relies on.
    if (it == st.Files.end()) return store::ErrNoStateChange;
    st.Files.erase(it, st.Files.end());
    return {};
  });
  if (err) return writeStoreErr(w, eng_.Store, err);
  if (!removed) return writeErr(w, 404, "file not found");
  removeFile(removed->Path);
  json::Object o;
  o["deleted"] = json::Value(id);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
