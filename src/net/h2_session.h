// HTTP/2 exchanges that share one connection per origin (internal to net,
// behind Client for transports with `multiplex`). libcurl opens the
// connection (proxy, TLS, client certificate, trust anchors: the
// transport's settings as for every other request) and nghttp2 speaks
// HTTP/2 over it, so that the rules of streams are ours to keep:
//
//  - one connection per origin at a time; a new one only after the server
//    closed the last one (or it failed);
//  - no more streams open than the server's SETTINGS_MAX_CONCURRENT_STREAMS
//    (one until its SETTINGS arrived); the rest wait in order;
//  - a request the server did not process is sent again: refused
//    (REFUSED_STREAM), above a GOAWAY's last stream id, or never sent at
//    all; a request the server may have processed (sent, then the
//    connection broke) fails, and an answered one is never sent twice.
//
// An H2Pool is shared by every copy of a Client; Do is safe from any number
// of threads. Each origin's connection is driven by one thread of its own,
// started with the first request and ended with the pool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/client.h"

namespace vellumar::net {

class H2Origin;

class H2Pool {
 public:
  // opts outlives the pool (both belong to one Transport).
  explicit H2Pool(const TransportOptions& opts);
  ~H2Pool();
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  // One exchange; label prefixes every error ("POST \"https://...\"").
  // limit: the exchange's overall time limit (zero: none); the context's
  // deadline and cancellation apply as well. Bodies held in memory only.
  base::Result<Response> Do(const base::Context& ctx, const ClientRequest& req, const std::string& label,
                            const URLParts& target, const std::string& proxy, std::chrono::nanoseconds limit);
  // Closes connections that carry no stream.
  void CloseIdle();

 private:
  const TransportOptions& opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<H2Origin>> origins_;  // guarded by mu_
};

}  // namespace vellumar::net
