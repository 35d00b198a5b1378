// Build upload throughput and memory: a 1 GiB file through the fake App
// Store Connect service on loopback with 4 chunks in flight, beside a single
// `curl -T` of the same file to the same service as the reference.
//
// The fake runs in a child process so the peak resident size printed is the
// uploading client's alone.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "asc_bench_util.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "smoke.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

const int64_t kSize = bench::sized(int64_t{1024}, int64_t{32}) << 20;
const int64_t kChunk = bench::sized(int64_t{16}, int64_t{4}) << 20;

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
  std::string path = dir + "/bench_build.ipa";
  if (!bench::WriteBenchFile(path, kSize)) {
    std::fprintf(stderr, "upload_bench: cannot write the 1 GiB file in %s\n", dir.c_str());
    return 1;
  }

  bench::FakeChild fake = bench::StartFakeChild(
      [chunk = kChunk](fakes::FakeASC& f) { f.EnableBuildUploads(chunk, /*keepBytes=*/false); });
  if (fake.port == 0) {
    std::fprintf(stderr, "upload_bench: fake service did not start\n");
    fake.Stop();
    return 1;
  }
  std::string base = fake.BaseURL();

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
    fake.Stop();
    return 1;
  }
  long rssAfter = peakRSSKiB();
  double total = std::chrono::duration<double>(t1 - t0).count();
  double chunks = std::chrono::duration<double>(chunksEnd - chunksStart).count();
  double mib = static_cast<double>(kSize) / (1 << 20);

  // References over the same file in the same run: one streamed PUT by the
  // curl tool and one md5sum pass.
  bench::UploadReferences ref = bench::MeasureReferences(path, base);
  fake.Stop();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  std::printf("upload_bench: %lld MiB build upload, %lld MiB chunks, 4 in flight, loopback\n",
              static_cast<long long>(kSize >> 20),
              static_cast<long long>(kChunk >> 20));
  std::printf("  UploadIPA total      %7.2f s  %8.1f MiB/s (reservation, chunks with the MD5 pass beside them, commit)\n",
              total, mib / total);
  std::printf("  chunk transfer       %7.2f s  %8.1f MiB/s\n", chunks, mib / chunks);
  bench::PrintAgainstReferences("UploadIPA", total, ref, mib);
  std::printf("  peak RSS             %7.1f MiB (before upload %.1f MiB; aim < 64 MiB)\n", rssAfter / 1024.0,
              rssBefore / 1024.0);
  return 0;
}
