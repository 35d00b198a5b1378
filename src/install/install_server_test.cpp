#include "install/install_server.h"

#include <chrono>
#include <fstream>
#include <optional>

#include <thread>

#include "base/socket.h"
#include "install/install_testutil.h"
#include "net/http.h"
#include "net/test_http_client.h"
#include "testutil/lockout.h"
#include "testutil/shell.h"
#include "testutil/tls_probe.h"

namespace vellumar::install {
namespace {

using testing::run;
using testing::shellQuote;
using testing::TestData;

// A listener on 0.0.0.0:port that never accepts, to take the port.
int occupy(int port) {
  namespace sock = base::sock;
  int fd = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  if (fd < 0) return -1;
  sock::ReserveAddress(fd);  // SO_REUSEADDR; on Windows, a port no one else may bind
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (sock::Bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || sock::Listen(fd) != 0) {
    sock::Close(fd);
    return -1;
  }
  return fd;
}

// Two consecutive free ports (HTTP, then HTTPS).
int freePair() {
  for (int i = 0; i < 50; i++) {
    int p = testutil::FreeLoopbackPort();
    if (p <= 0 || p > 65000) continue;
    int a = occupy(p), b = occupy(p + 1), c = occupy(p + 2);
    bool ok = a >= 0 && b >= 0 && c >= 0;
    for (int fd : {a, b, c})
      if (fd >= 0) base::sock::Close(fd);
    if (ok) return p;
  }
  return 0;
}

class InstallServerTest : public ::testing::Test {
 protected:
  InstallServerTest() : port(freePair()) {
    env.Set("VELLUMAR_INSTALL_PORT", std::to_string(port));
    env.Unset("VELLUMAR_INSTALL_HTTPS_PORT");
    env.Set("VELLUMAR_LAN_HOST", "127.0.0.1");
    ipaPath = base::JoinPath(data.get()->FilesDir(), "file_aa11bb22_Demo App.ipa");
    testing::writePythonIPA(ipaPath, "com.example.demo", "42", "Demo & <Co>");
    ipa = data.addFile("file_aa11bb22", "Demo App.ipa", "ipa", ipaPath);
    p12Path = base::JoinPath(data.get()->FilesDir(), "file_cc33dd44_key.p12");
    EXPECT_FALSE(base::WriteFile(p12Path, "secret key material", 0600));
    data.addFile("file_cc33dd44", "key.p12", "p12", p12Path);
  }
  void start() {
    srv = std::make_unique<InstallServer>(data.get());
    auto err = srv->Start();
    ASSERT_FALSE(err) << err.message();
  }
  ~InstallServerTest() override {
    if (srv) srv->Stop();
  }
  std::string http(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", srv->Port(), path); }
  std::string https(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", srv->HTTPSPort(), path);
  }
  std::string caFile() const { return base::JoinPath(data.dir(), kCACertFile); }
  testing::Ran curl(const std::string& args) { return run("curl -sS --noproxy '*' " + args); }

  testutil::EnvGuard env;
  TestData data;
  int port;
  std::string ipaPath, p12Path;
  model::FileRecord ipa;
  std::unique_ptr<InstallServer> srv;
};

TEST_F(InstallServerTest, IndexManifestAndPackageOverLoopback) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl and Python are the clients
  start();
  ASSERT_EQ(srv->Port(), port);
  ASSERT_EQ(srv->HTTPSPort(), port + 1);
  auto index = curl(shellQuote(http("/")));
  ASSERT_EQ(index.code, 0) << index.out;
  std::string manifest = https("/file_aa11bb22.plist");
  EXPECT_NE(index.out.find(htmlEscape(itmsServicesLink(manifest))), std::string::npos) << index.out;
  EXPECT_NE(index.out.find("itms-services://?action=download-manifest&amp;url=https%3A%2F%2F127.0.0.1%3A"),
            std::string::npos);
  EXPECT_NE(index.out.find("href=\"/ca.cer\""), std::string::npos);
  EXPECT_EQ(index.out.find("key.p12"), std::string::npos) << "only packages are listed";

