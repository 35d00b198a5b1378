#include "apple/apns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "apple/web_testutil.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "fakes/fake_apns.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_push_limits.h"
#include "fakes/keys.h"
#include "json/value.h"
#include "testutil/shell.h"

namespace vellumar::apple {
namespace {

using testutil::bg;
constexpr auto run = testutil::runCommand;

using namespace std::chrono_literals;

// Sets an environment setting for one test and puts the old value back.
struct EnvSetting {
  std::string name;
  std::optional<std::string> old;
  EnvSetting(std::string n, const std::string& v) : name(std::move(n)) {
    if (const char* o = ::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  ~EnvSetting() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

class PushTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls = new fakes::TLSMaterial(fakes::GenerateTLSMaterial());
    // The client identity as a PKCS#12 with its CA, written by the openssl tool.
    std::string dir = fakes::TestTempDir("apns-p12");
    std::ofstream(dir + "/c.pem") << tls->clientCertPEM;
    std::ofstream(dir + "/c.key") << tls->clientKeyPEM;
    std::ofstream(dir + "/ca.pem") << tls->caPEM;
    run("openssl pkcs12 -export -in " + dir + "/c.pem -inkey " + dir + "/c.key -certfile " + dir +
        "/ca.pem -passout pass:push-pw -out " + dir + "/c.p12 2>&1");
    run("openssl pkcs12 -export -in " + dir + "/c.pem -inkey " + dir + "/c.key -passout pass:push-pw -out " + dir +
        "/single.p12 2>&1");
    auto slurp = [](const std::string& p) {
      std::ifstream in(p, std::ios::binary);
      return new std::string(std::istreambuf_iterator<char>(in), {});
    };
    p12 = slurp(dir + "/c.p12");
    singleP12 = slurp(dir + "/single.p12");
  }
  static void TearDownTestSuite() {
    delete tls;
    delete p12;
    delete singleP12;
  }
  static fakes::TLSMaterial* tls;
  static std::string* p12;
  static std::string* singleP12;

  std::shared_ptr<APNS> tokenSender(const std::string& base, const std::string& pem) {
    auto s = NewAPNS("KEY123", "TEAM456", pem);
    s->BaseURL = base;
    net::TransportOptions o = s->Client.options();
    o.caPEM = tls->caPEM;
    s->Client = net::Client(o, 30s);
    return s;
  }
};
fakes::TLSMaterial* PushTest::tls = nullptr;
std::string* PushTest::p12 = nullptr;
std::string* PushTest::singleP12 = nullptr;

TEST(APNSPayloadTest, ExactForm) {
  EXPECT_EQ(apnsPayload("Hi <b>", "a & b"),
            R"({"aps":{"alert":{"body":"a \u0026 b","title":"Hi \u003cb\u003e"},"sound":"default"}})");
  EXPECT_EQ(apnsPayload("", ""), R"({"aps":{"alert":{"body":"","title":""},"sound":"default"}})");
}

TEST(APNSTokenTest, TokenHasExactlyTheHeaderAndClaims) {
  std::string pem = fakes::GenerateECPKCS8();
  auto s = NewAPNS("KEY123", "TEAM456", pem);
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  s->Now = [&] { return t0; };
  auto token = s->bearerToken();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_TRUE(fakes::VerifyES256(*token, fakes::PublicKeyOf(pem)));
  auto parts = base::Split(*token, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(base::Base64URLDecode(parts[0]).value(), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(base::Base64URLDecode(parts[1]).value(), R"({"iat":1700000000,"iss":"TEAM456"})");
}

TEST(APNSTokenTest, ReuseAndRenewal) {
  auto s = NewAPNS("KEY123", "TEAM456", fakes::GenerateECPKCS8());
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  s->Now = [&] { return now; };
  auto first = s->bearerToken().value();
  now += 44min;
  EXPECT_EQ(s->bearerToken().value(), first);
  EXPECT_EQ(s->Mints(), 1);
  now += 2min;  // 46 minutes after minting
  auto second = s->bearerToken().value();
  EXPECT_NE(second, first);
  EXPECT_EQ(s->Mints(), 2);
  s->TeamID = "OTHERTEAM";
  auto third = s->bearerToken().value();
  EXPECT_NE(third, second);
  EXPECT_EQ(s->Mints(), 3);
  EXPECT_TRUE(base::Contains(base::Base64URLDecode(base::Split(third, ".")[1]).value(), "OTHERTEAM"));
}

TEST(APNSTokenTest, BadKeyFailsBeforeAnyRequest) {
  fakes::FakeASC h;
  auto s = NewAPNS("K", "T", "not a key");
  s->BaseURL = h.BaseURL();
  EXPECT_TRUE(s->Send(bg(), "abc", "com.example", "t", "b", false));
  EXPECT_TRUE(h.Requests().empty());
  EXPECT_EQ(s->Mints(), 0);
}

TEST_F(PushTest, TokenModeOverHTTP2) {
  fakes::FakeAPNs f(*tls, false);
  if (!f.ok()) GTEST_SKIP() << f.error();
  std::string pem = fakes::GenerateECPKCS8();
  auto s = tokenSender(f.BaseURL(), pem);
  ASSERT_FALSE(s->Send(bg(), "a1b2c3", "com.example.app", "Title", "Body", false));
  ASSERT_FALSE(s->Send(bg(), "a1b2c3", "", "Title", "Body", false));
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].httpVersion, "2.0");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/3/device/a1b2c3");
  EXPECT_EQ(reqs[0].headers["apns-topic"], "com.example.app");
  EXPECT_EQ(reqs[0].headers["apns-push-type"], "alert");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, apnsPayload("Title", "Body"));
  ASSERT_TRUE(base::HasPrefix(reqs[0].headers["authorization"], "bearer "));
  EXPECT_TRUE(fakes::VerifyES256(reqs[0].headers["authorization"].substr(7), fakes::PublicKeyOf(pem)));
  EXPECT_EQ(reqs[0].headers["authorization"], reqs[1].headers["authorization"]);
  EXPECT_EQ(reqs[1].headers.count("apns-topic"), 1u);  // sent empty
  EXPECT_EQ(reqs[1].headers["apns-topic"], "");
  for (const char* h : {"apns-id", "apns-expiration", "apns-priority", "apns-collapse-id"})
    EXPECT_EQ(reqs[0].headers.count(h), 0u) << h;
}

TEST_F(PushTest, FailedRepliesAndTheirCap) {
  fakes::FakeAPNs f(*tls, false);
  if (!f.ok()) GTEST_SKIP() << f.error();
  auto s = tokenSender(f.BaseURL(), fakes::GenerateECPKCS8());
  auto gone = s->Send(bg(), "status-410", "t", "a", "b", false);
  EXPECT_EQ(gone.message(), R"(apns: HTTP 410: {"reason":"Scripted"})");
  auto created = s->Send(bg(), "status-201", "t", "a", "b", false);
  EXPECT_TRUE(created) << "only 200 is success";
  auto big = s->Send(bg(), "big-400", "t", "a", "b", false);
  ASSERT_TRUE(big);
  EXPECT_EQ(big.message().size(), std::string("apns: HTTP 400: ").size() + 65536);
  EXPECT_FALSE(base::Contains(big.message(), "bearer"));
  ASSERT_FALSE(s->Send(bg(), "fine", "t", "a", "b", false)) << "a failed send leaves the sender usable";
}

TEST_F(PushTest, SandboxRouting) {
  fakes::FakeAPNs f(*tls, false);
  if (!f.ok()) GTEST_SKIP() << f.error();
  std::string prod = "https://localhost:" + std::to_string(f.Port());
  EnvSetting p("VELLUMAR_APNS_PRODUCTION_ENDPOINT", prod);
  EnvSetting sb("VELLUMAR_APNS_SANDBOX_ENDPOINT", f.BaseURL());  // 127.0.0.1
  auto s = tokenSender(prod + "/", fakes::GenerateECPKCS8());
  ASSERT_FALSE(s->Send(bg(), "t1", "x", "a", "b", true));
  ASSERT_FALSE(s->Send(bg(), "t2", "x", "a", "b", false));
  s->BaseURL = f.BaseURL();  // any other base stays, sandbox or not
  ASSERT_FALSE(s->Send(bg(), "t3", "x", "a", "b", true));
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(f.Port()));
  EXPECT_EQ(reqs[1].headers["host"], "localhost:" + std::to_string(f.Port()));
  EXPECT_EQ(reqs[2].headers["host"], "127.0.0.1:" + std::to_string(f.Port()));
}

TEST_F(PushTest, CertificateModeWithClientCertificate) {
  fakes::FakeAPNs f(*tls, true);
  if (!f.ok()) GTEST_SKIP() << f.error();
  auto s = NewAPNSCert(*p12, "push-pw");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Cert.ChainDER.size(), 2u);
  EXPECT_EQ((*s)->Client.options().minTLSVersion, 12);
  (*s)->UseTrustAnchors(tls->caPEM);
  (*s)->BaseURL = f.BaseURL();
  ASSERT_FALSE((*s)->Send(bg(), "dev1", "  com.example.app ", "T", "B", false));
  ASSERT_FALSE((*s)->Send(bg(), "dev2", "   ", "T", "B", false));
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].clientCN, "vellumar-test-client");
  EXPECT_EQ(reqs[0].httpVersion, "2.0");
  EXPECT_EQ(reqs[0].headers["apns-topic"], "com.example.app");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].headers.count("apns-topic"), 0u);

  // Without the identity the service refuses the connection.
  net::TransportOptions plain;
  plain.caPEM = tls->caPEM;
  plain.noProxy = true;
  (*s)->Client = net::Client(plain, 10s);
  EXPECT_TRUE((*s)->Send(bg(), "dev3", "x", "T", "B", false));
}

