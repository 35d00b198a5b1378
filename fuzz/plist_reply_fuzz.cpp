// Property-list replies of the free-provisioning service as the client reads
// them, on arbitrary bytes: the status comes from the first byte (so the
// session-expired, redirect and success paths all run), the rest is the
// body (XML or binary property list). The value readers then walk whatever
// dictionary came out.
// Invariants: nothing crashes; a reply that is not 2xx is never a success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple/freesign.h"

namespace apple = vellumar::apple;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 301, 302, 304, 401, 403, 500};
  int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reply = apple::readFreeSignReply("/fuzz.action", status, body);
  if (reply.ok() && (status < 200 || status >= 300)) std::abort();
  if (!reply.ok()) return 0;
  for (const auto& [key, value] : *reply) {
    (void)apple::plistInt(&value);
    (void)apple::plistString({&value}, {"fallback"});
    (void)apple::plistTime({&value});
  }
  (void)apple::extractPlistBytes(*reply, {"encodedProfile", "certContent", "certificate"});
  return 0;
}
