// A fake push service: Node's http2 module over TLS (h2 offered, HTTP/1.1
// allowed), optionally demanding a client certificate from the test CA.
// POST /3/device/<token> answers by the token's form, so tests script their
// faults through the tokens they send:
//   "status-NNN"  -> status NNN with {"reason":"Scripted"}
//   "big-NNN"     -> status NNN with a body of 100 KiB ("x" repeated)
//   anything else -> 200, empty body
// Every request is recorded (HTTP version, headers, body, client CN, the
// connection it came on).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/keys.h"

namespace vellumar::fakes {

struct PushRequest {
  std::string method, path, httpVersion, body, clientCN;
  std::map<std::string, std::string> headers;  // lower-case names
  // The connection it came on: HTTP/2 sessions count up from 1; an
  // HTTP/1.1 connection is the negated client port.
  int connection = 0;
};

class FakeAPNs {
 public:
  FakeAPNs(const TLSMaterial& m, bool requireClientCert);
  ~FakeAPNs();
  FakeAPNs(const FakeAPNs&) = delete;
  FakeAPNs& operator=(const FakeAPNs&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int Port() const { return port_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Every request answered so far (a request is recorded before its reply).
  std::vector<PushRequest> Requests();

 private:
  int pid_ = -1;
  int port_ = 0;
  int out_ = -1;
  std::string error_;
  std::string pending_;
  std::vector<PushRequest> seen_;
  std::mutex mu_;
};

}  // namespace vellumar::fakes
