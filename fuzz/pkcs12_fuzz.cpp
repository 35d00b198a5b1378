// Feeds arbitrary bytes to the readers of outside signing material: the
// PKCS#12 reader (with an empty and a non-empty password), the certificate
// parser with its descriptions, and the private-key parser. Each must fail
// cleanly, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certutil/certutil.h"
#include "certutil/describe.h"
#include "crypto/crypto.h"

using namespace vellumar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view pw : {std::string_view(""), std::string_view("pw")}) {
    auto info = certutil::ParseP12(in, pw);
    if (info.ok()) (void)json::Marshal(*info);
  }
  (void)certutil::ExportP12Key(in, "pw", "private");
  auto cert = crypto::Certificate::Parse(in);
  if (cert.ok()) {
    auto summary = certutil::SummarizeCert(*cert);
    (void)json::Marshal(summary);
    (void)certutil::InspectCert(*cert);
  }
  auto key = crypto::Key::ParsePrivate(in);
  if (key.ok()) (void)certutil::PrivateKeyPEMAny(*key);
  return 0;
}