  // The manifest over HTTPS, trusted through the local root, parsed by plistlib.
  std::string out = base::JoinPath(data.dir(), "m.plist");
  auto m = curl("--cacert " + shellQuote(caFile()) + " -o " + shellQuote(out) + " " + shellQuote(manifest));
  ASSERT_EQ(m.code, 0) << m.out;
  auto parsed = run("python3 -c " +
                    shellQuote("import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))['items'][0]\n"
                               "print(d['metadata']['bundle-identifier'],d['metadata']['bundle-version'],"
                               "d['metadata']['kind'],d['assets'][0]['kind'],d['assets'][0]['url'])\n"
                               "print(d['metadata']['title'])") +
                    " " + shellQuote(out));
  ASSERT_EQ(parsed.code, 0) << parsed.out;
  EXPECT_EQ(parsed.out, "com.example.demo 42 software software-package " + https("/file_aa11bb22.ipa") +
                            "\nDemo & <Co>\n");

  // Ranges and conditional requests on the package.
  auto range = curl("-r 0-9 -o /dev/null -w '%{http_code} %{size_download}' " + shellQuote(http("/file_aa11bb22.ipa")));
  EXPECT_EQ(range.out, "206 10");
  auto head = curl("-I " + shellQuote(http("/file_aa11bb22.ipa")));
  auto lm = head.out.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << head.out;
  std::string date = head.out.substr(lm + 15, head.out.find('\r', lm) - lm - 15);
  EXPECT_NE(head.out.find("Content-Type: application/octet-stream"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Disposition: attachment; filename=\"Demo App.ipa\""), std::string::npos);
  auto cond = curl("-o /dev/null -w '%{http_code}' -H " + shellQuote("If-Modified-Since: " + date) + " " +
                   shellQuote(http("/file_aa11bb22.ipa")));
  EXPECT_EQ(cond.out, "304");
}

TEST_F(InstallServerTest, TLSIsOneTwoOrLaterWithoutALPN) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl s_client is the client
  start();
  std::string target = fmt::format("127.0.0.1:{}", srv->HTTPSPort());
  auto old = run("echo | timeout 10 openssl s_client -connect " + target + " -tls1_1");
  EXPECT_NE(old.code, 0) << old.out;
  auto ok = run("echo | timeout 10 openssl s_client -connect " + target + " -tls1_2 -alpn h2,http/1.1 -CAfile " +
                shellQuote(caFile()));
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("No ALPN negotiated"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Verify return code: 0 (ok)"), std::string::npos) << ok.out;
}

TEST_F(InstallServerTest, OnlyPackagesReachTheLAN) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the client
  start();
  for (const char* path : {"/file_cc33dd44", "/file_cc33dd44.plist", "/file_cc33dd44.ipa", "/nope", "/udid"}) {
    auto r = curl("-o /dev/null -w '%{http_code}' " + shellQuote(http(path)));
    EXPECT_EQ(r.out, "404") << path;
  }
  auto landing = curl(shellQuote(http("/file_aa11bb22")));
  EXPECT_NE(landing.out.find("<title>安装 Demo App.ipa</title>"), std::string::npos) << landing.out;
  EXPECT_NE(landing.out.find("立即安装"), std::string::npos);
}

TEST_F(InstallServerTest, RootCertificateAsPEMUnderBothNames) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the client
  start();
  auto cer = curl("-i " + shellQuote(http("/ca.cer")));
  auto crt = curl(shellQuote(http("/ca.crt")));
  EXPECT_NE(cer.out.find("Content-Type: application/x-x509-ca-cert"), std::string::npos) << cer.out;
  EXPECT_NE(cer.out.find("Content-Disposition: inline; filename=\"Vellumar-LAN-CA.cer\""), std::string::npos);
  EXPECT_NE(cer.out.find("Cache-Control: no-store"), std::string::npos);
  auto file = base::ReadFile(caFile());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(crt.out, *file);
}

TEST_F(InstallServerTest, PortSearchStepsPastOccupiedPorts) {
  int taken = occupy(port);
  ASSERT_GE(taken, 0);
  start();
  EXPECT_EQ(srv->Port(), port + 1);
  EXPECT_EQ(srv->HTTPSPort(), port + 2) << "HTTPS searches from its own setting, the HTTP port + 1";
  base::sock::Close(taken);
}

