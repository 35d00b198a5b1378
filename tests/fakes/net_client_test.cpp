// The outgoing HTTP client against loopback fakes: request shapes, streamed
// bodies, caps, deadlines, connection reuse and every kind of proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "fakes/fake_asc.h"
#include "fakes/tls_servers.h"
#include "net/client.h"
#include "testutil/env.h"
#include "testutil/raw_reply_server.h"
#include "testutil/shell.h"
#include "json/value.h"

namespace vellumar {
namespace {

using namespace std::chrono_literals;
using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;

using testutil::EnvGuard;

void clearProxyEnv(EnvGuard& env) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                        "all_proxy", "ALL_PROXY"})
    env.Set(n, nullptr);
}

net::Client plainClient() { return net::Client(net::TransportOptions{}, 30s); }

TEST(ParseProxy, AcceptsAndRejectsAsTheSettingIsWritten) {
  struct Case {
    std::string in;
    std::string scheme, host, port, err;
  } cases[] = {
      {"127.0.0.1:7890", "http", "127.0.0.1", "7890", ""},
      {"socks5://10.0.0.2:1080", "socks5", "10.0.0.2", "1080", ""},
      {"SOCKS5H://h:1080", "socks5h", "h", "1080", ""},
      {"https://user:pw@proxy.example:8443", "https", "proxy.example", "8443", ""},
      {"ftp://h:21", "", "", "", "unsupported proxy scheme \"ftp\""},
      {"http://", "", "", "", "invalid proxy \"http://\""},
      {"://x", "", "", "", "invalid proxy \"://x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = net::ParseProxy(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
  auto withUser = net::ParseProxy("https://user:pw@proxy.example:8443");
  ASSERT_TRUE(withUser.ok());
  EXPECT_EQ(withUser->userinfo, "user:pw");
}

TEST(NewClient, TimeLimitAndProxySetting) {
  struct Case {
    std::chrono::nanoseconds in, want;
  } cases[] = {{0s, 60s}, {-5s, 60s}, {45s, 45s}};
  for (const auto& c : cases) {
    auto cl = net::NewClient(c.in, "");
    ASSERT_TRUE(cl.ok());
    EXPECT_EQ(cl->timeout(), c.want);
  }
  auto padded = net::NewClient(0s, "  socks5://10.0.0.2:1080  ");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->options().proxy, "socks5://10.0.0.2:1080");
  auto bad = net::NewClient(0s, "ftp://h:21");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported proxy scheme \"ftp\"");
  auto blank = net::NewClient(0s, "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->options().proxy.empty());
}

TEST(Client, SendsMethodHeadersAndBodyAsGiven) {
  FakeASC fake;
  fake.On("PATCH", "/echo", [](const RecordedRequest& r) { return FakeReply::JSON(202, r.body); });
  auto req = net::ClientRequest::JSON("PATCH", fake.BaseURL() + "/echo?a=1", R"({"x":1})");
  req.headers.Set("X-Custom", "v1");
  auto resp = plainClient().Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, R"({"x":1})");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  auto got = fake.Requests("PATCH", "/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[0].Header("X-Custom"), "v1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), "7");
  EXPECT_FALSE(got[0].HasHeader("Accept")) << "no header the caller did not ask for";
}

TEST(Client, BodilessPostAnnouncesEmptyLength) {
  FakeASC fake;
  fake.On("POST", "/p", [](const RecordedRequest&) { return FakeReply::Status(204); });
  net::ClientRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/p";
  auto resp = plainClient().Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(fake.Requests("POST", "/p").at(0).Header("Content-Length"), "0");
}

