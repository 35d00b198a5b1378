#include "store/durable.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/uio.h>
#endif
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"

namespace vellumar::store::detail {
namespace {

std::atomic<FaultHook> gFaultHook{nullptr};
std::atomic<int64_t> gBeforeLockMillis{ReplaceWaits{}.beforeLock.count()};
std::atomic<int64_t> gReplaceMillis{ReplaceWaits{}.replace.count()};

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

ReplaceWaits CurrentReplaceWaits() {
  return {std::chrono::milliseconds(gBeforeLockMillis.load()), std::chrono::milliseconds(gReplaceMillis.load())};
}

void SetReplaceWaitsForTest(ReplaceWaits waits) {
  gBeforeLockMillis.store(waits.beforeLock.count());
  gReplaceMillis.store(waits.replace.count());
}

base::Error Explain(base::Error err, int errnum, std::string_view dir, std::string_view holders) {
  std::string_view what;
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS:
      what = "make the data folder {} writable by this user, or choose another data folder";
      break;
    case ENOSPC:
    case EDQUOT:
      what = "free some space on the disk of the data folder {}";
      break;
    case EBUSY:
      // Windows cannot replace a file another program holds open. Not the
      // folder's permissions: waiting for the holder, or keeping it out of
      // the folder, mends it.
      what = "another program ({1}) kept the state file in the data folder {0} open, so the change could not be "
             "saved: wait for it to finish or exclude the data folder from it, then try again";
      break;
    default:
      return err;
  }
  std::string who = holders.empty() ? std::string("a virus scanner, a backup or sync tool")
                                    : fmt::format("held open by {}", holders);
  std::string hint = fmt::format(fmt::runtime(what), dir, who);
  return base::Error::Wrap(fmt::format("{} ({})", err.message(), hint), err);
}


base::Error DurableSink::failed(int errnum) {
  err_ = Explain(opError("write", tmpPath_, errnum), errnum, dir_);
  return err_;
}

void DurableSink::wrote(size_t n) {
  written_ += static_cast<off_t>(n);
  // Start the disk on what is complete; the final fsync still waits for all
  // of it, so this only moves work earlier (a failure here changes nothing).
  constexpr off_t kKick = off_t{1} << 20;
  if (written_ - flushedTo_ >= kKick) {
    (void)::sync_file_range(fd_, flushedTo_, written_ - flushedTo_, SYNC_FILE_RANGE_WRITE);
    flushedTo_ = written_;
  }
}

base::Error DurableSink::Write(std::string_view bytes) {
  if (err_) return err_;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<size_t>(n);
  }
  wrote(done);
  return {};
}

base::Error DurableSink::WriteParts(const std::vector<std::string_view>& parts) {
#ifdef _WIN32
  for (std::string_view p : parts)
    if (base::Error e = Write(p)) return e;
  return {};
#else
  if (err_) return err_;
  constexpr size_t kMaxParts = 512;  // below every system's IOV_MAX
  iovec iov[kMaxParts];
  size_t next = 0;
  while (next < parts.size()) {
    size_t n = 0, total = 0;
    for (; next + n < parts.size() && n < kMaxParts; ++n) {
      iov[n].iov_base = const_cast<char*>(parts[next + n].data());
      iov[n].iov_len = parts[next + n].size();
      total += iov[n].iov_len;
    }
    next += n;
    size_t first = 0, done = 0;
    while (done < total) {
      ssize_t w = ::writev(fd_, iov + first, static_cast<int>(n - first));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<size_t>(w);
      // Skip what went out; a part written only in part goes on from there.
      for (size_t left = static_cast<size_t>(w); first < n && left > 0;) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
    wrote(total);
  }
  return {};
#endif
}

base::Error WriteDurable(const std::string& dir, const std::string& path, const std::string& tmpPath,
                         std::string_view data) {
  return WriteDurableStream(dir, path, tmpPath, [&](DurableSink& sink) { return sink.Write(data); });
}

base::Error WriteDurableStream(const std::string& dir, const std::string& path, const std::string& tmpPath,
                               const std::function<base::Error(DurableSink&)>& produce) {
  if (auto e = fault("open")) return e;
  int fd = base::OpenFile(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return Explain(opError("open", tmpPath, err), err, dir);
  }
  // From here a failed save removes its temporary file: a partial document
  // left behind on a full disk keeps the disk full.
  auto abandon = [&](base::Error e) {
    if (fd >= 0) closeKeepErrno(fd);
    if (int err = base::RemoveFile(tmpPath); err && err != ENOENT)
      base::Logf("state: {} stays behind after a failed save: {}", tmpPath, base::ErrnoText(err));
    return e;
  };
  // A leftover temporary file from an older build may carry a wider mode;
  // the document holds secrets, so it is 0600 whatever was there before.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    return abandon(opError("chmod", tmpPath, err));
  }
  if (auto e = fault("write")) return abandon(e);
  DurableSink sink(fd, tmpPath, dir);
  base::Error produced;
  try {
    produced = produce(sink);
  } catch (...) {
    (void)abandon({});
    throw;
  }
  if (!produced) produced = sink.err_;
  if (produced) return abandon(produced);
  if (auto e = fault("sync")) return abandon(e);
  if (::fsync(fd) != 0) {
    int err = errno;
    return abandon(Explain(opError("sync", tmpPath, err), err, dir));
  }
  if (auto e = fault("close")) return abandon(e);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    int err = errno;
    return abandon(Explain(opError("close", tmpPath, err), err, dir));
  }
  if (auto e = fault("rename")) return abandon(e);
  if (int err = base::MoveReplace(tmpPath, path, CurrentReplaceWaits().replace)) {
    std::string holders;
    if (err == EBUSY) {
      holders = base::FileHolders(path);
      if (std::string ofTmp = base::FileHolders(tmpPath); !ofTmp.empty())
        holders += (holders.empty() ? "" : ", ") + ofTmp;
    }
    return abandon(
        Explain(base::Errorf("rename {} {}: {}", tmpPath, path, base::ErrnoText(err)), err, dir, holders));
  }
  // After the rename the new document is the one every reader sees, so a
  // failure to flush the folder cannot be undone and is not the caller's
  // failure: it is logged, and the next save flushes the folder again.
  base::Error syncErr = fault("syncdir");
  if (!syncErr) syncErr = base::SyncDir(dir);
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
  int fd = base::OpenFile(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    // A folder the store may only read still gets its lock when the lock
    // file is already there: flock needs no write access. When it is not
    // there, the refused creation is the cause, not the missing file.
    if (err == EACCES || err == EROFS) {
      fd = base::OpenFile(lockPath, O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT) err = errno;
    }
    if (fd < 0) return Explain(opError("open", lockPath, err), err, dir);
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DirLock(fd);
    if (errno == EINTR) continue;
    int err = errno;
    closeKeepErrno(fd);
    if (err == EWOULDBLOCK)
      return base::Error::Wrap(fmt::format("data folder {} is in use by another running store", dir), ErrInUse);
    return opError("lock", lockPath, err);
  }
}

}  // namespace vellumar::store::detail
