// Snapshot and Mutate on states of 1k, 10k and 100k records: time per
// operation, document size, and Mutate's time against a plain
// write + fsync + rename of the same bytes (the floor any durable save pays).
// Each Mutate round is followed by one plain save, so both meet the same
// disk; the figures are medians over the rounds.
//
//   store_bench [records [rounds]]   one size only, e.g. under a profiler
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "json/record.h"
#include "store/durable.h"
#include "store/store.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A state of about n records spread over the kinds a real account holds.
void fill(store::State& st, int n) {
  base::Time t = base::Time::Date(2025, 6, 1, 12, 0, 0);
  int apps = std::max(1, n / 20);
  for (int i = 0; i < apps; ++i) {
    model::App a;
    a.ID = "app_" + std::to_string(i);
    a.Name = "App " + std::to_string(i);
    a.BundleID = "com.example.app" + std::to_string(i);
    a.CreatedAt = t;
    model::Version v;
    v.ID = "ver_" + std::to_string(i);
    v.AppID = a.ID;
    v.VersionString = "1.0";
    v.CreatedAt = t;
    for (int l = 0; l < 3; ++l) {
      model::Localization loc;
      loc.ID = "loc_" + std::to_string(i) + "_" + std::to_string(l);
      loc.Locale = l == 0 ? "en-US" : l == 1 ? "de-DE" : "ja";
      loc.Description = std::string(120, 'd');
      loc.ScreenshotSets.push_back(model::ScreenshotSet{"set_" + loc.ID, "IPHONE_6_7", {}});
      v.Localizations.push_back(std::move(loc));
    }
    a.Versions.push_back(std::move(v));
    st.Apps.push_back(std::move(a));
  }
  int per = (n - apps * 5) / 4;
  for (int i = 0; i < per; ++i) {
    st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(i),
                                       .Name = "Device " + std::to_string(i),
                                       .UDID = "00008120-" + std::to_string(100000000 + i),
                                       .Platform = "IOS",
                                       .Status = "ENABLED",
                                       .Enabled = true,
                                       .CreatedAt = t});
    st.Builds.push_back(model::Build{.ID = "build_" + std::to_string(i), .AppID = "app_0", .Version = "1.0",
                                     .BuildNumber = std::to_string(i), .Platform = "IOS",
                                     .ProcessingState = "VALID", .UploadedAt = t, .ExpiresAt = t});
    st.Bundles.push_back(model::Bundle{.ID = "bundle_" + std::to_string(i),
                                       .Identifier = "com.example.b" + std::to_string(i),
                                       .Name = "B", .Capabilities = {"PUSH_NOTIFICATIONS"}, .CreatedAt = t});
    st.Files.push_back(model::FileRecord{.ID = "file_" + std::to_string(i), .Name = "App.ipa", .Kind = "ipa",
                                         .Size = 1000 + i, .Path = "/data/files/file_" + std::to_string(i),
                                         .CreatedAt = t});
  }
}

double plainWrite(const std::string& dir, const std::string& data) {
  std::string tmp = dir + "/plain.tmp", dst = dir + "/plain.json";
  auto t0 = Clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), dst.c_str());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
  return msSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1000, 10000, 100000};
  int forcedRounds = 0;
  if (argc > 1) sizes = {std::atoi(argv[1])};
  if (argc > 2) forcedRounds = std::atoi(argv[2]);
  if (sizes[0] <= 0 || forcedRounds < 0) {
    std::fprintf(stderr, "usage: store_bench [records [rounds]]\n");
    return 2;
  }
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string root = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/store-bench-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%-8s %12s %14s %14s %14s %14s %8s\n", "records", "doc bytes", "Snapshot ms", "encode ms",
              "Mutate ms", "plain save ms", "ratio");
  for (int n : sizes) {
    std::string dir = root + "/s" + std::to_string(n);
    (void)base::MkdirAll(dir, 0700);
    {
      int fd = ::open((dir + "/state.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      (void)!::write(fd, "{}", 2);
      ::close(fd);
    }
    auto opened = store::Open(dir);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().what().data());
      return 1;
    }
    store::Store& s = **opened;
    if (auto e = s.Mutate([&](store::State& st) {
          fill(st, n);
          return base::Error();
        })) {
      std::fprintf(stderr, "fill: %s\n", e.what().data());
      return 1;
    }
    auto doc = base::ReadFile(dir + "/state.json");
    const std::string bytes = doc.ok() ? *doc : std::string();

    const int rounds = forcedRounds > 0 ? forcedRounds : n >= 100000 ? 9 : n >= 10000 ? 41 : 101;
    size_t sink = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) sink += s.Snapshot().Devices.size();
    double snapMs = msSince(t0) / rounds;

    // Encoding the whole state, the other large part of a save.
    store::State copy = s.Snapshot();
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) sink += json::Marshal(copy).value_or("").size();
    double encodeMs = msSince(t0) / rounds;

    std::vector<double> mutates, plains;
    for (int i = 0; i < rounds; ++i) {
      t0 = Clock::now();
      (void)s.Mutate([&](store::State& st) {
        st.Devices[0].Name = "Device " + std::to_string(i);
        return base::Error();
      });
      mutates.push_back(msSince(t0));
      plains.push_back(plainWrite(dir, bytes));
    }
    const double mutateMs = median(mutates), plainMs = median(plains);

    std::printf("%-8d %12zu %14.3f %14.3f %14.3f %14.3f %7.2fx\n", n, bytes.size(), snapMs, encodeMs, mutateMs,
                plainMs,
                plainMs > 0 ? mutateMs / plainMs : 0.0);
    if (sink == 0) std::printf("(empty)\n");
  }
  (void)base::RemoveAll(root);
  return 0;
}
