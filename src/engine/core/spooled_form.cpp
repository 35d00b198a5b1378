/*
 * Reads a multipart body part by part: parts of the chosen fields go to new files in a folder and
 * are hashed on the way, the others become strings in a map. A non-empty path marks a file the
 * form still owns, and removal, claiming and moving all work through that mark. readSpooledForm
 * therefore lists a file before copyPart opens it, so its failure path and the form's destructor
 * can both find a half-written one. moveSpooled gives up ownership only after the rename, and
 * removeSpoolLeftovers finds by name prefix what no destructor got to remove.
 */
#include "engine/core/spooled_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/multipart.h"

namespace vellumar::engine {

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
constexpr size_t kValueMax = 1048576;

// Clearing each path makes a second call do nothing, so a failed read followed by the form's
// destructor removes a file once.
void removeSpooled(std::vector<spooledFile>& files) {
  for (auto& f : files)
    if (!f.path.empty()) {
      (void)base::RemoveFile(f.path);
      f.path.clear();
    }
}

// 12 random bytes become 24 hex digits after the prefix, which lets uploads share one folder
// without agreeing on names.
base::Result<std::string> newSpoolPath(const std::string& dir) {
  auto bytes = crypto::RandomBytes(12);
  if (!bytes.ok()) return bytes.error();
  return base::JoinPath(dir, std::string(kSpoolPrefix) + base::HexEncode(*bytes));
}

// Streams the current part into f.path, hashing it; one byte past max
// tells a part that is too large.
spoolFailure copyPart(net::MultipartReader& mr, spooledFile& f, int64_t max, const std::string& tooLarge,
                      const base::Context& ctx) {
  int fd = base::OpenFile(f.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {500, base::OsError("open", f.path, errno).message()};
  crypto::Hasher sha(crypto::Hash::SHA256);
  std::string buf(kCopyChunk, '\0');
  // Only for use once fd is open. The caller builds the message first, so errno is read before
  // close can change it; the partial file stays for readSpooledForm to remove.
  auto fail = [&](int status, std::string message) {
    ::close(fd);
    return spoolFailure{status, std::move(message)};
  };
  for (;;) {
    // A request the engine gave up on (its stop, the client gone) ends here
    // rather than at the end of a body that may still be dribbling in.
    if (ctx.Done()) return fail(400, base::Wrapf("upload interrupted: {}", ctx.Err()).message());
    auto n = mr.Read(buf.data(), buf.size());
    if (!n.ok()) return fail(400, n.error().message());
    if (*n == 0) break;
    // Checked before the chunk is written. With max 300000, a first chunk of 262144 passes and a
    // second of 37857 makes 300001 and is refused; exactly 300000 is accepted.
    if (f.size + int64_t(*n) > max) return fail(400, tooLarge);
    size_t off = 0;
    // write may take only part of the chunk, so off advances until all of it is down.
    while (off < *n) {
      ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return fail(500, base::OsError("write", f.path, errno).message());
      off += size_t(wrote);
    }
    sha.Update(std::string_view(buf.data(), *n));
    f.size += int64_t(*n);
  }
  // A delayed write error can surface only here, so the hash is set after close succeeds.
  if (::close(fd) != 0) return {500, base::OsError("close", f.path, errno).message()};
  f.sha256 = base::HexEncode(sha.Final());
  return {};
}

}  // namespace

spooledForm::~spooledForm() { removeSpooled(files); }

// The source's list is emptied so that its destructor cannot remove files this form now owns.
spooledForm::spooledForm(spooledForm&& o) noexcept : values(std::move(o.values)), files(std::move(o.files)) {
  o.files.clear();
}

std::string spooledForm::value(const net::Request& r, const std::string& key) const {
  if (auto it = values.find(key); it != values.end()) return it->second;
  return r.QueryValue(key);
}

spoolFailure readSpooledForm(net::Request& r, const spoolOptions& opt, spooledForm& out) {
  r.LimitBody(opt.bodyCap);
  auto boundary = net::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary.ok()) return {400, boundary.error().message()};
  net::MultipartReader mr(r, *boundary);
  bool haveDir = false;
  auto fail = [&](spoolFailure f) {
    removeSpooled(out.files);
    out.files.clear();
    return f;
  };
  for (;;) {
    net::MultipartPart part;
    auto more = mr.NextPart(part);
    if (!more.ok()) return fail({400, more.error().message()});
    if (!*more) break;
    bool isFile = opt.fileFields.contains(part.FormName);
    if (isFile && opt.firstFileOnly && !out.files.empty()) continue;  // skipped by the next NextPart
    if (!isFile) {
      std::string value;
      if (auto err = mr.ReadPart(value, kValueMax))
        return fail({base::Is(err, net::ErrFormTooLarge) ? 413 : 400, err.message()});
      // emplace keeps the first value: a=1 followed by a=2 leaves 1. Unnamed parts are read but
      // dropped.
      if (!part.FormName.empty()) out.values.emplace(part.FormName, std::move(value));
      continue;
    }
    if (!haveDir) {
      if (auto err = base::MkdirAll(opt.dir, 0700)) return fail({500, err.message()});
      haveDir = true;
    }
    auto path = newSpoolPath(opt.dir);
    if (!path.ok()) return fail({500, path.error().message()});
    spooledFile f;
    f.field = part.FormName;
    f.fileName = part.FileName;
    f.contentType = part.Header.Get("Content-Type");
    f.path = *path;
    out.files.push_back(std::move(f));
    if (auto failed = copyPart(mr, out.files.back(), opt.fileMax, opt.tooLarge, r.Ctx);
        failed.status) return fail(failed);
  }
  return {};
}

base::Error moveSpooled(spooledFile& f, const std::string& dest, spooledForm& form) {
  // On failure the path stays set, so the form still removes the spooled file.
  if (int err = base::MoveReplace(f.path, dest)) return base::OsError("rename", dest, err);
  (void)base::ChmodPath(dest, 0600);
  form.claim(f);
  return {};
}

void removeSpoolLeftovers(const std::string& dir, std::string_view prefix,
                          const std::function<bool(std::string_view name)>& keep) {
  auto entries = base::ListDir(dir);
  if (!entries.ok()) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (name.size() > prefix.size() && base::HasPrefix(name, prefix) && !(keep && keep(name))) names.emplace_back(name);
  }
  for (const auto& name : names) {
    std::string path = base::JoinPath(dir, name);
    struct stat st{};
    // Only files of ours: never a folder or a link someone put there.
    if (base::LstatPath(path, st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (base::RemoveFile(path) == 0) base::Logf("uploads: removed {} left by an interrupted upload", path);
    else base::Logf("uploads: cannot remove {}: {}", path, base::ErrnoText(errno));
  }
}

std::string uploadBaseName(std::string_view name) {
  // Cuts after the last separator of either kind: "a\b/c.png" gives "c.png", and "dir/" gives an
  // empty name.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  return std::string(name);
}

}  // namespace vellumar::engine
