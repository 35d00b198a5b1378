#include "net/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "net/test_http_client.h"
#include "testutil/lockout.h"
#include "testutil/shell.h"
#include "testutil/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

namespace vellumar::net {
namespace {

using testing::Fetch;
using testing::RawConn;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Peak resident memory of this process in KiB.
long peakRSSKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
#endif
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class Live {
 public:
  explicit Live(Handler h, ServerOptions o = {}) : srv(std::move(h), o) {
    auto err = srv.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    srv.Serve();
  }
  ~Live() { (void)srv.Shutdown(base::Context::Background().WithTimeout(5s)); }
  int port() const { return srv.Port(); }
  HTTPServer srv;
};

void echoHandler(ResponseWriter& w, Request& r) {
  auto body = r.ReadAll(1 << 20);
  if (!body.ok()) {
    Error(w, body.error().message(), base::Is(body.error(), ErrBodyTooLarge) ? 413 : 400);
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Method", r.Method);
  w.Header().Set("X-Path", r.Path);
  w.Header().Set("X-Query", r.RawQuery);
  w.Header().Set("X-Host", r.Host);
  w.Header().Set("X-Custom", r.Header.Get("x-custom"));
  (void)w.Write(*body);
}

TEST(HTTPServer, ServesKeepAliveRequestsOnOneConnection) {
  Live live(echoHandler);
  RawConn c(live.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; i++) {
    std::string body = "hello " + std::to_string(i);
    ASSERT_TRUE(c.send("POST /echo/p%20q?x=" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Custom: v\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    auto rep = c.read();
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, body);
    EXPECT_EQ(rep.header("x-path"), "/echo/p q");
    EXPECT_EQ(rep.header("x-query"), "x=" + std::to_string(i));
    EXPECT_EQ(rep.header("x-host"), "127.0.0.1");
    EXPECT_EQ(rep.header("x-custom"), "v");
    EXPECT_EQ(rep.header("content-length"), std::to_string(body.size()));
    EXPECT_NE(rep.header("connection"), "close");
  }
}

TEST(HTTPServer, ATakenPortFailsAtListen) {
  HTTPServer a(echoHandler);
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  HTTPServer b(echoHandler);
  auto err = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  EXPECT_TRUE(HTTPServer(echoHandler).Listen("127.0.0.1"));        // no port
  EXPECT_TRUE(HTTPServer(echoHandler).Listen("127.0.0.1:99999"));  // bad port
}

TEST(HTTPServer, DecodesChunkedBodiesAndEnforcesCaps) {
  Live live(echoHandler);
  testing::RawReply rep;
  RawConn c(live.port());
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n"));
  rep = c.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "hello world");

  // Past the handler's cap: 413, and the unread rest closes the connection.
  RawConn big(live.port());
  std::string payload(2 << 20, 'a');
  ASSERT_TRUE(big.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(payload.size()) +
                       "\r\n\r\n"));
  std::thread sender([&] { big.send(payload); });
  rep = big.read();
  sender.join();
  EXPECT_EQ(rep.status, 413);
  EXPECT_EQ(rep.body, "http: request body too large\n");
  EXPECT_EQ(rep.header("connection"), "close");

  // A broken chunk size reaches the handler as a read error.
  RawConn bad(live.port());
  ASSERT_TRUE(bad.send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
  rep = bad.read();
  EXPECT_EQ(rep.status, 400);
}

// Every refusal is our own reply: the status the framing rules ask for, a
// plain-text body naming the status, "Connection: close", and the
// connection really ends; the server serves on.
TEST(HTTPServer, MalformedRequestsAreRefusedAndTheServerLivesOn) {
  Live live(echoHandler);
  std::string manyFields = "GET /x HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 101; i++) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  std::string bigHead = "GET /x HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 10; i++) bigHead += "X-F" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
  bigHead += "\r\n";
  const struct {
    std::string req;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"GET /x HTTP/9.9\r\nHost: h\r\n\r\n", 505},
      {"GET /x HTTP/1\r\nHost: h\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a/../../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a\\b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
      // 19 and 20 digits: past the range, refused before anything overflows.
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 9999999999999999999\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"GET /x HTTP/1.1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\0.evil\r\n\r\n"s, 400},
      {"GET /x HTTP/1.1\r\nHost: h/evil\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {manyFields, 431},
      {bigHead, 431},
      // Line syntax: bare LF, bare CR, no colon, blank before the colon,
      // folded lines, control bytes in a value.
      {"GET /x HTTP/1.1\nHost: h\n\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\nX-B: 2\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\rX-B: 2\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-A : 1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  folded\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n", 400},
      // Transfer codings are a list of tokens; only a lone "chunked" is ours.
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunkedx\r\n\r\n0\r\n\r\n", 501},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n0\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\na", 417},
  };
  for (const auto& tc : cases) {
    std::string label = tc.req.substr(0, 70);
    RawConn c(live.port());
    std::thread sender([&] { c.send(tc.req); });
    auto rep = c.read(false, 10s);
    sender.join();
    EXPECT_EQ(rep.status, tc.status) << label;
    EXPECT_EQ(rep.header("connection"), "close") << label;
    EXPECT_EQ(rep.header("content-type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(rep.body.rfind(std::to_string(tc.status) + " ", 0), 0u) << label << " -> " << rep.body;
    EXPECT_TRUE(c.waitClosed(5s)) << label;
  }
  // Header fields past the total budget: refused, not buffered without end.
  {
    RawConn c(live.port());
    std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 80000; i++) req += "A: b\r\n";
    req += "\r\n";
    std::thread sender([&] { c.send(req); });
    auto rep = c.read(false, 20s);
    sender.join();
    EXPECT_EQ(rep.status, 431);
  }
  auto ok = Fetch(live.port(), "GET", "/still/alive");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("x-path"), "/still/alive");
}

// Fields a server might act on by itself (ranges, codings, conditions) reach
// the handler untouched.
TEST(HTTPServer, EveryRequestReachesTheHandler) {
  Live live(echoHandler);
  for (const std::string extra : {"Range: bytes=999-1\r\n", "Range: nonsense\r\n", "Accept-Encoding: gzip\r\n",
                                  "If-None-Match: *\r\n"}) {
    auto rep = Fetch(live.port(), "GET", "/api/health", extra);
    EXPECT_EQ(rep.status, 200) << extra;
    EXPECT_EQ(rep.header("x-path"), "/api/health") << extra;
    EXPECT_EQ(rep.header("content-range"), "") << extra;
  }
  // Leading blank lines before a request line are skipped.
  RawConn c(live.port());
  ASSERT_TRUE(c.send("\r\n\r\nGET /after/blank HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto rep = c.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("x-path"), "/after/blank");
}

TEST(HTTPServer, PipelinedRequestsAbsoluteTargetsAndContinue) {
  Live live(echoHandler);
  RawConn c(live.port());
  ASSERT_TRUE(c.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                     "POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                     "GET http://example.test:81/third?x=1 HTTP/1.1\r\nHost: other\r\n\r\n"));
  auto first = c.read();
  EXPECT_EQ(first.header("x-path"), "/first");
  auto second = c.read();
  EXPECT_EQ(second.header("x-path"), "/second");
  EXPECT_EQ(second.body, "abc");
  auto third = c.read();
  EXPECT_EQ(third.header("x-path"), "/third");
  EXPECT_EQ(third.header("x-query"), "x=1");
  EXPECT_EQ(third.header("x-host"), "example.test:81");

  // "100 Continue" comes when the handler starts reading, then the reply.
  RawConn e(live.port());
  ASSERT_TRUE(e.send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = e.read(false, 10s);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(e.send("hello"));
  auto rep = e.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "hello");
}

// Connection and protocol version decide keep-alive by the HTTP rules.
TEST(HTTPServer, KeepAliveFollowsConnectionListsAndVersion) {
  Live live(echoHandler);
  const struct {
    std::string version, fields;
    std::string replyConnection;  // "" = no field
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "", "", true},
      {"HTTP/1.1", "Connection: keep-alive\r\n", "", true},
      {"HTTP/1.1", "Connection: close\r\n", "close", false},
      {"HTTP/1.1", "Connection: CLOSE\r\n", "close", false},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", "close", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", "close", false},
      {"HTTP/1.1", "Connection: upgrade,close , te\r\n", "close", false},
      {"HTTP/1.0", "", "close", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "Connection: te, keep-alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", "close", false},
  };
  for (const auto& tc : cases) {
    std::string label = tc.version + " " + tc.fields;
    RawConn c(live.port());
    ASSERT_TRUE(c.send("GET /one " + tc.version + "\r\nHost: h\r\n" + tc.fields + "\r\n"));
    auto rep = c.read();
    EXPECT_EQ(rep.status, 200) << label;
    EXPECT_EQ(rep.header("connection"), tc.replyConnection) << label;
    if (tc.kept) {
      ASSERT_TRUE(c.send("GET /two " + tc.version + "\r\nHost: h\r\n" + tc.fields + "\r\n")) << label;
      auto again = c.read();
      EXPECT_EQ(again.status, 200) << label;
      EXPECT_EQ(again.header("x-path"), "/two") << label;
    } else {
      EXPECT_TRUE(c.waitClosed(5s)) << label;
    }
  }
  // An upper-case coding is still chunked.
  RawConn c(live.port());
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto rep = c.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "abc");
}

TEST(HTTPServer, HeaderTimeoutClosesASlowRequest) {
  ServerOptions o;
  o.ReadHeaderTimeout = 300ms;
  Live live(echoHandler, o);
  RawConn c(live.port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n"));  // never finished
  EXPECT_TRUE(c.waitClosed(10s));
  // A connection that never sends anything is closed the same way.
  RawConn quiet(live.port());
  EXPECT_TRUE(quiet.waitClosed(10s));
}

TEST(HTTPServer, IdleKeepAliveConnectionsDoNotBlockNewRequests) {
  Live live(echoHandler);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; i++) {
    idle.push_back(std::make_unique<RawConn>(live.port()));
    ASSERT_TRUE(idle.back()->send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(idle.back()->read().status, 200);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto rep = Fetch(live.port(), "GET", "/fresh");
  EXPECT_EQ(rep.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_GE(live.srv.OpenConnections(), 40);
}

TEST(HTTPServer, ShutdownClosesIdleConnectionsWithinTheDeadline) {
  auto srv = std::make_unique<HTTPServer>(echoHandler);
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  srv->Serve();
  RawConn c(srv->Port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(c.read().status, 200);  // now idle, kept alive
  auto t0 = std::chrono::steady_clock::now();
  auto err = srv->Shutdown(base::Context::Background().WithTimeout(2s));
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(c.waitClosed(5s));
  RawConn after(srv->Port());
  EXPECT_FALSE(after.connected() && after.send("GET / HTTP/1.1\r\n\r\n") && after.read(false, 2s).ok);
}

TEST(HTTPServer, ShutdownPastItsDeadlineReportsIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Handler slow = [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    (void)w.Write("done");
  };
  auto srv = std::make_unique<HTTPServer>(slow);
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  srv->Serve();
  testing::RawReply rep;
  std::thread client([&] { rep = Fetch(srv->Port(), "GET", "/slow"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto err = srv->Shutdown(base::Context::Background().WithTimeout(200ms));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  // The running request still got its whole answer.
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "done");
  EXPECT_EQ(rep.header("connection"), "close");
  EXPECT_FALSE(srv->Shutdown(base::Context::Background().WithTimeout(5s)));
}

TEST(HTTPServer, StreamsLargeRepliesAndAnswersHeadWithoutBody) {
  Handler big = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(10000, 'z');
    for (int i = 0; i < 100; i++) (void)w.Write(piece);
  };
  Live live(big);
  auto rep = Fetch(live.port(), "GET", "/big");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("transfer-encoding"), "chunked");
  EXPECT_EQ(rep.body.size(), 1000000u);

  Handler small = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"a\":1}");
  };
  Live live2(small);
  auto head = Fetch(live2.port(), "HEAD", "/h");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "7");
  EXPECT_TRUE(head.body.empty());
}

// However a handler cuts its reply into pieces (small and large, sized or
// not, with or without a type), the peer gets exactly those bytes in the
// framing the reply asked for, and the connection carries the next request.
TEST(HTTPServer, RepliesArriveWholeHoweverTheyAreCut) {
  const std::string large(100000, 'L'), small = "<html>s";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool sized;
    const char* type;  // set by the handler; nullptr: sniffed
    std::string wantType;
  } cases[] = {
      {"one sized piece", {large}, true, "application/json", "application/json"},
      {"small, large, small sized", {"{\"data\":", large, "}\n"}, true, "application/json", "application/json"},
      {"small sized pieces", {"a", "b", "c"}, true, "text/plain", "text/plain"},
      {"sized, sniffed from the first bytes", {small, large}, true, nullptr, "text/html; charset=utf-8"},
      {"large pieces unsized", {large, large, "end"}, false, "application/octet-stream", "application/octet-stream"},
      {"small then large unsized", {"x", large}, false, "text/plain", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    Handler h = [&](ResponseWriter& w, Request&) {
      if (c.type) w.Header().Set("Content-Type", c.type);
      if (c.sized) w.Header().Set("Content-Length", std::to_string(whole.size()));
      for (const auto& p : c.pieces) ASSERT_FALSE(w.Write(p));
    };
    Live live(h);
    RawConn conn(live.port());
    ASSERT_TRUE(conn.connected());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(conn.send("GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      auto rep = conn.read();
      ASSERT_TRUE(rep.ok);
      EXPECT_EQ(rep.status, 200);
      EXPECT_TRUE(rep.body == whole) << rep.body.size() << " bytes of " << whole.size();
      EXPECT_EQ(rep.header("content-type"), c.wantType);
      if (c.sized) {
        EXPECT_EQ(rep.header("content-length"), std::to_string(whole.size()));
        EXPECT_EQ(rep.header("transfer-encoding"), "");
      } else {
        EXPECT_EQ(rep.header("transfer-encoding"), "chunked");
      }
    }
  }
}

TEST(HTTPServer, StreamsATwoGiBUploadInBoundedMemory) {
  constexpr int64_t kSize = int64_t{2} << 30;
  std::atomic<int64_t> seen{0};
  Handler sink = [&](ResponseWriter& w, Request& r) {
    r.LimitBody(kSize);
    std::string buf(256 * 1024, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.ok()) {
        Error(w, n.error().message(), 400);
        return;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    seen = total;
    (void)w.Write(std::to_string(total));
  };
  Live live(sink);
  long before = peakRSSKiB();
  RawConn c(live.port());
  ASSERT_TRUE(c.send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  std::string block(1 << 20, 'u');
  for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(block.size())) ASSERT_TRUE(c.send(block));
  auto rep = c.read(false, 120s);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, std::to_string(kSize));
  EXPECT_EQ(seen.load(), kSize);
  long after = peakRSSKiB();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "peak grew by " << (after - before) << " KiB";
}

TEST(HTTPServer, LengthAndChunkedTogetherDoNotReuseTheConnection) {
  Live live(echoHandler);
  RawConn c(live.port());
  ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"));
  auto rep = c.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "abc");
  EXPECT_EQ(rep.header("connection"), "close");
}

TEST(HTTPServer, HandlerExceptionsBecome500) {
  Live live([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  auto rep = Fetch(live.port(), "GET", "/x");
  EXPECT_EQ(rep.status, 500);
  auto again = Fetch(live.port(), "GET", "/x");
  EXPECT_EQ(again.status, 500);
}

// Waits until pred holds or the deadline passes; the final value of pred.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 10s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::yield();
  }
  return true;
}

// Which of the connections have something to read (a reply or their end),
// once at least atLeast of them do or within has passed.
template <class Conns>
std::vector<bool> readableOnes(const Conns& conns, size_t atLeast, std::chrono::milliseconds within = 10s) {
  std::vector<pollfd> ready;
  for (auto& c : conns) ready.push_back(base::sock::Watch(c->fd(), POLLIN));
  auto count = [&] {
    base::sock::Poll(ready.data(), ready.size(), 0);
    return static_cast<size_t>(std::count_if(ready.begin(), ready.end(), [](const pollfd& p) { return p.revents != 0; }));
  };
  EXPECT_TRUE(eventually([&] { return count() >= atLeast; }, within)) << count();
  std::vector<bool> out;
  for (const auto& p : ready) out.push_back(p.revents != 0);
  return out;
}

void okHandler(ResponseWriter& w, Request&) { (void)w.Write("ok"); }

// A client that promises a body and stalls: the reply still comes, and the
// connection (and its thread) ends soon after, whether or not the reply
// keeps the connection.
TEST(HTTPServer, StalledBodiesDoNotHoldConnections) {
  ServerOptions o;
  o.DrainTimeout = 200ms;
  Live live(okHandler, o);
  for (std::string conn : {"Connection: close\r\n", ""}) {
    RawConn c(live.port());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\n" + conn + "Content-Length: 100000\r\n\r\n0123456789"));
    auto rep = c.read();
    EXPECT_EQ(rep.status, 200) << conn;
    EXPECT_TRUE(c.waitClosed(5s)) << conn;
  }
  EXPECT_TRUE(eventually([&] { return live.srv.OpenConnections() == 0; }));
}

// 500 such clients at once: any excess over the cap is turned away at
// once, every thread comes back, and the server answers again while the
// stalled clients still hold their sockets open.
TEST(HTTPServer, ManyStalledClientsLeaveTheServerAnswering) {
  ServerOptions o;
  o.DrainTimeout = 300ms;
  Live live(okHandler, o);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 500; i++) {
    stalled.push_back(std::make_unique<RawConn>(live.port()));
    ASSERT_TRUE(stalled.back()->connected());
    (void)stalled.back()->send("POST /api/health HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789");
  }
  int busy = 0, ok = 0;
  for (auto& c : stalled) {
    auto rep = c->read(false, 10s);
    if (rep.status == 503) busy++;
    if (rep.status == 200) ok++;
  }
  EXPECT_EQ(busy + ok, 500);
  EXPECT_LE(live.srv.OpenConnections(), o.MaxConnections);
  EXPECT_TRUE(eventually([&] { return live.srv.OpenConnections() == 0; })) << live.srv.OpenConnections();
  auto health = Fetch(live.port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
}

// A handler that reads a body whose client stalls gets a read error in
// time, and the connection ends.
TEST(HTTPServer, AStalledBodyReadFails) {
  ServerOptions o;
  o.BodyStallTimeout = 200ms;
  Live live(echoHandler, o);
  for (std::string framing : {"Content-Length: 100000\r\n\r\n0123456789",
                              "Transfer-Encoding: chunked\r\n\r\n10\r\n0123"}) {
    RawConn c(live.port());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\n" + framing));
    auto rep = c.read();
    EXPECT_EQ(rep.status, 400) << framing;
    EXPECT_EQ(rep.body, "http: request body stalled\n") << framing;
    EXPECT_EQ(rep.header("connection"), "close") << framing;
    EXPECT_TRUE(c.waitClosed(5s)) << framing;
  }
  EXPECT_TRUE(eventually([&] { return live.srv.OpenConnections() == 0; }));
}

TEST(HTTPServer, ConnectionsPastTheCapAreRefusedAtOnce) {
  ServerOptions o;
  o.MaxConnections = 2;
  o.EvictAfter = 1h;  // the quiet connections below may not give way
  Live live(okHandler, o);
  RawConn a(live.port()), b(live.port());
  ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == 2; }));
  RawConn c(live.port());
  auto rep = c.read(false, 5s);
  EXPECT_EQ(rep.status, 503);
  EXPECT_EQ(rep.header("connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
  // A slot that frees up is served again.
  ASSERT_TRUE(a.send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(a.read().status, 200);
  ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == 1; }));
  EXPECT_EQ(Fetch(live.port(), "GET", "/again").status, 200);
}

