// What the read routes cost on a large state, and what held uploads cost:
//  1. on a state of about 10 MB, wrk at 16 connections against the push
//     channel list, the purchases of an app, a version's localizations, a
//     localization's screenshot sets and a version's review detail, each as
//     a ratio of GET /api/health (goal: at least 0.25);
//  2. on a state of about 63 MB whose bulk is outside the reply, the memory
//     the engine holds while 20 clients read the push channel list slowly
//     (goal: under 2x the 20 replies plus 20 MiB);
//  3. the memory the engine holds while 16 clients hold a 30 MB review
//     attachment upload open before its last bytes (goal: at most 64 MiB),
//     and that no spooled file is left once they hang up.
// Needs `wrk` on the PATH for part 1 (Debian: wrk).
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "bench_engine.h"
#include "bench_http.h"
#include "peak_memory.h"
#include "realistic_state.h"
#include "engine/core/server.h"
#include "json/record.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;
using vellumar::bench::slowReader;
using vellumar::bench::wrkRPS;
using vellumar::bench::connectTo;
using vellumar::bench::residentBytes;
using vellumar::bench::Engine;
using vellumar::bench::have;
using vellumar::bench::mib;
using vellumar::bench::sendAll;
using vellumar::bench::start;

namespace {

// Apps whose versions carry five store texts of textChars each; app_0 also
// has a review detail and screenshot sets, and purchases of its own.
store::State bulkyState(int apps, size_t textChars, int channels, int devicesPerChannel) {
  store::State st;
  const std::string text(textChars, 'x');
  for (int a = 0; a < apps; a++) {
    model::App app;
    app.ID = "app_" + std::to_string(a);
    app.Name = "App " + std::to_string(a);
    app.BundleID = "com.example.app" + std::to_string(a);
    model::Version v;
    v.ID = "ver_" + std::to_string(a);
    v.AppID = app.ID;
    v.VersionString = "1.0";
    for (const char* loc : {"en-US", "de-DE", "fr-FR", "ja", "zh-Hans"}) {
      model::Localization l;
      l.ID = v.ID + "_" + loc;
      l.Locale = loc;
      l.Description = text;
      if (a == 0) {
        model::ScreenshotSet set{l.ID + "_set", "APP_IPHONE_67", {}};
        for (int s = 0; s < 5; s++) {
          model::Screenshot shot;
          shot.ID = set.ID + "_" + std::to_string(s);
          shot.FileName = "shot" + std::to_string(s) + ".png";
          shot.Width = 1290;
          shot.Height = 2796;
          set.Screenshots.push_back(shot);
        }
        l.ScreenshotSets.push_back(set);
      }
      v.Localizations.push_back(l);
    }
    if (a == 0) {
      v.ReviewInfo.emplace();
      v.ReviewInfo->ContactEmail = "review@example.com";
      v.ReviewInfo->Notes = "Sign in with the demo account.";
    }
    app.Versions.push_back(v);
    st.Apps.push_back(app);
    for (int i = 0; i < 4; i++) {
      model::IAP p;
      p.ID = "iap_" + std::to_string(a) + "_" + std::to_string(i);
      p.AppID = app.ID;
      p.ProductID = "com.example.app" + std::to_string(a) + ".coins" + std::to_string(i);
      p.ReferenceName = "Coins " + std::to_string(i);
      p.Type = "CONSUMABLE";
      st.IAPs.push_back(p);
    }
  }
  for (int c = 0; c < channels; c++) {
    model::PushChannel ch;
    ch.ID = "push_channel_" + std::to_string(c);
    ch.Name = "Channel " + std::to_string(c);
    ch.AuthMode = "token";
    ch.Env = "production";
    ch.BundleID = "com.example.app" + std::to_string(c);
    for (int d = 0; d < devicesPerChannel; d++) {
      model::PushDevice dev;
      dev.ID = fmt::format("push_dev_{}_{}", c, d);
      dev.Token = fmt::format("{:064x}", c * 100000 + d);
      dev.Name = "Device " + std::to_string(d);
      ch.Devices.push_back(dev);
    }
    st.PushChannels.push_back(ch);
  }
  return st;
}

void readRates(const std::string& dir, int seconds) {
  Engine e;
  // 500 apps x 5 texts of 4,000 characters: about 10 MB.
  if (!start(e, dir + "/rates", bulkyState(500, 4000, 5, 20))) return;
  std::printf("1. state of %.1f MB, wrk -c16, %d s per figure\n", e.stateMB, seconds);
  const double health = wrkRPS(e.url() + "/api/health", 16, seconds);
  std::printf("   %-58s %10.0f req/s\n", "GET /api/health", health);
  for (const char* route : {"/api/account/push/channels", "/api/account/apps/app_0/iaps",
                            "/api/account/versions/ver_0/localizations",
                            "/api/account/version-localizations/ver_0_en-US/screenshot-sets",
                            "/api/account/versions/ver_0/review-detail"}) {
    double rps = wrkRPS(e.url() + route, 16, seconds);
    std::printf("   %-58s %10.0f req/s  ratio %.2f (goal: at least 0.25)\n", route, rps, health > 0 ? rps / health : 0);
  }
}

// Every GET list route of the engine on a state of about 100 MB beside
// nginx serving the same bytes from a file, in turns, at 1 and 16
// connections: the better of two runs of each counts.
void listRoutes(const std::string& dir, int seconds) {
  Engine e;
  store::State st = bench::realisticState(200);
  // 40 channels of 60 devices: a channel list of about 280 KB.
  store::State channels = bulkyState(0, 0, 40, 60);
  st.PushChannels = std::move(channels.PushChannels);
  for (int i = 0; i < 200; i++)
    st.PushRecords.push_back(model::PushRecord{.ID = "push_" + std::to_string(i), .ChannelID = "push_channel_0",
                                               .DeviceID = "push_dev_0_" + std::to_string(i % 60),
                                               .Title = "Build ready", .Body = "Build " + std::to_string(i),
                                               .Env = "production", .Status = "DELIVERED"});
  if (!start(e, dir + "/lists", st)) return;
  const std::vector<std::string> routes = {
      "/api/accounts", "/api/account/teams", "/api/account/apikeys", "/api/account/apps",
      "/api/account/apps/app_7/versions", "/api/account/versions/ver_7_0/localizations",
      "/api/account/version-localizations/loc_7_0_en-US/screenshot-sets",
      "/api/account/version-localizations/loc_7_0_en-US/preview-sets", "/api/account/apps/app_7/builds",
      "/api/account/apps/app_7/beta-groups", "/api/account/apps/app_7/iaps",
      "/api/account/apps/app_7/subscription-groups", "/api/account/apps/app_7/custom-pages",
      "/api/account/apps/app_7/experiments", "/api/account/apps/app_7/game-center",
      "/api/account/apps/app_7/data-usages", "/api/account/apps/app_7/assets", "/api/account/certs",
      "/api/account/cert-identifiers", "/api/account/devices", "/api/account/bundles", "/api/account/profiles",
      "/api/account/push/eligible-certs", "/api/account/push/channels",
      "/api/account/push/channels/push_channel_0/devices", "/api/account/push/channels/push_channel_0/history",
      "/api/files", "/api/local/udid-sessions", "/api/logs", "/api/account/territories"};
  const std::string ngx = dir + "/nginx";
  (void)base::MkdirAll(ngx + "/www", 0755);
  std::vector<std::string> files;
  for (size_t i = 0; i < routes.size(); i++) {
    files.push_back("r" + std::to_string(i) + ".json");
    std::ofstream(ngx + "/www/" + files.back(), std::ios::binary) << bench::getBody(e.port, routes[i]);
  }
  int nport = 0;
  pid_t nginx = bench::startNginx(ngx, nport);
  if (nginx < 0) return;
  std::printf("\n4. every GET list route on a %.1f MB state beside nginx serving the same bytes (wrk, %d s, the "
              "better of two turns; goal: at least 0.50x at 16 connections)\n",
              e.stateMB, seconds);
  std::printf("%-66s %9s %10s %10s %7s %10s %10s %7s %5s\n", "route", "KB", "c1 engine", "c1 nginx", "c1 x",
              "c16 engine", "c16 nginx", "c16 x", "load");
  for (size_t i = 0; i < routes.size(); i++) {
    struct stat sb{};
    ::stat((ngx + "/www/" + files[i]).c_str(), &sb);
    double mine[2] = {0, 0}, theirs[2] = {0, 0};
    for (int round = 0; round < 2; round++)
      for (int c = 0; c < 2; c++) {
        const int conns = c ? 16 : 1;
        mine[c] = std::max(mine[c], wrkRPS(e.url() + routes[i], conns, seconds));
        theirs[c] = std::max(theirs[c], wrkRPS("http://127.0.0.1:" + std::to_string(nport) + "/" + files[i], conns, seconds));
      }
    std::printf("%-66s %9.1f %10.0f %10.0f %6.2fx %10.0f %10.0f %6.2fx %5.1f\n", routes[i].c_str(),
                static_cast<double>(sb.st_size) / 1024, mine[0], theirs[0], theirs[0] > 0 ? mine[0] / theirs[0] : 0,
                mine[1], theirs[1], theirs[1] > 0 ? mine[1] / theirs[1] : 0, bench::loadAverage());
    std::fflush(stdout);
  }
  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
}

void slowChannelReaders(const std::string& dir) {
  Engine e;
  // 3,000 apps x 5 texts of 4,000 characters (about 60 MB) beside 40
  // channels of 100 devices (a list of about 1 MB).
  if (!start(e, dir + "/slow", bulkyState(bench::sized(3000, 30), 4000, bench::sized(40, 4), bench::sized(100, 10)))) return;
  const std::string target = "/api/account/push/channels";
  size_t replyBytes = 0;
  {
    int fd = connectTo(e.port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(fd, req);
    std::array<char, 65536> buf{};
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) replyBytes += static_cast<size_t>(n);
    ::close(fd);
  }
  const size_t before = residentBytes();
  std::vector<int> readers;
  for (int i = 0; i < 20; i++)
    if (int fd = slowReader(e.port, target); fd >= 0) readers.push_back(fd);
  const size_t held = residentBytes();
  const double grown = held > before ? mib(held - before) : 0;
  const double goal = 2 * mib(replyBytes * readers.size()) + 20;
  std::printf("2. state of %.1f MB; %zu slow readers of GET %s (reply %.2f MB): resident %.1f -> %.1f MB, "
              "growth %.1f MB (goal: under %.1f MB)\n",
              e.stateMB, readers.size(), target.c_str(), mib(replyBytes), mib(before), mib(held), grown, goal);
  for (int fd : readers) ::close(fd);
}

size_t folderBytes(const std::string& dir, size_t* files) {
  size_t total = 0;
  *files = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat s{};
      if (::stat((dir + "/" + name).c_str(), &s) == 0) total += static_cast<size_t>(s.st_size);
      ++*files;
    }
    ::closedir(d);
  }
  return total;
}

