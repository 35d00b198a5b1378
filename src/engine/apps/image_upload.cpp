#include "engine/apps/image_upload.h"

#include "net/multipart.h"

namespace vellumar::engine {

namespace {

// Room for the form's other parts and the delimiters around the file.
constexpr int64_t kFormSlack = 1048576;
constexpr size_t kValueMax = 4096;

}  // namespace

base::Result<uploadedForm> readUploadForm(net::Request& r) {
  r.LimitBody(kMaxImageUpload + kFormSlack);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return boundary.error();
  net::MultipartReader mr(r, *boundary);
  uploadedForm form;
  auto tooLarge = [] { return base::Error::New("uploaded file is larger than 32 MiB"); };
  for (;;) {
    net::MultipartPart part;
    auto more = mr.NextPart(part);
    if (!more.ok()) return base::Is(more.error(), net::ErrBodyTooLarge) ? tooLarge() : more.error();
    if (!*more) break;
    if (part.FormName == "file" && !form.hasFile) {
      form.hasFile = true;
      form.fileName = part.FileName;
      // One byte past the cap tells a file that is too large.
      if (auto err = mr.ReadPart(form.bytes, kMaxImageUpload + 1))
        return base::Is(err, net::ErrBodyTooLarge) ? tooLarge() : err;
      if (static_cast<int64_t>(form.bytes.size()) > kMaxImageUpload) return tooLarge();
      continue;
    }
    std::string value;
    if (auto err = mr.ReadPart(value, kValueMax)) return base::Is(err, net::ErrBodyTooLarge) ? tooLarge() : err;
    if (!part.FormName.empty()) form.values.emplace(part.FormName, std::move(value));
  }
  return form;
}

base::Result<imageUpload> readImageUploadField(net::Request& r) {
  auto form = readUploadForm(r);
  if (!form.ok()) return form.error();
  if (!form->hasFile) return base::Error::New("file field is required");
  std::string_view name = form->fileName;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  imageUpload out{std::string(name), std::move(form->bytes)};
  if (out.name.empty() || out.name == ".") out.name = "upload.png";
  if (out.bytes.empty()) return base::Error::New("uploaded file is empty");
  return out;
}

}  // namespace vellumar::engine
