// Reads beside writes, and large replies, on states of a large account's
// size (the engine in process, demo mode, clients on loopback):
//  1. reads per second and p99 of the device list with one client editing a
//     localization in a loop, against the same reads alone, on states of
//     about 10 and 100 MB (goal: at least 0.8x the reads, p99 at most 2x),
//     and beside a bare writer of the state's bytes, which holds no lock:
//     what the machine itself lets a stream of saves cost the reads;
//  2. one app's reply and one version's localization list on the 100 MB
//     state, against nginx serving the same bytes from files (goal: at
//     least 0.3x), with GET /api/health beside them;
//  3. the memory the engine holds while 20 clients read a 70 MB reply at
//     once (one app with 2,064 versions: its versions list, and the app),
//     above the state loaded (goal: at most 1.5x the reply).
// Needs wrk for parts 1 and 2 and nginx for part 2 (scripts/setup --bench).
//
//   reply_bench [seconds [parts]]   seconds of each wrk run (default 5), and
//                                   which parts to run (default 123)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bare_write.h"
#include "base/file.h"
#include "bench_engine.h"
#include "bench_http.h"
#include "peak_memory.h"
#include "realistic_state.h"
#include "smoke.h"

using namespace vellumar;
using bench::Engine;
using bench::mib;

namespace {

struct WrkResult {
  double rps = 0, p99ms = 0;
};

double toMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

WrkResult wrk(const std::string& url, int conns, int seconds) {
  std::string out = bench::wrkOutput(url, conns, seconds, nullptr, true);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::atof(m[1].str().c_str());
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)")))
    r.p99ms = toMs(std::atof(m[1].str().c_str()), m[2].str());
  if (r.rps == 0) std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  return r;
}

// One request on its own connection; the body, or empty on failure.
std::string get(int port, const std::string& target) { return bench::getBody(port, target); }

// A client that edits one localization after another until stop, each
// edit a request of its own on one kept connection; the edits it made.
void editLoop(int port, int apps, std::atomic<bool>& stop, std::atomic<int>& edits) {
  int fd = bench::connectTo(port);
  if (fd < 0) return;
  char buf[65536];
  for (int i = 0; !stop; i++) {
    const std::string ver = "ver_" + std::to_string(i % apps) + "_0";
    // The first 39 locales: the last one ("en-IN") is none the API takes.
    const std::string body = "{\"locale\":\"" + bench::benchLocales()[static_cast<size_t>(i) % 39] +
                             "\",\"whats_new\":\"Edit " + std::to_string(i) + ": fixes.\"}";
    std::string req = "POST /api/account/versions/" + ver +
                      "/localizations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!bench::sendAll(fd, req)) break;
    // Read one reply: its head, then Content-Length bytes.
    std::string got;
    size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      got.append(buf, static_cast<size_t>(n));
      size_t head = got.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        std::smatch m;
        std::string h = got.substr(0, head);
        if (!std::regex_search(h, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) break;
        need = head + 4 + std::stoul(m[1].str());
        if (got.compare(9, 3, "200") != 0) std::fprintf(stderr, "edit answered %s\n", got.substr(0, 12).c_str());
      }
    }
    edits++;
  }
  ::close(fd);
}

// A writer that is no engine's: the state file's bytes written to a file
// beside it, synced and renamed over the last copy, until stop; the writes
// it made. What a stream of saves of that size costs the machine's other
// work (page cache, memory bandwidth, the disk) with no lock at all.
void bareWriteLoop(const std::string& dir, std::atomic<bool>& stop, std::atomic<int>& writes) {
  const std::string data = base::ReadFile(dir + "/state.json").value_or("");
  while (!stop && !data.empty() && bench::bareWrite(dir, data, "bare")) writes++;
}