std::string writeTemp(const std::string& name, const std::string& data) {
  std::string path = fakes::TestTempDir("client") + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(Client, StreamsFileRangesAndPulledBodies) {
  FakeASC fake;
  fake.On("PUT", "/sink", [](const RecordedRequest& r) { return FakeReply::JSON(200, r.body); });
  std::string data;
  for (int i = 0; i < 300000; i++) data.push_back(static_cast<char>('a' + i % 26));
  std::string path = writeTemp("range.bin", data);

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  net::ClientRequest byFD;
  byFD.method = "PUT";
  byFD.url = fake.BaseURL() + "/sink";
  byFD.body = net::ClientBody::FromFD(fd, 1000, 250000);
  auto r1 = plainClient().Do(base::Context::Background(), byFD);
  ::close(fd);
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_EQ(r1->body, data.substr(1000, 250000));

  net::ClientRequest byPath = byFD;
  byPath.body = net::ClientBody::FromFile(path, 299990);
  auto r2 = plainClient().Do(base::Context::Background(), byPath);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->body, data.substr(299990));

  size_t pos = 0;
  net::ClientRequest pulled = byFD;
  pulled.body = net::ClientBody::FromPull([&](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min<size_t>({len, 777, data.size() - pos});
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
  auto r3 = plainClient().Do(base::Context::Background(), pulled);
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_EQ(r3->body, data);
  EXPECT_EQ(fake.Requests("PUT", "/sink").back().Header("Transfer-Encoding"), "chunked");

  net::ClientRequest failing = byFD;
  failing.body = net::ClientBody::FromPull([](char*, size_t) -> base::Result<size_t> {
    return base::Error::New("source broke");
  });
  auto r4 = plainClient().Do(base::Context::Background(), failing);
  ASSERT_FALSE(r4.ok());
  EXPECT_NE(r4.error().message().find("source broke"), std::string::npos);

  net::ClientRequest missing = byFD;
  missing.body = net::ClientBody::FromFile(path + ".missing");
  EXPECT_FALSE(plainClient().Do(base::Context::Background(), missing).ok());
}

TEST(Client, ReplyBodyCapsAndSink) {
  FakeASC fake;
  std::string big(100000, 'z');
  fake.On("GET", "/big", [&](const RecordedRequest&) { return FakeReply::JSON(200, big); });
  net::ClientRequest req;
  req.url = fake.BaseURL() + "/big";
  req.maxBody = 1000;
  auto cut = plainClient().Do(base::Context::Background(), req);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->body.size(), 1000u);
  EXPECT_TRUE(cut->truncated);

  req.failOnOverflow = true;
  auto fail = plainClient().Do(base::Context::Background(), req);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().message().find("reply body exceeds 1000 bytes"), std::string::npos);

  std::string streamed;
  net::ClientRequest sunk;
  sunk.url = fake.BaseURL() + "/big";
  sunk.sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return base::Error();
  };
  auto ok = plainClient().Do(base::Context::Background(), sunk);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(ok->body.empty());

  sunk.sink = [](std::string_view) { return base::Error::New("disk full"); };
  auto bad = plainClient().Do(base::Context::Background(), sunk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "disk full");
}

TEST(Client, CancellationAndDeadlineCutTheExchangeOff) {
  FakeASC fake;
  fake.EnableBuildUploads(1024);
  fake.ChunkStatus = [](int, int) { return -1; };  // never answers
  net::Client c = plainClient();
  net::ClientRequest req;
  req.method = "PUT";
  req.url = fake.BaseURL() + "/upload/f/1";
  req.body = net::ClientBody::Bytes("x");

  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (fake.HeldNow() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ctx.Cancel();
  });
  auto r = c.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();

  auto dl = base::Context::Background().WithTimeout(300ms);
  auto r2 = c.Do(dl, req);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(base::Is(r2.error(), base::ErrDeadlineExceeded)) << r2.error().message();

  net::Client limited = c.WithTimeout(300ms);
  auto r3 = limited.Do(base::Context::Background(), req);
  ASSERT_FALSE(r3.ok());
  EXPECT_NE(r3.error().message().find("timeout"), std::string::npos) << r3.error().message();
  fake.ReleaseHeld();
}

