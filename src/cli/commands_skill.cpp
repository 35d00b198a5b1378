// The `skill` command: the agent skill document SKILL.md, printed or
// installed into an agent's skill folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/skill.h"

namespace vellumar::cli {

// Builds a Markdown guide to the command line and either prints it or writes it to a file. The
// body is mostly fixed text, except that the version and the exit code table are filled in from
// the program's own data. cmdSkill parses its flags, assembles the text, puts front matter before
// it for one format, and then settles on a destination. An explicit path beats an install
// location, and with neither the text goes to standard output. Under the JSON option the result is
// wrapped in one of two small structs, depending on whether a file was written.
std::string skillBody() {
  std::string s;
  s += fmt::format("# vellumar (version: {})\n\n", kCLIVersion);
  s += "本技能帮助 AI Agent 安全、幂等地调用 `vellumar`，管理 App Store Connect 以及本地签名与设备安装资源。"
       "本地引擎默认地址为 `http://127.0.0.1:8480`，可通过 `--engine` 或环境变量 `VELLUMAR_ENGINE` / "
       "`BRINDLECART_ENGINE` 修改。\n\n";
  s += "## 安全边界与 Agent 规则\n\n";
  s += "1. **不要以明文参数传递密钥**：`--password` 已弃用，请使用 `--password-env <VAR>`、`--password-stdin` 或 "
       "`--api-key-file <AuthKey.json|.p8>`；也可以通过环境变量自动登录（无需 `login`）并经备用账号路由："
       "`VELLUMAR_API_KEY_FILE`、`VELLUMAR_KEY_ID` + `VELLUMAR_ISSUER_ID` + `VELLUMAR_P8_PATH`、"
       "`VELLUMAR_PORTAL_COOKIES` 与 `VELLUMAR_FALLBACK_ACCOUNT`。\n";
  // This list is kept by hand. It names commands that ask through confirmDestructive, such as
  // testflight delete-group and iap delete, so a newly gated command has to be added here too or
  // agents will not learn that it needs --yes.
  s += "2. **破坏性操作必须显式 `--yes`**：非交互环境下 `cert revoke`、`profile delete`、`profile clean`、"
       "`device delete`、`bundle delete`、`files delete`、`account remove`、`logout --all`、`api-key revoke`、"
       "`version submit`、`version publish`、`version cancel-review`、`screenshot delete`、`preview-video delete`、"
       "`asset remove`、`custom-page delete`、`custom-page localization delete`、`page-test delete`、"
       "`page-test treatments delete`、`iap delete`、Game Center 删除操作、`testflight delete-group` 与 "
       "`testflight remove-tester` 没有终端且未传 `--yes` 时立即以退出码 2 结束。\n";
  s += "3. **发布前先预览**：运行 `vellumar release` 之前先执行 `vellumar doctor --for-release --json`"
       "（严格只读，从不切换账号或团队）和 `vellumar release --dry-run --json`，逐步检查计划动作"
       "（create、reuse、update、skip、blocked）。\n";
  s += "4. **发布需要人工确认**：发布流水线停在 `submit`；审核通过后由人工确认并执行 "
       "`vellumar version publish <version_string|version_id> --yes`，必须显式指定版本。\n";
  s += "5. **创建默认幂等**：`bundle create`、`device add`、`version create`、`cert create`（默认复用剩余有效期超过 "
       "30 天的证书，除非 `--no-reuse`）与 `profile ensure` 在资源已存在时返回 `\"created\": false`。\n\n";
  s += "## 常用流程\n\n";
  s += "```bash\n";
  s += "# 从商店中已有的应用初始化项目\nvellumar init --from-app --bundle-id com.example.app\n";
  s += "# 只读的完整发布前检查\nvellumar doctor --for-release --json\n";
  s += "# 发布流水线演练\nvellumar release --dry-run --json\n";
  s += "# 可续跑地执行到提交审核前一步\nvellumar release --no-submit --json --yes\n";
  s += "# 审核通过并经人工确认后手动发布\nvellumar version publish 1.2.0 --app <app_id> --yes --json\n";
  s += "```\n\n";
  s += "## JSON 输出与错误恢复协议\n\n";
  s += "- 标准输出只输出结构化 JSON（`release --json` 为每行一个 JSON 事件），进度与弃用警告写到标准错误。\n";
  s += "- 带 `--json` 时失败会在标准输出打印统一错误信封，例如：\n\n";
  // The sample is appended as a plain string and does not pass through fmt::format, so its JSON
  // braces stay single. Moving it into a format call would require doubling each of them.
  s += "```json\n{\"ok\":false,\"error\":{\"code\":\"upstream_error\",\"exit_code\":9,\"message\":\"engine unreachable\","
       "\"retryable\":true,\"next_action\":\"vellumar web --no-open\"}}\n```\n\n";
  s += "- `release --json` 输出步骤事件流（字段 `event`、`step`、`status`：started、done、skipped、cached、dry-run 或 "
       "failed，`action`：create、reuse、update、skip 或 blocked，`detail`、`retryable`、`next_action`）以及一个结果事件"
       "（`event`、`ok`、`dry_run`、`failed_step`、`error`、`retryable`、`next_action`、`state`）。上传与等待期间另有 "
       "`progress` 事件（`step`、`stage` 或 `state`、`elapsed_seconds`）；安装包、构建号、版本或 App 变化时先有一个 "
       "`restart` 事件（`reason`），随后从头发布。失败时错误信封写到标准错误，标准输出只有事件，结果事件只有一个；"
       "SIGINT/SIGTERM 也写出结果事件并以 130 退出，重跑从中断处继续。\n";
  s += "- 上传没有总时长上限：只有在 `VELLUMAR_UPLOAD_IDLE_TIMEOUT`（默认 120s）内没有任何数据往来时才以退出码 14 "
       "结束；客户端中途退出时引擎仍会完成上传并提交构建，重跑会沿用这次上传。\n\n";
  s += "## 标准退出码与恢复建议\n\n";
  s += "| 退出码 | code | 含义 | 可重试 | 下一步建议 |\n";
  s += "|:---:|---|---|:---:|---|\n";
  // The rows come from exitCodeTable, so a code added there shows up in the guide without an edit
  // here.
  for (const auto& row : exitCodeTable()) {
    // No real failure exists at this point, so a default-constructed error is passed and the retry
    // flag and next step are looked up from the exit code alone.
    auto [retry, next] = retryableAndNextAction(base::Error(), row.Code);
    s += fmt::format("| `{}` | `{}` | {} | `{}` | `{}` |\n", row.Code, row.Name, row.Desc, retry ? "true" : "false", next);
  }
  // The blank line ends the Markdown table; without it the heading that follows would sit directly
  // against the last row.
  s += "\n";
  s += "## 完整子命令速查索引\n\n";
  s += "| 命令组 | 子命令与关键参数 | 说明 |\n|---|---|---|\n";
  // Each row holds three cells in the order of the header appended just above: command group,
  // subcommands with key flags, description. The table is written by hand, so new subcommands or
  // flags must be entered here. A fourth column would also mean changing the header, the array
  // type and the format string in the loop below.
  static const char* const rows[][3] = {
      {"`init`", "`init [--bundle-id <id>] [--from-app] [--force]`", "生成项目配置"},
      {"`doctor`", "`doctor [--for-release] [--json]`", "连通性与发布前检查"},
      {"`exit-codes`", "`exit-codes [--json]`", "查看退出码表"},
      {"`version`", "`version`、`version list|get|create|update|localizations|submit --yes|publish --yes|cancel-review --yes|attach`", "版本信息与 App Store 版本管理"},
      {"`login` / `logout` / `whoami`", "`login --mode app|web|apikey|free --api-key-file <f> --2fa-code <c>`、`logout [--all --yes]`、`whoami`", "登录与当前身份"},
      {"`account` / `team`", "`account show|list|activate <id>|fallback <id>|remove <id> --yes`、`team list|activate <id>`", "账号与团队切换"},
      {"`api-key` / `agreement`", "`api-key list|create|import|export|revoke --yes`、`agreement list|accept`", "API Key 与开发者协议"},
      {"`cert`", "`cert list|create [--no-reuse]|download <id> -o <f>|revoke <id> --yes`", "证书管理"},
      {"`profile`", "`profile list|create|download|delete --yes|clean --yes|ensure`", "描述文件管理"},
      {"`device`", "`device list|add --udid <u>|import <csv>|delete <id> --yes|usb`", "测试设备管理"},
      {"`bundle`", "`bundle list|create --identifier <id>|delete <id> --yes`", "Bundle ID 管理"},
      {"`signing`", "`signing [--type appstore] [--out <dir>]`", "准备证书、描述文件与 manifest.json"},
      {"`app` / `build`", "`app list|get|create|update|info|ratings`、`build list|get|upload|wait --timeout 30m|compliance|info`、`wait-build`", "应用与构建"},
      {"`upload` / `files`", "`upload <file> [--inspect] [--wait]`、`files list|get|download|delete --yes`", "上传与本地文件"},
      {"`inspect` / `install`", "`inspect <file>`、`install <file_id> [--preflight] [--usb --udid <u>]`", "文件解析与安装"},
      {"`metadata` / `screenshot` / `preview` / `preview-video`", "`metadata export|import|translate|validate`、`screenshot list|upload|copy|reorder|delete --yes`、`preview`、`preview-video list|upload|delete --yes|reorder`", "元数据、截图与预览视频"},
      {"`asset`", "`asset icon|specs|upload|place|list|copy|delete|library|add|remove --yes`", "素材库与投放"},
      {"`custom-page` / `page-test`", "`custom-page list|create|update|delete --yes|versions|localization|place`、`page-test check|list|create|update|delete --yes|start|stop|treatments`", "自定义产品页与产品页优化"},
      {"`review` / `testflight`", "`review readiness|info|attachment|submit|publish|cancel`、`testflight groups|create-group|delete-group --yes|testers|add-tester|remove-tester --yes|whats-new|beta-notes|beta-submit|distribute|submit`", "审核与 TestFlight"},
      {"`iap` / `pricing` / `privacy` / `game-center`", "`iap list|create|update|delete --yes|localization|price|screenshot|subscription-group`、`pricing show|points|territories|set|availability`、`privacy show|catalog|set|publish|unpublish`、`game-center show|enable|update|achievements|leaderboards|localize`", "商店配置"},
      {"`release`", "`release [--dry-run] [--from <s>] [--to <s>] [--only <s>] [--skip <s>] [--no-submit] [--all-steps] [--reset] [--restart] --yes`", "可续跑发布流水线"},
      {"`skill` / `web` / `push` / `settings` / `udid`", "`skill --format claude|agents --install user|project|none`、`web --addr <host:port> [--no-open]`、`push`、`settings network|advanced`、`udid`", "工具与服务"},
  };
  // The cells are passed as arguments, not as the format string, so braces inside a cell would be
  // copied as they are.
  for (const auto& r : rows) s += fmt::format("| {} | {} | {} |\n", r[0], r[1], r[2]);
  s += "\n";
  // The global flags are spelled out by hand as well and do not follow the option parser by
  // themselves.
  s += "所有命令都支持 `<cmd> --help` 与 `<cmd> <sub> --help`（退出码 0）；全局参数为 `--engine --account "
       "--fallback-account --team --project --config --proxy --json --quiet --verbose --yes --password-env "
       "--password-stdin --api-key-file --version`；项目文件 `vellumar.yaml` 也支持 `fallback_account`，环境变量 "
       "`VELLUMAR_FALLBACK_ACCOUNT` 作用相同。\n";
  return s;
}

// Returns the YAML block that cmdSkill places before the body for the claude format. The block has
// to be the very first thing in the file for readers to recognise it, which is why it is prepended
// and not appended. The description is an unquoted one-line scalar, so it must not contain a line
// break or a colon followed by a space. The name equals the folder name used in the install path.
std::string skillFrontMatter() {
  return "---\nname: vellumar\ndescription: 使用 vellumar 管理 iOS 与 macOS 的证书、描述文件、应用上传、元数据以及提交审核与发布；"
         "需要本地引擎 vellumar-engine 或 vellumar web 提供 HTTP API。\n---\n\n";
}

// Reported under the JSON option once a file has been written; it carries the final path and the
// format, not the text.
struct SkillResult {
  std::string Path, Format;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &SkillResult::Path), json::Field("format", &SkillResult::Format)};
  }
};
// Reported under the JSON option when nothing is installed. It carries the whole document as a
// string, so standard output remains a single JSON value.
struct SkillContent {
  std::string Format, Content;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("format", &SkillContent::Format), json::Field("content", &SkillContent::Content)};
  }
};
VELLUMAR_JSON_DECLARE(SkillResult);
VELLUMAR_JSON_DECLARE(SkillContent);
VELLUMAR_JSON_DEFINE(SkillResult)
VELLUMAR_JSON_DEFINE(SkillContent)

