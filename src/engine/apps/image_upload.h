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

// A form like uploadedForm whose file part went straight to a new file in
// a folder instead of memory. The file is removed with the form unless
// keepAs moved it into place. Move-only.
struct uploadedFileForm {
  bool hasFile = false;
  std::string fileName;  // as the client sent it (folders included)
  std::string path;      // the file part's bytes; empty without a file part
  int64_t size = 0;
  std::map<std::string, std::string> values;

  uploadedFileForm() = default;
  uploadedFileForm(uploadedFileForm&& o) noexcept;
  uploadedFileForm& operator=(uploadedFileForm&&) = delete;
  uploadedFileForm(const uploadedFileForm&) = delete;
  ~uploadedFileForm();
  // Renames the file to dst (same folder tree); the form then owns nothing.
  base::Error keepAs(const std::string& dst);
};

// readUploadForm with the file part written, as it arrives, to a fresh
// hidden file in dir (made when missing): the same texts and caps.
base::Result<uploadedFileForm> readUploadFormToFile(net::Request& r, const std::string& dir);

struct imageUpload {
  std::string name;  // last path element; "upload.png" when none
  std::string bytes;
};

// The part "file" of r: "file field is required" without one, "uploaded
// file is empty" for no bytes, else the reader's text.
base::Result<imageUpload> readImageUploadField(net::Request& r);

// Wraps a failure of readUploadFormToFile to keep the file on this side
// (the folder, the spool file, the disk), as opposed to a bad form.
extern const base::Error errUploadSpool;

struct imageFileUpload {
  std::string name;       // as in imageUpload
  uploadedFileForm form;  // form.path and form.size hold the bytes
};

// readImageUploadField with the bytes spooled, as they arrive, into a fresh
// hidden file in dir: a held upload costs disk, not memory. The file goes
// with the result unless form.keepAs moved it.
base::Result<imageFileUpload> readImageUploadFieldToFile(net::Request& r, const std::string& dir);

}  // namespace vellumar::engine