TEST(Client, ReusesConnections) {
  FakeASC fake;
  fake.On("GET", "/r", [](const RecordedRequest&) { return FakeReply::JSON(200, "{}"); });
  net::Client c = plainClient();
  for (int i = 0; i < 3; i++) {
    net::ClientRequest req;
    req.url = fake.BaseURL() + "/r";
    ASSERT_TRUE(c.Do(base::Context::Background(), req).ok());
  }
  auto got = fake.Requests("GET", "/r");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].remotePort, got[1].remotePort);
  EXPECT_EQ(got[1].remotePort, got[2].remotePort);
}

// A keep-alive HTTP/1.1 peer written in Python, apart from our code: it
// answers "/warm..." and "/counts", reads a request of "/drop..." whole and
// closes the connection without a word, holds one of "/hold..." until the
// client hangs up, and drops only the first request of "/flaky...".
// "/counts" answers how many copies of each request arrived; "/quit" ends
// the peer.
constexpr const char* kForgetfulPeer = R"PY(
import socket, sys, threading, json
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
counts = {}; lock = threading.Lock(); done = threading.Event()
def read_request(f):
    line = f.readline()
    if not line: return None
    method, path, _ = line.decode().split(" ", 2)
    length = 0
    while True:
        h = f.readline().decode()
        if h in ("\r\n", "\n", ""): break
        k, v = h.split(":", 1)
        if k.strip().lower() == "content-length": length = int(v)
    body = f.read(length) if length else b""
    return method, path, body
def serve(c):
    f = c.makefile("rb")
    while True:
        req = read_request(f)
        if req is None: break
        method, path, body = req
        key = method + " " + path
        with lock:
            counts[key] = counts.get(key, 0) + 1; n = counts[key]
        if path.startswith("/drop") or (path.startswith("/flaky") and n == 1):
            c.shutdown(socket.SHUT_RDWR); break
        if path.startswith("/hold"):
            while c.recv(1024): pass
            break
        with lock:
            out = json.dumps(counts).encode() if path == "/counts" else b"ok"
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(out), out))
        if path == "/quit": done.set(); break
    c.close()
def accept():
    while True:
        c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
done.wait(120)
)PY";

// One peer for the suite: starting Python is the slow part.
class ForgetfulPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    pipe_ = ::popen(("python3 -c " + testutil::ShellQuote(kForgetfulPeer)).c_str(), "r");
    char line[64] = {0};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
#endif
  }
  static void TearDownTestSuite() {
    if (port_ > 0) (void)get("/quit");
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
    port_ = 0;
  }
  static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  static base::Result<net::Response> get(std::string_view path) {
    net::ClientRequest req;
    req.url = url(path);
    return net::Client(net::TransportOptions{}, 10s).Do(base::Context::Background(), req);
  }
  // Copies the peer saw of method and path so far.
  static int copies(std::string_view method, std::string_view path) {
    auto rep = get("/counts");
    auto v = rep.ok() ? json::Parse(rep->body) : base::Result<json::Value>(base::Error::New("no reply"));
    return v.ok() ? static_cast<int>((*v)[fmt::format("{} {}", method, path)].numberOr(0)) : -1;
  }
  void SetUp() override {
    SKIP_WITHOUT_POSIX_SHELL();
    ASSERT_GT(port_, 0) << "python3 peer did not start";
  }
  static inline FILE* pipe_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(ForgetfulPeer, AWriteIsNeverSentTwiceAndALostReplyReadsAsOutcomeUnknown) {
  struct Case {
    const char* method;
    const char* body;  // nullptr: none
  } cases[] = {{"POST", R"({"data":{"type":"betaGroups"}})"}, {"DELETE", nullptr}, {"PATCH", "{}"}, {"PUT", "x"}};
  for (const auto& c : cases) {
    net::Client client = plainClient();
    net::ClientRequest warm;
    warm.url = url(std::string("/warm-") + c.method);
    ASSERT_TRUE(client.Do(base::Context::Background(), warm).ok()) << "the connection is kept for the write";
    std::string path = std::string("/drop-") + c.method;
    net::ClientRequest req;
    req.method = c.method;
    req.url = url(path);
    if (c.body) req.body = net::ClientBody::Bytes(c.body);
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_TRUE(net::IsOutcomeUnknown(r.error())) << c.method << ": " << r.error().message();
    EXPECT_TRUE(base::Is(r.error(), net::ErrOutcomeUnknown)) << r.error().message();
    EXPECT_EQ(copies(c.method, path), 1) << c.method;
  }
}

