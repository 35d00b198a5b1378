// Figures of the device-delivery transports:
//  1. a 1 GiB file through AFC over the fake multiplexer on a local socket,
//     plain and inside TLS (MB/s and resident-memory growth);
//  2. 10,000 notifications through one token sender (8 in flight) to the
//     Node HTTP/2 push fake, beside a plain Node http2 client sending the
//     same requests to the same fake with the same window, in one run.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "apple/apns.h"
#include "base/worker_group.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_muxd.h"
#include "fakes/fake_push_gauge.h"
#include "fakes/fake_push_limits.h"
#include "fakes/keys.h"
#include "usb/usb.h"
#include "smoke.h"

using namespace vellumar;
using namespace std::chrono_literals;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void afcRun(bool tls, const std::string& file, int64_t size) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux("00008030-001A2B3C4D5E6F70", pairing);
  mux.keepFiles = false;
  mux.serviceSSL = tls;
  usb::Client c;
  c.Addr = mux.Address();
  auto rec = usb::decodePairRecord(pairing.RecordPlist());
  if (!rec.ok()) return (void)std::printf("pair record: %s\n", rec.error().message().c_str());
  auto ctx = base::Context::Background();
  auto conn = c.connectService(ctx, 7, fakes::kAFCPort, tls, *rec);
  if (!conn.ok()) return (void)std::printf("connect: %s\n", conn.error().message().c_str());
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  long before = rssKiB();
  std::thread sampler([&] {
    while (!done) {
      long r = rssKiB();
      if (r > peak) peak = r;
      std::this_thread::sleep_for(20ms);
    }
  });
  usb::AFCConn afc(std::move(*conn));
  auto start = std::chrono::steady_clock::now();
  auto err = afc.UploadFile(ctx, file, "/PublicStaging", "/PublicStaging/bench.ipa");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  if (err) return (void)std::printf("upload: %s\n", err.message().c_str());
  std::printf("afc upload %-5s %lld bytes in %.2f s: %.0f MB/s, device got %llu bytes, RSS growth %.1f MiB\n",
              tls ? "tls" : "plain", static_cast<long long>(size), secs, size / secs / 1e6,
              static_cast<unsigned long long>(mux.BytesWritten()), (peak - before) / 1024.0);
}

struct SendRun {
  double secs = 0;
  int failed = 0;
  std::string firstErr;
};

// Sends n pushes 8 at once, as the push send delivers them; token(i) names
// the device of each.
SendRun sendPushes(apple::APNS& sender, int n, const std::function<std::string(int)>& token) {
  SendRun run;
  std::atomic<int> failed{0};
  std::mutex errMu;
  auto start = std::chrono::steady_clock::now();
  {
    base::WorkerGroup g(8);
    for (int i = 0; i < n; ++i)
      g.Go([&, i](const base::Context& ctx) {
        if (auto err = sender.Send(ctx.WithTimeout(20s), token(i), "com.example.app", "t", "b", false)) {
          ++failed;
          std::lock_guard lk(errMu);
          if (run.firstErr.empty()) run.firstErr = err.message();
        }
        return base::Error();
      });
    (void)g.Wait();
  }
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.failed = failed.load();
  return run;
}