void readsBesideWrites(const std::string& root, int seconds) {
  std::printf("\n1. device-list reads (wrk, 16 connections, %d s) alone, beside one client editing, and beside a\n"
              "   bare writer (no engine: the state's bytes written, synced and renamed in a loop); the ratios are\n"
              "   beside the editor against alone, and (p99) against beside the bare writer\n",
              seconds);
  std::printf("%9s %11s %9s %11s %9s %9s %11s %9s %9s %8s %9s %9s %5s\n", "state MB", "alone r/s", "p99 ms",
              "beside r/s", "p99 ms", "edits/s", "bare r/s", "p99 ms", "writes/s", "reads", "p99", "vs bare", "load");
  for (int apps : {20, 200}) {
    Engine e;
    const std::string dir = root + "/rw" + std::to_string(apps);
    if (!start(e, dir, bench::realisticState(apps))) return;
    const std::string url = e.url() + "/api/account/devices";
    WrkResult alone = wrk(url, 16, seconds);
    // Beside the client editing, then beside the bare writer.
    auto beside = [&](auto&& loop) {
      std::atomic<bool> stop{false};
      std::atomic<int> done{0};
      std::thread writer([&] { loop(stop, done); });
      auto t0 = std::chrono::steady_clock::now();
      WrkResult r = wrk(url, 16, seconds);
      stop = true;
      writer.join();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return std::pair{r, done / secs};
    };
    auto [edited, editsPerSec] =
        beside([&](std::atomic<bool>& stop, std::atomic<int>& n) { editLoop(e.port, apps, stop, n); });
    auto [bare, writesPerSec] =
        beside([&](std::atomic<bool>& stop, std::atomic<int>& n) { bareWriteLoop(dir, stop, n); });
    std::printf("%9.1f %11.0f %9.2f %11.0f %9.2f %9.1f %11.0f %9.2f %9.1f %7.2fx %8.2fx %8.2fx %5.1f\n", e.stateMB,
                alone.rps, alone.p99ms, edited.rps, edited.p99ms, editsPerSec, bare.rps, bare.p99ms, writesPerSec,
                alone.rps > 0 ? edited.rps / alone.rps : 0, alone.p99ms > 0 ? edited.p99ms / alone.p99ms : 0,
                bare.p99ms > 0 ? edited.p99ms / bare.p99ms : 0, bench::loadAverage());
    std::fflush(stdout);
  }
}

void largeReplies(const std::string& root, int seconds) {
  Engine e;
  if (!start(e, root + "/large", bench::realisticState(200))) return;
  struct Route {
    const char* name;
    std::string target;
    std::string file;
  };
  const std::vector<Route> routes = {{"one app", "/api/account/apps/app_7", "app.json"},
                                     {"localization list", "/api/account/versions/ver_7_0/localizations", "locs.json"}};
  const std::string ngx = root + "/nginx";
  (void)base::MkdirAll(ngx + "/www", 0755);
  for (const auto& r : routes) {
    std::string body = get(e.port, r.target);
    if (body.empty()) {
      std::fprintf(stderr, "%s: no reply\n", r.target.c_str());
      return;
    }
    std::ofstream(ngx + "/www/" + r.file, std::ios::binary) << body;
  }
  int nport = 0;
  pid_t nginx = bench::startNginx(ngx, nport);
  if (nginx < 0) return;
  std::printf("\n2. large replies on a %.1f MB state (wrk, 16 connections, %d s)\n", e.stateMB, seconds);
  const double health = wrk(e.url() + "/api/health", 16, seconds).rps;
  std::printf("%-18s %9s %11s %11s %8s %10s %5s\n", "reply", "KB", "engine r/s", "nginx r/s", "vs nginx", "vs health",
              "load");
  for (const auto& r : routes) {
    struct stat sb{};
    ::stat((ngx + "/www/" + r.file).c_str(), &sb);
    double mine = wrk(e.url() + r.target, 16, seconds).rps;
    double theirs = wrk("http://127.0.0.1:" + std::to_string(nport) + "/" + r.file, 16, seconds).rps;
    std::printf("%-18s %9.0f %11.0f %11.0f %7.2fx %9.3fx %5.1f\n", r.name, static_cast<double>(sb.st_size) / 1024, mine,
                theirs, theirs > 0 ? mine / theirs : 0, health > 0 ? mine / health : 0, bench::loadAverage());
  }
  std::printf("%-18s %9s %11.0f\n", "/api/health", "", health);
  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
}

