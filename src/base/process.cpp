#include "base/process.h"

// The POSIX runner; process_windows.cpp holds the Windows one.
#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/file.h"

extern char** environ;

namespace vellumar::base {

namespace {

using namespace std::chrono_literals;

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Reaps the child (when not yet reaped) and kills its group, on every way
// out of RunProcess.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  void killGroup() const {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  bool tryReap() {
    if (reaped) return true;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
    return reaped;
  }
  ~Child() {
    if (pid <= 0) return;
    killGroup();
    if (!reaped)
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
  }
};

// Milliseconds to the next look at the child: short, so its exit is seen
// soon, and never past the context's deadline.
int pollSlice(const Context& ctx) {
  auto slice = std::chrono::milliseconds(20);
  if (auto rem = ctx.Remaining()) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*rem));
  return static_cast<int>(std::max<int64_t>(slice.count(), 0));
}

}  // namespace

Result<std::string> RunProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& opts) {
  if (auto err = ctx.Err()) return err;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
  FD rd{pipefd[0]};
  FD wr{pipefd[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  if (opts.withStderr) posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (its id is the child's pid), so one kill reaches
  // every helper the tool starts.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  int rc = ::posix_spawn(&child.pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(wr.fd);
  wr.fd = -1;
  if (rc != 0) {
    child.pid = -1;
    return Errorf("fork/exec {}: {}", path, ErrnoText(rc));
  }
  ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);

  std::string out;
  char buf[16384];
  // Reads what is there now; false at the end of the stream.
  auto drain = [&]() -> bool {
    for (;;) {
      ssize_t got = ::read(rd.fd, buf, sizeof buf);
      if (got > 0) {
        if (out.size() < opts.maxOutput)
          out.append(buf, std::min(static_cast<size_t>(got), opts.maxOutput - out.size()));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  bool open = true;
  for (;;) {
    if (auto err = ctx.Err()) return err;  // Child's destructor kills the group
    if (child.tryReap()) {
      // The tool is done; a helper it left behind may hold the pipe open,
      // and nothing it writes from now on is the tool's answer.
      if (open) drain();
      break;
    }
    if (!open) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, pollSlice(ctx));
      continue;
    }
    pollfd p{rd.fd, POLLIN, 0};
    int n = ::poll(&p, 1, pollSlice(ctx));
    if (n < 0 && errno != EINTR) return Errorf("poll: {}", ErrnoText(errno));
    if (n > 0) open = drain();
  }
  child.killGroup();
  int status = child.status;
  if (WIFSIGNALED(status)) return Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Error::WithPayload(fmt::format("exit status {}", WEXITSTATUS(status)), {}, out);
  return out;
}

bool OpenURL(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
#ifdef __APPLE__
  std::vector<std::string> argv = {"open", url};
#else
  std::vector<std::string> argv = {"xdg-open", url};
#endif
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // Reaped in the background so no zombie stays behind.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return true;
}

}  // namespace vellumar::base

#endif  // !_WIN32