void pushRun(int n) {
  auto tls = fakes::GenerateTLSMaterial();
  fakes::FakePushGauge gauge(tls, 0);
  if (!gauge.ok()) return (void)std::printf("push fake: %s\n", gauge.error().c_str());
  auto sender = apple::NewAPNS("KEY1", "TEAM1", fakes::GenerateECPKCS8());
  sender->BaseURL = gauge.BaseURL();
  // The sender's own transport (one multiplexed connection), trusting the
  // fake's certificate authority.
  net::TransportOptions o = sender->Client.options();
  o.caPEM = tls.caPEM;
  sender->Client = net::Client(o, 30s);
  std::string token(64, 'a');
  // Warm the connection and the signed token, as a cached sender is.
  if (auto err = sender->Send(base::Context::Background(), token, "com.example.app", "t", "b", false))
    return (void)std::printf("push warm-up: %s\n", err.message().c_str());
  SendRun run = sendPushes(*sender, n, [&](int) { return token; });
  double ours = run.secs;
  double node = gauge.RunNodeClient(n, 8, tls.caPEM);
  double ourRate = n / ours, nodeRate = node > 0 ? n / node : 0;
  std::printf("push %d sends: ours %.2f s (%.0f/s, %d failed), node http2 client %.2f s (%.0f/s), ratio %.2f\n", n,
              ours, ourRate, run.failed, node, nodeRate, nodeRate > 0 ? ourRate / nodeRate : 0);
  if (!run.firstErr.empty()) std::printf("first failed send: %s\n", run.firstErr.c_str());
}

// Sends through the sender as the engine builds it (one multiplexed
// connection) to a server that allows 4 streams, refuses every 97th and
// sends a GOAWAY after 2,000 answers per connection; three sends of n in a
// row, then a plain Node http2 client (4 at once, refused ones sent again)
// against the same server.
void pushLimitsRun(int n) {
  auto tls = fakes::GenerateTLSMaterial();
  fakes::FakePushLimits srv(tls, 4, 97, 2000);
  if (!srv.ok()) return (void)std::printf("push limits fake: %s\n", srv.error().c_str());
  auto sender = apple::NewAPNS("KEY1", "TEAM1", fakes::GenerateECPKCS8());
  sender->BaseURL = srv.BaseURL();
  net::TransportOptions o = sender->Client.options();
  o.caPEM = tls.caPEM;
  sender->Client = net::Client(o, 30s);
  SendRun run;
  for (int round = 0; round < 3; ++round) {
    SendRun r = sendPushes(*sender, n, [round](int i) { return "r" + std::to_string(round) + "-" + std::to_string(i); });
    run.secs += r.secs;
    run.failed += r.failed;
    if (run.firstErr.empty()) run.firstErr = r.firstErr;
  }
  double ours = run.secs;
  int total = 3 * n;
  srv.WaitAnswered(total);
  auto answered = srv.Answered();
  int twice = 0;
  for (const auto& [tok, times] : answered) twice += times > 1;
  int conns = srv.Connections(), maxOpen = srv.MaxOpenConnections(), maxStreams = srv.MaxStreams();
  double node = srv.RunNodeClient(total, 4, tls.caPEM);
  double ourRate = total / ours, nodeRate = node > 0 ? total / node : 0;
  std::printf(
      "push 3 x %d sends, server caps 4 streams, refuses 1/97, GOAWAY per 2000: ours %.2f s (%.0f/s, %d failed, "
      "%d delivered twice, %zu delivered, %d connections, at most %d open, at most %d streams), node http2 client "
      "%.2f s (%.0f/s), ratio %.2f\n",
      n, ours, ourRate, run.failed, twice, answered.size(), conns, maxOpen, maxStreams, node, nodeRate,
      nodeRate > 0 ? ourRate / nodeRate : 0);
  if (!run.firstErr.empty()) std::printf("first failed send: %s\n", run.firstErr.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t size = bench::sized(int64_t{1024}, int64_t{16}) << 20;
  if (argc > 1) size = std::stoll(argv[1]);
  std::string dir = fakes::TestTempDir("usbbench");
  std::string file = dir + "/bench.ipa";
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // A sparse file: the figure is the transport's, not the disk's.
  if (fd < 0 || ::ftruncate(fd, size) != 0) return std::printf("cannot make %s\n", file.c_str()), 1;
  ::close(fd);
  afcRun(false, file, size);
  afcRun(true, file, size);
  ::unlink(file.c_str());
  pushRun(bench::sized(10000, 200));
  pushLimitsRun(bench::sized(10000, 200));
  return 0;
}
