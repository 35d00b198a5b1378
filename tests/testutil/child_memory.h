// Memory figures for tests that show a large job runs in bounded memory: the
// job runs in a freshly forked child, so what earlier tests of the binary
// allocated does not count. Windows has no fork: a case that measures this
// way skips there (SKIP_WITHOUT_FORK).
#pragma once

#include "testutil/posix_only.h"

#define SKIP_WITHOUT_FORK() SKIP_ON_WINDOWS("measures its job in a forked child; Windows has no fork")
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <string>

namespace vellumar::testutil {

// Peak resident memory (KiB) of the calling process; -1 when unknown.
inline long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct ChildResult {
  bool exited = false;  // the child ended normally
  std::string text;     // what the job returned
};

// Runs job in a forked child and hands back the text it returns. The child
// ends with _exit right after, so it never runs the test binary's own
// teardown; the job should only use what it makes itself (the parent's
// threads do not exist in the child).
inline ChildResult RunInChild(const std::function<std::string()>& job) {
  ChildResult out;
#ifdef _WIN32
  (void)job;
  return out;  // not exited: no child could be made
#else
  int fds[2];
  if (::pipe(fds) != 0) return out;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg = job();
    for (size_t done = 0; done < msg.size();) {
      ssize_t w = ::write(fds[1], msg.data() + done, msg.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  ssize_t k;
  while ((k = ::read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(k));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
#endif
}

}  // namespace vellumar::testutil
