// The app list: (1) the local work of a live refresh (the merge against the
// stored apps for the icon decisions, then the mutation that merges again
// and saves) on a state of 2,000 apps and 20,000 builds, against a plain
// save of that state (encode, write, fsync, rename), the store's own
// reference; (2) requests per second of a cached (HIT) GET
// /api/account/apps against GET /api/health at 16 connections, measured
// with wrk in the same run, the two taking turns. Needs `wrk` for (2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench_http.h"
#include "base/strings.h"
#include "engine/apps/apps.h"
#include "engine/core/server.h"
#include "json/record.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// apps apps with two versions of two localizations each, builds builds
// spread over them, and one active API-key account.
store::State makeState(int apps, int builds) {
  store::State st;
  base::Time t = base::Time::Unix(1760000000, 0);
  for (int i = 0; i < apps; ++i) {
    model::App a;
    a.ID = std::to_string(1000000 + i);
    a.Name = "App " + std::to_string(i);
    a.BundleID = "com.example.app" + std::to_string(i);
    a.SKU = "SKU" + std::to_string(i);
    a.PrimaryLocale = "en-US";
    a.Platform = "IOS";
    a.IconURL = "https://is1.example/image/" + a.ID + "/256x256bb.png";
    a.CreatedAt = t;
    for (int v = 0; v < 2; ++v) {
      model::Version ver;
      ver.ID = "ver_" + std::to_string(i * 2 + v);
      ver.AppID = a.ID;
      ver.VersionString = "1." + std::to_string(v);
      ver.Platform = "IOS";
      ver.State = v ? "PREPARE_FOR_SUBMISSION" : "READY_FOR_SALE";
      ver.ReleaseType = "MANUAL";
      ver.CreatedAt = t;
      for (const char* loc : {"en-US", "zh-Hans"}) {
        model::Localization l;
        l.ID = "loc_" + ver.ID + loc;
        l.Locale = loc;
        l.Name = a.Name;
        l.Description = std::string(300, 'd');
        l.Keywords = "one,two,three";
        l.SupportURL = "https://support.example";
        ver.Localizations.push_back(std::move(l));
      }
      a.Versions.push_back(std::move(ver));
    }
    st.Apps.push_back(std::move(a));
  }
  for (int i = 0; i < builds; ++i) {
    model::Build b;
    b.ID = "build-" + std::to_string(i);
    b.AppID = std::to_string(1000000 + i % apps);
    b.Version = "1.0";
    b.BuildNumber = std::to_string(i);
    b.Platform = "IOS";
    b.ProcessingState = "VALID";
    b.UploadedAt = t;
    b.ExpiresAt = t;
    st.Builds.push_back(std::move(b));
  }
  model::Account acct;
  acct.ID = "acct1";
  acct.Mode = "apikey";
  acct.KeyID = "K";
  acct.IssuerID = "I";
  st.Accounts = {acct};
  st.ActiveAccountID = "acct1";
  return st;
}

// Apple's view of the same apps: the four listed attributes, in reverse order.
std::vector<model::App> remoteOf(const store::State& st) {
  std::vector<model::App> out;
  for (auto it = st.Apps.rbegin(); it != st.Apps.rend(); ++it) {
    model::App a;
    a.ID = it->ID;
    a.Name = it->Name + " (renamed)";
    a.BundleID = base::ToUpper(it->BundleID);
    a.SKU = it->SKU;
    a.PrimaryLocale = it->PrimaryLocale;
    out.push_back(std::move(a));
  }
  return out;
}

