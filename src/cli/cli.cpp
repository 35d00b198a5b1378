#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <re2/re2.h>

#include "base/file.h"
#include "base/env.h"
#include "base/strings.h"
#include "cli/client.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/selection.h"

namespace vellumar::cli {

Options opts;

// Defined by the command files.
base::Error cmdSkill(const Args& args);
base::Error cmdWeb(const Args& args);

namespace {

const RE2& twoFactorPattern() {
  static const RE2 re("\\b(\\d{6})\\b", RE2::Quiet);
  return re;
}
// Compiled once at program start, as the sign-in commands expect it ready.
[[maybe_unused]] const RE2& twoFactorPatternAtStart = twoFactorPattern();

bool isValueFlag(std::string_view name) {
  static const std::vector<std::string_view> names = {
      "--engine", "-engine", "--account", "-account", "--fallback-account", "-fallback-account",
      "--team", "-team", "--project", "-project", "--config", "-config", "--proxy", "-proxy",
      "--password-env", "-password-env", "--api-key-file", "-api-key-file"};
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string envRaw(const char* name) { return base::Getenv(name).value_or(""); }

}  // namespace

std::optional<std::string> findTwoFactorCode(std::string_view text) {
  std::string code;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), twoFactorPattern(), &code)) return code;
  return std::nullopt;
}

base::Result<Args> parseGlobals(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--json" || a == "-json") opts.JSON = true;
  }
  Args kept;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if ((name == "--proxy" || name == "-proxy") && positional.size() >= 2 && positional[0] == "settings" &&
        positional[1] == "network") {
      kept.push_back(a);
      continue;
    }
    if (name == "--password-stdin" || name == "-password-stdin") {
      if (hasValue && (value == "false" || value == "0")) continue;
      opts.Password = TRY(readPasswordStdin());
      continue;
    }
    if (isValueFlag(name)) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return usageErr("参数 {} 缺少取值", a);
        value = args[++i];
      }
      std::string_view n = base::TrimLeft(name, "-");
      if (n == "engine") opts.Engine = value;
      else if (n == "account") opts.Account = value;
      else if (n == "fallback-account") opts.FallbackAccount = value;
      else if (n == "team") opts.Team = value;
      else if (n == "project") opts.Project = value;
      else if (n == "config") opts.Config = value;
      else if (n == "proxy") opts.Proxy = value;
      else if (n == "api-key-file") opts.APIPasswordFile = value;
      else if (n == "password-env") {
        auto v = base::Getenv(value);
        if (!v || v->empty()) return usageErr("环境变量 {} 为空", value);
        opts.Password = *v;
      }
      continue;
    }
    if (a == "-q" || a == "-quiet" || a == "--quiet") { opts.Quiet = true; continue; }
    if (a == "-v" || a == "-verbose" || a == "--verbose") { opts.Verbose = true; continue; }
    if (a == "-y" || a == "-yes" || a == "--yes") { opts.Yes = true; continue; }
    if (a == "-json" || a == "--json") { opts.JSON = true; continue; }
    if (a == "-V") { opts.ShowVersion = true; continue; }
    if ((a == "-version" || a == "--version") && positional.empty()) { opts.ShowVersion = true; continue; }
    kept.push_back(a);
    if ((a.empty() || a[0] != '-') && positional.size() < 3) positional.push_back(a);
  }
  return kept;
}

bool shouldApplyGlobalSelection(const std::string& cmd, const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (isHelpWord(a)) return false;
  }
  if (opts.Account.empty() && opts.Team.empty() && !hasEnvCredentials()) return false;
  static const std::vector<std::string_view> bound = {
      "app", "apps", "iap", "cert", "certs", "certificates", "push", "files", "asset", "build", "builds",
      "wait-build", "device", "devices", "bundle", "bundles", "bundle-ids", "review", "upload", "api-key",
      "apikey", "preview", "privacy", "pricing", "profile", "profiles", "provisioning", "signing", "inspect",
      "install", "metadata", "versions", "agreement", "agreements", "page-test", "screenshot", "testflight",
      "custom-page", "game-center", "preview-video", "preview-videos"};
  for (auto b : bound) {
    if (cmd == b) return true;
  }
  if (cmd == "version" && !args.empty() && (args[0].empty() || args[0][0] != '-')) return true;
  return false;
}