TEST_F(InstallServerTest, StopIsBoundedWhileASlowClientDownloads) {
  // A package large enough that the socket buffers cannot take it.
  std::string big = base::JoinPath(data.get()->FilesDir(), "file_ee55ff66_big.ipa");
  {
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; i++) f << chunk;
  }
  data.addFile("file_ee55ff66", "big.ipa", "ipa", big);
  start();
  net::testing::RawConn slow(srv->Port());
  ASSERT_TRUE(slow.send("GET /file_ee55ff66.ipa HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Wait until the reply has started (the server is writing).
  char first[64];
  ASSERT_GT(base::sock::Recv(slow.fd(), first, sizeof first), 0);
  auto t0 = std::chrono::steady_clock::now();
  srv->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(srv->HTTPSPort(), 0);
  EXPECT_EQ(srv->Port(), port) << "the last bound port stays";
  srv.reset();
}

// This test process keeps SIGPIPE's default action: a device, scanner or
// browser that drops its HTTPS connection (without a request, mid
// handshake, or in the middle of a package download) must not end it, and
// both ports answer throughout.
TEST_F(InstallServerTest, LANClientsThatHangUpOnTheHTTPSPortEndNothingButTheirConnection) {
  SKIP_WITHOUT_POSIX_SHELL();  // Python's ssl is the client
  std::string big = base::JoinPath(data.get()->FilesDir(), "file_ee55ff66_big.ipa");
  testing::writePythonIPA(big, "com.example.big", "7", "Big", 8 << 20);
  data.addFile("file_ee55ff66", "big.ipa", "ipa", big);
  start();
  // 102 handshakes closed without a request, 34 cut handshakes, 34 package
  // downloads reset after their first byte; the index every tenth round.
  auto probe = testutil::RunTLSHangupProbe("127.0.0.1", srv->HTTPSPort(), "/file_ee55ff66.ipa", https("/"), 170);
  EXPECT_EQ(probe.out, "ok\n");
  auto plain = curl("-o /dev/null -w '%{http_code}' " + shellQuote(http("/")));
  EXPECT_EQ(plain.out, "200");
}

// The LAN ports with every slot held the ways that used to lock devices out,
// each attack taking freed slots again: a normal request on the port is
// answered (within 2 s on an idle machine). And a connection that never
// finishes its handshake ends within the 5 s handshake deadline.
TEST_F(InstallServerTest, FullLANPortsGiveWayToANormalRequest) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the normal client
  using namespace std::chrono_literals;
  std::string big = base::JoinPath(data.get()->FilesDir(), "file_ee55ff66_big.ipa");
  testing::writePythonIPA(big, "com.example.big", "7", "Big", 5 << 20);
  data.addFile("file_ee55ff66", "big.ipa", "ipa", big);
  start();
  {
    net::testing::RawConn silent(srv->HTTPSPort());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.waitClosed(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  }
  constexpr int kCap = 256;  // the install server's connection cap
  // The bound is well under what a held slot would cost: a slow reader
  // holds its slot for minutes (the 5 MB package at 3.2 KB/s), so that case
  // gives a loaded machine room; a silent connection holds one only until
  // its handshake deadline, so that case keeps the tight bound.
  struct Case {
    const char* name;
    bool tls;
    std::string request;  // "" for silent connections
    int boundSeconds;
  } cases[] = {
      {"the LAN HTTP port, packages read at 3.2 KB/s", false,
       "GET /file_ee55ff66.ipa HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 15},
      {"the LAN HTTPS port, 300 silent TCP connections", true, "", 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int p = tc.tls ? srv->HTTPSPort() : srv->Port();
    std::vector<std::unique_ptr<net::testing::RawConn>> attackers;
    net::testing::SlowReaders readers({}, 320, 100ms);
    auto attack = [&] {
      auto c = std::make_unique<net::testing::RawConn>(p, 4096);
      ASSERT_TRUE(c->connected());
      if (!tc.request.empty()) {
        ASSERT_TRUE(c->send(tc.request));
        readers.add(c->fd());
      }
      attackers.push_back(std::move(c));
    };
    for (int i = 0; i < (tc.tls ? 300 : kCap + 4); i++) attack();
    // The attack has run for long enough to count as one.
    std::this_thread::sleep_for(1500ms);
    std::string url = tc.tls ? https("/") : http("/");
    for (int round = 0; round < 3; round++) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = curl("-k --max-time " + std::to_string(tc.boundSeconds) + " -o /dev/null -w '%{http_code}' " +
                    shellQuote(url));
      EXPECT_EQ(r.out, "200") << round;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(tc.boundSeconds)) << round;
      attack();
      attack();
    }
  }
}

// The lock-outs a hostile device on the Wi-Fi uses, each holding every slot
// of one LAN port from one peer address and taking again at once each slot
// it loses: endless request heads just above the minimum rate (over TLS on
// the HTTPS port) and silent connections, which on the HTTPS port hang in
// their handshakes. (Uploads just above the minimum rate are the engine
// port's: nothing on these ports reads an upload but the UDID callback's
// 1 MiB.) A phone at another address still has its page, within 2 s on an
// idle machine.
TEST_F(InstallServerTest, LockOutsByOnePeerLeaveAnotherPeerAnsweredOnBothPorts) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the phone, Python's ssl the TLS attacker
  using namespace std::chrono_literals;
  using testutil::Hold;
  start();
  constexpr int kCap = 256;  // the install server's connection cap
  const struct {
    bool tls;
    Hold how;
  } cases[] = {
      {false, Hold::HeadTrickle},
      {false, Hold::Silent},
      {true, Hold::Silent},
      {true, Hold::HeadTrickle},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.tls ? "HTTPS: " : "HTTP: ") + testutil::HoldName(tc.how));
    const int port = tc.tls ? srv->HTTPSPort() : srv->Port();
    std::optional<testutil::LockOut> plain;
    std::optional<testutil::TLSLockOut> overTLS;
    if (tc.tls && tc.how != Hold::Silent) {
      overTLS.emplace(port, tc.how, kCap + 44, 60s);
      // It holds the port: (nearly) every slot at once, for long enough to
      // count as an attack.
      auto until = std::chrono::steady_clock::now() + 30s;
      while (overTLS->held() < kCap - 16 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
      ASSERT_GE(overTLS->held(), kCap - 16) << overTLS->stop();
      std::this_thread::sleep_for(1500ms);
    } else {
      plain.emplace(port, tc.how, kCap + 44);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (plain->open() < kCap && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_GE(plain->open(), kCap);
      std::this_thread::sleep_for(1500ms);  // the attack has run for long enough to count as one
    }
    for (int round = 0; round < 3; round++) {
      auto probe = testutil::ProbeFrom("127.0.0.2", tc.tls ? https("/") : http("/"));
      EXPECT_EQ(probe.status, "200") << round << ": " << probe.out;
      // A locked-out probe gets no answer within curl's 10 s; an answered
      // one can still take seconds on a loaded machine.
      EXPECT_LT(probe.took, 5s) << round;
    }
    if (overTLS) {
      std::string said = overTLS->stop();
      EXPECT_EQ(said.rfind("held ", 0), 0u) << said;
    }
  }
}

