// The LAN install server beside nginx: one 1 GiB .ipa fetched with curl over
// loopback from each, plain HTTP and HTTPS (nginx uses the same certificate
// and key), and the engine's memory growth while it receives a 1 GiB upload
// on POST /api/files. nginx comes from `scripts/setup --bench`; without it
// only our own figures are printed.
#include <signal.h>
#include <sys/wait.h>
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
#include "install/install_server.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;

namespace {

// Runs the engine inside this process on a fresh store and drives it with curl as a separate
// process, so the client's memory stays out of the figures. The upload must come first: the
// store's record of it supplies the id for our download URLs and the path of the file that nginx
// serves. Ports and host are passed through environment variables, set before the engine is
// created. This size, a whole number of MiB, is also what each download is checked against.
const int64_t kSize = bench::sized(int64_t{1024}, int64_t{16}) << 20;

// Answers what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers judge success by the text.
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

// Peak resident size of this process so far, KiB.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool writeFile(const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
  // kSize is a multiple of the 1 MiB chunk, so the loop ends at exactly that size. A failed write
  // leaves the stream in a failed state, which the return value shows.
  for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(chunk.size())) f << chunk;
  return static_cast<bool>(f);
}

// Seconds curl needed for the whole download, best of three; 0 when a
// download fails or comes back short.
double fetch(const std::string& url, const std::string& extra) {
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    std::string t = sh("curl -s --noproxy '*' " + extra + " -o /dev/null -w '%{http_code} %{size_download} %{time_total}' '" +
                       url + "'");
    int code = 0;
    long long size = 0;
    double secs = 0;
    // All three fields must parse, and the size must match to the byte, so an error page or a
    // cut-off transfer cannot pass as a fast download.
    if (std::sscanf(t.c_str(), "%d %lld %lf", &code, &size, &secs) != 3 || code != 200 || size != kSize) {
      std::fprintf(stderr, "install_bench: %s: %s\n", url.c_str(), t.c_str());
      return 0;
    }
    // A time of zero is ignored because it would turn into an infinite rate.
    if (secs > 0 && secs < best) best = secs;
  }
  return best;
}

int freePort(int from) {
  for (int p = from; p < from + 200; p++) {
    // `ss` prints a line for a listening socket on the port, so empty output means it is free.
    // Nothing is reserved; the port is only probed. After 200 busy ports the first one is
    // returned.
    std::string out = sh(fmt::format("ss -ltnH 'sport = :{}'", p));
    if (out.empty()) return p;
  }
  return from;
}

}  // namespace

