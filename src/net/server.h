// The listening HTTP/1.1 server in front of a Handler. Each connection gets
// a thread of its own (idle keep-alive connections never hold up others);
// the request line and headers must arrive within the header timeout, an
// idle connection is closed after the idle timeout; request bodies reach the
// handler as a stream (size caps are the handler's, see Request::LimitBody);
// replies are streamed as the handler writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace vellumar::net {

struct ServerOptions {
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  std::chrono::milliseconds IdleTimeout{120000};
  // Request line and header fields together; more closes the connection.
  int64_t MaxHeaderBytes = 1 << 20;
};

// Splits "host:port" ("[::1]:80", ":8480"); the port must be 0..65535.
base::Error SplitHostPort(std::string_view addr, std::string& host, int& port);

class HTTPServer {
 public:
  explicit HTTPServer(Handler handler, ServerOptions opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens on addr ("host:port"; port 0 picks a free one). A
  // taken port or a bad address fails here, before anything is served.
  base::Error Listen(std::string_view addr);
  // The address actually listened on ("127.0.0.1:8480").
  std::string Addr() const;
  int Port() const;

  // Accepts and serves in a background thread until Shutdown. onEnd is
  // called once when serving stops: no error after Shutdown, else why.
  void Serve(std::function<void(const base::Error&)> onEnd = {});

  // Stops accepting, closes idle connections, lets running requests finish
  // and returns once every connection is closed; at the context's deadline
  // it returns the context's error and leaves the rest to finish on their
  // own. Idempotent.
  base::Error Shutdown(const base::Context& ctx);

  // Connections currently open (tests, diagnostics).
  int OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellumar::net
