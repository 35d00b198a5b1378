// Build upload throughput and memory: a 1 GiB file through the fake App
// Store Connect service on loopback with 4 chunks in flight, beside a single
// `curl -T` of the same file to the same service as the reference.
//
// The fake runs in a child process so the peak resident size printed is the
// uploading client's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;
constexpr int64_t kChunk = int64_t{16} << 20;

std::string makeFile(const std::string& dir) {
  std::string path = dir + "/bench_build.ipa";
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
    buf[0] = static_cast<char>(done >> 20);  // no two megabytes alike
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return path;
}

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("VELLUMAR_TEST_TMP");
  std::string dir = fakes::TestTempDir("upload-bench");
  (void)tmp;
  std::string path = makeFile(dir);
  if (path.empty()) {
    std::fprintf(stderr, "upload_bench: cannot write the 1 GiB file in %s\n", dir.c_str());
    return 1;
  }

  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    fakes::FakeASC fake;
    fake.EnableBuildUploads(kChunk, /*keepBytes=*/false);
    int port = fake.Port();
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(pipefd[1]);
    ::pause();  // served until the parent ends us
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int port = 0;
  if (::read(pipefd[0], &port, sizeof port) != sizeof port || port <= 0) {
    std::fprintf(stderr, "upload_bench: fake service did not start\n");
    return 1;
  }
  ::close(pipefd[0]);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  long rssBefore = peakRSSKiB();
  apple::ASC c = apple::NewASC("BENCHKEY", "bench-issuer", fakes::GenerateECPKCS8());
  c.BaseURL = base;
  c.UploadConcurrency = 4;
  Clock::time_point chunksStart{}, chunksEnd{};
  c.Logf = [&](const std::string& line) {
    if (line.find("步骤 2/4") != std::string::npos) chunksStart = Clock::now();
  };
  auto t0 = Clock::now();
  auto id = c.UploadIPA(base::Context::Background(), "APP", "1.0", "1", "ios", path,
                        [&](int64_t sent, int64_t total) {
                          if (sent == total) chunksEnd = Clock::now();
                        });
  auto t1 = Clock::now();
  if (!id.ok()) {
    std::fprintf(stderr, "upload_bench: upload failed: %s\n", id.error().message().c_str());
    ::kill(child, SIGTERM);
    return 1;
  }
  long rssAfter = peakRSSKiB();
  double total = std::chrono::duration<double>(t1 - t0).count();
  double chunks = std::chrono::duration<double>(chunksEnd - chunksStart).count();
  double mib = static_cast<double>(kSize) / (1 << 20);

  // Reference: one streamed PUT of the same file by the curl tool.
  std::string cmd = "curl -s -o /dev/null --noproxy '*' -T '" + path + "' -w '%{time_total}' '" + base +
                    "/upload/reference/1'";
  auto c0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  double curlSecs = -1;
  if (p) {
    char buf[64] = {0};
    if (std::fgets(buf, sizeof buf, p)) curlSecs = std::atof(buf);
    if (::pclose(p) != 0) curlSecs = -1;
  }
  if (curlSecs <= 0) curlSecs = std::chrono::duration<double>(Clock::now() - c0).count();

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  std::printf("upload_bench: 1 GiB build upload, %lld MiB chunks, 4 in flight, loopback\n",
              static_cast<long long>(kChunk >> 20));
  std::printf("  UploadIPA total      %7.2f s  %8.1f MiB/s (MD5 pass, reservation, chunks, commit)\n", total,
              mib / total);
  std::printf("  chunk transfer       %7.2f s  %8.1f MiB/s\n", chunks, mib / chunks);
  std::printf("  curl -T (reference)  %7.2f s  %8.1f MiB/s\n", curlSecs, mib / curlSecs);
  std::printf("  ratio chunks/curl    %7.2f   (aim >= 0.8)\n", curlSecs / chunks);
  std::printf("  ratio total/curl     %7.2f\n", curlSecs / total);
  std::printf("  peak RSS             %7.1f MiB (before upload %.1f MiB; aim < 64 MiB)\n", rssAfter / 1024.0,
              rssBefore / 1024.0);
  return 0;
}