void heldAttachments(const std::string& dir) {
  Engine e;
  if (!start(e, dir + "/held", bulkyState(1, 100, 0, 0))) return;
  const size_t kUpload = bench::sized(30u, 2u) << 20;
  const int kClients = bench::sized(16, 4);
  const std::string boundary = "----heldUploadBoundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(1 << 20, 'a');
  const size_t before = residentBytes();
  std::vector<int> clients;
  for (int i = 0; i < kClients; i++) {
    int fd = connectTo(e.port);
    if (fd < 0) continue;
    std::string req = "POST /api/account/versions/ver_0/review-attachments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                      std::to_string(head.size() + kUpload + tail.size()) + "\r\n\r\n" + head;
    bool ok = sendAll(fd, req);
    // All of the file but its last byte: the engine waits for the rest.
    for (size_t sent = 0; ok && sent < kUpload - 1; sent += chunk.size())
      ok = sendAll(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), kUpload - 1 - sent)));
    if (ok) clients.push_back(fd);
    else ::close(fd);
  }
  // Wait (up to 60 s) until the engine has taken in what was sent.
  const std::string spool = dir + "/held/review_attachments";
  size_t files = 0, bytes = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    bytes = folderBytes(spool, &files);
    if (bytes >= clients.size() * (kUpload - (1 << 20))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t held = residentBytes();
  const double grown = held > before ? mib(held - before) : 0;
  std::printf("3. %zu clients holding a %.0f MB review attachment upload: %.0f MB spooled in %zu files; resident "
              "%.1f -> %.1f MB, growth %.1f MB (goal: at most 64 MiB)\n",
              clients.size(), mib(kUpload), mib(bytes), files, mib(before), mib(held), grown);
  for (int fd : clients) ::close(fd);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    folderBytes(spool, &files);
    if (files == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("   after the clients hung up: %zu spooled files left (goal: 0)\n", files);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(5, 1);
  if (seconds <= 0) seconds = 5;
  char tmpl[] = "/tmp/read-routes-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const bool wrk = bench::tool("wrk");
  if (wrk) readRates(dir, seconds);
  else std::printf("read_routes_bench: no wrk (scripts/setup --bench); no rates\n");
  slowChannelReaders(dir);
  heldAttachments(dir);
  if (wrk && bench::tool("nginx")) listRoutes(dir, seconds);
  else if (wrk) std::printf("4. skipped: no nginx (scripts/setup --bench)\n");
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
