// The one image part of an upload form, for the handlers that take a single
// image (a purchase's App Review screenshot, App Review attachments).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "net/http.h"

namespace vellumar::engine {

// The largest image part taken, in bytes (32 MiB).
inline constexpr int64_t kMaxImageUpload = 33554432;

struct imageUpload {
  std::string fileName;  // last path element of the sent name; "upload.png" when none
  std::string bytes;     // never empty
};

// Reads the multipart form's part "file". Errors: the form's own parse or
// read errors, "file field is required", "uploaded file is empty", and a
// part over kMaxImageUpload, which is refused whole rather than cut short.
// Neither the content nor the name's extension is checked.
base::Result<imageUpload> readImageUploadField(net::Request& r);

}  // namespace vellumar::engine