// One app with 2,064 versions of three localizations each: about 70 MB.
store::State manyVersions() {
  store::State st;
  bench::TextSource t(2064);
  const base::Time at = base::Time::Date(2025, 6, 1, 12, 0, 0);
  model::App app;
  app.ID = "app_big";
  app.Name = "Big";
  app.BundleID = "com.example.big";
  for (int v = 0, n = bench::sized(2064, 100); v < n; v++) {
    model::Version ver;
    ver.ID = "ver_big_" + std::to_string(v);
    ver.AppID = app.ID;
    ver.VersionString = "1." + std::to_string(v);
    ver.Platform = "IOS";
    ver.State = "READY_FOR_SALE";
    ver.CreatedAt = at;
    for (int l = 0; l < 3; l++) ver.Localizations.push_back(bench::benchLocalization(t, ver.ID, bench::benchLocales()[l], at));
    app.Versions.push_back(std::move(ver));
  }
  st.Apps.push_back(std::move(app));
  return st;
}

void concurrentLargeReads(const std::string& root) {
  Engine e;
  if (!start(e, root + "/many", manyVersions())) return;
  std::printf("\n3. memory while 20 clients read one large reply at once (state %.1f MB)\n", e.stateMB);
  std::printf("%-14s %9s %12s %12s %10s %8s\n", "reply", "MB", "loaded MiB", "peak MiB", "above MiB", "x reply");
  for (const char* target : {"/api/account/apps/app_big/versions", "/api/account/apps/app_big"}) {
    const size_t replyBytes = get(e.port, target).size();
    const size_t before = bench::residentBytes();
    bench::resetPeak();
    std::vector<int> readers;
    for (int i = 0; i < 20; i++) {
      int fd = bench::slowReader(e.port, target);
      if (fd >= 0) readers.push_back(fd);
    }
    const size_t peak = static_cast<size_t>(std::max(0L, bench::statusKiB("VmHWM:"))) * 1024;
    // Every reply runs to its end, all read at once.
    std::atomic<size_t> complete{0};
    std::vector<std::thread> drains;
    for (int fd : readers)
      drains.emplace_back([fd, replyBytes, &complete] {
        std::vector<char> buf(1 << 16);
        size_t got = 1;
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
        if (got > replyBytes) complete++;
        ::close(fd);
      });
    for (auto& t : drains) t.join();
    const double above = peak > before ? mib(peak - before) : 0;
    std::printf("%-14s %9.1f %12.0f %12.0f %10.1f %7.2fx   (%zu of 20 complete)\n",
                std::string(target).find("versions") != std::string::npos ? "versions list" : "app", mib(replyBytes),
                mib(before), mib(peak), above, replyBytes ? above / mib(replyBytes) : 0, complete.load());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(5, 1);
  const std::string parts = argc > 2 ? argv[2] : "123";
  auto part = [&](char c) { return parts.find(c) != std::string::npos; };
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string root = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/reply-bench-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  ::chmod(root.c_str(), 0755);
  const bool wrk = bench::tool("wrk");
  if (!wrk && (part('1') || part('2'))) std::printf("1., 2. skipped: no wrk (scripts/setup --bench)\n");
  if (wrk && part('1')) readsBesideWrites(root, seconds);
  if (wrk && part('2')) {
    if (bench::tool("nginx")) largeReplies(root, seconds);
    else std::printf("\n2. skipped: no nginx (scripts/setup --bench)\n");
  }
  if (part('3')) concurrentLargeReads(root);
  (void)base::RemoveAll(root);
  return 0;
}