// Sends from many tasks at once to one service, then the connections the
// service saw them on.
template <class Sender>
std::set<int> parallelSendConnections(fakes::FakeAPNs& f, Sender& s, int n) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      if (s.Send(bg(), "tok" + std::to_string(i), "com.example.app", "T", "B", false)) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> conns;
  for (const auto& r : f.Requests()) conns.insert(r.connection);
  return conns;
}

TEST_F(PushTest, ParallelPushesShareOneConnection) {
  fakes::FakeAPNs f(*tls, false);
  if (!f.ok()) GTEST_SKIP() << f.error();
  auto token = tokenSender(f.BaseURL(), fakes::GenerateECPKCS8());
  EXPECT_EQ(parallelSendConnections(f, *token, 12).size(), 1u);
  auto cert = NewAPNSCert(*p12, "push-pw");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  (*cert)->UseTrustAnchors(tls->caPEM);
  (*cert)->BaseURL = f.BaseURL();
  auto both = parallelSendConnections(f, **cert, 12);
  EXPECT_EQ(both.size(), 2u) << "one connection per sender";
  for (int c : both) EXPECT_GT(c, 0) << "spoken over HTTP/2";
}

// Against Node's own http2 server capping streams at 4, refusing every
// 97th stream and sending a GOAWAY after 700 answers per connection: every
// push is delivered exactly once, never more streams than allowed are open,
// and one connection serves at a time. Three sends in a row (as three
// presses of the console's send button); 3 x 1,500 here, where the
// sanitizers slow everything down; the benchmark sends 3 x 10,000.
TEST_F(PushTest, StreamLimitsRefusalsAndGoawayLoseAndRepeatNothing) {
  fakes::FakePushLimits srv(*tls, 4, 97, 700);
  if (!srv.ok()) GTEST_SKIP() << srv.error();
  auto token = tokenSender(srv.BaseURL(), fakes::GenerateECPKCS8());
  auto cert = NewAPNSCert(*p12, "push-pw");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  (*cert)->UseTrustAnchors(tls->caPEM);
  (*cert)->BaseURL = srv.BaseURL();
  constexpr int kPerSend = 1500, kWorkers = 16;
  int sent = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> next{0}, failures{0};
    std::string firstFailure;
    std::mutex mu;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, round] {
        for (int i; (i = next++) < kPerSend;) {
          std::string tok = fmt::format("r{}-{}", round, i);
          base::Error err = i % 2 ? (*cert)->Send(bg(), tok, "com.example.app", "T", "B", false)
                                  : token->Send(bg(), tok, "com.example.app", "T", "B", false);
          if (err) {
            failures++;
            std::lock_guard lk(mu);
            if (firstFailure.empty()) firstFailure = err.message();
          }
        }
      });
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    sent += kPerSend;
  }
  EXPECT_EQ(srv.WaitAnswered(sent), sent);
  auto answered = srv.Answered();
  EXPECT_EQ(answered.size(), static_cast<size_t>(sent));
  for (const auto& [tok, times] : answered) EXPECT_EQ(times, 1) << tok << " delivered " << times << " times";
  EXPECT_GT(srv.Refused(), 0) << "the server refused nothing: the test shows nothing";
  EXPECT_GE(srv.Connections(), 4) << "no GOAWAY ended a connection: the test shows nothing";
  EXPECT_LE(srv.MaxStreams(), 2 * 4) << "more streams open than two senders may have";
  // Two senders, each one connection at a time; new ones only after GOAWAYs.
  EXPECT_LE(srv.MaxOpenConnections(), 2 + 1);  // a closing one may overlap its successor
  EXPECT_LE(srv.Connections(), 2 + sent / 700 + 2);
}

