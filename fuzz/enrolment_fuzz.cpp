// Feeds arbitrary bodies to the reader of a device's enrolment reply and to
// the UDID normaliser; both must answer (possibly empty), never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/service.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto attrs = profile::ParseDevicePost(in);
  for (const auto& [k, v] : attrs) (void)profile::NormalizeUDID(v);
  (void)profile::NormalizeUDID(in);
  (void)profile::UnescapeEntities(in);
  return 0;
}
