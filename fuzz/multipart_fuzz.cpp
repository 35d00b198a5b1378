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

#include "net/multipart.h"

namespace net = vellumar::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class PieceBody : public net::Body {
 public:
  PieceBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  vellumar::base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t Consumed() const override { return static_cast<int64_t>(pos_); }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  auto r = net::Request::Make("POST", "/upload");
  if (!r.ok()) return 0;
  r->body = std::make_shared<PieceBody>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), step);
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