namespace {

base::Error cmdHelp(const Args&) {
  writeOut(commandOverview());
  return {};
}

// Commands of later parts join this table as they are built; a word that is
// not here is an unknown command.
const std::map<std::string, Handler>& commandTable() {
  static const std::map<std::string, Handler> table = {
      {"help", cmdHelp},
      {"-h", cmdHelp},
      {"--help", cmdHelp},
      {"exit-codes", cmdExitCodes},
      {"engine-version", cmdEngineVersion},
      {"skill", cmdSkill},
      {"web", cmdWeb},
  };
  return table;
}

}  // namespace

const Handler* findCommand(const std::string& cmd) {
  const auto& t = commandTable();
  auto it = t.find(cmd);
  return it == t.end() ? nullptr : &it->second;
}

base::Error dispatch(const std::string& cmd, const Args& args, const base::Error& projectErr) {
  if (cmd == "version" && (args.empty() || base::HasPrefix(args[0], "-"))) return cmdCLIVersion(args);
  if (cmd != "version") {
    if (const Handler* h = findCommand(cmd)) return (*h)(args);
  }
  if (projectErr && !opts.Quiet) writeErr("warning: " + projectErr.message() + "\n");
  return usageErr("未知命令 {}；运行 `vellumar help` 查看全部可用命令", base::Quote(cmd));
}

base::Error Run(const Args& args) {
  opts = Options{};
  Args rest = TRY(parseGlobals(args));
  auto [project, projectErr] = LoadProject(projectFile());
  if (opts.Engine.empty()) opts.Engine = project.Engine;
  if (opts.Account.empty()) {
    opts.Account = base::FirstNonEmpty({project.Account, envRaw("VELLUMAR_ACCOUNT"), envRaw("VELLUMAR_APPLE_ID"),
                                        envRaw("BRINDLECART_ACCOUNT"), envRaw("BRINDLECART_APPLE_ID")});
  }
  if (opts.FallbackAccount.empty()) {
    opts.FallbackAccount = base::FirstNonEmpty(
        {project.FallbackAccount, envRaw("VELLUMAR_FALLBACK_ACCOUNT"), envRaw("BRINDLECART_FALLBACK_ACCOUNT")});
  }
  if (opts.Team.empty()) {
    opts.Team = base::FirstNonEmpty({project.Team, envRaw("VELLUMAR_TEAM"), envRaw("BRINDLECART_TEAM")});
  }
  if (opts.Password.empty()) opts.Password = base::getenvCompatUntrimmed("PASSWORD");
  if (opts.APIPasswordFile.empty()) opts.APIPasswordFile = base::getenvCompatUntrimmed("API_KEY_FILE");

  if (opts.ShowVersion) return cmdCLIVersion(rest);
  if (rest.empty()) {
    writeOut(commandOverview());
    return {};
  }
  std::string cmd = rest.front();
  Args cmdArgs(rest.begin() + 1, rest.end());
  // Selection runs only in front of a command that exists: an unknown word
  // must not change the engine's active account.
  bool known = cmd == "version" ? (cmdArgs.empty() || base::HasPrefix(cmdArgs[0], "-") ? true : false)
                                : findCommand(cmd) != nullptr;
  if (known && shouldApplyGlobalSelection(cmd, cmdArgs)) {
    Client c = newClient(opts.Engine, opts.Proxy);
    TRY(applyGlobalSelection(c));
  }
  auto err = dispatch(cmd, cmdArgs, projectErr);
  if (base::Is(err, ErrHelp)) return {};
  return err;
}

int mainArgs(const Args& argv) {
  if (argv.size() <= 1) {
    writeErr("usage: vellumar <command> [flags]\n");
    return 2;
  }
  auto err = Run(Args(argv.begin() + 1, argv.end()));
  if (base::Is(err, ErrHelp)) err = {};
  // Output that never arrived (a full disk, a closed pipe) fails the
  // command even when the command itself succeeded.
  base::Error lost = stdoutWriteError();
  if (!err) err = lost;
  if (!err) return 0;
  EmitError(err);
  // The JSON form goes to standard output, which no longer takes anything.
  if (lost && opts.JSON) writeErr("error: " + err.message() + "\n");
  return ExitCode(err);
}

int main(int argc, char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i]);
  return mainArgs(a);
}

// --- output helpers ------------------------------------------------------------

void printJSONText(base::Result<std::string> compact) {
  if (!compact.ok()) { writeOut("\n"); return; }
  auto indented = json::Indent(*compact, "  ");
  writeOut((indented.ok() ? *indented : std::string()) + "\n");
}

base::Error printData(const std::string& raw) {
  if (opts.Quiet && !opts.JSON) return {};
  json::Value v;
  TRY(decodeData(raw, v));
  printJSONText(json::Write(v));
  return {};
}

