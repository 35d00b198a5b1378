// The desktop program without a window: the console copy in the data folder,
// the engine port search and the in-process hand-off.
#include "desktop/desktop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/file.h"
#include "net/http.h"
#include "testutil/env.h"
#include "testutil/temp_dir.h"

namespace vellumar::desktop {
namespace {

// Names in plain byte order would put "a-b/x.txt" first; the walk visits
// folder "a" before folder "a-b".
UITree sampleTree() {
  std::map<std::string, std::string> files = {
      {"index.html", "<!doctype html><title>t</title>"},
      {"logo.svg", "<svg/>"},
      {"assets/app-1.js", "console.log(1)\n"},
      {"assets/a-b.css", "a{}"},
      {"a/x.txt", "one"},
      {"a-b/x.txt", "two"},
  };
  UITree t;
  for (const auto& [name, _] : files) t.files.push_back(name);
  t.fs = net::OwnedMemFS(std::move(files));
  return t;
}

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

void mkdirs(const std::string& path) { ASSERT_FALSE(base::MkdirAll(path, 0755)); }
void put(const std::string& path, const std::string& data) { ASSERT_FALSE(base::WriteFile(path, data, 0644)); }

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override { dir = testutil::NewTestDir("desktop"); }
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::string currentName() { return "ui-" + std::string(engine::Version) + "-" + *hashUI(sampleTree()); }
  std::string dir;
};

TEST(HashUI, MatchesAnIndependentDigestInWalkOrder) {
  // Golden value from Python's hashlib over the same files, names split on
  // "/" for the order.
  auto h = hashUI(sampleTree());
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(*h, "a1a2491de39a");
}

TEST(HashUI, AnyChangedByteGivesAnotherHash) {
  UITree t = sampleTree();
  std::map<std::string, std::string> files = {{"index.html", "<!doctype html><title>T</title>"}};
  UITree changed{net::OwnedMemFS(files), {"index.html"}};
  std::map<std::string, std::string> same = {{"index.html", "<!doctype html><title>t</title>"}};
  UITree original{net::OwnedMemFS(same), {"index.html"}};
  EXPECT_NE(*hashUI(changed), *hashUI(original));
}

TEST(HashUI, AnUnreadableFileIsTheError) {
  UITree t = sampleTree();
  t.files.push_back("assets/missing.js");
  EXPECT_FALSE(hashUI(t).ok());
}

TEST_F(DataDir, FreshCopyHoldsTheWholeTree) {
  auto got = extractUI(dir, sampleTree());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, dir + "/" + currentName());
  EXPECT_EQ(readText(*got + "/index.html"), "<!doctype html><title>t</title>");
  EXPECT_EQ(readText(*got + "/a-b/x.txt"), "two");
  EXPECT_EQ(readText(*got + "/assets/app-1.js"), "console.log(1)\n");
  EXPECT_EQ(entries(dir), std::set<std::string>{currentName()});
}

TEST_F(DataDir, OldFoldersGoTemporaryCopiesAndFilesStay) {
  std::string cur = dir + "/" + currentName();
  mkdirs(cur);
  put(cur + "/index.html", "already here");
  put(cur + "/marker", "kept");
  mkdirs(dir + "/ui-20200101-0123456789ab/assets");
  put(dir + "/ui-20200101-0123456789ab/index.html", "old");
  std::string tmp = currentName() + ".tmp-999-123";
  mkdirs(dir + "/" + tmp);
  put(dir + "/ui-notes.txt", "a file, not a console");
  mkdirs(dir + "/files");

  auto got = extractUI(dir, sampleTree());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, cur);
  // The existing copy is used as it stands.
  EXPECT_EQ(readText(cur + "/index.html"), "already here");
  EXPECT_EQ(readText(cur + "/marker"), "kept");
  EXPECT_EQ(entries(dir), (std::set<std::string>{currentName(), tmp, "ui-notes.txt", "files"}));
}

TEST_F(DataDir, InterruptedCopyIsReplacedByAWholeOne) {
  std::string cur = dir + "/" + currentName();
  mkdirs(cur + "/assets");
  put(cur + "/assets/app-1.js", "half");
  auto got = extractUI(dir, sampleTree());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(readText(cur + "/index.html"), "<!doctype html><title>t</title>");
  EXPECT_EQ(readText(cur + "/assets/app-1.js"), "console.log(1)\n");
  EXPECT_EQ(entries(dir), std::set<std::string>{currentName()});
}

