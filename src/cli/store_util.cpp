#include "cli/store_util.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/cli.h"
#include "cli/io.h"
#include "cli/options.h"
#include "json/writer.h"

namespace vellumar::cli {

std::string textOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? *m->asString() : std::string();
}

json::Array listOf(const std::string& raw) {
  auto v = dataValue(raw);
  if (!v.ok() || !v->isArray()) return {};
  return *v->asArray();
}

std::string firstID(const std::string& raw) {
  json::Array items = listOf(raw);
  return items.empty() ? std::string() : textOf(items.front(), "id");
}

void putGiven(json::Object& body, const FlagSet& fs, const std::string& flag, const std::string& key,
              json::Value value) {
  if (fs.IsSet(flag)) body[key] = std::move(value);
}

std::string seg(std::string_view s) { return base::PathEscape(s); }

std::string joinRoute(std::string_view prefix, std::initializer_list<std::string_view> segments) {
  std::string out(prefix);
  for (auto s : segments) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += base::PathEscape(s);
  }
  return out;
}

void printValue(const json::Value& v) { printJSONText(json::Write(v)); }

std::string orderedJSON(const Members& members) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
  return out;
}

void printMembers(const Members& members) { printJSONText(orderedJSON(members)); }

void printMemberList(const std::vector<Members>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + orderedJSON(list[i]);
  printJSONText(out + "]");
}

namespace {

const WaitClock& systemClock() {
  // The pause ends at once when the run is told to stop.
  static const WaitClock c{[] { return std::chrono::steady_clock::now(); },
                           [](base::Duration d) { (void)requestContext().Sleep(d); }};
  return c;
}
const WaitClock* waitClock = nullptr;

// The state of a build record: processing_state, else state, trimmed and in
// capitals; only text members count.
std::string buildState(const json::Value& b) {
  return base::ToUpper(base::TrimSpace(base::FirstNonEmpty({textOf(b, "processing_state"), textOf(b, "state")})));
}

// The build a wait is after: by ID, or by build number within the version.
bool buildMatches(const json::Value& b, const std::string& ref, const std::string& version) {
  const std::string id = textOf(b, "id");
  if (isUploadPlaceholder(id)) return false;
  if (ref.empty() || id == ref) return true;
  if (textOf(b, "build_number") != ref) return false;
  const std::string v = textOf(b, "version");
  return version.empty() || v.empty() || v == version;
}

}  // namespace

WaitProgressFn waitProgressPrinter(std::string what, bool toStdout) {
  const WaitClock& clock = waitClock ? *waitClock : systemClock();
  bool terminal = isTTY(STDERR_FILENO);
  auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [what = std::move(what), toStdout, terminal, last, &clock](const WaitProgress& p) {
    auto now = clock.now();
    if (!terminal && !p.last && *last && now - **last < std::chrono::seconds(30)) return;
    *last = now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.elapsed);
    std::string state = p.state.empty() ? "NOT_LISTED" : p.state;
    if (opts.JSON) {
      Members ev{{"elapsed_seconds", json::Value(static_cast<int64_t>(secs.count()))},
                 {"event", json::Value("progress")},
                 {"polls", json::Value(static_cast<int64_t>(p.polls))},
                 {"state", json::Value(state)},
                 {"step", json::Value(what)}};
      std::string line = orderedJSON(ev) + "\n";
      if (toStdout) writeOut(line);
      else writeErr(line);
      return;
    }
    writeErr(fmt::format("… {} 等待构建处理: 已等待 {}，状态 {}\n", what, base::FormatDuration(secs), state));
  };
}

void setWaitClock(const WaitClock* clock) { waitClock = clock; }

namespace {

// Lines come at every change of stage and otherwise at this distance at
// least: with a heartbeat at most every 10 s, a CI log sees one at least
// every 30 s.
constexpr auto kUploadProgressEvery = std::chrono::seconds(20);

const WaitClock& currentClock() { return waitClock ? *waitClock : systemClock(); }

std::string stageText(const std::string& stage) {
  if (stage == "send") return "发送到引擎";
  if (stage == "upload") return "上传到 App Store Connect";
  if (stage == "queued") return "等待同一构建的另一上传";
  if (stage == "lookup") return "核对 App Store Connect 已有的构建上传";
  return "准备上传到 App Store Connect";
}

}  // namespace

UploadProgressPrinter::UploadProgressPrinter(std::string what, bool toStdout)
    : what_(std::move(what)), toStdout_(toStdout), started_(currentClock().now()) {}

void UploadProgressPrinter::attach(Client& c) {
  c.OnUploadProgress = [this](int64_t s, int64_t t) { sent(s, t); };
  c.OnUploadEvent = [this](const json::Value& ev) { event(ev); };
}

void UploadProgressPrinter::sent(int64_t s, int64_t total) { show("send", s, total, false); }

void UploadProgressPrinter::event(const json::Value& ev) {
  std::string kind = textOf(ev, "event");
  if (kind == "package") {
    package_ = ev;
    return;
  }
  if (kind != "progress" && kind != "heartbeat") return;
  std::string stage = base::FirstNonEmpty({textOf(ev, "stage"), "lookup"});
  auto num = [&](std::string_view k) {
    const json::Value* m = ev.find(k);
    return m && m->isNumber() ? static_cast<int64_t>(m->numberOr(0)) : int64_t{0};
  };
  show(stage, num("sent"), num("total"), false);
}