std::string plainText(const json::Value* v) {
  if (!v || v->isNull()) return "<nil>";
  if (auto s = v->asString()) return *s;
  if (auto b = v->asBool()) return *b ? "true" : "false";
  auto w = json::Write(*v);
  return w.ok() ? *w : std::string();
}

// --- terminal and file helpers -------------------------------------------------

bool isTTY(int fd) {
  if (fd == STDIN_FILENO) return stdinIsTTY();
  return ::isatty(fd) == 1;
}

base::Result<std::string> readPasswordStdin() {
  auto r = readStdinAll(65536);
  if (!r.ok()) return usageErr("读取 --password-stdin 失败: {}", r.error());
  std::string s = *r;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  if (s.empty()) return usageErr("--password-stdin 输入为空");
  return s;
}

base::Error ensureParent(const std::string& path) {
  std::string dir = base::DirName(path);
  if (dir == ".") return {};
  return base::MkdirAll(dir, 0755);
}

base::Error writeFileMode(const std::string& path, std::string_view data, unsigned mode) {
  return base::WriteFile(path, data, static_cast<mode_t>(mode));
}

namespace {
std::string firstWord(const std::string& line) {
  auto f = base::Fields(line);
  return f.empty() ? std::string() : f[0];
}
}  // namespace

std::string prompt(const std::string& label) {
  writeErr(label);
  auto line = readStdinLine();
  if (!line.ok()) return "";
  return std::string(base::TrimSpace(firstWord(*line)));
}

base::Error confirmDestructive(const std::string& action) {
  if (opts.Yes) return {};
  if (!isTTY(STDIN_FILENO)) return validationErr("非交互环境执行「{}」必须显式传入 --yes", action);
  writeErr(fmt::format("即将{}，确认继续？[y/N] ", action));
  auto line = readStdinLine();
  std::string ans = line.ok() ? base::ToLower(base::TrimSpace(firstWord(*line))) : std::string();
  if (ans == "y" || ans == "yes") return {};
  return ExitErrorf(130, "操作已取消");
}

