/*
 * Drives one command-line run and supplies the output, prompt, time and version helpers that
 * commands use. Control goes from mainArgs to Run, which strips global flags with parseGlobals,
 * fills the gaps from the project file and then the environment, may select an account on the
 * engine, and hands the rest to dispatch. The settings live in the global opts, so they must be
 * filled before a handler or helper reads them. Errors travel back up as values, and mainArgs
 * turns them into a message and an exit code.
 */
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
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/selection.h"

namespace vellumar::cli {

// Settings of the current run, shared by the whole CLI. Run resets them, parseGlobals stores the
// flags, and Run then fills only the fields that are still empty.
Options opts;

namespace {

// Matches exactly six digits standing alone: `code 123456.` matches, while `1234567` does not,
// because the word boundary must follow the sixth digit.
const RE2& twoFactorPattern() {
  static const RE2 re("\\b(\\d{6})\\b", RE2::Quiet);
  return re;
}
// Compiled once at program start, as the sign-in commands expect it ready.
[[maybe_unused]] const RE2& twoFactorPatternAtStart = twoFactorPattern();

// Lists the global flags that consume a value, in both dash forms. parseGlobals relies on it to
// skip the following argument, which would otherwise be taken for a command word.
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

// Treats an unset variable like an empty one, so base::FirstNonEmpty passes over both.
std::string envRaw(const char* name) { return base::Getenv(name).value_or(""); }

}  // namespace

std::optional<std::string> findTwoFactorCode(std::string_view text) {
  std::string code;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), twoFactorPattern(), &code)) return code;
  return std::nullopt;
}

// Moves global flags into opts, wherever they stand, and returns the remaining arguments in order:
// `--team T1 apps list --json` leaves `apps list`. A first pass looks only for the JSON switch, so
// that an error raised in the second pass is already reported in the requested format.
base::Result<Args> parseGlobals(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--json" || a == "-json") opts.JSON = true;
  }
  Args kept;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything from `--` on, including the separator itself, goes to the command unread.
    if (a == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string name = a, value;
    bool hasValue = false;
    // Splits at the first equals sign only, so `--team=a=b` yields the value `a=b`.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // Once the words `settings network` have been seen, --proxy belongs to that command and is
    // passed through. A separate value follows on the next turn as an ordinary argument. Placed
    // before those words, the flag is still the global one.
    if ((name == "--proxy" || name == "-proxy") && positional.size() >= 2 && positional[0] == "settings" &&
        positional[1] == "network") {
      kept.push_back(a);
      continue;
    }
    if (name == "--password-stdin" || name == "-password-stdin") {
      // An explicit false must not touch standard input, which could block or swallow data meant
      // for the command.
      if (hasValue && (value == "false" || value == "0")) continue;
      opts.Password = TRY(readPasswordStdin());
      continue;
    }
    if (isValueFlag(name)) {
      if (!hasValue) {
        // The next argument is taken as it stands, even if it begins with a dash. Only the end of
        // the list counts as a missing value.
        if (i + 1 >= args.size()) return usageErr("参数 {} 缺少取值", a);
        value = args[++i];
      }
      std::string_view n = base::TrimLeft(name, "-");
      if (n == "engine") {
        opts.Engine = value;
        // Tells an engine given on the command line apart from one that Run later copies from the
        // project file.
        opts.EngineFlag = true;
      } else if (n == "account") opts.Account = value;
      else if (n == "fallback-account") opts.FallbackAccount = value;
      else if (n == "team") opts.Team = value;
      else if (n == "project") opts.Project = value;
      else if (n == "config") opts.Config = value;
      else if (n == "proxy") opts.Proxy = value;
      else if (n == "api-key-file") opts.APIPasswordFile = value;
      else if (n == "password-env") {
        // The flag names a variable, not the password, so the secret itself stays out of the
        // argument list. An empty variable is an error here, since the user asked for it
        // explicitly.
        auto v = base::Getenv(value);
        if (!v || v->empty()) return usageErr("环境变量 {} 为空", value);
        opts.Password = *v;
      }
      continue;
    }
    // These switches are compared with the whole argument, so a form such as `--quiet=1` does not
    // match and is left to the command.
    if (a == "-q" || a == "-quiet" || a == "--quiet") { opts.Quiet = true; continue; }
    if (a == "-v" || a == "-verbose" || a == "--verbose") { opts.Verbose = true; continue; }
    if (a == "-y" || a == "-yes" || a == "--yes") { opts.Yes = true; continue; }
    if (a == "-json" || a == "--json") { opts.JSON = true; continue; }
    if (a == "-V") { opts.ShowVersion = true; continue; }
    // Counts as global only before the first command word. After it, --version is kept for the
    // command.
    if ((a == "-version" || a == "--version") && positional.empty()) { opts.ShowVersion = true; continue; }
    kept.push_back(a);
    // Only leading words are remembered, which is enough for the `settings network` and --version
    // tests above.
    if ((a.empty() || a[0] != '-') && positional.size() < 3) positional.push_back(a);
  }
  return kept;
}

// Decides whether the chosen account or team must be made active on the engine before the command
// runs. Requests for help never need it, nor does a run without account, team or environment
// credentials. Otherwise it depends on whether the command word is one that works on account data.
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
  // `version list` is the store command and needs the account, while `version` alone or followed
  // by a flag only prints versions.
  if (cmd == "version" && !args.empty() && (args[0].empty() || args[0][0] != '-')) return true;
  return false;
}

namespace {

// The bare `version` (or one followed by a flag) prints versions; with a
// sub-command word it is the store version command.
bool isBareVersion(const std::string& cmd, const Args& args) {
  return cmd == "version" && (args.empty() || base::HasPrefix(args[0], "-"));
}

// The row of a command word that runs; nullptr for an unknown word.
const Command* runnableCommand(const std::string& cmd, const Args& args) {
  // The store meaning of `version` shares the table row of `versions`.
  if (cmd == "version" && !isBareVersion(cmd, args)) return findCommandRow("versions");
  return findCommandRow(cmd);
}

}  // namespace

// Runs the handler, substituting the row's whenBare arguments when the user gave none. A project
// file error is mentioned only for an unknown word, where it appears as a warning ahead of the
// usage error.
base::Error dispatch(const std::string& cmd, const Args& args, const base::Error& projectErr) {
  if (const Command* c = runnableCommand(cmd, args)) return c->handler(args.empty() ? c->whenBare : args);
  if (projectErr && !opts.Quiet) writeErr("warning: " + terminalSafe(projectErr.message(), true) + "\n");
  return usageErr("未知命令 {}；运行 `vellumar help` 查看全部可用命令", base::Quote(cmd));
}

// Carries out one complete run. Flags win over the project file, which wins over the environment,
// because each step fills only fields that are still empty. Resetting opts and the request context
// first keeps a second call in the same process from inheriting earlier values.
base::Error Run(const Args& args) {
  opts = Options{};
  resetRequestContext();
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
  // Password and API key file are not taken from the project file: after the flags, only the
  // environment is asked.
  if (opts.Password.empty()) opts.Password = base::getenvCompatUntrimmed("PASSWORD");
  if (opts.APIPasswordFile.empty()) opts.APIPasswordFile = base::getenvCompatUntrimmed("API_KEY_FILE");

  // Answered before the command word is looked at, so no account is selected for it.
  if (opts.ShowVersion) return cmdCLIVersion(rest);
  if (rest.empty()) {
    writeOut(commandOverview());
    return {};
  }
  std::string cmd = rest.front();
  Args cmdArgs(rest.begin() + 1, rest.end());
  // "help" as the first word asks for the command's usage, also of a
  // command without sub-commands, whose flag parser would otherwise take
  // the word as a positional and run (web started an engine, init wrote a
  // project file).
  if (!cmdArgs.empty() && cmdArgs.front() == "help" && cmd != "help") cmdArgs.front() = "--help";
  // Selection runs only in front of a command that exists: an unknown word
  // must not change the engine's active account.
  if (runnableCommand(cmd, cmdArgs) && shouldApplyGlobalSelection(cmd, cmdArgs)) {
    // Comes before dispatch so that the handler already works with the selected account. If
    // selection fails, the command does not run at all.
    Client c = newClient(opts.Engine, opts.Proxy);
    TRY(applyGlobalSelection(c));
  }
  auto err = dispatch(cmd, cmdArgs, projectErr);
  // Help arrives as an error value to unwind the handler, but it counts as success.
  if (base::Is(err, ErrHelp)) return {};
  return err;
}

// Turns the outcome into an exit code: 2 when no argument was given, 0 on success, otherwise the
// code ExitCode assigns to the error. With only global flags, as in `vellumar -q`, Run prints the
// command overview instead of this short usage line.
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
  // The command's own error takes precedence, and lost output only replaces a success.
  if (!err) err = lost;
  if (!err) return 0;
  EmitError(err);
  // The JSON form goes to standard output, which no longer takes anything.
  if (lost && opts.JSON) writeErr("error: " + terminalSafe(err.message(), true) + "\n");
  return ExitCode(err);
}