// One sender on its own never has more than the server's limit open, nor a
// second connection while the first is in use.
TEST_F(PushTest, OneSenderKeepsToTheStreamLimitOnOneConnection) {
  fakes::FakePushLimits srv(*tls, 3, 0, 0);
  if (!srv.ok()) GTEST_SKIP() << srv.error();
  auto token = tokenSender(srv.BaseURL(), fakes::GenerateECPKCS8());
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 24; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i)
        if (token->Send(bg(), fmt::format("w{}-{}", w, i), "com.example.app", "T", "B", false)) failures++;
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(srv.WaitAnswered(480), 480);
  EXPECT_LE(srv.MaxStreams(), 3);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST_F(PushTest, CertificateModeThroughSocks5) {
  fakes::FakeAPNs f(*tls, true);
  if (!f.ok()) GTEST_SKIP() << f.error();
  fakes::FakeSocks5 socks;
  auto s = NewAPNSCert(*p12, "push-pw");
  ASSERT_TRUE(s.ok());
  (*s)->UseTrustAnchors(tls->caPEM);
  ASSERT_FALSE((*s)->UseProxy(" " + socks.URL("socks5") + " "));
  EXPECT_TRUE((*s)->UseProxy("ftp://h:21"));  // refused, sender unchanged
  (*s)->BaseURL = f.BaseURL();
  ASSERT_FALSE((*s)->Send(bg(), "viasocks", "x", "T", "B", false));
  EXPECT_EQ(socks.Connections(), 1);
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].clientCN, "vellumar-test-client");
  ASSERT_FALSE((*s)->UseProxy("  "));  // back to the environment's (none here)
  EXPECT_FALSE((*s)->Client.options().clientCertPEM.empty());
}

