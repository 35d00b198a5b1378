// Feeds arbitrary bodies to the capture callback's reader of a device's
// signed reply (CMS structure, then the property list inside); it must
// answer or refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/install_server.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reply = install::ParseDeviceReply(in);
  if (reply.ok()) (void)reply->attributes.size();
  return 0;
}