// A client below the minimum rate fails its body read long before the
// stall timeout (it never stops sending for long); one at a good rate is
// served however long its body takes beyond the grace.
TEST(HTTPServer, ABodyBelowTheMinimumRateFails) {
  ServerOptions o;
  o.MinRequestRate = 2000;
  o.MinRequestGrace = 300ms;
  Live live(echoHandler, o);
  {
    RawConn slow(live.port());
    ASSERT_TRUE(slow.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
      for (int i = 0; i < 200 && !stop; i++) {
        if (!slow.send("x")) break;
        std::this_thread::sleep_for(50ms);  // the client's pace
      }
    });
    auto rep = slow.read(false, 8s);
    stop = true;
    dribble.join();
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body, "http: request body stalled\n");
    EXPECT_EQ(rep.header("connection"), "close");
  }
  RawConn steady(live.port());
  std::string piece(4096, 's');
  ASSERT_TRUE(steady.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(20 * piece.size()) +
                          "\r\n\r\n"));
  std::thread sender([&] {
    for (int i = 0; i < 20; i++) {
      if (!steady.send(piece)) break;
      std::this_thread::sleep_for(40ms);  // 800 ms in all, far above the rate
    }
  });
  auto rep = steady.read(false, 10s);
  sender.join();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body.size(), 20 * piece.size());
}

