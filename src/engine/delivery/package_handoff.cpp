// A package's upload to App Store Connect, run as an engine task: a build
// of gigabytes takes as long as the link needs, and a client that gives up
// (a CI job killed, a laptop closed) must not leave the build half-sent and
// never committed. The task uploads, commits and stores the record whatever
// the client does; the request only waits for it, and on request reports
// its progress while it waits, so a client can follow an upload of any
// length without an overall time limit.
#include "engine/delivery/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/delivery/delivery_services.h"
#include "json/writer.h"
#include "net/client.h"
#include "model/ids.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

// What the waiting request reads of the task. Guarded by mu.
struct handoffState {
  std::mutex mu;
  std::condition_variable cv;
  std::string stage = "lookup";  // lookup, queued, upload
  int64_t sent = 0, total = 0;
  uint64_t seq = 0;  // moves with every change a client is told of
  bool done = false;
  bool clientGone = false;
  int status = 0;
  std::string contentType, body;

  void update(std::string_view newStage, int64_t s, int64_t t) {
    {
      std::lock_guard lk(mu);
      stage = std::string(newStage);
      if (t > 0) {
        sent = s;
        total = t;
      }
      ++seq;
    }
    cv.notify_all();
  }
  void finish(const net::ResponseRecorder& rec) {
    {
      std::lock_guard lk(mu);
      done = true;
      status = rec.Code();
      contentType = rec.SentHeader().Get("Content-Type");
      body = rec.BodyText();
    }
    cv.notify_all();
  }
  void leave() {
    {
      std::lock_guard lk(mu);
      clientGone = true;
    }
    cv.notify_all();
  }
};

namespace {

constexpr std::chrono::milliseconds kHeartbeatDefault{10000};
constexpr std::chrono::milliseconds kHeartbeatMin{50};
constexpr std::chrono::milliseconds kHeartbeatMax{30000};

std::chrono::milliseconds heartbeatOf(const net::Request& r) {
  auto n = base::ParseInt(base::TrimSpace(r.QueryValue("heartbeat_ms")));
  if (!n.ok() || *n <= 0) return kHeartbeatDefault;
  return std::clamp(std::chrono::milliseconds(*n), kHeartbeatMin, kHeartbeatMax);
}

std::string lineOf(json::Object o) {
  auto text = json::Write(json::Value(std::move(o)));
  return (text.ok() ? *text : std::string("{}")) + "\n";
}

void removeStored(const std::string& path) {
  if (!path.empty()) base::RemoveFile(path);
}

std::string valueOr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A build upload's files and their state as App Store Connect gives them.
std::string deliveryStateOf(const apple::ASCResource& r) {
  auto it = r.Attributes.find("assetDeliveryState");
  if (it == r.Attributes.end()) return "";
  const json::Value* st = it->second.find("state");
  return st ? base::ToUpper(base::TrimSpace(st->stringOr(""))) : "";
}

// The upload's own state: a text, or an object holding it ({"state": ...}).
std::string uploadStateOf(const apple::ASCResource& u) {
  auto it = u.Attributes.find("state");
  if (it == u.Attributes.end()) return "";
  if (it->second.isString()) return base::ToUpper(base::TrimSpace(it->second.stringOr("")));
  const json::Value* st = it->second.find("state");
  return st ? base::ToUpper(base::TrimSpace(st->stringOr(""))) : "";
}

// The file's checksum as its commit sent it (sourceFileChecksums.file),
// lower-case; empty when App Store Connect shows none.
std::string uploadFileChecksum(const apple::ASCResource& f) {
  auto it = f.Attributes.find("sourceFileChecksums");
  if (it == f.Attributes.end()) return "";
  const json::Value* file = it->second.find("file");
  const json::Value* hash = file ? file->find("hash") : nullptr;
  return hash ? base::ToLower(base::TrimSpace(hash->stringOr(""))) : "";
}

// Whether App Store Connect took the file's bytes: its delivery is no
// longer awaited (nor failed), or it was committed.
bool uploadFileArrived(const apple::ASCResource& f) {
  std::string state = deliveryStateOf(f);
  if (!state.empty()) return state != "AWAITING_UPLOAD" && state != "FAILED";
  auto up = f.Attributes.find("uploaded");
  return up != f.Attributes.end() && up->second.boolOr(false);
}

base::Result<std::vector<apple::ASCResource>> listOr404(const base::Context& ctx, const apple::ASC& api,
                                                        const std::string& path) {
  auto listed = api.DoListAll(ctx, path);
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::vector<apple::ASCResource>();
  if (!listed.ok()) return listed.error();
  return std::move(listed->Data);
}

std::string conflictText(const std::string& number, const std::string& version, std::string_view why) {
  return fmt::format("App Store Connect 已有构建号 {}（版本 {}）的{}：同一构建号不能再上传另一个文件，"
                     "请递增构建号（CFBundleVersion）后重新打包上传",
                     number, version, why);
}

}  // namespace