TEST_F(DataDir, FailedCopyLeavesNoTemporaryFolder) {
  UITree t = sampleTree();
  t.files.push_back("zz/missing.js");
  // Hashing reads every file first, so a tree that cannot be read fails
  // before anything is written.
  EXPECT_FALSE(extractUI(dir, t).ok());
  EXPECT_TRUE(entries(dir).empty());

  // A copy failing half-way (a file where a folder has to go) cleans up too.
  std::map<std::string, std::string> files = {{"a", "x"}, {"a/b", "y"}, {"index.html", "z"}};
  UITree bad{net::OwnedMemFS(files), {"a", "a/b", "index.html"}};
  auto got = extractUI(dir, bad);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(entries(dir).empty());
}

TEST_F(DataDir, UnusableDataFolderIsAnError) {
  std::string file = dir + "/not-a-folder";
  put(file, "x");
  EXPECT_FALSE(extractUI(file, sampleTree()).ok());
}

TEST_F(DataDir, PruneIgnoresLinksAndOtherNames) {
  mkdirs(dir + "/outside");
  put(dir + "/outside/precious", "x");
  ASSERT_EQ(::symlink((dir + "/outside").c_str(), (dir + "/ui-link").c_str()), 0);
  mkdirs(dir + "/ui-old");
  mkdirs(dir + "/keep-me");
  pruneOldUIDirs(dir, "ui-current");
  EXPECT_EQ(entries(dir), (std::set<std::string>{"outside", "ui-link", "keep-me"}));
  EXPECT_EQ(readText(dir + "/outside/precious"), "x");
  pruneOldUIDirs(dir + "/missing", "ui-current");  // nothing to list: nothing happens
}

// A listening socket on 127.0.0.1:port; -1 when the port is taken.
int hold(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Four consecutive ports that are free now, held until released, so the
// test never touches the real engine ports other programs may be using.
struct PortRun {
  std::vector<int> ports;
  std::vector<int> fds;
  PortRun() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200 && ports.empty(); attempt++) {
      int base = 20000 + static_cast<int>(rng() % 30000);
      std::vector<int> held;
      for (int i = 0; i < 4; i++) {
        int fd = hold(base + i);
        if (fd < 0) break;
        held.push_back(fd);
      }
      if (held.size() == 4) {
        for (int i = 0; i < 4; i++) ports.push_back(base + i);
        fds = held;
      } else {
        for (int fd : held) ::close(fd);
      }
    }
  }
  void release(size_t i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  ~PortRun() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// A second start finds the first by the data folder, however it is spelled.
TEST(Instance, OneNameForEverySpellingOfTheDataFolder) {
  std::string dir = testutil::NewTestDir("instance");
  std::string key = instanceKey(dir);
  ASSERT_EQ(key.size(), 9u + 16u);
  EXPECT_EQ(key.rfind("vellumar-", 0), 0u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 9), std::string::npos) << key;
  std::string relative = std::filesystem::relative(dir).string();
  for (const std::string& same : {dir + "/", dir + "//", dir + "/./", dir + "/sub/..", relative, relative + "/"})
    EXPECT_EQ(instanceKey(same), key) << same;
  // Linux tells letter cases apart; another folder is another program.
  for (const std::string& other : {dir + "/sub", base::DirName(dir), dir + "X"})
    EXPECT_NE(instanceKey(other), key) << other;
  EXPECT_FALSE(base::RemoveAll(dir));
}

TEST(Instance, AlreadyRunningNamesTheFolderInBothLanguages) {
  std::string m = alreadyRunningMessage("/home/u/.vellumar");
  auto zh = m.find("Vellumar 已在运行：数据文件夹 /home/u/.vellumar 正由另一个 Vellumar");
  auto en = m.find("Vellumar is already running: the data folder /home/u/.vellumar is in use by another Vellumar");
  ASSERT_NE(zh, std::string::npos) << m;
  ASSERT_NE(en, std::string::npos) << m;
  EXPECT_LT(zh, en);
  EXPECT_NE(m.find("VELLUMAR_HOME"), std::string::npos);
}

TEST(StartEngine, TriesTheFourEnginePortsInOrder) {
  EXPECT_EQ(kEnginePorts, (std::array<int, 4>{8480, 8481, 8482, 8483}));
}

