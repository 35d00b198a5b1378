#include "net/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/server.h"

namespace vellumar::net {
namespace {

using namespace std::chrono_literals;

// A reply that never ends: the client must stop at its cap, not read on to
// its time limit.
TEST(Client, AReplyCapStopsAnEndlessReply) {
  std::atomic<bool> writeFailed{false};
  HTTPServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(64 * 1024, 'e');
    for (;;) {
      if (w.Write(piece)) break;
    }
    writeFailed = true;
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  srv.Serve();
  TransportOptions o;
  o.noProxy = true;
  Client c(o, 60s);

  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/endless";
  req.maxBody = 100000;
  auto cut = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body.size(), 100000u);

  req.failOnOverflow = true;
  auto fail = c.Do(base::Context::Background(), req);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().message().find("http: reply body exceeds 100000 bytes"), std::string::npos)
      << fail.error().message();

  // The client is still good for the next exchange.
  HTTPServer small([](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  ASSERT_FALSE(small.Listen("127.0.0.1:0"));
  small.Serve();
  ClientRequest next;
  next.url = "http://127.0.0.1:" + std::to_string(small.Port()) + "/";
  auto ok = c.Do(base::Context::Background(), next);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "fine");
  // The endless handler saw the client go away.
  EXPECT_FALSE(srv.Shutdown(base::Context::Background().WithTimeout(10s)));
  EXPECT_TRUE(writeFailed.load());
}

}  // namespace
}  // namespace vellumar::net
