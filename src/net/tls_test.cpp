#include "net/tls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "net/server.h"
#include "net/test_http_client.h"
#include "testutil/shell.h"
#include "testutil/tls_probe.h"

namespace vellumar::net {
namespace {

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (p) ::pclose(p);
  return out;
}

// A self-signed certificate for 127.0.0.1 and a second, unrelated key,
// made by openssl in a new folder.
struct material {
  std::string dir, cert, key, otherKey;
};

material makeMaterial() {
  const char* root = std::getenv("VELLUMAR_TEST_TMP");
  auto dir = base::MakeTempDir(root && *root ? root : "/tmp", "tls");
  EXPECT_TRUE(dir.ok());
  material m{*dir, "", "", ""};
#ifdef _WIN32
  // No openssl to run under wine: the same kind of keys, made once on Linux
  // (testdata/README.md), copied in.
  for (const char* name : {"c.pem", "k.pem", "o.pem"}) {
    auto made = base::ReadFile(std::string(VELLUMAR_NET_TESTDATA) + "/" + name);
    EXPECT_TRUE(made.ok()) << name;
    if (made.ok()) {
      EXPECT_FALSE(base::WriteFile(m.dir + "/" + name, *made, 0600));
    }
  }
#else
  sh("cd " + m.dir +
     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -days 1 "
     "-subj /CN=test -addext subjectAltName=IP:127.0.0.1 && openssl genpkey -algorithm EC -pkeyopt "
     "ec_paramgen_curve:P-256 -out o.pem");
#endif
  m.cert = base::ReadFile(m.dir + "/c.pem").value();
  m.key = base::ReadFile(m.dir + "/k.pem").value();
  m.otherKey = base::ReadFile(m.dir + "/o.pem").value();
  return m;
}

TEST(TLSConfig, RefusesAKeyThatDoesNotMatch) {
  auto m = makeMaterial();
  EXPECT_TRUE(TLSConfig::FromPEM(m.cert, m.key).ok());
  auto bad = TLSConfig::FromPEM(m.cert, m.otherKey);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("does not match"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(TLSConfig::FromPEM("garbage", m.key).ok());
  (void)base::RemoveAll(m.dir);
}

TEST(TLSServer, ServesOverTLSAndSurvivesAPlainClient) {
  auto m = makeMaterial();
  ServerOptions opts;
  opts.TLS = *TLSConfig::FromPEM(m.cert, m.key);
  opts.ReadHeaderTimeout = std::chrono::seconds(2);
  HTTPServer srv(
      [](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(std::string(r.TLS ? "tls " : "plain ") + r.Path + " " + std::string(200000, 'x').substr(0, 3));
      },
      opts);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  srv.Serve();
  // A client that speaks plain HTTP to the TLS port gets nothing useful and
  // does not disturb later clients.
  {
    testing::RawConn plain(srv.Port());
    ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto rep = plain.read(false);
    EXPECT_FALSE(rep.ok && rep.status == 200);
  }
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the TLS client
  std::string url = "https://127.0.0.1:" + std::to_string(srv.Port());
  std::string out = sh("curl -sS --noproxy '*' --cacert " + m.dir + "/c.pem " + url + "/a " + url + "/b");
  EXPECT_EQ(out, "tls /a xxxtls /b xxx") << "two requests over one kept-alive TLS connection";
  (void)srv.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(2)));
  (void)base::RemoveAll(m.dir);
}

// A TLS server on loopback whose "/big" streams 64 MiB and whose other
// paths answer "ok".
struct tlsLive {
  explicit tlsLive(const material& m, ServerOptions opts = {}) : srv(handler, withTLS(m, opts)) {
    EXPECT_FALSE(srv.Listen("127.0.0.1:0"));
    srv.Serve();
  }
  ~tlsLive() { (void)srv.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5))); }
  static ServerOptions withTLS(const material& m, ServerOptions o) {
    o.TLS = *TLSConfig::FromPEM(m.cert, m.key);
    return o;
  }
  static void handler(ResponseWriter& w, Request& r) {
    if (r.Path != "/big") {
      (void)w.Write("ok");
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(64 << 10, 'b');
    for (int i = 0; i < 1024; i++)
      if (w.Write(piece)) return;
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(srv.Port()) + path; }
  HTTPServer srv;
};

