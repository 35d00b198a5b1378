// App preview upload throughput and memory: a 1 GiB video streamed from its
// file through the fake App Store Connect service on loopback in 64 MiB
// operations sent one after another, beside a single `curl -T` of the same
// file to the same service as the reference.
//
// The fake runs in a child process so the peak resident size printed is the
// uploading client's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;
constexpr int64_t kChunk = int64_t{64} << 20;

std::string makeFile(const std::string& dir) {
  std::string path = dir + "/bench_preview.mov";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return {};
  std::vector<char> buf(size_t{1} << 20);
  uint64_t x = 88172645463325252ull;
  for (auto& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(buf.size())) {
    buf[0] = static_cast<char>(done >> 20);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return path;
}

// Current and peak resident size (KiB).
std::pair<long, long> rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long rss = -1, hwm = -1;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

}  // namespace

int main() {
  std::string dir = fakes::TestTempDir("preview-bench");
  std::string path = makeFile(dir);
  if (path.empty()) {
    std::fprintf(stderr, "preview_bench: cannot write the 1 GiB file in %s\n", dir.c_str());
    return 1;
  }

  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    fakes::FakeASC fake;
    fake.EnableAssetUploads("appPreviews", kChunk, /*keepBytes=*/false);
    int port = fake.Port();
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(pipefd[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int port = 0;
  if (::read(pipefd[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "preview_bench: fake service did not start\n");
    return 1;
  }
  ::close(pipefd[0]);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto [rssBefore, hwmBefore] = rssKiB();
  apple::ASC c = apple::NewASC("BENCHKEY", "bench-issuer", fakes::GenerateECPKCS8());
  c.BaseURL = base;
  auto src = apple::UploadSource::File(path);
  if (!src.ok()) {
    std::fprintf(stderr, "preview_bench: %s\n", src.error().message().c_str());
    ::kill(child, SIGTERM);
    return 1;
  }
  auto t0 = Clock::now();
  auto id = c.UploadAppPreview(base::Context::Background(), "PSET", "bench_preview.mov", *src, "", "00:00:01:00");
  auto t1 = Clock::now();
  if (!id.ok()) {
    std::fprintf(stderr, "preview_bench: upload failed: %s\n", id.error().message().c_str());
    ::kill(child, SIGTERM);
    return 1;
  }
  auto [rssAfter, hwmAfter] = rssKiB();
  double total = std::chrono::duration<double>(t1 - t0).count();
  double mib = static_cast<double>(kSize) / (1 << 20);

  std::string cmd = "curl -s -o /dev/null --noproxy '*' -T '" + path + "' -w '%{time_total}' '" + base +
                    "/upload/reference/1'";
  double curlSecs = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {0};
    if (std::fgets(buf, sizeof buf, p)) curlSecs = std::atof(buf);
    if (::pclose(p) != 0) curlSecs = -1;
  }

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  std::printf("preview_bench: 1 GiB app preview from its file, %lld MiB operations in sequence, loopback\n",
              static_cast<long long>(kChunk >> 20));
  std::printf("  UploadAppPreview     %7.2f s  %8.1f MiB/s (reservation, MD5 pass, operations, commit)\n", total,
              mib / total);
  if (curlSecs > 0) {
    std::printf("  curl -T (reference)  %7.2f s  %8.1f MiB/s\n", curlSecs, mib / curlSecs);
    std::printf("  ratio total/curl     %7.2f\n", curlSecs / total);
  }
  std::printf("  resident size        %7.1f MiB after (%.1f MiB before); peak %.1f MiB (%.1f MiB before; aim: "
              "growth < 64 MiB)\n",
              rssAfter / 1024.0, rssBefore / 1024.0, hwmAfter / 1024.0, hwmBefore / 1024.0);
  return 0;
}
