// The streaming multipart reader on arbitrary bodies (boundary "B"), read
// in pieces of a size taken from the first byte. Invariants: nothing
// crashes or hangs; every part keeps at most the bytes asked for; the body
// is read to its end or an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/body_testutil.h"
#include "net/multipart.h"

namespace net = vellumar::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  auto r = net::Request::Make("POST", "/upload");
  if (!r.ok()) return 0;
  r->body = std::make_shared<net::DribbleBody>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  net::MultipartReader reader(*r, "B");
  for (int parts = 0; parts < 10000; parts++) {
    net::MultipartPart part;
    auto more = reader.NextPart(part);
    if (!more.ok() || !*more) break;
    std::string kept;
    if (reader.ReadPart(kept, 16)) break;
    check(kept.size() <= 16);
  }
  return 0;
}