TEST_F(ForgetfulPeer, ReadsAreRetriedOnAFreshConnectionAndWritesTimeOutAsUnknown) {
  net::Client client = plainClient();
  net::ClientRequest warm;
  warm.url = url("/warm");
  ASSERT_TRUE(client.Do(base::Context::Background(), warm).ok());
  net::ClientRequest get;
  get.url = url("/flaky");
  auto r = client.Do(base::Context::Background(), get);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(copies("GET", "/flaky"), 2) << "a read goes again";

  net::ClientRequest post;
  post.method = "POST";
  post.url = url("/hold");
  post.body = net::ClientBody::Bytes("{}");
  auto held = client.WithTimeout(300ms).Do(base::Context::Background(), post);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(net::IsOutcomeUnknown(held.error())) << held.error().message();
  EXPECT_TRUE(base::Contains(held.error().message(), "timeout")) << held.error().message();

  // The context's own deadline keeps its identity and says the write was sent.
  auto dl = base::Context::Background().WithTimeout(300ms);
  auto late = client.Do(dl, post);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();
  EXPECT_TRUE(net::IsOutcomeUnknown(late.error()));
  EXPECT_EQ(copies("POST", "/hold"), 2) << "once per call, never more";
}

TEST(Client, AWriteRefusedBeforeSendingIsKnownNotApplied) {
  int port = fakes::FreeLoopbackPort();  // nobody listens there
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/v1/betaGroups", port);
  req.body = net::ClientBody::Bytes("{}");
  auto r = plainClient().Do(base::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error())) << r.error().message();
}

TEST(Client, RejectsBadRequestsBeforeSending) {
  net::Client c = plainClient();
  struct Case {
    std::string method, url, want;
  } cases[] = {
      {"GET", "ftp://127.0.0.1/x", "unsupported protocol scheme"},
      {"GET", "no-scheme", "missing protocol scheme"},
      {"BAD METHOD", "http://127.0.0.1:1/", "invalid method"},
  };
  for (const auto& k : cases) {
    net::ClientRequest req;
    req.method = k.method;
    req.url = k.url;
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << k.url;
    EXPECT_NE(r.error().message().find(k.want), std::string::npos) << r.error().message();
  }
  net::ClientRequest injected;
  injected.url = "http://127.0.0.1:1/";
  injected.headers.Set("X-A", "v\r\nX-Injected: 1");
  EXPECT_FALSE(c.Do(base::Context::Background(), injected).ok());
}

TEST(Client, ShortRepliesPastTheCapLeaveTheConnectionReusable) {
  FakeASC fake;
  std::string small(3000, 's');
  fake.On("PUT", "/chunk", [&](const RecordedRequest&) { return FakeReply::JSON(200, small); });
  net::Client c = plainClient();
  for (int64_t cap : {int64_t{0}, int64_t{100}}) {
    for (int i = 0; i < 3; i++) {
      net::ClientRequest req;
      req.method = "PUT";
      req.url = fake.BaseURL() + "/chunk";
      req.body = net::ClientBody::Bytes("x");
      req.maxBody = cap;
      auto r = c.Do(base::Context::Background(), req);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, small.substr(0, static_cast<size_t>(cap)));
      EXPECT_TRUE(r->truncated);
    }
  }
  auto got = fake.Requests("PUT", "/chunk");
  ASSERT_EQ(got.size(), 6u);
  for (const auto& g : got) EXPECT_EQ(g.remotePort, got[0].remotePort) << "one connection for every operation";
}

