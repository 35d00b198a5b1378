// The installer-package reader on arbitrary bytes: header checks, the zlib
// table of contents, entry bounds and decoding. Errors are fine; crashes,
// hangs and unbounded memory are not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspect/inspect.h"
#include "inspect/internal.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  json::Object info;
  inspect::BytesReaderAt r(in);
  (void)inspect::inspectPKGReader(r, static_cast<int64_t>(in.size()), info);
  if (!info.empty()) (void)json::Write(json::Value(info));
  return 0;
}
