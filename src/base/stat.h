// What struct stat spells differently on the two systems.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vellumar::base {

// The modification time in nanoseconds since 1970; whole seconds on
// Windows, whose C runtime keeps no finer field.
inline int64_t ModTimeNanos(const struct stat& st) {
#ifdef _WIN32
  return static_cast<int64_t>(st.st_mtime) * 1000000000;
#else
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

}  // namespace vellumar::base
