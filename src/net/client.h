// The one outgoing HTTP client of the system. Every call to Apple's services,
// to public web services and from the command-line program to the engine
// goes through it, so connection settings, proxies, deadlines and body caps
// are decided in one place. libcurl sits behind it and never leaks out.
//
//   auto c = TRY(net::NewClient(std::chrono::seconds(45), proxySetting));
//   net::ClientRequest req = net::ClientRequest::JSON("POST", url, body);
//   req.headers.Set("Authorization", "Bearer " + token);
//   auto resp = TRY(c.Do(ctx, req));          // body read up to req.maxBody
//   if (resp.status >= 400) ...
//
// Sharing: a Client is immutable once made and may be used from any number
// of threads at once without a lock; copies share one Transport, whose pool
// of idle connections is guarded by its own mutex. ClientRequest, Response
// and Headers are plain values owned by one caller at a time; a request's
// callbacks (body pull, sink, progress) run on the thread that called Do,
// one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vellumar::net {

// Header list that keeps order and repeated names; names compare without
// regard to ASCII case.
class Headers {
 public:
  // Replaces every header of that name with one value.
  void Set(std::string_view name, std::string_view value);
  // Appends another header of that name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // First value of that name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Canonical capitalisation of a header name ("content-type" -> "Content-Type");
// shared with the server side, which defines it.
std::string CanonicalHeaderKey(std::string_view key);

// Fills buf with up to len bytes and returns how many; 0 means the body ended.
using BodyPull = std::function<base::Result<size_t>(char* buf, size_t len)>;
// Receives the reply body piece by piece; an error aborts the exchange and is
// returned by Do.
using BodySink = std::function<base::Error(std::string_view chunk)>;
// Bytes sent so far and the body's total (-1 when unknown).
using SendProgress = std::function<void(int64_t sent, int64_t total)>;

// The request body: nothing, bytes in memory, a byte range of a file read
// straight from disk (constant memory, rewindable), or a pull callback.
struct ClientBody {
  enum class Kind { None, Memory, FileRange, Pull };
  Kind kind = Kind::None;
  std::string data;        // Memory
  int fd = -1;             // FileRange: read by position only, never closed here
  std::string path;        // FileRange when fd < 0: opened and closed per exchange
  int64_t offset = 0;      // FileRange
  int64_t length = -1;     // FileRange, Pull: size, -1 = unknown (Pull: chunked)
  BodyPull pull;           // Pull

  static ClientBody None() { return {}; }
  static ClientBody Bytes(std::string b);
  // A range of an open descriptor; the caller keeps fd open until Do returns.
  static ClientBody FromFD(int fd, int64_t offset, int64_t length);
  // A range of a file by path (length -1: to the end of the file).
  static ClientBody FromFile(std::string path, int64_t offset = 0, int64_t length = -1);
  // length < 0 sends the body chunked (HTTP/1.1) or as a stream (HTTP/2).
  static ClientBody FromPull(BodyPull pull, int64_t length = -1);
};

inline constexpr int64_t kDefaultMaxBody = 8 << 20;  // 8 MiB
// What is read and dropped of a reply past its cap to keep the connection.
inline constexpr int64_t kReplyDrainBytes = 64 << 10;

// Matched (base::Is) by the failure of a request with failOnOverflow whose
// reply passed its cap.
inline const base::Error ErrReplyTooLarge = base::Error::Sentinel("http: reply body too large");

// Matched (base::Is) by the failure of a request other than GET or HEAD
// that may have reached the server and been applied there: it was sent (or
// its sending had begun) and no complete reply came back (the connection
// closed or was reset, the time limit passed, a re-send was refused). Such a
// request is never sent again by the transport; the caller finds out what
// happened (a fresh read, a look-up by what it creates). Failures before
// anything was sent (a refused connection, DNS, the TLS handshake, a proxy
// refusal) do not match: the request was known not to be applied.
inline const base::Error ErrOutcomeUnknown = base::Error::Sentinel("http: request sent, outcome unknown");

// What an error whose identity is the context's own (cancelled, past its
// deadline) carries as payload when it struck a write already sent.
struct OutcomeUnknown {};

// True when err says a write may or may not have been applied: it wraps
// ErrOutcomeUnknown, or it is the context's error of a write already sent.
bool IsOutcomeUnknown(const base::Error& err);

// GET and HEAD: the only methods the transport sends again by itself (a
// reused connection that turned out dead).
bool IsRetrySafeMethod(std::string_view method);

struct ClientRequest {
  std::string method = "GET";
  std::string url;        // absolute http:// or https:// address
  Headers headers;        // a "Host" header sets the host the request is sent with
  ClientBody body;

  // Reply body: at most maxBody bytes are kept: the reply comes back with
  // the first maxBody bytes and truncated = true. The rest is read and
  // dropped up to kReplyDrainBytes, so a short reply leaves its connection
  // reusable; past that the transfer stops (the connection is dropped,
  // never read to its end). With failOnOverflow, Do fails at once with
  // "http: reply body exceeds N bytes".
  int64_t maxBody = kDefaultMaxBody;
  bool failOnOverflow = false;
  // When set, the body goes here instead of Response::body (no cap applies).
  BodySink sink;
  SendProgress onSendProgress;

