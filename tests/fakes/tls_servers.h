// TLS fakes: an HTTPS server (HTTP/1.1) that can require a client
// certificate, and an HTTP/2 server run by Node's built-in http2 module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/keys.h"

namespace vellumar::fakes {

// GET /whoami answers the client certificate's common name ("-" without
// one); any other request answers "ok".
class FakeHTTPS {
 public:
  FakeHTTPS(const TLSMaterial& m, bool requireClientCert);
  ~FakeHTTPS();
  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A node script started as a child with its stdout on a pipe, after the first
// line it printed (its port) or 20 s. `out` stays open for what follows.
struct NodeChild {
  int pid = -1;
  int out = -1;
  int port = 0;
  std::string rest;  // what came after the first line
};
NodeChild SpawnNode(const std::vector<std::string>& args);
// Whether Node cannot be run here; why goes to *why (a fake then does not
// start, and its test skips). Linux's node does not run under wine.
bool NodeMissing(std::string* why);
// Ends a child SpawnNode started and waits for it.
void EndNode(int pid);

// Answers every request with the HTTP version it was spoken in ("2.0" or
// "1.1"); offers h2 and http/1.1 by ALPN.
class NodeH2Server {
 public:
  explicit NodeH2Server(const TLSMaterial& m);
  ~NodeH2Server();
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace vellumar::fakes
