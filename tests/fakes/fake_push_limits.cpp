#include "fakes/fake_push_limits.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fakes/fake_asc.h"
#include "fakes/node_scripts.h"
#include "fakes/tls_servers.h"

namespace vellumar::fakes {

namespace {

constexpr const char* kServer = R"JS(
const http2 = require('http2'); const fs = require('fs');
const [key, cert] = process.argv.slice(2, 4);
const [maxStreams, refuseEvery, goawayAfter] = process.argv.slice(4).map(Number);
const {NGHTTP2_REFUSED_STREAM, NGHTTP2_NO_ERROR} = http2.constants;
let open = 0, total = 0, maxOpen = 0, seen = 0, serving = 0, maxServing = 0;
const out = (l) => fs.writeSync(1, l + '\n');
const s = http2.createSecureServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert),
  settings: {maxConcurrentStreams: maxStreams}});
s.on('session', (sess) => {
  open++; total++; if (open > maxOpen) maxOpen = open;
  out('C ' + open + ' ' + total + ' ' + maxOpen);
  sess.answered = 0; sess.lastTaken = 0; sess.inflight = 0; sess.goingAway = false;
  sess.on('error', () => {});
  sess.on('close', () => { open--; out('C ' + open + ' ' + total + ' ' + maxOpen); });
});
s.on('stream', (stream, headers) => {
  const sess = stream.session;
  stream.on('error', () => {});
  // Above the GOAWAY's last stream id, or one of the refused: never looked at.
  if (sess.goingAway && stream.id > sess.lastTaken) { stream.close(NGHTTP2_REFUSED_STREAM); out('X'); return; }
  seen++;
  if (refuseEvery > 0 && seen % refuseEvery === 0) { stream.close(NGHTTP2_REFUSED_STREAM); out('X'); return; }
  sess.lastTaken = Math.max(sess.lastTaken, stream.id);
  sess.inflight++; serving++; if (serving > maxServing) maxServing = serving;
  stream.resume();
  stream.on('end', () => {
    out('R ' + headers[':path'].split('/').pop() + ' ' + maxServing);
    stream.respond({':status': 200}); stream.end();
    sess.inflight--; serving--; sess.answered++;
    if (goawayAfter > 0 && sess.answered >= goawayAfter && !sess.goingAway) {
      sess.goingAway = true; sess.goaway(NGHTTP2_NO_ERROR, sess.lastTaken);
    }
    if (sess.goingAway && sess.inflight === 0) sess.close();
  });
});
s.listen(0, '127.0.0.1', () => out(String(s.address().port)));
)JS";

// The reference client: as a careful sender would use Node's http2, it keeps
// `window` requests open, sends a refused one again and reconnects after a
// GOAWAY.
constexpr const char* kClient = R"JS(
const http2 = require('http2'); const fs = require('fs');
const [base, n, windowSize, ca] = process.argv.slice(2);
const total = Number(n), win = Number(windowSize);
const body = JSON.stringify({aps: {alert: {body: 'b', title: 't'}, sound: 'default'}});
const queue = []; for (let i = 0; i < total; i++) queue.push(i);
let finished = 0, running = 0, session = null; const start = process.hrtime.bigint();
function connect() {
  session = http2.connect(base, {ca: fs.readFileSync(ca)});
  session.on('error', () => {});
  session.on('goaway', () => { session = null; });
  session.on('close', () => { session = null; pump(); });
}
function pump() {
  while (running < win && queue.length) {
    if (!session) connect();
    const i = queue.shift(); running++;
    const req = session.request({':method': 'POST', ':path': '/3/device/ref-' + i,
      'apns-topic': 'com.example.app', 'apns-push-type': 'alert', 'authorization': 'bearer x',
      'content-type': 'application/json'});
    let status = 0;
    req.on('response', (h) => { status = h[':status']; }); req.resume();
    req.on('error', () => {});
    req.on('close', () => {
      running--;
      if (status === 200) { if (++finished === total) {
        process.stdout.write(Number(process.hrtime.bigint() - start) / 1e9 + '\n'); process.exit(0); } }
      else queue.unshift(i);
      pump();
    });
    req.end(body);
  }
}
pump();
)JS";

}  // namespace

FakePushLimits::FakePushLimits(const TLSMaterial& m, int maxStreams, int refuseEvery, int goawayAfter) {
  if (::access("/usr/bin/node", X_OK) != 0) {
    error_ = "node is not installed";
    return;
  }
  dir_ = TestTempDir("pushlimits");
  std::string key = putScratch(dir_, "server.key", m.serverKeyPEM);
  std::string cert = putScratch(dir_, "server.pem", m.serverCertPEM);
  std::string script = putScratch(dir_, "limits.js", kServer);
  NodeChild child = SpawnNode({script, key, cert, std::to_string(maxStreams), std::to_string(refuseEvery),
                               std::to_string(goawayAfter)});
  pid_ = child.pid;
  out_ = child.out;
  port_ = child.port;
  pending_ = child.rest;
  if (port_ <= 0) error_ = "node push server did not start";
  if (out_ >= 0) reader_ = std::thread([this] { readLoop(); });
}

FakePushLimits::~FakePushLimits() {
#ifndef _WIN32  // no child was started there
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
#endif
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void FakePushLimits::readLoop() {
  std::string pending = pending_;
  char buf[16384];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string kind;
      line >> kind;
      std::lock_guard lk(mu_);
      if (kind == "R") {
        std::string token;
        int serving = 0;
        line >> token >> serving;
        ++answered_[token];
        ++total_;
        maxStreams_ = std::max(maxStreams_, serving);
        cv_.notify_all();
      } else if (kind == "X") {
        ++refused_;
      } else if (kind == "C") {
        int open = 0, total = 0, maxOpen = 0;
        line >> open >> total >> maxOpen;
        conns_ = total;
        maxOpen_ = std::max(maxOpen_, maxOpen);
      }
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
  }
}

int FakePushLimits::WaitAnswered(int n) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(10), [&] { return total_ >= n; });
  return total_;
}

std::map<std::string, int> FakePushLimits::Answered() {
  std::lock_guard lk(mu_);
  return answered_;
}
int FakePushLimits::Refused() {
  std::lock_guard lk(mu_);
  return refused_;
}
int FakePushLimits::Connections() {
  std::lock_guard lk(mu_);
  return conns_;
}
int FakePushLimits::MaxOpenConnections() {
  std::lock_guard lk(mu_);
  return maxOpen_;
}
int FakePushLimits::MaxStreams() {
  std::lock_guard lk(mu_);
  return maxStreams_;
}

double FakePushLimits::RunNodeClient(int n, int window, const std::string& caPEM) {
  return runNodeClient(dir_, kClient, BaseURL(), n, window, caPEM);
}

}  // namespace vellumar::fakes
