/*
 * Reads a multipart form with one file part and short text values, either into memory or into a
 * temporary file. Both readers cap the body first, then take the parts in order until none is
 * left. The two readImageUploadField functions sit on top: they insist on a file that is not empty
 * and cut its name to the last path element. On the disk route uploadedFileForm owns the temporary
 * file and removes it when destroyed, unless keepAs has moved it away.
 */
#include "engine/apps/image_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/file.h"
#include "base/strings.h"
#include "net/multipart.h"

namespace vellumar::engine {

// Wrapped around failures to create, write or close the temporary file, so a caller can tell them
// from a faulty or oversized form with base::Is.
const base::Error errUploadSpool = base::Error::Sentinel("the upload could not be kept");

namespace {

// Room for the form's other parts and the delimiters around the file.
constexpr int64_t kFormSlack = 1048576;
constexpr size_t kValueMax = 4096;
// Bounds the memory a file takes on its way to disk, and sets how often the request is checked for
// having been given up.
constexpr size_t kCopyBlock = 256 * 1024;

// The last path element of the name the client sent; "upload.png" when
// that is nothing.
std::string uploadBaseName(std::string_view name) {
  // Cuts at either kind of slash: "C:\pics\a.png" gives "a.png", and "pics/" leaves nothing and so
  // gives "upload.png".
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name.empty() || name == ".") return "upload.png";
  return std::string(name);
}

base::Error spoolErr(const base::Error& e) { return base::Error::Wrap(e.message(), errUploadSpool); }

base::Error tooLargeUpload() { return base::Error::New("uploaded file is larger than 32 MiB"); }

// Writes all of data to fd.
base::Error writeAllTo(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
  // A call interrupted by a signal took nothing and is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

uploadedFileForm::uploadedFileForm(uploadedFileForm&& o) noexcept
    : hasFile(o.hasFile),
      fileName(std::move(o.fileName)),
      path(std::move(o.path)),
      size(o.size),
      values(std::move(o.values)) {
  // A moved-from string may keep its text. Without the clear, the source's destructor could delete
  // the file that now belongs to this object.
  o.path.clear();
}

// An empty path means that no file is owned: none was received, it was moved to another form, or
// keepAs has placed it.
uploadedFileForm::~uploadedFileForm() {
  if (!path.empty()) (void)base::RemoveFile(path);
}

base::Error uploadedFileForm::keepAs(const std::string& dst) {
  if (path.empty()) return base::Error::New("no uploaded file to keep");
  // On failure path stays set, so the temporary file is still removed with the form. Only a
  // successful move gives up ownership.
  if (int err = base::MoveReplace(path, dst)) return base::OsError("rename", dst, err);
  path.clear();
  return {};
}

base::Result<uploadedFileForm> readUploadFormToFile(net::Request& r, const std::string& dir) {
  // Must come before the first read. The cap exceeds the file limit by the slack, and running into
  // it gives the same message as a file that is too large.
  r.LimitBody(kMaxImageUpload + kFormSlack);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return boundary.error();
  net::MultipartReader mr(r, *boundary);
  uploadedFileForm form;
  auto readErr = [](const base::Error& e) { return base::Is(e, net::ErrBodyTooLarge) ? tooLargeUpload() : e; };
  std::unique_ptr<char[]> buf;
  for (;;) {
    net::MultipartPart part;
    auto more = mr.NextPart(part);
    if (!more.ok()) return readErr(more.error());
    if (!*more) break;
    // Only the first part named "file" is the upload; a later one falls through and is read as a
    // text value under kValueMax.
    if (part.FormName == "file" && !form.hasFile) {
      form.hasFile = true;
      form.fileName = part.FileName;
      if (auto err = base::MkdirAll(dir, 0700)) return spoolErr(err);
      std::string tmpl = base::JoinPath(dir, ".upload-XXXXXX");
      // mkostemp writes the chosen name into tmpl itself, so the path may be copied from it only
      // after the call. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
      int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return spoolErr(base::OsError("create", tmpl, errno));
      form.path = tmpl;  // removed with the form from here on
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
      base::Error err;
      for (;;) {
        // A request the engine gave up on ends here, its file with it.
        if (r.Ctx.Done()) {
          err = base::Wrapf("upload interrupted: {}", r.Ctx.Err());
          break;
        }
        auto n = mr.Read(buf.get(), kCopyBlock);
        if (!n.ok()) {
          err = readErr(n.error());
          break;
        }
        if (*n == 0) break;
        // One byte past the cap tells a file that is too large.
        if (form.size + static_cast<int64_t>(*n) > kMaxImageUpload) {
          err = tooLargeUpload();
          break;
        }
        if ((err = writeAllTo(fd, std::string_view(buf.get(), *n), form.path))) {
          err = spoolErr(err);
          break;
        }
        // Counted after the write, so size is the number of bytes that reached the file.
        form.size += static_cast<int64_t>(*n);
      }
      // Each way out of the copy loop passes here, so the descriptor is closed on errors too.
      // close can report a late write failure, but an earlier error takes precedence.
      if (::close(fd) != 0 && !err) err = spoolErr(base::OsError("close", form.path, errno));
      if (err) return err;
      continue;
    }
    std::string value;
    if (auto err = mr.ReadPart(value, kValueMax)) return readErr(err);
    // A part without a name is read to its end and dropped.
    if (!part.FormName.empty()) form.values.emplace(part.FormName, std::move(value));
  }
  return form;
}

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
  imageUpload out{uploadBaseName(form->fileName), std::move(form->bytes)};
  // Tested on out, because the form's bytes have been moved there.
  if (out.bytes.empty()) return base::Error::New("uploaded file is empty");
  return out;
}

// The result owns the temporary file: a caller that wants it must call keepAs before the result is
// destroyed. The error returns below remove it with the form.
base::Result<imageFileUpload> readImageUploadFieldToFile(net::Request& r, const std::string& dir) {
  auto form = readUploadFormToFile(r, dir);
  if (!form.ok()) return form.error();
  if (!form->hasFile) return base::Error::New("file field is required");
  if (form->size == 0) return base::Error::New("uploaded file is empty");
  // Taken before the form is moved, since fileName moves with it.
  std::string name = uploadBaseName(form->fileName);
  return imageFileUpload{std::move(name), std::move(*form)};
}

}  // namespace vellumar::engine