void UploadProgressPrinter::show(const std::string& stage, int64_t s, int64_t total, bool force) {
  auto now = currentClock().now();
  bool changed = stage != stage_;
  if (!force && !changed && last_ && now - *last_ < kUploadProgressEvery) return;
  last_ = now;
  stage_ = stage;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
  int pct = total > 0 ? static_cast<int>(std::min<int64_t>(s, total) * 100 / total) : 0;
  if (opts.JSON) {
    Members ev{{"elapsed_seconds", json::Value(static_cast<int64_t>(secs.count()))},
               {"event", json::Value("progress")},
               {"stage", json::Value(stage)},
               {"step", json::Value(what_)}};
    if (total > 0) {
      ev.push_back({"sent", json::Value(s)});
      ev.push_back({"total", json::Value(total)});
    }
    std::string line = orderedJSON(ev) + "\n";
    if (toStdout_) writeOut(line);
    else writeErr(line);
    return;
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  std::string amount = total > 0 ? fmt::format(" {}% ({:.1f} / {:.1f} MiB)", pct, static_cast<double>(s) / kMiB,
                                               static_cast<double>(total) / kMiB)
                                 : std::string();
  writeErr(fmt::format("… {} {}{}，已用 {}\n", what_, stageText(stage), amount, base::FormatDuration(secs)));
}

base::Result<json::Value> waitBuildProcessed(const Client& c, const std::string& appID, const std::string& ref,
                                             base::Duration timeout, base::Duration interval,
                                             const std::string& version, const WaitProgressFn& progress) {
  const WaitClock& clock = waitClock ? *waitClock : systemClock();
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(900);
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(2);
  const auto started = clock.now();
  const auto deadline = started + timeout;
  WaitProgress seen;
  auto report = [&](bool last) {
    seen.polls++;
    seen.elapsed = clock.now() - started;
    seen.last = last;
    if (progress) progress(seen);
  };
  const std::string route = "/api/account/apps/" + seg(appID) + "/builds";
  const base::Duration cap = std::max<base::Duration>(interval, std::chrono::seconds(30));
  base::Duration pause = interval;
  int failures = 0;
  bool refresh = false;
  for (;;) {
    auto raw = c.Do("GET", refresh ? route + "?refresh=1" : route);
    if (!raw.ok()) {
      if (requestsInterrupted()) return raw.error();
      if (++failures >= 4) return raw.error();
    } else {
      json::Value data = TRY(dataValue(*raw));
      if (!data.isArray() && !data.isNull()) return base::Error::New("构建列表格式错误: data is not a list");
      if (const json::Array* builds = data.asArray()) {
        for (const auto& b : *builds) {
          if (!b.isObject()) return base::Error::New("构建列表格式错误: element is not an object");
        }
        const json::Value* chosen = nullptr;
        for (const auto& b : *builds) {
          if (buildMatches(b, ref, version)) {
            chosen = &b;
            break;
          }
        }
        std::string state = chosen ? buildState(*chosen) : "";
        if (chosen) seen.state = state.empty() ? "PROCESSING" : state;
        bool ready = state == "READY" || state == "VALID" || state == "ACTIVE" || state == "PROCESSED";
        bool failed = state == "FAILED" || state == "EXPIRED" || state == "INVALID";
        if (ready || failed) {
          report(true);
          if (ready) return *chosen;
          // App Store Connect refused the build itself: no flag can mend
          // that, a new build can.
          std::string number = base::FirstNonEmpty({textOf(*chosen, "build_number"), ref});
          return withNextAction(
              ExitErrorf(2, fmt::format("构建处理失败 ({})：App Store Connect 未能处理构建 {}{}", state, number,
                                        version.empty() ? std::string() : "（版本 " + version + "）")),
              "read App Store Connect's message about build " + number +
                  " (its e-mail, or the build's page), fix the package, raise the build number and upload again",
              false);
        }
      }
      failures = 0;
    }
    report(false);
    if (clock.now() > deadline) {
      return ExitErrorf(14, fmt::format("等待构建处理超时 ({})", base::FormatDuration(timeout)));
    }
    clock.sleep(pause);
    refresh = true;
    pause = std::min<base::Duration>(pause + pause / 2, cap);
  }
}

base::Result<std::string> resolveAppIDByBundle(const Client& c, const std::string& bundleID) {
  auto raw = c.Do("GET", "/api/account/apps");
  if (!raw.ok()) return raw.error();
  json::Value data = TRY(dataValue(*raw));
  if (const json::Array* apps = data.asArray()) {
    for (const auto& a : *apps) {
      if (bundleID.empty() || textOf(a, "bundle_id") == bundleID) {
        if (!textOf(a, "id").empty() || bundleID.empty()) return textOf(a, "id");
      }
    }
  }
  return base::Error::New(fmt::format("未找到 Bundle ID 为 {} 的 App", bundleID));
}

}  // namespace vellumar::cli
