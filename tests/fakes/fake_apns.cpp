/*
 * Runs a scripted HTTPS push endpoint in a Node child process and reads back what it received. The
 * constructor writes the TLS material and the script to a temporary directory, spawns the child
 * and takes over its port and output pipe. From then on the child prints one JSON line per
 * request, and Requests() drains the pipe and turns complete lines into records. An unfinished
 * line waits in pending_ for the next call, while finished records pile up in seen_, so a call
 * returns the whole history.
 */
#include "fakes/fake_apns.h"

#include <fcntl.h>
#ifndef _WIN32
#include <poll.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "fakes/fake_asc.h"
#include "fakes/tls_servers.h"
#include "json/value.h"

namespace vellumar::fakes {

namespace {

constexpr const char* kScript = R"JS(
const http2 = require('http2'); const fs = require('fs');
const [key, cert, ca, must] = process.argv.slice(2);
const opts = {key: fs.readFileSync(key), cert: fs.readFileSync(cert), allowHTTP1: true};
if (must === '1') { opts.ca = fs.readFileSync(ca); opts.requestCert = true; opts.rejectUnauthorized = true; }
let sessions = 0;
const s = http2.createSecureServer(opts, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const peer = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(':')) headers[k.toLowerCase()] = String(v);
    headers.host = req.headers[':authority'] || req.headers.host || '';
    const rec = {method: req.method, path: req.url, httpVersion: req.httpVersion,
                 body: Buffer.concat(chunks).toString('utf8').slice(0, 8192), headers,
                 clientCN: peer && peer.subject ? (peer.subject.CN || '') : '',
                 connection: req.stream ? req.stream.session.vellumarId : -req.socket.remotePort};
    fs.writeSync(1, JSON.stringify(rec) + '\n');
    const token = req.url.split('/').pop();
    let m;
    if ((m = /^status-(\d+)$/.exec(token))) { res.writeHead(Number(m[1]), {'content-type': 'application/json'}); res.end('{"reason":"Scripted"}'); }
    else if ((m = /^big-(\d+)$/.exec(token))) { res.writeHead(Number(m[1])); res.end('x'.repeat(100 * 1024)); }
    else { res.writeHead(200); res.end(); }
  });
});
s.on('session', (sess) => { sess.vellumarId = ++sessions; });
s.listen(0, '127.0.0.1', () => { fs.writeSync(1, s.address().port + '\n'); });
)JS";

std::string writeFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

}  // namespace

// A failed start does not throw: it leaves error_ set and port_ not above 0, so callers check ok()
// first.
FakeAPNs::FakeAPNs(const TLSMaterial& m, bool requireClientCert) {
  if (::access("/usr/bin/node", X_OK) != 0) {
    error_ = "node is not installed";
    return;
  }
  std::string dir = TestTempDir("apns");
  std::string key = writeFile(dir, "server.key", m.serverKeyPEM);
  std::string cert = writeFile(dir, "server.pem", m.serverCertPEM);
  std::string ca = writeFile(dir, "ca.pem", m.caPEM);
  std::string script = writeFile(dir, "apns.js", kScript);
  NodeChild child = SpawnNode({script, key, cert, ca, requireClientCert ? "1" : "0"});
  pid_ = child.pid;
  out_ = child.out;
  port_ = child.port;
  pending_ = child.rest;
  if (port_ <= 0) error_ = "node push server did not start";
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

FakeAPNs::~FakeAPNs() {
#ifndef _WIN32  // no child was started there
  // pid_ is -1 when nothing was spawned, and kill(-1) would signal every process the user may
  // reach. The waitpid reaps the child so that no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
#endif
  if (out_ >= 0) ::close(out_);
}

std::vector<PushRequest> FakeAPNs::Requests() {
  std::lock_guard lk(mu_);
  // The record is written before the reply, so everything answered is
  // already in the pipe.
  char buf[16384];
  // The pipe is non-blocking, so an empty pipe gives -1 and ends the loop instead of hanging the
  // test.
  for (;;) {
    ssize_t n = out_ >= 0 ? ::read(out_, buf, sizeof buf) : -1;
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  // With "A\nB" pending, A is parsed and removed while B stays until its newline arrives.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    auto v = json::Parse(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
    if (!v.ok()) continue;
    PushRequest r;
    r.method = v->find("method")->stringOr("");
    r.path = v->find("path")->stringOr("");
    r.httpVersion = v->find("httpVersion")->stringOr("");
    r.body = v->find("body")->stringOr("");
    r.clientCN = v->find("clientCN")->stringOr("");
    if (const json::Value* c = v->find("connection")) r.connection = static_cast<int>(c->numberOr(0));
    if (const json::Object* h = v->find("headers")->asObject())
      for (const auto& [k, val] : *h) r.headers[k] = val.stringOr("");
    seen_.push_back(std::move(r));
  }
  return seen_;
}

}  // namespace vellumar::fakes
