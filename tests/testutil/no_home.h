// Runs a piece of a test as a user without a home folder: in a child
// process, HOME unset, as a user id the password database does not know.
#pragma once

#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>

namespace vellumar::testutil {

inline constexpr int kCannotLoseHome = -1;

// fn's result (0 to 9) as the child's exit status, or kCannotLoseHome when
// the test cannot become such a user (not run as the superuser, or the id
// exists here); the caller then skips.
inline int RunWithoutHome(const std::function<int()>& fn) {
#ifdef _WIN32
  return kCannotLoseHome;  // no fork, and no user without a profile folder
#else
  constexpr uid_t kUnknown = 54321;
  if (::geteuid() != 0 || ::getpwuid(kUnknown) != nullptr) return kCannotLoseHome;
  pid_t pid = ::fork();
  if (pid < 0) return kCannotLoseHome;
  if (pid == 0) {
    ::unsetenv("HOME");
    if (::setuid(kUnknown) != 0) ::_exit(10);
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 11;
  return WEXITSTATUS(status) == 10 ? kCannotLoseHome : WEXITSTATUS(status);
#endif
}

}  // namespace vellumar::testutil
