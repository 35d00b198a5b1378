/*
 * Runs two local TLS servers for tests: an httplib HTTPS server on a thread of this process, and
 * an HTTP/2 server in a Node child process. Each writes its PEM material to a temporary directory,
 * listens on a loopback port the system picks, and waits a limited time for startup. SpawnNode
 * starts the child and reads its port from the first line it prints; EndNode stops and reaps it.
 */
#include "fakes/tls_servers.h"

#include <httplib.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/fake_asc.h"
#include "testutil/http_pool.h"

namespace vellumar::fakes {

namespace {

std::string writeFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

}  // namespace

struct FakeHTTPS::Impl {
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
};

FakeHTTPS::FakeHTTPS(const TLSMaterial& m, bool requireClientCert) : impl_(std::make_unique<Impl>()) {
  std::string dir = TestTempDir("https");
  std::string cert = writeFile(dir, "server.pem", m.serverCertPEM);
  std::string key = writeFile(dir, "server.key", m.serverKeyPEM);
  std::string ca = writeFile(dir, "ca.pem", m.caPEM);
  // Given a CA file, httplib demands a client certificate that chains to it; with null, clients
  // aren't asked for one.
  impl_->svr = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                    requireClientCert ? ca.c_str() : nullptr);
  if (!impl_->svr->is_valid()) return;
  auto& s = *impl_->svr;
  testutil::UseTestDefaults(s, 16);
  // Registered ahead of the catch-all because httplib takes the first matching route. It answers
  // with the client certificate's common name, or a dash if there is none.
  s.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
    std::string cn = "-";
    if (req.ssl) {
      if (X509* peer = SSL_get_peer_certificate(req.ssl)) {
        char buf[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        cn = buf;
        X509_free(peer);
      }
    }
    res.set_content(cn, "text/plain");
  });
  s.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Binding before the thread starts makes the port known here and lets a failure return with no
  // thread to join.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  impl_->thread = std::thread([this] { impl_->svr->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the server loop runs, so that requests and the destructor's stop meet a live
  // server.
  while (!s.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHTTPS::~FakeHTTPS() {
  // Makes listen_after_bind return, without which the join would block.
  if (impl_->svr) impl_->svr->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Fills why only when it returns true.
bool NodeMissing(std::string* why) {
#ifdef _WIN32
  *why = "needs Linux's node, which does not run on Windows";
  return true;
#else
  if (::access("/usr/bin/node", X_OK) == 0) return false;
  *why = "node is not installed";
  return true;
#endif
}

void EndNode(int pid) {
#ifndef _WIN32
  // A pid of 0 or -1 must not reach kill, where it would mean a whole group of processes.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
#else
  (void)pid;
#endif
}

// The script must print its port as its first line. The caller takes over both the pid, to be
// passed to EndNode, and the open read end in out.
NodeChild SpawnNode(const std::vector<std::string>& args) {
  NodeChild child;
#ifdef _WIN32
  (void)args;
  return child;
#else
  int out[2];
  if (::pipe(out) != 0) return child;
  std::vector<char*> argv;
  std::string node = "node";
  argv.push_back(node.data());
  // execv wants writable char pointers, so argv points into this copy, which must outlive the
  // fork.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv("/usr/bin/node", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return child;
  }
  child.pid = pid;
  child.out = out[0];
  std::string line;
  pollfd p{child.out, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    // Short waits let the loop check the 20 second deadline even when the child stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  // Output of "4567", a newline and "abc" gives port 4567 and rest "abc". No output gives port 0,
  // which NodeH2Server takes as a failed start.
  child.port = std::atoi(line.substr(0, nl).c_str());
  if (nl != std::string::npos) child.rest = line.substr(nl + 1);
  return child;
#endif
}

NodeH2Server::NodeH2Server(const TLSMaterial& m) {
  if (NodeMissing(&error_)) return;
  std::string dir = TestTempDir("h2");
  std::string cert = writeFile(dir, "server.pem", m.serverCertPEM);
  std::string key = writeFile(dir, "server.key", m.serverKeyPEM);
  std::string script = writeFile(dir, "h2.js",
                                 "const http2 = require('http2'); const fs = require('fs');\n"
                                 "const s = http2.createSecureServer({key: fs.readFileSync(process.argv[2]),\n"
                                 "  cert: fs.readFileSync(process.argv[3]), allowHTTP1: true},\n"
                                 "  (req, res) => { res.end(req.httpVersion); });\n"
                                 "s.listen(0, '127.0.0.1', () => { console.log(s.address().port); });\n");
  // Node puts itself and the script at argv 0 and 1, so the key is argv 2 and the certificate argv
  // 3, as the script expects.
  NodeChild child = SpawnNode({script, key, cert});
  if (child.out >= 0) ::close(child.out);
  pid_ = child.pid;
  port_ = child.port;
  if (port_ <= 0) error_ = "node http2 server did not start";
}

NodeH2Server::~NodeH2Server() { EndNode(pid_); }

}  // namespace vellumar::fakes
