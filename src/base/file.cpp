/*
 * Wraps the operating system's file calls and builds whole-file and whole-tree operations on them.
 * Thin path calls hand back 0 or an errno value, predicates hand back a bool, and the larger
 * operations return an Error or Result whose text usually comes from OsError. An atomic write runs
 * through the temporary file, writeAll, fsync, MoveReplace and SyncDir in that order, and the
 * order is what protects the old content. Since errno is shared by all these calls, it is read or
 * saved before the next call, such as a cleaning-up close, can change it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <dirent.h>
#include <pwd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/env.h"

namespace vellumar::base {

std::string ErrnoText(int err) {
#ifdef _WIN32
  // The C runtime knows no text for the POSIX codes the socket seam sets;
  // these are glibc's.
  switch (err) {
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case ETIMEDOUT: return "connection timed out";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ENOTCONN: return "transport endpoint is not connected";
    case EWOULDBLOCK: return "resource temporarily unavailable";
    case EINPROGRESS: return "operation now in progress";
    case ENOBUFS: return "no buffer space available";
    case ENOTSOCK: return "socket operation on non-socket";
    case ECANCELED: return "operation canceled";
    default: break;
  }
#endif
  // Lower-case like the rest of the system's messages ("permission denied"),
  // but acronyms such as "I/O" keep their case.
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Only ENOENT wraps ErrNotExist, so a caller can tell a missing path from other failures without
// reading the text. ENOTDIR, for instance, gives a plain error.
Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

namespace {
// write(2) may take fewer bytes than offered, so the loop moves on by what was taken: of 10 bytes
// with 4 accepted, the next call offers 6 from p + 4. Empty data makes no call at all. The
// descriptor stays open on failure; closing it is the caller's job, and path serves only the
// message.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call has written nothing, so the same range is offered again.
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

// Windows paths from the system (%USERPROFILE%, a dropped file) use back
// slashes; either separator ends an element there.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
// A back slash is an ordinary name character here, so "a\b" is a single element.
constexpr std::string_view kSeparators = "/";
#endif

// "a/b" gives "a", "b" gives "." and "/b" gives "/". A trailing separator is not stripped first:
// "a/b/" gives "a/b", which is why MkdirAll trims its path before asking for the parent.
std::string DirName(std::string_view path) {
  size_t i = path.find_last_of(kSeparators);
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

// Unlike DirName, this drops trailing separators first: "a/b/" gives "b". The root "/" is kept by
// the size check and then yields an empty name.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  size_t i = path.find_last_of(kSeparators);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  char sep = '/';
#ifdef _WIN32
  // A path written the Windows way (%USERPROFILE%, a folder the user typed
  // or dropped) goes on that way, so what the user reads and what Windows
  // is handed use one separator throughout.
  if (a.find('\\') != std::string_view::npos) sep = '\\';
#endif
  // The loop below leaves one separator at the end of a, so a root "/" survives: "a//" and "//b"
  // become "a/" and "b", joined as "a/b".
  auto isSep = [](char c) { return kSeparators.find(c) != std::string_view::npos; };
  while (a.size() > 1 && isSep(a.back()) && isSep(a[a.size() - 2])) a.remove_suffix(1);
  std::string out(a);
  if (!isSep(out.back())) out.push_back(sep);
  while (!b.empty() && isSep(b.front())) b.remove_prefix(1);
  // Marks where b begins, so that only b's slashes are turned and a stays as it was written.
  size_t from = out.size();
  out.append(b);
  if (sep == '\\') std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '/', '\\');
  return out;
}

#ifdef _WIN32
Error SyncDir(const std::string&) { return {}; }
// The other bodies are in file_windows.cpp.
#else
int OpenFile(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// POSIX rename swaps the name even while programs hold the old file open; they keep reading the
// old content. There is nothing to wait for, so the wait is ignored. Both paths must lie on one
// file system.
int MoveReplace(const std::string& from, const std::string& to, std::chrono::milliseconds) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool WaitReplaceable(const std::string&, std::chrono::milliseconds) { return true; }

std::string FileHolders(const std::string&) { return {}; }

int StatPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

int LstatPath(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

bool CanRead(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool CanRun(const std::string& path) {
  struct stat st{};
  // Folders carry execute bits too, meaning search permission, so the regular-file test is what
  // keeps them out. stat follows links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int ChmodPath(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0 ? 0 : errno; }

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  // Works on the text alone: in the folder /w, "a/../b//" becomes "/w/b/" and the loop below trims
  // it to "/w/b". If a is a link, the kernel's reading of ".." may lead elsewhere.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Entries come in the order readdir delivers them, which is not sorted; a caller that needs a
// stable order must sort.
Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return OsError("open", path, errno);
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // lstat describes the link itself, so a link to a folder comes out with dir false and link
    // true.
    if (::lstat(JoinPath(path, name).c_str(), &st) != 0) continue;  // gone meanwhile
    out.push_back({std::move(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  ::closedir(d);
  return out;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved at once because the close below may overwrite it.
  int err = errno;
  ::close(fd);
  // fsync answers EINVAL for a descriptor that does not support syncing, so such a folder counts
  // as done.
  if (rc != 0 && err != EINVAL) return OsError("sync", dir, err);
  return {};
}
#endif

// Both through the C runtime's names, which on Windows are base's own wide
// ones (posix_windows.cpp).
int MakeDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno; }

Result<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result by malloc, so it is copied and then released
  // with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return OsError("resolve", path, errno);
  std::string out = real;
  std::free(real);
  return out;
}

// Mode, data and fsync all come before the rename, so path never names content that has not been
// flushed. A failure up to the rename removes the temporary and leaves the old file alone. An
// error from the final SyncDir is different: path already has the new content by then.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const std::string& tmpPath) {
  std::string dir = DirName(path);
  std::string tmp;
  int fd;
  if (!tmpPath.empty()) {
    tmp = tmpPath;
    // O_TRUNC clears whatever an earlier run left under this name. The umask may narrow mode here;
    // fchmod below sets it exactly. tmpPath must be on the same file system as path, or the rename
    // fails.
    fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } else {
    // mkostemp replaces the X's inside tmp itself, so from then on tmp holds the real name for
    // messages, removal and rename.
    tmp = path + ".tmp-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return OsError("open", tmp, errno);
  // The Error argument is built before this body runs, so its errno is read before close and
  // removal can change it.
  auto fail = [&](Error e) {
    ::close(fd);
    (void)RemoveFile(tmp);
    return e;
  };
  // The mode of an existing temporary or of mkstemp's 0600 file is set here.
  if (::fchmod(fd, mode) != 0) return fail(OsError("chmod", tmp, errno));
  if (Error e = writeAll(fd, data, tmp)) return fail(e);
  if (::fsync(fd) != 0) return fail(OsError("sync", tmp, errno));
  // Does not go through fail, which would close the descriptor a second time; its number might by
  // then belong to another file.
  if (::close(fd) != 0) {
    int err = errno;
    (void)RemoveFile(tmp);
    return OsError("close", tmp, err);
  }
  if (int err = MoveReplace(tmp, path)) {
    (void)RemoveFile(tmp);
    return OsError("rename", tmp, err);
  }
  return SyncDir(dir);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  Error e = writeAll(fd, data, path);
  // close runs whether or not the write failed, but its error is reported only when there is no
  // earlier one.
  if (::close(fd) != 0 && !e) e = OsError("close", path, errno);
  return e;
}

Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) {
  int fd = OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  struct stat st{};
  // The size only saves reallocations. It does not decide the limit, since a file may grow while
  // it is read; the loop below counts the bytes actually received.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past maxBytes. With a limit of 10 and 8 bytes
    // held, 2 more pass and 3 more fail.
    if (out.size() + static_cast<uint64_t>(n) > maxBytes) {
      ::close(fd);
      return Errorf("read {}: file larger than {} bytes", path, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  // A trailing separator names the same folder, but Windows' stat fails on
  // it (and so would take the folder for missing).
  std::string_view bare = path;
  // The size check keeps "/" whole and the second condition keeps a drive root such as "C:\";
  // "a/b//" becomes "a/b".
  while (bare.size() > 1 && kSeparators.find(bare.back()) != std::string_view::npos &&
         !(bare.size() == 3 && bare[1] == ':'))
    bare.remove_suffix(1);
  if (bare.size() != path.size()) return MkdirAll(std::string(bare), mode);
  struct stat st{};
  // Any stat failure, not just a missing path, falls through to MakeDir, whose error is then the
  // one reported.
  if (StatPath(path, st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion climbs until a folder exists: for "/x/y/z" with only "/x" present, "/x/y" is made
  // first, then "/x/y/z". It ends at "." and "/", which need no making.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (int err = MakeDir(path, mode)) {
    // Another creator may have won the race; only a folder counts as done.
    if (err == EEXIST && StatPath(path, st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, err);
  }
  return {};
}

#ifndef _WIN32
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // Links inside the tree are removed as links; what they point at stays.
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return {};
}
#endif

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  if (Error e = MkdirAll(parent, 0700)) return e;
  std::string tmpl = JoinPath(parent, std::string(prefix) + "-XXXXXX");
  // mkdtemp picks the name and creates the folder in one step, writing the random letters into
  // tmpl, which is then returned.
  if (::mkdtemp(tmpl.data()) == nullptr) return OsError("mkdtemp", tmpl, errno);
  return tmpl;
}

// False covers every stat failure, including a parent folder that may not be searched, so it does
// not prove that the name is free.
bool FileExists(const std::string& path) {
  struct stat st{};
  return StatPath(path, st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return StatPath(path, st) == 0 && S_ISDIR(st.st_mode);
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (int err = StatPath(path, st)) return OsError("stat", path, err);
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> HomeDir() {
#ifdef _WIN32
  if (auto h = Getenv(kHomeEnv); h && !h->empty()) return *h;
  return Error::New("home folder unknown: USERPROFILE is not set");
#else
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  // The entry lies in storage the C library reuses on later calls, so the folder name is copied
  // out at once.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  // Guessing ("/", the working folder) would write the user's files into
  // someone else's place; the caller says what it needed the home for.
  return Error::New("home folder unknown: HOME is not set and the password database names none for this user");
#endif
}

}  // namespace vellumar::base