std::optional<base::Time> parseTimeFlex(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (auto r = base::Time::Parse(t); r.ok()) return *r;
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  bool date = t.size() >= 10 && num(0, 4, y) && t[4] == '-' && num(5, 2, mo) && t[7] == '-' && num(8, 2, d);
  if (!date || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  if (t.size() == 10) return base::Time::Date(y, mo, d, 0, 0, 0);
  if (t.size() == 19 && t[10] == ' ' && num(11, 2, h) && t[13] == ':' && num(14, 2, mi) && t[16] == ':' &&
      num(17, 2, s) && h < 24 && mi < 60 && s < 60) {
    return base::Time::Date(y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

// --- version commands ----------------------------------------------------------

base::Error cmdCLIVersion(const Args& args) {
  FlagSet fs("version");
  std::string* engine = fs.String("engine", "", "engine base URL");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  json::Object result;
  result["cli_version"] = kCLIVersion;
  result["engine_reachable"] = false;
  Client c = newClient(*engine, opts.Proxy);
  c.HTTP = c.HTTP.WithTimeout(std::chrono::milliseconds(800));
  auto raw = c.Do("GET", "/api/vellumar/version");
  if (raw.ok()) {
    json::Value v;
    (void)decodeData(*raw, v);
    result["engine"] = v;
    result["engine_reachable"] = true;
  }
  if (opts.JSON) {
    printJSON(json::Value(result));
    return {};
  }
  if (!opts.Quiet) {
    auto it = result.find("engine");
    if (it != result.end() && it->second.isObject()) {
      writeOut(fmt::format("cli: {} (engine: {}, mode: {})\n", kCLIVersion, plainText(it->second.find("version")),
                           plainText(it->second.find("mode"))));
    } else {
      writeOut(fmt::format("cli: {} (engine offline)\n", kCLIVersion));
    }
  }
  return {};
}

base::Error cmdEngineVersion(const Args& args) {
  FlagSet fs("engine-version");
  std::string* engine = fs.String("engine", "", "engine base URL");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  Client c = newClient(*engine, opts.Proxy);
  auto raw = c.Do("GET", "/api/vellumar/version");
  if (!raw.ok()) return classifyRemote(raw.error());
  return printData(*raw);
}

// --- overview ------------------------------------------------------------------

std::string commandOverview() {
  struct Row {
    const char* cmd;
    const char* text;
  };
  struct Group {
    const char* title;
    std::vector<Row> rows;
  };
  static const std::vector<Group> groups = {
      {"项目与诊断",
       {{"init", "生成 vellumar.yaml 项目配置（可用 --bundle-id 预填）"},
        {"doctor", "检查引擎连通性与账号状态；--for-release 执行完整发布前检查"},
        {"exit-codes", "查看标准退出码（0..15, 130）"},
        {"version", "离线显示 CLI 与引擎版本；子命令 list|get|create|update|localizations|submit|publish|cancel-review|attach"}}},
      {"账号与协议",
       {{"login", "登录：--mode app|web|apikey|free，--2fa-code/--2fa-from-file，--password-env/--password-stdin/--api-key-file"},
        {"logout", "退出当前账号；--all 移除全部账号"},
        {"whoami", "显示当前账号与团队"},
        {"account", "show|list|activate|fallback|remove（含绑定备用账号）"},
        {"team", "list|activate"},
        {"api-key", "管理 App Store Connect API Key：list|create|import|export|revoke"},
        {"agreement", "开发者协议：list|accept"}}},
      {"证书与描述文件",
       {{"cert", "证书：list|create|download|revoke"},
        {"profile", "描述文件：list|create|download|delete|clean|ensure"},
        {"device", "设备：list|add|import|delete|usb"},
        {"bundle", "Bundle ID：list|create|delete"}}},
      {"应用、构建与发布",
       {{"app", "应用：list|get|create|update|info|ratings"},
        {"build", "构建：list|get|upload|wait|compliance|info"},
        {"wait-build", "等待 App Store Connect 构建处理完成（build wait 的别名）"},
        {"upload <file>", "上传 IPA、证书或描述文件（--inspect、--wait）"},
        {"install <file_id>", "局域网 OTA 安装链接（--preflight、--usb --udid）"},
        {"signing", "获取证书与描述文件并写出 manifest.json"},
        {"release", "可续跑的 19 步发布流水线（--to/--only/--no-submit/--all-steps/--restart）"}}},
      {"元数据与素材",
       {{"metadata", "元数据：export|import|translate|validate"},
        {"screenshot", "截图：list|upload|copy|reorder|delete"},
        {"preview", "下载全部截图到本地预览目录"},
        {"preview-video", "App 预览视频：list|upload|delete|reorder"},
        {"asset", "素材：icon|specs|upload|place|list|copy|delete|library|add|remove"},
        {"custom-page", "自定义产品页与素材投放：list|create|update|delete|versions|localization|place"},
        {"page-test", "产品页优化测试：check|list|create|update|delete|start|stop|treatments"}}},
      {"商店配置",
       {{"review", "审核：readiness|info|attachment|submit|publish|cancel"},
        {"testflight", "TestFlight：groups|create-group|delete-group|testers|add-tester|remove-tester|whats-new|beta-notes|beta-submit|distribute|submit"},
        {"iap", "App 内购买：list|create|update|delete|localization|price|screenshot|subscription-group"},
        {"pricing", "价格与销售范围：show|points|territories|set|availability"},
        {"privacy", "隐私声明：show|catalog|set|publish|unpublish"},
        {"game-center", "Game Center：show|enable|update|achievements|leaderboards|localize"}}},
      {"工具与服务",
       {{"skill", "生成 AI Agent 技能文件（--format claude|agents [--install user|project|none]）"},
        {"web", "启动本地 Web 控制台（--listen/--addr/--log-level）"},
        {"files|inspect", "本地缓存文件与 IPA/.p12/.mobileprovision 解析"},
        {"push|settings|udid", "推送测试、网络代理与高级设置、UDID 采集会话"}}},
  };
  std::string out = "Vellumar 韦拉姆命令行 (vellumar)\n\n用法: vellumar <命令> [参数] [全局参数]\n\n";
  for (const auto& g : groups) {
    out += std::string(g.title) + "\n";
    for (const auto& r : g.rows) {
      std::string c = r.cmd;
      if (c.size() < 19) c += std::string(19 - c.size(), ' ');
      else c += " ";
      out += "  " + c + r.text + "\n";
    }
    out += "\n";
  }
  out += "兼容别名: certs/profiles/devices/bundles/apps/versions/apikey/agreements/builds\n";
  out += "全局参数: --engine --account --fallback-account --team --project --config --proxy --json --quiet "
         "--verbose --yes\n";
  out += "           --password-env --password-stdin --api-key-file --version\n";
  return out;
}

}  // namespace vellumar::cli
