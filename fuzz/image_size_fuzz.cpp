// The image header reader on arbitrary bytes. Invariants: nothing crashes,
// reads past the data or loops; a PNG or JPEG size is never negative, and a
// PNG side never exceeds what the format allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inspect/image_size.h"

namespace inspect = vellumar::inspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto h = inspect::ReadImageHeader(d);
  if (!h.ok()) return 0;
  if (h->Format == "png" || h->Format == "jpeg") {
    if (h->Width < 0 || h->Height < 0) std::abort();
    if (h->Format == "png" && (h->Width > 0x7fffffff || h->Height > 0x7fffffff)) std::abort();
    if (h->Format == "jpeg" && (h->Width > 65535 || h->Height > 65535)) std::abort();
  }
  return 0;
}