double plainSave(const std::string& dir, const store::State& st) {
  auto t0 = Clock::now();
  auto text = json::Marshal(st);
  std::string tmp = dir + "/plain.tmp", dst = dir + "/plain.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  size_t done = 0;
  while (text.ok() && done < text->size()) {
    ssize_t w = ::write(fd, text->data() + done, text->size() - done);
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

std::unique_ptr<store::Store> openWith(const std::string& dir, const store::State& st) {
  ::mkdir(dir.c_str(), 0700);
  auto text = json::Marshal(st);
  if (!text.ok() || base::WriteFileAtomic(dir + "/state.json", *text, 0600)) return nullptr;
  auto s = store::Open(dir);
  return s.ok() ? std::move(s).value() : nullptr;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What chromium sends with the console's requests.
constexpr const char* kBrowserAcceptEncoding = "Accept-Encoding: gzip, deflate, br, zstd";

using vellumar::bench::wrkRPS;

void mergeFigures(const std::string& dir) {
  const int rounds = bench::sized(5, 1);
  store::State st = makeState(bench::sized(2000, 20), bench::sized(20000, 200));
  auto remote = remoteOf(st);
  auto s = openWith(dir + "/merge", st);
  if (!s) {
    std::fprintf(stderr, "apps_bench: cannot open the store\n");
    return;
  }
  std::vector<double> merge, save;
  for (int i = 0; i < rounds; ++i) {
    // Alternate names so every round really changes the app list.
    for (auto& a : remote) a.Name = (i % 2 ? "A " : "B ") + a.ID;
    auto t0 = Clock::now();
    engine::appIconResults icons;
    std::vector<model::App> first;
    (void)s->View([&](const store::State& live) {
      first = engine::mergeRemoteApps(remote, live.Apps);
      return base::Error();
    });
    if (auto err = engine::storeRemoteApps(*s, remote, icons)) {
      std::fprintf(stderr, "merge: %s\n", err.message().c_str());
      return;
    }
    merge.push_back(msSince(t0));
    save.push_back(plainSave(dir, s->Snapshot()));
  }
  double m = median(merge), p = median(save);
  std::printf("%-58s %10.1f ms\n", "refresh merge, 2,000 apps + 20,000 builds (median of 5)", m);
  std::printf("%-58s %10.1f ms\n", "plain save of that state (encode, write, fsync, rename)", p);
  std::printf("%-58s %10.2f x  (goal: at most 2)\n", "ratio", m / p);
}

void readFigures(const std::string& dir, int seconds, int apps) {
  if (!bench::tool("wrk")) {
    std::printf("apps_bench: no wrk (scripts/setup --bench); no request figures\n");
    return;
  }
  auto s = openWith(dir + "/read-" + std::to_string(apps), makeState(apps, apps * 10));
  if (!s) return;
  auto eng = engine::Server::New(s.get(), false, "127.0.0.1:0", dir + "/no-ui");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "engine start: %s\n", err.message().c_str());
    return;
  }
  // A refresh that finds nothing new marks the list fresh: every read in
  // the window is a HIT and asks no one.
  (void)eng->syncCached(base::Context::Background(), "apps", std::chrono::hours(1), false,
                        [](const base::Context&) { return base::Error(); });
  std::string base = "http://" + eng->ListenAddr();
  // The three take turns, twice; the better run of each counts. The list is
  // read as a plain client (wrk sends no Accept-Encoding) and as the console's
  // browser reads it.
  std::string url = base + "/api/account/apps";
  double health = 0, list = 0, listGzip = 0;
  for (int round = 0; round < 2; ++round) {
    health = std::max(health, wrkRPS(base + "/api/health", 16, seconds));
    list = std::max(list, wrkRPS(url, 16, seconds));
    listGzip = std::max(listGzip, wrkRPS(url, 16, seconds, kBrowserAcceptEncoding));
  }
  std::string n = std::to_string(apps);
  std::printf("%-58s %10.0f req/s\n", "GET /api/health, 16 connections", health);
  std::printf("%-58s %10.0f req/s\n", ("GET /api/account/apps (HIT, " + n + " apps), 16 connections").c_str(), list);
  if (health > 0) std::printf("%-58s %10.2f\n", "  ratio, no Accept-Encoding", list / health);
  std::printf("%-58s %10.0f req/s\n", ("  the same as the browser asks (gzip), " + n + " apps").c_str(), listGzip);
  if (health > 0) std::printf("%-58s %10.2f    (goal: at least 0.5)\n", "  ratio, gzip", listGzip / health);
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(5, 1);
  if (seconds <= 0) seconds = 5;
  char tmpl[] = "/tmp/apps-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::printf("apps_bench\n");
  if (!std::getenv("APPS_BENCH_READ_ONLY")) mergeFigures(dir);
  for (int apps : {10, 50}) readFigures(dir, seconds, apps);
  (void)base::RemoveAll(dir);
  return 0;
}
