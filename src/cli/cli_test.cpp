/*
 * Drives the command-line program in-process and checks its flag parsing, dispatch, exit statuses,
 * prompts and printed text. Results are seen in three places: the returned base::Error, read
 * through ExitCode; the text a CaptureIO collects while it also supplies standard input; and the
 * global opts that parseGlobals and Run fill in. Because opts and the environment are shared by
 * the whole process, the fixture empties them before each test. Tests that parse several command
 * lines reset opts between them where left-over values would matter. Engine commands talk to a
 * FakeEngine or to a loopback port expected to refuse connections.
 */
#include "cli/cli.h"
#include "cli/fake_engine_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/env_testutil.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {
namespace {

// Every test starts from empty options and an environment without the
// program's variables, so the host's settings cannot leak in.
class CliTest : public ::testing::Test {
 protected:
  // opts is a global and outlives a test, so options parsed by one test would otherwise still be
  // set in the next.
  void SetUp() override {
    opts = Options{};
    testing::ClearProgramEnv(env_);
  }
  testutil::EnvGuard env_;
};

// One command line for parseGlobals: `in` lacks the program name, `kept` is the exact remainder in
// its order, and `want` holds the options afterwards. Password is not compared by the loop below,
// so a row about it checks just the remaining words.
struct GlobalsCase {
  const char* name;
  Args in;
  Args kept;
  Options want;
};

TEST_F(CliTest, ParseGlobalsTable) {
  // Applies a change to default Options, so a row names just the fields that must differ and all
  // other compared fields are expected to stay at their defaults.
  auto O = [](auto f) { Options o; f(o); return o; };
  // The rows pin which words are taken out and which stay for the command. In {"--engine",
  // "--json", "whoami"} the word --json counts twice: it becomes Engine's value, and it also sets
  // JSON, because an earlier pass looks for it on its own. --proxy is global before `settings
  // network` but belongs to the command after it, where `set` needs it as its own flag.
  std::vector<GlobalsCase> cases = {
      {"flags anywhere before --", {"cert", "--json", "list", "-q", "--yes"}, {"cert", "list"},
       O([](Options& o) { o.JSON = o.Quiet = o.Yes = true; })},
      {"value after = and in next word", {"--engine=http://e", "--account", "a@b.c", "whoami"}, {"whoami"},
       O([](Options& o) { o.Engine = "http://e"; o.Account = "a@b.c"; })},
      {"single dash long names", {"-team", "T1", "-proxy=http://p:1", "-verbose", "x"}, {"x"},
       O([](Options& o) { o.Team = "T1"; o.Proxy = "http://p:1"; o.Verbose = true; })},
      {"next word taken whatever it looks like", {"--engine", "--json", "whoami"}, {"whoami"},
       O([](Options& o) { o.Engine = "--json"; o.JSON = true; })},
      {"empty value after = still counts", {"--account=", "x"}, {"x"}, Options{}},
      {"after -- nothing is global", {"cert", "--", "--json", "-y"}, {"cert", "--", "--json", "-y"}, Options{}},
      {"-V anywhere", {"cert", "list", "-V"}, {"cert", "list"}, O([](Options& o) { o.ShowVersion = true; })},
      {"--version only before the first word", {"cert", "list", "--version"}, {"cert", "list", "--version"},
       Options{}},
      {"--version first", {"--version", "cert"}, {"cert"}, O([](Options& o) { o.ShowVersion = true; })},
      {"boolean with value is not global", {"--json=true", "x"}, {"--json=true", "x"}, Options{}},
      {"settings network keeps --proxy", {"settings", "network", "set", "--proxy", "http://x:1"},
       {"settings", "network", "set", "--proxy", "http://x:1"}, Options{}},
      {"--proxy before settings network is global", {"--proxy", "http://x:1", "settings", "network", "show"},
       {"settings", "network", "show"}, O([](Options& o) { o.Proxy = "http://x:1"; })},
      {"password-stdin off", {"--password-stdin=false", "-password-stdin=0", "x"}, {"x"}, Options{}},
      {"config project api-key-file", {"--config", "c.yaml", "--project=p", "--api-key-file", "k.json", "x"},
       {"x"}, O([](Options& o) { o.Config = "c.yaml"; o.Project = "p"; o.APIPasswordFile = "k.json"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, JSON, Quiet and Yes from the first row could still be true in the second,
    // which expects them false.
    opts = Options{};
    // A JSON-marked failure must be visible even when the second pass fails.
    auto got = parseGlobals(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.kept);
    EXPECT_EQ(opts.Engine, c.want.Engine);
    EXPECT_EQ(opts.Account, c.want.Account);
    EXPECT_EQ(opts.Team, c.want.Team);
    EXPECT_EQ(opts.Proxy, c.want.Proxy);
    EXPECT_EQ(opts.Config, c.want.Config);
    EXPECT_EQ(opts.Project, c.want.Project);
    EXPECT_EQ(opts.APIPasswordFile, c.want.APIPasswordFile);
    EXPECT_EQ(opts.JSON, c.want.JSON);
    EXPECT_EQ(opts.Quiet, c.want.Quiet);
    EXPECT_EQ(opts.Verbose, c.want.Verbose);
    EXPECT_EQ(opts.Yes, c.want.Yes);
    EXPECT_EQ(opts.ShowVersion, c.want.ShowVersion);
  }
}

// Global flag mistakes are usage errors with exit status 2. The message repeats the flag as typed,
// one dash or two, and a variable that is unset gives the same text as one set to nothing.
TEST_F(CliTest, ParseGlobalsFailures) {
  struct Case {
    Args in;
    std::string msg;
  };
  ::setenv("CLI_TEST_EMPTY", "", 1);
  std::vector<Case> cases = {
      {{"--engine"}, "参数 --engine 缺少取值"},
      {{"whoami", "-team"}, "参数 -team 缺少取值"},
      {{"--password-env", "CLI_TEST_UNSET_VAR"}, "环境变量 CLI_TEST_UNSET_VAR 为空"},
      {{"--password-env=CLI_TEST_EMPTY"}, "环境变量 CLI_TEST_EMPTY 为空"},
  };
  for (const auto& c : cases) {
    opts = Options{};
    auto got = parseGlobals(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.msg);
    EXPECT_EQ(ExitCode(got.error()), 2);
  }
  // The first pass already turned on JSON output.
  opts = Options{};
  // --engine is the last word and has no value, so parsing fails, yet JSON stays set and the
  // caller can still report the failure in JSON form.
  auto got = parseGlobals({"--json", "--engine"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(opts.JSON);
}

TEST_F(CliTest, PasswordFromStdinAndEnvLaterWins) {
  ::setenv("CLI_TEST_PW", "from-env", 1);
  {
    // All line ends after the password are dropped, both "\r\n" and the extra "\n". The
    // environment also offers a password here, but --password-stdin stands later and replaces it.
    CaptureIO io("secret\r\n\n");
    auto got = parseGlobals({"--password-env", "CLI_TEST_PW", "--password-stdin", "x"});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(opts.Password, "secret");
  }
  {
    opts = Options{};
    CaptureIO io("secret\n");
    // The same two sources in the opposite order: now the variable wins although standard input
    // held a password. "yes" is accepted as a true value for the switch.
    ASSERT_TRUE(parseGlobals({"--password-stdin=yes", "--password-env=CLI_TEST_PW"}).ok());
    EXPECT_EQ(opts.Password, "from-env");
  }
  {
    opts = Options{};
    // Nothing is left once the line end is removed, and that is an error rather than an empty
    // password.
    CaptureIO io("\r\n");
    auto got = parseGlobals({"--password-stdin"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "--password-stdin 输入为空");
  }
}

TEST_F(CliTest, RunWithoutCommandPrintsOverviewAndHelpWords) {
  // "--json" is taken out as a global flag, which leaves no command, and Run then prints the
  // overview and succeeds. A base::Error converts to true when it holds a failure, so EXPECT_FALSE
  // means success throughout these tests.
  for (Args a : {Args{"--json"}, Args{"help"}, Args{"-h"}, Args{"--help"}}) {
    CaptureIO io;
    EXPECT_FALSE(cli::Run(a)) << a[0];
    EXPECT_NE(io.out.find("Vellumar 韦拉姆命令行 (vellumar)"), std::string::npos);
    EXPECT_NE(io.out.find("           --password-env --password-stdin --api-key-file --version\n"),
              std::string::npos);
  }
  CaptureIO io;
  // In the command's place "-help" with one dash is no help word and is looked up as a command
  // name. After a sub-command the flag parser does accept it.
  auto err = cli::Run({"-help"});
  EXPECT_EQ(ExitCode(err), 2);
  EXPECT_EQ(err.message(), "未知命令 \"-help\"；运行 `vellumar help` 查看全部可用命令");
}

TEST_F(CliTest, MainArgsExitStatusAndOutput) {
  {
    CaptureIO io;
    // With no arguments at all, mainArgs prints a usage line on standard error and returns 2,
    // whereas Run with an empty command prints the overview and succeeds.
    EXPECT_EQ(mainArgs({"vellumar"}), 2);
    EXPECT_EQ(io.err, "usage: vellumar <command> [flags]\n");
    EXPECT_EQ(io.out, "");
  }
  {
    CaptureIO io;
    EXPECT_EQ(mainArgs({"vellumar", "nosuch"}), 2);
    EXPECT_EQ(io.err, "error: 未知命令 \"nosuch\"；运行 `vellumar help` 查看全部可用命令\n");
  }
  {
    CaptureIO io;
    // --json counts even after an unknown command. It moves the failure from standard error to
    // standard output, so a script reading JSON finds it where results appear.
    EXPECT_EQ(mainArgs({"vellumar", "nosuch", "--json"}), 2);
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(io.out.find("{\"ok\":false,\"error\":{\"code\":\"bad_input\",\"exit_code\":2,"), 0u) << io.out;
    EXPECT_EQ(io.out.back(), '\n');
    // The first newline is also the last character, so the envelope is a single line, unlike the
    // indented JSON of successful results.
    EXPECT_EQ(io.out.find('\n'), io.out.size() - 1);  // one line
  }
  {
    // Help of a sub-command's flags is printed on standard output and exits 0.
    CaptureIO io;
    // The flag parser reports a help request as an error, and mainArgs must turn that one into
    // status 0.
    EXPECT_EQ(mainArgs({"vellumar", "exit-codes", "-h"}), 0);
    EXPECT_EQ(io.out.find("Usage of exit-codes:"), 0u);
    EXPECT_EQ(io.err, "");
  }
  {
    // `help <command>` is that command's help; the release's ends with how
    // to run it in CI.
    for (const auto& argv : std::vector<Args>{{"vellumar", "help", "release"},
                                 {"vellumar", "release", "--help"}}) {
      // A fresh capture for each command line keeps the "starts at position 0" check from seeing
      // the former run's text.
      CaptureIO io;
      EXPECT_EQ(mainArgs(argv), 0);
      EXPECT_EQ(io.out.find("Usage of release:"), 0u) << io.out;
      for (const char* want : {"VELLUMAR_DEMO=0 vellumar web --no-open &", "VELLUMAR_KEY_ID", "VELLUMAR_ISSUER_ID",
                               "VELLUMAR_P8_PATH", "VELLUMAR_API_KEY_FILE", "VELLUMAR_UPLOAD_MAX_MB",
                               "VELLUMAR_RELEASE_LOCK_WAIT", "release-state.json", "vellumar exit-codes"})
        EXPECT_NE(io.out.find(want), std::string::npos) << want;
      EXPECT_EQ(io.err, "");
    }
    {
      CaptureIO io;
      EXPECT_EQ(mainArgs({"vellumar", "help", "upload"}), 0);
      EXPECT_EQ(io.out.find("Usage of upload:"), 0u) << io.out;
      EXPECT_NE(io.out.find("VELLUMAR_UPLOAD_MAX_MB"), std::string::npos) << io.out;
    }
    CaptureIO io;
    EXPECT_EQ(mainArgs({"vellumar", "help", "nosuch"}), 2);
    EXPECT_EQ(io.err, "error: 未知命令 \"nosuch\"；运行 `vellumar help` 查看全部可用命令\n");
  }
  {
    CaptureIO io;
    EXPECT_EQ(mainArgs({"vellumar", "exit-codes", "--bogus"}), 2);
    EXPECT_EQ(io.err, "error: flag provided but not defined: -bogus\n");
  }
}

TEST_F(CliTest, UnknownCommandWarnsAboutBrokenProjectFile) {
  std::string dir = std::string(std::getenv("VELLUMAR_TEST_TMP") ? std::getenv("VELLUMAR_TEST_TMP") : "/tmp") +
                    "/cli_warn_project";
  ASSERT_FALSE(ensureParent(dir + "/x"));
  // The second line has no colon after bundle_id, so the project file fails to parse there. The
  // warning below quotes that line without its indentation.
  ASSERT_FALSE(writeFileMode(dir + "/vellumar.yaml", "app:\n  bundle_id com.x\n", 0644));
  CaptureIO io;
  auto err = cli::Run({"--project", dir, "nosuch"});
  EXPECT_EQ(ExitCode(err), 2);
  // The text is compared whole: Run writes the warning but not the unknown-command error, which it
  // returns for mainArgs to print.
  EXPECT_EQ(io.err, "warning: " + dir + "/vellumar.yaml: 第 2 行无法解析: bundle_id com.x\n");
  // With -q the warning is suppressed. A second capture is used because the first already holds
  // the warning from the run before.
  CaptureIO quiet;
  (void)cli::Run({"--project", dir, "-q", "nosuch"});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(CliTest, OptionsFromFlagsThenProjectThenEnvironment) {
  std::string dir = std::string(std::getenv("VELLUMAR_TEST_TMP") ? std::getenv("VELLUMAR_TEST_TMP") : "/tmp") +
                    "/cli_opts_project";
  ASSERT_FALSE(ensureParent(dir + "/x"));
  // The quoted blanks make team present but blank, which must count as not given.
  ASSERT_FALSE(writeFileMode(dir + "/vellumar.yaml",
                             "engine: \"http://127.0.0.1:9\"\naccount: proj@example.com\nteam: '  '\n", 0644));
  ::setenv("VELLUMAR_ACCOUNT", "env-account", 1);
  ::setenv("BRINDLECART_TEAM", " env-team ", 1);
  ::setenv("BRINDLECART_FALLBACK_ACCOUNT", "fb", 1);
  ::setenv("VELLUMAR_PASSWORD", "   ", 1);
  ::setenv("BRINDLECART_PASSWORD", "pw", 1);
  CaptureIO io;
  // Each field shows a different source: Engine from the project file, Team and FallbackAccount
  // from the environment, and Password from the second variable because VELLUMAR_PASSWORD holds
  // just blanks.
  ASSERT_FALSE(cli::Run({"--project", dir, "--account=", "exit-codes"}));
  EXPECT_EQ(opts.Engine, "http://127.0.0.1:9");
  EXPECT_EQ(opts.Account, "proj@example.com");  // an empty flag value leaves the field to the project
  EXPECT_EQ(opts.Team, " env-team ");            // blank project value: the environment, untrimmed
  EXPECT_EQ(opts.FallbackAccount, "fb");
  EXPECT_EQ(opts.Password, "pw");
  // opts is deliberately not reset here: flags must replace the values the first run left as well
  // as those of the project file.
  ASSERT_FALSE(cli::Run({"--project", dir, "--engine", "http://flag", "--account", "flag", "exit-codes"}));
  EXPECT_EQ(opts.Engine, "http://flag");
  EXPECT_EQ(opts.Account, "flag");
  ::unsetenv("BRINDLECART_FALLBACK_ACCOUNT");
}

TEST_F(CliTest, VersionPrintsEngineTextsWithoutEscapes) {
  testing::FakeEngine fake;
  fake.reply("GET /api/vellumar/version", 200,
             R"({"data":{"version":"1.0\u001b]0;pwned\u0007","mode":"demo\u001b[2J\r"}})");
  CaptureIO io;
  EXPECT_FALSE(cli::Run({"--engine", fake.url(), "version"}));
  // The control characters ESC, BEL and CR are removed and the printable rest stays, so "1.0",
  // ESC, "]0;pwned", BEL becomes "1.0]0;pwned". A terminal then shows the engine's text instead of
  // obeying it as a title change or a screen clear.
  EXPECT_EQ(io.out, "cli: 20261202 (engine: 1.0]0;pwned, mode: demo[2J)\n");
}

TEST_F(CliTest, VersionCommandsOffline) {
  {
    CaptureIO io;
    // An unreachable engine is an ordinary result for `version`: it is reported in the text and
    // the command succeeds.
    EXPECT_FALSE(cli::Run({"--engine", "http://127.0.0.1:9", "version"}));
    EXPECT_EQ(io.out, "cli: 20261202 (engine offline)\n");
  }
  {
    // -V prints the version and does not run the command.
    CaptureIO io;
    EXPECT_FALSE(cli::Run({"--engine", "http://127.0.0.1:9", "-V", "nosuch", "list"}));
    EXPECT_EQ(io.out, "cli: 20261202 (engine offline)\n");
  }
  {
    CaptureIO io;
    EXPECT_FALSE(cli::Run({"--json", "version", "--engine", "http://127.0.0.1:9"}));
    EXPECT_EQ(io.out, "{\n  \"cli_version\": \"20261202\",\n  \"engine_reachable\": false\n}\n");
  }
  {
    CaptureIO io;
    // Unlike `version`, this command has nothing to print without the engine, so the failed
    // connection is its error, with exit status 9.
    auto err = cli::Run({"--engine", "http://127.0.0.1:9", "engine-version"});
    EXPECT_EQ(ExitCode(err), 9);
    EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
  }
}

TEST_F(CliTest, ConfirmDestructive) {
  {
    // The second argument says whether standard input passes for a terminal. Without one nobody
    // can answer, so the call fails at once with a usage error that names --yes.
    CaptureIO io("", false);
    auto err = confirmDestructive("删除证书 X");
    EXPECT_EQ(ExitCode(err), 2);
    EXPECT_EQ(err.message(), "非交互环境执行「删除证书 X」必须显式传入 --yes");
    EXPECT_EQ(BuildErrorEnvelope(err).Detail.NextAction, "re-run the command with --yes");
  }
  // Blanks around the answer, its case and further words do not matter. "yep" in the next loop
  // shows that merely beginning with y is not enough.
  for (const char* yes : {"y\n", " YES \n", "Yes please\n"}) {
    CaptureIO io(yes, true);
    EXPECT_FALSE(confirmDestructive("删除")) << yes;
    EXPECT_EQ(io.err, "即将删除，确认继续？[y/N] ");
  }
  // An empty line and the end of input both mean no, matching the capital N in the prompt. A
  // refusal shares exit status 130 and the code "interrupted" with a stopped run, and is not
  // retryable.
  for (const char* no : {"\n", "n\n", "", "yep\n"}) {
    CaptureIO io(no, true);
    auto err = confirmDestructive("删除");
    EXPECT_EQ(ExitCode(err), 130) << no;
    EXPECT_EQ(err.message(), "操作已取消");
    auto env = BuildErrorEnvelope(err);
    EXPECT_EQ(env.Detail.Code, "interrupted");
    EXPECT_FALSE(env.Detail.Retryable);
  }
  // Yes is looked at before the terminal: the same non-interactive input failed in the first
  // block, and now it passes without a prompt.
  opts.Yes = true;
  CaptureIO io("", false);
  EXPECT_FALSE(confirmDestructive("删除"));
  EXPECT_EQ(io.err, "");
}

TEST_F(CliTest, ParseTimeFlex) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;  // RFC 3339 of the result
  };
  // A date alone means midnight UTC, and a time without a zone is UTC too, while a given offset
  // and fraction are kept. February 30 is refused rather than carried into March, and two blanks
  // between date and time are refused although blanks around the whole text are dropped.
  std::vector<Case> cases = {
      {"2026-03-01", true, "2026-03-01T00:00:00Z"},
      {" 2026-03-01 12:30:05 ", true, "2026-03-01T12:30:05Z"},
      {"2026-03-01T12:30:05+08:00", true, "2026-03-01T12:30:05+08:00"},
      {"2026-03-01T12:30:05.25Z", true, "2026-03-01T12:30:05.25Z"},
      {"", false, ""},
      {"   ", false, ""},
      {"2026-02-30", false, ""},
      {"2026-03-01  12:30:05", false, ""},
      {"yesterday", false, ""},
  };
  for (const auto& c : cases) {
    auto t = parseTimeFlex(c.in);
    EXPECT_EQ(t.has_value(), c.ok) << c.in;
    // The result is read just when it exists and was expected; a mismatch has already been
    // reported by the check above.
    if (t && c.ok) { EXPECT_EQ(t->Format(), c.want) << c.in; }
  }
}

TEST_F(CliTest, ReorderAndParseSubcommandFlags) {
  FlagSet fs("cert download");
  std::string* out = fs.String("o", "", "output");
  bool* force = fs.Bool("force", false, "force");
  int64_t* n = fs.Int("n", 0, "count");
  // Flags may follow positional words: ID does not end flag parsing, and -o takes "out.p12" with
  // it, so ID and tail are left. The values arrive through the pointers obtained from fs above.
  auto words = parse(fs, {"ID", "-o", "out.p12", "--force", "--n=3", "tail"});
  ASSERT_TRUE(words.ok()) << words.error().message();
  EXPECT_EQ(*words, (Args{"ID", "tail"}));
  EXPECT_EQ(*out, "out.p12");
  EXPECT_TRUE(*force);
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(fs.IsSet("o"));

  // force is boolean and takes no next word, so b stays positional. Words from "--" on keep their
  // place, and -o there is not moved forward as a flag.
  EXPECT_EQ(reorderFlags(fs, {"a", "--force", "b", "--", "-o", "x"}), (Args{"--force", "a", "b", "--", "-o", "x"}));
  // An unknown flag takes no value, so its next word stays positional.
  EXPECT_EQ(reorderFlags(fs, {"--zzz", "v", "-"}), (Args{"--zzz", "v", "-"}));

  struct Fail {
    Args in;
    std::string msg;
  };
  std::vector<Fail> fails = {
      {{"--zzz"}, "flag provided but not defined: -zzz"},
      {{"-o"}, "flag needs an argument: -o"},
      {{"--n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"---o"}, "bad flag syntax: ---o"},
  };
  for (const auto& f : fails) {
    // A new set for each case, since fs above already carries parsed values. The flags must match
    // those the expected messages name.
    FlagSet s("cert download");
    s.String("o", "", "output");
    s.Bool("force", false, "force");
    s.Int("n", 0, "count");
    CaptureIO io;
    auto r = parse(s, f.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), f.msg);
    EXPECT_EQ(io.out, "");  // the parser's own text is dropped on failure
    EXPECT_EQ(ExitCode(usageErr("{}", r.error())), 2);
  }
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    FlagSet s("skill");
    s.String("format", "claude", "技能格式");
    s.Bool("force", true, "覆盖");
    CaptureIO io;
    auto r = parse(s, {h});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrHelp));
    // Wrapping by usageErr must keep ErrHelp recognizable, or a help request would end as a usage
    // failure with status 2 instead of 0.
    EXPECT_TRUE(base::Is(usageErr("{}", r.error()), ErrHelp));
    // Flags are listed by name, not in order of declaration: force comes before format though it
    // was added second. A text default is quoted and a boolean one is not.
    EXPECT_EQ(io.out, "Usage of skill:\n  -force\n    \t覆盖 (default true)\n  -format string\n    \t技能格式 (default \"claude\")\n");
  }
}

TEST_F(CliTest, ShouldApplyGlobalSelection) {
  opts.Account = "a";
  EXPECT_TRUE(shouldApplyGlobalSelection("cert", {"list"}));
  // For `version` the first argument decides: any word that is not a flag, even an empty one, asks
  // for the selection, while no argument or a leading flag does not.
  EXPECT_TRUE(shouldApplyGlobalSelection("version", {"list"}));
  EXPECT_TRUE(shouldApplyGlobalSelection("version", {""}));
  EXPECT_FALSE(shouldApplyGlobalSelection("version", {}));
  EXPECT_FALSE(shouldApplyGlobalSelection("version", {"--engine", "x"}));
  // A help request needs no account or team. After "--" the same word is plain data, so the
  // selection applies again.
  EXPECT_FALSE(shouldApplyGlobalSelection("cert", {"list", "--help"}));
  EXPECT_TRUE(shouldApplyGlobalSelection("cert", {"list", "--", "--help"}));
  // Account is still set here, so these commands are excluded by their names and not for want of a
  // selection.
  for (const char* w : {"whoami", "login", "web", "skill", "settings", "release", "init"}) {
    EXPECT_FALSE(shouldApplyGlobalSelection(w, {})) << w;
  }
  // With no account chosen there is nothing to apply, but portal cookies in the environment are
  // enough by themselves.
  opts.Account.clear();
  EXPECT_FALSE(shouldApplyGlobalSelection("cert", {"list"}));
  ::setenv("VELLUMAR_PORTAL_COOKIES", "c=1", 1);
  EXPECT_TRUE(shouldApplyGlobalSelection("cert", {"list"}));
}

TEST_F(CliTest, PrintDataSortsMembersAndEscapes) {
  CaptureIO io;
  EXPECT_FALSE(printData(R"({"b":1,"a":"<x&y>"})"));
  EXPECT_FALSE(printData(""));
  EXPECT_FALSE(printData("null"));
  EXPECT_EQ(io.out, "{\n  \"a\": \"\\u003cx\\u0026y\\u003e\",\n  \"b\": 1\n}\nnull\nnull\n");
  opts.Quiet = true;
  CaptureIO quiet;
  EXPECT_FALSE(printData("{}"));
  EXPECT_EQ(quiet.out, "");
  // Quiet is still true, so this shows that JSON output takes precedence over it.
  opts.JSON = true;
  EXPECT_FALSE(printData("{}"));
  EXPECT_EQ(quiet.out, "{}\n");
}

TEST_F(CliTest, TwoFactorCodePattern) {
  EXPECT_EQ(findTwoFactorCode("Your code is 123456."), "123456");
  // The first six digits of 1234567 do not count, because a seventh follows without a word
  // boundary; the search goes on to 654321.
  EXPECT_EQ(findTwoFactorCode("1234567 then 654321"), "654321");
  // 12345 is one digit short, and the digits after abc have no boundary before them and are seven
  // long.
  EXPECT_FALSE(findTwoFactorCode("12345 abc1234567"));
}

}  // namespace
}  // namespace vellumar::cli
