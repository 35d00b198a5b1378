#include "store/durable.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"

namespace vellumar::store::detail {
namespace {

std::atomic<FaultHook> gFaultHook{nullptr};

base::Error opError(std::string_view op, std::string_view path, int err) { return base::OsError(op, path, err); }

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
    return base::Errorf("rename {} {}: {}", tmpPath, path, base::ErrnoText(err));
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
