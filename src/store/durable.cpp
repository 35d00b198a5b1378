#include "store/durable.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"

namespace vellumar::store::detail {
namespace {

std::atomic<FaultHook> gFaultHook{nullptr};

const base::Error& errNotExist() {
  static const base::Error e = base::Error::Sentinel("file does not exist");
  return e;
}

// The lower-case error texts the rest of the system prints for failed file
// operations ("open /x/state.json.tmp: permission denied").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error opError(std::string_view op, std::string_view path, int err) {
  auto text = fmt::format("{} {}: {}", op, path, errnoText(err));
  if (err == ENOENT) return base::Error::Wrap(std::move(text), errNotExist());
  return base::Error::New(std::move(text));
}

base::Error fault(std::string_view step) {
  if (auto hook = gFaultHook.load()) return hook(step);
  return {};
}

int closeKeepErrno(int fd) {
  int saved = errno;
  int rc = ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace

void SetFaultHookForTest(FaultHook hook) { gFaultHook.store(hook); }

bool IsNotExist(const base::Error& err) { return base::Is(err, errNotExist()); }

base::Error WriteDurable(const std::string& dir, const std::string& path, const std::string& tmpPath,
                         std::string_view data) {
  if (auto e = fault("open")) return e;
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return opError("open", tmpPath, errno);
  // A leftover temporary file from an older build may carry a wider mode;
  // the document holds secrets, so it is 0600 whatever was there before.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    closeKeepErrno(fd);
    return opError("chmod", tmpPath, err);
  }
  if (auto e = fault("write")) { closeKeepErrno(fd); return e; }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeKeepErrno(fd);
      return opError("write", tmpPath, err);
    }
    done += static_cast<size_t>(n);
  }
  if (auto e = fault("sync")) { closeKeepErrno(fd); return e; }
  if (::fsync(fd) != 0) {
    int err = errno;
    closeKeepErrno(fd);
    return opError("sync", tmpPath, err);
  }
  if (auto e = fault("close")) { closeKeepErrno(fd); return e; }
  if (::close(fd) != 0) return opError("close", tmpPath, errno);
  if (auto e = fault("rename")) return e;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    return base::Errorf("rename {} {}: {}", tmpPath, path, errnoText(err));
  }
  // After the rename the new document is the one every reader sees, so a
  // failure to flush the folder cannot be undone and is not the caller's
  // failure: it is logged, and the next save flushes the folder again.
  base::Error syncErr = fault("syncdir");
  if (!syncErr) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      syncErr = opError("open", dir, errno);
    } else {
      if (::fsync(dfd) != 0 && errno != EINVAL) syncErr = opError("sync", dir, errno);
      ::close(dfd);
    }
  }
  if (syncErr) base::Logf("state: {} (the new document is in place)", syncErr);
  return {};
}

base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opError("open", path, errno);
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    closeKeepErrno(fd);
    return opError("read", path, EISDIR);
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeKeepErrno(fd);
      return opError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Error MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_not_of('/');
  if (slash != std::string::npos) {
    auto parentEnd = path.rfind('/', slash);
    if (parentEnd != std::string::npos && parentEnd > 0) {
      if (auto e = MkdirAll(path.substr(0, parentEnd), mode)) return e;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, err);
  }
  return {};
}

base::Error RemoveTree(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return opError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return opError("open", path, errno);
    base::Error first;
    while (auto* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      auto e = RemoveTree(path + "/" + std::string(name));
      if (e && !first) first = e;
    }
    ::closedir(d);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      if (!first) first = opError("remove", path, errno);
    }
    return first;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return opError("remove", path, errno);
  return {};
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<DirLock> DirLock::Acquire(const std::string& dir, const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A folder the store may only read still gets its lock when the lock file
  // is already there: flock needs no write access.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opError("open", lockPath, errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DirLock(fd);
    if (errno == EINTR) continue;
    int err = errno;
    closeKeepErrno(fd);
    if (err == EWOULDBLOCK)
      return base::Errorf("data folder {} is in use by another running store", dir);
    return opError("lock", lockPath, err);
  }
}

}  // namespace vellumar::store::detail