TEST(Client, AReplyWhoseLengthCannotBeReadFails) {
  struct Case {
    std::string lengths;
    std::string want;
  } cases[] = {
      {"Content-Length: 99999999999999999999\r\n", "invalid Content-Length \"99999999999999999999\""},
      {"Content-Length: 18446744073709551621\r\n", "invalid Content-Length"},
      {"Content-Length: -5\r\n", "Content-Length"},
      {"Content-Length: 5\r\nContent-Length: 7\r\n", "conflicting Content-Length"},
  };
  for (const auto& k : cases) {
    testutil::RawReplyServer srv("HTTP/1.1 200 OK\r\n" + k.lengths + "Connection: close\r\n\r\nhello");
    net::ClientRequest req;
    req.url = srv.URL();
    auto r = plainClient().Do(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << k.lengths << " read as " << r->body;
    EXPECT_NE(r.error().message().find(k.want), std::string::npos) << r.error().message();
  }
  testutil::RawReplyServer fine("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
  net::ClientRequest req;
  req.url = fine.URL();
  auto r = plainClient().Do(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello");
}

TEST(RedactURL, KeepsNoQueryFragmentOrUserInfo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://up.example.test/b/1?X-Amz-Signature=abc&e=1", "https://up.example.test/b/1"},
      {"https://user:pw@proxy.test:8080/p#frag", "https://proxy.test:8080/p"},
      {"http://u:p@h", "http://h"},
      {"user:secret@host:3128", "host:3128"},
      {"no scheme ?sig=1", "no scheme "},
      {"https://h/a@b/c?q", "https://h/a@b/c"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(net::RedactURL(k.in), k.want) << k.in;
}

TEST(Client, TransportErrorsNameTheAddressWithoutItsSignature) {
  net::Client c = plainClient();
  struct Case {
    std::string method, url;
  } cases[] = {
      {"PUT", "http://127.0.0.1:1/upload/7?X-Amz-Signature=SECRETSIG&X-Amz-Credential=CRED#frag"},
      {"GET", "http://user:PASSWORD@127.0.0.1:1/x?sig=SECRETSIG"},
      {"GET", "http://127.0.0.1:bad/x?sig=SECRETSIG"},
      {"GET", "ftp://127.0.0.1/x?sig=SECRETSIG"},
  };
  for (const auto& k : cases) {
    net::ClientRequest req;
    req.method = k.method;
    req.url = k.url;
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << k.url;
    std::string m = r.error().message();
    EXPECT_FALSE(base::Contains(m, "SECRETSIG")) << m;
    EXPECT_FALSE(base::Contains(m, "CRED")) << m;
    EXPECT_FALSE(base::Contains(m, "PASSWORD")) << m;
    EXPECT_TRUE(base::Contains(m, "127.0.0.1")) << m;
  }
  auto bad = net::ParseProxy("http://user:PASSWORD@");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(base::Contains(bad.error().message(), "PASSWORD")) << bad.error().message();
}

// --- proxies --------------------------------------------------------------------

TEST(ClientProxy, HTTPProxyForwardsAndTunnels) {
  fakes::TinyProxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.error();
  FakeASC fake;
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });

  auto c = net::NewClient(10s, proxy.URL());
  ASSERT_TRUE(c.ok());
  net::ClientRequest req;
  req.url = fake.BaseURL() + "/v1/apps";
  auto r = c->Do(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto seen = fake.Requests("GET", "/v1/apps");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].Header("Via").find("tinyproxy"), std::string::npos) << "forwarded by the proxy";

  net::TransportOptions o;
  o.proxy = proxy.URL();
  o.proxyTunnel = true;
  net::Client tunnel(o, 10s);
  auto r2 = tunnel.Do(base::Context::Background(), req);
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->status, 200);
  seen = fake.Requests("GET", "/v1/apps");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].HasHeader("Via")) << "a CONNECT tunnel passes the request through untouched";
}

