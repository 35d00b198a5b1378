// Form replies of the developer portal as the client reads them, on
// arbitrary bytes: the first byte picks the status, the rest is the body.
// A reply read is then walked by the portal's value readers.
// Invariants: nothing crashes; a reply that is not 2xx is never a success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple/portal.h"
#include "json/value.h"

namespace apple = vellumar::apple;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 302, 303, 401, 403, 404, 500};
  int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reply = apple::readPortalReply("/account/fuzz.action", status, body);
  if (reply.ok() && (status < 200 || status >= 300)) std::abort();
  if (!reply.ok()) return 0;
  (void)apple::portalMessage(*reply);
  for (const auto& [key, value] : *reply) {
    (void)apple::portalResultCode(&value);
    (void)apple::portalStr(&value);
  }
  return 0;
}
