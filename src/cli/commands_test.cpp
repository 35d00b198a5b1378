/*
 * Runs whole command lines in process through cli::Run and checks exit codes, exact messages, JSON
 * and written files for the skill, web and version commands. Each call sits in a scope with its
 * own CaptureIO, which holds what that call printed. A FakeEngine plays an engine that is already
 * up, while a callback given to setEngineHost plays one the web command would start itself. The
 * options, working directory, environment and engine host belong to the whole process, so the
 * fixture sets them before a test and puts them back after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/fake_engine_testutil.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/skill.h"
#include "cli/web.h"
#include "testutil/no_home.h"
#include "testutil/temp_dir.h"

namespace vellumar::cli {
namespace {

// The root is made once per process and shared by the tests, so each caller needs a name of its
// own; SetUp passes the test's name.
std::string tmpDir(const std::string& name) {
  // Fresh each run (see NewTestDir), made on first use.
  static const std::string root = testutil::NewTestDir("cli_cmd");
  std::string d = root + "/" + name;
  // ensureParent makes the folder above the path it gets, so asking for d + "/x" creates d itself
  // and no file x.
  EXPECT_FALSE(ensureParent(d + "/x"));
  return d;
}

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison with
// the expected text.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs in a folder of its own with HOME pointing into it.
class CommandTest : public ::testing::Test {
 protected:
  // Saves the process state before changing it. The order matters: the old folder has to be read
  // before chdir, and HOME before setenv.
  void SetUp() override {
    opts = Options{};
    dir = tmpDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(::getcwd(oldCwd, sizeof oldCwd));
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const char* h = std::getenv("HOME");
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    oldHome = h ? h : "";
    ::setenv("HOME", (dir + "/home").c_str(), 1);
#ifdef _WIN32  // the home folder there is the profile folder
    const char* u = std::getenv("USERPROFILE");
    oldProfile = u ? u : "";
    ::setenv("USERPROFILE", (dir + "/home").c_str(), 1);
#endif
    ::unsetenv("VELLUMAR_ENGINE");
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(oldCwd), 0);
    ::setenv("HOME", oldHome.c_str(), 1);
#ifdef _WIN32
    ::setenv("USERPROFILE", oldProfile.c_str(), 1);
#endif
    // Host callbacks capture locals of the test body by reference, so none may stay registered
    // once the test is over.
    setEngineHost(nullptr);
  }
  std::string dir, oldHome, oldProfile;
  char oldCwd[4096];
};

TEST_F(CommandTest, SkillPrintsWithAndWithoutFrontMatter) {
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"skill"}));
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    EXPECT_EQ(io.out.rfind("---\nname: vellumar\ndescription: ", 0), 0u);
    EXPECT_NE(io.out.find("---\n\n# vellumar (version: 20261202)\n\n"), std::string::npos);
  }
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"skill", "--format", "agents", "-q"}));  // quiet still prints the document
    EXPECT_EQ(io.out, skillBody());
    EXPECT_EQ(io.out.back(), '\n');
  }
  {
    CaptureIO io;
    // The global flag stands before the command here, and the format uses the "=" form.
    ASSERT_FALSE(cli::Run({"--json", "skill", "--format=agents"}));
    auto v = json::Parse(io.out);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->find("format")->stringOr(""), "agents");
    EXPECT_EQ(v->find("content")->stringOr(""), skillBody());
  }
}

// Ties the table in the skill document to exitCodeTable(), so a code added, removed or moved in
// one of them alone fails here.
TEST_F(CommandTest, SkillExitCodeTableFollowsTheCodes) {
  std::string body = skillBody();
  // Rows of the exit-code table are the lines "| `<digits>` | `...".
  std::vector<int> codes;
  for (const auto& line : base::Split(body, "\n")) {
    if (line.rfind("| `", 0) != 0) continue;
    // The prefix "| `" is three characters long. For "| `9` | ..." the closing backtick is at 4,
    // so num is substr(3, 1), which is "9".
    size_t end = line.find('`', 3);
    std::string num = line.substr(3, end - 3);
    // Other tables also have rows that open with a backtick; those with something other than
    // digits inside are passed over.
    if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos) codes.push_back(std::stoi(num));
  }
  std::vector<int> want;
  for (const auto& r : exitCodeTable()) want.push_back(r.Code);
  EXPECT_EQ(codes, want);
  EXPECT_NE(body.find("| `9` | `upstream_error` | 引擎不可达或 Apple 上游服务异常 | `true` | `vellumar doctor` |"),
            std::string::npos);
}

// The blocks share one folder and build on each other: the last one needs the user file that the
// first one installed.
TEST_F(CommandTest, SkillInstallTargets) {
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"skill", "--format", "agents", "--install", "user"}));
    std::string p = dir + "/home/.agents/skills/vellumar/SKILL.md";
    EXPECT_EQ(io.out, "已生成技能文件: " + p + "\n");
    EXPECT_EQ(readAll(p), skillBody());
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  }
  {
    // The format comparison is exact: "Claude" gets no front matter.
    CaptureIO io;
    // "project" is resolved against the working directory, which SetUp made dir. The odd spelling
    // still goes below .claude.
    ASSERT_FALSE(cli::Run({"skill", "--format", "Claude", "--install", "project"}));
    EXPECT_EQ(readAll(dir + "/.claude/skills/vellumar/SKILL.md"), skillBody());
  }
  {
    CaptureIO io;
    // With -o given, the install value is not looked at, so "bogus" passes. The path is reported
    // as typed, still relative.
    ASSERT_FALSE(cli::Run({"--json", "skill", "-o", "out/s.md", "--install", "bogus"}));
    EXPECT_EQ(readAll(dir + "/out/s.md").rfind("---\nname: vellumar\n", 0), 0u);
    EXPECT_EQ(io.out, "{\n  \"path\": \"out/s.md\",\n  \"format\": \"claude\"\n}\n");
  }
  {
    CaptureIO io;
    auto err = cli::Run({"skill", "--install", "bogus"});
    EXPECT_EQ(ExitCode(err), 2);
    EXPECT_EQ(err.message(), "--install 支持 none|user|project");
  }
  {
    CaptureIO io;
    EXPECT_FALSE(cli::Run({"skill", "--format", "agents", "--install", "user"}));  // replaced
    // Overwriting is the default, as the call above shows, so a refusal has to be asked for with
    // --force=false.
    auto err = cli::Run({"skill", "--format", "agents", "--install", "user", "--force=false"});
    EXPECT_EQ(ExitCode(err), 2);
    EXPECT_EQ(err.message(), dir + "/home/.agents/skills/vellumar/SKILL.md 已存在（使用 --force 覆盖）");
  }
}

TEST_F(CommandTest, WebFindsARunningEngine) {
  testing::FakeEngine fake;
  fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
  bool hosted = false;
  setEngineHost([&](const WebHostRequest&) { hosted = true; return base::Error(); });
  std::string addr = "127.0.0.1:" + std::to_string(fake.port());
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"web", "--addr", addr, "--no-open"}));
    EXPECT_EQ(io.out, "检测到引擎已在运行: http://" + addr + "\n");
  }
  {
    CaptureIO io;
    // --listen wins over --addr, so the dead port 1 is not tried. Under --json the notice moves to
    // the error stream and standard output stays empty.
    ASSERT_FALSE(cli::Run({"--json", "web", "--listen", addr, "--addr", "127.0.0.1:1", "--no-open"}));
    EXPECT_EQ(io.err, "检测到引擎已在运行: http://" + addr + "\n");
    EXPECT_EQ(io.out, "");
  }
  EXPECT_FALSE(hosted);
}

TEST_F(CommandTest, WebStartsAHostWithTheFlags) {
  WebHostRequest seen;
  int calls = 0;
  setEngineHost([&](const WebHostRequest& r) {
    // The copy includes onStarted, which refers to locals of cmdWeb. It may be called only while
    // the host runs; afterwards the test reads just the plain fields.
    seen = r;
    ++calls;
    r.onStarted("live", "/data/dir");
    return base::Error();
  });
  // Nothing may answer at this port, or cmdWeb would report a running engine and not call the
  // host.
  int port = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ::setenv("VELLUMAR_DEMO", "1", 1);
  {
    CaptureIO io;
    // The environment asks for demo mode, and the explicit --demo=false has to beat it.
    ASSERT_FALSE(cli::Run({"web", "--addr", addr, "--demo=false", "--no-open", "--data", "d", "--ui", "u"}));
    EXPECT_EQ(io.out, "引擎已启动: http://" + addr + " (mode=live, data=/data/dir)\n");
    EXPECT_EQ(io.err, "");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.addr, addr);
  EXPECT_TRUE(seen.demoGiven);
  EXPECT_FALSE(seen.demo);
  EXPECT_EQ(seen.data, "d");
  EXPECT_EQ(seen.ui, "u");

  ::setenv("VELLUMAR_DEMO", "0", 1);
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"web", "--addr", addr, "--no-open", "-q"}));
    EXPECT_EQ(io.out + io.err, "");
  }
  EXPECT_FALSE(seen.demoGiven);
  EXPECT_FALSE(seen.demo);  // the default follows VELLUMAR_DEMO=0
  ::unsetenv("VELLUMAR_DEMO");

  // A listen address off the loopback interface needs the opt-in, and is
  // announced as reachable.
  {
    CaptureIO io;
    // Refused before the probe and before the host is called, as a usage error.
    EXPECT_EQ(ExitCode(cli::Run({"web", "--addr", "0.0.0.0:" + std::to_string(port), "--no-open", "-q"})), 2);
  }
  {
    CaptureIO io;
    // -q silences the start notice but not this warning.
    ASSERT_FALSE(cli::Run({"web", "--addr", "0.0.0.0:" + std::to_string(port), "--no-open", "-q", "--allow-remote"}));
    EXPECT_NE(io.err.find("warning: --allow-remote：监听地址 0.0.0.0:"), std::string::npos) << io.err;
    EXPECT_NE(io.err.find("没有身份验证"), std::string::npos);
  }
  {
    // An empty address means the default one. Another suite's engine may be
    // on it right now (the desktop program's tests use 8480): then the
    // command finds that one instead of starting a host, on the same address.
    CaptureIO io;
    // Tells the two outcomes apart: a higher count means the host ran and seen is from this call,
    // otherwise seen is still from an earlier one.
    const int before = calls;
    ASSERT_FALSE(cli::Run({"web", "--addr", "", "--no-open", "--data", "x"}));
    if (calls > before) EXPECT_EQ(seen.addr, "127.0.0.1:8480");
    else EXPECT_EQ(io.out, "检测到引擎已在运行: http://127.0.0.1:8480\n");
  }
}

// With no home folder known, "--install user" must fail and write nothing,
// rather than guess a folder (it used to write below "/").
TEST_F(CommandTest, SkillInstallUserWithoutAHomeFails) {
  // The callback reports by number: 1 for an unexpected success, 2 for the wrong message, 3 for a
  // file written below "/", 0 for a pass.
  int got = testutil::RunWithoutHome([] {
    CaptureIO io;
    auto err = cli::Run({"skill", "--install", "user"});
    if (!err) return 1;
    if (err.message().find("home folder unknown") == std::string::npos) return 2;
    struct stat st{};
    // lstat also notices a symbolic link whose target does not exist.
    return ::lstat("/.claude/skills/vellumar/SKILL.md", &st) == 0 ? 3 : 0;
  });
  if (got == testutil::kCannotLoseHome) GTEST_SKIP() << "cannot become a user without a home here";
  EXPECT_EQ(got, 0);
}

TEST_F(CommandTest, WebStartFailureKeepsItsCode) {
  // Code 9 and the message must come through cmdWeb unchanged. The unknown flag further down gives
  // 2 instead, since parsing fails before the host is reached.
  setEngineHost([](const WebHostRequest&) { return ExitError(9, base::Error::New("listen tcp: address in use")); });
  CaptureIO io;
  auto err = cli::Run({"web", "--addr", "127.0.0.1:" + std::to_string(testing::freePort()), "--no-open"});
  EXPECT_EQ(ExitCode(err), 9);
  EXPECT_EQ(err.message(), "listen tcp: address in use");
  CaptureIO io2;
  EXPECT_EQ(ExitCode(cli::Run({"web", "--bogus"})), 2);
}

}  // namespace
}  // namespace vellumar::cli

namespace vellumar::cli {
namespace {

TEST(VersionOnline, PrintsEngineVersionAndMode) {
  // This test does not use the fixture, so it clears the shared options itself, here and again at
  // the end.
  opts = Options{};
  testing::FakeEngine fake;
  fake.reply("GET /api/vellumar/version", 200,
             R"({"data":{"version":"20261202","commit":"local","mode":"demo","install_port":9891}})");
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"version", "--engine", fake.url()}));
    EXPECT_EQ(io.out, "cli: 20261202 (engine: 20261202, mode: demo)\n");
  }
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"-V", "--json", "--engine", fake.url()}));
    // The engine object comes out with its keys in alphabetical order, not in the order the fake
    // sent them.
    EXPECT_EQ(io.out,
              "{\n  \"cli_version\": \"20261202\",\n  \"engine\": {\n    \"commit\": \"local\",\n    \"install_port\": 9891,\n"
              "    \"mode\": \"demo\",\n    \"version\": \"20261202\"\n  },\n  \"engine_reachable\": true\n}\n");
  }
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"engine-version", "--engine", fake.url()}));
    EXPECT_EQ(io.out.rfind("{\n  \"commit\": \"local\",", 0), 0u) << io.out;
  }
  opts = Options{};
}

}  // namespace
}  // namespace vellumar::cli
