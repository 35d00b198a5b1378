// The file side of the state store: the durable replace of the state
// document and the advisory lock that keeps a data folder to one live store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::store::detail {

// Replaces `path` with `data` so that a crash at any moment leaves either the
// old or the new content: the bytes go to `tmpPath` (mode 0600), are flushed
// to stable storage, renamed over `path`, and the folder `dir` is flushed so
// the rename itself survives a power loss. A failure before the rename leaves
// `path` untouched and is returned, naming the step and the file; once the
// rename is done the call succeeds (a failed folder flush is only logged).
base::Error WriteDurable(const std::string& dir, const std::string& path, const std::string& tmpPath,
                         std::string_view data);

// Holds an exclusive advisory lock (flock) on a lock file for its lifetime.
// The lock belongs to the open file, so a second lock attempt fails both from
// another process and from another store inside this one.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;

  // Takes the lock on `lockPath` at once or fails; `dir` names the data
  // folder in the error.
  static base::Result<DirLock> Acquire(const std::string& dir, const std::string& lockPath);

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Test seam: when set, WriteDurable calls it before each step ("open",
// "write", "sync", "close", "rename", "syncdir") and fails that step with the
// returned error when it is not ok. Never set outside tests.
using FaultHook = base::Error (*)(std::string_view step);
void SetFaultHookForTest(FaultHook hook);

}  // namespace vellumar::store::detail
