// Request framing as the server reads it, on arbitrary bytes: the head
// scanner fed in pieces (the piece size comes from the first byte), the
// head parser, the framing decision, the request built from the target and
// fields, and the chunked decoder over what follows the head.
// Invariants: nothing crashes; a head found in pieces is found at the same
// place as in one go; a decoded chunked body is never longer than its
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http1.h"

namespace http1 = vellumar::net::http1;

namespace {

http1::HeadScan scanInPieces(std::string_view in, size_t step, const http1::Limits& limits) {
  http1::HeadScanner s(limits);
  http1::HeadScan r;
  for (size_t n = std::min(step, in.size());; n = std::min(n + step, in.size())) {
    r = s.Scan(in.substr(0, n));
    if (r.state != http1::HeadScan::NeedMore || n == in.size()) return r;
  }
}

void decodeChunked(std::string_view wire) {
  http1::StringSource src(wire);
  http1::Limits limits;
  limits.maxFields = 16;
  http1::ChunkedDecoder d(src, limits);
  char buf[512];
  size_t total = 0;
  for (;;) {
    auto r = d.Read(buf, sizeof buf);
    if (!r.ok() || *r == 0) break;
    total += *r;
    if (total > wire.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  http1::Limits limits;
  limits.maxRequestLine = 512;
  limits.maxFieldLine = 512;
  limits.maxFields = 16;
  limits.maxHead = 4096;
  auto whole = http1::HeadScanner(limits).Scan(in);
  auto pieces = scanInPieces(in, step, limits);
  if (whole.state != pieces.state || whole.end != pieces.end || whole.refusal.status != pieces.refusal.status)
    std::abort();

  if (whole.state == http1::HeadScan::Complete) {
    std::string_view head = in.substr(whole.begin, whole.end - whole.begin);
    http1::RequestHead h;
    http1::Framing f;
    if (!http1::ParseHead(head, h) && !http1::DecideFraming(h, f)) {
      auto req = vellumar::net::Request::Make(h.method, h.target);
      if (req.ok()) {
        for (const auto& [k, v] : h.fields) req->Header.Add(k, v);
        (void)req->Query();
        (void)http1::ValidHost(req->Header.Get("Host"));
      }
      if (f.mode == http1::Framing::Chunked) decodeChunked(in.substr(whole.end));
    }
  }
  // The decoder alone, on the raw input.
  decodeChunked(in);
  return 0;
}