base::Result<std::string> fileMD5(const std::string& path) {
  int fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::OsError("stat", path, e);
  }
  auto digest = crypto::DigestFile(crypto::Hash::MD5, fd, static_cast<int64_t>(st.st_size));
  ::close(fd);
  if (!digest.ok()) return digest.error();
  return base::ToLower(base::HexEncode(*digest));
}

base::Result<buildUploadFound> lookUpBuildUploads(const base::Context& ctx, const remoteWriter& w,
                                                  const std::string& ascAppID, const std::string& version,
                                                  const std::string& number, const std::string& platform,
                                                  const std::function<base::Result<std::string>()>& md5) {
  buildUploadFound out;
  const apple::ASC& api = w.asc();
  auto uploads = TRY(listOr404(ctx, api, "/v1/apps/" + base::PathEscape(ascAppID) + "/buildUploads?limit=200"));
  std::string ours;  // the package's MD5, once asked for
  for (const auto& u : uploads) {
    auto a = u.Attrs<apple::BuildUploadAttrs>();
    if (base::TrimSpace(a.CFBundleShortVersionString) != base::TrimSpace(version) ||
        base::TrimSpace(a.CFBundleVersion) != base::TrimSpace(number))
      continue;
    if (!base::IsBlank(a.Platform) && apple::NormalizeBuildPlatform(a.Platform) != platform) continue;
    const std::string state = uploadStateOf(u);
    if (state == "FAILED")
      return buildUploadFound{"", conflictText(number, version, fmt::format("上传（{}）在 App Store Connect 处理失败", u.ID)), out.deleted};
    auto files = TRY(listOr404(ctx, api, "/v1/buildUploads/" + base::PathEscape(u.ID) + "/buildUploadFiles"));
    const apple::ASCResource* arrived = nullptr;
    for (const auto& f : files)
      if (uploadFileArrived(f)) arrived = &f;
    if (!arrived && state != "COMPLETE" && state != "PROCESSING") {
      TRY(w.change(
          ctx, apple::writes::DeleteBuildUpload(u.ID),
          [&]() -> base::Result<bool> { return !TRY(w.exists(ctx, "/v1/buildUploads/" + base::PathEscape(u.ID))); },
          {404}));
      out.deleted.push_back(u.ID);
      continue;
    }
    std::string theirs = arrived ? uploadFileChecksum(*arrived) : "";
    if (theirs.empty()) {
      out.conflict = conflictText(number, version, fmt::format("上传（{}），无法核对其文件校验和", u.ID));
      return out;
    }
    if (ours.empty()) ours = base::ToLower(TRY(md5()));
    if (theirs == ours) {
      out.adoptedID = u.ID;
      return out;
    }
    out.conflict = conflictText(number, version,
                                fmt::format("另一个安装包（上传 {}，MD5 {}；本次 MD5 {}）", u.ID, theirs, ours));
    return out;
  }
  return out;
}

