// Replies of the App Store Connect web services and of the Apple ID sign-in
// as the clients read them, on arbitrary bytes: the error readers, the
// agreement list reader and the issued-key reader (which must accept only
// text that reads as a private key).
// Invariants: nothing crashes; a key read is one PEM "PRIVATE KEY" block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple/idmsa.h"
#include "apple/iris.h"
#include "base/strings.h"

namespace apple = vellumar::apple;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)apple::parseIrisError(body);
  (void)apple::readIrisAgreements(body);
  (void)apple::parseIDMSAError(size ? 400 + data[0] % 100 : 400, body);
  auto key = apple::readIssuedKey(body);
  if (key.ok() && !vellumar::base::HasPrefix(*key, "-----BEGIN PRIVATE KEY-----")) std::abort();
  return 0;
}