// Inside the namespace this is an ordinary function, distinct from the global main that the
// language starts.
int main(int argc, char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i]);
  return mainArgs(a);
}

// --- output helpers ------------------------------------------------------------

void printJSONText(base::Result<std::string> compact) {
  // When the JSON could not be produced, a bare newline is still written, so the output ends its
  // line in that case too.
  if (!compact.ok()) { writeOut("\n"); return; }
  auto indented = json::Indent(*compact, "  ");
  writeOut((indented.ok() ? *indented : std::string()) + "\n");
}

// Prints a reply as indented JSON. Quiet mode suppresses it unless JSON was requested. Decoding
// comes first, so a malformed reply returns an error and prints nothing.
base::Error printData(const std::string& raw) {
  if (opts.Quiet && !opts.JSON) return {};
  json::Value v;
  TRY(decodeData(raw, v));
  printJSONText(json::Write(v));
  return {};
}

// Renders a value for a text line: strings without quotes, a null or missing value as `<nil>`, and
// numbers, arrays and objects as compact JSON. The pointer may be null, which lets callers pass a
// failed lookup directly.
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

// Removes only line endings from the end, so spaces remain part of the password: `pw ` followed by
// CR and LF gives `pw `. Input that is empty after that is refused.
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
  // A bare file name lives in the current directory, so there is nothing to create.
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

// The label goes to standard error, which keeps standard output free for data. Only the first word
// of the answer is returned, and a read error looks the same as an empty answer.
std::string prompt(const std::string& label) {
  writeErr(label);
  auto line = readStdinLine();
  if (!line.ok()) return "";
  return std::string(base::TrimSpace(firstWord(*line)));
}

// Asks before an action that cannot be undone. --yes skips the question, and without a terminal
// the action is refused, so piped input can never serve as consent. Anything but `y` or `yes`,
// including end of input, cancels with exit code 130.
base::Error confirmDestructive(const std::string& action) {
  if (opts.Yes) return {};
  if (!isTTY(STDIN_FILENO)) return validationErr("非交互环境执行「{}」必须显式传入 --yes", action);
  writeErr(fmt::format("即将{}，确认继续？[y/N] ", action));
  auto line = readStdinLine();
  std::string ans = line.ok() ? base::ToLower(base::TrimSpace(firstWord(*line))) : std::string();
  if (ans == "y" || ans == "yes") return {};
  return ExitErrorf(130, "操作已取消");
}

// Accepts whatever base::Time::Parse reads, then a plain date, then a date and time separated by a
// space. Text matching none of these, or naming an impossible day, gives nullopt.
std::optional<base::Time> parseTimeFlex(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (auto r = base::Time::Parse(t); r.ok()) return *r;
  // Reads a fixed-width run of digits and rejects signs, spaces and short input. With at most four
  // digits per field, the sum cannot overflow an int.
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
  // The parse above stops at its first mismatch and may leave y, mo or d unset, so `!date` has to
  // be tested before they are read.
  if (!date || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, and the second condition takes the day back outside leap
  // years: 2024-02-29 passes, while 2023-02-29 and 1900-02-29 do not.
  if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  // No offset is passed, so the text is read as UTC and not as local time.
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
  // The engine is optional for this command, so a short limit keeps an unresponsive one from
  // holding up the version line.
  c.HTTP = c.HTTP.WithTimeout(std::chrono::milliseconds(800));
  auto raw = c.Do("GET", "/api/vellumar/version");
  if (raw.ok()) {
    json::Value v;
    (void)decodeData(*raw, v);
    result["engine"] = v;
    result["engine_reachable"] = true;
  }
  // JSON takes precedence over quiet mode, as in printData.
  if (opts.JSON) {
    printJSON(json::Value(result));
    return {};
  }
  if (!opts.Quiet) {
    auto it = result.find("engine");
    // The reply is shown only if it is an object. A missing version or mode field then prints as
    // `<nil>` through plainText.
    if (it != result.end() && it->second.isObject()) {
      writeOut(fmt::format("cli: {} (engine: {}, mode: {})\n", kCLIVersion,
                           terminalSafe(plainText(it->second.find("version")), false),
                           terminalSafe(plainText(it->second.find("mode")), false)));
    } else {
      writeOut(fmt::format("cli: {} (engine offline)\n", kCLIVersion));
    }
  }
  return {};
}

// Unlike cmdCLIVersion, this one exists to ask the engine, so a failed request becomes the
// command's error and the client's usual time limit applies.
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

}  // namespace vellumar::cli
