// `release`: walks the chosen steps one after another, keeps a checkpoint
// after every step so that an interrupted or failed run resumes where it
// stopped, and reports each step as a line and, with --json, as an event.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/stat.h"
#include "base/stop_wait.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/release.h"
#include "cli/release_plan.h"
#include "cli/selection.h"
#include "cli/store_util.h"
#include "crypto/crypto.h"
#include "json/writer.h"

namespace vellumar::cli {

VELLUMAR_JSON_DEFINE(releaseStepState)
VELLUMAR_JSON_DEFINE(releaseState)

namespace fs = std::filesystem;

std::string releaseNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = base::LocalOffset(t);
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

releaseState loadReleaseState(const std::string& path) {
  releaseState st;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return st;
  auto text = base::ReadFile(path);
  if (!text.ok()) return st;
  auto r = json::Unmarshal<releaseState>(*text);
  if (r.ok()) st = std::move(*r);
  return st;
}

base::Error saveReleaseState(const std::string& path, releaseState& st) {
  TRY(ensureParent(path));
  st.UpdatedAt = releaseNow();
  auto compact = json::Marshal(st);
  if (!compact.ok()) return compact.error();
  auto text = json::Indent(*compact, "  ");
  if (!text.ok()) return text.error();
  // Written beside the old one and renamed over it, so an interruption in
  // the middle of the write cannot leave a torn checkpoint behind.
  std::string tmp = path + ".tmp";
  TRY(writeFileMode(tmp, *text, 0644));
  if (int err = base::MoveReplace(tmp, path)) return base::OsError("rename", path, err);
  return {};
}

std::string releaseTarget(const ProjectConfig& cfg, const std::string& appID, const std::string& ipa,
                          const std::string& packageSHA256) {
  return cfg.BundleID + "|" + appID + "|" + cfg.Version + "|" + cfg.Build + "|" + ipa + "|" + packageSHA256;
}

namespace {
constexpr size_t kTargetParts = 6;
}  // namespace

bool sameReleaseTarget(const std::string& stored, const std::string& current) {
  if (stored == current) return true;
  auto a = base::Split(stored, "|");
  auto b = base::Split(current, "|");
  // A bundle ID or package path may not hold "|", but one that does must
  // not be mistaken for a match; a checkpoint of an older form, which knew
  // neither the build number nor the package's content, is no match either.
  if (a.size() != kTargetParts || b.size() != kTargetParts) return false;
  for (size_t i = 0; i < kTargetParts; ++i) {
    if (i == 1) continue;
    if (a[i] != b[i]) return false;
  }
  return a[1].empty() || b[1].empty();
}

std::string releaseTargetChange(const std::string& stored, const std::string& current) {
  if (sameReleaseTarget(stored, current)) return "";
  auto a = base::Split(stored, "|");
  auto b = base::Split(current, "|");
  if (a.size() != kTargetParts || b.size() != kTargetParts) return "断点来自较早的格式";
  static const char* names[kTargetParts] = {"Bundle ID", "App", "版本", "构建号", "安装包", ""};
  std::vector<std::string> parts;
  for (size_t i = 0; i < kTargetParts; ++i) {
    if (a[i] == b[i] || (i == 1 && (a[i].empty() || b[i].empty()))) continue;
    if (i == kTargetParts - 1) {
      parts.push_back("安装包内容已变化");
      continue;
    }
    parts.push_back(fmt::format("{} {} → {}", names[i], a[i].empty() ? "(空)" : a[i], b[i].empty() ? "(空)" : b[i]));
  }
  return base::Join(parts, "，");
}

std::string releasePackageDigest(const std::string& ipa, releaseState& state) {
  if (ipa.empty()) return "";
  struct stat st {};
  if (base::StatPath(ipa, st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t mtime = base::ModTimeNanos(st);
  if (!state.PackageSHA256.empty() && state.PackageSize == size && state.PackageMTime == mtime) {
    return state.PackageSHA256;
  }
  auto fd = openUserFile(ipa, UserFileRules{kMaxPackageBytes, false});
  if (!fd.ok()) return "";
  auto digest = crypto::DigestFile(crypto::Hash::SHA256, *fd, size);
  ::close(*fd);
  if (!digest.ok()) return "";
  state.PackageSHA256 = base::HexEncode(*digest);
  state.PackageSize = size;
  state.PackageMTime = mtime;
  return state.PackageSHA256;
}

namespace {
// Every name a pipeline may hold: the full pipeline's and their aliases.
const StringList& knownReleaseStepNames() {
  static const StringList names = [] {
    StringList n = allReleaseSteps();
    for (const char* s : {"doctor", "account", "team", "devices", "signing", "attach", "wait-build", "previews"})
      n.push_back(s);
    return n;
  }();
  return names;
}
}  // namespace

bool knownReleaseStep(std::string_view name) {
  for (const auto& s : knownReleaseStepNames())
    if (s == name) return true;
  return false;
}

void humanLine(const std::string& text) {
  if (opts.Quiet) return;
  if (opts.JSON) writeErr(text + "\n");
  else writeOut(text + "\n");
}

void writeEvent(json::Object ev) {
  if (!opts.JSON) return;
  auto text = json::Write(json::Value(std::move(ev)));
  if (text.ok()) writeOut(*text + "\n");
}

namespace {

json::Object stepEvent(const std::string& step, const std::string& status) {
  return json::Object{{"event", "step"}, {"step", step}, {"status", status}};
}

json::Value stateValue(const releaseState& st) {
  auto text = json::Marshal(st);
  if (!text.ok()) return json::Value();
  auto v = json::Parse(*text);
  return v.ok() ? *v : json::Value();
}

json::Value planValue(const std::vector<dryRunStepPlan>& plan) {
  if (plan.empty()) return json::Value();
  json::Array out;
  for (const auto& p : plan) out.emplace_back(json::Object{{"step", p.Step}, {"action", p.Action}, {"detail", p.Detail}});
  return json::Value(std::move(out));
}

}  // namespace

namespace {

// Turns SIGINT and SIGTERM into the end of the request in flight, so that
// the run records the step it was in and writes its result before it exits
// 130. Opened before the run makes any thread, which inherit the mask.
class releaseInterrupts {
 public:
  releaseInterrupts() {
    if (stop_.Open()) return;
    thread_ = std::thread([this] {
      stop_.Wait();
      if (!finished_.load()) interruptRequests();
    });
  }
  ~releaseInterrupts() {
    finished_ = true;
    stop_.Notify();
    if (thread_.joinable()) thread_.join();
  }
  releaseInterrupts(const releaseInterrupts&) = delete;
  releaseInterrupts& operator=(const releaseInterrupts&) = delete;

 private:
  base::StopWait stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

struct walkTally {
  int done = 0, cached = 0, skipped = 0;
};

// The last line of a run for people: what the walk did and the IDs the
// next job needs.
void summaryLine(const walkTally& t, const releaseState& st, const std::string& failedStep) {
  std::string ids;
  for (const auto& [name, value] : {std::pair{"app_id", &st.AppID}, {"version_id", &st.VersionID},
                                    {"build_id", &st.BuildID}, {"file_id", &st.FileID}}) {
    if (!value->empty()) ids += fmt::format(" {}={}", name, *value);
  }
  std::string counts = fmt::format("完成 {}，缓存 {}，跳过 {}，失败 {}", t.done, t.cached, t.skipped,
                                   failedStep.empty() ? 0 : 1);
  if (failedStep.empty()) humanLine(fmt::format("发布完成: {};{}", counts, ids));
  else humanLine(fmt::format("发布未完成: 失败于 {}；{};{}", failedStep, counts, ids));
}

}  // namespace

namespace {

constexpr auto kReleaseLockWaitDefault = std::chrono::seconds(10);

std::chrono::milliseconds releaseLockWait() {
  std::string v = base::getenvCompat("RELEASE_LOCK_WAIT");
  if (!v.empty())
    if (auto d = base::ParseDuration(v); d.ok() && *d >= base::Duration::zero())
      return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return kReleaseLockWaitDefault;
}

std::string hostName() {
#ifdef _WIN32
  const char* h = std::getenv("COMPUTERNAME");
  return h ? h : "";
#else
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
#endif
}

// The checkpoint's lock: one run of a folder at a time. The file beside the
// checkpoint names the run that holds it (process, host, start); the lock
// goes with the process, however it ends.
class releaseLock {
 public:
  releaseLock() = default;
  releaseLock(releaseLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  releaseLock& operator=(releaseLock&&) = delete;
  ~releaseLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits up to wait for the lock; a refusal naming its holder (exit 4)
  // when it stays taken.
  static base::Result<releaseLock> acquire(const std::string& path, std::chrono::milliseconds wait) {
    if (auto err = ensureParent(path)) return validationErr("无法写入发布断点 {}: {}（检查 output_dir）", path, err);
    int fd = base::OpenFile(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return validationErr("无法写入发布断点 {}: {}（检查 output_dir）", path, base::ErrnoText(errno));
    releaseLock lock;
    lock.fd_ = fd;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK)
        return validationErr("无法锁定发布断点 {}: {}", path, base::ErrnoText(errno));
      std::string holder = holderOf(path);
      if (std::chrono::steady_clock::now() >= deadline || requestsInterrupted()) {
        return withNextAction(
            ExitErrorf(4, fmt::format("同一目录的另一次发布正在进行（{}），发布断点 {} 被它占用，本次未执行任何步骤",
                                      holder, path)),
            "wait for the other release to finish, then re-run the command", true);
      }
      if (!told) {
        humanLine(fmt::format("等待同一目录的另一次发布结束（{}）…", holder));
        writeEvent(json::Object{{"event", "waiting"}, {"reason", "release_locked"}, {"holder", holder}});
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Named for a run that finds the folder taken.
    std::string me = fmt::format("pid {}，主机 {}，开始于 {}", ::getpid(), base::FirstNonEmpty({hostName(), "?"}),
                                 releaseNow());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, me.data(), me.size(), 0);
    return lock;
  }

 private:
  static std::string holderOf(const std::string& path) {
    auto text = base::ReadFile(path);
    std::string who = text.ok() ? base::TrimSpaceCopy(*text) : std::string();
    return who.empty() ? std::string("另一进程") : who;
  }
  int fd_ = -1;
};

// The checkpoint's IDs checked against the engine before the walk: one the
// engine does not know (a new engine home beside a restored checkpoint) is
// found again by the bundle ID, the version string or the build number and
// the run goes on; one that cannot be found again makes the checkpoint
// stale. Each ID found again is a line and an event.
base::Error refreshCheckpointIDs(const Client& c, const ProjectConfig& cfg, bool appGiven, bool versionGiven, std::string& appID, std::string& versionID,
                                 releaseState& state) {
  auto note = [&](const char* member, const std::string& was, const std::string& now) {
    std::string text = now.empty()
                           ? fmt::format("断点中的 {} {} 在引擎中不存在，已清除：后续步骤按构建号 {} 找到该构建",
                                         member, was, base::FirstNonEmpty({state.BuildNumber, cfg.Build, "?"}))
                           : fmt::format("断点中的 {} {} 在引擎中不存在，已按项目重新找到 {}", member, was, now);
    humanLine(text);
    writeEvent(json::Object{{"event", "checkpoint"}, {"member", member}, {"was", was}, {"now", now}});
  };
  auto stale = [&](const std::string& what) {
    return withNextAction(ExitErrorf(3, fmt::format("发布断点已过期：{}（断点 {}/release-state.json）", what,
                                                    cfg.OutputDir)),
                          "vellumar release --reset", false);
  };
  // Whether a listing that answered holds the id; one that did not answer
  // tells nothing, and the steps report what fails.
  auto listed = [&](const std::string& path, const std::string& id) -> base::Result<bool> {
    auto raw = c.Do("GET", path);
    if (!raw.ok()) return true;
    for (const auto& item : listOf(*raw))
      if (textOf(item, "id") == id) return true;
    return false;
  };
  if (!appGiven && !appID.empty()) {
    if (!TRY(listed("/api/account/apps", appID))) {
      auto found = resolveReleaseAppID(c, "", cfg);
      if (!found.ok() && !base::Is(found.error(), ErrReleaseNotFound)) return found.error();
      if (!found.ok()) return stale(fmt::format("App {} 不存在，按 Bundle ID {} 也未找到", appID, cfg.BundleID));
      note("app_id", appID, *found);
      appID = *found;
      state.AppID = *found;
    }
  }
  if (!versionGiven && !versionID.empty()) {
    // The app the version belongs to, found for the look-up alone when the
    // run has none yet.
    std::string app = appID;
    if (app.empty())
      if (auto found = resolveReleaseAppID(c, "", cfg); found.ok()) app = *found;
    if (!app.empty() && !TRY(listed(appRoute(app, "/versions"), versionID))) {
      auto found = resolveReleaseVersion(c, app, cfg);
      if (!found.ok() && !base::Is(found.error(), ErrReleaseNotFound)) return found.error();
      if (!found.ok())
        return stale(fmt::format("版本 {} 不存在，按版本号 {} 也未找到", versionID,
                                 base::FirstNonEmpty({cfg.Version, "(未配置)"})));
      note("version_id", versionID, *found);
      versionID = *found;
      state.VersionID = *found;
    }
  }
  if (!state.FileID.empty() && !TRY(listed("/api/files", state.FileID))) {
    // The build the package became is App Store Connect's and stays named
    // by its number: the later steps name it instead of the file.
    note("file_id", state.FileID, "");
    state.FileID.clear();
  }
  return {};
}

}  // namespace

base::Error runRelease(const Args& args, std::optional<releaseState>& stateSeen);

base::Error cmdRelease(const Args& args) {
  // A failure before the walk is told as a run's failure is: with --json,
  // the result event on standard output (the error object follows on
  // standard error), so a job reads one kind of document.
  std::optional<releaseState> stateSeen;
  base::Error err = runRelease(args, stateSeen);
  if (!err || !opts.JSON || isReported(err) || base::Is(err, ErrHelp)) return err;
  ErrorEnvelope env = BuildErrorEnvelope(err);
  json::Object result{{"event", "result"},
                      {"ok", false},
                      {"code", env.Detail.Code},
                      {"exit_code", env.Detail.ExitCode},
                      {"error", err.message()},
                      {"retryable", env.Detail.Retryable},
                      {"next_action", env.Detail.NextAction},
                      {"state", stateSeen ? stateValue(*stateSeen) : json::Value()}};
  writeEvent(std::move(result));
  return markReported(err);
}

// How a CI job runs the release: `help release` prints it after the flags.
std::string releaseCISetup() {
  return "在 CI 中发布（CI=true、没有终端、每个任务一台新机器）：\n"
         "  1. 启动引擎（实时模式）并等它就绪：\n"
         "       export VELLUMAR_HOME=\"$RUNNER_TEMP/vellumar\"\n"
         "       VELLUMAR_DEMO=0 vellumar web --no-open &\n"
         "       until curl -fs http://127.0.0.1:8480/api/health >/dev/null; do sleep 1; done\n"
         "  2. 密钥只放在环境变量（CI 的密文变量）里，无需 login：VELLUMAR_KEY_ID、VELLUMAR_ISSUER_ID，\n"
         "     加 VELLUMAR_P8（.p8 私钥文本）或 VELLUMAR_P8_PATH（.p8 文件路径）；或 VELLUMAR_API_KEY_FILE（AuthKey.json）。\n"
         "  3. vellumar doctor --for-release --json 先检查（只读），再 vellumar release --json：\n"
         "     标准输出每行一个 JSON 事件，最后一个 event:\"result\" 给出 ok、exit_code、retryable、next_action。\n"
         "  4. 把项目的 output_dir（默认 .vellumar，内含发布断点 release-state.json）放进 CI 缓存：\n"
         "     新机器上重跑从断点继续；App Store Connect 上已有结果的步骤只核对，报告 already in place，不再发送。\n"
         "  同一目录一次只跑一个发布：另一个在跑时等待 VELLUMAR_RELEASE_LOCK_WAIT（默认 10s），仍未结束则以退出码 4 结束并指明它。\n"
         "  环境变量：VELLUMAR_ENGINE（引擎地址，默认 http://127.0.0.1:8480）；\n"
         "    VELLUMAR_UPLOAD_MAX_MB（引擎的上传上限，MiB，默认 1024；在启动引擎的环境里设置）；\n"
         "    VELLUMAR_UPLOAD_IDLE_TIMEOUT（上传多久没有数据往来算停滞，默认 120s）。\n"
         "  退出码与可否重试：vellumar exit-codes。\n";
}

base::Error runRelease(const Args& args, std::optional<releaseState>& stateSeen) {
  FlagSet f("release");
  auto* ipaFlag = f.String("ipa", "", "IPA 路径");
  auto* appFlag = f.String("app", "", "App ID");
  auto* versionFlag = f.String("version-id", "", "版本 ID");
  auto* fromFlag = f.String("from", "", "从某一步开始重跑");
  auto* toFlag = f.String("to", "", "执行到指定步骤后结束");
  auto* onlyFlag = f.String("only", "", "仅执行指定步骤，逗号分隔");
  auto* skipFlag = f.String("skip", "", "跳过的步骤，逗号分隔");
  auto* noSubmit = f.Bool("no-submit", false, "跳过提审 submit 步骤");
  auto* allSteps = f.Bool("all-steps", false, "使用官方完整 19 步发布流水线");
  auto* resetFlag = f.Bool("reset", false, "清空断点状态后重跑");
  auto* restartFlag = f.Bool("restart", false, "清空断点状态后重跑（--reset 别名）");
  auto* dryRun = f.Bool("dry-run", false, "只演练不执行");
  f.Usage = [](FlagSet& fs) { fs.Output() += "Usage of release:\n" + fs.Defaults() + "\n" + releaseCISetup(); };
  if (auto pos = parse(f, args); !pos.ok()) return usageErr("{}", pos.error());

  auto [cfg, loadErr] = LoadProject(projectFile());
  if (loadErr) return validationErr("{}", loadErr.message());

  std::vector<std::string> steps = *allSteps ? allReleaseSteps() : cfg.Release.Steps;
  if (steps.empty()) steps = defaultReleaseSteps();
  // A misspelt step would otherwise fail only when its turn comes, after
  // the steps before it wrote to App Store Connect (the upload among them).
  if (!*dryRun) {
    StringList unknown;
    for (const auto& s : steps)
      if (!knownReleaseStep(s)) unknown.push_back(base::Quote(s));
    if (!unknown.empty()) {
      return validationErr("release.steps 含未知步骤 {}（步骤名区分大小写，可用: {}）", base::Join(unknown, ", "),
                           base::Join(knownReleaseStepNames(), ","));
    }
  }

  bool reset = *resetFlag || *restartFlag;
  std::string statePath = (fs::path(cfg.OutputDir) / "release-state.json").string();
  // One run of a folder at a time: a second one waits briefly for the
  // first, else stops naming it, before it reads or changes the checkpoint.
  // A dry run only reads it, unless it resets it.
  std::optional<releaseLock> lock;
  if (!*dryRun || reset)
    lock.emplace(TRY(releaseLock::acquire((fs::path(cfg.OutputDir) / "release.lock").string(), releaseLockWait())));
  if (reset) {
    std::error_code ec;
    fs::remove(statePath, ec);
  }
  releaseState state = loadReleaseState(statePath);
  if (state.StartedAt.empty()) state.StartedAt = releaseNow();
  struct seen {
    std::optional<releaseState>& out;
    releaseState& st;
    ~seen() { out = st; }
  } keepSeen{stateSeen, state};

  std::string ipa = !ipaFlag->empty() ? *ipaFlag : cfg.IPA;
  std::string appID = !appFlag->empty() ? *appFlag : !cfg.AppID.empty() ? cfg.AppID : state.AppID;

  std::string digest = releasePackageDigest(ipa, state);
  std::string target = releaseTarget(cfg, appID, ipa, digest);
  if (!state.Target.empty() && !sameReleaseTarget(state.Target, target)) {
    // Another build (or version, or package) is another release: nothing
    // the old checkpoint says was done holds for it.
    std::string change = releaseTargetChange(state.Target, target);
    humanLine(fmt::format("发布目标已变化（{}），开始新的发布", change));
    writeEvent(json::Object{{"event", "restart"}, {"reason", change}, {"previous_target", state.Target},
                            {"target", target}});
    releaseState fresh;
    fresh.StartedAt = releaseNow();
    fresh.PackageSHA256 = state.PackageSHA256;
    fresh.PackageSize = state.PackageSize;
    fresh.PackageMTime = state.PackageMTime;
    state = std::move(fresh);
  }
  state.Target = target;

  StringList only = splitList(*onlyFlag);
  StringList skip = splitList(*skipFlag);
  const StringList skipGiven = skip;
  if (*noSubmit || cfg.Release.Submit == false) skip.push_back("submit");

  std::string from = base::TrimSpaceCopy(*fromFlag);
  std::string to = base::TrimSpaceCopy(*toFlag);
  std::string joined = base::Join(steps, ",");
  if (!from.empty() && !contains(steps, from)) {
    return usageErr("--from 指定的步骤 {} 不在流程中（{}）", base::Quote(from), joined);
  }
  if (!to.empty() && !contains(steps, to)) {
    return usageErr("--to 指定的步骤 {} 不在流程中（{}）", base::Quote(to), joined);
  }
  // A misspelt name would otherwise run nothing (--only) or run the step it
  // meant to leave out (--skip), and either way report success.
  for (const auto& [flag, names] : {std::pair<const char*, const StringList*>{"--only", &only},
                                    std::pair<const char*, const StringList*>{"--skip", &skipGiven}}) {
    for (const auto& n : *names) {
      if (!contains(steps, n)) return usageErr("{} 指定的步骤 {} 不在流程中（{}）", flag, base::Quote(n), joined);
    }
  }

  bool forced = !from.empty() || reset || !only.empty();
  auto cachedDone = [&](const std::string& step) {
    auto it = state.Steps.find(step);
    return it != state.Steps.end() && it->second.Status == "done";
  };
  // The steps this run carries out (a dry run: plans), in walk order.
  std::vector<std::string> toRun;
  {
    bool started = from.empty();
    for (const auto& s : steps) {
      if (!started && s == from) started = true;
      if (!started) continue;
      if (!only.empty() && !contains(only, s)) continue;
      if (!contains(skip, s) && (!cachedDone(s) || forced)) toRun.push_back(s);
      if (!to.empty() && s == to) break;
    }
    if (contains(toRun, "upload") && ipa.empty() && !*dryRun)
      return validationErr("release 需要 --ipa 或在 vellumar.yaml 配置 ipa");
  }

  const bool appGiven = !appFlag->empty() || !cfg.AppID.empty();
  const bool versionGiven = !versionFlag->empty();
  std::string versionID = !versionFlag->empty() ? *versionFlag : state.VersionID;
  if (!appID.empty()) state.AppID = appID;
  // A run that cannot keep its checkpoint cannot resume: it is refused
  // before anything is sent, not found out after the upload.
  if (!*dryRun) {
    if (auto err = saveReleaseState(statePath, state)) {
      return validationErr("无法写入发布断点 {}: {}（检查 output_dir）", statePath, err.message());
    }
  }

  std::optional<releaseInterrupts> interrupts;
  if (!*dryRun) interrupts.emplace();
  Client client = newClient(opts.Engine, opts.Proxy);
  if (!*dryRun) TRY(applyGlobalSelection(client));

  DryRunContext dryCtx;
  if (*dryRun) dryCtx = gatherDryRunContext(client, cfg, steps, ipa, appID, versionID);
  if (!*dryRun && !toRun.empty()) {
    // A checkpoint restored beside a new engine names IDs it may not know.
    const std::string appBefore = appID;
    TRY(refreshCheckpointIDs(client, cfg, appGiven, versionGiven, appID, versionID, state));
    if (!appID.empty()) state.AppID = appID;
    // The app found again is the same release's: the next run must not
    // take it for another target.
    if (appID != appBefore) state.Target = releaseTarget(cfg, appID, ipa, digest);
    (void)saveReleaseState(statePath, state);
    // What would stop the release is found before its first write.
    if (std::any_of(toRun.begin(), toRun.end(), releaseStepWrites)) {
      TRY(releaseBlockerError(releaseBlockers(
          client, releaseGateInput{cfg, toRun, ipa, appID, versionID, state.BuildNumber, contains(toRun, "upload")})));
    }
  }
  std::vector<dryRunStepPlan> plan;
  bool blocked = false;
  walkTally tally;

  // The end of a run that failed at step: the step's record (when it ran),
  // its event, the result event and the error, reported once.
  auto failRun = [&](const std::string& step, const base::Error& stepErr, bool ran) -> base::Error {
    base::Error err = classifyRemote(stepErr);
    ErrorEnvelope env = BuildErrorEnvelope(err);
    if (ran) {
      state.Steps[step] = releaseStepState{"failed", stepErr.message(), releaseNow()};
      (void)saveReleaseState(statePath, state);
    }
    json::Object fields{{"code", env.Detail.Code},
                        {"exit_code", env.Detail.ExitCode},
                        {"error", stepErr.message()},
                        {"retryable", env.Detail.Retryable},
                        {"next_action", env.Detail.NextAction}};
    auto ev = stepEvent(step, "failed");
    for (const auto& [k, v] : fields) ev[k] = v;
    writeEvent(std::move(ev));
    json::Object result = fields;
    result["event"] = "result";
    result["ok"] = false;
    result["failed_step"] = step;
    result["state"] = stateValue(state);
    writeEvent(std::move(result));
    summaryLine(tally, state, step);
    // With --json the result event is the run's one outcome on standard
    // output; the error object goes to standard error.
    return opts.JSON ? markReported(err) : err;
  };

  ReleaseRun run{client, steps, cfg, ipa, appID, versionID, state};
  bool started = from.empty();
  for (const auto& step : steps) {
    if (!started && step == from) started = true;
    if (!started) continue;
    if (!only.empty() && !contains(only, step)) continue;
    if (requestsInterrupted()) return failRun(step, interruptedErr(), false);

    if (contains(skip, step)) {
      humanLine(fmt::format("跳过 {}", step));
      auto ev = stepEvent(step, "skipped");
      ev["action"] = "skip";
      writeEvent(std::move(ev));
      if (*dryRun) plan.push_back({step, "skip", "skipped by flag/config"});
      ++tally.skipped;
    } else if (cachedDone(step) && !forced) {
      const std::string& detail = state.Steps[step].Detail;
      humanLine(fmt::format("已完成 {}，跳过（--reset 可重跑）", step));
      auto ev = stepEvent(step, "cached");
      ev["action"] = "skip";
      ev["detail"] = detail;
      writeEvent(std::move(ev));
      if (*dryRun) plan.push_back({step, "skip", "already done (" + detail + ")"});
      ++tally.cached;
    } else if (*dryRun) {
      dryRunStepPlan p = planDryRunStep(dryCtx, step, steps, cfg, ipa, state);
      if (p.Action == "blocked") blocked = true;
      humanLine(fmt::format("[dry-run] {:<12} {:<8} {}", step, p.Action, p.Detail));
      auto ev = stepEvent(step, "dry-run");
      ev["action"] = p.Action;
      ev["detail"] = p.Detail;
      writeEvent(std::move(ev));
      plan.push_back(std::move(p));
    } else {
      humanLine(fmt::format("▶ {}", step));
      writeEvent(stepEvent(step, "started"));
      auto detail = runReleaseStep(run, step);
      if (!detail.ok()) {
        // A step cut off by a stop signal failed for that reason, whatever
        // the request it was in said.
        return failRun(step, requestsInterrupted() ? interruptedErr() : detail.error(), true);
      }
      if (!appID.empty()) state.AppID = appID;
      state.Steps[step] = releaseStepState{"done", *detail, releaseNow()};
      (void)saveReleaseState(statePath, state);
      humanLine(fmt::format("✓ {} {}", step, *detail));
      auto ev = stepEvent(step, "done");
      ev["detail"] = *detail;
      writeEvent(std::move(ev));
      ++tally.done;
    }
    if (!to.empty() && step == to) break;
  }

  json::Object result{{"event", "result"}, {"dry_run", *dryRun}, {"state", stateValue(state)}};
  if (*dryRun) {
    result["ok"] = !blocked;
    result["plan"] = planValue(plan);
  } else {
    result["ok"] = true;
  }
  writeEvent(std::move(result));
  if (!*dryRun) summaryLine(tally, state, "");
  // A plan that cannot be carried out is no success for the job that asked;
  // one made without the engine could not look at anything.
  if (*dryRun && !dryCtx.engineOK) return reportedErr(9, "引擎不可达: " + client.Base + "（演练未能查看任何内容）");
  if (*dryRun && blocked) {
    size_t n = std::count_if(plan.begin(), plan.end(), [](const dryRunStepPlan& p) { return p.Action == "blocked"; });
    return reportedErr(2, fmt::format("演练发现 {} 个步骤无法执行（blocked）", n));
  }
  return {};
}

}  // namespace vellumar::cli