TEST(ClientProxy, Socks5AndSocks5h) {
  FakeASC fake;
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });
  struct Case {
    std::string user, scheme, host;
    std::string wantTarget;
  } cases[] = {
      {"", "socks5", "127.0.0.1", "127.0.0.1"},
      {"", "socks5h", "localhost", "localhost"},
      {"alice", "socks5", "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scheme + " " + k.user);
    fakes::FakeSocks5 socks(k.user, k.user.empty() ? "" : "s3cret");
    auto c = net::NewClient(10s, socks.URL(k.scheme));
    ASSERT_TRUE(c.ok());
    net::ClientRequest req;
    req.url = "http://" + k.host + ":" + std::to_string(fake.Port()) + "/v1/apps";
    auto r = c->Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(socks.Targets().size(), 1u);
    EXPECT_EQ(socks.Targets()[0], k.wantTarget + ":" + std::to_string(fake.Port()));
  }
  fakes::FakeSocks5 guarded("alice", "s3cret");
  std::string wrong = "socks5://alice:nope@127.0.0.1:" + std::to_string(guarded.Port());
  auto c = net::NewClient(10s, wrong);
  ASSERT_TRUE(c.ok());
  net::ClientRequest req;
  req.url = fake.BaseURL() + "/v1/apps";
  EXPECT_FALSE(c->Do(base::Context::Background(), req).ok());
  EXPECT_EQ(guarded.Connections(), 0);
}

TEST(ClientProxy, EnvironmentProxiesSkipLoopbackUnlessAsked) {
  fakes::TinyProxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.error();
  FakeASC fake;
  fake.On("GET", "/x", [](const RecordedRequest&) { return FakeReply::JSON(200, "{}"); });
  struct Case {
    const char* var;
    bool forLoopback;
    const char* noProxy;
    bool wantVia;
  } cases[] = {
      {"http_proxy", false, nullptr, false},
      {"http_proxy", true, nullptr, true},
      {"HTTP_PROXY", true, nullptr, true},
      {"HTTP_PROXY", true, "127.0.0.1", false},
      {"HTTP_PROXY", true, "*", false},
      {"https_proxy", true, nullptr, false},  // an http:// target ignores the HTTPS proxy
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.var) + (k.forLoopback ? " loopback" : "") + (k.noProxy ? k.noProxy : ""));
    EnvGuard env;
    clearProxyEnv(env);
    env.Set(k.var, proxy.URL().c_str());
    if (k.noProxy) env.Set("NO_PROXY", k.noProxy);
    net::TransportOptions o;
    o.envProxyForLoopback = k.forLoopback;
    net::Client c(o, 10s);
    fake.ClearRequests();
    net::ClientRequest req;
    req.url = fake.BaseURL() + "/x";
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto seen = fake.Requests("GET", "/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].HasHeader("Via"), k.wantVia);
  }
  EnvGuard env;
  clearProxyEnv(env);
  env.Set("http_proxy", proxy.URL().c_str());
  net::TransportOptions none;
  none.noProxy = true;
  none.envProxyForLoopback = true;
  net::Client direct(none, 10s);
  fake.ClearRequests();
  net::ClientRequest req;
  req.url = fake.BaseURL() + "/x";
  ASSERT_TRUE(direct.Do(base::Context::Background(), req).ok());
  EXPECT_FALSE(fake.Requests("GET", "/x").at(0).HasHeader("Via"));
}

TEST(ClientProxy, WithProxyKeepsTheOtherSettings) {
  net::TransportOptions o;
  o.clientCertPEM = "CERT";
  o.clientKeyPEM = "KEY";
  o.minTLSVersion = 13;
  net::Client c(o, 30s);
  auto p = c.WithProxy(" socks5://127.0.0.1:1080 ");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->options().proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(p->options().clientCertPEM, "CERT");
  EXPECT_EQ(p->options().clientKeyPEM, "KEY");
  EXPECT_EQ(p->options().minTLSVersion, 13);
  EXPECT_EQ(p->timeout(), 30s);
  auto blank = c.WithProxy("  ");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->options().proxy.empty());
  EXPECT_FALSE(c.WithProxy("ftp://x:1").ok());
  EXPECT_TRUE(c.options().proxy.empty()) << "the original client is unchanged";
}