void FileHandlers::handOffPackage(net::ResponseWriter& w, net::Request& r, packageHandoff job) {
  auto state = std::make_shared<handoffState>();
  state->total = job.up.size;
  const bool stream = r.QueryValue("progress") == "1";
  const auto heartbeat = heartbeatOf(r);
  json::Object package{{"event", "package"},   {"file_id", job.id},     {"bundle_id", job.bundleID},
                       {"version", job.version}, {"build", job.build}, {"platform", job.platform},
                       {"size", job.up.size}};
  const std::string storedPath = job.up.path;

  auto shared = std::make_shared<packageHandoff>(std::move(job));
  const bool started = eng_.runTask([this, state, shared](const base::Context& ctx) {
    net::ResponseRecorder rec;
    runPackageHandoff(ctx, *shared, *state, rec);
    state->finish(rec);
  });
  if (!started) {
    removeStored(storedPath);
    return writeErr(w, 500, "cannot start the upload task");
  }

  // A client that hangs up only stops the waiting; the task goes on.
  auto gone = r.Ctx.OnCancel([state] { state->leave(); });
  if (stream) {
    w.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    if (w.Write(lineOf(std::move(package))) || w.Flush()) return;
  }
  std::unique_lock lk(state->mu);
  uint64_t told = state->seq;
  while (!state->done) {
    state->cv.wait_for(lk, heartbeat, [&] { return state->done || state->clientGone || state->seq != told; });
    if (state->done) break;
    if (state->clientGone) return;
    bool moved = state->seq != told;
    told = state->seq;
    if (!stream) continue;
    json::Object ev{{"event", moved ? "progress" : "heartbeat"}, {"stage", state->stage}};
    if (state->stage == "upload") {
      ev["sent"] = state->sent;
      ev["total"] = state->total;
    }
    lk.unlock();
    bool failed = static_cast<bool>(w.Write(lineOf(std::move(ev)))) || static_cast<bool>(w.Flush());
    lk.lock();
    if (failed) return;
  }
  const int status = state->status;
  const std::string body = state->body, contentType = state->contentType;
  lk.unlock();
  if (stream) {
    std::string envelope(base::TrimSpace(body));
    if (envelope.empty() || !json::Parse(envelope).ok()) {
      json::Object wrapped{{"code", "INTERNAL_ERROR"}, {"error", envelope}, {"message", envelope}};
      envelope = json::Write(json::Value(std::move(wrapped))).value_or("{}");
    }
    (void)w.Write(fmt::format("{{\"event\":\"reply\",\"reply\":{},\"status\":{}}}\n", envelope, status));
    return;
  }
  if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void FileHandlers::runPackageHandoff(const base::Context& ctx, packageHandoff& job, handoffState& state,
                               net::ResponseWriter& rec) {
  uploadLog log{&eng_, std::move(job.logLines)};
  const fileUpload& up = job.up;
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    removeStored(up.path);
    writeErrCodeWithLogs(rec, status, code, message, log.lines);
  };
  auto appleFail = [&](std::string_view prefix, const base::Error& err) {
    removeStored(up.path);
    writeAppleErrWithLogs(rec, prefix, err, log.lines);
  };
  const apple::ASC& api = *job.api;

  std::string ascAppID = job.ascAppID;
  if (ascAppID.empty()) {
    auto found = eng_.appleAppID(ctx, api, job.bundleID);
    if (!found.ok()) {
      log.add("error", fmt::format("查询 App Store Connect 应用失败 ({}): {}", job.bundleID, found.error().message()));
      return appleFail("", found.error());
    }
    ascAppID = *found;
  }
  log.add("info", fmt::format("匹配到 App Store Connect 应用 ID: {} ({})", ascAppID, job.bundleID));
  std::string appID = ascAppID;
  (void)eng_.Store->View([&](const store::State& st) {
    for (const auto& a : st.Apps)
      if (base::EqualFold(a.BundleID, job.bundleID)) {
        appID = a.ID;
        break;
      }
    return base::Error();
  });

  // One upload of a build at a time: a second request for the same build
  // (a job run again while the first still uploads) waits for the first
  // and then finds its upload instead of sending the package twice. Only
  // a request that does wait is told so.
  const std::string buildKey =
      fmt::format("asc_build_upload:{}:{}:{}:{}", ascAppID, job.version, job.build, job.platform);
  if (eng_.writeLocks.users(buildKey) > 0) state.update("queued", 0, 0);
  auto held = eng_.writeLocks.acquire(ctx, buildKey);
  if (!held.ok()) return fail(503, "", "引擎正在停止，上传未开始");
  state.update("lookup", 0, 0);
  const bool force = valueOr(up.values, "force") == "1";

  // What App Store Connect holds of this build decides, on a fresh engine
  // as on this one: the same file (its checksum) is adopted, another file
  // under the number is refused, and an upload whose file never arrived is
  // deleted before the package goes again.
  remoteWriter w(eng_.writeLocks, api);
  std::string md5, ascUploadID, conflict;
  auto look = [&]() -> base::Error {
    auto found = lookUpBuildUploads(ctx, w, ascAppID, job.version, job.build, job.platform,
                                    [&]() -> base::Result<std::string> {
                                      if (md5.empty()) md5 = TRY(fileMD5(up.path));
                                      return md5;
                                    });
    if (!found.ok()) return found.error();
    for (const auto& gone : found->deleted)
      log.add("info", fmt::format("已删除未收到文件的构建上传 {}（构建号 {}）", gone, job.build));
    conflict = found->conflict;
    ascUploadID = found->adoptedID;
    return {};
  };
  auto refuse = [&] {
    if (valueOr(up.values, "keep") != "1") removeStored(up.path);
    log.add("error", conflict);
    writeErrCodeWithLogs(rec, 409, "CONFLICT", conflict, log.lines);
  };
  if (!force) {
    if (auto err = look()) {
      log.add("error", fmt::format("查询 App Store Connect 构建上传失败: {}", err.message()));
      return appleFail("App Store Connect 查询构建上传失败：", err);
    }
    if (!conflict.empty()) return refuse();
    if (!ascUploadID.empty())
      log.add("info", fmt::format("App Store Connect 已有此安装包（构建号 {}，upload_id={}，校验和相同），不再重复上传",
                                  job.build, ascUploadID));
  }
  const bool reused = !ascUploadID.empty();
  if (!reused) {
    if (!force) {
      auto listed = api.ListBuildsWithIncluded(ctx, ascAppID);
      if (!listed.ok()) {
        log.add("warning", fmt::format("查询 App Store Connect 已有构建失败，跳过重复检查: {}", listed.error().message()));
      } else if (auto dup =
                     findDuplicateRemoteBuild(listed->Data, listed->Included, job.version, job.build, job.platform);
                 !dup.empty()) {
        // Listed without a build upload of it to compare with (sent by
        // another tool): whether it is this file cannot be told.
        if (valueOr(up.values, "keep") != "1") removeStored(up.path);
        log.add("error", fmt::format("构建版本已存在于 App Store Connect: version={} build={} (build_id={})",
                                     job.version, job.build, dup));
        return writeErrCodeWithLogs(
            rec, 409, "CONFLICT",
            fmt::format("App Store Connect 已存在构建版本 {} ({})，请递增构建号（CFBundleVersion）后重新打包，"
                        "或传入 ?force=1 强制上传",
                        job.version, job.build),
            log.lines);
      }
    }
    apple::ASC client = api;
    client.Logf = [&log](const std::string& line) { log.add("info", line); };
    (void)eng_.Store->View([&](const store::State& st) {
      auto setting = [&](std::string_view key) {
        auto it = st.Settings.Advanced.find(std::string(key));
        return intFromAny(it == st.Settings.Advanced.end() ? nullptr : &it->second);
      };
      int64_t c = setting(model::kAdvancedConcurrency), t = setting(model::kAdvancedChunkRetries);
      if (c > 0) client.UploadConcurrency = static_cast<int>(std::min<int64_t>(c, 1 << 16));
      if (t > 0) client.UploadRetries = static_cast<int>(std::min<int64_t>(t, 1 << 16));
      return base::Error();
    });
    // A reply lost on the way (the upload's creation, its file's
    // reservation or commit) is settled by looking again: the upload App
    // Store Connect took is the one made; one whose file never came is
    // deleted and the package sent once more.
    for (int attempt = 0;; attempt++) {
      state.update("upload", 0, up.size);
      auto uploaded = client.UploadIPA(ctx, ascAppID, job.version, job.build, job.platform, up.path,
                                       [&state](int64_t sent, int64_t total) { state.update("upload", sent, total); });
      if (uploaded.ok()) {
        ascUploadID = *uploaded;
        break;
      }
      log.add("error", fmt::format("App Store Connect 安装包上传失败: {}", uploaded.error().message()));
      if (attempt > 0 || !net::IsOutcomeUnknown(uploaded.error()) || ctx.Done())
        return appleFail("App Store Connect 上传失败：", uploaded.error());
      state.update("lookup", 0, 0);
      if (auto err = look()) return appleFail("App Store Connect 上传失败：", uploaded.error());
      if (!conflict.empty()) return refuse();
      if (!ascUploadID.empty()) break;
      log.add("info", "App Store Connect 未收到此次上传的文件，重新上传");
    }
    log.add("info", fmt::format("App Store Connect 上传成功: upload_id={}", ascUploadID));
  }

  model::FileRecord record = uploadRecord(job.id, up);
  std::optional<model::Build> placeholder;
  if (!reused) {
    model::Build b;
    b.ID = std::string(model::kPlaceholderBuildPrefix) + ascUploadID;
    b.AppID = appID;
    b.Version = job.version;
    b.BuildNumber = job.build;
    b.Platform = job.platform;
    b.ProcessingState = "PROCESSING";
    b.UploadedAt = base::Time::Now();
    placeholder = std::move(b);
  }
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    if (placeholder) st.Builds.insert(st.Builds.begin(), *placeholder);
    st.Files.insert(st.Files.begin(), record);
    return {};
  });
  if (err) return fail(500, "", err.message());
  eng_.syncCache.invalidate({"builds:" + appID, "builds:" + ascAppID, std::string("apps")});
  json::Value data =
      uploadReplyData(record, job.installURL, job.pkgBundle, job.pkgVersion, job.pkgBuild, ascUploadID, "", log.lines);
  // The build was there before this request: the caller says so instead
  // of reporting an upload.
  if (reused)
    if (json::Object* o = data.asObject()) (*o)["adopted"] = true;
  writeData(rec, 200, data);
}

}  // namespace vellumar::engine
