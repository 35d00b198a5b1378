#include "net/tls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/file.h"
#include "net/server.h"
#include "net/test_http_client.h"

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
  sh("cd " + m.dir +
     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -days 1 "
     "-subj /CN=test -addext subjectAltName=IP:127.0.0.1 && openssl genpkey -algorithm EC -pkeyopt "
     "ec_paramgen_curve:P-256 -out o.pem");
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
  std::string url = "https://127.0.0.1:" + std::to_string(srv.Port());
  std::string out = sh("curl -sS --noproxy '*' --cacert " + m.dir + "/c.pem " + url + "/a " + url + "/b");
  EXPECT_EQ(out, "tls /a xxxtls /b xxx") << "two requests over one kept-alive TLS connection";
  (void)srv.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(2)));
  (void)base::RemoveAll(m.dir);
}

}  // namespace
}  // namespace vellumar::net