// "/big" streams 256 MiB (a download) until the client is gone; every
// other path is echoHandler's.
void downloadHandler(ResponseWriter& w, Request& r) {
  if (r.Path != "/big") return echoHandler(w, r);
  w.Header().Set("Content-Type", "application/octet-stream");
  std::string piece(64 << 10, 'd');
  for (int i = 0; i < 4096; i++)
    if (w.Write(piece)) return;
}

// Every slot held by clients that hold on the ways that used to lock
// everyone out, on a server with the engine's settings but a smaller cap:
// a normal request is still answered within 2 s, in place of one of them,
// however often the attack takes the freed slot again.
TEST(HTTPServer, LockOutsAtTheCapGiveWayToANormalRequest) {
  struct Case {
    const char* name;
    std::string request;
    bool reads;  // the clients read their replies slowly (else: dribble a body)
  };
  const Case cases[] = {
      {"a fast start, then a body byte now and then",
       "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(300 << 10, 'x'), false},
      {"a large reply read at 64 KB/s", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  constexpr int kRounds = 3;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.MaxConnections = 16;
    Live live(downloadHandler, o);
    std::mutex mu;
    std::vector<std::unique_ptr<RawConn>> attackers;  // guarded by mu
    std::optional<testing::SlowReaders> readers;
    if (tc.reads) readers.emplace(std::vector<int>{}, 6400, 100ms);
    auto attack = [&] {
      auto c = std::make_unique<RawConn>(live.port(), 4096);
      ASSERT_TRUE(c->connected());
      (void)c->sendNow(tc.request);
      if (readers) readers->add(c->fd());
      std::lock_guard lock(mu);
      attackers.push_back(std::move(c));
    };
    for (int i = 0; i < o.MaxConnections; i++) attack();
    ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == o.MaxConnections; }));
    std::atomic<bool> stop{false};
    std::thread dribble;
    if (!tc.reads) {
      dribble = std::thread([&] {
        while (!stop) {
          {
            std::lock_guard lock(mu);
            for (auto& c : attackers) (void)c->sendNow("x");
          }
          for (int i = 0; i < 5 && !stop; i++) std::this_thread::sleep_for(100ms);  // a byte every 0.5 s
        }
      });
    }
    // The attack has run for long enough to count as one.
    std::this_thread::sleep_for(o.EvictAfter + 500ms);
    for (int i = 0; i < kRounds; i++) {
      auto t0 = std::chrono::steady_clock::now();
      auto rep = Fetch(live.port(), "GET", "/normal");
      EXPECT_EQ(rep.status, 200) << i;
      EXPECT_EQ(rep.header("x-path"), "/normal") << i;
      // Well under the grace a held slot would cost, with room for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << i;
      // The slot freed is taken again once the server has let go of it.
      ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() < o.MaxConnections; }));
      attack();
      ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == o.MaxConnections; }));
    }
    if (tc.reads) {
      EXPECT_TRUE(eventually([&] { return readers->ended() >= kRounds; })) << readers->ended();
      readers.reset();
      continue;
    }
    stop = true;
    dribble.join();
    // Those that gave way were told why.
    auto ready = readableOnes(attackers, size_t{kRounds});
    for (size_t i = 0; i < ready.size(); i++) {
      if (!ready[i]) continue;
      auto rep = attackers[i]->read(false, 5s);
      EXPECT_EQ(rep.status, 400);
      EXPECT_EQ(rep.body, "http: request body stalled\n");
    }
  }
}

