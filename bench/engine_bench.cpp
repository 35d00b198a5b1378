// Requests per second and p99 latency of the engine on loopback, measured
// with wrk: GET /api/health and GET of a console file, at 1 and 64
// connections; nginx serving the same file, measured in turns with the
// engine, is the reference ratio. Then, on a state of about 10 MB, a list
// read against the static route's rate and the memory the engine holds
// while 20 clients read a list slowly.
// Needs `wrk` and `nginx` on the PATH (Debian: wrk, nginx-light); without
// them the figures that need them are skipped.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "bench_http.h"
#include "peak_memory.h"
#include "engine/core/server.h"
#include "json/record.h"
#include "net/test_http_client.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;

namespace {

// What one wrk run gave: runWrk fills it, better picks between two of them and print shows one,
// with a second as reference. ok means that rps is above 0, so code that has checked ok may divide
// by rps. p99ms can still be 0 when ok is set, if the output had no 99% line.
struct Figures {
  bool ok = false;
  double rps = 0;
  double p99ms = 0;
};

// Takes the number and unit as wrk prints them: "850" and "us" give 0.85, "1.25" and "s" give
// 1250. Milliseconds match none of the tests and come back unchanged.
double toMillis(const std::string& num, const std::string& unit) {
  double v = std::atof(num.c_str());
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

Figures runWrk(const std::string& url, int conns, int seconds) {
  Figures f;
  // wrk refuses to run with fewer connections than threads, so a single connection gets a single
  // thread.
  int threads = conns == 1 ? 1 : 4;
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s '" + url + "' 2>&1";
  // The command sends stderr to the same pipe, so wrk's own error text ends up in out and is
  // printed when there is no rate.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return f;
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::atof(m[1].str().c_str());
  // The order of the units matters, since the first that fits wins. With m ahead of ms, "3.20ms"
  // would be read as 3.2 minutes, that is 192,000 ms.
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|m))"))) f.p99ms = toMillis(m[1], m[2]);
  f.ok = f.rps > 0;
  if (!f.ok) std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  return f;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// ref may be null, for routes without a reference, or hold no figure; both leave out the part in
// brackets. A ratio above 1 means the engine served more requests per second than nginx.
void print(const char* what, int conns, const Figures& f, const Figures* ref) {
  if (!f.ok) {
    std::printf("%-32s c=%-3d  (no figure)\n", what, conns);
    return;
  }
  std::printf("%-32s c=%-3d  %10.0f req/s  p99 %7.3f ms", what, conns, f.rps, f.p99ms);
  if (ref && ref->ok) std::printf("  (nginx %10.0f req/s, p99 %7.3f ms; ratio %.2f)", ref->rps, ref->p99ms, f.rps / ref->rps);
  std::printf("\n");
}

// A state of about 10 MB: 500 apps whose versions carry five store texts
// of 4,000 characters each, 5,000 devices (about 1 MB of list) and three
// bundle IDs (a list of about 500 bytes).
vellumar::store::State largeState() {
  vellumar::store::State st;
  // Nearly all of the size comes from this text: 500 apps times 5 locales times 4,000 characters
  // is 10,000,000 characters.
  const std::string text(4000, 'x');
  for (int a = 0; a < 500; a++) {
    vellumar::model::App app;
    app.ID = "app_" + std::to_string(a);
    app.Name = "App " + std::to_string(a);
    app.BundleID = "com.example.app" + std::to_string(a);
    vellumar::model::Version v;
    v.ID = "ver_" + std::to_string(a);
    v.AppID = app.ID;
    v.VersionString = "1.0";
    for (const char* loc : {"en-US", "de-DE", "fr-FR", "ja", "zh-Hans"}) {
      vellumar::model::Localization l;
      l.ID = v.ID + "_" + loc;
      l.Locale = loc;
      l.Description = text;
      v.Localizations.push_back(l);
    }
    app.Versions.push_back(v);
    st.Apps.push_back(app);
  }
  for (int d = 0; d < 5000; d++) {
    vellumar::model::Device dev;
    dev.ID = "device_" + std::to_string(d);
    // Gives each device its own UDID of fixed length: device 0 ends in 0000000000000001 and device
    // 4999 in 0000000000001388, which is 5000 in hexadecimal.
    dev.UDID = fmt::format("00008120-{:016X}", d + 1);
    dev.Name = "iPhone of tester " + std::to_string(d);
    dev.Platform = "IOS";
    dev.Status = "ENABLED";
    dev.Enabled = true;
    dev.Model = "iPhone 15 Pro";
    st.Devices.push_back(dev);
  }
  // With only three entries the list is short, so its rate reflects the cost of handling a request
  // more than that of sending bytes.
  for (int b = 0; b < 3; b++) {
    vellumar::model::Bundle bundle;
    bundle.ID = "bundle_" + std::to_string(b);
    bundle.Identifier = "com.example.app" + std::to_string(b);
    bundle.Name = "Example App " + std::to_string(b);
    st.Bundles.push_back(bundle);
  }
  return st;
}

using vellumar::bench::residentBytes;
using vellumar::bench::slowReader;

// The reads of a large state: a list read beside the static route, then
// memory with 20 slow readers of the device list.
void largeStateFigures(const std::string& dir, const std::string& ui, int seconds) {
  // Lies inside the benchmark's temporary folder, so main's final cleanup removes it as well.
  std::string data = dir + "/large";
  ::mkdir(data.c_str(), 0700);
  auto text = vellumar::json::Marshal(largeState());
  if (!text.ok()) return;
  writeFile(data + "/state.json", *text);
  auto st = vellumar::store::Open(data);
  if (!st.ok()) {
    std::fprintf(stderr, "open large state: %s\n", st.error().message().c_str());
    return;
  }
  struct stat fileInfo{};
  ::stat((data + "/state.json").c_str(), &fileInfo);
  // The size on disk in MiB, used below as the measure for memory growth.
  const double stateMB = static_cast<double>(fileInfo.st_size) / (1 << 20);
  // The engine gets a plain pointer while st keeps the store. st is declared first and so
  // destroyed last, which keeps the store alive as long as the engine. Port 0 lets the system
  // choose, so the address can be read only after Start.
  auto eng = engine::Server::New(st->get(), true, "127.0.0.1:0", ui);
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "engine start: %s\n", err.message().c_str());
    return;
  }
  std::string addr = eng->ListenAddr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  std::string url = "http://" + addr;
  std::printf("state of %.1f MB (state.json)\n", stateMB);
  for (int conns : {1, 64}) {
    // The static route is measured right before the list at the same number of connections, so the
    // ratio compares like with like.
    auto stat = runWrk(url + "/api/health", conns, seconds);
    auto list = runWrk(url + "/api/account/bundles", conns, seconds);
    print("GET /api/health", conns, stat, nullptr);
    print("GET /api/account/bundles", conns, list, nullptr);
    if (stat.ok && list.ok) std::printf("%-32s c=%-3d  ratio %.2f (goal: at least 0.25)\n", "  list / static route", conns, list.rps / stat.rps);
  }

  // One read first, so what the reply path allocates once is in the base.
  int warm = slowReader(port, "/api/account/devices");
  if (warm >= 0) ::close(warm);
  const size_t before = residentBytes();
  std::vector<int> readers;
  // A reader that fails to connect is left out, and the printed line gives the number that really
  // were held, which may be under 20.
  for (int i = 0; i < 20; i++)
    if (int fd = slowReader(port, "/api/account/devices"); fd >= 0) readers.push_back(fd);
  // Must be read while the sockets are open. slowReader returns after the first byte of a reply,
  // so by now each reader in the list has a reply under way.
  const size_t held = residentBytes();
  // The sizes are unsigned, so subtracting when memory shrank would wrap round to a huge number;
  // such a run counts as no growth.
  const double grownMB = held > before ? static_cast<double>(held - before) / (1 << 20) : 0;
  std::printf("%zu slow readers of GET /api/account/devices: resident %.1f MB -> %.1f MB, growth %.1f MB = %.2fx "
              "the state (goal: under 2x)\n",
              readers.size(), static_cast<double>(before) / (1 << 20), static_cast<double>(held) / (1 << 20), grownMB,
              grownMB / stateMB);
  // Closing the sockets ends the stalled replies before the engine is asked to stop.
  for (int fd : readers) ::close(fd);
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(5, 1);
  // Zero, negative or non-numeric input falls back to 5 seconds.
  if (seconds <= 0) seconds = 5;
  if (!bench::tool("wrk")) {
    std::printf("engine_bench: no wrk (scripts/setup --bench); nothing measured\n");
    return 0;
  }
  char tmpl[] = "/tmp/engine-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ui = dir + "/ui";
  ::mkdir(ui.c_str(), 0700);
  ::mkdir((ui + "/assets").c_str(), 0700);
  writeFile(ui + "/index.html", "<!doctype html><html><body><div id=app></div></body></html>");
  // Each name carries the length so far, which keeps the names distinct: the first line is 26
  // bytes long, so value0 is followed by value26. The file passes 16 KiB by less than one line.
  std::string js;
  while (js.size() < 16 * 1024) js += "export const value" + std::to_string(js.size()) + " = 42;\n";
  writeFile(ui + "/assets/index-bench.js", js);

  // This engine has no store; it is asked just for the health route and the static file. The list
  // reads use a second engine with a state of its own.
  auto eng = engine::Server::New(nullptr, true, "127.0.0.1:0", ui);
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "engine start: %s\n", err.message().c_str());
    return 1;
  }
  std::string engineURL = "http://" + eng->ListenAddr();

  // nginx on its own port over the same folder.
  pid_t nginx = -1;
  // Stays empty until nginx accepts a connection. The later steps test it to decide whether there
  // is a reference to measure.
  std::string nginxBase;
  if (bench::tool("nginx")) {
    int port = 0;
    {
      // nginx needs its port number written in the configuration, so a short-lived engine takes a
      // free one, reports it and gives it up again. Start returns an error on failure, hence the
      // negation.
      auto probe = engine::Server::New(nullptr, true, "127.0.0.1:0", ui);
      if (!probe->Start()) {
        std::string a = probe->ListenAddr();
        port = std::atoi(a.substr(a.rfind(':') + 1).c_str());
        (void)probe->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(2)));
      }
    }
    std::string conf = dir + "/nginx.conf";
    // "daemon off" keeps nginx the direct child of this process, so the pid from fork is the one
    // to signal and wait for at the end. Its pid file, log and temporary paths all lie in the
    // benchmark's folder.
    writeFile(conf, "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                        "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                        "  include /etc/nginx/mime.types;\n  client_body_temp_path " + dir + ";\n"
                        "  proxy_temp_path " + dir + ";\n  fastcgi_temp_path " + dir + ";\n"
                        "  uwsgi_temp_path " + dir + ";\n  scgi_temp_path " + dir + ";\n"
                        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + ui +
                        ";\n  }\n}\n");
    nginx = ::fork();
    if (nginx == 0) {
      ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it answers (or give up after 5 s).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // If the time runs out, nginxBase stays empty and the engine is measured without a reference.
    while (std::chrono::steady_clock::now() < until) {
      vellumar::net::testing::RawConn c(port);
      if (c.connected()) {
        nginxBase = "http://127.0.0.1:" + std::to_string(port);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else {
    std::printf("engine_bench: no nginx (scripts/setup --bench); no reference\n");
  }

  std::printf("engine_bench (%d s per figure)\n", seconds);
  for (int conns : {1, 64}) {
    auto health = runWrk(engineURL + "/api/health", conns, seconds);
    print("GET /api/health", conns, health, nullptr);
  }
  // The engine and nginx take turns, twice; the better run of each counts.
  auto better = [](const Figures& a, const Figures& b) { return b.ok && (!a.ok || b.rps > a.rps) ? b : a; };
  for (int conns : {1, 64}) {
    // Both start with ok false, so the first run that gives a figure replaces them. The rate alone
    // decides, and the p99 shown belongs to the run with the higher rate, even if the other run
    // had a lower one.
    Figures file, ref;
    for (int round = 0; round < 2; ++round) {
      file = better(file, runWrk(engineURL + "/assets/index-bench.js", conns, seconds));
      if (!nginxBase.empty()) ref = better(ref, runWrk(nginxBase + "/assets/index-bench.js", conns, seconds));
    }
    print("GET /assets/index-bench.js (16K)", conns, file, nginxBase.empty() ? nullptr : &ref);
  }

  largeStateFigures(dir, ui, seconds);

  // Holds only if fork gave a child. Waiting for it to end means nginx is no longer using the
  // folder when that is deleted.
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  std::string rm = "rm -rf '" + dir + "'";
  (void)std::system(rm.c_str());
  return 0;
}
