// The command table and the helpers the command handlers share.
#include "cli/commands.h"
#include "cli/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

namespace {

// `help` alone lists the commands; `help <command>` is that command's own
// help (its flags, and for the release how to run it in CI).
base::Error cmdHelp(const Args& args) {
  // The empty test comes first because it guards the args[0] reads here and below.
  if (args.empty() || isHelpWord(args[0])) {
    writeOut(commandOverview());
    return {};
  }
  const Command* c = findCommandRow(args[0]);
  // The null test short-circuits before c->word is read. Comparing the row's own word, not the
  // typed one, also rejects "-h" and "--help", which resolve to the same row, so this function is
  // never dispatched to itself.
  if (!c || c->word == "help") return usageErr("未知命令 {}；运行 `vellumar help` 查看全部可用命令", base::Quote(args[0]));
  // Further words are kept and "--help" goes last, so `help cert list` calls the cert handler with
  // {"list", "--help"}. A handler that picks its sub-command from args[0], as runSubcommand does,
  // still finds the word in front.
  Args rest(args.begin() + 1, args.end());
  rest.push_back("--help");
  return c->handler(rest);
}

}  // namespace

// Commands of later parts join this table as they are built: a word that
// is not here is an unknown command, and the overview lists only what is
// here. `version` is dispatched by Run itself (its bare form is the CLI
// version, its sub-commands a command of their own).
const std::vector<Command>& commandTable() {
  // Built once on the first call and never resized, so the row pointers that findCommandRow hands
  // out stay valid. Row order is also the print order inside each overview group. The group text
  // must equal an entry of the groups list in commandOverview exactly, or the row is not listed.
  // An empty group hides a row on purpose: `inspect` can be run, but is shown only through the
  // "files|inspect" label of the files row.
  static const std::vector<Command> table = {
      {"help", {"-h", "--help"}, "", "", "", cmdHelp, {}},
      {"init", {}, "项目与诊断", "", "生成 vellumar.yaml 项目文件（--bundle-id 可选预填，--from-app 从线上 App 导出）",
       cmdInit, {}},
      {"doctor", {}, "项目与诊断", "", "连通性检查；--for-release 执行发布前全项预检", cmdDoctor, {}},
      {"exit-codes", {}, "项目与诊断", "", "查看标准退出码（0..15, 130）", cmdExitCodes, {}},
      {"version", {}, "项目与诊断", "",
       "离线显示 CLI 与引擎版本；子命令 list|get|create|update|localizations|submit|publish|cancel-review|attach",
       cmdCLIVersion, {}},
      {"engine-version", {}, "", "", "", cmdEngineVersion, {}},
      {"login", {}, "账号与协议", "",
       "登录：--mode app|web|apikey|free，--2fa-code/--2fa-from-file，--password-env/--password-stdin/--api-key-file",
       cmdLoginNew, {}},
      {"logout", {}, "账号与协议", "", "退出当前账号；--all 移除全部账号", cmdLogout, {}},
      {"whoami", {}, "账号与协议", "", "显示当前账号与团队", cmdWhoami, {}},
      {"account", {}, "账号与协议", "", "show|list|activate|fallback|remove（含绑定备用账号）", cmdAccount, {}},
      {"team", {}, "账号与协议", "", "list|activate", cmdTeam, {}},
      {"api-key", {"apikey"}, "账号与协议", "", "管理 App Store Connect API Key：list|create|import|export|revoke",
       cmdAPIKey, {}},
      {"agreement", {"agreements"}, "账号与协议", "", "开发者协议：list|accept", cmdAgreement, {}},
      {"cert", {"certs", "certificates"}, "证书与描述文件", "", "证书：list|create|download|revoke", cmdCerts,
       {"list"}},
      {"profile", {"profiles", "provisioning"}, "证书与描述文件", "",
       "描述文件：list|create|download|delete|clean|ensure", cmdProfile, {}},
      {"device", {"devices"}, "证书与描述文件", "", "设备：list|add|import|delete|usb", cmdDevices, {"list"}},
      {"bundle", {"bundles", "bundle-ids"}, "证书与描述文件", "", "Bundle ID：list|create|delete", cmdBundles,
       {"list"}},
      {"skill", {}, "工具与服务", "", "生成 AI Agent 技能文件（--format claude|agents [--install user|project|none]）",
       cmdSkill, {}},
      {"web", {}, "工具与服务", "", "启动本地 Web 控制台（--listen/--addr/--log-level）", cmdWeb, {}},
      {"app", {"apps"}, "应用、构建与发布", "", "应用：list|get|create|update|info|ratings", cmdApp, {}},
      {"build", {"builds"}, "应用、构建与发布", "", "构建：list|get|upload|wait|compliance|info", cmdBuild, {}},
      {"wait-build", {}, "应用、构建与发布", "", "等待 App Store Connect 构建处理完成（build wait 的别名）",
       cmdWaitBuild, {}},
      {"upload", {}, "应用、构建与发布", "upload <file>", "上传 IPA、证书或描述文件（--inspect、--wait）", cmdUpload,
       {}},
      {"install", {}, "应用、构建与发布", "install <file_id>", "局域网 OTA 安装链接（--preflight、--usb --udid）",
       cmdInstall, {}},
      {"signing", {}, "应用、构建与发布", "", "获取证书与描述文件并写出 manifest.json", cmdSigning, {}},
      {"release", {}, "应用、构建与发布", "",
       "可断点续跑的 19 步发布流水线（--to/--only/--no-submit/--all-steps/--restart）", cmdRelease, {}},
      {"metadata", {}, "元数据与素材", "", "元数据：export|import|translate|validate", cmdMetadata, {}},
      {"screenshot", {}, "元数据与素材", "", "截图：list|upload|copy|reorder|delete", cmdScreenshot, {}},
      {"preview", {}, "元数据与素材", "", "下载版本全部截图到本地 preview 目录", cmdPreview, {}},
      {"preview-video", {"preview-videos"}, "元数据与素材", "", "App 预览视频：list|upload|delete|reorder",
       cmdPreviewVideo, {}},
      {"asset", {}, "元数据与素材", "", "素材：icon|specs|upload|place|list|copy|delete|library|add|remove", cmdAsset,
       {}},
      {"custom-page", {}, "元数据与素材", "",
       "自定产品页与素材投放：list|create|update|delete|versions|localization|place", cmdCustomPage, {}},
      {"page-test", {}, "元数据与素材", "", "产品页优化实验：check|list|create|update|delete|start|stop|treatments",
       cmdPageTest, {}},
      {"review", {}, "商店配置", "", "审核：readiness|info|attachment|submit|publish|cancel", cmdReview, {}},
      {"testflight", {}, "商店配置", "",
       "TestFlight：groups|create-group|delete-group|testers|add-tester|remove-tester|whats-new|beta-notes|"
       "beta-submit|distribute|submit",
       cmdTestflight, {}},
      {"iap", {}, "商店配置", "", "内购：list|create|update|delete|localization|price|screenshot|subscription-group",
       cmdIAP, {}},
      {"pricing", {}, "商店配置", "", "价格与上架地区：show|points|territories|set|availability", cmdPricing, {}},
      {"privacy", {}, "商店配置", "", "隐私声明：show|catalog|set|publish|unpublish", cmdPrivacy, {}},
      {"game-center", {}, "商店配置", "", "Game Center：show|enable|update|achievements|leaderboards|localize",
       cmdGameCenter, {}},
      {"files", {}, "工具与服务", "files|inspect", "本地缓存文件与 IPA/.p12/.mobileprovision 检查", cmdFiles, {}},
      {"inspect", {}, "", "", "", cmdInspect, {}},
      {"push", {}, "工具与服务", "push|settings|udid", "推送测试、网络代理与高级设置、UDID 采集会话", cmdPush, {}},
      {"settings", {}, "", "", "", cmdSettings, {}},
      {"udid", {}, "", "", "", cmdUDID, {}},
      // `version` followed by a sub-command word; Run routes it here.
      {"versions", {}, "", "", "", cmdVersion, {}},
  };
  return table;
}