int main() {
  auto dir = base::MakeTempDir("/tmp", "install-bench");
  if (!dir.ok()) return 1;
  (void)base::WriteFile(*dir + "/state.json", "{}", 0600);
  auto st = store::Open(*dir);
  if (!st.ok()) return 1;
  store::Store* s = st->get();
  // HTTPS takes the next port up, both in the environment and in the URLs below.
  int installPort = freePort(20891);
  ::setenv("VELLUMAR_INSTALL_PORT", std::to_string(installPort).c_str(), 1);
  ::setenv("VELLUMAR_INSTALL_HTTPS_PORT", std::to_string(installPort + 1).c_str(), 1);
  ::setenv("VELLUMAR_LAN_HOST", "127.0.0.1", 1);

  // --- upload memory -----------------------------------------------------------
  std::string src = *dir + "/source.ipa";
  if (!writeFile(src)) return 1;
  // Port 0 lets the system choose the engine's port, so the upload URL has to come from ListenAddr
  // after Start.
  auto eng = engine::Server::New(s, true, "127.0.0.1:0", "/nonexistent");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "install_bench: engine: %s\n", err.message().c_str());
    return 1;
  }
  // Taken after the engine has started, so that its start-up memory is not counted as growth. The
  // peak never falls, so the difference cannot be negative.
  long before = peakKiB();
  auto t0 = std::chrono::steady_clock::now();
  std::string code = sh("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -F 'file=@" + src + ";filename=big.ipa' http://" +
                        eng->ListenAddr() + "/api/files");
  double upSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long after = peakKiB();
  const double sizeMiB = double(kSize >> 20);
  std::printf("upload %.0f MiB to POST /api/files: HTTP %s, %.2f s (%.0f MiB/s), peak RSS growth %.1f MiB (limit 64)\n",
              sizeMiB, code.c_str(), upSecs, sizeMiB / upSecs, (after - before) / 1024.0);
  std::string id, path;
  // The store began empty, so the uploaded file is the one expected here; with several, the last
  // would win.
  for (const auto& f : s->Snapshot().Files) {
    id = f.ID;
    path = f.Path;
  }
  ::unlink(src.c_str());
  // An empty id means the upload left no file in the store, so there is nothing to download.
  if (id.empty()) return 1;

  // --- downloads ---------------------------------------------------------------
  std::string ours = fmt::format("http://127.0.0.1:{}/{}.ipa", installPort, id);
  std::string oursTLS = fmt::format("https://127.0.0.1:{}/{}.ipa", installPort + 1, id);
  // curl checks both HTTPS servers against this authority, so certificate verification is part of
  // the timing.
  std::string ca = *dir + "/lan-ca.pem";
  double ourHTTP = fetch(ours, "");
  double ourHTTPS = fetch(oursTLS, "--cacert " + ca);
  std::printf("LAN server   HTTP  %.0f MiB/s   HTTPS %.0f MiB/s\n", sizeMiB / ourHTTP, sizeMiB / ourHTTPS);

  if (!bench::tool("nginx")) {
    std::printf("nginx not installed (scripts/setup --bench): no reference figures\n");
  } else {
    int np = freePort(installPort + 10);
    std::string conf = *dir + "/nginx.conf";
    // The stream is a temporary, closed at the end of the statement, so the configuration is
    // complete before nginx reads it. As root, the workers are kept as root too, since they would
    // otherwise switch to a user who cannot enter the private directories.
    std::ofstream(conf) << fmt::format(
        "{4}daemon on; worker_processes 1; pid {0}/nginx.pid; error_log {0}/nginx.err;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; sendfile on; tcp_nopush on; default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }}\n"
        "  server {{ listen 127.0.0.1:{3} ssl; ssl_certificate {0}/lan-leaf.pem; ssl_certificate_key {0}/lan-leaf-key.pem;\n"
        "    ssl_protocols TLSv1.2 TLSv1.3; root {2}; }}\n}}\n",
        *dir, np, base::DirName(path), np + 1, ::geteuid() == 0 ? "user root; " : "");
    (void)base::MkdirAll(*dir + "/tmp", 0700);
    // With `daemon on` the command returns once nginx is in the background, so sh does not block.
    // Any start-up message is printed after the figures.
    std::string started = sh("nginx -c " + conf + " -p " + *dir + " 2>&1");
    std::string name = base::BaseName(path);
    std::string esc;
    // Only spaces are escaped: "my app.ipa" becomes "my%20app.ipa".
    for (char c : name) esc += c == ' ' ? std::string("%20") : std::string(1, c);
    double ngHTTP = fetch(fmt::format("http://127.0.0.1:{}/{}", np, esc), "");
    double ngHTTPS = fetch(fmt::format("https://127.0.0.1:{}/{}", np + 1, esc), "--cacert " + ca);
    std::printf("nginx        HTTP  %.0f MiB/s   HTTPS %.0f MiB/s %s\n", sizeMiB / ngHTTP, sizeMiB / ngHTTPS, started.c_str());
    // Times are divided the other way round to give a ratio of speeds: 0.40 s for nginx and 0.50 s
    // for ours make 0.80.
    std::printf("ratio (ours / nginx): HTTP %.2f (goal >= 0.80)   HTTPS %.2f (goal >= 0.60)\n", ngHTTP / ourHTTP,
                ngHTTPS / ourHTTPS);
    auto pid = base::ReadFile(*dir + "/nginx.pid");
    // The check for a positive number matters because kill treats 0 and negative values as process
    // groups.
    if (pid.ok() && std::atoi(pid->c_str()) > 0) ::kill(std::atoi(pid->c_str()), SIGTERM);
  }
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  // The engine was given a plain pointer to the store, so it is destroyed before the store is.
  eng.reset();
  st->reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
