// End-to-end tests of the vellumar program: each test runs the built binary
// as a child process with its own environment and reads what it prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/fake_engine_testutil.h"
#include "fakes/fake_asc.h"
#include "json/value.h"
#include "testutil/shell.h"
#include "testutil/tls_probe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string tmpDir(const std::string& name) {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  std::string d = std::string(t && *t ? t : "/tmp") + "/e2e_" + std::to_string(::getpid()) + "_" + name;
  std::string cmd = "mkdir -p '" + d + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return d;
}

using vellumar::cli::testing::freePort;

// The environment of the child: the parent's without the program's own
// variables, plus extra entries.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto overridden = [&](const std::string& s) {
    std::string name = s.substr(0, s.find('=') + 1);
    for (const auto& x : extra) {
      if (x.rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (overridden(s)) continue;
    if (s.rfind("VELLUMAR_", 0) == 0 && s.rfind("VELLUMAR_TEST_TMP=", 0) != 0) continue;
    if (s.rfind("BRINDLECART_", 0) == 0) continue;
    env.push_back(s);
  }
  // Nothing may answer at the default engine address by accident (an
  // address the caller gives wins: the first of two entries is the one read).
  if (!overridden("VELLUMAR_ENGINE=")) env.push_back("VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(freePort()));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string stdoutText, stderrText;

  // Reads what is available until the deadline or the end of both streams.
  void pump(Clock::time_point until) {
    while (Clock::now() < until && (out >= 0 || err >= 0)) {
      pollfd fds[2];
      int n = 0;
      if (out >= 0) fds[n++] = {out, POLLIN, 0};
      if (err >= 0) fds[n++] = {err, POLLIN, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(fds, n, std::max(ms, 1)) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == out;
        if (k <= 0) {
          ::close(fds[i].fd);
          (isOut ? out : err) = -1;
        } else {
          (isOut ? stdoutText : stderrText).append(buf, static_cast<size_t>(k));
        }
      }
    }
  }
  // Waits for the exit status; -1 when it did not end in time.
  int wait(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    pump(until);
    while (Clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

// stdoutPath: a file that takes standard output instead of the pipe;
// stdoutFd: a descriptor that does; wrapper: a program (with its
// arguments) that runs the binary, such as prlimit.
std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const std::string& cwd = "", const std::string& stdoutPath = "", int stdoutFd = -1,
                             const std::vector<std::string>& wrapper = {}) {
  auto c = std::make_unique<Child>();
  int po[2], pe[2];
  EXPECT_EQ(::pipe(po), 0);
  EXPECT_EQ(::pipe(pe), 0);
  std::vector<std::string> argv = wrapper;
  argv.push_back(VELLUMAR_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto envs = childEnv(env);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) {
      ::dup2(stdoutFd, 1);
    } else if (stdoutPath.empty()) {
      ::dup2(po[1], 1);
    } else {
      int fd = ::open(stdoutPath.c_str(), O_WRONLY);
      if (fd < 0) _exit(127);
      ::dup2(fd, 1);
    }
    ::dup2(pe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(po[0]);
    ::close(pe[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (!wrapper.empty()) {
      // The wrapper is found on the search path.
      for (const auto& e : envs)
        if (e.rfind("PATH=", 0) == 0) ::setenv("PATH", e.c_str() + 5, 1);
      ::execvpe(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(po[1]);
  ::close(pe[1]);
  if (!stdoutPath.empty() || stdoutFd >= 0) {
    ::close(po[0]);
    po[0] = -1;
  }
  c->pid = pid;
  c->out = po[0];
  c->err = pe[0];
  return c;
}

struct Done {
  int status;
  std::string out, err;
};

Done run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, const std::string& cwd = "") {
  auto c = start(args, env, cwd);
  int st = c->wait(std::chrono::seconds(60));
  return {st, c->stdoutText, c->stderrText};
}

TEST(E2E, NoArgumentsPrintsUsageAndExits2) {
  auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: vellumar <command> [flags]\n");
  EXPECT_EQ(r.out, "");
}

TEST(E2E, ExitCodesTable) {
  auto r = run({"exit-codes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 16);
  EXPECT_NE(r.out.find("130 interrupted          用户取消或进程中断\n"), std::string::npos);
  auto j = run({"exit-codes", "--json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out.find("[\n  {\n    \"code\": 0,"), 0u);
}

TEST(E2E, JSONErrorsAreOneObject) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {{"--json", "no-such-command"}, 2, "\"code\":\"bad_input\""},
      {{"exit-codes", "--bogus", "-json"}, 2, "\"flag provided but not defined: -bogus\""},
      {{"--json", "--engine"}, 2, "参数 --engine 缺少取值"},
      {{"--json", "engine-version"}, 9, "\"next_action\":\"vellumar web --no-open\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find("{\"ok\":false,\"error\":{"), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.out.find(c.code), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto plain = run({"no-such-command"});
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "error: 未知命令 \"no-such-command\"；运行 `vellumar help` 查看全部可用命令\n");
}

TEST(E2E, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A full disk: every write of standard output fails with ENOSPC.
  std::vector<Case> cases = {
      {{"exit-codes"}, "error: write /dev/stdout: no space left on device\n"},
      {{"help"}, "error: write /dev/stdout: no space left on device\n"},
      // The JSON error envelope cannot go to standard output either.
      {{"exit-codes", "--json"}, "error: write /dev/stdout: no space left on device\n"},
  };
  for (const auto& c : cases) {
    auto child = start(c.args, {}, "", "/dev/full");
    int st = child->wait(std::chrono::seconds(60));
    EXPECT_EQ(st, 1) << c.args[0];
    EXPECT_EQ(child->stderrText, c.err) << c.args[0];
  }
}

// Standard output is a pipe whose reader has gone (`vellumar help | true`):
// the write fails and says so, and SIGPIPE does not end the program.
TEST(E2E, OutputIntoAPipeNobodyReadsFailsWithoutSIGPIPE) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  auto child = start({"help"}, {}, "", "", p[1]);
  ::close(p[1]);
  int st = child->wait(std::chrono::seconds(60));
  EXPECT_EQ(st, 1) << "128 + 13 is SIGPIPE";
  EXPECT_EQ(child->stderrText, "error: write /dev/stdout: broken pipe\n");
}

TEST(E2E, VersionWithoutEngine) {
  auto r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "cli: 20261202 (engine offline)\n");
}

TEST(E2E, SkillInstallsIntoHome) {
  std::string home = tmpDir("skill_home");
  auto r = run({"skill", "--format", "agents", "--install", "user"}, {"HOME=" + home});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = home + "/.agents/skills/vellumar/SKILL.md";
  EXPECT_EQ(r.out, "已生成技能文件: " + path + "\n");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("# vellumar (version: 20261202)\n", 0), 0u);
  auto again = run({"skill", "--format", "agents", "--install", "user", "--force=false"}, {"HOME=" + home});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("已存在（使用 --force 覆盖）"), std::string::npos);
}

TEST(E2E, WebHostsAnEngineAndStopsOnSigterm) {
  std::string home = tmpDir("web_home");
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = start({"web", "--addr", addr, "--no-open"}, {"VELLUMAR_HOME=" + home, "HOME=" + home});
  // Wait for the health route to answer, with a deadline.
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1, 0);
  std::string body;
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    c->pump(Clock::now() + std::chrono::milliseconds(50));
    if (auto res = http.Get("/api/health"); res && res->status == 200) {
      body = res->body;
      break;
    }
  }
  ASSERT_FALSE(body.empty()) << "stdout: " << c->stdoutText << "\nstderr: " << c->stderrText;
  EXPECT_EQ(body.rfind("{\"data\":{", 0), 0u) << body;
  EXPECT_NE(body.find("\"status\":\"ok\""), std::string::npos) << body;
  struct stat st{};
  EXPECT_EQ(::stat((home + "/state.json").c_str(), &st), 0);

  // A second web on the same address finds it running and exits at once.
  auto second = run({"web", "--addr", addr, "--no-open"}, {"VELLUMAR_HOME=" + home});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "检测到引擎已在运行: http://" + addr + "\n");

  ASSERT_EQ(::kill(c->pid, SIGTERM), 0);
  EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << c->stderrText;
  EXPECT_NE(c->stdoutText.find("引擎已启动: http://" + addr + " (mode=demo, data=" + home + ")"), std::string::npos)
      << c->stdoutText;
}

// Starts `web` on a free port of a new data folder and waits until its
// health route answers.
struct WebRun {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string home;
};

WebRun startWeb(const std::string& name, std::vector<std::string> env = {},
                const std::vector<std::string>& wrapper = {}) {
  WebRun w;
  w.home = tmpDir(name);
  w.port = freePort();
  env.push_back("VELLUMAR_HOME=" + w.home);
  env.push_back("HOME=" + w.home);
  w.child = start({"web", "--addr", "127.0.0.1:" + std::to_string(w.port), "--no-open"}, env, "", "", -1, wrapper);
  httplib::Client http("127.0.0.1", w.port);
  http.set_connection_timeout(1, 0);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    w.child->pump(Clock::now() + std::chrono::milliseconds(50));
    if (auto res = http.Get("/api/health"); res && res->status == 200) return w;
  }
  ADD_FAILURE() << "web did not answer: " << w.child->stdoutText << w.child->stderrText;
  return w;
}

// Devices, port scanners and browsers on the LAN that drop their TLS
// connections to the install server's HTTPS port (handshakes without a
// request, cut handshakes, replies reset before they are read) leave the
// engine answering its API throughout and afterwards.
TEST(E2E, WebSurvivesLANClientsThatHangUpOnTheHTTPSPort) {
  int httpPort = freePort(), httpsPort = freePort();
  ASSERT_NE(httpPort, httpsPort);
  auto w = startWeb("web_hangups", {"VELLUMAR_INSTALL_PORT=" + std::to_string(httpPort),
                                    "VELLUMAR_INSTALL_HTTPS_PORT=" + std::to_string(httpsPort)});
  ASSERT_TRUE(w.child && w.child->pid > 0);
  bool listening = false;
  for (auto until = Clock::now() + std::chrono::seconds(60); !listening && Clock::now() < until;) {
    w.child->pump(Clock::now() + std::chrono::milliseconds(50));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(httpsPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ASSERT_TRUE(listening) << w.child->stdoutText << w.child->stderrText;
  // A stored package large enough that every cut download stops in the
  // middle of it: made by Python's zipfile, stored through the upload route.
  const std::string ipa = w.home + "/big.ipa";
  const char* makeIPA =
      "import os,plistlib,sys,zipfile\n"
      "info={'CFBundleIdentifier':'com.example.big','CFBundleVersion':'7','CFBundleShortVersionString':'1.0'}\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED) as z:\n"
      "  z.writestr('Payload/Big.app/Info.plist',plistlib.dumps(info))\n"
      "  z.writestr('Payload/Big.app/Big',os.urandom(8<<20))\n";
  auto made = vellumar::testutil::RunShell("python3 -c " + vellumar::testutil::ShellQuote(makeIPA) + " " +
                                           vellumar::testutil::ShellQuote(ipa));
  ASSERT_EQ(made.code, 0) << made.out;
  auto up = vellumar::testutil::RunShell("curl -sS --noproxy '*' -F " + vellumar::testutil::ShellQuote("file=@" + ipa) +
                                         " http://127.0.0.1:" + std::to_string(w.port) + "/api/files");
  auto reply = vellumar::json::Parse(up.out);
  ASSERT_TRUE(reply.ok()) << up.out;
  std::string fileID = (*reply)["data"]["file"]["id"].stringOr("");
  ASSERT_FALSE(fileID.empty()) << up.out;
  std::string health = "http://127.0.0.1:" + std::to_string(w.port) + "/api/health";
  // 102 handshakes closed without a request, 34 cut short, 34 downloads of
  // the package reset after its first byte; the engine's health every
  // tenth round.
  auto probe = vellumar::testutil::RunTLSHangupProbe("127.0.0.1", httpsPort, "/" + fileID + ".ipa", health, 170);
  EXPECT_EQ(probe.out, "ok\n");
  // The package is still served whole afterwards.
  auto whole = vellumar::testutil::RunShell("curl -sk --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' https://127.0.0.1:" +
                                            std::to_string(httpsPort) + "/" + fileID + ".ipa");
  struct stat st{};
  ASSERT_EQ(::stat(ipa.c_str(), &st), 0);
  EXPECT_EQ(whole.out, "200 " + std::to_string(st.st_size));
  httplib::Client http("127.0.0.1", w.port);
  auto res = http.Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

TEST(E2E, WebEndsWhenItsEngineIsShutDown) {
  auto w = startWeb("web_shutdown");
  httplib::Client http("127.0.0.1", w.port);
  auto res = http.Post("/api/shutdown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"data\":{\"stopping\":true}}\n");
  // No signal: the command ends by itself, with success, and lets go of
  // the data folder.
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
  auto again = startWeb("web_shutdown");
  ASSERT_EQ(::kill(again.child->pid, SIGTERM), 0);
  EXPECT_EQ(again.child->wait(std::chrono::seconds(30)), 0) << again.child->stderrText;
}

// The data folder of a demo engine that ran once and stopped, for a run of
// the program under a file-size limit (which could not write the first
// state document).
WebRun seededThenLimited(const std::string& name, const std::string& fsize,
                         const std::function<void(const WebRun&)>& fill = {}) {
  {
    auto first = startWeb(name);
    if (fill) fill(first);
    EXPECT_EQ(::kill(first.child->pid, SIGTERM), 0);
    EXPECT_EQ(first.child->wait(std::chrono::seconds(30)), 0) << first.child->stderrText;
  }
  return startWeb(name, {}, {"prlimit", "--fsize=" + fsize});
}

// Runs cmd while the engine's output is drained (a full pipe would stall
// it); what cmd printed and its exit status.
vellumar::testutil::ShellResult runBeside(Child& engine, const std::string& cmd) {
  vellumar::testutil::ShellResult out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out = vellumar::testutil::RunShell(cmd);
    done = true;
  });
  while (!done) engine.pump(Clock::now() + std::chrono::milliseconds(100));
  t.join();
  return out;
}

bool haveTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (vellumar::testutil::RunShell(std::string("command -v ") + t).out.empty()) return false;
  return true;
}

// Under a file-size limit a write past it fails with EFBIG, and raises
// SIGXFSZ, whose default action ends the process. The program as shipped
// answers the upload with a 5xx and stays up; the test leaves the signal to
// the program (it only checks that it does not pass an ignored one on).
TEST(E2E, WebUnderAFileSizeLimitAnswersAnUpload5xxAndStaysUp) {
  if (!haveTools({"prlimit", "curl"})) GTEST_SKIP() << "prlimit and curl are needed";
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "SIGXFSZ ignored here would be ignored by the child too";
  auto w = seededThenLimited("fsize_upload", "1048576");
  const std::string big = w.home + ".upload.bin";
  { std::ofstream touch(big); }
  ASSERT_EQ(::truncate(big.c_str(), 5 << 20), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(w.port);
  struct Case {
    const char* what;
    std::string curlArgs;
  } cases[] = {
      {"file upload", "-F " + vellumar::testutil::ShellQuote("file=@" + big + ";filename=Big.ipa") + " " + url +
                          "/api/files?local_only=1"},
      {"archive import", "-H 'Content-Type: application/zip' --data-binary @" + vellumar::testutil::ShellQuote(big) +
                             " " + url + "/api/account/versions/ver_100/metadata/import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = runBeside(*w.child, "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' " + c.curlArgs);
    EXPECT_EQ(up.out.size(), 3u) << up.out;
    EXPECT_EQ(up.out[0], '5') << up.out;
    auto health = runBeside(*w.child, "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' " + url + "/api/health");
    EXPECT_EQ(health.out, "200") << w.child->stderrText;
    ASSERT_EQ(::waitpid(w.child->pid, nullptr, WNOHANG), 0) << "the engine ended: " << w.child->stderrText;
  }
  ::unlink(big.c_str());
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

// Every route that writes, on a data folder where nothing can be written
// (a file-size limit of 0 refuses every byte): 500, a message that names no
// path of the folder, and every file of the folder as it was. The table is
// the script's (one line per route); routes that write nothing answer 2xx
// and change nothing either.
TEST(E2E, EveryWriteRouteOnAFullDiskAnswers500AndChangesNothing) {
  if (!haveTools({"prlimit", "python3", "openssl"})) GTEST_SKIP() << "prlimit, python3 and openssl are needed";
  const std::string script = std::string(E2E_SOURCE_DIR) + "/full_disk_routes.py";
  std::string ids;
  auto w = seededThenLimited("full_disk", "0", [&](const WebRun& first) {
    ids = first.home + ".ids.json";
    auto seeded = runBeside(*first.child, "python3 " + vellumar::testutil::ShellQuote(script) + " seed http://127.0.0.1:" +
                                              std::to_string(first.port) + " " +
                                              vellumar::testutil::ShellQuote(first.home) + " " +
                                              vellumar::testutil::ShellQuote(ids));
    ASSERT_EQ(seeded.code, 0) << seeded.out;
  });
  ASSERT_FALSE(ids.empty());
  auto checked = runBeside(*w.child, "python3 " + vellumar::testutil::ShellQuote(script) + " check http://127.0.0.1:" +
                                         std::to_string(w.port) + " " + vellumar::testutil::ShellQuote(w.home) + " " +
                                         vellumar::testutil::ShellQuote(ids));
  EXPECT_TRUE(checked.code == 0 || checked.code == 1) << checked.out;
  bool anyRoute = false;
  size_t at = 0;
  while (at < checked.out.size()) {
    size_t end = checked.out.find('\n', at);
    if (end == std::string::npos) end = checked.out.size();
    std::string line = checked.out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("ok ", 0) == 0) anyRoute = true;
    if (line.rfind("FAIL ", 0) == 0) {
      anyRoute = true;
      ADD_FAILURE() << line;
    }
  }
  EXPECT_TRUE(anyRoute) << checked.out;
  httplib::Client http("127.0.0.1", w.port);
  auto health = http.Get("/api/health");
  ASSERT_TRUE(health) << w.child->stderrText;
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
  ::unlink(ids.c_str());
}

// A TCP connection to the local port with what has been sent on it so far.
int connectLoopback(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

bool sendAll(int sock, const std::string& data) {
  return ::send(sock, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Stops `web` with the signal while a request is still reading its body,
// so the stop runs into its deadline.
void stopPastItsDeadline(int sig, const std::string& name) {
  auto w = startWeb(name);
  // A client that sends half a request head, and one whose upload stalls
  // after 10 of 1000 promised bytes: its handler is still reading when the
  // stop begins, so the stop runs into its deadline.
  int half = connectLoopback(w.port);
  ASSERT_GE(half, 0);
  ASSERT_TRUE(sendAll(half, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  int stalled = connectLoopback(w.port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(sendAll(stalled, "PUT /api/settings/advanced HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply comes when the handler starts reading the body.
  std::string interim;
  for (auto until = Clock::now() + std::chrono::seconds(20);
       interim.find("\r\n\r\n") == std::string::npos && Clock::now() < until;) {
    pollfd p{stalled, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t k = ::recv(stalled, buf, sizeof buf, 0);
    if (k <= 0) break;
    interim.append(buf, static_cast<size_t>(k));
  }
  ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(sendAll(stalled, "{\"a\":\"12"));
  // A full request on another connection, accepted after both, is
  // answered.
  httplib::Client http("127.0.0.1", w.port);
  ASSERT_TRUE(http.Get("/api/health"));
  auto t0 = Clock::now();
  ASSERT_EQ(::kill(w.child->pid, sig), 0);
  // The stop's own end is when the command reports that its 5 s ran out;
  // what the process does after that (sanitizer reports at exit) is not
  // part of the stop.
  auto until = t0 + std::chrono::seconds(30);
  while (w.child->stderrText.empty() && w.child->err >= 0 && Clock::now() < until)
    w.child->pump(Clock::now() + std::chrono::milliseconds(10));
  auto stopTook = Clock::now() - t0;
  int st = w.child->wait(std::chrono::seconds(30));
  auto exitTook = Clock::now() - t0;
  ::close(half);
  ::close(stalled);
  EXPECT_NE(st, -1);
  EXPECT_NE(st, 0) << "a stop past its deadline is a failure";
  EXPECT_NE(w.child->stderrText.find("deadline"), std::string::npos) << w.child->stderrText;
  // The stop waits for the request in flight up to its deadline, and not
  // longer (a second stop of its own after the deadline made it 6 s).
  EXPECT_GE(stopTook, std::chrono::milliseconds(4900));
  EXPECT_LT(stopTook, std::chrono::milliseconds(5500)) << w.child->stderrText;
  EXPECT_LT(exitTook, std::chrono::seconds(15)) << "the process ends soon after its stop";
  EXPECT_NE(w.child->stderrText.find("5 秒内"), std::string::npos) << w.child->stderrText;
}

TEST(E2E, WebStopsWithinFiveSecondsOfSigterm) { stopPastItsDeadline(SIGTERM, "web_stuck"); }

// Ctrl+C in the terminal.
TEST(E2E, WebStopsWithinFiveSecondsOfSigint) { stopPastItsDeadline(SIGINT, "web_stuck_int"); }

TEST(E2E, WebOnATakenPortExits9) {
  // A listener that accepts and answers nothing useful holds the port.
  httplib::Server squatter;
  squatter.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("nope", "text/plain"); });
  int port = squatter.bind_to_any_port("127.0.0.1");
  std::thread t([&] { squatter.listen_after_bind(); });
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!squatter.is_running() && Clock::now() < until) std::this_thread::yield();
  std::string home = tmpDir("web_taken");
  auto r = run({"web", "--addr", "127.0.0.1:" + std::to_string(port), "--no-open"}, {"VELLUMAR_HOME=" + home});
  squatter.stop();
  t.join();
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_NE(r.err.find("error: "), std::string::npos);
}


// ---- a live engine signing in with an API key against the fake API ----

// Key and certificate made by the openssl tool, as Apple hands them out.
struct OpensslMaterial {
  std::string p8, certB64;
};

OpensslMaterial opensslMaterial(const std::string& dir) {
  std::string cmd = "cd '" + dir +
                    "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out AuthKey.p8 2>/dev/null"
                    " && openssl req -x509 -key AuthKey.p8 -out cert.der -outform DER -days 30"
                    " -subj '/CN=Apple Distribution: Fixture Co (FIXTEAM001)/OU=FIXTEAM001/O=Fixture Co/C=US' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  OpensslMaterial m;
  m.p8 = vellumar::base::ReadFile(dir + "/AuthKey.p8").value_or("");
  m.certB64 = vellumar::base::Base64Encode(vellumar::base::ReadFile(dir + "/cert.der").value_or(""));
  return m;
}

std::string jsonQuoted(const std::string& s) { return vellumar::json::Write(vellumar::json::Value(s)).value_or("\"\""); }

TEST(E2E, WebSignsInWithAnAPIKeyListsTeamsAndExportsTheKey) {
  namespace fakes = vellumar::fakes;
  fakes::FakeASC asc;
  std::string dir = tmpDir("apikey_material");
  auto m = opensslMaterial(dir);
  ASSERT_NE(m.p8.find("BEGIN PRIVATE KEY"), std::string::npos);
  asc.Script("GET", "/v1/apps", {fakes::FakeReply::JSON(200, fakes::ListReply({}))});
  asc.Script("GET", "/v1/certificates",
             {fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON(
                                              "certificates", "c1", R"({"certificateContent":")" + m.certB64 + "\"}")}))});
  auto w = startWeb("web_apikey", {"VELLUMAR_DEMO=0", "VELLUMAR_ASC_BASE_URL=" + asc.BaseURL() + "/"});
  ASSERT_TRUE(w.child);
  httplib::Client http("127.0.0.1", w.port);

  std::string body = R"({"mode":"apikey","key_id":"E2EKEY0001","issuer_id":"e2e-issuer","p8":)" + jsonQuoted(m.p8) + "}";
  auto login = http.Post("/api/login", body, "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  auto lv = vellumar::json::Parse(login->body).value_or(vellumar::json::Value());
  EXPECT_EQ(lv["data"]["mode"].stringOr(""), "live");
  EXPECT_EQ(lv["data"]["account"]["team_id"].stringOr(""), "FIXTEAM001");
  EXPECT_EQ(login->body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_GE(asc.Count("GET", "/v1/apps"), 1u);

  auto teams = http.Get("/api/account/teams");
  ASSERT_TRUE(teams);
  ASSERT_EQ(teams->status, 200);
  auto tv = vellumar::json::Parse(teams->body).value_or(vellumar::json::Value());
  EXPECT_EQ(tv["data"]["active_team_id"].stringOr(""), "FIXTEAM001");
  EXPECT_NE(teams->body.find("\"name\":\"Fixture Co\""), std::string::npos) << teams->body;

  auto exported = http.Get("/api/account/apikeys/export?format=json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  EXPECT_EQ(exported->get_header_value("Content-Disposition"), "attachment; filename=\"AuthKey_E2EKEY0001.json\"");
  auto ev = vellumar::json::Parse(exported->body).value_or(vellumar::json::Value());
  EXPECT_EQ(ev["key_id"].stringOr(""), "E2EKEY0001");
  EXPECT_EQ(ev["issuer_id"].stringOr(""), "e2e-issuer");
  std::string trimmed = m.p8;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  EXPECT_EQ(ev["private_key"].stringOr(""), trimmed);

  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
  // Nothing of the key reached the program's output.
  EXPECT_EQ(w.child->stdoutText.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(w.child->stderrText.find("PRIVATE KEY"), std::string::npos);
}

// ---- the account and signing commands against a demo engine ----

// The one JSON document a --json command printed; null when it printed none.
vellumar::json::Value printed(const Done& d) { return vellumar::json::Parse(d.out).value_or(vellumar::json::Value()); }

TEST(E2E, AccountAndSigningCommandsAgainstADemoEngine) {
  auto w = startWeb("cli_signing");
  ASSERT_TRUE(w.child);
  const std::vector<std::string> env = {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(w.port),
                                        "VELLUMAR_HOME=" + w.home, "HOME=" + w.home};
  std::string dir = tmpDir("cli_signing_files");
  auto m = opensslMaterial(dir);
  ASSERT_NE(m.p8.find("BEGIN PRIVATE KEY"), std::string::npos);
  {
    std::ofstream(dir + "/AuthKey_CLIE2EKEY1.p8") << m.p8;
  }

  // Sign in with the key file, then ask who is signed in.
  auto login = run({"--json", "login", "--mode", "apikey", "--key-id", "CLIE2EKEY1", "--issuer-id", "cli-e2e-issuer",
                    "--api-key-file", dir + "/AuthKey_CLIE2EKEY1.p8"},
                   env);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(login.out.find("PRIVATE KEY"), std::string::npos) << "the key never comes back";
  auto who = run({"--json", "whoami"}, env);
  ASSERT_EQ(who.status, 0) << who.err;
  auto whoV = printed(who);
  EXPECT_EQ(whoV["account"]["key_id"].stringOr(""), "CLIE2EKEY1") << who.out;
  EXPECT_EQ(whoV["account"]["mode"].stringOr(""), "apikey") << who.out;

  // A second create finds the first one's certificate and makes none.
  auto first = run({"--json", "cert", "create", "--type", "IOS_DEVELOPMENT", "--name", "CLI E2E"}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto second = run({"--json", "cert", "create", "--type", "IOS_DEVELOPMENT", "--name", "CLI E2E"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  auto secondV = printed(second);
  EXPECT_FALSE(secondV["created"].boolOr(true)) << second.out;
  std::string certID = secondV["cert"]["id"].stringOr("");
  ASSERT_FALSE(certID.empty()) << second.out;

  // The download opens in the openssl tool with the password it printed.
  auto dl = run({"--json", "cert", "download", certID, "-o", dir + "/c.p12"}, env);
  ASSERT_EQ(dl.status, 0) << dl.out << dl.err;
  auto dlV = printed(dl);
  std::string password = dlV["password"].stringOr("");
  EXPECT_EQ(dlV["path"].stringOr(""), dir + "/c.p12");
  ASSERT_FALSE(password.empty()) << dl.out;
  {
    std::ofstream(dir + "/pw") << password;
  }
  EXPECT_EQ(std::system(("openssl pkcs12 -in '" + dir + "/c.p12' -passin 'file:" + dir +
                         "/pw' -nokeys -out /dev/null 2>/dev/null")
                            .c_str()),
            0)
      << "openssl opens the PKCS#12 with the printed password";

  // Adding a device twice registers it once.
  const std::string udid = "00008120-000E2E0C11D00001";
  auto dev1 = run({"--json", "device", "add", "--udid", udid, "--name", "CLI E2E Phone"}, env);
  ASSERT_EQ(dev1.status, 0) << dev1.out << dev1.err;
  EXPECT_EQ(printed(dev1)["udid"].stringOr(""), udid) << dev1.out;
  auto dev2 = run({"--json", "device", "add", "--udid", udid, "--name", "CLI E2E Phone"}, env);
  ASSERT_EQ(dev2.status, 0) << dev2.err;
  auto dev2V = printed(dev2);
  EXPECT_FALSE(dev2V["created"].boolOr(true)) << dev2.out;
  EXPECT_EQ(dev2V["device"]["udid"].stringOr(""), udid) << dev2.out;

  // An identifier in other letters reuses the Bundle ID there is.
  auto b1 = run({"--json", "bundle", "create", "com.x", "--name", "X"}, env);
  ASSERT_EQ(b1.status, 0) << b1.out << b1.err;
  auto b2 = run({"--json", "bundle", "create", "COM.X"}, env);
  ASSERT_EQ(b2.status, 0) << b2.err;
  auto b2V = printed(b2);
  EXPECT_FALSE(b2V["created"].boolOr(true)) << b2.out;
  EXPECT_EQ(b2V["bundle"]["identifier"].stringOr(""), "com.x") << b2.out;

  // A profile for it is made once, then found.
  auto p1 = run({"--json", "profile", "ensure", "--bundle", "com.x", "--type", "IOS_APP_STORE"}, env);
  ASSERT_EQ(p1.status, 0) << p1.out << p1.err;
  auto p1V = printed(p1);
  std::string profileID = p1V["profile"]["id"].stringOr("");
  EXPECT_FALSE(profileID.empty()) << p1.out;
  auto p2 = run({"--json", "profile", "ensure", "--bundle", "com.x", "--type", "IOS_APP_STORE"}, env);
  ASSERT_EQ(p2.status, 0) << p2.err;
  auto p2V = printed(p2);
  EXPECT_FALSE(p2V["created"].boolOr(true)) << p2.out;
  EXPECT_EQ(p2V["profile"]["id"].stringOr(""), profileID) << p2.out;

  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

// ---- the account and signing commands against one demo engine ----

// One demo engine serves every case of the suite; each case works on names
// of its own so that the cases stay independent of their order.
class DemoEngineCLI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { web = new WebRun(startWeb("cli_demo")); }
  static void TearDownTestSuite() {
    if (web->child && web->child->pid > 0) {
      ::kill(web->child->pid, SIGTERM);
      EXPECT_EQ(web->child->wait(std::chrono::seconds(30)), 0) << web->child->stderrText;
    }
    delete web;
    web = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(web && web->child && web->child->pid > 0); }

  // Runs the program with --json against the engine; the reply must be
  // one JSON document on standard output.
  struct JSONRun {
    Done done;
    vellumar::json::Value v;
  };
  static JSONRun cli(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), "--json");
    Done d = run(args,
                 {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(web->port), "VELLUMAR_HOME=" + web->home,
                  "HOME=" + web->home},
                 cwd);
    auto v = vellumar::json::Parse(d.out);
    EXPECT_TRUE(v.ok()) << "not JSON: " << d.out << d.err;
    return {std::move(d), v.ok() ? std::move(*v) : vellumar::json::Value()};
  }

  static WebRun* web;
};
WebRun* DemoEngineCLI::web = nullptr;

TEST_F(DemoEngineCLI, LoginWithAnAPIKeyFileThenWhoami) {
  std::string dir = tmpDir("cli_apikey");
  ASSERT_EQ(std::system(("cd '" + dir +
                         "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                         " -out AuthKey_E2ECLI0001.p8 2>/dev/null")
                            .c_str()),
            0);
  // A key file alone makes it an API-key sign-in.
  auto login = cli({"login", "--key-id", "E2ECLI0001", "--issuer-id", "e2e-cli-issuer", "--api-key-file",
                    dir + "/AuthKey_E2ECLI0001.p8"});
  ASSERT_EQ(login.done.status, 0) << login.done.out << login.done.err;
  EXPECT_EQ(login.done.err, "");
  EXPECT_EQ(login.v["mode"].stringOr(""), "demo");
  EXPECT_EQ(login.v["requires_2fa"].boolOr(true), false);
  EXPECT_EQ(login.v["account"]["mode"].stringOr(""), "apikey");
  EXPECT_EQ(login.v["account"]["key_id"].stringOr(""), "E2ECLI0001");
  EXPECT_EQ(login.v["account"]["issuer_id"].stringOr(""), "e2e-cli-issuer");
  EXPECT_EQ(login.done.out.find("PRIVATE KEY"), std::string::npos);
  std::string accountID = login.v["account"]["id"].stringOr("");
  ASSERT_FALSE(accountID.empty());

  auto who = cli({"whoami"});
  ASSERT_EQ(who.done.status, 0) << who.done.out << who.done.err;
  EXPECT_EQ(who.v["account"]["id"].stringOr(""), accountID);
  EXPECT_EQ(who.v["account"]["key_id"].stringOr(""), "E2ECLI0001");
  ASSERT_TRUE(who.v["teams"].isArray()) << who.done.out;
  EXPECT_FALSE(who.v["teams"].asArray()->empty());
  EXPECT_EQ(who.done.out.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(DemoEngineCLI, CertCreateReusesTheNewCertificateAndItsDownloadOpens) {
  auto made = cli({"cert", "create", "--type", "DEVELOPMENT", "--name", "e2e-cli"});
  ASSERT_EQ(made.done.status, 0) << made.done.out << made.done.err;
  std::string id = made.v["id"].stringOr("");
  ASSERT_FALSE(id.empty()) << made.done.out;
  EXPECT_EQ(made.v.find("created"), nullptr) << made.done.out;
  EXPECT_EQ(made.v["has_p12"].boolOr(false), true);

  // The second run finds it (a universal certificate serves the default
  // IOS platform) and says so even when asked to be quiet.
  auto again = cli({"--quiet", "cert", "create", "--type", "DEVELOPMENT", "--name", "e2e-cli"});
  ASSERT_EQ(again.done.status, 0) << again.done.out << again.done.err;
  EXPECT_EQ(again.v["created"].boolOr(true), false) << again.done.out;
  EXPECT_EQ(again.v["cert"]["id"].stringOr(""), id) << again.done.out;

  std::string dir = tmpDir("cli_cert_download");
  std::string path = dir + "/e2e.p12";
  auto dl = cli({"cert", "download", id, "-o", path});
  ASSERT_EQ(dl.done.status, 0) << dl.done.out << dl.done.err;
  EXPECT_EQ(dl.v["path"].stringOr(""), path);
  std::string password = dl.v["password"].stringOr("");
  EXPECT_EQ(password, "quorbend");
  // Opened by the openssl tool with the reported password, and only with it.
  std::string open = "openssl pkcs12 -in '" + path + "' -noout -passin pass:";
  EXPECT_EQ(std::system((open + password + " 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((open + "not-the-password 2>/dev/null").c_str()), 0);
  std::string subject = dir + "/subject.txt";
  ASSERT_EQ(std::system(("openssl pkcs12 -in '" + path + "' -nokeys -passin pass:" + password + " 2>/dev/null | openssl x509 -noout -subject > '" +
                         subject + "'")
                            .c_str()),
            0);
  EXPECT_NE(vellumar::base::ReadFile(subject).value_or("").find("CN = e2e-cli"), std::string::npos);

  // Without -o the file is named after the ID in the working folder.
  Done plain = run({"cert", "download", id},
                   {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(web->port), "VELLUMAR_HOME=" + web->home,
                    "HOME=" + web->home},
                   dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "saved " + id + ".p12 (password: quorbend)\n");
  EXPECT_EQ(vellumar::base::ReadFile(dir + "/" + id + ".p12").value_or("x"),
            vellumar::base::ReadFile(path).value_or("y"));
}

TEST_F(DemoEngineCLI, DeviceAddTwiceAnswersWithTheRegisteredDevice) {
  auto made = cli({"device", "add", "--udid", "00008101-000A1B2C3D4E5F60", "--name", "E2E Phone"});
  ASSERT_EQ(made.done.status, 0) << made.done.out << made.done.err;
  std::string id = made.v["id"].stringOr("");
  ASSERT_FALSE(id.empty()) << made.done.out;
  EXPECT_EQ(made.v["udid"].stringOr(""), "00008101-000A1B2C3D4E5F60");
  EXPECT_EQ(made.v["name"].stringOr(""), "E2E Phone");

  // The same device written another way, as a positional argument.
  auto again = cli({"device", "add", "00008101000a1b2c3d4e5f60"});
  ASSERT_EQ(again.done.status, 0) << again.done.out << again.done.err;
  EXPECT_EQ(again.v["created"].boolOr(true), false) << again.done.out;
  EXPECT_EQ(again.v["device"]["id"].stringOr(""), id);
  EXPECT_EQ(again.v["device"]["name"].stringOr(""), "E2E Phone");

  auto listed = cli({"device", "list"});
  ASSERT_EQ(listed.done.status, 0) << listed.done.err;
  ASSERT_TRUE(listed.v.isArray()) << listed.done.out;
  size_t same = 0;
  for (auto d : *listed.v.asArray()) same += d["id"].stringOr("") == id;
  EXPECT_EQ(same, 1u);
}

TEST_F(DemoEngineCLI, BundleCreateFindsTheIdentifierWhateverItsCase) {
  auto made = cli({"bundle", "create", "com.x", "--name", "E2E X"});
  ASSERT_EQ(made.done.status, 0) << made.done.out << made.done.err;
  std::string id = made.v["id"].stringOr("");
  ASSERT_FALSE(id.empty()) << made.done.out;
  EXPECT_EQ(made.v["identifier"].stringOr(""), "com.x");

  auto again = cli({"bundle", "create", "--identifier", "COM.X"});
  ASSERT_EQ(again.done.status, 0) << again.done.out << again.done.err;
  EXPECT_EQ(again.v["created"].boolOr(true), false) << again.done.out;
  EXPECT_EQ(again.v["bundle"]["id"].stringOr(""), id);
  EXPECT_EQ(again.v["bundle"]["identifier"].stringOr(""), "com.x");
}

TEST_F(DemoEngineCLI, ProfileEnsureMakesAProfileOnceThenReturnsIt) {
  auto bundle = cli({"bundle", "create", "com.e2e.ensure"});
  ASSERT_EQ(bundle.done.status, 0) << bundle.done.out << bundle.done.err;
  std::string bundleRecord = bundle.v["id"].stringOr("");

  auto first = cli({"profile", "ensure", "--bundle", "com.e2e.ensure"});
  ASSERT_EQ(first.done.status, 0) << first.done.out << first.done.err;
  EXPECT_EQ(first.v["created"].boolOr(false), true) << first.done.out;
  std::string id = first.v["profile"]["id"].stringOr("");
  ASSERT_FALSE(id.empty()) << first.done.out;
  EXPECT_EQ(first.v["profile"]["bundle_id"].stringOr(""), "com.e2e.ensure");
  EXPECT_EQ(first.v["profile"]["bundle_id_id"].stringOr(""), bundleRecord);
  EXPECT_EQ(first.v["profile"]["type"].stringOr(""), "IOS_APP_STORE");

  auto second = cli({"profile", "ensure", "--bundle", "com.e2e.ensure"});
  ASSERT_EQ(second.done.status, 0) << second.done.out << second.done.err;
  EXPECT_EQ(second.v["created"].boolOr(true), false) << second.done.out;
  EXPECT_EQ(second.v["profile"]["id"].stringOr(""), id);

  auto none = cli({"profile", "ensure"});
  EXPECT_EQ(none.done.status, 2);
  EXPECT_EQ(none.v["error"]["message"].stringOr(""), "profile ensure 需要 --bundle 或 --bundle-id");
  EXPECT_EQ(none.done.err, "");
}

TEST_F(DemoEngineCLI, FailedCommandsExitByClassAndWriteNothing) {
  std::string dir = tmpDir("cli_failures");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {{"cert", "download", "cert_missing", "-o", dir + "/missing.p12"}, 3, "NOT_FOUND"},
      {{"device", "add", "--udid", "not a udid!"}, 2, "BAD_REQUEST"},
      {{"cert", "download"}, 2, "bad_input"},
      {{"bundle", "frobnicate"}, 2, "bad_input"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args, dir);
    EXPECT_EQ(r.done.status, c.status) << c.args[1] << ": " << r.done.out;
    EXPECT_EQ(r.v["ok"].boolOr(true), false) << r.done.out;
    EXPECT_EQ(r.v["error"]["code"].stringOr(""), c.code) << r.done.out;
    EXPECT_EQ(r.v["error"]["exit_code"].numberOr(-1), c.status) << r.done.out;
  }
  struct stat st{};
  EXPECT_NE(::stat((dir + "/missing.p12").c_str(), &st), 0) << "a failed download left a file";
  EXPECT_NE(::stat((dir + "/cert_missing.p12").c_str(), &st), 0);
}

// An app package as a zip tool writes it, made by Python's zipfile and
// plistlib; binaryBytes sizes its executable (another size is another file
// of the same bundle and build).
void writeIPA(const std::string& path, const std::string& bundleID, const std::string& build = "7",
              int binaryBytes = 4096) {
  std::string cmd =
      "python3 -c 'import sys,zipfile,plistlib\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
      "z.writestr(\"Payload/Demo.app/Info.plist\",plistlib.dumps({\"CFBundleIdentifier\":sys.argv[2],"
      "\"CFBundleShortVersionString\":\"1.0\",\"CFBundleVersion\":sys.argv[3],\"CFBundleExecutable\":\"Demo\","
      "\"CFBundleName\":\"Demo\"},fmt=plistlib.FMT_BINARY))\n"
      "z.writestr(\"Payload/Demo.app/Demo\",b\"\\xcf\\xfa\\xed\\xfe\"+bytes(int(sys.argv[4])))\n"
      "z.close()' " +
      path + " " + bundleID + " " + build + " " + std::to_string(binaryBytes);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(DemoEngineCLI, UploadedPackageIsListedInspectedAndGetsAnInstallLink) {
  std::string dir = tmpDir("cli_upload");
  writeIPA(dir + "/Demo.ipa", "com.e2e.upload");
  auto up = cli({"upload", dir + "/Demo.ipa", "--inspect"});
  ASSERT_EQ(up.done.status, 0) << up.done.out << up.done.err;
  std::string id = up.v["upload"]["file"]["id"].stringOr("");
  ASSERT_FALSE(id.empty()) << up.done.out;
  EXPECT_EQ(up.v["upload"]["file"]["name"].stringOr(""), "Demo.ipa") << up.done.out;
  EXPECT_EQ(up.v["inspect"]["kind"].stringOr(""), "ipa") << up.done.out;

  auto list = cli({"files", "list"});
  ASSERT_EQ(list.done.status, 0) << list.done.err;
  ASSERT_TRUE(list.v.isArray()) << list.done.out;
  EXPECT_EQ((*list.v.asArray())[0]["id"].stringOr(""), id) << "the newest upload comes first";

  auto inspected = cli({"inspect", id});
  ASSERT_EQ(inspected.done.status, 0) << inspected.done.out << inspected.done.err;
  EXPECT_EQ(inspected.v["kind"].stringOr(""), "ipa");
  EXPECT_NE(inspected.done.out.find("com.e2e.upload"), std::string::npos) << inspected.done.out;

  auto link = cli({"install", id});
  ASSERT_EQ(link.done.status, 0) << link.done.out << link.done.err;
  EXPECT_EQ(link.v["itms_services"].stringOr("").rfind("itms-services://?action=download-manifest&url=", 0), 0u)
      << link.done.out;
  EXPECT_EQ(link.v["file_id"].stringOr(""), id);

  auto saved = cli({"files", "download", id, "-o", dir + "/copy.ipa"});
  ASSERT_EQ(saved.done.status, 0) << saved.done.out << saved.done.err;
  std::ifstream a(dir + "/Demo.ipa", std::ios::binary), b(dir + "/copy.ipa", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

  // Without a device on the USB link the installation fails after the
  // engine's reply was printed.
  auto usbRun = run({"install", id, "--usb", "--udid", "00008120-000E2E0C11D00001"},
                    {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(web->port), "VELLUMAR_HOME=" + web->home,
                     "HOME=" + web->home});
  EXPECT_EQ(usbRun.status, 1) << usbRun.out << usbRun.err;
  EXPECT_NE(usbRun.out.find("\"ok\": false"), std::string::npos) << usbRun.out;
  auto probe = cli({"device", "usb"});
  ASSERT_EQ(probe.done.status, 0) << probe.done.out << probe.done.err;
  EXPECT_TRUE(probe.v["devices"].isArray()) << probe.done.out;

  auto gone = cli({"files", "delete", id, "--yes"});
  ASSERT_EQ(gone.done.status, 0) << gone.done.out << gone.done.err;
  auto again = cli({"inspect", id});
  EXPECT_EQ(again.done.status, 3) << again.done.out;
  auto usb = cli({"install", "missing_file", "--usb", "--udid", "00008120-000E2E0C11D00001"});
  EXPECT_EQ(usb.done.status, 3) << usb.done.out;
}

TEST_F(DemoEngineCLI, SettingsUDIDPushAndAppsAgainstTheDemoEngine) {
  auto network = cli({"settings", "network"});
  ASSERT_EQ(network.done.status, 0) << network.done.out << network.done.err;
  auto advanced = cli({"settings", "advanced"});
  ASSERT_EQ(advanced.done.status, 0) << advanced.done.out << advanced.done.err;
  auto session = cli({"udid", "new"});
  ASSERT_EQ(session.done.status, 0) << session.done.out << session.done.err;
  EXPECT_FALSE(session.v["session"]["id"].stringOr("").empty()) << session.done.out;
  auto channels = cli({"push", "channels"});
  ASSERT_EQ(channels.done.status, 0) << channels.done.out << channels.done.err;
  auto noChannel = cli({"push", "send", "--channel", "no_such_channel", "--title", "t"});
  EXPECT_EQ(noChannel.done.status, 3) << noChannel.done.out;

  auto apps = cli({"app", "list"});
  ASSERT_EQ(apps.done.status, 0) << apps.done.out << apps.done.err;
  ASSERT_TRUE(apps.v.isArray()) << apps.done.out;
  if (!apps.v.asArray()->empty()) {
    std::string appID = (*apps.v.asArray())[0]["id"].stringOr("");
    auto one = cli({"app", "get", appID});
    ASSERT_EQ(one.done.status, 0) << one.done.out << one.done.err;
    EXPECT_EQ(one.v["id"].stringOr(""), appID);
  }
  auto missing = cli({"app", "get", "app_missing"});
  EXPECT_EQ(missing.done.status, 3) << missing.done.out;
}

// Against the engine's own version routes: a second create answers the
// version the first one made, and an unknown app is a not-found exit.
TEST_F(DemoEngineCLI, VersionCreateIsIdempotent) {
  auto made = cli({"app", "create", "--name", "Versioned", "--bundle-id", "com.example.versioned", "--sku", "VERSIONED1"});
  ASSERT_EQ(made.done.status, 0) << made.done.out << made.done.err;
  std::string appID = made.v["id"].stringOr("");
  ASSERT_FALSE(appID.empty()) << made.done.out;
  auto first = cli({"version", "create", "--app", appID, "--version", "2.3.0"});
  ASSERT_EQ(first.done.status, 0) << first.done.out << first.done.err;
  std::string versionID = first.v["id"].stringOr("");
  ASSERT_FALSE(versionID.empty()) << first.done.out;
  auto again = cli({"version", "create", "--app", appID, "--version", "2.3.0"});
  ASSERT_EQ(again.done.status, 0) << again.done.out << again.done.err;
  EXPECT_FALSE(again.v["created"].boolOr(true)) << again.done.out;
  EXPECT_EQ(again.v["version"]["id"].stringOr(""), versionID) << again.done.out;
  auto list = cli({"version", "list", "--app", appID});
  ASSERT_EQ(list.done.status, 0) << list.done.out << list.done.err;
  ASSERT_TRUE(list.v.isArray()) << list.done.out;
  size_t same = 0;
  for (const auto& v : *list.v.asArray()) same += v.find("version_string") && v.find("version_string")->stringOr("") == "2.3.0";
  EXPECT_EQ(same, 1u) << list.done.out;
  auto unknown = cli({"version", "create", "--app", "app_missing", "--version", "1.0.0"});
  EXPECT_NE(unknown.done.status, 0) << unknown.done.out;
}

TEST_F(DemoEngineCLI, MetadataValidateCountsCharacters) {
  std::string dir = tmpDir("cli_metadata");
  auto put = [&](const std::string& rel, const std::string& text) {
    std::string path = dir + "/" + rel;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
    std::ofstream(path, std::ios::binary) << text;
  };
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "汉";
  put("metadata/zh-Hans/name.txt", cjk + "\n");
  put("metadata/zh-Hans/support_url.txt", "https://example.com/support");
  put("metadata/en-US/name.txt", "Demo");
  auto ok = cli({"metadata", "validate"}, dir);
  EXPECT_EQ(ok.done.status, 0) << ok.done.out << ok.done.err;
  EXPECT_TRUE(ok.v["ok"].boolOr(false)) << ok.done.out;

  put("metadata/zh-Hans/name.txt", cjk + "汉");
  put("metadata/en-US/support_url.txt", "ftp://example.com");
  put("metadata/en-US/name.txt", " \n");
  auto bad = run({"metadata", "validate", "--dir", dir + "/metadata"});
  EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
  EXPECT_EQ(bad.out,
            "✗ en-US/name.txt 为空\n✗ en-US/support_url 不是合法 http(s) URL\n✗ zh-Hans/name 超过 30 字符（当前 31）\n");
  EXPECT_EQ(bad.err, "error: metadata 校验失败：3 个问题\n");
  // With --json standard output holds the report alone; the error object
  // goes to standard error.
  auto badJSON = run({"--json", "metadata", "validate", dir});
  EXPECT_EQ(badJSON.status, 2);
  EXPECT_EQ(badJSON.out.rfind("{\n  \"issues\": [\n    \"en-US/name.txt 为空\",", 0), 0u) << badJSON.out;
  EXPECT_TRUE(badJSON.out.ends_with("\"ok\": false,\n  \"path\": \"" + dir + "\"\n}\n")) << badJSON.out;
  EXPECT_TRUE(vellumar::json::Parse(badJSON.out).ok()) << badJSON.out;
  EXPECT_EQ(badJSON.err.rfind("{\"ok\":false,\"error\":{\"code\":\"bad_input\"", 0), 0u) << badJSON.err;
}

// `version publish <string>` against the engine's own routes: a string two
// apps share needs --app (exit 2), an unknown one exits 3, a unique one
// resolves across the apps, and with --app the string resolves in that app.
TEST_F(DemoEngineCLI, VersionPublishResolvesAVersionString) {
  auto app = [&](const std::string& name) {
    auto made = cli({"app", "create", "--name", name, "--bundle-id", "com.e2e.publish." + name, "--sku", "PUB" + name});
    EXPECT_EQ(made.done.status, 0) << made.done.out << made.done.err;
    return made.v["id"].stringOr("");
  };
  auto version = [&](const std::string& appID, const std::string& text) {
    auto made = cli({"version", "create", "--app", appID, "--version", text});
    EXPECT_EQ(made.done.status, 0) << made.done.out << made.done.err;
    return made.v["id"].stringOr("");
  };
  // Submitted for review, so that the engine lets it be published.
  auto submitted = [&](const std::string& versionID) {
    auto loc = cli({"version", "localizations", "--version", versionID, "--locale", "en-US", "--name", "Publish"});
    ASSERT_EQ(loc.done.status, 0) << loc.done.out << loc.done.err;
    auto sub = cli({"version", "submit", versionID, "--yes"});
    ASSERT_EQ(sub.done.status, 0) << sub.done.out << sub.done.err;
  };
  std::string a = app("a"), b = app("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string inA = version(a, "4.5.6"), inB = version(b, "4.5.6"), onlyA = version(a, "4.5.7");
  ASSERT_FALSE(inA.empty() || inB.empty() || onlyA.empty());
  submitted(inA);
  submitted(onlyA);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } refused[] = {
      {{"version", "publish", "4.5.6", "--yes"}, 2, "多个 App 存在版本 4.5.6，请通过 --app <app_id> 指定"},
      {{"version", "publish", "9.8.7", "--yes"}, 3, "未找到版本 \"9.8.7\""},
      {{"version", "publish", "9.8.7", "--app", a, "--yes"}, 3, "未找到版本 \"9.8.7\""},
      {{"version", "publish", "--yes"}, 2, "version publish 需要 <version_string|version_id>"},
      // Found in that app, but the engine refuses a version never submitted.
      {{"version", "publish", "4.5.6", "--app", b, "--yes"}, 2, "version state "},
  };
  auto stateOf = [&](const std::string& id) {
    auto got = cli({"version", "get", id});
    EXPECT_EQ(got.done.status, 0) << got.done.out << got.done.err;
    return got.v["state"].stringOr("?");
  };
  const std::string stateOfB = stateOf(inB);
  std::string dir = tmpDir("cli_publish");  // no project file names an app here
  for (const auto& c : refused) {
    auto r = cli(c.args, dir);
    EXPECT_EQ(r.done.status, c.status) << r.done.out << r.done.err;
    EXPECT_EQ(r.v["ok"].boolOr(true), false) << r.done.out;
    if (c.status == 2 && c.message == "version state ") {
      EXPECT_EQ(r.v["error"]["message"].stringOr("").rfind("version state ", 0), 0u) << r.done.out;
      EXPECT_NE(r.v["error"]["message"].stringOr("").find("cannot be published"), std::string::npos) << r.done.out;
    } else {
      EXPECT_EQ(r.v["error"]["message"].stringOr(""), c.message) << r.done.out;
    }
  }

  auto unique = cli({"version", "publish", "4.5.7", "--yes"}, dir);
  ASSERT_EQ(unique.done.status, 0) << unique.done.out << unique.done.err;
  EXPECT_EQ(unique.v["published"].boolOr(false), true) << unique.done.out;
  EXPECT_EQ(unique.v["version"]["id"].stringOr(""), onlyA) << unique.done.out;
  EXPECT_EQ(unique.v["version"]["state"].stringOr(""), "READY_FOR_SALE") << unique.done.out;

  auto inApp = cli({"version", "publish", "--version", "4.5.6", "--app", a, "--yes"}, dir);
  ASSERT_EQ(inApp.done.status, 0) << inApp.done.out << inApp.done.err;
  EXPECT_EQ(inApp.v["version"]["id"].stringOr(""), inA) << inApp.done.out;
  EXPECT_EQ(stateOf(inA), "READY_FOR_SALE");
  EXPECT_EQ(stateOf(inB), stateOfB) << "the other app's version stays as it was";

  // Without --yes and without a terminal it ends before any request.
  auto unconfirmed = cli({"version", "publish", "4.5.7"}, dir);
  EXPECT_EQ(unconfirmed.done.status, 2) << unconfirmed.done.out;
}

// The texts of a version travel out through `metadata export` and come back
// through `metadata import`, both as the exported archive and as a folder
// tree the command packs itself; Python's zipfile reads what was exported.
TEST_F(DemoEngineCLI, MetadataExportAndImportRoundTrip) {
  auto made = cli({"app", "create", "--name", "Round Trip", "--bundle-id", "com.e2e.roundtrip", "--sku", "ROUNDTRIP1"});
  ASSERT_EQ(made.done.status, 0) << made.done.out << made.done.err;
  std::string appID = made.v["id"].stringOr("");
  auto ver = cli({"version", "create", "--app", appID, "--version", "6.0.0"});
  ASSERT_EQ(ver.done.status, 0) << ver.done.out << ver.done.err;
  std::string versionID = ver.v["id"].stringOr("");
  ASSERT_FALSE(versionID.empty()) << ver.done.out;
  auto en = cli({"version", "localizations", "--version", versionID, "--locale", "en-US", "--name", "Round Trip",
                 "--description", "Carries text\nover two lines", "--keywords", "round,trip", "--whats-new", "First",
                 "--support-url", "https://example.com/help"});
  ASSERT_EQ(en.done.status, 0) << en.done.out << en.done.err;
  auto zh = cli({"version", "localizations", "--version", versionID, "--locale", "zh-Hans", "--name", "往返"});
  ASSERT_EQ(zh.done.status, 0) << zh.done.out << zh.done.err;

  std::string dir = tmpDir("cli_metadata_roundtrip");
  std::string archive = dir + "/out.zip";
  auto exported = cli({"metadata", "export", "--version", versionID, "-o", archive});
  ASSERT_EQ(exported.done.status, 0) << exported.done.out << exported.done.err;
  EXPECT_EQ(exported.v["saved"].stringOr(""), archive);
  std::string listing = dir + "/listing.txt";
  ASSERT_EQ(std::system(("python3 -c 'import sys,zipfile\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "for n in z.namelist():\n"
                         "  if n.startswith(\"metadata/\") and n.endswith(\".txt\"): print(n, repr(z.read(n).decode()))\n"
                         "' '" + archive + "' > '" + listing + "'")
                            .c_str()),
            0);
  EXPECT_EQ(vellumar::base::ReadFile(listing).value_or(""),
            "metadata/en-US/name.txt 'Round Trip'\n"
            "metadata/en-US/description.txt 'Carries text\\nover two lines'\n"
            "metadata/en-US/keywords.txt 'round,trip'\n"
            "metadata/en-US/release_notes.txt 'First'\n"
            "metadata/en-US/support_url.txt 'https://example.com/help'\n"
            "metadata/zh-Hans/name.txt '往返'\n");

  auto localizations = [&]() {
    auto got = cli({"version", "localizations", "--version", versionID});
    EXPECT_EQ(got.done.status, 0) << got.done.out << got.done.err;
    std::map<std::string, vellumar::json::Value> byLocale;
    if (const auto* list = got.v["localizations"].asArray())
      for (auto l : *list) byLocale[l["locale"].stringOr("")] = l;
    return byLocale;
  };
  auto changed = cli({"version", "localizations", "--version", versionID, "--locale", "en-US", "--name", "Changed",
                      "--description", "Changed", "--whats-new", "Changed"});
  ASSERT_EQ(changed.done.status, 0) << changed.done.out << changed.done.err;
  ASSERT_EQ(localizations()["en-US"]["name"].stringOr(""), "Changed");

  auto imported = cli({"metadata", "import", "--version", versionID, archive});
  ASSERT_EQ(imported.done.status, 0) << imported.done.out << imported.done.err;
  EXPECT_EQ(imported.v["mode"].stringOr(""), "demo");
  EXPECT_EQ(vellumar::json::Write(imported.v["imported_locales"]).value_or(""), "[\"en-US\",\"zh-Hans\"]")
      << imported.done.out;
  auto back = localizations();
  EXPECT_EQ(back["en-US"]["name"].stringOr(""), "Round Trip");
  EXPECT_EQ(back["en-US"]["description"].stringOr(""), "Carries text\nover two lines");
  EXPECT_EQ(back["en-US"]["whats_new"].stringOr(""), "First");
  EXPECT_EQ(back["en-US"]["keywords"].stringOr(""), "round,trip");
  EXPECT_EQ(back["zh-Hans"]["name"].stringOr(""), "往返");
  EXPECT_EQ(back.size(), 2u);

  // Unpacked by the unzip tool, edited, and sent back as a folder.
  ASSERT_EQ(std::system(("cd '" + dir + "' && mkdir -p tree && cd tree && unzip -q ../out.zip").c_str()), 0);
  std::ofstream(dir + "/tree/metadata/en-US/name.txt", std::ios::binary | std::ios::trunc) << "Edited in the tree\n";
  auto fromTree = cli({"metadata", "import", "--version", versionID, "--dir", dir + "/tree/metadata"}, dir + "/tree");
  ASSERT_EQ(fromTree.done.status, 0) << fromTree.done.out << fromTree.done.err;
  back = localizations();
  EXPECT_EQ(back["en-US"]["name"].stringOr(""), "Edited in the tree");
  EXPECT_EQ(back["en-US"]["description"].stringOr(""), "Carries text\nover two lines");

  auto missing = cli({"metadata", "import", "--version", "ver_missing", archive});
  EXPECT_EQ(missing.done.status, 3) << missing.done.out;
}

// ---- the release pipeline against the demo engine ----

// The JSON event lines of a release run, in order.
std::vector<vellumar::json::Value> releaseEvents(const std::string& out) {
  std::vector<vellumar::json::Value> evs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] != '{' || line.size() < 2) continue;
    auto v = vellumar::json::Parse(line);
    if (v.ok() && v->find("event")) evs.push_back(*v);
  }
  return evs;
}
// "step:status" of each step event.
// The detail of a step's "done" event in a run's output; empty when none.
std::string doneDetail(const std::string& out, const std::string& step) {
  for (auto e : releaseEvents(out))
    if (e["step"].stringOr("") == step && e["status"].stringOr("") == "done") return e["detail"].stringOr("");
  return std::string();
}

std::vector<std::string> releaseWalk(const std::string& out) {
  std::vector<std::string> w;
  for (auto e : releaseEvents(out)) {
    if (e["event"].stringOr("") == "step") w.push_back(e["step"].stringOr("") + ":" + e["status"].stringOr(""));
  }
  return w;
}

class DemoRelease : public DemoEngineCLI {
 protected:
  Done release(std::vector<std::string> args, const std::string& dir, const std::string& engine = "") {
    std::string base = engine.empty() ? "http://127.0.0.1:" + std::to_string(web->port) : engine;
    args.insert(args.begin(), "release");
    return run(args, {"VELLUMAR_ENGINE=" + base, "VELLUMAR_HOME=" + web->home, "HOME=" + web->home}, dir);
  }
  static void put(const std::string& path, const std::string& text) {
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static size_t listed(const std::vector<std::string>& args) {
    auto l = cli(args);
    EXPECT_EQ(l.done.status, 0) << l.done.out << l.done.err;
    return l.v.isArray() ? l.v.asArray()->size() : 0;
  }
};

TEST_F(DemoRelease, DefaultStepsRunResumeAndPlan) {
  std::string dir = tmpDir("cli_release");
  auto app = cli({"app", "create", "--name", "Release Shop", "--bundle-id", "com.e2e.release", "--sku", "E2EREL1"});
  ASSERT_EQ(app.done.status, 0) << app.done.out << app.done.err;
  std::string appID = app.v["id"].stringOr("");
  auto ver = cli({"version", "create", "--app", appID, "--version", "1.4.0"});
  ASSERT_EQ(ver.done.status, 0) << ver.done.out << ver.done.err;
  auto bundle = cli({"bundle", "create", "com.e2e.release", "--name", "Release Shop"});
  ASSERT_EQ(bundle.done.status, 0) << bundle.done.out << bundle.done.err;
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/build'").c_str()), 0);
  writeIPA(dir + "/build/Shop.ipa", "com.e2e.release");
  put(dir + "/vellumar.yaml", "project: Shop\nbundle_id: com.e2e.release\nversion: \"1.4.0\"\nipa: build/Shop.ipa\n");
  put(dir + "/metadata/en-US/name.txt", "Release Shop");
  put(dir + "/metadata/en-US/description.txt", "A shop that releases itself.");
  size_t filesBefore = listed({"files", "list"});

  auto first = release({"--json", "--yes"}, dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(releaseWalk(first.out),
            (std::vector<std::string>{"doctor:started", "doctor:done", "upload:started", "upload:done",
                                      "signing:started", "signing:done", "metadata:started", "metadata:done",
                                      "attach:started", "attach:done", "submit:started", "submit:done"}))
      << first.out;
  auto evs = releaseEvents(first.out);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["event"].stringOr(""), "result");
  EXPECT_TRUE(evs.back()["ok"].boolOr(false));
  EXPECT_FALSE(evs.back()["dry_run"].boolOr(true));
  auto state = vellumar::json::Parse(slurp(dir + "/.vellumar/release-state.json"));
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE((*state)["steps"].isObject());
  EXPECT_EQ((*state)["steps"].asObject()->size(), 6u);
  for (auto [name, st] : *(*state)["steps"].asObject()) EXPECT_EQ(st["status"].stringOr(""), "done") << name;
  std::string versionID = (*state)["version_id"].stringOr("");
  EXPECT_EQ(versionID, ver.v["id"].stringOr(""));
  // The signing folder: a PKCS#12 that openssl opens with the manifest's password.
  std::string signing = dir + "/.vellumar/signing";
  auto manifest = vellumar::json::Parse(slurp(signing + "/manifest.json"));
  ASSERT_TRUE(manifest.ok()) << slurp(signing + "/manifest.json");
  std::string password = (*manifest)["certificate"]["password"].stringOr("");
  ASSERT_FALSE(password.empty());
  struct stat sb{};
  ASSERT_EQ(::stat((signing + "/manifest.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(first.out.find(password), std::string::npos) << "the password stays out of the events";
  EXPECT_EQ(std::system(("openssl pkcs12 -in '" + signing + "/distribution.p12' -passin pass:'" + password +
                         "' -nokeys -out /dev/null 2>/dev/null")
                            .c_str()),
            0);
  // The IPA is listed; the version has its build.
  EXPECT_EQ(listed({"files", "list"}), filesBefore + 1);
  auto got = cli({"version", "get", versionID});
  ASSERT_EQ(got.done.status, 0) << got.done.out << got.done.err;
  EXPECT_FALSE(got.v["build_id"].stringOr("").empty()) << got.done.out;

  // The same command again: six cached events, nothing uploaded again.
  auto again = release({"--json", "--yes"}, dir);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(releaseWalk(again.out),
            (std::vector<std::string>{"doctor:cached", "upload:cached", "signing:cached", "metadata:cached",
                                      "attach:cached", "submit:cached"}));
  EXPECT_EQ(listed({"files", "list"}), filesBefore + 1);

  // --from metadata: the steps before it say nothing; it and the later ones run.
  auto from = release({"--json", "--yes", "--from", "metadata"}, dir);
  ASSERT_EQ(from.status, 0) << from.out << from.err;
  EXPECT_EQ(releaseWalk(from.out), (std::vector<std::string>{"metadata:started", "metadata:done", "attach:started",
                                                             "attach:done", "submit:started", "submit:done"}));

  // A broken name.txt fails at metadata with the error envelope; after the
  // fix the next run resumes there.
  put(dir + "/metadata/en-US/name.txt", " \n");
  auto broken = release({"--json", "--yes", "--from", "metadata"}, dir);
  EXPECT_NE(broken.status, 0) << broken.out;
  auto bevs = releaseEvents(broken.out);
  ASSERT_GE(bevs.size(), 3u) << broken.out;
  auto failed = bevs[bevs.size() - 2];
  EXPECT_EQ(failed["status"].stringOr(""), "failed");
  EXPECT_EQ(failed["step"].stringOr(""), "metadata");
  EXPECT_EQ(failed["error"].stringOr("").rfind("metadata 校验失败: ", 0), 0u) << broken.out;
  for (const char* k : {"code", "exit_code", "retryable", "next_action"}) EXPECT_NE(failed.find(k), nullptr) << k;
  EXPECT_EQ(static_cast<int>(failed["exit_code"].numberOr(-1)), broken.status);
  EXPECT_EQ(bevs.back()["failed_step"].stringOr(""), "metadata");
  EXPECT_FALSE(bevs.back()["ok"].boolOr(true));
  put(dir + "/metadata/en-US/name.txt", "Release Shop");
  auto resumed = release({"--json", "--yes"}, dir);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(releaseWalk(resumed.out),
            (std::vector<std::string>{"doctor:cached", "upload:cached", "signing:cached", "metadata:started",
                                      "metadata:done", "attach:cached", "submit:cached"}));
  EXPECT_EQ(listed({"files", "list"}), filesBefore + 1);

  // --dry-run --json with the engine stopped: every step planned, exit 9
  // (nothing could be looked at), the checkpoint untouched.
  std::string saved = slurp(dir + "/.vellumar/release-state.json");
  auto dry = release({"--json", "--dry-run", "--reset"}, dir, "http://127.0.0.1:" + std::to_string(freePort()));
  EXPECT_EQ(dry.status, 9) << "an engine down fails the plan as unreachable: " << dry.out << dry.err;
  auto devs = releaseEvents(dry.out);
  ASSERT_EQ(devs.size(), 7u) << dry.out;
  for (size_t i = 0; i + 1 < devs.size(); ++i) EXPECT_EQ(devs[i]["status"].stringOr(""), "dry-run");
  EXPECT_EQ(devs[0]["action"].stringOr(""), "blocked");
  EXPECT_FALSE(devs.back()["ok"].boolOr(true));
  EXPECT_TRUE(devs.back()["dry_run"].boolOr(false));
  // --reset deletes the checkpoint even in a dry run.
  EXPECT_FALSE(vellumar::base::FileExists(dir + "/.vellumar/release-state.json"));
  put(dir + "/.vellumar/release-state.json", saved);

  // --dry-run --reset --all-steps against the engine: 19 planned steps.
  auto all = release({"--json", "--dry-run", "--reset", "--all-steps"}, dir);
  EXPECT_EQ(all.status, all.out.find("\"action\":\"blocked\"") != std::string::npos ? 2 : 0) << all.out << all.err;
  auto aevs = releaseEvents(all.out);
  ASSERT_EQ(aevs.size(), 20u) << all.out;
  EXPECT_EQ(aevs[0]["step"].stringOr(""), "preflight");
  EXPECT_EQ(aevs[4]["step"].stringOr(""), "app");
  EXPECT_EQ(aevs[4]["action"].stringOr(""), "reuse") << all.out;
  EXPECT_EQ(aevs[5]["action"].stringOr(""), "reuse") << all.out;
  EXPECT_FALSE(vellumar::base::FileExists(dir + "/.vellumar/release-state.json"));
}

// A second release over the same project creates no second bundle, app,
// version, certificate or profile.
TEST_F(DemoRelease, ASecondReleaseCreatesNothingNew) {
  std::string dir = tmpDir("cli_release_twice");
  put(dir + "/vellumar.yaml",
      "project: Twice\nbundle_id: com.e2e.twice\nsku: E2ETWICE\nversion: \"3.1.0\"\n"
      "release:\n  steps: [bundle, certs, profiles, app, version, signing]\n");
  auto counts = [&] {
    return std::vector<size_t>{listed({"bundle", "list"}), listed({"cert", "list"}), listed({"profile", "list"}),
                               listed({"app", "list"})};
  };
  auto first = release({"--json", "--yes"}, dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto state = vellumar::json::Parse(slurp(dir + "/.vellumar/release-state.json"));
  ASSERT_TRUE(state.ok());
  std::string appID = (*state)["app_id"].stringOr("");
  ASSERT_FALSE(appID.empty()) << first.out;
  auto after = counts();
  size_t versions = listed({"version", "list", "--app", appID});
  EXPECT_EQ(versions, 1u);

  auto second = release({"--json", "--yes", "--reset"}, dir);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(releaseWalk(second.out).size(), 12u) << second.out;
  EXPECT_EQ(counts(), after);
  EXPECT_EQ(listed({"version", "list", "--app", appID}), versions);
  auto st2 = vellumar::json::Parse(slurp(dir + "/.vellumar/release-state.json"));
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ((*st2)["app_id"].stringOr(""), appID);
  EXPECT_EQ((*st2)["steps"]["app"]["detail"].stringOr(""), "app " + appID);
  EXPECT_EQ((*st2)["steps"]["bundle"]["detail"].stringOr("").rfind("bundle reused ", 0), 0u);
}

// The full pipeline in demo mode: the uploaded package is a build the wait
// finds on its first look, and the run's output holds no secret.
TEST_F(DemoRelease, AllNineteenStepsCompleteWithoutWaiting) {
  std::string dir = tmpDir("cli_release_all");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/build'").c_str()), 0);
  writeIPA(dir + "/build/Shop.ipa", "com.e2e.allsteps");
  put(dir + "/vellumar.yaml",
      "project: AllSteps\nbundle_id: com.e2e.allsteps\nsku: E2EALL\nversion: \"1.0\"\nipa: build/Shop.ipa\n"
      "compliance:\n  uses_non_exempt_encryption: false\n");
  put(dir + "/metadata/en-US/name.txt", "All Steps");
  put(dir + "/metadata/en-US/description.txt", "Every step of the pipeline.");
  auto r = release({"--json", "--yes", "--all-steps"}, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto walk = releaseWalk(r.out);
  EXPECT_EQ(std::count_if(walk.begin(), walk.end(), [](const std::string& s) { return s.ends_with(":done"); }), 19)
      << r.out;
  auto state = vellumar::json::Parse(slurp(dir + "/.vellumar/release-state.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["build_number"].stringOr(""), "7");
  std::string build = (*state)["build_id"].stringOr("");
  EXPECT_TRUE(build.rfind("build_", 0) == 0) << build;
  EXPECT_EQ((*state)["steps"]["build-wait"]["detail"].stringOr(""), "build ready " + build);

  // The signing command in text mode names the manifest, not the password.
  auto signing = run({"signing", "--bundle", "com.e2e.allsteps", "-o", dir + "/signing"},
                     {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(web->port), "VELLUMAR_HOME=" + web->home,
                      "HOME=" + web->home},
                     dir);
  ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
  auto manifest = vellumar::json::Parse(slurp(dir + "/signing/manifest.json"));
  ASSERT_TRUE(manifest.ok());
  std::string password = (*manifest)["certificate"]["password"].stringOr("");
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(signing.out.find(password), std::string::npos) << signing.out;
  EXPECT_NE(signing.out.find("manifest.json"), std::string::npos) << signing.out;
  for (const auto& log : {r.out, r.err, signing.out, signing.err}) {
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  }
}

// Distinct PNGs of an iPhone 6.7" screenshot's size, written by Python's
// zlib and struct, with their MD5 as md5sum prints it.
struct ShotFile {
  std::string path, md5;
};
std::vector<ShotFile> writeShotPNGs(const std::vector<std::string>& paths) {
  std::string script =
      "import hashlib,struct,sys,zlib\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "for n,p in enumerate(sys.argv[1:]):\n"
      "  w,h=1290,2796\n"
      "  row=b'\\x00'+bytes([40*n%256,90,200-n])*w\n"
      "  out=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))\n"
      "  out+=chunk(b'IDAT',zlib.compress(row*h,9))+chunk(b'IEND',b'')\n"
      "  open(p,'wb').write(out)\n";
  std::string scriptPath = tmpDir("png_writer") + "/w.py";
  std::ofstream(scriptPath) << script;
  std::string cmd = "python3 '" + scriptPath + "'";
  for (const auto& p : paths) {
    EXPECT_EQ(std::system(("mkdir -p \"$(dirname '" + p + "')\"").c_str()), 0);
    cmd += " '" + p + "'";
  }
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<ShotFile> out;
  for (const auto& p : paths) {
    std::string sumFile = p + ".md5";
    EXPECT_EQ(std::system(("md5sum '" + p + "' > '" + sumFile + "'").c_str()), 0);
    out.push_back({p, vellumar::base::ReadFile(sumFile).value_or("").substr(0, 32)});
    std::remove(sumFile.c_str());
  }
  return out;
}

// The screenshots of the version's set of one locale and display type, in
// order, as the engine lists them.
std::vector<vellumar::json::Value> listedShots(const vellumar::json::Value& localizations, const std::string& locale,
                                               const std::string& displayType) {
  std::vector<vellumar::json::Value> out;
  if (const auto* locs = localizations.find("localizations"); locs && locs->isArray())
    for (const auto& l : *locs->asArray()) {
      if (l.find("locale") == nullptr || (*l.find("locale")).stringOr("") != locale) continue;
      if (const auto* sets = l.find("screenshot_sets"); sets && sets->isArray())
        for (const auto& set : *sets->asArray())
          if ((*set.find("display_type")).stringOr("") == displayType)
            if (const auto* shots = set.find("screenshots"); shots && shots->isArray())
              for (const auto& shot : *shots->asArray()) out.push_back(shot);
    }
  return out;
}
std::vector<std::string> shotMembers(const std::vector<vellumar::json::Value>& shots, const char* key) {
  std::vector<std::string> out;
  for (auto s : shots) out.push_back(s[key].stringOr(""));
  return out;
}

// Re-running the screenshots step against the demo engine sends nothing
// new, twice over; after a screenshot went missing only that one is sent
// and the set is back in the tree's order; the metadata step, which
// carries the screenshots when the list has no screenshots step, does the
// same with --from metadata.
TEST_F(DemoRelease, RerunningTheScreenshotsStepSendsNothingNew) {
  std::string dir = tmpDir("cli_release_shots");
  auto app = cli({"app", "create", "--name", "Shots", "--bundle-id", "com.e2e.shots", "--sku", "E2ESHOTS"});
  ASSERT_EQ(app.done.status, 0) << app.done.out << app.done.err;
  auto ver = cli({"version", "create", "--app", app.v["id"].stringOr(""), "--version", "2.0"});
  ASSERT_EQ(ver.done.status, 0) << ver.done.out << ver.done.err;
  const std::string versionID = ver.v["id"].stringOr("");
  put(dir + "/vellumar.yaml",
      "project: Shots\nbundle_id: com.e2e.shots\nversion: \"2.0\"\nscreenshots_dir: screenshots\n"
      "release:\n  steps: [screenshots]\n");
  auto files = writeShotPNGs({dir + "/screenshots/en-US/IPHONE_6_7/1.png", dir + "/screenshots/en-US/IPHONE_6_7/2.png",
                              dir + "/screenshots/en-US/IPHONE_6_7/3.png"});
  auto shots = [&] {
    auto l = cli({"version", "localizations", "--version", versionID});
    EXPECT_EQ(l.done.status, 0) << l.done.out << l.done.err;
    return listedShots(l.v, "en-US", "IPHONE_6_7");
  };
  auto stepDetail = [](const Done& d) { return doneDetail(d.out, "screenshots"); };

  auto first = release({"--json", "--yes"}, dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(stepDetail(first), "screenshots imported from screenshots (3 accepted, 0 already in place)") << first.out;
  auto set = shots();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(shotMembers(set, "file_name"), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
  EXPECT_EQ(shotMembers(set, "source_file_checksum"),
            (std::vector<std::string>{files[0].md5, files[1].md5, files[2].md5}));
  const auto ids = shotMembers(set, "id");

  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto again = release({"--json", "--yes", "--from", "screenshots"}, dir);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(stepDetail(again), "screenshots already in place (3 from screenshots)") << again.out;
    EXPECT_EQ(shotMembers(shots(), "id"), ids);
  }

  // The second of the three never arrived: only it is sent, and it goes
  // back between the other two.
  std::string locID;
  {
    auto l = cli({"version", "localizations", "--version", versionID});
    for (auto loc : *l.v["localizations"].asArray())
      if (loc["locale"].stringOr("") == "en-US") locID = loc["id"].stringOr("");
  }
  ASSERT_FALSE(locID.empty());
  auto del = cli({"--yes", "screenshot", "delete", locID, ids[1]});
  ASSERT_EQ(del.done.status, 0) << del.done.out << del.done.err;
  ASSERT_EQ(shots().size(), 2u);
  auto mended = release({"--json", "--yes", "--from", "screenshots"}, dir);
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(stepDetail(mended), "screenshots imported from screenshots (1 accepted, 2 already in place)") << mended.out;
  set = shots();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(shotMembers(set, "file_name"), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
  auto after = shotMembers(set, "id");
  EXPECT_EQ(after[0], ids[0]);
  EXPECT_NE(after[1], ids[1]);
  EXPECT_EQ(after[2], ids[2]);

  // The metadata step carries the same tree when the list has no
  // screenshots step: --from metadata, twice, adds nothing.
  put(dir + "/metadata/en-US/name.txt", "Shots");
  put(dir + "/vellumar.yaml",
      "project: Shots\nbundle_id: com.e2e.shots\nversion: \"2.0\"\nmetadata_dir: metadata\n"
      "screenshots_dir: screenshots\nrelease:\n  steps: [metadata]\n");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("metadata run " + std::to_string(run));
    auto md = release({"--json", "--yes", "--from", "metadata"}, dir);
    ASSERT_EQ(md.status, 0) << md.out << md.err;
    EXPECT_EQ(shotMembers(shots(), "id"), after);
  }
}

// ---- the release pipeline against a live engine and a stateful App Store Connect ----

// A live engine on the fake, signed in with an API key of the openssl
// tool's, and the environment that points the program at it; a failed
// sign-in leaves the port 0.
std::pair<WebRun, std::vector<std::string>> startLiveWeb(vellumar::fakes::FakeASC& asc, const std::string& name,
                                                         const std::string& dir, const std::string& p8,
                                                         const std::string& keyID) {
  auto w = startWeb(name, {"VELLUMAR_DEMO=0", "VELLUMAR_ASC_BASE_URL=" + asc.BaseURL() + "/"});
  std::vector<std::string> env = {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(w.port),
                                  "VELLUMAR_HOME=" + w.home, "HOME=" + w.home};
  if (!w.child) return {std::move(w), env};
  std::string key = dir + "/AuthKey_" + keyID + ".p8";
  std::ofstream(key) << p8;
  auto login = run({"--json", "login", "--mode", "apikey", "--key-id", keyID, "--issuer-id", "live-issuer",
                    "--api-key-file", key},
                   env);
  EXPECT_EQ(login.status, 0) << login.out << login.err;
  for (const auto& log : {login.out, login.err}) {
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(log.find("Bearer"), std::string::npos);
    EXPECT_EQ(log.find("eyJ"), std::string::npos) << "no token";
  }
  if (login.status != 0) w.port = 0;
  return {std::move(w), env};
}

// App 100 of the bundle on a stateful App Store Connect, with version 1.0
// (asv1) and its en-US localization (asvl1).
void putShopApp(vellumar::fakes::FakeASC& asc, const std::string& bundle, const std::string& name,
                const std::string& sku, const std::string& description) {
  using FakeASC = vellumar::fakes::FakeASC;
  asc.Put("apps", "100", {{"bundleId", bundle}, {"name", name}, {"sku", sku}, {"primaryLocale", "en-US"}});
  asc.Put("appStoreVersions", "asv1",
          {{"versionString", "1.0"}, {"platform", "IOS"}, {"appStoreState", "PREPARE_FOR_SUBMISSION"}},
          {{"app", FakeASC::To("apps", "100")}});
  asc.Put("appStoreVersionLocalizations", "asvl1", {{"locale", "en-US"}, {"description", description}},
          {{"appStoreVersion", FakeASC::To("appStoreVersions", "asv1")}});
}

// A live release from an IPA that Python's zipfile and plistlib made:
// upload, the wait (App Store Connect lists the build under an ID of its
// own only after a few looks), compliance, TestFlight and submission. The
// checkpoint keeps the build's real ID, every request names it, and what
// the fake holds afterwards is what the steps reported.
TEST(E2E, LiveReleaseFindsTheProcessedBuildAndEveryLaterStepNamesIt) {
  namespace fakes = vellumar::fakes;
  using FakeASC = fakes::FakeASC;
  FakeASC asc;
  asc.EnableState();
  asc.EnableBuildUploads(64 << 10, false);
  // The engine lists builds itself around the upload; the wait still looks
  // a few times before App Store Connect shows the build.
  asc.BuildLookupsBeforeVisible = 5;
  std::string dir = tmpDir("cli_release_live");
  auto m = opensslMaterial(dir);
  asc.Put("certificates", "c1", {{"certificateContent", m.certB64}, {"certificateType", "DISTRIBUTION"}});
  putShopApp(asc, "com.e2e.live", "Live Shop", "E2ELIVE", "A live shop.");
  asc.Put("betaGroups", "bg1", {{"name", "Testers"}, {"isInternalGroup", false}}, {{"app", FakeASC::To("apps", "100")}});
  // A build of an older version with the same number is not the one.
  asc.Put("preReleaseVersions", "pre0", {{"version", "0.9"}, {"platform", "IOS"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.Put("builds", "old7", {{"version", "7"}, {"processingState", "VALID"}, {"expired", false}},
          {{"app", FakeASC::To("apps", "100")}, {"preReleaseVersion", FakeASC::To("preReleaseVersions", "pre0")}});

  auto [w, env] = startLiveWeb(asc, "web_release_live", dir, m.p8, "LIVEKEY001");
  ASSERT_TRUE(w.child && w.port);

  // The version's localizations as a CI job reads them before it submits.
  auto apps = run({"--json", "app", "list"}, env);
  ASSERT_EQ(apps.status, 0) << apps.out << apps.err;
  auto versions = run({"--json", "version", "list", "--app", "100"}, env);
  ASSERT_EQ(versions.status, 0) << versions.out << versions.err;
  auto locs = run({"--json", "version", "localizations", "--version", "asv1"}, env);
  ASSERT_EQ(locs.status, 0) << locs.out << locs.err;

  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/build'").c_str()), 0);
  writeIPA(dir + "/build/Shop.ipa", "com.e2e.live");
  std::ofstream(dir + "/vellumar.yaml")
      << "project: Live\nbundle_id: com.e2e.live\nversion: \"1.0\"\nipa: build/Shop.ipa\n"
         "compliance:\n  uses_non_exempt_encryption: false\n"
         "release:\n  steps: [upload, build-wait, compliance, testflight, submit]\n";
  auto r = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The build App Store Connect made of the upload.
  std::string real;
  for (const auto& b : asc.All("builds"))
    if (b.id != "old7") real = b.id;
  ASSERT_FALSE(real.empty());
  auto state = vellumar::json::Parse(vellumar::base::ReadFile(dir + "/.vellumar/release-state.json").value_or(""));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["build_id"].stringOr(""), real);
  EXPECT_EQ((*state)["build_number"].stringOr(""), "7");
  EXPECT_EQ((*state)["build_version"].stringOr(""), "1.0");
  EXPECT_EQ((*state)["steps"]["build-wait"]["detail"].stringOr(""), "build ready " + real);
  int polls = 0;
  for (auto e : releaseEvents(r.out))
    if (e["event"].stringOr("") == "progress") polls = static_cast<int>(e["polls"].numberOr(0));
  EXPECT_GE(polls, 2) << r.out;
  EXPECT_EQ((*state)["steps"]["testflight"]["status"].stringOr(""), "done");
  EXPECT_EQ((*state)["steps"]["submit"]["status"].stringOr(""), "done");

  // What reached App Store Connect: one upload, the compliance answer on
  // the real build, the build added to the group and to the version.
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/builds/" + real), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/builds/*"), 1u);
  for (const auto& q : asc.Requests()) {
    if (q.path.find("/builds/") != std::string::npos || q.path.find("/relationships/build") != std::string::npos) {
      EXPECT_EQ(q.path.find("upl-"), std::string::npos) << q.method << " " << q.path;
      EXPECT_EQ(q.path.find("old7"), std::string::npos) << q.method << " " << q.path;
      EXPECT_EQ(q.body.find("upl-"), std::string::npos) << q.body;
    }
  }
  auto built = asc.Find("builds", real);
  ASSERT_TRUE(built);
  EXPECT_EQ(vellumar::json::Write(vellumar::json::Value(built->attributes)).value_or("").find(
                "\"usesNonExemptEncryption\":false") != std::string::npos,
            true)
      << vellumar::json::Write(vellumar::json::Value(built->attributes)).value_or("");
  auto group = asc.Find("betaGroups", "bg1");
  ASSERT_TRUE(group);
  EXPECT_NE(vellumar::json::Write(vellumar::json::Value(group->relationships)).value_or("").find(real),
            std::string::npos);
  auto version = asc.Find("appStoreVersions", "asv1");
  ASSERT_TRUE(version);
  EXPECT_NE(vellumar::json::Write(vellumar::json::Value(version->relationships)).value_or("").find("\"" + real + "\""),
            std::string::npos)
      << vellumar::json::Write(vellumar::json::Value(version->relationships)).value_or("");
  EXPECT_EQ(asc.All("reviewSubmissions").size(), 1u);

  // The engine's stored builds are the fake's: the placeholder is gone.
  httplib::Client http("127.0.0.1", w.port);
  auto listed = http.Get("/api/account/apps/100/builds");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body.find("upload_"), std::string::npos) << listed->body;
  EXPECT_NE(listed->body.find("\"id\":\"" + real + "\""), std::string::npos) << listed->body;

  // The CI log holds no key, token or password.
  for (const auto& log : {r.out, r.err}) {
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(log.find("Bearer"), std::string::npos);
    EXPECT_EQ(log.find("eyJ"), std::string::npos) << "no token";
  }
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

// A shop of the live screenshot cases on a stateful App Store Connect that
// takes screenshot uploads: app 100 of the bundle, version 1.0 and its
// en-US localization asvl1.
void seedLiveShotsShop(vellumar::fakes::FakeASC& asc, const std::string& bundle) {
  asc.EnableState();
  asc.EnableAssetUploads("appScreenshots", 1 << 20);
  putShopApp(asc, bundle, "Live Shots", "E2ELS", "Live shots.");
}

// The fake's screenshots of a localization's sets, in each set's order:
// file name and delivery state.
std::vector<std::pair<std::string, std::string>> remoteSetShots(vellumar::fakes::FakeASC& asc, const std::string& locID) {
  std::vector<std::pair<std::string, std::string>> out;
  httplib::Client http("127.0.0.1", asc.Port());
  auto got = http.Get("/v1/appStoreVersionLocalizations/" + locID + "/appScreenshotSets?include=appScreenshots");
  EXPECT_TRUE(got && got->status == 200);
  if (!got) return out;
  auto v = vellumar::json::Parse(got->body);
  if (!v.ok() || !(*v)["data"].isArray()) return out;
  for (auto set : *(*v)["data"].asArray())
    for (auto link : *set["relationships"]["appScreenshots"]["data"].asArray()) {
      auto shot = asc.Find("appScreenshots", link["id"].stringOr(""));
      if (!shot) continue;
      out.emplace_back(shot->attributes["fileName"].stringOr(""),
                       shot->attributes["assetDeliveryState"]["state"].stringOr(""));
    }
  return out;
}

// Live, against the stateful fake: the screenshots step run three times
// leaves each file once on App Store Connect, complete and with its own
// checksum, and reports what App Store Connect took; a file added to the
// tree afterwards is sent alone. Twelve files for a set of ten: the two
// past the tenth are left out by name and never sent.
TEST(E2E, LiveScreenshotsStepRunThreeTimesLeavesEachFileOnce) {
  const std::string dir = tmpDir("cli_release_live_rerun");
  vellumar::fakes::FakeASC asc;
  seedLiveShotsShop(asc, "com.e2e.shots");
  auto m = opensslMaterial(dir);
  auto [w, env] = startLiveWeb(asc, "web_release_live_rerun", dir, m.p8, "LIVEKEY003");
  ASSERT_TRUE(w.child && w.port);
  std::ofstream(dir + "/vellumar.yaml") << "project: Shots\nbundle_id: com.e2e.shots\nversion: \"1.0\"\n"
                                           "screenshots_dir: screenshots\nrelease:\n  steps: [screenshots]\n";
  // Twelve screenshots made once; the tree takes the first n of them.
  std::vector<std::string> staged;
  for (int i = 1; i <= 12; ++i) staged.push_back(dir + "/staged/" + (i < 10 ? "0" : "") + std::to_string(i) + ".png");
  const auto made = writeShotPNGs(staged);
  auto tree = [&](size_t n) {
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "/screenshots/en-US/IPHONE_6_7'").c_str()), 0);
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(std::system(("cp '" + staged[i] + "' '" + dir + "/screenshots/en-US/IPHONE_6_7/'").c_str()), 0);
  };
  // App Store Connect's set holds each of the first n files once, complete,
  // with its own checksum, in the tree's order.
  auto holdsOnce = [&](size_t n) {
    std::map<std::string, std::vector<std::string>> held, want;
    for (auto r : asc.All("appScreenshots"))
      held[r.attributes["fileName"].stringOr("")].push_back(r.attributes["sourceFileChecksum"].stringOr(""));
    std::vector<std::pair<std::string, std::string>> inOrder;
    for (size_t i = 0; i < n; ++i) {
      std::string name = made[i].path.substr(made[i].path.rfind('/') + 1);
      want[name] = {made[i].md5};
      inOrder.emplace_back(name, "COMPLETE");
    }
    EXPECT_EQ(held, want);
    EXPECT_EQ(remoteSetShots(asc, "asvl1"), inOrder);
  };
  auto detailOf = [](const Done& d) { return doneDetail(d.out, "screenshots"); };

  tree(3);
  auto first = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(detailOf(first), "screenshots imported from screenshots (3 accepted, 0 already in place)") << first.out;
  holdsOnce(3);
  for (int again = 2; again <= 3; ++again) {
    SCOPED_TRACE("run " + std::to_string(again));
    auto r = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(detailOf(r), "screenshots already in place (3 from screenshots)") << r.out;
    EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 3u) << "nothing sent again";
    holdsOnce(3);
  }

  // One more file: it alone goes up.
  tree(4);
  auto added = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(detailOf(added), "screenshots imported from screenshots (1 accepted, 3 already in place)") << added.out;
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 4u);
  holdsOnce(4);

  // Twelve for a set of ten: the tree is refused, naming the eleventh and
  // twelfth, and nothing is sent; with those two gone six more go.
  tree(12);
  auto full = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
  EXPECT_EQ(full.status, 2) << full.out << full.err;
  auto refusal = releaseEvents(full.out).back();
  for (const char* name : {"screenshots/en-US/IPHONE_6_7/11.png", "screenshots/en-US/IPHONE_6_7/12.png"})
    EXPECT_NE(refusal["error"].stringOr("").find(name), std::string::npos) << full.out;
  EXPECT_EQ(refusal["next_action"].stringOr(""),
            "fix or remove the files named, then check with vellumar doctor --for-release");
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 4u);
  holdsOnce(4);
  for (const char* name : {"11.png", "12.png"})
    ASSERT_EQ(::unlink((dir + "/screenshots/en-US/IPHONE_6_7/" + name).c_str()), 0);
  auto ten = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
  ASSERT_EQ(ten.status, 0) << ten.out << ten.err;
  EXPECT_EQ(detailOf(ten), "screenshots imported from screenshots (6 accepted, 4 already in place)") << ten.out;
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 10u);
  holdsOnce(10);
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

// ---- a release from a CI job: large uploads, interruptions, new builds ----

// The shop of the CI cases on a stateful App Store Connect: app 100 with
// version 1.0 (one localization), and review submissions as App Store
// Connect keeps them: one open submission per app (a second answers 409),
// and a submitted one waits for review (with its version, when
// versionWaits).
void seedCIShop(vellumar::fakes::FakeASC& asc, const std::string& bundle, bool versionWaits = false) {
  namespace fakes = vellumar::fakes;
  using FakeASC = fakes::FakeASC;
  asc.EnableState();
  putShopApp(asc, bundle, "CI Shop", "E2ECI", "A CI shop.");
  auto stateOf = [](const FakeASC::Resource& r) {
    auto it = r.attributes.find("state");
    return it == r.attributes.end() ? std::string() : it->second.stringOr("");
  };
  asc.On("POST", "/v1/reviewSubmissions", [&asc, stateOf](const fakes::RecordedRequest& q) {
    for (const auto& sub : asc.All("reviewSubmissions")) {
      std::string st = stateOf(sub);
      if (st == "READY_FOR_REVIEW" || st == "WAITING_FOR_REVIEW" || st == "IN_REVIEW" || st == "UNRESOLVED_ISSUES")
        return fakes::FakeReply::JSON(409, FakeASC::ErrorBody(409, "ENTITY_ERROR", "already has an open review submission"));
    }
    auto body = vellumar::json::Parse(q.body);
    std::string platform = body.ok() ? (*body)["data"]["attributes"]["platform"].stringOr("IOS") : "IOS";
    std::string id = asc.Put("reviewSubmissions", "", {{"state", "READY_FOR_REVIEW"}, {"platform", platform}},
                             {{"app", FakeASC::To("apps", "100")}});
    return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON(
                                           "reviewSubmissions", id, R"({"state":"READY_FOR_REVIEW"})")));
  });
  asc.On("PATCH", "/v1/reviewSubmissions/*", [&asc, versionWaits](const fakes::RecordedRequest& q) {
    std::string id = q.path.substr(q.path.rfind('/') + 1);
    auto sub = asc.Find("reviewSubmissions", id);
    if (!sub) return fakes::FakeReply::JSON(404, FakeASC::ErrorBody(404));
    sub->attributes["state"] = "WAITING_FOR_REVIEW";
    sub->attributes["submitted"] = true;
    asc.Put("reviewSubmissions", id, sub->attributes, sub->relationships);
    if (auto v = asc.Find("appStoreVersions", "asv1"); v && versionWaits) {
      v->attributes["appStoreState"] = "WAITING_FOR_REVIEW";
      asc.Put("appStoreVersions", "asv1", v->attributes, v->relationships);
    }
    return fakes::FakeReply::JSON(
        200, fakes::SingleReply(fakes::ResourceJSON("reviewSubmissions", id, R"({"state":"WAITING_FOR_REVIEW"})")));
  });
}

std::string ciProject(const std::string& bundle, const std::string& build, const std::string& steps) {
  return "project: CI\nbundle_id: " + bundle + "\nversion: \"1.0\"\nbuild: \"" + build +
         "\"\nipa: build/Shop.ipa\ncompliance:\n  uses_non_exempt_encryption: false\nrelease:\n  steps: [" + steps +
         "]\n";
}

vellumar::json::Value releaseState(const std::string& dir) {
  return vellumar::json::Parse(vellumar::base::ReadFile(dir + "/.vellumar/release-state.json").value_or(""))
      .value_or(vellumar::json::Value());
}

// A CI job's folder holding the package (build/Shop.ipa of bundle, build
// 7) and a live engine on the fake, signed in with a key of its own.
struct CIJob {
  std::string dir;
  WebRun web;
  std::vector<std::string> env;
};
CIJob startCIJob(vellumar::fakes::FakeASC& asc, const std::string& name, const std::string& bundle,
                 const std::string& keyID) {
  CIJob job;
  job.dir = tmpDir("cli_" + name);
  EXPECT_EQ(std::system(("mkdir -p '" + job.dir + "/build'").c_str()), 0);
  writeIPA(job.dir + "/build/Shop.ipa", bundle);
  auto m = opensslMaterial(job.dir);
  auto live = startLiveWeb(asc, "web_" + name, job.dir, m.p8, keyID);
  job.web = std::move(live.first);
  job.env = std::move(live.second);
  return job;
}

// Stops an engine as a CI runner does at the end; it exits 0.
void stopEngine(WebRun& web) {
  ASSERT_EQ(::kill(web.child->pid, SIGTERM), 0);
  EXPECT_EQ(web.child->wait(std::chrono::seconds(30)), 0) << web.child->stderrText;
}
void stopCIJob(CIJob& job) { stopEngine(job.web); }

// A package in 16 parts that App Store Connect takes slowly: the whole
// hand-off lasts several times the idle limit, and the upload completes
// and is committed, because only a stall ends it. The log shows its
// progress and a summary line. A new build number with a new package is
// a new release, said so; the same package again is the upload App Store
// Connect has.
TEST(E2E, LiveUploadOfSlowPartsOutlastsTheIdleLimitThenABumpedBuildIsANewRun) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.slow");
  auto job = startCIJob(asc, "release_slow", "com.e2e.slow", "LIVEKEY003");
  auto& [dir, w, env] = job;
  ASSERT_TRUE(w.child && w.port);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/build/Shop.ipa").c_str(), &st), 0);
  const int64_t chunk = (st.st_size + 15) / 16;
  ASSERT_EQ((st.st_size + chunk - 1) / chunk, 16) << st.st_size;
  asc.EnableBuildUploads(chunk, false);
  asc.ChunkStatus = [](int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return 0;
  };
  env.push_back("VELLUMAR_UPLOAD_IDLE_TIMEOUT=400ms");
  std::ofstream(dir + "/vellumar.yaml") << ciProject("com.e2e.slow", "7", "upload, build-wait");

  auto r = run({"--yes", "release"}, env, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(asc.ChunksAccepted(), 16);
  EXPECT_EQ(asc.Count("PATCH", "/v1/buildUploadFiles/*"), 1u) << "committed";
  EXPECT_NE(r.err.find("… upload 上传到 App Store Connect"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("发布完成: 完成 2，缓存 0，跳过 0，失败 0; app_id=100"), std::string::npos) << r.out;
  auto first = releaseState(dir);
  std::string build7 = first["build_id"].stringOr("");
  EXPECT_NE(r.out.find("build_id=" + build7), std::string::npos) << r.out;

  writeIPA(dir + "/build/Shop.ipa", "com.e2e.slow", "8");
  std::ofstream(dir + "/vellumar.yaml") << ciProject("com.e2e.slow", "8", "upload, build-wait");
  auto bumped = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_EQ(bumped.status, 0) << bumped.out << bumped.err;
  EXPECT_EQ(releaseWalk(bumped.out),
            (std::vector<std::string>{"upload:started", "upload:done", "build-wait:started", "build-wait:done"}));
  bool restart = false, progress = false;
  for (auto e : releaseEvents(bumped.out)) {
    restart = restart || e["event"].stringOr("") == "restart";
    progress = progress || (e["event"].stringOr("") == "progress" && e["step"].stringOr("") == "upload" &&
                            e["stage"].stringOr("") == "upload");
  }
  EXPECT_TRUE(restart) << bumped.out;
  EXPECT_TRUE(progress) << bumped.out;
  EXPECT_NE(bumped.err.find("发布目标已变化（构建号 7 → 8，安装包内容已变化），开始新的发布"), std::string::npos)
      << bumped.err;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 2u);
  auto second = releaseState(dir);
  EXPECT_EQ(second["build_number"].stringOr(""), "8");
  EXPECT_NE(second["build_id"].stringOr(""), build7);

  // The same package once more: App Store Connect has this very file, and
  // the upload answers with it instead of sending it again.
  auto again = run({"--json", "upload", "build/Shop.ipa"}, env, dir);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  auto adopted = vellumar::json::Parse(again.out).value_or(vellumar::json::Value());
  EXPECT_TRUE(adopted["adopted"].boolOr(false)) << again.out;
  EXPECT_EQ(adopted["build"].stringOr(""), "8") << again.out;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 2u);

  stopCIJob(job);
}

// A CI job killed (kill -9) while the commit of its upload is on its way,
// and again while its submission is: the engine finishes both without the
// job, and the next run completes with one build and one submission.
TEST(E2E, LiveReleaseKilledAfterTheCommitAndAfterTheSubmissionEndsWithOneOfEach) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.resume");
  asc.EnableBuildUploads(64 << 10, false);
  asc.BuildLookupsBeforeVisible = 1;
  asc.Delay("PATCH", "/v1/buildUploadFiles/*", std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
  asc.Delay("PATCH", "/v1/reviewSubmissions/*", std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
  auto job = startCIJob(asc, "release_killed", "com.e2e.resume", "LIVEKEY004");
  // Plain references: the lambdas below take them.
  auto& w = job.web;
  auto& env = job.env;
  const std::string& dir = job.dir;
  ASSERT_TRUE(w.child && w.port);
  std::ofstream(dir + "/vellumar.yaml") << ciProject("com.e2e.resume", "7", "upload, build-wait, compliance, submit");
  // The version's localizations as a CI job reads them before it submits.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "app", "list"},
           {"--json", "version", "list", "--app", "100"},
           {"--json", "version", "localizations", "--version", "asv1"}}) {
    auto listed = run(args, env);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  }

  // Runs the release until App Store Connect sees the request, then kills it.
  auto killOnceSeen = [&](const char* method, const char* path) {
    auto c = start({"--json", "--yes", "release"}, env, dir);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && asc.Count(method, path) == 0) c->pump(Clock::now() + std::chrono::milliseconds(20));
    EXPECT_EQ(asc.Count(method, path), 1u) << c->stdoutText << c->stderrText;
    ::kill(c->pid, SIGKILL);
    EXPECT_EQ(c->wait(std::chrono::seconds(10)), 128 + SIGKILL);
  };
  auto eventually = [](const std::function<bool()>& done) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };

  killOnceSeen("PATCH", "/v1/buildUploadFiles/*");
  // The engine commits without the job and keeps the package's record.
  EXPECT_TRUE(eventually([&] {
    httplib::Client http("127.0.0.1", w.port);
    auto files = http.Get("/api/files");
    return files && files->body.find("Shop.ipa") != std::string::npos;
  }));
  killOnceSeen("PATCH", "/v1/reviewSubmissions/*");
  EXPECT_TRUE(eventually([&] {
    auto subs = asc.All("reviewSubmissions");
    return subs.size() == 1 && subs[0].attributes.count("submitted");
  }));

  auto r = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto walk = releaseWalk(r.out);
  EXPECT_EQ(walk.back(), "submit:done") << r.out;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/buildUploadFiles/*"), 1u);
  EXPECT_EQ(asc.All("builds").size(), 1u);
  EXPECT_EQ(asc.All("reviewSubmissions").size(), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/reviewSubmissions/*"), 1u) << "not submitted twice";
  auto state = releaseState(dir);
  EXPECT_EQ(state["build_id"].stringOr(""), asc.All("builds")[0].id);
  EXPECT_EQ(state["steps"]["submit"]["status"].stringOr(""), "done");

  stopCIJob(job);
}

// SIGTERM or SIGINT while the release waits for the build: the step is
// recorded as stopped, the result event is written, the program exits 130,
// and standard output holds the events alone, the result once (the error
// object goes to standard error). The next run resumes at the wait.
TEST(E2E, LiveReleaseStoppedBySignalWritesItsResultAndExits130) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.signal");
  asc.EnableBuildUploads(64 << 10, false);
  asc.BuildLookupsBeforeVisible = 1 << 30;  // the build never shows: the wait goes on
  auto job = startCIJob(asc, "release_signal", "com.e2e.signal", "LIVEKEY005");
  auto& [dir, w, env] = job;
  ASSERT_TRUE(w.child && w.port);
  std::ofstream(dir + "/vellumar.yaml") << ciProject("com.e2e.signal", "7", "upload, build-wait, submit");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto c = start({"--json", "--yes", "release"}, env, dir);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && c->stdoutText.find(R"("event":"progress","polls")") == std::string::npos)
      c->pump(Clock::now() + std::chrono::milliseconds(20));
    ASSERT_NE(c->stdoutText.find(R"("event":"progress","polls")"), std::string::npos) << c->stdoutText << c->stderrText;
    ASSERT_EQ(::kill(c->pid, sig), 0);
    EXPECT_EQ(c->wait(std::chrono::seconds(30)), 130) << c->stdoutText << c->stderrText;
    size_t lines = 0, results = 0;
    for (const auto& line : vellumar::base::Split(c->stdoutText, "\n")) {
      if (line.empty()) continue;
      ++lines;
      EXPECT_EQ(line.find("{\"ok\":false,\"error\""), std::string::npos) << line;
      results += line.find(R"("event":"result")") != std::string::npos;
    }
    EXPECT_EQ(results, 1u) << c->stdoutText;
    EXPECT_EQ(releaseEvents(c->stdoutText).size(), lines) << "every line an event";
    auto evs = releaseEvents(c->stdoutText);
    auto last = evs.back();
    EXPECT_EQ(last["event"].stringOr(""), "result");
    EXPECT_FALSE(last["ok"].boolOr(true));
    EXPECT_EQ(last["failed_step"].stringOr(""), "build-wait");
    auto failed = evs[evs.size() - 2];
    EXPECT_EQ(failed["status"].stringOr(""), "failed");
    EXPECT_EQ(failed["exit_code"].numberOr(0), 130);
    EXPECT_TRUE(failed["retryable"].boolOr(false));
    EXPECT_NE(c->stderrText.find("\"exit_code\":130"), std::string::npos) << c->stderrText;
    auto state = releaseState(dir);
    EXPECT_EQ(state["steps"]["upload"]["status"].stringOr(""), "done");
    EXPECT_EQ(state["steps"]["build-wait"]["status"].stringOr(""), "failed");
  }
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u) << "the second run resumed after the upload";
  stopCIJob(job);
}

// App Store Connect's refusals of a package reach the CI job as what they
// are: rate limiting exits 8 with the wait it asked for, a missing role 6,
// a duplicate 4 and a key it refuses 11, each retryable as documented, in
// `upload` and in the release's failed event alike.
TEST(E2E, LiveRefusalsExitByAppStoreConnectsOwnStatus) {
  namespace fakes = vellumar::fakes;
  using Fault = fakes::FakeASC::Fault;
  fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.codes");
  asc.EnableBuildUploads(64 << 10, false);
  auto job = startCIJob(asc, "release_codes", "com.e2e.codes", "LIVEKEY006");
  ASSERT_TRUE(job.web.child && job.web.port);
  std::ofstream(job.dir + "/vellumar.yaml") << ciProject("com.e2e.codes", "7", "upload");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> where;  // method and path refused
    int status;
    int64_t retryAfter;
    const char* appleCode;
    int exit, releaseExit;
    bool retryable;
    const char* next;
  };
  std::vector<Case> cases = {
      {"rate limited", {{"POST", "/v1/buildUploads"}}, 429, 17, "RATE_LIMIT_EXCEEDED", 8, 8, true,
       "wait 17s and retry the command"},
      {"missing role", {{"POST", "/v1/buildUploads"}}, 403, -1, "FORBIDDEN_ERROR", 6, 6, false, "vellumar whoami"},
      {"duplicate", {{"POST", "/v1/buildUploads"}}, 409, -1, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE", 4, 4, false,
       "use the existing resource or increment version/build number"},
      // A revoked key: App Store Connect refuses every request.
      {"bad key", {{"GET", "/v1/*"}, {"POST", "/v1/*"}}, 401, -1, "NOT_AUTHORIZED", 11, 11, false,
       "vellumar login --api-key-file "},  // JSON writes the "<" that follows as \u003c
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = fakes::FakeASC::ErrorBody(c.status, c.appleCode, "refused");
    for (const bool release : {false, true}) {
      asc.ClearFaults();
      for (const auto& [method, path] : c.where) {
        if (c.retryAfter >= 0) {
          Fault f = Fault::Answer(c.status, c.retryAfter);
          f.body = body;
          asc.InjectFault(method, path, 1, f);
        } else {
          asc.Fail(method, path, c.status, body, -1);
        }
      }
      auto r = release ? run({"--json", "--yes", "release", "--reset"}, job.env, job.dir)
                       : run({"--json", "upload", "build/Shop.ipa"}, job.env, job.dir);
      const char* what = release ? "release" : "upload";
      int want = release ? c.releaseExit : c.exit;
      EXPECT_EQ(r.status, want) << what << "\n" << r.out << r.err;
      // The upload's error envelope, or the release's failed and result events.
      EXPECT_NE(r.out.find(std::string("\"retryable\":") + (c.retryable ? "true" : "false")), std::string::npos)
          << what << "\n" << r.out;
      EXPECT_NE(r.out.find("\"next_action\":\"" + std::string(c.next)), std::string::npos)
          << what << "\n" << r.out;
      EXPECT_NE(r.out.find("\"exit_code\":" + std::to_string(want)), std::string::npos) << what << "\n" << r.out;
    }
  }
  asc.ClearFaults();
  EXPECT_EQ(asc.Count("PATCH", "/v1/buildUploadFiles/*"), 0u) << "nothing was committed";
  stopCIJob(job);
}

// Calls fn(localization id, item) for every screenshot (or preview) the
// engine's state document stores, over all apps, versions and
// localizations, in their order.
void eachStoredMedia(const std::string& home, bool preview,
                     const std::function<void(const std::string&, vellumar::json::Value)>& fn) {
  auto st = vellumar::json::Parse(vellumar::base::ReadFile(home + "/state.json").value_or(""));
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return;
  auto each = [](const vellumar::json::Value* list, const auto& f) {
    if (list && list->isArray())
      for (const auto& item : *list->asArray()) f(item);
  };
  each(st->find("apps"), [&](const vellumar::json::Value& app) {
    each(app.find("versions"), [&](const vellumar::json::Value& v) {
      each(v.find("localizations"), [&](vellumar::json::Value l) {
        const std::string locID = l["id"].stringOr("");
        each(l.find(preview ? "preview_sets" : "screenshot_sets"), [&](const vellumar::json::Value& set) {
          each(set.find(preview ? "previews" : "screenshots"), [&](const vellumar::json::Value& item) { fn(locID, item); });
        });
      });
    });
  });
}

// Every screenshot the engine's state document stores, by id, with its
// state ("" when it has none).
std::map<std::string, std::string> storedShots(const std::string& home) {
  std::map<std::string, std::string> out;
  eachStoredMedia(home, false, [&](const std::string&, vellumar::json::Value shot) {
    out[shot["id"].stringOr("")] = shot["state"].stringOr("");
  });
  return out;
}

// A live re-run of the screenshots step against a stateful App Store
// Connect: an upload that fails half-way leaves no reservation and the
// engine stores exactly what App Store Connect holds; the next run sends
// only what is missing and puts the set in the tree's order; a run after
// that reaches App Store Connect with no upload at all; a reservation a
// crashed upload left behind is removed before its file is sent again.
TEST(E2E, LiveScreenshotsStepSendsOnlyWhatAppStoreConnectLacks) {
  namespace fakes = vellumar::fakes;
  using FakeASC = fakes::FakeASC;
  FakeASC asc;
  seedLiveShotsShop(asc, "com.e2e.liveshots");
  // The bytes of the second screenshot upload (one chunk each) are refused.
  asc.ChunkStatus = [](int, int attempt) { return attempt == 1 ? 500 : 0; };
  std::string dir = tmpDir("cli_release_live_shots");
  auto m = opensslMaterial(dir);
  auto [w, env] = startLiveWeb(asc, "web_live_shots", dir, m.p8, "LIVEKEY002");
  ASSERT_TRUE(w.child && w.port);
  std::ofstream(dir + "/vellumar.yaml") << "project: LiveShots\nbundle_id: com.e2e.liveshots\nversion: \"1.0\"\n"
                                           "screenshots_dir: screenshots\nrelease:\n  steps: [screenshots]\n";
  auto files = writeShotPNGs({dir + "/screenshots/en-US/IPHONE_6_7/1.png", dir + "/screenshots/en-US/IPHONE_6_7/2.png",
                              dir + "/screenshots/en-US/IPHONE_6_7/3.png"});

  auto remote = [&] { return remoteSetShots(asc, "asvl1"); };
  // What the engine stores is what the fake holds: the same ids and states.
  const std::string home = w.home;
  auto agree = [&] {
    std::map<std::string, std::string> held;
    for (auto r : asc.All("appScreenshots")) held[r.id] = r.attributes["assetDeliveryState"]["state"].stringOr("");
    EXPECT_EQ(storedShots(home), held);
    for (const auto& [id, state] : held) EXPECT_EQ(state, "COMPLETE") << id;
    return held.size();
  };

  // The second upload's bytes are refused (set above): its reservation
  // goes again and the screenshots that did go up are stored.
  auto failed = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_NE(failed.status, 0) << failed.out;
  EXPECT_EQ(failed.status, 9) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("App Store Connect 导入截图失败"), std::string::npos) << failed.out;
  const size_t landed = agree();
  EXPECT_LT(landed, 3u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/*") + landed, asc.Count("POST", "/v1/appScreenshots"))
      << "every reservation that did not complete was removed";

  size_t posts = asc.Count("POST", "/v1/appScreenshots");
  auto mended = run({"--json", "--yes", "release"}, env, dir);
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots") - posts, 3 - landed) << "only what was missing";
  EXPECT_EQ(agree(), 3u);
  using Remote = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(remote(), (Remote{{"1.png", "COMPLETE"}, {"2.png", "COMPLETE"}, {"3.png", "COMPLETE"}}));
  for (const auto& f : files) {
    bool found = false;
    for (const auto& r : asc.All("appScreenshots"))
      if (r.attributes.count("sourceFileChecksum") && r.attributes.at("sourceFileChecksum").stringOr("") == f.md5)
        found = true;
    EXPECT_TRUE(found) << f.path;
  }

  // Nothing new: no reservation, no upload, no deletion, no reorder.
  asc.ClearRequests();
  auto again = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 0u);
  EXPECT_EQ(asc.Count("PUT", "/upload/*"), 0u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/*"), 0u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/appScreenshotSets/*"), 0u);
  EXPECT_EQ(agree(), 3u);

  // An upload that died after its reservation: the reservation is removed
  // before the file goes again, and the set is whole and in order after.
  std::string second, setID;
  for (const auto& r : asc.All("appScreenshots"))
    if (r.attributes.at("fileName").stringOr("") == "2.png") second = r.id;
  for (const auto& r : asc.All("appScreenshotSets")) setID = r.id;
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(asc.Remove("appScreenshots", second));
  asc.Put("appScreenshots", "stale2",
          {{"fileName", "2.png"}, {"fileSize", 1234}, {"assetDeliveryState", vellumar::json::Object{{"state", "AWAITING_UPLOAD"}}}},
          {{"appScreenshotSet", FakeASC::To("appScreenshotSets", setID)}});
  asc.ClearRequests();
  auto crashed = run({"--json", "--yes", "release", "--from", "screenshots"}, env, dir);
  ASSERT_EQ(crashed.status, 0) << crashed.out << crashed.err;
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/stale2"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 1u);
  EXPECT_FALSE(asc.Find("appScreenshots", "stale2"));
  EXPECT_EQ(remote(), (Remote{{"1.png", "COMPLETE"}, {"2.png", "COMPLETE"}, {"3.png", "COMPLETE"}}));
  EXPECT_EQ(agree(), 3u);

  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}


// ---- screenshots and previews when the engine is killed mid-way ----

// The items of the fake's screenshot (or preview) sets under a version
// localization, in the sets' order: (id, checksum, delivery state).
struct FakeMediaItem {
  std::string id, sum, state;
};
std::vector<FakeMediaItem> fakeMediaItems(vellumar::fakes::FakeASC& asc, bool preview, const std::string& locID) {
  const std::string sets = preview ? "appPreviewSets" : "appScreenshotSets";
  const std::string items = preview ? "appPreviews" : "appScreenshots";
  std::vector<FakeMediaItem> out;
  httplib::Client http("127.0.0.1", asc.Port());
  auto got = http.Get("/v1/appStoreVersionLocalizations/" + locID + "/" + sets + "?include=" + items);
  EXPECT_TRUE(got && got->status == 200);
  if (!got) return out;
  auto v = vellumar::json::Parse(got->body);
  if (!v.ok() || !(*v)["data"].isArray()) return out;
  for (auto set : *(*v)["data"].asArray())
    for (auto link : *set["relationships"][items]["data"].asArray())
      if (auto item = asc.Find(items, link["id"].stringOr("")))
        out.push_back({item->id, item->attributes["sourceFileChecksum"].stringOr(""),
                       item->attributes["assetDeliveryState"]["state"].stringOr("")});
  return out;
}

// The ids the engine's state document stores in a localization's
// screenshot (or preview) sets, in order.
std::vector<std::string> storedMediaIDs(const std::string& home, bool preview, const std::string& locID) {
  std::vector<std::string> out;
  eachStoredMedia(home, preview, [&](const std::string& loc, vellumar::json::Value item) {
    if (loc == locID) out.push_back(item["id"].stringOr(""));
  });
  return out;
}

std::string md5File(const std::string& path) {
  std::string sumFile = path + ".md5";
  EXPECT_EQ(std::system(("md5sum '" + path + "' > '" + sumFile + "'").c_str()), 0);
  std::string sum = vellumar::base::ReadFile(sumFile).value_or("").substr(0, 32);
  std::remove(sumFile.c_str());
  return sum;
}

// The engine is killed (SIGKILL) while a screenshot upload, a copy of
// three, an import of two and a preview upload are each in an upload's
// chunk, or just after App Store Connect took a commit whose reply never
// came; the engine is started again on the same data folder and the same
// request is sent once more. App Store Connect ends with each image once,
// complete, in the order the engine stores, and no reservation is left.
TEST(E2E, LiveMediaKilledInAChunkOrAfterACommitEndsWithEachImageOnceInOrder) {
  namespace fakes = vellumar::fakes;
  using FakeASC = fakes::FakeASC;
  FakeASC asc;
  asc.EnableState();
  asc.EnableAssetUploads("appScreenshots", 1 << 20);
  asc.EnableAssetUploads("appPreviews", 1024);
  std::atomic<bool> holdChunks{false};
  asc.ChunkStatus = [&holdChunks](int, int) { return holdChunks.load() ? -1 : 0; };
  asc.Put("apps", "100", {{"bundleId", "com.e2e.killmedia"}, {"name", "Kill Media"}, {"sku", "E2EKM"}, {"primaryLocale", "en-US"}});
  asc.Put("appStoreVersions", "asv1",
          {{"versionString", "1.0"}, {"platform", "IOS"}, {"appStoreState", "PREPARE_FOR_SUBMISSION"}},
          {{"app", FakeASC::To("apps", "100")}});
  const std::vector<std::string> locales = {"en-US", "de-DE", "fr-FR", "es-ES", "it", "ja", "ko", "nl-NL", "pt-BR"};
  for (size_t i = 0; i < locales.size(); ++i)
    asc.Put("appStoreVersionLocalizations", "L" + std::to_string(i), {{"locale", locales[i]}},
            {{"appStoreVersion", FakeASC::To("appStoreVersions", "asv1")}});
  std::string dir = tmpDir("cli_media_kill");
  auto m = opensslMaterial(dir);
  auto started = startLiveWeb(asc, "web_media_kill", dir, m.p8, "LIVEKEY005");
  WebRun w = std::move(started.first);
  const auto env = started.second;
  ASSERT_TRUE(w.child && w.port);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "app", "list"},
           {"--json", "version", "list", "--app", "100"},
           {"--json", "version", "localizations", "--version", "asv1"}}) {
    auto listed = run(args, env);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  }
  // Three source screenshots, two single uploads, four imported ones.
  std::vector<std::string> paths;
  for (const char* n : {"s0", "s1", "s2", "u0", "u1", "i0", "i1", "i2", "i3"}) paths.push_back(dir + "/png/" + n + ".png");
  auto pngs = writeShotPNGs(paths);
  const std::string clipPath = dir + "/clip.mp4";
  std::ofstream(clipPath, std::ios::binary) << std::string(3000, 'B');
  const std::string clipSum = md5File(clipPath);
  auto bytesOf = [](const std::string& path) { return vellumar::base::ReadFile(path).value_or(""); };

  auto upload = [&](int port, const std::string& loc, const std::string& path) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60, 0);
    httplib::MultipartFormDataItems form{{"file", bytesOf(path), "shot.png", "image/png"}};
    return http.Post(("/api/account/version-localizations/" + loc + "/screenshots").c_str(), form);
  };
  for (int i = 0; i < 3; ++i) {
    auto rep = upload(w.port, "L0", pngs[i].path);
    ASSERT_TRUE(rep && rep->status == 200) << (rep ? rep->body : "no reply");
  }
  // A zip of two screenshots for a locale, packed by Python's zipfile.
  auto importZip = [&](const std::string& locale, const ShotFile& a, const ShotFile& b) {
    std::string zip = dir + "/" + locale + ".zip", script = dir + "/zip.py";
    std::ofstream(script) << "import sys,zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                             "  z.write(sys.argv[2],'screenshots/" << locale << "/IPHONE_6_7/1.png')\n"
                             "  z.write(sys.argv[3],'screenshots/" << locale << "/IPHONE_6_7/2.png')\n";
    EXPECT_EQ(std::system(("python3 '" + script + "' '" + zip + "' '" + a.path + "' '" + b.path + "'").c_str()), 0);
    return bytesOf(zip);
  };

  struct Case {
    std::string name, kind;
    bool inChunk;
    size_t loc;   // the target localization
    size_t file;  // an upload's file
    std::vector<std::string> sums;
    std::string body;  // the import's archive
  };
  std::vector<Case> cases = {
      {"upload, killed in its chunk", "upload", true, 1, 3, {pngs[3].md5}, ""},
      {"upload, killed after its commit", "upload", false, 2, 4, {pngs[4].md5}, ""},
      {"copy of three, killed in a chunk", "copy", true, 3, 0, {pngs[0].md5, pngs[1].md5, pngs[2].md5}, ""},
      {"copy of three, killed after a commit", "copy", false, 4, 0, {pngs[0].md5, pngs[1].md5, pngs[2].md5}, ""},
      {"import of two, killed in a chunk", "import", true, 5, 0, {pngs[5].md5, pngs[6].md5}, ""},
      {"import of two, killed after a commit", "import", false, 6, 0, {pngs[7].md5, pngs[8].md5}, ""},
      {"preview, killed in its chunk", "preview", true, 7, 0, {clipSum}, ""},
      {"preview, killed after its commit", "preview", false, 8, 0, {clipSum}, ""},
  };
  cases[4].body = importZip(locales[5], pngs[5], pngs[6]);
  cases[5].body = importZip(locales[6], pngs[7], pngs[8]);

  auto send = [&](int port, const Case& c) {
    const std::string loc = "L" + std::to_string(c.loc);
    if (c.kind == "upload") return upload(port, loc, pngs[c.file].path);
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60, 0);
    if (c.kind == "copy")
      return http.Post("/api/account/version-localizations/L0/screenshots/copy",
                       R"({"target_locale_ids":[")" + loc + R"("]})", "application/json");
    if (c.kind == "import") return http.Post("/api/account/versions/asv1/metadata/import", c.body, "application/zip");
    httplib::MultipartFormDataItems form{{"display_type", "IPHONE_67", "", ""},
                                         {"file", bytesOf(clipPath), "clip.mp4", "video/mp4"}};
    return http.Post(("/api/account/version-localizations/" + loc + "/previews").c_str(), form);
  };
  auto eventually = [](const std::function<bool()>& done) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool preview = c.kind == "preview";
    const std::string commits = preview ? "/v1/appPreviews/*" : "/v1/appScreenshots/*";
    const size_t commitsBefore = asc.Count("PATCH", commits);
    if (c.inChunk) holdChunks = true;
    else asc.Delay("PATCH", commits, std::chrono::milliseconds(700), std::chrono::milliseconds(700));
    std::thread sender([&] { (void)send(w.port, c); });
    EXPECT_TRUE(eventually([&] { return c.inChunk ? asc.HeldNow() > 0 : asc.Count("PATCH", commits) > commitsBefore; }));
    ASSERT_EQ(::kill(w.child->pid, SIGKILL), 0);
    EXPECT_EQ(w.child->wait(std::chrono::seconds(10)), 128 + SIGKILL);
    sender.join();
    holdChunks = false;
    asc.ReleaseHeld();
    asc.ClearDelays();
    // Chunks held from now on wait again (the next case's).
    EXPECT_TRUE(eventually([&] { return asc.HeldNow() == 0; }));
    asc.HoldAgain();
    // What App Store Connect was doing when the engine died is finished.
    EXPECT_TRUE(eventually([&] { return asc.APIInFlight() == 0 && asc.InFlight() == 0; }));

    w = startWeb("web_media_kill", {"VELLUMAR_DEMO=0", "VELLUMAR_ASC_BASE_URL=" + asc.BaseURL() + "/"});
    ASSERT_TRUE(w.child && w.port);
    auto rep = send(w.port, c);
    ASSERT_TRUE(rep) << "no reply";
    EXPECT_EQ(rep->status, 200) << rep->body;
    std::vector<std::string> sums, ids;
    for (const auto& item : fakeMediaItems(asc, preview, "L" + std::to_string(c.loc))) {
      EXPECT_EQ(item.state, "COMPLETE") << item.id;
      sums.push_back(item.sum);
      ids.push_back(item.id);
    }
    EXPECT_EQ(sums, c.sums) << "each image once, in order";
    EXPECT_EQ(storedMediaIDs(w.home, preview, "L" + std::to_string(c.loc)), ids) << "the store as App Store Connect";
    for (const char* type : {"appScreenshots", "appPreviews"})
      for (auto r : asc.All(type)) EXPECT_EQ(r.attributes["assetDeliveryState"]["state"].stringOr(""), "COMPLETE") << r.id;
  }
  ASSERT_EQ(::kill(w.child->pid, SIGTERM), 0);
  EXPECT_EQ(w.child->wait(std::chrono::seconds(30)), 0) << w.child->stderrText;
}

}  // namespace

namespace {

// ---- a release as a CI job runs it: a fresh runner per job ----

// A CI runner as a hosted CI service starts one: a new live engine on the
// fake (its own home, nobody signed in), the key in environment variables
// only, CI=true and no terminal (standard input is /dev/null).
struct CIRunner {
  WebRun web;
  std::vector<std::string> env;
};
CIRunner startCIRunner(vellumar::fakes::FakeASC& asc, const std::string& name, const OpensslMaterial& m,
                       const std::string& keyID, const std::string& lockWait = "30s") {
  CIRunner r;
  r.web = startWeb(name, {"VELLUMAR_DEMO=0", "VELLUMAR_ASC_BASE_URL=" + asc.BaseURL() + "/"});
  r.env = {"VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(r.web.port),
           "HOME=" + r.web.home,
           "CI=true",
           "VELLUMAR_KEY_ID=" + keyID,
           "VELLUMAR_ISSUER_ID=live-issuer",
           "VELLUMAR_P8=" + m.p8,
           "VELLUMAR_RELEASE_LOCK_WAIT=" + lockWait};
  return r;
}

void stopCIRunner(CIRunner& r) { stopEngine(r.web); }

// Every request but a GET that App Store Connect saw after its first
// `from`, as "METHOD path": what a run wrote.
std::vector<std::string> writesSince(const vellumar::fakes::FakeASC& asc, size_t from) {
  std::vector<std::string> out;
  auto all = asc.Requests();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].method != "GET") out.push_back(all[i].method + " " + all[i].path);
  return out;
}

// A CI job's checkout: the project file and build/Shop.ipa of the bundle
// and build number.
std::string ciCheckout(const std::string& name, const std::string& bundle, const std::string& build,
                       const std::string& project) {
  std::string dir = tmpDir(name);
  EXPECT_EQ(std::system(("mkdir -p '" + dir + "/build'").c_str()), 0);
  writeIPA(dir + "/build/Shop.ipa", bundle, build);
  std::ofstream(dir + "/vellumar.yaml") << project;
  return dir;
}

// The last event of a run (its result), or null.
vellumar::json::Value lastEvent(const std::string& out) {
  auto evs = releaseEvents(out);
  return evs.empty() ? vellumar::json::Value() : evs.back();
}

// A lost reply to the upload's creation still ends with one upload at App
// Store Connect; then another binary under that build number is refused
// (exit 4, naming the number and the way out) by the release and by
// `upload` alike, and no byte of it is sent.
TEST(E2E, LiveCIOneUploadPerBuildNumberAndAnotherBinaryUnderItIsRefused) {
  namespace fakes = vellumar::fakes;
  using Fault = fakes::FakeASC::Fault;
  fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.number");
  asc.EnableBuildUploads(64 << 10, false);
  const std::string dir = ciCheckout("cli_ci_number", "com.e2e.number", "100", ciProject("com.e2e.number", "100", "upload"));
  auto ci = startCIRunner(asc, "web_ci_number", opensslMaterial(dir), "CIKEY00001");
  ASSERT_TRUE(ci.web.child && ci.web.port);

  asc.InjectFault("POST", "/v1/buildUploads", 1, Fault::Lost());
  auto first = run({"--json", "release"}, ci.env, dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(asc.All("buildUploads").size(), 1u) << "one upload at App Store Connect";
  EXPECT_EQ(asc.Count("PATCH", "/v1/buildUploadFiles/*"), 1u);
  const int chunks = asc.ChunksAccepted();

  writeIPA(dir + "/build/Shop.ipa", "com.e2e.number", "100", 8192);
  const size_t before = asc.Requests().size();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "release"}, {"--json", "upload", "build/Shop.ipa"}}) {
    SCOPED_TRACE(args[1]);
    auto r = run(args, ci.env, dir);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("App Store Connect 已有构建号 100（版本 1.0）"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("请递增构建号（CFBundleVersion）"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"retryable\":false"), std::string::npos) << r.out;
  }
  EXPECT_EQ(writesSince(asc, before), std::vector<std::string>{}) << "no package sent";
  EXPECT_EQ(asc.ChunksAccepted(), chunks);
  EXPECT_EQ(asc.All("buildUploads").size(), 1u);
  EXPECT_EQ(releaseState(dir)["steps"]["upload"]["status"].stringOr(""), "failed");
  stopCIRunner(ci);
}

// The engine killed (kill -9) while a part of the package is on its way:
// the next job, on a new runner with the cached checkpoint, finds the
// reservation whose file never arrived, deletes it and ends with one
// upload and one build.
TEST(E2E, LiveCIEngineKilledMidPartsEndsWithOneUpload) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.parts");
  asc.EnableBuildUploads(64, false);
  asc.ChunkStatus = [](int index, int attempt) { return index == 3 && attempt == 0 ? -1 : 0; };
  const std::string dir =
      ciCheckout("cli_ci_parts", "com.e2e.parts", "7", ciProject("com.e2e.parts", "7", "upload, build-wait"));
  const auto m = opensslMaterial(dir);
  auto a = startCIRunner(asc, "web_ci_parts_a", m, "CIKEY00002");
  ASSERT_TRUE(a.web.child && a.web.port);
  auto job = start({"--json", "release"}, a.env, dir);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && asc.HeldNow() == 0) job->pump(Clock::now() + std::chrono::milliseconds(20));
  ASSERT_EQ(asc.HeldNow(), 1) << job->stdoutText << job->stderrText;
  ASSERT_EQ(::kill(a.web.child->pid, SIGKILL), 0);
  EXPECT_EQ(a.web.child->wait(std::chrono::seconds(10)), 128 + SIGKILL);
  asc.ReleaseHeld();
  EXPECT_NE(job->wait(std::chrono::seconds(60)), 0) << job->stdoutText;
  ASSERT_EQ(asc.All("buildUploads").size(), 1u);

  auto b = startCIRunner(asc, "web_ci_parts_b", m, "CIKEY00002");
  ASSERT_TRUE(b.web.child && b.web.port);
  auto r = run({"--json", "release"}, b.env, dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(asc.All("buildUploads").size(), 1u) << "one upload at App Store Connect";
  EXPECT_EQ(asc.Count("DELETE", "/v1/buildUploads/*"), 1u) << "the reservation whose file never arrived";
  ASSERT_EQ(asc.All("builds").size(), 1u);
  EXPECT_EQ(releaseState(dir)["build_id"].stringOr(""), asc.All("builds")[0].id);
  stopCIRunner(b);
}

// Version 1.0 waits for review with build 6: a job releasing build 7 is
// stopped by doctor, the dry run and the release alike, naming the state
// and the way out, and nothing reaches App Store Connect.
TEST(E2E, LiveCIAVersionInReviewStopsDoctorTheDryRunAndTheReleaseBeforeAnyWrite) {
  using FakeASC = vellumar::fakes::FakeASC;
  FakeASC asc;
  seedCIShop(asc, "com.e2e.review");
  asc.EnableBuildUploads(64 << 10, false);
  asc.Put("preReleaseVersions", "pre1", {{"version", "1.0"}, {"platform", "IOS"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.Put("builds", "b6", {{"version", "6"}, {"processingState", "VALID"}, {"expired", false}},
          {{"app", FakeASC::To("apps", "100")}, {"preReleaseVersion", FakeASC::To("preReleaseVersions", "pre1")}});
  asc.Put("appStoreVersions", "asv1",
          {{"versionString", "1.0"}, {"platform", "IOS"}, {"appStoreState", "WAITING_FOR_REVIEW"}},
          {{"app", FakeASC::To("apps", "100")}, {"build", FakeASC::To("builds", "b6")}});
  const std::string dir = ciCheckout("cli_ci_review", "com.e2e.review", "7",
                                     ciProject("com.e2e.review", "7", "doctor, upload, metadata, attach, submit") +
                                         "metadata_dir: metadata\n");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/metadata/en-US'").c_str()), 0);
  std::ofstream(dir + "/metadata/en-US/description.txt") << "New words for 1.0.\n";
  auto ci = startCIRunner(asc, "web_ci_review", opensslMaterial(dir), "CIKEY00003");
  ASSERT_TRUE(ci.web.child && ci.web.port);
  const size_t before = asc.Requests().size();

  auto doctor = run({"doctor", "--for-release"}, ci.env, dir);
  EXPECT_EQ(doctor.status, 2) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("版本 1.0 在 App Store Connect 的状态为 WAITING_FOR_REVIEW，不能再修改"), std::string::npos)
      << doctor.out;

  auto dry = run({"--json", "release", "--dry-run"}, ci.env, dir);
  EXPECT_EQ(dry.status, 2) << dry.out << dry.err;
  std::map<std::string, std::string> plan;
  for (auto e : releaseEvents(dry.out))
    if (e["event"].stringOr("") == "step") plan[e["step"].stringOr("")] = e["action"].stringOr("");
  for (const char* step : {"upload", "metadata", "attach", "submit"}) EXPECT_EQ(plan[step], "blocked") << step << dry.out;

  auto r = run({"--json", "release"}, ci.env, dir);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(releaseWalk(r.out).empty()) << r.out;
  auto result = lastEvent(r.out);
  EXPECT_EQ(result["event"].stringOr(""), "result");
  EXPECT_NE(result["error"].stringOr("").find("把构建 6 换成 7，修改 en-US/description"), std::string::npos) << r.out;
  EXPECT_NE(result["next_action"].stringOr("").find("vellumar version cancel-review asv1 --yes"), std::string::npos)
      << r.out;

  EXPECT_EQ(writesSince(asc, before), std::vector<std::string>{});
  EXPECT_EQ(asc.ChunksAccepted(), 0);
  stopCIRunner(ci);
}

// Job 1 stops after the metadata; job 2, on a new runner with the cached
// checkpoint, completes the release; job 3, on a new runner and a fresh
// checkout (no checkpoint), finds everything in place and writes nothing.
TEST(E2E, LiveCIFreshRunnersResumeFromTheCacheAndARerunWritesNothing) {
  using FakeASC = vellumar::fakes::FakeASC;
  FakeASC asc;
  seedCIShop(asc, "com.e2e.fresh", true);  // a submitted review moves the version to waiting too
  asc.EnableBuildUploads(64 << 10, false);
  asc.Put("betaGroups", "bg1", {{"name", "Testers"}, {"isInternalGroup", false}}, {{"app", FakeASC::To("apps", "100")}});
  const std::string project =
      ciProject("com.e2e.fresh", "7", "upload, build-wait, compliance, metadata, attach, testflight, submit") +
      "metadata_dir: metadata\ntestflight:\n  groups: [Testers]\n";
  const std::string dir = ciCheckout("cli_ci_fresh", "com.e2e.fresh", "7", project);
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/metadata/en-US'").c_str()), 0);
  std::ofstream(dir + "/metadata/en-US/description.txt") << "A CI shop, now with a cart.\n";
  std::ofstream(dir + "/metadata/en-US/keywords.txt") << "shop,cart\n";
  const auto m = opensslMaterial(dir);

  {
    auto job1 = startCIRunner(asc, "web_ci_fresh_1", m, "CIKEY00004");
    ASSERT_TRUE(job1.web.child && job1.web.port);
    auto r = run({"--json", "release", "--to", "metadata"}, job1.env, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    stopCIRunner(job1);
  }
  {
    auto job2 = startCIRunner(asc, "web_ci_fresh_2", m, "CIKEY00004");
    ASSERT_TRUE(job2.web.child && job2.web.port);
    auto r = run({"--json", "--yes", "release"}, job2.env, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(releaseWalk(r.out),
              (std::vector<std::string>{"upload:cached", "build-wait:cached", "compliance:cached", "metadata:cached",
                                        "attach:started", "attach:done", "testflight:started", "testflight:done",
                                        "submit:started", "submit:done"}))
        << r.out;
    stopCIRunner(job2);
  }
  ASSERT_EQ(asc.All("builds").size(), 1u);
  const std::string build = asc.All("builds")[0].id;
  EXPECT_EQ(asc.All("buildUploads").size(), 1u);
  EXPECT_EQ(asc.All("reviewSubmissions").size(), 1u);
  EXPECT_NE(vellumar::json::Write(vellumar::json::Value(asc.Find("appStoreVersions", "asv1")->relationships))
                .value_or("")
                .find("\"" + build + "\""),
            std::string::npos);
  EXPECT_NE(vellumar::json::Write(vellumar::json::Value(asc.Find("betaGroups", "bg1")->relationships))
                .value_or("")
                .find(build),
            std::string::npos);

  const std::string fresh = tmpDir("cli_ci_fresh_checkout");
  ASSERT_EQ(std::system(("cp -r '" + dir + "/vellumar.yaml' '" + dir + "/build' '" + dir + "/metadata' '" + fresh +
                         "/'").c_str()),
            0);
  auto job3 = startCIRunner(asc, "web_ci_fresh_3", m, "CIKEY00004");
  ASSERT_TRUE(job3.web.child && job3.web.port);
  const size_t before = asc.Requests().size();
  auto again = run({"--json", "--yes", "release"}, job3.env, fresh);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(writesSince(asc, before), std::vector<std::string>{}) << again.out;
  for (const char* step : {"upload", "compliance", "metadata", "attach", "testflight", "submit"})
    EXPECT_NE(doneDetail(again.out, step).find("already in place"), std::string::npos)
        << step << ": " << doneDetail(again.out, step);
  EXPECT_EQ(asc.All("reviewSubmissions").size(), 1u);
  stopCIRunner(job3);
}

// The trees validate refuses (a name of 31 characters, a subtitle that is
// not UTF-8) are refused by metadata import --dir and by the release in
// the same words, and by the engine when an archive reaches it: nothing is
// sent to App Store Connect.
TEST(E2E, LiveCIMetadataImportAndTheReleaseRefuseTheTreesValidateRefuses) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.trees");
  const std::string dir = ciCheckout("cli_ci_trees", "com.e2e.trees", "7",
                                     ciProject("com.e2e.trees", "7", "metadata") + "metadata_dir: metadata\n");
  auto ci = startCIRunner(asc, "web_ci_trees", opensslMaterial(dir), "CIKEY00005");
  ASSERT_TRUE(ci.web.child && ci.web.port);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "app", "list"}, {"--json", "version", "list", "--app", "100"}}) {
    auto listed = run(args, ci.env, dir);
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  }
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::vector<std::string> said;  // in every refusal
  };
  const std::vector<Case> cases = {
      {"name of 31 characters", "name.txt", std::string(31, 'n'), {"en-US/name 超过 30 字符（当前 31）"}},
      {"subtitle not UTF-8", "subtitle.txt", "CI \xff\xfe Shop", {"en-US/subtitle.txt", "UTF-8"}},
  };
  const size_t before = asc.Requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "/metadata' && mkdir -p '" + dir + "/metadata/en-US'").c_str()), 0);
    std::ofstream(dir + "/metadata/en-US/description.txt") << "A CI shop.\n";
    std::ofstream(dir + "/metadata/en-US/" + c.file, std::ios::binary) << c.text;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--json", "metadata", "validate", "--dir", "metadata"},
             {"--json", "metadata", "import", "--version", "asv1", "--dir", "metadata"},
             {"--json", "release", "--reset"}}) {
      SCOPED_TRACE(args[2]);
      auto r = run(args, ci.env, dir);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      for (const auto& said : c.said) EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    }
  }
  // The archive of the last tree, sent to the engine directly.
  const std::string zip = dir + "/tree.zip";
  ASSERT_EQ(std::system(("cd '" + dir + "' && python3 -c 'import sys,zipfile\n"
                         "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
                         "z.write(\"metadata/en-US/description.txt\")\n"
                         "z.write(\"metadata/en-US/subtitle.txt\")\n"
                         "z.close()' '" + zip + "'").c_str()),
            0);
  auto sent = vellumar::testutil::RunShell(
      "curl -sS --noproxy '*' -w '\\n%{http_code}' -F " + vellumar::testutil::ShellQuote("file=@" + zip) +
      " http://127.0.0.1:" + std::to_string(ci.web.port) + "/api/account/versions/asv1/metadata/import");
  EXPECT_NE(sent.out.find("\n400"), std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find("UTF-8"), std::string::npos) << sent.out;
  EXPECT_EQ(writesSince(asc, before), std::vector<std::string>{});
  stopCIRunner(ci);
}

// A key App Store Connect refuses ends the job with exit 11
// (bad_credentials), not retryable, naming what to check.
TEST(E2E, LiveCIARefusedKeyExits11) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.key");
  const std::string body = vellumar::fakes::FakeASC::ErrorBody(401, "NOT_AUTHORIZED", "refused");
  asc.Fail("GET", "/v1/*", 401, body, -1);
  asc.Fail("POST", "/v1/*", 401, body, -1);
  const std::string dir = ciCheckout("cli_ci_key", "com.e2e.key", "7", ciProject("com.e2e.key", "7", "upload"));
  auto ci = startCIRunner(asc, "web_ci_key", opensslMaterial(dir), "CIKEY00006");
  ASSERT_TRUE(ci.web.child && ci.web.port);
  auto r = run({"--json", "release"}, ci.env, dir);
  EXPECT_EQ(r.status, 11) << r.out << r.err;
  auto result = lastEvent(r.out);
  EXPECT_EQ(result["event"].stringOr(""), "result") << r.out;
  EXPECT_EQ(vellumar::base::ToLower(result["code"].stringOr("")), "bad_credentials") << r.out;
  EXPECT_FALSE(result["retryable"].boolOr(true));
  EXPECT_EQ(result["next_action"].stringOr("").rfind("vellumar login --api-key-file", 0), 0u) << r.out;
  auto apps = run({"--json", "app", "list"}, ci.env, dir);
  EXPECT_EQ(apps.status, 11) << apps.out << apps.err;
  EXPECT_NE(vellumar::base::ToLower(apps.out).find("\"code\":\"bad_credentials\""), std::string::npos) << apps.out;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 0u);
  stopCIRunner(ci);
}

// Two more runs start in a folder whose release is under way: one that
// may wait briefly exits 4 naming the run that holds it, one that may wait
// longer says it waits, then finds everything done. One upload, one
// submission.
TEST(E2E, LiveCITwoRunsInOneFolderEndWithOneReleaseAndAClearWaitOrRefusal) {
  vellumar::fakes::FakeASC asc;
  seedCIShop(asc, "com.e2e.twice");
  asc.EnableBuildUploads(64 << 10, false);
  // The first run's upload takes a while: the others start meanwhile.
  asc.Delay("POST", "/v1/buildUploadFiles", std::chrono::milliseconds(4000), std::chrono::milliseconds(4000));
  const std::string dir = ciCheckout("cli_ci_twice", "com.e2e.twice", "7",
                                     ciProject("com.e2e.twice", "7", "upload, build-wait, submit"));
  auto ci = startCIRunner(asc, "web_ci_twice", opensslMaterial(dir), "CIKEY00007");
  ASSERT_TRUE(ci.web.child && ci.web.port);
  auto first = start({"--json", "--yes", "release"}, ci.env, dir);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && asc.Count("POST", "/v1/buildUploadFiles") == 0)
    first->pump(Clock::now() + std::chrono::milliseconds(20));
  ASSERT_EQ(asc.Count("POST", "/v1/buildUploadFiles"), 1u) << first->stdoutText << first->stderrText;

  std::vector<std::string> brief = ci.env;
  brief.back() = "VELLUMAR_RELEASE_LOCK_WAIT=200ms";
  auto refused = run({"--json", "--yes", "release"}, brief, dir);
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  auto result = lastEvent(refused.out);
  EXPECT_NE(result["error"].stringOr("").find("同一目录的另一次发布正在进行（pid " + std::to_string(first->pid) + "，"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(result["retryable"].boolOr(false));
  EXPECT_EQ(result["next_action"].stringOr(""), "wait for the other release to finish, then re-run the command");

  auto waiting = start({"--json", "--yes", "release"}, ci.env, dir);
  until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && waiting->stdoutText.find(R"("event":"waiting")") == std::string::npos)
    waiting->pump(Clock::now() + std::chrono::milliseconds(20));
  EXPECT_NE(waiting->stdoutText.find(R"("holder":"pid )" + std::to_string(first->pid)), std::string::npos)
      << waiting->stdoutText;
  EXPECT_EQ(first->wait(std::chrono::seconds(60)), 0) << first->stdoutText << first->stderrText;
  EXPECT_EQ(waiting->wait(std::chrono::seconds(60)), 0) << waiting->stdoutText << waiting->stderrText;
  EXPECT_EQ(releaseWalk(waiting->stdoutText),
            (std::vector<std::string>{"upload:cached", "build-wait:cached", "submit:cached"}))
      << waiting->stdoutText;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
  EXPECT_EQ(asc.All("reviewSubmissions").size(), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/reviewSubmissions/*"), 1u);
  stopCIRunner(ci);
}

}  // namespace