// Exact, case-sensitive lookup that returns the first matching row, or nullptr for an unknown
// word. Each row's word and aliases are tested before the next row, so an alias added to an early
// row would shadow the same word used as a command further down.
const Command* findCommandRow(std::string_view word) {
  for (const auto& c : commandTable()) {
    if (c.word == word) return &c;
    for (auto a : c.aliases) {
      if (a == word) return &c;
    }
  }
  return nullptr;
}

std::string commandOverview() {
  // This list fixes the order of the sections; a new group used in the table must be added here as
  // well to be printed.
  static const std::vector<std::string_view> groups = {"项目与诊断",     "账号与协议",   "证书与描述文件",
                                                       "应用、构建与发布", "元数据与素材", "商店配置",
                                                       "工具与服务"};
  // The aliases the overview names, in its order, as far as they are built.
  static const std::vector<std::string_view> shownAliases = {"certs", "profiles", "devices", "bundles", "apps",
                                                             "versions", "apikey", "agreements", "builds"};
  std::string out = "Vellumar 韦拉姆命令行 (vellumar)\n\n用法: vellumar <命令> [参数] [全局参数]\n\n";
  for (auto g : groups) {
    std::string rows;
    for (const auto& c : commandTable()) {
      if (c.group != g) continue;
      std::string left(c.label.empty() ? c.word : c.label);
      // Pads the left column to 19 bytes: "cert" gets 15 spaces and "push|settings|udid", 18 bytes
      // long, gets one. The comparison comes before the subtraction because size() is unsigned and
      // a longer label would wrap to a huge count; such a label gets a single space instead. Bytes
      // are counted, not display width, so labels line up only while they are ASCII.
      left += std::string(left.size() < 19 ? 19 - left.size() : 1, ' ');
      rows += "  " + left + std::string(c.summary) + "\n";
    }
    // A group without rows leaves out its heading too.
    if (!rows.empty()) out += std::string(g) + "\n" + rows + "\n";
  }
  std::vector<std::string> aliases;
  for (auto a : shownAliases) {
    // An entry is listed when it resolves to a row under another word, as "certs" does to cert, or
    // when it is itself the word of a hidden row, as "versions" is. A word that already has its
    // own visible row is skipped, so it does not appear twice.
    if (const Command* c = findCommandRow(a); c && (c->word != a || c->group.empty())) aliases.emplace_back(a);
  }
  if (!aliases.empty()) out += "兼容别名: " + base::Join(aliases, "/") + "\n";
  out += "全局参数: --engine --account --fallback-account --team --project --config --proxy --json --quiet "
         "--verbose --yes\n";
  out += "           --password-env --password-stdin --api-key-file --version\n";
  return out;
}

