/*
 * Answers HTTP requests from a tree of files, on disk or in memory. FileServer turns the request
 * path into a tree name, and ServeFile checks it, settles redirects and folders, weighs the
 * conditional and range headers, then streams the bytes through a FileReader. The disk tree opens
 * names beneath a root descriptor that it keeps and shares between requests under a mutex. The
 * in-memory tree derives its folders from the keys of an ordered map. Status and headers must be
 * settled before WriteHeader, and the body follows it.
 */
#include "net/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "base/win/wide.h"
#else
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"

namespace vellumar::net {

namespace {

// Owns the descriptor it is given: whoever constructs it must not close that descriptor
// afterwards.
class FdReader : public FileReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    for (;;) {
      // pread takes its own offset and leaves the file position alone, so a call does not depend
      // on earlier ones. It may return fewer than n bytes, and callers advance by the count they
      // get.
      ssize_t r = ::pread(fd_, buf, n, off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errorf("read: {}", base::ErrnoText(errno));
      return static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
};

class MemReader : public FileReader {
 public:
  explicit MemReader(std::string_view d) : d_(d) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    // With 10 bytes held, offset 8 and n 5, the copy is min(5, 2) = 2 bytes.
    if (off < 0 || static_cast<size_t>(off) >= d_.size()) return size_t{0};
    size_t k = std::min(n, d_.size() - static_cast<size_t>(off));
    std::memcpy(buf, d_.data() + off, k);
    return k;
  }