// The minimum body rate holds over any stretch of MinRateWindow: what a
// fast start earned buys no dawdling later, and a client that keeps to the
// rate all along is served however long its body takes.
TEST(HTTPServer, AFastStartBuysNoLaterDawdling) {
  ServerOptions o;
  o.MinRequestRate = 1024;
  o.MinRequestGrace = 1s;
  o.MinRateWindow = 1s;
  Live live(echoHandler, o);
  RawConn burst(live.port());
  ASSERT_TRUE(burst.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
                         std::string(300 << 10, 'b')));
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop && burst.send("x")) std::this_thread::sleep_for(200ms);  // the client's pace
  });
  auto t0 = std::chrono::steady_clock::now();
  auto rep = burst.read(false, 30s);
  stop = true;
  dribble.join();
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.body, "http: request body stalled\n");
  // The 300 KiB were worth 300 s since the start; over the window, 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  RawConn steady(live.port());
  std::string piece(2048, 's');
  ASSERT_TRUE(steady.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(15 * piece.size()) +
                          "\r\n\r\n"));
  std::thread sender([&] {
    for (int i = 0; i < 15; i++) {
      if (!steady.send(piece)) break;
      std::this_thread::sleep_for(200ms);  // 10 KB/s for 3 s
    }
  });
  rep = steady.read(false, 20s);
  sender.join();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body.size(), 15 * piece.size());
}

// A client that takes its reply below the minimum rate is cut once the
// grace and what it read are spent; one that reads a large reply at a sane
// rate, for many times the window, gets all of it.
TEST(HTTPServer, RepliesTakenBelowTheMinimumRateAreCutSteadyOnesAreNot) {
  ServerOptions o;
  o.MinReplyRate = 256 << 10;
  o.MinReplyGrace = 300ms;
  o.MinRateWindow = 1s;
  std::atomic<int> cut{0};
  Live live(
      [&](ResponseWriter& w, Request& r) {
        int64_t size = r.Path == "/steady" ? (4 << 20) : (int64_t{256} << 20);
        w.Header().Set("Content-Length", std::to_string(size));
        std::string piece(16 << 10, 'r');
        for (int64_t sent = 0; sent < size; sent += piece.size())
          if (w.Write(piece)) {
            cut++;
            return;
          }
      },
      o);
  RawConn slow(live.port(), 4096);
  ASSERT_TRUE(slow.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawConn steady(live.port(), 64 << 10);
  ASSERT_TRUE(steady.send("GET /steady HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  testing::SlowReaders slowReader({slow.fd()}, 1024, 100ms);       // 10 KB/s
  testing::SlowReaders steadyReader({steady.fd()}, 64 << 10, 50ms);  // about 1.3 MB/s: about 3 s
  EXPECT_TRUE(eventually([&] { return steadyReader.ended() == 1 && slowReader.ended() == 1; }, 30s));
  EXPECT_GT(steadyReader.bytes(), size_t{4} << 20);  // the head and the whole body
  EXPECT_LT(slowReader.bytes(), size_t{64} << 20);
  EXPECT_TRUE(eventually([&] { return cut.load() == 1; }));
}

// Every slot held by idle keep-alive connections: a new connection is
// served in place of an idle one (the longest idle, by the server's own
// reckoning, which a loaded machine may order differently from ours), and
// the others keep working.
TEST(HTTPServer, IdleKeepAliveConnectionsGiveWayAtTheCap) {
  Live live(echoHandler);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 256; i++) {
    idle.push_back(std::make_unique<RawConn>(live.port()));
    ASSERT_TRUE(idle.back()->send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(idle.back()->read().status, 200) << i;
  }
  ASSERT_EQ(live.srv.OpenConnections(), 256);
  auto rep = Fetch(live.port(), "GET", "/fresh");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("x-path"), "/fresh");
  std::vector<pollfd> fds;
  for (auto& c : idle) fds.push_back(base::sock::Watch(c->fd(), POLLIN));
  ASSERT_GT(base::sock::Poll(fds.data(), fds.size(), 5000), 0) << "no idle connection gave way";
  size_t closed = 0, kept = idle.size();
  for (size_t i = 0; i < fds.size(); i++) {
    if (fds[i].revents != 0) closed++;
    else if (kept == idle.size()) kept = i;
  }
  EXPECT_EQ(closed, 1u);
  ASSERT_LT(kept, idle.size());
  ASSERT_TRUE(idle[kept]->send("GET /still HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(idle[kept]->read().header("x-path"), "/still");
}

// At the cap, a connection still sending its request head once the grace
// is over gives way whatever its pace: these send theirs at 10 KB/s, ten
// times the minimum rate, and would go on until the header timeout.
TEST(HTTPServer, HeadsStillComingAfterTheGraceGiveWayWhateverTheirPace) {
  ServerOptions o;
  o.MaxConnections = 8;
  o.EvictAfter = 300ms;
  Live live(echoHandler, o);
  std::mutex mu;
  std::vector<std::unique_ptr<RawConn>> heads;  // guarded by mu
  auto attack = [&] {
    auto c = std::make_unique<RawConn>(live.port());
    ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHost: h\r\n"));
    std::lock_guard lock(mu);
    heads.push_back(std::move(c));
  };
  for (int i = 0; i < o.MaxConnections; i++) attack();
  ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == o.MaxConnections; }));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string line = "X-Pad: " + std::string(991, 'p') + "\r\n";
    while (!stop) {
      {
        std::lock_guard lock(mu);
        for (auto& c : heads) (void)c->sendNow(line);
      }
      std::this_thread::sleep_for(100ms);  // the clients' pace
    }
  });
  struct joined {
    std::atomic<bool>& stop;
    std::thread& t;
    ~joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joinAtEnd{stop, trickle};
  std::this_thread::sleep_for(o.EvictAfter + 200ms);
  for (int i = 0; i < 3; i++) {
    auto rep = Fetch(live.port(), "GET", "/normal");
    EXPECT_EQ(rep.status, 200) << i;
    EXPECT_EQ(rep.header("x-path"), "/normal") << i;
    // The slot freed is taken again.
    ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() < o.MaxConnections; }));
    attack();
    ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == o.MaxConnections; }));
  }
  stop = true;
  trickle.join();
  // Those that gave way were closed, without a reply.
  auto ended = readableOnes(heads, 3, 5s);
  for (size_t i = 0; i < ended.size(); i++)
    if (ended[i]) EXPECT_TRUE(heads[i]->waitClosed(5s)) << i;
}

