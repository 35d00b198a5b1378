// Reading one uploaded image (or other small file) from a multipart form:
// the part "file" whole, up to a cap, and the form's short text values.
// A file over the cap is refused, never cut and passed on.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"
#include "net/http.h"

namespace vellumar::engine {

inline constexpr int64_t kMaxImageUpload = 33554432;  // 32 MiB

struct uploadedForm {
  bool hasFile = false;
  std::string fileName;  // as the client sent it (folders included)
  std::string bytes;
  std::map<std::string, std::string> values;  // first value of each other part
};

// The form of r: parse failures carry the reader's text; a file part over
// kMaxImageUpload fails with "uploaded file is larger than 32 MiB".
base::Result<uploadedForm> readUploadForm(net::Request& r);

struct imageUpload {
  std::string name;  // last path element; "upload.png" when none
  std::string bytes;
};

// The part "file" of r: "file field is required" without one, "uploaded
// file is empty" for no bytes, else the reader's text.
base::Result<imageUpload> readImageUploadField(net::Request& r);

}  // namespace vellumar::engine
