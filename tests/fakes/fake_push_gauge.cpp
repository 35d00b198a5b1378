/*
 * Runs an HTTP/2 server script in a Node child process and follows its load figures through a
 * pipe. The constructor writes the key, certificate and script to a scratch directory and spawns
 * the child; a reader thread then parses its output into two counters that the accessors read
 * under a mutex. The destructor stops the child first, which ends the pipe and with it the reader.
 */
#include "fakes/fake_push_gauge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "fakes/fake_asc.h"
#include "fakes/node_scripts.h"
#include "fakes/tls_servers.h"

namespace vellumar::fakes {

namespace {

// Prints its port first, then one "done max" line per finished request: if three overlap, the
// first to finish prints "1 3". A request counts as in flight from its headers until the hold time
// after its body ends.
constexpr const char* kServer = R"JS(
const http2 = require('http2'); const fs = require('fs');
const [key, cert, hold] = process.argv.slice(2);
let inflight = 0, max = 0, done = 0;
const s = http2.createSecureServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert)}, (req, res) => {
  inflight++; if (inflight > max) max = inflight;
  req.resume();
  req.on('end', () => {
    const finish = () => {
      inflight--; done++;
      fs.writeSync(1, done + ' ' + max + '\n');
      const m = /^status-(\d+)/.exec(req.url.split('/').pop());
      if (m) { res.writeHead(Number(m[1]), {'content-type': 'application/json'}); res.end('{"reason":"Scripted"}'); }
      else { res.writeHead(200); res.end(); }
    };
    if (Number(hold) > 0) setTimeout(finish, Number(hold)); else finish();
  });
});
s.listen(0, '127.0.0.1', () => { fs.writeSync(1, s.address().port + '\n'); });
)JS";

// Opens win requests on connect and starts another as each ends, so no more than win are open. The
// clock starts before the connection is up, so setup time is included. A session error prints -1.
constexpr const char* kClient = R"JS(
const http2 = require('http2'); const fs = require('fs');
const [base, n, windowSize, ca] = process.argv.slice(2);
const total = Number(n), win = Number(windowSize);
const session = http2.connect(base, {ca: fs.readFileSync(ca)});
const body = JSON.stringify({aps: {alert: {body: 'b', title: 't'}, sound: 'default'}});
let sent = 0, finished = 0; const start = process.hrtime.bigint();
function one() {
  if (sent >= total) return;
  const i = sent++;
  const req = session.request({':method': 'POST', ':path': '/3/device/' + 'a'.repeat(64),
    'apns-topic': 'com.example.app', 'apns-push-type': 'alert', 'authorization': 'bearer x',
    'content-type': 'application/json'});
  req.on('response', () => {}); req.resume();
  req.on('end', () => { finished++; if (finished === total) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9; process.stdout.write(secs + '\n'); session.close(); }
    else one(); });
  req.end(body);
}
session.on('connect', () => { for (let k = 0; k < win; k++) one(); });
session.on('error', (e) => { process.stdout.write('-1\n'); process.exit(1); });
)JS";

}  // namespace

// Without Node, port_ stays 0, so ok() is false and no thread starts.
FakePushGauge::FakePushGauge(const TLSMaterial& m, int holdMillis) {
  if (::access("/usr/bin/node", X_OK) != 0) {
    error_ = "node is not installed";
    return;
  }
  dir_ = TestTempDir("pushgauge");
  std::string key = putScratch(dir_, "server.key", m.serverKeyPEM);
  std::string cert = putScratch(dir_, "server.pem", m.serverCertPEM);
  std::string script = putScratch(dir_, "gauge.js", kServer);
  NodeChild child = SpawnNode({script, key, cert, std::to_string(holdMillis)});
  pid_ = child.pid;
  out_ = child.out;
  port_ = child.port;
  pending_ = child.rest;
  if (port_ <= 0) error_ = "node push gauge did not start";
  // Started last, because the thread reads out_ and pending_ without a lock.
  if (out_ >= 0) reader_ = std::thread([this] { readLoop(); });
}

// out_ is closed only after the join, since the reader may still be reading from it.
FakePushGauge::~FakePushGauge() {
#ifndef _WIN32  // no child was started there
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
#endif
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
  if (out_ >= 0) ::close(out_);
}

// An incomplete line waits for the next read: "1 1\n2 " yields one pair and keeps "2 ". The
// figures are running totals, so each pair replaces the last. The blocking read happens outside
// mu_, so accessors do not wait on it.
void FakePushGauge::readLoop() {
  std::string pending = pending_;
  char buf[8192];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      int d = 0, mx = 0;
      if (std::sscanf(pending.substr(0, nl).c_str(), "%d %d", &d, &mx) == 2) {
        std::lock_guard lk(mu_);
        done_ = d;
        max_ = mx;
      }
      pending.erase(0, nl + 1);
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// May briefly trail a reply already received, as the line still has to pass through the pipe and
// the reader.
int FakePushGauge::Done() {
  std::lock_guard lk(mu_);
  return done_;
}

int FakePushGauge::MaxInFlight() {
  std::lock_guard lk(mu_);
  return max_;
}

double FakePushGauge::RunNodeClient(int n, int window, const std::string& caPEM) {
  return runNodeClient(dir_, kClient, BaseURL(), n, window, caPEM);
}

}  // namespace vellumar::fakes