TEST_F(InstallServerTest, PrefixedLinksThroughTheEngineMount) {
  start();
  net::HeaderMap h;
  h.Set("Host", "127.0.0.1:8480");
  h.Set("X-Install-Prefix", "/install/");
  auto rep = net::ServeInProcess([&](net::ResponseWriter& w, net::Request& r) { srv->ServeHTTP(w, r); }, "GET", "/",
                                 h);
  EXPECT_NE(rep.body.find("href=\"/install/file_aa11bb22\""), std::string::npos) << rep.body;
  EXPECT_NE(rep.body.find("href=\"/install/ca.cer\""), std::string::npos);
  // The manifest still names the install server's own port.
  EXPECT_NE(rep.body.find(base::QueryEscape(https("/file_aa11bb22.plist"))), std::string::npos);
  h.Set("X-Install-Prefix", "javascript:alert(1)//");
  rep = net::ServeInProcess([&](net::ResponseWriter& w, net::Request& r) { srv->ServeHTTP(w, r); }, "GET", "/", h);
  EXPECT_EQ(rep.body.find("javascript"), std::string::npos) << rep.body;
  EXPECT_NE(rep.body.find("href=\"/file_aa11bb22\""), std::string::npos);
}

TEST(InstallText, SettingsSizesAndEscapes) {
  struct {
    const char* in;
    int want;
  } ports[] = {{"65535", 9891}, {"0", 9891}, {"abc", 9891}, {"9000abc", 9000}, {" 9000 ", 9000}, {"-5", 9891},
               {"65534", 65534}, {"", 9891}};
  for (const auto& c : ports) EXPECT_EQ(parsePortSetting(c.in, 9891), c.want) << c.in;
  struct {
    int64_t n;
    const char* want;
  } sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {1536, "1.5 KB"}};
  for (const auto& c : sizes) EXPECT_EQ(humanSize(c.n), c.want);
  EXPECT_EQ(scriptString("</script>\xe2\x80\xa8\"\\"), "\"\\u003c/script\\u003e\\u2028\\\"\\\\\"");
  EXPECT_EQ(itmsServicesLink("https://h:1/a b.plist"),
            "itms-services://?action=download-manifest&url=https%3A%2F%2Fh%3A1%2Fa+b.plist");
  EXPECT_EQ(hostWithoutPort("[fe80::1]:8480"), "fe80::1");
  EXPECT_EQ(hostWithoutPort("192.168.1.20:8480"), "192.168.1.20");
  EXPECT_EQ(baseForHost("http", "fe80::1", 9891), "http://[fe80::1]:9891");
}