// --- TLS ------------------------------------------------------------------------

class ClientTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls = new fakes::TLSMaterial(fakes::GenerateTLSMaterial()); }
  static void TearDownTestSuite() { delete tls; }
  static net::TransportOptions trusting(bool withIdentity) {
    net::TransportOptions o;
    o.caPEM = tls->caPEM;
    if (withIdentity) {
      o.clientCertPEM = tls->clientCertPEM;
      o.clientKeyPEM = tls->clientKeyPEM;
    }
    return o;
  }
  static base::Result<net::Response> get(const net::Client& c, const std::string& url) {
    net::ClientRequest req;
    req.url = url;
    return c.Do(base::Context::Background(), req);
  }
  static fakes::TLSMaterial* tls;
};
fakes::TLSMaterial* ClientTLS::tls = nullptr;

TEST_F(ClientTLS, ClientCertificateFromMemory) {
  fakes::FakeHTTPS server(*tls, /*requireClientCert=*/true);
  ASSERT_TRUE(server.ok());
  auto r = get(net::Client(trusting(true), 10s), server.BaseURL() + "/whoami");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "vellumar-test-client");

  EXPECT_FALSE(get(net::Client(trusting(false), 10s), server.BaseURL() + "/whoami").ok())
      << "the server insists on a client certificate";
  net::TransportOptions untrusted;
  untrusted.clientCertPEM = tls->clientCertPEM;
  untrusted.clientKeyPEM = tls->clientKeyPEM;
  auto bad = get(net::Client(untrusted, 10s), server.BaseURL() + "/whoami");
  EXPECT_FALSE(bad.ok()) << "an unknown authority is refused";
  untrusted.insecureSkipVerify = true;
  EXPECT_TRUE(get(net::Client(untrusted, 10s), server.BaseURL() + "/whoami").ok());
}

TEST_F(ClientTLS, HTTP2WhenOffered) {
  fakes::NodeH2Server h2(*tls);
  if (!h2.ok()) GTEST_SKIP() << h2.error();
  auto r = get(net::Client(trusting(false), 10s), h2.BaseURL() + "/v");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->httpVersion, "2");
  EXPECT_EQ(r->body, "2.0");
  net::TransportOptions o = trusting(false);
  o.http2 = false;
  auto one = get(net::Client(o, 10s), h2.BaseURL() + "/v");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->body, "1.1");
}

TEST_F(ClientTLS, ThroughConnectAndSocksProxiesWithIdentityIntact) {
  fakes::FakeHTTPS server(*tls, true);
  ASSERT_TRUE(server.ok());
  net::Client base(trusting(true), 10s);

  fakes::FakeSocks5 socks;
  auto viaSocks = base.WithProxy(socks.URL("socks5h"));
  ASSERT_TRUE(viaSocks.ok());
  auto r = get(*viaSocks, "https://localhost:" + std::to_string(server.Port()) + "/whoami");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "vellumar-test-client");
  EXPECT_EQ(socks.Connections(), 1);

  fakes::TinyProxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.error();
  auto viaConnect = base.WithProxy(proxy.URL());
  ASSERT_TRUE(viaConnect.ok());
  auto r2 = get(*viaConnect, server.BaseURL() + "/whoami");
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->body, "vellumar-test-client");
}

TEST(Headers, CanonicalNames) {
  struct Case {
    std::string in, want;
  } cases[] = {{"content-type", "Content-Type"}, {"X-AMZ-date", "X-Amz-Date"}, {"host", "Host"}};
  for (const auto& c : cases) EXPECT_EQ(net::CanonicalHeaderKey(c.in), c.want);
}

}  // namespace
}  // namespace vellumar
