// `release`: walks the chosen steps one after another, keeps a checkpoint
// after every step so that an interrupted or failed run resumes where it
// stopped, and reports each step as a line and, with --json, as an event.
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

base::Error cmdRelease(const Args& args) {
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
  if (reset) {
    std::error_code ec;
    fs::remove(statePath, ec);
  }
  releaseState state = loadReleaseState(statePath);
  if (state.StartedAt.empty()) state.StartedAt = releaseNow();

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
  {
    bool started = from.empty();
    bool needed = false;
    for (const auto& s : steps) {
      if (!started && s == from) started = true;
      if (!started) continue;
      if (s == "upload" && !contains(skip, "upload") && (only.empty() || contains(only, "upload")) &&
          (!cachedDone("upload") || forced)) {
        needed = true;
      }
      if (!to.empty() && s == to) break;
    }
    if (needed && ipa.empty() && !*dryRun) return validationErr("release 需要 --ipa 或在 vellumar.yaml 配置 ipa");
  }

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
  // A plan that cannot be carried out is no success for the job that asked.
  if (*dryRun && blocked) {
    size_t n = std::count_if(plan.begin(), plan.end(), [](const dryRunStepPlan& p) { return p.Action == "blocked"; });
    return reportedErr(2, fmt::format("演练发现 {} 个步骤无法执行（blocked）", n));
  }
  return {};
}

}  // namespace vellumar::cli