TEST(InstallPrefix, OnlySafePaths) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/install", "/install"}, {"/install///", "/install"}, {"javascript:alert(1)", ""},
               {"/a\"onload=x", ""}, {"//evil.example", ""}, {"", ""}, {"/a-b_c.d~e/f", "/a-b_c.d~e/f"}};
  for (const auto& c : cases) {
    net::Request r;
    if (*c.in) r.Header.Set("X-Install-Prefix", c.in);
    EXPECT_EQ(installRoutePrefix(r), c.want) << c.in;
  }
}

TEST(ReadIPAInfo, TopLevelInfoPlistOnlyAnyEncoding) {
  SKIP_WITHOUT_POSIX_SHELL();  // Python's zipfile makes the packages
  std::string dir = testutil::NewTestDir("ipa-info");
  std::string deep = base::JoinPath(dir, "deep.ipa"), bin = base::JoinPath(dir, "bin.ipa");
  auto r = run("python3 -c " +
               shellQuote("import plistlib,zipfile,sys\n"
                          "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                          "  z.writestr('Payload/A.app/Frameworks/F.framework/Info.plist',"
                          "plistlib.dumps({'CFBundleIdentifier':'inner'}))\n"
                          "with zipfile.ZipFile(sys.argv[2],'w') as z:\n"
                          "  z.writestr('Payload/B.app/Info.plist',plistlib.dumps({'CFBundleIdentifier':'com.b',"
                          "'CFBundleName':'Bee'},fmt=plistlib.FMT_BINARY))\n") +
               " " + shellQuote(deep) + " " + shellQuote(bin));
  ASSERT_EQ(r.code, 0) << r.out;
  auto d = readIPAInfo(deep, "deep.ipa");
  EXPECT_EQ(d.bundleID, "com.example.app");
  EXPECT_EQ(d.build, "1");
  EXPECT_EQ(d.title, "deep.ipa");
  auto b = readIPAInfo(bin, "bin.ipa");
  EXPECT_EQ(b.bundleID, "com.b");
  EXPECT_EQ(b.build, "1");
  EXPECT_EQ(b.title, "Bee");
  auto missing = readIPAInfo(base::JoinPath(dir, "none.ipa"), "none.ipa");
  EXPECT_EQ(missing.title, "none.ipa");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vellumar::install
