// App preview upload throughput and memory: a 1 GiB video streamed from its
// file through the fake App Store Connect service on loopback in 64 MiB
// operations sent one after another, beside a single `curl -T` of the same
// file to the same service as the reference.
//
// The fake runs in a child process so the peak resident size printed is the
// uploading client's alone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

const int64_t kSize = bench::sized(int64_t{1024}, int64_t{16}) << 20;
const int64_t kChunk = bench::sized(int64_t{64}, int64_t{4}) << 20;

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
  std::string path = dir + "/bench_preview.mov";
  if (!bench::WriteBenchFile(path, kSize)) {
    std::fprintf(stderr, "preview_bench: cannot write the 1 GiB file in %s\n", dir.c_str());
    return 1;
  }

  bench::FakeChild fake = bench::StartFakeChild(
      [chunk = kChunk](fakes::FakeASC& f) { f.EnableAssetUploads("appPreviews", chunk, /*keepBytes=*/false); });
  if (fake.port == 0) {
    std::fprintf(stderr, "preview_bench: fake service did not start\n");
    fake.Stop();
    return 1;
  }
  std::string base = fake.BaseURL();

  auto [rssBefore, hwmBefore] = rssKiB();
  apple::ASC c = apple::NewASC("BENCHKEY", "bench-issuer", fakes::GenerateECPKCS8());
  c.BaseURL = base;
  auto src = apple::UploadSource::File(path);
  if (!src.ok()) {
    std::fprintf(stderr, "preview_bench: %s\n", src.error().message().c_str());
    fake.Stop();
    return 1;
  }
  auto t0 = Clock::now();
  auto id = c.UploadAppPreview(base::Context::Background(), "PSET", "bench_preview.mov", *src, "", "00:00:01:00");
  auto t1 = Clock::now();
  if (!id.ok()) {
    std::fprintf(stderr, "preview_bench: upload failed: %s\n", id.error().message().c_str());
    fake.Stop();
    return 1;
  }
  auto [rssAfter, hwmAfter] = rssKiB();
  double total = std::chrono::duration<double>(t1 - t0).count();
  double mib = static_cast<double>(kSize) / (1 << 20);

  bench::UploadReferences ref = bench::MeasureReferences(path, base);
  fake.Stop();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  std::printf("preview_bench: %lld MiB app preview from its file, %lld MiB operations in sequence, loopback\n",
              static_cast<long long>(kSize >> 20),
              static_cast<long long>(kChunk >> 20));
  std::printf("  UploadAppPreview     %7.2f s  %8.1f MiB/s (reservation, operations with the MD5 pass beside them, commit)\n",
              total, mib / total);
  bench::PrintAgainstReferences("UploadAppPreview", total, ref, mib);
  std::printf("  resident size        %7.1f MiB after (%.1f MiB before); peak %.1f MiB (%.1f MiB before; aim: "
              "growth < 64 MiB)\n",
              rssAfter / 1024.0, rssBefore / 1024.0, hwmAfter / 1024.0, hwmBefore / 1024.0);
  return 0;
}