 private:
  // A view into the tree's data, so the tree, or the data behind it, must outlive the reader.
  std::string_view d_;
};

class DirFSImpl : public FileSystem {
 public:
  // Trailing slashes are dropped, so "/srv/www//" becomes "/srv/www", while a lone "/" stays as it
  // is.
  explicit DirFSImpl(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  Info Stat(std::string_view name) const override {
    Info info;
    // On Linux this descriptor serves for fstat alone, so a file that may not be read still shows
    // as existing here, while StatOpen fails on it.
    int fd = openInside(name, kStatOnly);
    if (fd >= 0) {
      fillInfo(fd, info);
      ::close(fd);
    }
    return info;
  }

  base::Result<std::unique_ptr<FileReader>> Open(std::string_view name) const override {
    Info info;
    return StatOpen(name, info);
  }

  base::Result<std::unique_ptr<FileReader>> StatOpen(std::string_view name, Info& info) const override {
    // ServeFile passes the same info twice, so what the first lookup left must not survive a
    // failed second one.
    info = Info{};
    // Non-blocking: a named pipe must not hold the request (it is no file
    // to serve anyway).
    int fd = openInside(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return base::Error::New("file does not exist");
    fillInfo(fd, info);
    // For a folder the call fails but info stays filled in; ServeFile relies on that to go on to
    // the folder's index.html.
    if (!info.exists || info.dir) {
      ::close(fd);
      return base::Error::New("not a file");
    }
    // From here the reader closes fd; the error paths above close it themselves or never had one.
    return std::unique_ptr<FileReader>(new FdReader(fd));
  }

 private:
  // A folder or a regular file; anything else does not exist here.
  static void fillInfo(int fd, Info& info) {
#ifdef _WIN32
    info.exists = base::win::DescribeFd(fd, info.dir, info.size, info.mtime);
#else
    struct stat st{};
    // Returning early leaves exists false, which is how pipes, sockets and devices come to look
    // like missing files.
    if (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return;
    info.exists = true;
    info.dir = S_ISDIR(st.st_mode);
    info.size = st.st_size;
    info.mtime = st.st_mtime;
#endif
  }

  // Opens name inside the root; -1 when it is invalid, missing or outside.
  // The kernel walks the name beneath the folder in one call; a name it
  // will not walk that way (an absolute symbolic link, an older kernel)
  // takes the path check below instead.
#ifdef _WIN32
  static constexpr int kStatOnly = O_RDONLY;
  // The flags are ignored here, so Stat and StatOpen open a name in the same way.
  int openInside(std::string_view name, int) const {
    if (!ValidFileName(name)) return -1;
    return base::win::OpenBeneath(root_, name);
  }
#else
  static constexpr int kStatOnly = O_PATH;
  int openInside(std::string_view name, int flags) const {
    if (!ValidFileName(name)) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // openat2 answers an empty path with ENOENT, so the root itself is asked for as ".".
    std::string rel = name.empty() ? std::string(".") : std::string(name);
    int fd = -1, err = ENOENT;
    // The first pass uses the kept root descriptor; the second, reached only after ENOENT, reopens
    // the root by its path.
    for (bool fresh : {false, true}) {
      auto dir = rootDir(fresh);
      if (!dir) return -1;
      fd = static_cast<int>(::syscall(SYS_openat2, dir->fd, rel.c_str(), &how, sizeof how));
      err = errno;
      // Nothing there: the folder may have been made anew since it was
      // opened, so look once more in what now stands at its path.
      if (fd >= 0 || err != ENOENT || fresh) break;
    }
    // These four errors mean that the kernel refused or could not do the confined walk, not that
    // the name is missing. EXDEV covers an absolute link even when it points back inside the root,
    // and EAGAIN a rename racing with the walk. Other errors are final, and fd is then -1.
    if (fd >= 0 || (err != EXDEV && err != ENOSYS && err != EPERM && err != EAGAIN)) return fd;
    auto path = resolve(name);
    if (path.empty()) return -1;
    return base::OpenFile(path, flags | O_CLOEXEC);
  }
#endif

  // Shared ownership of the root descriptor: when another thread replaces dir_, a lookup still
  // using the old one keeps it open until its own pointer goes.
  struct Dir {
    explicit Dir(int f) : fd(f) {}
    ~Dir() { ::close(fd); }
    int fd;
  };
  // The root folder, opened once and kept (fresh: opened again now).
  std::shared_ptr<const Dir> rootDir(bool fresh) const {
    std::lock_guard lock(mu_);
    if (!dir_ || fresh) {
      int fd = base::OpenFile(root_, O_PATH | O_DIRECTORY | O_CLOEXEC);
      // A failed reopen keeps the former descriptor. If there never was one the result is null,
      // the lookup fails, and the next call tries again.
      if (fd < 0) return dir_;
      dir_ = std::make_shared<const Dir>(fd);
    }
    return dir_;
  }

  // The real path of name, or "" when it is invalid, missing or outside
  // the root (a symbolic link leading out counts as outside).
  std::string resolve(std::string_view name) const {
    if (!ValidFileName(name)) return {};
    // Takes and releases mu_ inside; the mutex is not recursive, so neither this nor rootDir may
    // be called with it held.
    std::string rootReal = rootReal_();
    if (rootReal.empty()) return {};
    std::string joined = base::JoinPath(root_, name);
    auto real = base::RealPath(joined);
    if (!real.ok()) return {};
    std::string_view r(*real), base(rootReal);
    // The empty name stands for the root and must resolve to exactly that path.
    if (name.empty()) return r == base ? *real : std::string();
    if (r == base) return *real;
    // The separator check keeps a sibling out: for the root "/srv/www", the path "/srv/www-old/a"
    // shares the prefix but has "-" where "/" must be. The root "/" already ends in its separator
    // and is excepted.
    if (r.size() > base.size() && r.substr(0, base.size()) == base && (base == "/" || r[base.size()] == '/'))
      return *real;
    return {};
  }

  // The root's real path, resolved once it exists (the folder is fixed for
  // the tree's life; its files are read afresh on every request).
  std::string rootReal_() const {
    std::lock_guard lock(mu_);
    // Failure is not stored, so a root that appears later is found by a later call.
    if (rootCache_.empty()) {
      if (auto real = base::RealPath(root_); real.ok()) rootCache_ = *real;
    }
    return rootCache_;
  }

  std::string root_;
  mutable std::mutex mu_;
  mutable std::string rootCache_;
  mutable std::shared_ptr<const Dir> dir_;  // guarded by mu_
};

// Map must be ordered by key, since folders are found by a prefix search, and its values must have
// size() and convert to a string_view. Folders have no entries of their own. Files are not changed
// after construction, so lookups take no lock.
template <class Map>
class MemFSImpl : public FileSystem {
 public:
  explicit MemFSImpl(Map files) : files_(std::move(files)) {}

  Info Stat(std::string_view name) const override {
    Info info;
    if (!ValidFileName(name)) return info;
    if (name.empty()) {
      // The root exists even when the map is empty.
      info.exists = info.dir = true;
      return info;
    }
    if (auto it = files_.find(std::string(name)); it != files_.end()) {
      info.exists = true;
      // mtime stays 0, which makes ServeFile skip the date conditionals and send no Last-Modified.
      info.size = static_cast<int64_t>(it->second.size());
      return info;
    }
    // The slash stops partial names from matching. For "asset" the search starts at "asset/" and
    // may land on "assets/a.js", which lacks that prefix, so "asset" does not exist; "assets"
    // does.
    std::string prefix = std::string(name) + "/";
    auto it = files_.lower_bound(prefix);
    if (it != files_.end() && base::HasPrefix(it->first, prefix)) info.exists = info.dir = true;
    return info;
  }

  base::Result<std::unique_ptr<FileReader>> Open(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (!ValidFileName(name) || it == files_.end()) return base::Error::New("file does not exist");
    return std::unique_ptr<FileReader>(new MemReader(it->second));
  }

 private:
  Map files_;
};

// Formats Unix seconds in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  tm g{};
  gmtime_r(&tt, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// IMF-fixdate only (what browsers send back); -1 when unreadable.
int64_t parseHTTPTime(std::string_view s) {
  tm t{};
  std::string str(base::TrimSpace(s));
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  // Text left over after "GMT" makes the date unreadable too, not just a failed match.
  if (!end || *end) return -1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&t));
}

struct ByteRange {
  int64_t start = 0, length = 0;
};

// Parses a single "bytes=" range. 0: no usable Range (serve whole), 1: one
// range, -1: unsatisfiable or malformed (416).
int parseRange(std::string_view h, int64_t size, ByteRange& out) {
  h = base::TrimSpace(h);
  if (!base::HasPrefix(h, "bytes=")) return -1;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return 0;  // several ranges: send the whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view a = base::TrimSpace(h.substr(0, dash)), b = base::TrimSpace(h.substr(dash + 1));
  auto num = [](std::string_view s, int64_t& v) {
    auto r = base::ParseInt(s, 0, 999'999'999'999'999'999);  // at most 18 digits
    if (!r.ok()) return false;
    v = *r;
    return true;
  };
  int64_t x = 0, y = 0;
  // A suffix range counts from the end: with size 17, "bytes=-2" gives start 15 and length 2. A
  // suffix longer than the file yields the whole file, and one on an empty file is unsatisfiable.
  if (a.empty()) {
    if (!num(b, y) || y == 0) return -1;
    if (size == 0) return -1;
    if (y > size) y = size;
    out = {size - y, y};
    return 1;
  }
  // The start must lie inside the file, so an empty file satisfies no range.
  if (!num(a, x) || x >= size) return -1;
  if (b.empty()) {
    out = {x, size - x};
    return 1;
  }
  if (!num(b, y) || y < x) return -1;
  // An end past the file is cut back: with size 17, "bytes=10-999" becomes 10 to 16, and as both
  // ends are included the length is 7.
  if (y >= size) y = size - 1;
  out = {x, y - x + 1};
  return 1;
}

}  // namespace

// The in-memory trees use this two-step form. DirFSImpl overrides it so that info and reader come
// from the same open descriptor and cannot describe different files.
base::Result<std::unique_ptr<FileReader>> FileSystem::StatOpen(std::string_view name, Info& info) const {
  info = Stat(name);
  if (!info.exists || info.dir) return base::Error::New("not a file");
  return Open(name);
}

bool ValidFileName(std::string_view name) {
  if (name.empty()) return true;
  // A trailing slash is refused even for an existing folder, which is why FileServer strips one
  // first.
  if (name.front() == '/' || name.back() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment comes from a doubled slash, as in "a//b".
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::shared_ptr<FileSystem> DirFS(std::string root) { return std::make_shared<DirFSImpl>(std::move(root)); }

std::shared_ptr<FileSystem> MemFS(std::map<std::string, std::string_view> files) {
  return std::make_shared<MemFSImpl<std::map<std::string, std::string_view>>>(std::move(files));
}

std::shared_ptr<FileSystem> OwnedMemFS(std::map<std::string, std::string> files) {
  return std::make_shared<MemFSImpl<std::map<std::string, std::string>>>(std::move(files));
}

std::string ContentTypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = base::ToLower(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},                 {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},     {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},             {".mp4", "video/mp4"},
      {".webm", "video/webm"},                 {".webmanifest", "application/manifest+json"},
      {".plist", "application/xml"},           {".mobileconfig", "application/x-apple-aspen-config"},
      {".ipa", "application/octet-stream"},    {".cer", "application/pkix-cert"},
      {".crt", "application/x-x509-ca-cert"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string() : it->second;
}

void ServeFile(ResponseWriter& w, Request& r, const FileSystem& fs, std::string_view name) {
  if (!ValidFileName(name)) {
    Error(w, "400 Bad Request", 400);
    return;
  }
  // ".../index.html" is the folder's address.
  if (r.Path == "/index.html" || base::HasSuffix(r.Path, "/index.html")) {
    // A relative target: "./" seen from "/docs/index.html" is "/docs/", whatever folder the
    // request named.
    std::string target = "./";
    if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
    Redirect(w, r, target, 301);
    return;
  }
  FileSystem::Info info;
  // The reader is not checked yet, because for a folder it holds an error while info says what was
  // found.
  auto reader = fs.StatOpen(name, info);
  std::string file(name);
  if (info.exists && info.dir) {
    // Without the final slash a browser would resolve the index page's relative links against the
    // parent folder. The test needs r.Path, since FileServer has already cut the slash from name.
    if (!r.Path.empty() && r.Path.back() != '/') {
      std::string target = r.Path.substr(r.Path.rfind('/') + 1) + "/";
      if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
      Redirect(w, r, target, 301);
      return;
    }
    file = file.empty() ? "index.html" : file + "/index.html";
    // Replaces both info and reader, so everything below describes the index file. If that is
    // missing or itself a folder, the answer is 404.
    reader = fs.StatOpen(file, info);
  }
  if (!info.exists || info.dir || !reader.ok()) {
    NotFound(w, r);
    return;
  }

  // Conditionals on the modification time (a tree without times has none).
  if (info.mtime > 0) {
    auto ius = r.Header.Get("If-Unmodified-Since");
    if (!ius.empty()) {
      int64_t t = parseHTTPTime(ius);
      if (t >= 0 && info.mtime > t) {
        w.WriteHeader(412);
        return;
      }
    }
    auto ims = r.Header.Get("If-Modified-Since");
    // If-None-Match takes precedence over the date, so its presence turns this check off.
    if (!ims.empty() && r.Header.Get("If-None-Match").empty() && (r.Method == "GET" || r.Method == "HEAD")) {
      int64_t t = parseHTTPTime(ims);
      // Both sides are whole seconds, so a client sending back the Last-Modified it received
      // compares equal and gets 304.
      if (t >= 0 && info.mtime <= t) {
        w.Header().Del("Content-Type");
        w.Header().Del("Content-Length");
        w.Header().Set("Last-Modified", httpTime(info.mtime));
        w.WriteHeader(304);
        return;
      }
    }
    w.Header().Set("Last-Modified", httpTime(info.mtime));
  }

  // Uses file rather than name, so a folder gets the type of its index.html.
  std::string ctype = ContentTypeByExtension(file);
  if (ctype.empty()) {
    char head[512];
    auto n = (*reader)->ReadAt(head, sizeof head, 0);
    std::string_view s(head, n.ok() ? *n : 0);
    bool text = base::ValidUTF8(s);
    for (unsigned char c : s)
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') text = false;
    ctype = text ? "text/plain; charset=utf-8" : "application/octet-stream";
  }
  // A type already set on the reply before this call wins.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", ctype);
  w.Header().Set("Accept-Ranges", "bytes");

  int64_t start = 0, length = info.size;
  int status = 200;
  auto rh = r.Header.Get("Range");
  if (!rh.empty() && (r.Method == "GET" || r.Method == "HEAD")) {
    bool useRange = true;
    auto ifRange = r.Header.Get("If-Range");
    if (!ifRange.empty()) {
      int64_t t = parseHTTPTime(ifRange);
      // An entity tag here does not parse as a date, giving -1, so the range is dropped and the
      // whole file is sent with 200. The same happens for a tree without times.
      useRange = t >= 0 && info.mtime > 0 && info.mtime <= t;
    }
    if (useRange) {
      ByteRange br;
      int pr = parseRange(rh, info.size, br);
      if (pr < 0) {
        w.Header().Set("Content-Range", fmt::format("bytes */{}", info.size));
        Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      if (pr == 1) {
        start = br.start;
        length = br.length;
        status = 206;
        // The last position is inclusive: start 12 and length 5 of 17 read "bytes 12-16/17".
        w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, info.size));
      }
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.Method == "HEAD") return;
  // A 17-byte reply gets a 17-byte buffer, a large one 64 KiB, and an empty one 1 byte that goes
  // unused.
  const size_t bufSize = static_cast<size_t>(std::clamp<int64_t>(length, 1, 64 * 1024));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  int64_t off = start, left = length;
  while (left > 0) {
    // Capped by what is left, so a file that grows meanwhile cannot push the body past the
    // announced Content-Length.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize)));
    auto n = (*reader)->ReadAt(buf.get(), want, off);
    if (!n.ok() || *n == 0) break;  // the file shrank: the short reply closes the connection
    if (w.Write(std::string_view(buf.get(), *n))) break;
    off += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
}

// The handler shares ownership of the tree and so keeps it alive. One slash is cut at either end:
// "/assets/" becomes "assets" and "/" becomes the root, while "/a//" leaves "a/", which ServeFile
// answers with 400.
Handler FileServer(std::shared_ptr<FileSystem> fs) {
  return [fs](ResponseWriter& w, Request& r) {
    std::string_view name = r.Path;
    if (!name.empty() && name[0] == '/') name.remove_prefix(1);
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    ServeFile(w, r, *fs, name);
  };
}

}  // namespace vellumar::net
