// Screenshot set upload memory: eight 25 MiB screenshots (200 MiB) sent by
// curl to a live engine, each going on to the fake App Store Connect service
// in 8 MiB operations, one screenshot after another as the console sends
// them. The fake and curl run in other processes, so the peak resident size
// printed is the engine's alone; the aim is growth under 64 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "asc_bench_util.h"
#include "base/file.h"
#include "engine/core/server.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "model/account.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

const int kShots = bench::sized(8, 2);
// The shift applies to whichever size is chosen: 25 << 20 is 26,214,400 bytes, and the smoke run's
// 2 << 20 is 2,097,152. The 64-bit type also carries into kShots * kShotSize below.
const int64_t kShotSize = bench::sized(int64_t{25}, int64_t{2}) << 20;
const int64_t kChunk = bench::sized(int64_t{8}, int64_t{1}) << 20;

// Current and peak resident size in KiB, as the kernel reports them for this process; a figure
// whose line is absent stays -1. Both labels are six characters long, and stol skips the blanks
// after them and stops at the unit.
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

// A 1290x2796 PNG header over varied bytes: the upload reads only the header.
bool writeShot(const std::string& path) {
  if (!bench::WriteBenchFile(path, kShotSize)) return false;
  // The explicit length is needed because the literal holds NUL bytes, which would otherwise end
  // the string early. Opening with in and out neither creates nor truncates the file, so it must
  // exist by now, and these 29 bytes replace its start without changing its size.
  std::string header("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x05\x0a\x00\x00\x0a\xec\x08\x02\x00\x00\x00", 29);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main() {
  std::string dir = fakes::TestTempDir("screenshot-bench");
  std::string shot = dir + "/shot.png";
  if (!writeShot(shot)) {
    std::fprintf(stderr, "screenshot_bench: cannot write the image in %s\n", dir.c_str());
    return 1;
  }
  bench::FakeChild fake = bench::StartFakeChild([chunk = kChunk](fakes::FakeASC& f) {
    f.EnableState();
    f.Put("apps", "100", {{"bundleId", "com.bench"}});
    // Version string and platform, like the app's ID and bundle ID, agree with the state put in
    // the store below; only the version's own ID differs (asv1 here, ver_1 there). Change them
    // together.
    f.Put("appStoreVersions", "asv1", {{"versionString", "1.0"}, {"platform", "IOS"}},
          {{"app", fakes::FakeASC::To("apps", "100")}});
    f.EnableAssetUploads("appScreenshots", chunk, /*keepBytes=*/false);
  });
  if (fake.port == 0) {
    std::fprintf(stderr, "screenshot_bench: fake service did not start\n");
    return 1;
  }

  std::string data = dir + "/data";
  (void)base::MkdirAll(data, 0700);
  auto st = store::Open(data);
  if (!st.ok()) {
    std::fprintf(stderr, "screenshot_bench: %s\n", st.error().message().c_str());
    fake.Stop();
    return 1;
  }
  (void)(*st)->Mutate([](store::State& s) {
    model::Account a;
    a.ID = "acct1";
    a.Mode = "apikey";
    a.KeyID = "BENCHKEY";
    a.IssuerID = "bench-issuer";
    s.Accounts = {a};
    s.ActiveAccountID = "acct1";
    model::App app;
    app.ID = "100";
    app.BundleID = "com.bench";
    model::Version v;
    v.ID = "ver_1";
    v.VersionString = "1.0";
    v.Platform = "IOS";
    model::Localization l;
    // The upload URL names this ID, so the two must stay the same.
    l.ID = "loc_1";
    l.Locale = "en-US";
    v.Localizations = {l};
    app.Versions = {v};
    s.Apps = {app};
    return base::Error();
  });
  (void)(*st)->SetAccountSecret("acct1", model::AccountSecret{fakes::GenerateECPKCS8(), "", ""});
  // The server gets a bare pointer to the store, which st owns; st is declared first and so
  // outlives it. Port 0 lets the system pick a free port, read back through ListenAddr once
  // started.
  auto eng = engine::Server::New(st->get(), false, "127.0.0.1:0", "/nonexistent-ui");
  eng->ASCBaseURL = fake.BaseURL();
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "screenshot_bench: %s\n", err.message().c_str());
    fake.Stop();
    return 1;
  }
  std::string url = "http://" + eng->ListenAddr() + "/api/account/version-localizations/loc_1/screenshots";

  // Taken after the start, so that opening the store and starting the engine count in the baseline
  // and not as growth.
  auto [rssBefore, hwmBefore] = rssKiB();
  auto t0 = Clock::now();
  int ok = 0;
  for (int i = 0; i < kShots; i++) {
    // The reply's body is discarded, leaving the status code as curl's only output. Each upload
    // sends the same file under a name of its own, shot0.png, shot1.png and so on.
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + shot + ";filename=shot" +
                      std::to_string(i) + ".png' " + url;
    // Stays empty if curl cannot be launched, which then counts as a failed upload.
    std::string code;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[16];
      size_t n = fread(buf, 1, sizeof buf, p);
      code.assign(buf, n);
      ::pclose(p);
    }
    if (code == "200") ok++;
  }
  auto t1 = Clock::now();
  // Read while the engine still runs, before its shutdown can release memory or add to the peak.
  auto [rssAfter, hwmAfter] = rssKiB();
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  fake.Stop();
  (void)base::RemoveAll(dir);

  double secs = std::chrono::duration<double>(t1 - t0).count();
  double mib = static_cast<double>(kShots * kShotSize) / (1 << 20);
  std::printf("screenshot_bench: %d screenshots of %lld MiB (%.0f MiB) through the engine to App Store Connect, "
              "%lld MiB operations, loopback\n",
              kShots, static_cast<long long>(kShotSize >> 20), mib, static_cast<long long>(kChunk >> 20));
  std::printf("  uploads              %d of %d answered 200 in %.2f s (%.1f MiB/s)\n", ok, kShots, secs, mib / secs);
  // Growth is peak against peak: the high-water mark does not fall by itself, so uploads that stay
  // below the startup peak show 0.
  std::printf("  resident size        %7.1f MiB after (%.1f MiB before); peak %.1f MiB (%.1f MiB before; growth "
              "%.1f MiB, aim: < 64 MiB)\n",
              rssAfter / 1024.0, rssBefore / 1024.0, hwmAfter / 1024.0, hwmBefore / 1024.0,
              (hwmAfter - hwmBefore) / 1024.0);
  // Only the uploads decide the exit code; growth above the aim is printed but does not fail the
  // run.
  return ok == kShots ? 0 : 1;
}
