// The listening HTTP/1.1 server in front of a Handler: our own connection
// loop on plain sockets, so every request and every reply (refusals
// included) goes through the code of this folder.
//
// Each connection gets a thread of its own (idle keep-alive connections
// never hold up others), up to MaxConnections. When every slot is taken, a
// new connection takes the place of one that waits idle between requests,
// hangs in its TLS handshake, is still sending its request head, or whose
// client is too slow sending its request body or taking its reply (see
// EvictAfter); the slots are shared per peer address, so a peer holding
// more of them than the newcomer's gives one up whatever its pace. Only
// when there is none the newcomer is refused and closed at once: 503 on a
// plain port, a TLS alert on a TLS one. So clients that hold connections
// open, however fast they trickle, cannot lock everyone else out, and one
// peer cannot lock out another. A TLS handshake must end within
// TLSHandshakeTimeout. The request line and headers must arrive within the
// header timeout and are parsed strictly (see http1.h): bare LF, NUL or
// control bytes, lines without a colon, oversized or too many fields are
// refused with 400 or 431 and the connection is closed. An idle connection
// is closed after the idle timeout. Request bodies reach the handler as a
// stream (size caps are the handler's, see Request::LimitBody; a client
// waiting for "100 Continue" with a declared body over the cap gets 413
// instead); a read fails when it gets nothing for BodyStallTimeout, when
// the client falls below MinRequestRate, or when the body cannot arrive
// within MaxBodyTime at the pace it keeps. Replies are streamed as the
// handler writes them; a write that makes no progress for WriteTimeout, or
// whose client takes the reply below MinReplyRate, ends the connection.
//
// Neither plain nor TLS connections ever raise SIGPIPE: a client that hangs
// up mid-reply ends its connection only.
//
// A request's context (Request::Ctx) is cancelled when the handler returns,
// when the client hangs up after sending its request, and when Shutdown
// gives up waiting for running requests.
//
// An HTTPServer may be used from any thread; Shutdown may run concurrently
// with Serve and with requests in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace vellumar::net {

class TLSConfig;

struct ServerOptions {
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  std::chrono::milliseconds IdleTimeout{120000};
  // Request line and header fields together; more is answered 431.
  int64_t MaxHeaderBytes = 64 << 10;
  // Header fields per request; more is answered 431.
  int MaxHeaderFields = 100;
  // Connections served at once; more are answered 503 and closed.
  int MaxConnections = 256;
  // A reply write that makes no progress at all for this long ends the
  // connection.
  std::chrono::milliseconds WriteTimeout{30000};
  // A client must take its reply at MinReplyRate bytes per second, measured
  // as the request's rate is (below): MinReplyGrace to start with, what it
  // reads buys more, and a write that would wait past what it has left
  // ends the connection. 0 turns the rate check off.
  int64_t MinReplyRate = 1024;
  std::chrono::milliseconds MinReplyGrace{10000};
  // A request body read that gets no byte for this long fails (the client
  // stalled); the handler sees the read error.
  std::chrono::milliseconds BodyStallTimeout{60000};
  // A client may keep the server waiting for the bytes of one request (head
  // and body; time the handler spends elsewhere does not count) for
  // MinRequestGrace plus what the bytes it sent are worth at MinRequestRate
  // bytes per second, but it can never have more than MinRateWindow in
  // hand: a fast start buys no dawdling later, so the rate holds over any
  // stretch of that length. Past that a body read fails as stalled. 0 turns
  // the rate check off.
  int64_t MinRequestRate = 1024;
  std::chrono::milliseconds MinRequestGrace{10000};
  std::chrono::milliseconds MinRateWindow{10000};
  // The whole of a request body must arrive within this: a body declaring
  // more than MinRequestRate brings in that time must come at the pace that
  // brings it in time (its length over MaxBodyTime), measured as the
  // minimum rate is, so one that falls behind is refused within the rate
  // window instead of holding its slot for days; a chunked body ends here.
  // 0 turns it off.
  std::chrono::milliseconds MaxBodyTime{3600000};
  // When every slot is taken, a new connection is served in place of the
  // first of these that the server finds, the one ended at once: a
  // connection waiting idle between requests (the longest idle); one whose
  // TLS handshake has run at least EvictAfter (the oldest); one still
  // sending its request head EvictAfter after it was due, whatever its
  // pace (a connection that has sent nothing yet included; the oldest); one
  // whose client has fallen at least EvictAfter behind the rate its body
  // must keep (the furthest behind); one whose client has kept its reply
  // waiting for room at least EvictAfter in all (the slowest reader of its
  // reply lately). Only connections of the newcomer's own peer address, or
  // of a peer holding more slots than the newcomer's, are considered, and
  // of these the peer holding the most goes first. Failing all these, a
  // peer holding at least two slots more than the newcomer's gives up the
  // one that has waited longest on its client, whatever it waits for.
  std::chrono::milliseconds EvictAfter{1000};
  // After a reply on a connection that stays open, the unread rest of the
  // request body (at most 256 KiB) must arrive within this; else the
  // connection is closed.
  std::chrono::milliseconds DrainTimeout{1000};
  // When set, every connection starts with a TLS handshake and is served
  // over it; the handshake must end within TLSHandshakeTimeout (and the
  // header timeout).
  std::shared_ptr<TLSConfig> TLS;
  std::chrono::milliseconds TLSHandshakeTimeout{5000};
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