// --- shared helpers --------------------------------------------------------------

Client commandClient(const std::string& engine) { return newClient(engine, opts.Proxy); }

base::Result<Args> parseFlags(FlagSet& fs, const Args& args) {
  auto pr = parse(fs, args);
  // The parser's message is passed as an argument to "{}", not as the format itself, so braces in
  // what the user typed are not read as placeholders.
  if (!pr.ok()) return usageErr("{}", pr.error());
  return *pr;
}

// Help is handled first, then the default for no arguments, then the word match. Only args[0] is
// compared, so a flag placed before the sub-command word is not skipped over.
base::Error runSubcommand(const std::vector<Subcommand>& subs, const Args& args, std::string_view usage,
                          const std::function<base::Error(const std::string&)>& unknown) {
  if (subcommandHelp(std::string(usage), args)) return {};
  // The first entry is the default, so the order of subs matters and the list must not be empty:
  // front() on an empty vector is undefined.
  if (args.empty()) return subs.front().run({});
  for (const auto& s : subs) {
    for (auto w : s.words) {
      // The matched word is stripped: {"list", "x"} runs the list entry with {"x"}.
      if (w == args[0]) return s.run(Args(args.begin() + 1, args.end()));
    }
  }
  return unknown(args[0]);
}

base::Result<std::string> requiredArg(const Args& pos, std::string_view usage) {
  // A blank argument counts as missing and gives the usage error. An accepted value is returned as
  // typed, without trimming.
  if (pos.empty() || base::IsBlank(pos[0])) return usageErr("{}", usage);
  return pos[0];
}

base::Error printGet(const std::string& flagSet, const Args& args, const std::string& route, bool engineFlag) {
  FlagSet fs(flagSet);
  // The flag has to be declared before parseFlags runs, and the pointer is read only after it.
  // With engineFlag false the flag is not part of this set, and the client is created with an
  // empty engine string.
  std::string* engine = engineFlag ? fs.String("engine", "", "engine base URL") : nullptr;
  // The parsed result is dropped, so leftover positional arguments do not affect the request.
  TRY(parseFlags(fs, args));
  return printData(TRY(call(commandClient(engine ? *engine : ""), "GET", route)));
}

