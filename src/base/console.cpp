#include "base/console.h"

// The POSIX writer; console_windows.cpp holds the Windows one.
#ifndef _WIN32

#include <unistd.h>

#include <cerrno>

namespace vellumar::base {

int WriteText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace vellumar::base

#endif  // !_WIN32
