// A package's upload to App Store Connect, run as an engine task: a build
// of gigabytes takes as long as the link needs, and a client that gives up
// (a CI job killed, a laptop closed) must not leave the build half-sent and
// never committed. The task uploads, commits and stores the record whatever
// the client does; the request only waits for it, and on request reports
// its progress while it waits, so a client can follow an upload of any
// length without an overall time limit.
#include "engine/delivery/files.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "json/writer.h"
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

// The upload ID of a build this engine already sent to App Store Connect
// and still lists as being processed: the same build of the same app,
// version and platform needs no second upload.
std::string uploadedBefore(const store::State& st, const std::string& appID, const std::string& ascAppID,
                           const std::string& version, const std::string& build, const std::string& platform) {
  const std::string_view prefix = model::kPlaceholderBuildPrefix;
  for (const auto& b : st.Builds) {
    if (!base::HasPrefix(b.ID, prefix)) continue;
    if (b.AppID != appID && b.AppID != ascAppID) continue;
    if (b.Version != version || b.BuildNumber != build) continue;
    if (apple::NormalizeBuildPlatform(b.Platform) != platform) continue;
    return b.ID.substr(prefix.size());
  }
  return "";
}

}  // namespace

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
  // and then takes its upload instead of sending the package twice.
  state.update("queued", 0, 0);
  auto held = eng_.writeLocks.acquire(
      ctx, fmt::format("asc_build_upload:{}:{}:{}:{}", ascAppID, job.version, job.build, job.platform));
  if (!held.ok()) return fail(503, "", "引擎正在停止，上传未开始");
  const bool force = valueOr(up.values, "force") == "1";

  std::string ascUploadID;
  if (!force) {
    (void)eng_.Store->View([&](const store::State& st) {
      ascUploadID = uploadedBefore(st, appID, ascAppID, job.version, job.build, job.platform);
      return base::Error();
    });
    if (!ascUploadID.empty())
      log.add("info", fmt::format("该构建已由此前的上传提交到 App Store Connect (upload_id={})，不再重复上传", ascUploadID));
  }
  const bool reused = !ascUploadID.empty();
  if (!reused) {
    if (!force) {
      auto listed = api.ListBuildsWithIncluded(ctx, ascAppID);
      if (!listed.ok()) {
        log.add("warn", fmt::format("上传前查重构建列表失败（将继续尝试上传）: {}", listed.error().message()));
      } else if (auto dup =
                     findDuplicateRemoteBuild(listed->Data, listed->Included, job.version, job.build, job.platform);
                 !dup.empty()) {
        if (valueOr(up.values, "keep") != "1") removeStored(up.path);
        log.add("error", fmt::format("构建版本已存在于 App Store Connect: version={} build={} (build_id={})",
                                     job.version, job.build, dup));
        return writeErrCodeWithLogs(
            rec, 409, "CONFLICT",
            fmt::format("App Store Connect 已存在构建版本 {} ({})，请递增构建号或传入 ?force=1 强制上传", job.version,
                        job.build),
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
    state.update("upload", 0, up.size);
    auto uploaded = client.UploadIPA(ctx, ascAppID, job.version, job.build, job.platform, up.path,
                                     [&state](int64_t sent, int64_t total) { state.update("upload", sent, total); });
    if (!uploaded.ok()) {
      log.add("error", fmt::format("App Store Connect 安装包上传失败: {}", uploaded.error().message()));
      return appleFail("App Store Connect 上传失败：", uploaded.error());
    }
    ascUploadID = *uploaded;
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
  writeData(rec, 200,
            uploadReplyData(record, job.installURL, job.pkgBundle, job.pkgVersion, job.pkgBuild, ascUploadID, "",
                            log.lines));
}

}  // namespace vellumar::engine
