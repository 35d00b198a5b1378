// Test cases that need what Windows lacks (FIFOs, symbolic links without
// privileges, POSIX modes, /proc, rlimits, a POSIX shell) run on Linux and
// skip on Windows, saying why. Their bodies still compile there: the calls
// Windows has no declaration for get stand-ins that fail, which the skip
// never reaches.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <cerrno>

#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << "runs on Linux only: " << (why)

inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}
inline int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
#else
#define SKIP_ON_WINDOWS(why) (void)0
#endif
