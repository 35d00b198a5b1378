// A push service with the limits of a busy one, run by Node's own http2
// module over TLS (an implementation independent of ours): it announces
// SETTINGS_MAX_CONCURRENT_STREAMS = maxStreams, refuses every
// refuseEvery-th stream with REFUSED_STREAM before looking at it, and after
// goawayAfter answers on a connection sends a GOAWAY naming the last stream
// it took and closes that connection once those are answered. What it
// answered (per device token), its connections and the most streams it had
// open at once are read back from the script's output.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/keys.h"

namespace vellumar::fakes {

class FakePushLimits {
 public:
  FakePushLimits(const TLSMaterial& m, int maxStreams, int refuseEvery, int goawayAfter);
  ~FakePushLimits();
  FakePushLimits(const FakePushLimits&) = delete;
  FakePushLimits& operator=(const FakePushLimits&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Waits (up to 10 s) until n requests have been answered; the count.
  int WaitAnswered(int n);
  // Times each token was answered.
  std::map<std::string, int> Answered();
  int Refused();
  int Connections();        // opened so far
  int MaxOpenConnections();  // open at one time
  int MaxStreams();          // streams being served at one time, on any connection
  // Sends n requests over one session with a plain Node client, at most
  // `window` at once, retrying refused streams; seconds (negative on
  // failure). The benchmark's reference.
  double RunNodeClient(int n, int window, const std::string& caPEM);

 private:
  void readLoop();
  int pid_ = -1, port_ = 0, out_ = -1;
  std::string error_, pending_, dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> answered_;  // guarded by mu_
  int total_ = 0, refused_ = 0, conns_ = 0, maxOpen_ = 0, maxStreams_ = 0;  // guarded by mu_
  std::thread reader_;
};

}  // namespace vellumar::fakes