  // Overall time limit of this exchange in place of the client's (connect,
  // send, wait, read); zero keeps the client's, negative means none. The
  // context's deadline always applies as well.
  std::chrono::nanoseconds timeout{0};

  // A request with a JSON body and "Content-Type: application/json".
  static ClientRequest JSON(std::string method, std::string url, std::string jsonBody);
};

struct Response {
  int status = 0;
  Headers headers;     // of the final reply (not of 100 Continue or CONNECT)
  std::string body;    // empty when ClientRequest::sink was set
  bool truncated = false;
  std::string httpVersion;  // "1.1", "2"
  std::string effectiveURL;
  // 2xx: redirects (never followed here) and interim codes are no success.
  bool Success() const { return status >= 200 && status < 300; }
};

// Connection settings shared by the clients made from one transport.
struct TransportOptions {
  // Proxy URL (http, https, socks5, socks5h; user info allowed). Empty: the
  // environment's proxies are followed (http_proxy/HTTP_PROXY,
  // https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY), except
  // for loopback addresses unless envProxyForLoopback. ALL_PROXY is not read.
  std::string proxy;
  bool noProxy = false;  // never a proxy, whatever the environment says
  bool envProxyForLoopback = false;
  // Tunnel plain-HTTP requests through an HTTP proxy with CONNECT as well
  // (TLS requests always are).
  bool proxyTunnel = false;

  // TLS client identity (PEM; key may be encrypted with keyPassword).
  std::string clientCertPEM;
  std::string clientKeyPEM;
  std::string clientKeyPassword;
  // Extra trust anchors in PEM in place of the system's; tests' own servers.
  std::string caPEM;
  bool insecureSkipVerify = false;
  // 0: TLS 1.2 minimum; 13 for TLS 1.3.
  int minTLSVersion = 12;

  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds keepAliveInterval{30};
  std::chrono::seconds idleTimeout{90};
  std::chrono::milliseconds expectContinueTimeout{1000};
  size_t maxIdlePerHost = 16;
  bool http2 = true;
  // HTTP/2 exchanges to one origin travel as streams of one connection
  // (a new one only once the server closed it), never more at once than the
  // server allows; requests it did not process (refused, above a GOAWAY,
  // never sent) go again, answered ones never. Bodies in memory only, no
  // sink; progress callbacks are not called (see h2_session.h).
  bool multiplex = false;
  std::string userAgent;  // empty: no User-Agent header
};

class Transport;

// An HTTP client: a transport (connection pool and settings) plus an overall
// time limit per exchange. Copies share the transport; safe for concurrent
// use (see the top of this file).
class Client {
 public:
  // A client on a new transport with default options and no time limit.
  Client();
  explicit Client(TransportOptions opts, std::chrono::nanoseconds timeout = {});

  // Sends the request and reads the reply. Transport failures, the time
  // limit, a cancelled context and sink errors are errors; any HTTP status is
  // a Response. The context's deadline and cancellation cut the exchange off
  // at once.
  base::Result<Response> Do(const base::Context& ctx, const ClientRequest& req) const;

  // A client sharing this transport with another overall time limit
  // (zero or negative: none).
  Client WithTimeout(std::chrono::nanoseconds timeout) const;
  // A client on a copy of this transport's settings (client certificate,
  // TLS version...) with only the proxy changed; blank = the environment.
  // Fails like ParseProxy.
  base::Result<Client> WithProxy(std::string_view proxy) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  const TransportOptions& options() const;
  // Closes pooled idle connections (engine shutdown).
  void CloseIdleConnections() const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_{0};
};

struct ProxyURL {
  std::string scheme;    // lower-case: http, https, socks5, socks5h
  std::string userinfo;  // "user:pass" as written, may be empty
  std::string host;      // without brackets for IPv6
  std::string port;      // may be empty
  std::string text;      // the full URL as given (after adding "http://")
};

// Reads a proxy setting: a bare "host:port" is an HTTP proxy. Errors:
// "invalid proxy %q", "unsupported proxy scheme %q".
base::Result<ProxyURL> ParseProxy(std::string_view text);

// The shared factory of outgoing clients: time limit (<= 0 means 60 s) and
// the stored proxy setting (blank: the environment's proxies).
base::Result<Client> NewClient(std::chrono::nanoseconds timeLimit, std::string_view proxy);

// Parts of an absolute URL, for callers that re-host or compare addresses.
struct URLParts {
  std::string scheme;    // lower-case
  std::string userinfo;
  std::string host;      // as written (IPv6 without brackets)
  std::string port;
  std::string path;      // as written, may be empty
  std::string rawQuery;  // without "?"
  std::string fragment;
  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string String() const;
  // scheme://host[:port], lower-cased scheme and host.
  std::string Origin() const;
};
base::Result<URLParts> ParseURL(std::string_view url);

// The address as error texts and logs show it: without user info, query and
// fragment, since upload addresses carry their signatures in the query and
// proxy addresses their passwords in the user info. Works on any text, also
// on one that does not parse as a URL.
std::string RedactURL(std::string_view url);

}  // namespace vellumar::net