// This test process keeps SIGPIPE's default action, so a single write into a
// connection the client has dropped that raised it would end the run here.
TEST(TLSServer, ClientsThatHangUpNeverRaiseSIGPIPE) {
  SKIP_WITHOUT_POSIX_SHELL();  // Python's ssl, openssl and curl are the clients
  auto m = makeMaterial();
  tlsLive live(m);
  // 102 handshakes closed without a request, 34 cut handshakes and 34
  // downloads reset after their first byte; "/ping" answered every tenth.
  auto probe = testutil::RunTLSHangupProbe("127.0.0.1", live.srv.Port(), "/big", live.url("/ping"), 170);
  EXPECT_EQ(probe.out, "ok\n");
  // openssl's own client closing at once, and sending a bare line first.
  std::string target = "127.0.0.1:" + std::to_string(live.srv.Port());
  for (const char* input : {"/dev/null", "<(echo)"}) {
    for (int i = 0; i < 5; i++) {
      (void)testutil::RunShell(std::string("bash -c 'timeout 10 openssl s_client -connect ") + target + " < " +
                               input + "'");
    }
  }
  std::string out = sh("curl -sS --noproxy '*' -k " + live.url("/after"));
  EXPECT_EQ(out, "ok");
  (void)base::RemoveAll(m.dir);
}

// A connection that never completes its handshake ends at the handshake
// deadline, and at the cap a hanging handshake gives way to a new client.
TEST(TLSServer, HangingHandshakesEndInTimeAndGiveWayAtTheCap) {
  using namespace std::chrono_literals;
  auto m = makeMaterial();
  ServerOptions o;
  o.TLSHandshakeTimeout = 300ms;
  {
    tlsLive live(m, o);
    testing::RawConn silent(live.srv.Port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.waitClosed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the client that must get through
  o.TLSHandshakeTimeout = 1h;  // only the pressure of the full server ends them
  o.ReadHeaderTimeout = 1h;
  o.MaxConnections = 16;
  tlsLive live(m, o);
  std::vector<std::unique_ptr<testing::RawConn>> silent;
  for (int i = 0; i < o.MaxConnections + 4; i++) silent.push_back(std::make_unique<testing::RawConn>(live.srv.Port()));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (live.srv.OpenConnections() < o.MaxConnections && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(live.srv.OpenConnections(), o.MaxConnections);
  // The silent clients have held their slots for long enough to count.
  std::this_thread::sleep_for(o.EvictAfter + 200ms);
  for (int i = 0; i < 3; i++) {
    std::string out = sh("curl -sS --noproxy '*' -k --max-time 2 -w ' %{http_code}' " + live.url("/normal"));
    EXPECT_EQ(out, "ok 200") << i;
  }
  (void)base::RemoveAll(m.dir);
}

// A full TLS port refuses a newcomer as TLS does, with a fatal alert where
// its handshake would be: the client reads a TLS error, not plain text it
// would take for a broken record.
TEST(TLSServer, AFullPortRefusesWithATLSAlert) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl and openssl s_client are the clients
  using namespace std::chrono_literals;
  auto m = makeMaterial();
  ServerOptions o;
  o.MaxConnections = 1;
  o.TLS = *TLSConfig::FromPEM(m.cert, m.key);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  HTTPServer srv(
      [&](ResponseWriter& w, Request&) {
        std::unique_lock lock(mu);
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
        (void)w.Write("held");
      },
      o);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  srv.Serve();
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/";
  // The one slot is taken by a request its handler holds (no client to
  // wait on, so nothing to give way).
  std::thread holder([&] { (void)sh("curl -sk --noproxy '*' --max-time 30 " + url); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  std::string curl = sh("curl -sS -k --noproxy '*' --max-time 5 " + url);
  std::string sclient =
      sh("openssl s_client -connect 127.0.0.1:" + std::to_string(srv.Port()) + " </dev/null");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_NE(curl.find("alert internal error"), std::string::npos) << curl;
  EXPECT_NE(sclient.find("alert internal error"), std::string::npos) << sclient;
  EXPECT_EQ(sclient.find("HTTP/1.1"), std::string::npos) << sclient;
  (void)srv.Shutdown(base::Context::Background().WithTimeout(5s));
  (void)base::RemoveAll(m.dir);
}

}  // namespace
}  // namespace vellumar::net
