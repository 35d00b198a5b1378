// Provisioning-profile and property-list reading on arbitrary bytes: the
// payload search, both property-list decoders, normalisation and the facts
// map, whose JSON must always be writable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inspect/internal.h"
#include "json/value.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = inspect::parseProvision(in);
  if (m.ok() && !json::Write(json::Value(*m)).ok()) std::abort();
  auto v = plist::Parse(in);
  if (v.ok()) {
    auto n = inspect::normalize(*v);
    if (!json::Write(n).ok()) std::abort();
  }
  return 0;
}