TEST_F(PushTest, PKCS12Readings) {
  SKIP_WITHOUT_POSIX_SHELL();
  auto single = NewAPNSCert(*singleP12, "push-pw");
  ASSERT_TRUE(single.ok()) << single.error().message();
  EXPECT_EQ((*single)->Cert.ChainDER.size(), 1u);
  auto own = certutil::GenerateP12("Push", "Org", "pw", 1);  // our own writer's profile
  ASSERT_TRUE(own.ok());
  auto ours = NewAPNSCert(own->P12, "pw");
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_EQ((*ours)->Cert.ChainDER.size(), 1u);
  auto wrong = NewAPNSCert(*p12, "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::HasPrefix(wrong.error().message(), "decode p12 for apns: "));
  EXPECT_FALSE(base::Contains(wrong.error().message(), "nope"));
  EXPECT_FALSE(NewAPNSCert("garbage", "pw").ok());
}

TEST(APNSProxyTest, TokenSenderKeepsItsClientOnBadProxy) {
  auto s = NewAPNS("K", "T", "pem");
  EXPECT_EQ(s->Client.timeout(), std::chrono::nanoseconds(30s));
  EXPECT_TRUE(s->Client.options().noProxy);
  auto err = s->UseProxy("http://");
  EXPECT_TRUE(err);
  EXPECT_TRUE(s->Client.options().noProxy);
  ASSERT_FALSE(s->UseProxy("127.0.0.1:7890"));
  EXPECT_EQ(s->Client.options().proxy, "http://127.0.0.1:7890");
  EXPECT_EQ(s->Client.timeout(), std::chrono::nanoseconds(30s));
}

}  // namespace
}  // namespace vellumar::apple