TEST(StartEngine, TakesTheNextPortWhenTheFirstIsHeld) {
  PortRun run;
  ASSERT_EQ(run.ports.size(), 4u);
  run.release(1);
  run.release(2);
  run.release(3);
  auto got = startEngine(nullptr, "", true, run.ports);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->addr, "127.0.0.1:" + std::to_string(run.ports[1]));
  auto reply = net::ServeInProcess(got->srv->Handler(), "GET", "/api/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(got->srv->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5))));
}

TEST(StartEngine, AllFourTakenNamesTheLastListenError) {
  PortRun run;
  ASSERT_EQ(run.ports.size(), 4u);
  auto got = startEngine(nullptr, "", true, run.ports);
  ASSERT_FALSE(got.ok());
  std::string msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("no free engine port\n")) << msg;
  EXPECT_NE(msg.find(std::to_string(run.ports[3])), std::string::npos) << msg;
  EXPECT_EQ(msg.find(std::to_string(run.ports[2])), std::string::npos) << msg;
}

TEST(Inspector, OnlyExactlyOneOpensIt) {
  struct Case {
    const char* vellumar;
    const char* legacy;
    bool want;
  } cases[] = {
      {"1", nullptr, true},    {" 1", nullptr, false}, {"1 ", nullptr, false}, {"true", nullptr, false},
      {nullptr, "1", true},    {"", "1", true},        {"0", "1", true},       {"0", " 1", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    testutil::EnvGuard env;
    env.Set("VELLUMAR_DEBUG", c.vellumar);
    env.Set("BRINDLECART_DEBUG", c.legacy);
    EXPECT_EQ(inspectorRequested(), c.want) << (c.vellumar ? c.vellumar : "unset") << " / "
                                            << (c.legacy ? c.legacy : "unset");
  }
}

TEST(ServeHTTP, RewritesHostAndDropsOrigin) {
  auto srv = engine::Server::New(nullptr, true, "127.0.0.1:8480", "");
  std::string seenHost, seenHostHeader, seenOrigin, seenBody;
  ASSERT_FALSE(srv->Mux.Handle("POST /api/desktop-probe", [&](net::ResponseWriter& w, net::Request& r) {
    seenHost = r.Host;
    seenHostHeader = r.Header.Get("Host");
    seenOrigin = r.Header.Get("Origin");
    auto body = r.ReadAll(1 << 20);
    seenBody = body.ok() ? *body : "";
    w.WriteHeader(200);
    (void)w.Write("ok");
  }));
  Desktop d(srv.get(), "127.0.0.1:8481");

  auto req = net::Request::Make("POST", "/api/desktop-probe?x=1");
  ASSERT_TRUE(req.ok());
  req->Host = "console.invalid";
  req->Header.Set("Host", "console.invalid");
  // An origin the engine would refuse with 403 on its socket.
  req->Header.Set("Origin", "https://elsewhere.example");
  req->Header.Set("Content-Type", "application/json");
  req->body = net::StringBody(R"({"apple_id":"a@b.c"})");
  net::ResponseRecorder rec;
  d.ServeHTTP(rec, *req);

  EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.BodyText(), "ok");
  EXPECT_EQ(seenHost, "127.0.0.1:8481");
  EXPECT_EQ(seenHostHeader, "127.0.0.1:8481");
  EXPECT_EQ(seenOrigin, "");
  EXPECT_EQ(seenBody, R"({"apple_id":"a@b.c"})");
  EXPECT_FALSE(rec.SentHeader().Has("Access-Control-Allow-Origin"));
  // The caller's request is left as it was.
  EXPECT_EQ(req->Host, "console.invalid");
  EXPECT_EQ(req->Header.Get("Origin"), "https://elsewhere.example");

  // The same request on the engine's own road is refused.
  auto direct = net::Request::Make("POST", "/api/desktop-probe");
  ASSERT_TRUE(direct.ok());
  direct->Host = "127.0.0.1:8480";
  direct->Header.Set("Host", "127.0.0.1:8480");
  direct->Header.Set("Origin", "https://elsewhere.example");
  net::ResponseRecorder refused;
  srv->Handler()(refused, *direct);
  EXPECT_EQ(refused.Code(), 403);
}

}  // namespace
}  // namespace vellumar::desktop