base::Result<json::Value> dataValue(const std::string& raw) {
  json::Value v;
  TRY(decodeData(raw, v));
  return v;
}

base::Result<std::string> call(const Client& c, const std::string& method, const std::string& path) {
  auto r = c.Do(method, path);
  // Failures go through classifyRemote, so handlers receive its classified error and not the
  // client's own. Both overloads do this; a handler calling c.Do directly would bypass it.
  if (!r.ok()) return classifyRemote(r.error());
  return r;
}

base::Result<std::string> call(const Client& c, const std::string& method, const std::string& path,
                               const json::Value& body) {
  auto r = c.Do(method, path, body);
  if (!r.ok()) return classifyRemote(r.error());
  return r;
}

void warnPasswordFlag() {
  // This only prints, and has no way to stop the command; the quiet option suppresses it.
  if (!opts.Quiet) writeErr("warning: --password 明文参数已弃用，请改用 --password-env 或 --password-stdin\n");
}

// The limit passed on is 1 << 20, that is 1048576.
base::Result<std::string> readSmallFile(const std::string& path) { return readRegularFile(path, 1u << 20); }

// Polls the file until it yields a code. A read that fails and a text without a code are treated
// alike, as not there yet, so the file may be created or filled while this waits. A persistent
// read error therefore surfaces only as the timeout.
base::Result<std::string> read2FACodeFromFile(const std::string& path, base::Duration limit,
                                              base::Duration interval) {
  // A zero or negative interval would turn the wait into a busy loop, so it becomes 100 ms.
  if (interval <= base::Duration::zero()) interval = std::chrono::milliseconds(100);
  // The steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto text = readSmallFile(path); text.ok()) {
      if (auto code = findTwoFactorCode(*text)) return *code;
    }
    // The deadline is tested after the read, so the file is tried at least once even with a zero
    // limit. The sleep is not shortened to fit: with a limit of 1 s and an interval of 400 ms, the
    // reads fall at about 0, 400, 800 and 1200 ms, and the last one comes after the deadline.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(interval);
  }
  return ExitErrorf(14, fmt::format("等待 2FA 验证码文件 {} 超时（{}）", path, base::FormatDuration(limit)));
}

namespace {
// An absent key and a value that is not a string both read as an empty string, so callers cannot
// tell them apart and must decide what empty means for them.
std::string textMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? *m->asString() : std::string();
}
}  // namespace

bool isValidReusableCert(const json::Value& cert, std::string_view platform, base::Duration margin) {
  const json::Value* p12 = cert.find("has_p12");
  // Only a JSON boolean true passes; an absent field or the string "true" rejects the certificate.
  if (!p12 || !p12->isBool() || !*p12->asBool()) return false;
  std::string status = textMember(cert, "status");
  // This excludes two named states, so any other status passes, a missing one included.
  if (base::EqualFold(status, "REVOKED") || base::EqualFold(status, "EXPIRED")) return false;
  std::string certPlatform = textMember(cert, "platform");
  // An empty requested platform accepts every certificate. Otherwise the match ignores case and
  // UNIVERSAL fits any request, while a certificate without a platform is rejected.
  if (!platform.empty() && !base::EqualFold(certPlatform, platform) && !base::EqualFold(certPlatform, "UNIVERSAL")) {
    return false;
  }
  auto expires = parseTimeFlex(textMember(cert, "expires_at"));
  // An expiry that cannot be parsed counts as not reusable, since the margin could not be checked.
  if (!expires) return false;
  // The expiry must lie strictly beyond now plus margin: with a margin of 30 days, a certificate
  // with 29 days left is refused and one with 31 is accepted.
  return expires->After(base::Time::Now().Add(margin));
}

// Makes a comparison key, so " ab-12 " and "AB12" both give "AB12". Both sides of a comparison
// need to go through it. Length and characters are not validated.
std::string normUDIDKey(std::string_view udid) {
  return base::ToUpper(base::ReplaceAll(base::TrimSpace(udid), "-", ""));
}

}  // namespace vellumar::cli