base::Error cmdSkill(const Args& args) {
  FlagSet fs("skill");
  std::string* format = fs.String("format", "claude", "技能格式: claude | agents");
  std::string* install = fs.String("install", "none", "安装位置: none (stdout) | user | project");
  std::string* o = fs.String("o", "", "输出路径");
  std::string* out = fs.String("out", "", "输出路径（-o 别名）");
  // Overwriting is the default, so a rerun refreshes an installed copy. The existence check
  // further down matters only when the flag is turned off, as in --force=false.
  bool* force = fs.Bool("force", true, "覆盖已有文件");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());

  std::string text = skillBody();
  if (*format == "claude") text = skillFrontMatter() + text;
  // --out wins over -o when both are given. Either one bypasses the whole install branch, so
  // --install is then neither used nor checked.
  std::string target = base::FirstNonEmpty({*out, *o});
  if (target.empty()) {
    std::string rel = (*format == "agents" ? ".agents" : ".claude");
    rel += "/skills/vellumar/SKILL.md";
    // An empty --install value counts as none, and both end the command here without writing a
    // file.
    if (install->empty() || *install == "none") {
      if (opts.JSON) printJSON(SkillContent{*format, text});
      else writeOut(text);
      return {};
    }
    if (*install == "user") {
      auto home = base::HomeDir();
      // The message names the two alternatives that do not depend on a home directory.
      if (!home.ok()) return base::Wrapf("skill --install user: {} (use --install project or -o <path>)", home.error());
      target = base::JoinPath(*home, rel);
    } else if (*install == "project") {
      char buf[4096];
      // getcwd returns null when the path does not fit the buffer or cannot be determined, and
      // errno has to be read before another call can change it.
      if (!::getcwd(buf, sizeof buf)) return base::Errorf("getwd: {}", base::ErrnoText(errno));
      target = base::JoinPath(buf, rel);
    } else {
      return usageErr("--install 支持 none|user|project");
    }
  }
  struct stat st{};
  // A return value of 0 means the target exists. The refusal happens before the parent directory
  // is created, so a rejected run leaves the disk unchanged.
  if (!*force && base::LstatPath(target, st) == 0) return validationErr("{} 已存在（使用 --force 覆盖）", target);
  // The skills/vellumar folders may not exist on a first install, so the parent must be in place
  // before the write.
  TRY(ensureParent(target));
  TRY(writeFileMode(target, text, 0644));
  // JSON output is printed even under the quiet option, which silences only the plain confirmation
  // line.
  if (opts.JSON) printJSON(SkillResult{target, *format});
  else if (!opts.Quiet) writeOut("已生成技能文件: " + target + "\n");
  return {};
}

}  // namespace vellumar::cli
