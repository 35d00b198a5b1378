// A push service that measures its callers: Node's http2 module over TLS
// holding each POST /3/device/<token> for a set time before answering
// 200 (or, for a token that begins "status-NNN", status NNN with {"reason":"Scripted"}),
// and counting how many requests were in flight at once. The counts are
// read back from the script's output; a request is counted before its
// reply is sent. The same script also serves the benchmark's plain Node
// client reference (RunNodeClient).
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "fakes/keys.h"

namespace vellumar::fakes {

class FakePushGauge {
 public:
  FakePushGauge(const TLSMaterial& m, int holdMillis);
  ~FakePushGauge();
  FakePushGauge(const FakePushGauge&) = delete;
  FakePushGauge& operator=(const FakePushGauge&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Requests answered, and the most that were open at one time.
  int Done();
  int MaxInFlight();

  // Sends n requests over one HTTP/2 session with a plain Node client,
  // at most `window` at once; the seconds it took (negative on failure).
  double RunNodeClient(int n, int window, const std::string& caPEM);

 private:
  // Reads the script's counts as they come, so its output never fills
  // the pipe and stalls the server.
  void readLoop();
  int pid_ = -1;
  int port_ = 0;
  int out_ = -1;
  std::string error_, pending_, dir_;
  int done_ = 0, max_ = 0;  // guarded by mu_
  std::mutex mu_;
  std::thread reader_;
};

}  // namespace vellumar::fakes