namespace vellumar::desktop {
namespace {

TEST(WindowPolicy, OnlyTheConsoleOriginStaysInTheWindow) {
  const std::string origin = "http://127.0.0.1:8481";
  struct Case {
    const char* uri;
    bool stays;
  } cases[] = {
      {"http://127.0.0.1:8481", true},
      {"http://127.0.0.1:8481/", true},
      {"http://127.0.0.1:8481/#/certs", true},
      {"http://127.0.0.1:8481?x=1#/", true},
      {"blob:http://127.0.0.1:8481/6f1c", true},
      {"about:blank", true},
      {"http://127.0.0.1:84810/", false},
      {"http://127.0.0.1:8481.evil.example/", false},
      {"http://127.0.0.1:8481@evil.example/", false},
      {"http://127.0.0.1:8480/", false},
      {"https://vellumar.app/index.html", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(staysInWindow(origin, c.uri), c.stays) << c.uri;
  EXPECT_FALSE(staysInWindow("", "http://127.0.0.1:8481/"));
}

TEST(WindowPolicy, OnlyWebAndMailAddressesGoToTheSystemBrowser) {
  for (const char* u : {"https://vellumar.app/en/index.html", "HTTP://example.com", "mailto:a@b.c"})
    EXPECT_TRUE(openableExternally(u)) << u;
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "vellumar://x", "", "smb://host/share"})
    EXPECT_FALSE(openableExternally(u)) << u;
}

TEST(WindowPolicy, TheBrowserProcessMayEndThreeTimesWithinTenMinutes) {
  using namespace std::chrono_literals;
  RestartBudget b(3, 10min);
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(b.allow(t));
  EXPECT_TRUE(b.allow(t + 1min));
  EXPECT_TRUE(b.allow(t + 2min));
  EXPECT_FALSE(b.allow(t + 3min));
  EXPECT_EQ(b.recent(), 4);

  // Ends further apart (a runtime updated now and then) never add up.
  RestartBudget spread(3, 10min);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(spread.allow(t + i * 4min)) << i;
  EXPECT_LE(spread.recent(), 3);
}

TEST(WindowPolicy, TheWebViewBoundIsWholeSecondsAboveZero) {
  using namespace std::chrono_literals;
  struct Case {
    const char* vellumar;
    const char* legacy;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, nullptr, 30s}, {"5", nullptr, 5s},  {" 7 ", nullptr, 7s}, {"0", nullptr, 30s},
      {"-4", nullptr, 30s},    {"2.5", nullptr, 30s}, {"9999999", nullptr, 30s}, {"abc", nullptr, 30s},
      {nullptr, "12", 12s},    {"", "12", 12s},
  };
  for (const auto& c : cases) {
    testutil::EnvGuard env;
    env.Set("VELLUMAR_WEBVIEW_TIMEOUT", c.vellumar);
    env.Set("BRINDLECART_WEBVIEW_TIMEOUT", c.legacy);
    EXPECT_EQ(webViewBoundFromEnv(), c.want) << (c.vellumar ? c.vellumar : "unset") << " / "
                                             << (c.legacy ? c.legacy : "unset");
  }
}

TEST_F(DataDir, DownloadsNeverReplaceAFileOrLeaveTheFolder) {
  EXPECT_EQ(downloadPath(dir, "AuthKey.p8"), dir + "/AuthKey.p8");
  put(dir + "/AuthKey.p8", "first");
  EXPECT_EQ(downloadPath(dir, "AuthKey.p8"), dir + "/AuthKey (1).p8");
  put(dir + "/AuthKey (1).p8", "second");
  EXPECT_EQ(downloadPath(dir, "AuthKey.p8"), dir + "/AuthKey (2).p8");
  EXPECT_EQ(downloadPath(dir, "../../etc/cert.p12"), dir + "/cert.p12");
  EXPECT_EQ(downloadPath(dir, "..\\..\\win.zip"), dir + "/win.zip");
  EXPECT_EQ(downloadPath(dir, ""), dir + "/download.bin");
  EXPECT_EQ(downloadPath(dir, ".."), dir + "/download.bin");
  put(dir + "/README", "x");
  EXPECT_EQ(downloadPath(dir, "README"), dir + "/README (1)");
}

}  // namespace
}  // namespace vellumar::desktop
