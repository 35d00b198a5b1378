// The metadata export of a version holding 200 MiB of screenshots, fetched
// with curl over loopback, beside `zip -0 -r` packing the same files to a
// pipe, the two taking turns: the engine's memory growth while it streams
// the archive and the speed ratio (zip's time over ours; 1.0 means as fast
// as zip).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "engine/core/server.h"
#include "store/seed.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;

namespace {

const int kShots = bench::sized(100, 4);
const size_t kShotSize = bench::sized(size_t{2} << 20, size_t{256} << 10);  // 100 x 2 MiB = 200 MiB

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return 0;
}

// Seconds of one run of a shell command; 0 when it failed.
double timeOnce(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  auto tmp = base::MakeTempDir("/tmp", "metadata-bench");
  if (!tmp.ok()) return 1;
  const std::string dir = *tmp;
  const std::string shots = dir + "/screenshots";
  (void)base::MkdirAll(shots, 0700);
  std::string chunk(kShotSize, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));

  store::State st = store::seed();
  auto& loc = st.Apps[0].Versions[0].Localizations[0];
  loc.ScreenshotSets[0].Screenshots.clear();
  for (int i = 0; i < kShots; ++i) {
    std::string id = fmt::format("shot_b{:04d}", i);
    chunk[0] = static_cast<char>(i);
    if (base::WriteFile(shots + "/" + id + ".png", chunk, 0600)) return 1;
    model::Screenshot s;
    s.ID = id;
    s.FileName = id + ".png";
    s.Size = static_cast<int64_t>(kShotSize);
    s.State = "COMPLETE";
    loc.ScreenshotSets[0].Screenshots.push_back(s);
  }
  chunk = std::string();
  {
    auto text = json::Marshal(st);
    if (!text.ok() || base::WriteFile(dir + "/state.json", *text, 0600)) return 1;
  }
  auto store = store::Open(dir);
  if (!store.ok()) return 1;
  auto eng = engine::Server::New(store->get(), true, "127.0.0.1:0", "/nonexistent-ui");
  if (auto err = eng->Start()) {
    fmt::print("start: {}\n", err.message());
    return 1;
  }
  const std::string url = "http://" + eng->ListenAddr() + "/api/account/versions/ver_100/metadata/export";

  // The peak before any export, then one warm-up fetch and the figures.
  const long hwmBefore = statusKiB("VmHWM:");
  const long rssBefore = statusKiB("VmRSS:");
  const std::string fetch = "curl -s --noproxy '*' -o /dev/null " + url;
  const std::string zipCmd = "cd " + dir + " && zip -q -0 -r - screenshots > /dev/null";
  bool haveZip = !sh("command -v zip").empty();
  // One warm-up of each, then five rounds taking turns; the best of each.
  (void)sh(fetch);
  if (haveZip) (void)timeOnce(zipCmd);
  double ours = 1e9, zipTime = haveZip ? 1e9 : 0;
  for (int round = 0; round < bench::sized(5, 1); ++round) {
    double t = timeOnce(fetch);
    if (t <= 0) {
      ours = 0;
      break;
    }
    ours = std::min(ours, t);
    if (haveZip) {
      double z = timeOnce(zipCmd);
      if (z <= 0) {
        haveZip = false;
        zipTime = 0;
      } else {
        zipTime = std::min(zipTime, z);
      }
    }
  }
  const long hwmAfter = statusKiB("VmHWM:");
  std::string size = sh("curl -s --noproxy '*' -o /dev/null -w '%{size_download}' " + url);

  const double mib = static_cast<double>(kShots) * static_cast<double>(kShotSize) / 1048576.0;
  fmt::print("metadata export: {} screenshots, {:.0f} MiB, archive {} bytes\n", kShots, mib, size);
  fmt::print("  engine export over loopback: {:.3f} s ({:.0f} MiB/s)\n", ours, ours > 0 ? mib / ours : 0);
  if (zipTime > 0) {
    fmt::print("  zip -0 -r to a pipe:         {:.3f} s ({:.0f} MiB/s)\n", zipTime, mib / zipTime);
    fmt::print("  speed ratio (zip time / ours): {:.2f} (goal >= 0.70)\n", ours > 0 ? zipTime / ours : 0);
  } else {
    fmt::print("  zip not installed (or failed): no reference figure\n");
  }
  fmt::print("  engine memory: resident {} KiB before, peak grew by {:.1f} MiB (goal <= 32 MiB)\n", rssBefore,
             static_cast<double>(hwmAfter - hwmBefore) / 1024.0);

  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  eng.reset();
  store->reset();
  (void)base::RemoveAll(dir);
  return 0;
}
