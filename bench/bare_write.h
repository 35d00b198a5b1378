// The disk's own cost of a save: bytes written to a file of their own,
// synced, renamed over the last copy and the folder synced, as the store
// saves but with no encoding and no lock.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace vellumar::bench {

// Writes data as dir/<name>.json through dir/<name>.tmp; false when a step
// failed.
inline bool bareWrite(const std::string& dir, std::string_view data, const std::string& name = "plain") {
  const std::string tmp = dir + "/" + name + ".tmp", dst = dir + "/" + name + ".json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool ok = done == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && std::rename(tmp.c_str(), dst.c_str()) == 0;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ok = ::fsync(dfd) == 0 && ok;
    ::close(dfd);
  }
  return ok;
}

}  // namespace vellumar::bench
