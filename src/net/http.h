// The server side of HTTP as handlers see it: our own request, reply writer
// and handler types. The connection loop and its sockets (server.h, wire.h)
// do not show through; the same handler runs behind the listening server and
// in process (the desktop window hands its requests over without a socket).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"

namespace vellumar::net {

// "content-type" → "Content-Type": how header names are stored and written.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields in arrival order; names compare without regard to case.
class HeaderMap {
 public:
  // First value of key, "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return kv_; }
  bool empty() const { return kv_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

// The text after the status code on the status line ("Not Found").
std::string_view StatusText(int status);

// Reading past a body's cap.
inline const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");
// A body (or chunk) that ended before its announced size.
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

// A request body, read as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Bytes handed out so far.
  virtual int64_t Consumed() const = 0;
  // Asked by a size cap before its first read: a body that declares more
  // than max and has not been asked for yet (its client waits for "100
  // Continue") is refused unsent, the server answering 413 for it; true
  // when it was (every read then fails with ErrBodyTooLarge).
  virtual bool RefuseUnsent(int64_t max) {
    (void)max;
    return false;
  }
};

// A body held in memory (tests and in-process requests).
std::shared_ptr<Body> StringBody(std::string data);

struct Request {
  std::string Method;
  std::string RequestURI;  // the request target as sent ("/a%20b?x=1")
  std::string RawPath;     // the path as sent, still escaped
  std::string Path;        // unescaped path
  std::string RawQuery;    // after "?", as sent
  std::string Proto = "HTTP/1.1";
  HeaderMap Header;
  std::string Host;        // Host header (or the absolute target's host)
  std::string RemoteAddr;  // "ip:port" of the peer, "" in process
  int64_t ContentLength = -1;  // -1 when unknown (chunked or in process without length)
  bool TLS = false;            // arrived over a TLS connection
  base::Context Ctx;
  // The most of the body a handler may hold in memory at once (a JSON
  // document it decodes), set by the route that serves the request; 0
  // leaves it to the reader's own cap.
  int64_t MemoryBodyCap = 0;

  // Query parameters, parsed on first use; a malformed pair (bad escape,
  // ";") is skipped and the others kept.
  const base::Query& Query() const;
  std::string QueryValue(std::string_view key) const { return Query().Get(key); }

  // Values of the router's wildcards.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The body; never null (an empty body when the request has none).
  std::shared_ptr<Body> body;
  base::Result<size_t> Read(char* buf, size_t n);
  // Caps what may still be read: past max bytes in total a read fails with
  // ErrBodyTooLarge.
  void LimitBody(int64_t max);
  // Reads the rest of the body; more than max bytes fails with ErrBodyTooLarge.
  base::Result<std::string> ReadAll(int64_t max);

  // Path segments, unescaped one by one (the router matches on these so an
  // escaped "/" stays inside its segment).
  std::vector<std::string> Segments;

  // Builds a request for a target ("/path?query"); fills RawPath, Path,
  // RawQuery and Segments. Bad escapes, NUL, back slashes and dot segments
  // are refused (the error text is the 400 reply).
  static base::Result<Request> Make(std::string method, std::string_view target);

 private:
  mutable std::unique_ptr<base::Query> query_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

// The reply side. Headers may change until the status is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; writes status 200 first when none was written.
  virtual base::Error Write(std::string_view data) = 0;
  // Pushes what is buffered to the peer.
  virtual base::Error Flush() { return {}; }
  // The status written, 0 before.
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text reply: Go's http.Error (text plus line feed, nosniff).
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);
// Redirect to url (a path is made absolute against the request's path).
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Collects a reply in memory: the in-process hand-off and tests.
class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool head = false) : head_(head) {}
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  int Status() const override { return status_; }

  // Status as the client sees it (200 when the handler wrote nothing).
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& BodyText() const { return body_; }
  // The headers as sent (a copy taken when the status was written).
  const HeaderMap& SentHeader() const { return status_ ? sent_ : header_; }

 private:
  bool head_;
  int status_ = 0;
  HeaderMap header_, sent_;
  std::string body_;
};

// Runs one request through a handler in process and returns the reply.
struct InProcessReply {
  int status = 0;
  HeaderMap header;
  std::string body;
};
InProcessReply ServeInProcess(const Handler& h, std::string method, std::string_view target,
                              const HeaderMap& header = {}, std::string body = {});

}  // namespace vellumar::net
