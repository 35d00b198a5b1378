// Pieces shared by the upload benchmarks: a large file of varied bytes, the
// fake App Store Connect service in a child process (so the parent's memory
// figures are the uploading client's alone) and the reference `curl -T`.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_asc.h"

namespace vellumar::bench {

// Writes size bytes (no two megabytes alike) to path; false on failure.
inline bool WriteBenchFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(size_t{1} << 20);
  uint64_t x = 88172645463325252ull;
  for (auto& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(buf.size())) {
    buf[0] = static_cast<char>(done >> 20);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// A FakeASC served from a child process until Stop.
struct FakeChild {
  pid_t pid = -1;
  int port = 0;
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port); }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Starts the fake in a child after setup has configured it; port 0 when it
// did not come up.
inline FakeChild StartFakeChild(const std::function<void(fakes::FakeASC&)>& setup) {
  FakeChild out;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return out;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    fakes::FakeASC fake;
    setup(fake);
    int port = fake.Port();
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(pipefd[1]);
    ::pause();  // served until the parent ends us
    ::_exit(0);
  }
  ::close(pipefd[1]);
  out.pid = child;
  if (::read(pipefd[0], &out.port, sizeof out.port) != sizeof out.port || out.port <= 0) out.port = 0;
  ::close(pipefd[0]);
  return out;
}

// Seconds of one streamed `curl -T` of the file to the fake; -1 on failure.
inline double CurlUploadSeconds(const std::string& path, const std::string& base) {
  std::string cmd = "curl -s -o /dev/null --noproxy '*' -T '" + path + "' -w '%{time_total}' '" + base +
                    "/upload/reference/1'";
  double secs = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {0};
    if (std::fgets(buf, sizeof buf, p)) secs = std::atof(buf);
    if (::pclose(p) != 0) secs = -1;
  }
  return secs;
}

// Seconds of one `md5sum` pass over the file (the digest reference); -1 on
// failure.
inline double MD5SumSeconds(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "md5sum '" + path + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The references of an upload of the file, measured in the same run: one
// `curl -T` to the fake and one `md5sum`, each after the file was read once
// so every pass meets a warm page cache.
struct UploadReferences {
  double curl = -1, md5 = -1;
  double longer() const { return std::max(curl, md5); }
};
inline UploadReferences MeasureReferences(const std::string& path, const std::string& base) {
  UploadReferences r;
  r.md5 = MD5SumSeconds(path);
  r.curl = CurlUploadSeconds(path, base);
  return r;
}

// The lines every upload benchmark ends with: the references and the
// operation's time against the longer of them (aim: at most 1.2 times).
inline void PrintAgainstReferences(const char* what, double total, const UploadReferences& ref, double mib) {
  std::printf("  curl -T (reference)  %7.2f s  %8.1f MiB/s\n", ref.curl, mib / ref.curl);
  std::printf("  md5sum (reference)   %7.2f s  %8.1f MiB/s\n", ref.md5, mib / ref.md5);
  std::printf("  %s / max(curl -T, md5sum)  %5.2fx  (aim <= 1.20)\n", what, total / ref.longer());
  std::printf("  ratio curl/total     %7.2f\n", ref.curl / total);
}

}  // namespace vellumar::bench