// Reads the whole body, however long; answers how much came. Counts the
// bodies it has begun to receive in reading, when given.
void sinkBody(ResponseWriter& w, Request& r, std::atomic<int>* reading) {
  char buf[65536];
  int64_t got = 0;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      Error(w, n.error().message(), 400);
      return;
    }
    if (*n == 0) break;
    if (got == 0 && reading) (*reading)++;
    got += static_cast<int64_t>(*n);
  }
  (void)w.Write("got " + std::to_string(got));
}

void sinkHandler(ResponseWriter& w, Request& r) { sinkBody(w, r, nullptr); }

// Sends piece on every connection every 100 ms until destroyed: clients
// uploading at a pace of their own.
class Feeder {
 public:
  Feeder(std::vector<RawConn*> conns, std::string piece) : conns_(std::move(conns)), piece_(std::move(piece)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto* c : conns_) (void)c->sendNow(piece_);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<RawConn*> conns_;
  std::string piece_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The slots are shared per peer address. A peer holding them all with
// uploads at a good pace keeps them against its own newcomers but gives one
// up to another peer; and a peer holding more slots never pushes out
// another's idle connection, however long it has been idle.
TEST(HTTPServer, SlotsAreSharedPerPeerAddress) {
  ServerOptions o;
  o.MaxConnections = 4;
  o.EvictAfter = 1h;  // nobody gives way for being slow
  {
    std::atomic<int> reading{0};
    Live live([&](ResponseWriter& w, Request& r) { sinkBody(w, r, &reading); }, o);
    std::vector<std::unique_ptr<RawConn>> uploads;
    std::vector<RawConn*> raw;
    for (int i = 0; i < o.MaxConnections; i++) {
      uploads.push_back(std::make_unique<RawConn>(live.port()));
      ASSERT_TRUE(uploads.back()->send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n"));
      raw.push_back(uploads.back().get());
    }
    Feeder feed(raw, std::string(8192, 'u'));  // 80 KB/s each
    ASSERT_TRUE(eventually([&] { return reading.load() == o.MaxConnections; }));
    RawConn same(live.port());
    ASSERT_TRUE(same.send("GET /same HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(same.read(false, 5s).status, 503);
    RawConn other(live.port(), 0, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto rep = other.read(false, 5s);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "got 0");
    // The one that gave way was told why.
    std::vector<pollfd> ready;
    for (auto& u : uploads) ready.push_back(base::sock::Watch(u->fd(), POLLIN));
    ASSERT_GT(base::sock::Poll(ready.data(), ready.size(), 5000), 0);
    size_t cut = 0;
    for (size_t i = 0; i < ready.size(); i++) {
      if (!ready[i].revents) continue;
      auto why = uploads[i]->read(false, 5s);
      EXPECT_EQ(why.status, 400);
      EXPECT_EQ(why.body, "http: request body stalled\n");
      cut++;
    }
    EXPECT_EQ(cut, 1u);
  }
  Live live(echoHandler, o);
  RawConn phone(live.port(), 0, "127.0.0.2");
  ASSERT_TRUE(phone.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(phone.read().status, 200);
  // Three idle connections of another peer fill the server; each of three
  // more of that peer's takes the place of one of its own.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < o.MaxConnections - 1 + 3; i++) {
    idle.push_back(std::make_unique<RawConn>(live.port()));
    ASSERT_TRUE(idle.back()->send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(idle.back()->read().status, 200) << i;
  }
  ASSERT_TRUE(phone.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto rep = phone.read(false, 5s);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("x-path"), "/again");
}

// A reconnect storm: twice as many silent connections as there are slots,
// each opened again the moment it is closed, so every slot that an old one
// gives up is taken at once. Another peer still gets in every time; before
// the slots were shared per peer it lost most of its tries to the storm.
TEST(HTTPServer, AReconnectStormFromOnePeerLeavesAnotherPeerIn) {
  ServerOptions o;
  o.MaxConnections = 8;
  o.EvictAfter = 300ms;
  Live live(echoHandler, o);
  testutil::LockOut storm(live.port(), testutil::Hold::Silent, 2 * o.MaxConnections);
  ASSERT_TRUE(eventually([&] { return live.srv.OpenConnections() == o.MaxConnections; }));
  std::this_thread::sleep_for(1s);  // a few rounds of the storm
  for (int i = 0; i < 5; i++) {
    RawConn phone(live.port(), 0, "127.0.0.2");
    ASSERT_TRUE(phone.send("GET /phone HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto rep = phone.read(false, 5s);
    EXPECT_EQ(rep.status, 200) << i;
    EXPECT_EQ(rep.header("x-path"), "/phone") << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(storm.opened(), 3 * o.MaxConnections);  // it did storm
}

// A body must arrive within MaxBodyTime: one that declares more than the
// minimum rate brings in that time must keep the pace that brings it in
// time, and falling behind it is refused within the rate window, long
// before the time is up; a body of unknown length ends at that time.
TEST(HTTPServer, ABodyThatCannotArriveInTimeIsRefusedEarly) {
  const std::string declared = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n\r\n";
  const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
  const struct {
    const char* name;
    std::chrono::milliseconds maxBody;
    std::string head;
    std::string piece;  // sent every 100 ms; empty: the whole body at once
    int status;
    std::string body;
  } cases[] = {
      {"4 MB declared, at 40 KB/s where 200 KB/s is due", 20s, declared, std::string(4096, 'u'), 400,
       "http: request body stalled\n"},
      {"4 MB declared, at once", 20s, declared, "", 200, "got 4000000"},
      {"chunked at 40 KB/s, past the whole body's time", 1s,
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 400,
       "http: request body stalled\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.MinRequestGrace = 300ms;
    o.MinRateWindow = 1s;
    o.MaxBodyTime = tc.maxBody;
    Live live(sinkHandler, o);
    RawConn c(live.port());
    ASSERT_TRUE(c.send(tc.head + (tc.piece.empty() ? std::string(4000000, 'u') : "")));
    auto t0 = std::chrono::steady_clock::now();
    std::optional<Feeder> feed;
    if (!tc.piece.empty()) feed.emplace(std::vector<RawConn*>{&c}, tc.piece);
    auto rep = c.read(false, 30s);
    feed.reset();
    EXPECT_EQ(rep.status, tc.status);
    EXPECT_EQ(rep.body, tc.body);
    // Refused at the pace it kept, not at the end of its 20 s.
    if (tc.maxBody == 20s && tc.status == 400) EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

// A client that waits for "100 Continue" before sending a body over the
// handler's cap is answered 413 at once and never asked for the body,
// whatever the handler makes of the refused read.
TEST(HTTPServer, ExpectContinueOverTheCapIsRefusedWith413) {
  std::atomic<int64_t> consumed{-1};
  Handler strict = [&](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll(1 << 20);
    consumed = r.body->Consumed();
    if (!body.ok()) {
      Error(w, body.error().message(), 400);  // as the engine's handlers answer
      return;
    }
    (void)w.Write(*body);
  };
  Live live(strict);
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"Expect: 100-continue\r\nContent-Length: 2097152\r\n", 413},
      {"Expect: 100-continue\r\nContent-Length: 1048577\r\n", 413},
      {"Expect: 100-Continue\r\nContent-Length: 99999999999\r\n", 413},
  };
  for (const auto& tc : cases) {
    RawConn c(live.port());
    ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: h\r\n" + tc.fields + "\r\n"));
    auto rep = c.read(false, 10s);
    EXPECT_EQ(rep.status, tc.status) << tc.fields;
    EXPECT_EQ(rep.body, "413 Request Entity Too Large: the request body is larger than 1048576 bytes\n")
        << tc.fields;
    EXPECT_EQ(rep.header("connection"), "close") << tc.fields;
    EXPECT_TRUE(c.waitClosed(5s)) << tc.fields;
  }
  // At the cap exactly, the client is asked for its body.
  RawConn fits(live.port());
  ASSERT_TRUE(fits.send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n"));
  EXPECT_EQ(fits.read(false, 10s).status, 100);
  ASSERT_TRUE(fits.send(std::string(1 << 20, 'f')));
  auto rep = fits.read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body.size(), size_t{1} << 20);

  // curl waits for "100 Continue" before a large body.
  SKIP_WITHOUT_POSIX_SHELL();
  std::string dir = testutil::NewTestDir("net");
  std::string file = dir + "/big.bin";
  ASSERT_FALSE(base::WriteFile(file, std::string(3 << 20, 'c'), 0600));
  consumed = -1;
  std::string cmd = "curl -sS --noproxy '*' --expect100-timeout 30 -o /dev/null -w '%{http_code}' -X PUT "
                    "-H 'Expect: 100-continue' --data-binary @" + file + " http://127.0.0.1:" +
                    std::to_string(live.port()) + "/up 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  (void)base::RemoveAll(dir);
  EXPECT_EQ(out, "413");
  EXPECT_EQ(consumed.load(), 0);
}

// A client that stops reading: the blocked write gives up and the
// handler learns of it instead of waiting for ever.
TEST(HTTPServer, AWriteThatMakesNoProgressTimesOut) {
  ServerOptions o;
  o.WriteTimeout = 300ms;
  std::atomic<bool> failed{false}, done{false};
  Live live(
      [&](ResponseWriter& w, Request&) {
        std::string piece(1 << 20, 'x');
        for (int i = 0; i < 1024 && !failed; i++)
          if (w.Write(piece)) failed = true;
        done = true;
      },
      o);
  RawConn c(live.port());
  int small = 4096;
  base::sock::SetOption(c.fd(), SOL_SOCKET, SO_RCVBUF, small);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return done.load(); }, 20s));
  EXPECT_TRUE(failed.load());
  EXPECT_TRUE(eventually([&] { return live.srv.OpenConnections() == 0; }));
}

// A handler's Content-Length past any real size is dropped, not overflowed.
TEST(HTTPServer, AHandlersOversizedContentLengthIsDropped) {
  Live live([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "99999999999999999999");
    (void)w.Write("abc");
  });
  auto rep = Fetch(live.port(), "GET", "/x");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header("content-length"), "3");
  EXPECT_EQ(rep.body, "abc");
}

// The request's context ends when the client hangs up and when a shutdown
// gives up waiting, so what the handler does on its behalf stops too.
TEST(HTTPServer, RequestContextEndsWithTheClientAndTheServer) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::atomic<int> cancelled{0};
  Handler waiting = [&](ResponseWriter& w, Request& r) {
    (void)r.ReadAll(1 << 20);
    {
      std::lock_guard lock(mu);
      entered++;
    }
    cv.notify_all();
    r.Ctx.Wait();
    if (base::Is(r.Ctx.Err(), base::ErrCanceled)) cancelled++;
    (void)w.Write("late");
  };
  auto srv = std::make_unique<HTTPServer>(waiting);
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  srv->Serve();
  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 1; }));
  }  // the client hangs up here
  EXPECT_TRUE(eventually([&] { return cancelled.load() == 1; }));

  RawConn stays(srv->Port());
  ASSERT_TRUE(stays.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 2; }));
  }
  auto err = srv->Shutdown(base::Context::Background().WithTimeout(100ms));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  EXPECT_TRUE(eventually([&] { return cancelled.load() == 2; }));
  auto rep = stays.read();
  EXPECT_EQ(rep.body, "late");
  EXPECT_FALSE(srv->Shutdown(base::Context::Background().WithTimeout(5s)));
}

