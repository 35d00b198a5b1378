/*
 * Takes one upload out of a multipart body in a single pass. The body limit is set before the
 * reader sees any byte; the first part named "file" is kept and later ones of that name are passed
 * over. The loop still runs to the end of the form, so a broken later part fails the request even
 * when the file was read.
 */
#include "engine/commerce/image_upload.h"

#include <optional>

#include "base/strings.h"
#include "net/multipart.h"

namespace vellumar::engine {

namespace {

// Room for the form's other parts and headers next to the largest image.
constexpr int64_t kFormSlack = 1 << 20;

std::string uploadFileName(std::string_view sent) {
  size_t cut = sent.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  if (last.empty() || last == ".") return "upload.png";
  return std::string(last);
}

}  // namespace

base::Result<imageUpload> readImageUploadField(net::Request& r) {
  r.LimitBody(kMaxImageUpload + kFormSlack);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return boundary.error();
  net::MultipartReader reader(r, *boundary);
  std::optional<imageUpload> file;
  for (;;) {
    net::MultipartPart part;
    auto more = reader.NextPart(part);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (part.FormName != "file" || file) continue;  // the rest of a part is skipped by NextPart
    imageUpload up;
    up.fileName = uploadFileName(part.FileName);
    // One byte above the limit is allowed here so that the size check can tell 33554433 from
    // 33554432, which passes.
    if (auto err = reader.ReadPart(up.bytes, static_cast<size_t>(kMaxImageUpload) + 1)) return err;
    if (static_cast<int64_t>(up.bytes.size()) > kMaxImageUpload)
      return base::Error::New("uploaded file is larger than 32 MiB");
    file = std::move(up);
  }
  if (!file) return base::Error::New("file field is required");
  if (file->bytes.empty()) return base::Error::New("uploaded file is empty");
  return std::move(*file);
}

}  // namespace vellumar::engine
