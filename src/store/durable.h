// The file side of the state store: the durable replace of the state
// document and the advisory lock that keeps a data folder to one live store.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::store {

// Opening a data folder that another running store holds (the desktop
// program, `vellumar web`, an engine started by a script): the error's
// identity, whatever its text.
inline const base::Error ErrInUse = base::Error::Sentinel("data folder in use");

}  // namespace vellumar::store

namespace vellumar::store::detail {

// Replaces `path` with `data` so that a crash at any moment leaves either the
// old or the new content: the bytes go to `tmpPath` (mode 0600), are flushed
// to stable storage, renamed over `path`, and the folder `dir` is flushed so
// the rename itself survives a power loss. A failure before the rename leaves
// `path` untouched, removes the temporary file and is returned, naming the
// step and the file; once the rename is done the call succeeds (a failed
// folder flush is only logged).
base::Error WriteDurable(const std::string& dir, const std::string& path, const std::string& tmpPath,
                         std::string_view data);

// Where a streamed document goes while it is produced: the temporary file,
// whose finished pieces the disk starts writing at once, so encoding the
// rest overlaps with the disk's work instead of preceding it.
class DurableSink {
 public:
  // Appends bytes to the temporary file; the first failure is returned and
  // sticks.
  base::Error Write(std::string_view bytes);
  // Appends the parts in order, as one write where the system has it.
  base::Error WriteParts(const std::vector<std::string_view>& parts);

 private:
  friend base::Error WriteDurableStream(const std::string&, const std::string&, const std::string&,
                                        const std::function<base::Error(DurableSink&)>&);
  DurableSink(int fd, const std::string& tmpPath, const std::string& dir) : fd_(fd), tmpPath_(tmpPath), dir_(dir) {}
  base::Error failed(int errnum);
  void wrote(size_t n);
  int fd_;
  const std::string& tmpPath_;
  const std::string& dir_;
  off_t written_ = 0;
  off_t flushedTo_ = 0;
  base::Error err_;
};

// WriteDurable for a document produced in pieces: produce writes it into
// the sink; its error (or the sink's) fails the save before the rename, so
// `path` keeps its old content. Same steps, modes and guarantees otherwise.
base::Error WriteDurableStream(const std::string& dir, const std::string& path, const std::string& tmpPath,
                               const std::function<base::Error(DurableSink&)>& produce);

// err (caused by errnum) with what the user can do about it appended, for
// the causes a user can mend: no permission, a read-only or full disk, a
// state file another program holds open (EBUSY; holders names them when
// the system did). Other errors come back unchanged. The result wraps err.
base::Error Explain(base::Error err, int errnum, std::string_view dir, std::string_view holders = {});

// How long a save waits on Windows for another program (a virus scanner,
// a backup or sync tool) to let go of the state file: before the store's
// lock is taken, while nothing of the store's is held up; and for the
// replace itself, which runs under that lock and so holds up other saves
// (a holder that came back, or one of the temporary file).
struct ReplaceWaits {
  std::chrono::milliseconds beforeLock{10000};
  std::chrono::milliseconds replace{3000};
};
ReplaceWaits CurrentReplaceWaits();
// Test seam: shorter waits (the defaults when given ReplaceWaits{}).
void SetReplaceWaitsForTest(ReplaceWaits waits);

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
