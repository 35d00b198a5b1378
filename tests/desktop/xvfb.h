// A virtual X display for the desktop tests, stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// An Xvfb server on a display number it picks itself.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string name;

  // Xvfb picks a free display number and writes it with a newline to the descriptor given by
  // -displayfd once it is ready, so true means clients can connect. The pipe is made without
  // close-on-exec because Xvfb must inherit its write end.
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int dn = ::open("/dev/null", O_WRONLY);
      ::dup2(dn, 1);
      ::dup2(dn, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1440x960x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      // The pipe ends without a number when Xvfb is not installed or fails to start.
      if (n <= 0) break;
      if (c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (num.empty()) return false;
    // The number 99 becomes the display name ":99".
    name = ":" + num;
    return true;
  }
  ~VirtualDisplay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace
