/*
 * Checks chunked decoding, head scanning, framing and the small parsers on bytes held in memory.
 * decode drives a ChunkedDecoder over a StringSource to its end and folds data and error into one
 * string, so a table row can expect either. Heads are fed to HeadScanner directly, or to ParseHead
 * and then DecideFraming, with the refusal's status as the result.
 */
#include "net/http1.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vellumar::net::http1 {
namespace {

// The decoded body, or the error text.
std::string decode(const std::string& wire, size_t step = 7) {
  StringSource src(wire);
  ChunkedDecoder d(src);
  std::string out;
  // step is passed on as the size of this buffer, so it must not exceed 64.
  char buf[64];
  for (;;) {
    auto r = d.Read(buf, step);
    if (!r.ok()) return "error: " + r.error().message();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  // A 0 from Read has to mean the end of the body; if the decoder disagrees, the row fails.
  return d.Done() ? out : "error: not done";
}

TEST(ChunkedDecoder, Table) {
  const struct {
    std::string wire, want;
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world"},
      {"A\r\n0123456789\r\n0\r\nTrailer: t\r\nOther: u\r\n\r\n", "0123456789"},
      {"3 ;x\r\nabc\r\n0\r\n\r\n", "abc"},
      {"0\r\n\r\n", ""},
      {"000000000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},  // leading zeros are no overflow
      {"zz\r\nabc\r\n0\r\n\r\n", "error: malformed chunk size"},
      {"\r\nabc\r\n0\r\n\r\n", "error: malformed chunk size"},
      {"3x\r\nabc\r\n0\r\n\r\n", "error: malformed chunk size"},
      {"-3\r\nabc\r\n0\r\n\r\n", "error: malformed chunk size"},
      {"fffffffffffffffff\r\n", "error: chunk size too large"},
      {"3\nabc\r\n0\r\n\r\n", "error: malformed chunked encoding (bare LF)"},
      {"3\r\nabcX\r\n0\r\n\r\n", "error: malformed chunked encoding"},
      {"3\r\nabc\n0\r\n\r\n", "error: malformed chunked encoding"},
      {"3\r\nab", "error: unexpected EOF"},
      {"3\r\nabc\r\n0\r\n", "error: unexpected EOF"},
      {"3\r\nabc\r\n0\r\nno colon\r\n\r\n", "error: malformed trailer field"},
      {"3\r\nabc\r\n0\r\nA: 1\nB: 2\r\n\r\n", "error: malformed chunked encoding (bare LF)"},
      {"3\r\nabc\r\n0\r\nA: 1\r2\r\n\r\n", "error: malformed chunked encoding (bare CR)"},
      {"3;\x01\r\nabc\r\n0\r\n\r\n", "error: malformed chunk size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.wire), c.want) << c.wire;
    // Reading one byte at a time makes every longer chunk span several calls, so the count of
    // remaining data has to survive between them.
    EXPECT_EQ(decode(c.wire, 1), c.want) << c.wire;
  }
  std::string manyTrailers = "1\r\na\r\n0\r\n";
  // Twice the default limit of 100; the decoder gives up at the 101st field and never sees the
  // blank line.
  for (int i = 0; i < 200; i++) manyTrailers += "T: v\r\n";
  EXPECT_EQ(decode(manyTrailers + "\r\n"), "error: too many trailer fields");
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
  // The start of a second request follows the body, as on a connection that is kept open.
  StringSource src("3\r\nabc\r\n0\r\n\r\nGET /next HTTP/1.1\r\n");
  ChunkedDecoder d(src);
  char buf[16];
  // Only 3 bytes come back although 16 fit, as a read ends with its chunk.
  ASSERT_EQ(*d.Read(buf, sizeof buf), 3u);
  // This call consumes the CR LF after the data, the zero chunk and the closing blank line.
  ASSERT_EQ(*d.Read(buf, sizeof buf), 0u);
  EXPECT_TRUE(d.Done());
  EXPECT_EQ(src.Pos(), std::strlen("3\r\nabc\r\n0\r\n\r\n"));
}

// The same head fed whole and byte by byte is judged the same.
TEST(HeadScanner, ByteByByteMatchesWhole) {
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest",
      "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\nHost: h\n\n",
      "GET / HTTP/1.1\r\nHost: h\rX\r\n\r\n",
      "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& h : heads) {
    HeadScanner whole;
    auto a = whole.Scan(h);
    HeadScanner bytes;
    HeadScan b;
    for (size_t i = 1; i <= h.size(); i++) {
      // Each prefix contains the one before it, as Scan requires of a growing buffer.
      b = bytes.Scan(std::string_view(h).substr(0, i));
      // The first verdict is final; scanning on after Complete would run into the bytes behind the
      // head.
      if (b.state != HeadScan::NeedMore) break;
    }
    EXPECT_EQ(a.state, b.state) << h.substr(0, 40);
    EXPECT_EQ(a.end, b.end) << h.substr(0, 40);
    EXPECT_EQ(a.begin, b.begin) << h.substr(0, 40);
    EXPECT_EQ(a.refusal.status, b.refusal.status) << h.substr(0, 40);
  }
  HeadScanner s;
  auto done = s.Scan("GET / HTTP/1.1\r\nHost: h\r\n\r\nrest");
  ASSERT_EQ(done.state, HeadScan::Complete);
  EXPECT_EQ(done.end, std::strlen("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
}

TEST(Framing, ListsCountsAndVersions) {
  // Gives 0 when both steps accept the head, otherwise the status of the step that refused it.
  auto framing = [](const std::string& head, Framing& f) -> int {
    RequestHead h;
    if (auto r = ParseHead(head, h)) return r->status;
    if (auto r = DecideFraming(h, f)) return r->status;
    return 0;
  };
  Framing f;
  EXPECT_EQ(framing("POST / HTTP/1.1\r\nContent-Length: 42, 42\r\n\r\n", f), 0);
  EXPECT_EQ(f.mode, Framing::Length);
  EXPECT_EQ(f.length, 42);
  // The largest int64_t is still accepted; the case after it is one higher and must be refused,
  // not wrap around.
  EXPECT_EQ(framing("POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", f), 0);
  EXPECT_EQ(f.length, INT64_MAX);
  EXPECT_EQ(framing("POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", f), 400);
  // Both fields together are accepted with chunked in force, but the connection must end
  // afterwards.
  EXPECT_EQ(framing("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", f), 0);
  EXPECT_EQ(f.mode, Framing::Chunked);
  EXPECT_TRUE(f.mustClose);
  // A higher minor version follows the 1.1 rules.
  EXPECT_EQ(framing("GET / HTTP/1.2\r\nConnection: Keep-Alive\r\n\r\n", f), 0);
  EXPECT_TRUE(f.keepAlive);
  EXPECT_EQ(framing("PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", f), 0);
  EXPECT_TRUE(f.expectContinue);

  int64_t n = 0;
  EXPECT_TRUE(ParseCount("65535", 65535, n));
  // The last digit decides: 6553 is within bounds for a 5 but not for a 6.
  EXPECT_FALSE(ParseCount("65536", 65535, n));
  EXPECT_FALSE(ParseCount("99999999999999999999999", INT64_MAX, n));
  EXPECT_FALSE(ParseCount("", 10, n));
  EXPECT_FALSE(ParseCount("+1", 10, n));

  std::vector<std::string> m;
  // Empty members vanish, and the order runs on across field lines.
  EXPECT_TRUE(ListMembers({" Keep-Alive ,, close", "TE"}, m));
  EXPECT_EQ(m, (std::vector<std::string>{"keep-alive", "close", "te"}));
  EXPECT_TRUE(ValidHost("127.0.0.1:8480"));
  EXPECT_TRUE(ValidHost("[::1]:80"));
  // The explicit length keeps the NUL in the string; without it the text would end at "h", which
  // is valid.
  EXPECT_FALSE(ValidHost(std::string("h\0x", 3)));
  EXPECT_FALSE(ValidHost("a b"));
}

}  // namespace
}  // namespace vellumar::net::http1