// Destroying a server while requests run, new connections arrive and
// others sit half-sent: the destructor returns only when no thread of the
// server is left, so the handler (and whatever it refers to, such as the
// engine that owns the server) is gone with it and nothing runs on after.
TEST(HTTPServer, DestroyingWithRequestsInFlightLeavesNothingRunning) {
  for (int round = 0; round < 4; round++) {
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> watch = held;
    std::atomic<int> entered{0}, running{0};
    Handler waiting = [held, &entered, &running](ResponseWriter& w, Request& r) {
      running++;
      entered++;
      r.Ctx.Wait();  // until the server gives up on the request
      (void)w.Write("late");
      running--;
    };
    auto srv = std::make_unique<HTTPServer>(std::move(waiting));
    held.reset();
    ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
    srv->Serve();
    int port = srv->Port();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 12; i++) {
      conns.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(conns.back()->send("GET /w HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int i = 0; i < 4; i++) {
      conns.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(conns.back()->send("GET /half HTTP/1.1\r\nHo"));
    }
    ASSERT_TRUE(eventually([&] { return entered.load() == 12; }));
    // More clients keep arriving while the server goes away.
    std::atomic<bool> stop{false};
    std::thread knocker([&] {
      while (!stop.load()) {
        RawConn c(port);
        if (!c.connected()) break;
        (void)c.send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
      }
    });
    srv.reset();
    EXPECT_EQ(running.load(), 0) << "every handler has returned";
    EXPECT_TRUE(watch.expired()) << "the handler is destroyed with the server";
    stop = true;
    knocker.join();
  }
}

// The final teardown does not wait out the stall and write timeouts: a
// handler stuck reading a body that never comes, and one stuck writing to a
// client that never reads, both end as soon as the server is destroyed.
TEST(HTTPServer, DestroyingEndsStalledReadsAndBlockedWrites) {
  ServerOptions o;
  o.BodyStallTimeout = 60s;
  o.WriteTimeout = 60s;
  std::atomic<int> entered{0}, ended{0};
  Handler h = [&](ResponseWriter& w, Request& r) {
    entered++;
    if (r.Path == "/upload") {
      (void)r.ReadAll(1 << 20);
    } else {
      std::string chunk(1 << 20, 'z');
      for (int i = 0; i < 256 && !w.Write(chunk); i++) {
      }
    }
    ended++;
  };
  auto srv = std::make_unique<HTTPServer>(h, o);
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  srv->Serve();
  RawConn upload(srv->Port());
  ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789"));
  RawConn reader(srv->Port());  // sends its request and never reads the reply
  ASSERT_TRUE(reader.send("GET /download HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  srv.reset();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "not held for the 60 s stall and write timeouts";
}

TEST(Request, MalformedQueryPairsAreSkipped) {
  auto r = Request::Make("GET", "/x?a=1&b=%zz&c=3&d;e=4&=5&f=%41");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->QueryValue("a"), "1");
  EXPECT_EQ(r->QueryValue("c"), "3");
  EXPECT_EQ(r->QueryValue("f"), "A");
  EXPECT_FALSE(r->Query().Has("b"));
  EXPECT_FALSE(r->Query().Has("d"));
  EXPECT_EQ(r->QueryValue(""), "5");
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{"127.0.0.1:8480", true, "127.0.0.1", 8480}, {":8480", true, "", 8480},
               {"[::1]:80", true, "::1", 80},                {"localhost", false, "", 0},
               {"a:b", false, "", 0},                        {"1.2.3.4:65536", false, "", 0},
               {"::1:80", false, "", 0}};
  for (const auto& c : cases) {
    std::string h;
    int p = 0;
    auto err = SplitHostPort(c.in, h, p);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace vellumar::net
