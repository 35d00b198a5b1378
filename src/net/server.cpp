// Transport adapter on cpp-httplib. The library accepts connections and
// parses the request line and headers; everything after that is ours:
// every connection runs on a thread of its own with our read loop (so idle
// keep-alive connections can be woken and closed at shutdown), the body is
// read from the connection by our own reader (caps enforced by us, chunked
// bodies included), and the reply is written by our own writer as the
// handler produces it (the library's whole-body buffering, automatic ranges
// and compression never apply).
#include "net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"

namespace vellumar::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string formatAddr(const sockaddr_storage& ss, int* portOut) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  std::string out;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    out = host;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    out = host;
  }
  if (portOut) *portOut = port;
  return out;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// One accepted connection's byte stream, buffered. Before the handler runs,
// reads are bounded by the header deadline and the header byte budget; once
// the handler runs they are not. Writes are dropped after our writer has
// answered, so the library's own reply writing goes nowhere.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(int fd) : fd_(fd) {}

  bool is_readable() const override {
    if (pos_ < len_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ == len_ && !fill()) return eof_ ? 0 : -1;
    size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (suppress) return static_cast<ssize_t>(size);
    return writeAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    ip.clear();
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = formatAddr(ss, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    ip.clear();
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = formatAddr(ss, &port);
  }
  socket_t socket() const override { return fd_; }

  bool hasBuffered() const { return pos_ < len_; }

  void beginRequest(SteadyClock::time_point deadline, int64_t budget) {
    deadline_ = deadline;
    budget_ = budget;
    limited_ = true;
    suppress = false;
    handled = false;
    mustClose = false;
  }
  void enterHandler() { limited_ = false; }

  // One byte, for line reading in the chunked decoder; -1 at EOF or error.
  int getByte() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  bool suppress = false;
  bool handled = false;
  bool mustClose = false;

 private:
  bool fill() {
    pos_ = len_ = 0;
    if (limited_) {
      if (budget_ <= 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      while (r < 0 && errno == EINTR);
      if (r <= 0) return false;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        eof_ = true;
        return false;
      }
      if (r < 0) return false;
      len_ = static_cast<size_t>(r);
      if (limited_) budget_ -= r;
      return true;
    }
  }

  int fd_;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool limited_ = false;
  SteadyClock::time_point deadline_{};
  int64_t budget_ = 0;
};

thread_local ConnStream* tlsConn = nullptr;

const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

// The request body straight off the connection: a fixed length or chunked.
class WireBody : public Body {
 public:
  enum Mode { None, Length, Chunked };
  WireBody(ConnStream& c, Mode m, int64_t len) : c_(c), mode_(m), left_(len) {
    if (m == None || (m == Length && len == 0)) done_ = true;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return err_;
    if (done_ || n == 0) return size_t{0};
    if (mode_ == Length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
      ssize_t r = c_.read(buf, want);
      if (r <= 0) return fail(ErrUnexpectedEOF);
      left_ -= r;
      consumed_ += r;
      if (left_ == 0) done_ = true;
      return static_cast<size_t>(r);
    }
    // Chunked.
    if (left_ == 0) {
      if (!first_) {
        if (auto e = expectCRLF()) return fail(e);
      }
      first_ = false;
      std::string line;
      if (auto e = readLine(line)) return fail(e);
      auto semi = line.find(';');
      std::string_view hex = base::TrimSpace(std::string_view(line).substr(0, semi));
      if (hex.empty() || hex.size() > 15) return fail(base::Error::New("malformed chunk size"));
      int64_t size = 0;
      for (char ch : hex) {
        int d = (ch >= '0' && ch <= '9') ? ch - '0'
              : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
        if (d < 0) return fail(base::Error::New("malformed chunk size"));
        size = size * 16 + d;
      }
      if (size == 0) {
        // Trailer fields up to the empty line.
        for (int i = 0;; i++) {
          std::string t;
          if (auto e = readLine(t)) return fail(e);
          if (t.empty()) break;
          if (i > 100) return fail(base::Error::New("too many trailer fields"));
        }
        done_ = true;
        return size_t{0};
      }
      left_ = size;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    ssize_t r = c_.read(buf, want);
    if (r <= 0) return fail(ErrUnexpectedEOF);
    left_ -= r;
    consumed_ += r;
    return static_cast<size_t>(r);
  }

  int64_t Consumed() const override { return consumed_; }
  bool Done() const { return done_; }
  // Whether the unread rest is too much (or too unknown) to skip so the
  // connection could serve another request.
  bool CloseNeeded() const {
    if (done_) return false;
    return static_cast<bool>(err_) || mode_ == Chunked || left_ > 256 * 1024;
  }
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  base::Error fail(base::Error e) {
    err_ = e;
    return e;
  }
  base::Error expectCRLF() {
    int a = c_.getByte();
    if (a == '\r') a = c_.getByte();
    if (a != '\n') return base::Error::New("malformed chunked encoding");
    return {};
  }
  base::Error readLine(std::string& out) {
    for (;;) {
      int ch = c_.getByte();
      if (ch < 0) return ErrUnexpectedEOF;
      if (ch == '\n') break;
      out += static_cast<char>(ch);
      if (out.size() > 4096) return base::Error::New("chunk header line too long");
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return {};
  }

  ConnStream& c_;
  Mode mode_;
  int64_t left_;
  int64_t consumed_ = 0;
  bool done_ = false;
  bool first_ = true;
  base::Error err_;
};

std::string httpDate() {
  static std::mutex mu;
  static time_t last = 0;
  static std::string cached;
  time_t now = ::time(nullptr);
  std::lock_guard lock(mu);
  if (now != last) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached = buf;
    last = now;
  }
  return cached;
}

std::string sniffType(std::string_view data) {
  std::string_view s = base::TrimSpace(data.substr(0, 512));
  auto starts = [&](std::string_view p) {
    return s.size() >= p.size() && base::EqualFold(s.substr(0, p.size()), p);
  };
  if (starts("<!doctype html") || starts("<html") || starts("<head") || starts("<body") || starts("<h1") ||
      starts("<p") || starts("<a ") || starts("<div") || starts("<script") || starts("<title"))
    return "text/html; charset=utf-8";
  if (base::ValidUTF8(data.substr(0, 512))) {
    bool binary = false;
    for (unsigned char c : data.substr(0, 512))
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) binary = true;
    if (!binary) return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

// Writes the reply onto the connection as the handler goes: small replies
// get a Content-Length, larger ones are sent chunked once the buffer fills.
class WireWriter : public ResponseWriter {
 public:
  WireWriter(ConnStream& c, bool head, bool http10, bool closeRequested, const std::atomic<bool>* closing)
      : c_(c), head_(head), http10_(http10), close_(closeRequested), closing_(closing) {}

  HeaderMap& Header() override { return header_; }
  int Status() const override { return status_; }

  void WriteHeader(int status) override {
    if (status_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
    auto cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + (ch - '0');
      }
      if (ok) declared_ = v;
      else sent_.Del("Content-Length");
    }
  }

  base::Error Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    if (data.empty()) return {};
    if (!bodyAllowedFor(status_)) return base::Error::New("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return base::Error::New("http: wrote more than the declared Content-Length");
    written_ += static_cast<int64_t>(data.size());
    if (head_) {
      if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
      return {};
    }
    if (failed_) return base::Error::New("http: connection closed");
    buf_.append(data);
    if (buf_.size() >= kBuffer) return flushBody();
    return {};
  }

  base::Error Flush() override {
    if (!status_) WriteHeader(200);
    if (auto e = commit(false)) return e;
    return flushBody();
  }

  // After the handler: the rest of the body and the end of a chunked reply.
  void finish() {
    if (!status_) WriteHeader(200);
    if (commit(true)) return;
    (void)flushBody();
    if (chunked_ && !failed_) {
      if (!c_.writeAll("0\r\n\r\n", 5)) failed_ = true;
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && bodyAllowedFor(status_)) closeAfter = true;
  }

  bool committed() const { return committed_; }
  bool closeAfter = false;
  const WireBody* body = nullptr;

 private:
  static constexpr size_t kBuffer = 32 * 1024;

  base::Error commit(bool final) {
    if (committed_) return failed_ ? base::Error::New("http: connection closed") : base::Error();
    committed_ = true;
    bool allowed = bodyAllowedFor(status_);
    if (allowed && declared_ < 0) {
      if (final || head_) {
        if (!head_ || written_ > 0) sent_.Set("Content-Length", std::to_string(written_));
      } else if (http10_) {
        closeAfter = true;
      } else {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (!allowed) sent_.Del("Transfer-Encoding");
    if (allowed && !sent_.Has("Content-Type") && written_ > 0)
      sent_.Set("Content-Type", sniffType(head_ ? std::string_view(sniff_) : std::string_view(buf_)));
    if (!sent_.Has("Date")) sent_.Set("Date", httpDate());
    if (c_.mustClose || (body && body->CloseNeeded())) closeAfter = true;
    if (close_ || closeAfter || (closing_ && closing_->load())) {
      sent_.Set("Connection", "close");
      closeAfter = true;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : sent_.Entries()) {
      // Header injection: a value with a line break would start a new field.
      std::string clean;
      for (char ch : v) clean += (ch == '\r' || ch == '\n') ? ' ' : ch;
      out += k;
      out += ": ";
      out += clean;
      out += "\r\n";
    }
    out += "\r\n";
    if (final && !chunked_ && !head_) {
      out += buf_;  // one write for small replies
      buf_.clear();
    }
    if (!c_.writeAll(out.data(), out.size())) {
      failed_ = true;
      closeAfter = true;
      return base::Error::New("http: connection closed");
    }
    return {};
  }

  base::Error flushBody() {
    if (!committed_) {
      if (auto e = commit(false)) return e;
    }
    if (buf_.empty() || head_) return {};
    if (failed_) return base::Error::New("http: connection closed");
    bool ok;
    if (chunked_) {
      std::string hdr = fmt::format("{:x}\r\n", buf_.size());
      buf_ += "\r\n";
      ok = c_.writeAll(hdr.data(), hdr.size()) && c_.writeAll(buf_.data(), buf_.size());
    } else {
      ok = c_.writeAll(buf_.data(), buf_.size());
    }
    buf_.clear();
    if (!ok) {
      failed_ = true;
      closeAfter = true;
      return base::Error::New("http: connection closed");
    }
    return {};
  }

  ConnStream& c_;
  bool head_, http10_, close_;
  const std::atomic<bool>* closing_;
  HeaderMap header_, sent_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string sniff_;
};

// The library reports a failed bind without its reason: try the same bind
// once more to learn it.
int bindErrno(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
  if (gai != 0) return EADDRNOTAVAIL;
  int err = 0;
  int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) {
    err = errno;
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

base::Error SplitHostPort(std::string_view addr, std::string& host, int& port) {
  std::string_view h, p;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      return base::Errorf("address {}: missing port in address", addr);
    h = addr.substr(1, end - 1);
    p = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("address {}: missing port in address", addr);
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return base::Errorf("address {}: too many colons in address", addr);
  }
  if (p.empty() || p.size() > 5) return base::Errorf("address {}: invalid port", addr);
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return base::Errorf("address {}: invalid port", addr);
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return base::Errorf("address {}: invalid port", addr);
  host = std::string(h);
  port = v;
  return {};
}

class LibServer;

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<LibServer> lib;
  int wakeFd = -1;
  std::string host;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  int conns = 0;
  bool listening = false;
  bool serving = false;
  bool listenDone = false;
  std::atomic<bool> closing{false};

  ~Impl();
  void serveRequest(ConnStream& c, httplib::Request& req);
  void connection(int sock);
};

class LibServer : public httplib::Server {
 public:
  explicit LibServer(HTTPServer::Impl* impl) : impl_(impl) {}
  // Closes the listening socket even before the accept loop has started
  // (the library's stop() only acts on a running loop).
  void closeListener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }
  // The library listens with a backlog of 5: a burst of new connections
  // would overflow it and wait a second for the handshake to be retried.
  void raiseBacklog() {
    socket_t s = svr_sock_.load();
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }
  bool serveOne(httplib::Stream& strm, bool closeConn, bool& closed) {
    return process_request(strm, closeConn, closed, nullptr);
  }

 private:
  // Each accepted socket lands here, on its own thread (see ThreadQueue).
  bool process_and_close_socket(socket_t sock) override {
    impl_->connection(sock);
    return true;
  }
  HTTPServer::Impl* impl_;
};

namespace {

// A thread per connection: a pool would let idle keep-alive connections
// starve new ones.
class ThreadQueue : public httplib::TaskQueue {
 public:
  explicit ThreadQueue(std::shared_ptr<HTTPServer::Impl> impl) : impl_(std::move(impl)) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(impl_->mu);
      impl_->conns++;
    }
    auto impl = impl_;
    auto run = [impl, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lock(impl->mu);
      impl->conns--;
      impl->cv.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (...) {
      run();  // no thread to be had: serve it here rather than leak the socket
    }
  }
  void shutdown() override {}

 private:
  std::shared_ptr<HTTPServer::Impl> impl_;
};

}  // namespace

HTTPServer::Impl::~Impl() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void HTTPServer::Impl::connection(int sock) {
  timeval zero{0, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    ConnStream strm(sock);
    bool first = true;
    for (;;) {
      if (closing.load()) break;
      if (!strm.hasBuffered()) {
        auto wait = first ? opts.ReadHeaderTimeout : opts.IdleTimeout;
        pollfd p[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r;
        do r = ::poll(p, 2, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
        while (r < 0 && errno == EINTR);
        if (r <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
      }
      first = false;
      strm.beginRequest(SteadyClock::now() + opts.ReadHeaderTimeout, opts.MaxHeaderBytes);
      tlsConn = &strm;
      bool closed = false;
      bool ok = false;
      try {
        ok = lib->serveOne(strm, closing.load(), closed);
      } catch (...) {
        ok = false;
      }
      tlsConn = nullptr;
      // A request the library answered itself (malformed) ends the
      // connection: what follows on the wire cannot be trusted.
      if (!ok || closed || strm.mustClose || !strm.handled) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void HTTPServer::Impl::serveRequest(ConnStream& c, httplib::Request& hreq) {
  c.enterHandler();
  c.handled = true;
  bool head = hreq.method == "HEAD";
  bool http10 = hreq.version == "HTTP/1.0";
  std::string connHdr = hreq.get_header_value("Connection");
  bool closeReq = closing.load() || base::EqualFold(connHdr, "close") ||
                  (http10 && !base::EqualFold(connHdr, "keep-alive"));
  WireWriter w(c, head, http10, closeReq, &closing);

  std::string target = hreq.target;
  std::string absHost;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::HasPrefix(target, scheme)) {
      std::string rest = target.substr(scheme.size());
      auto slash = rest.find('/');
      absHost = rest.substr(0, slash);
      target = slash == std::string::npos ? "/" : rest.substr(slash);
    }
  }
  auto made = Request::Make(hreq.method, target);
  if (!made.ok()) {
    Error(w, "400 Bad Request: " + made.error().message(), 400);
    w.closeAfter = true;
    w.finish();
    c.mustClose = true;
    c.suppress = true;
    return;
  }
  Request& r = *made;
  r.Proto = hreq.version;
  for (const auto& [k, v] : hreq.headers) {
    // The library adds these four itself; they never came from the peer as
    // such and must not be mistaken for request fields.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.Header.Add(k, v);
  }
  // HTTP/1.1 requires exactly one Host field; the cross-origin policy
  // relies on it being there.
  auto hosts = r.Header.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && absHost.empty() && !http10)) {
    Error(w, hosts.size() > 1 ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header",
          400);
    w.closeAfter = true;
    w.finish();
    c.mustClose = true;
    c.suppress = true;
    return;
  }
  r.Host = absHost.empty() ? r.Header.Get("Host") : absHost;
  r.RemoteAddr = hreq.remote_addr.empty() ? "" : joinHostPort(hreq.remote_addr, hreq.remote_port);

  // Body framing. Chunked wins over a length; a request with both is
  // answered but the connection is not reused (request smuggling).
  WireBody::Mode mode = WireBody::None;
  int64_t length = 0;
  bool badFraming = false;
  auto te = r.Header.Values("Transfer-Encoding");
  auto cls = r.Header.Values("Content-Length");
  if (!te.empty()) {
    std::string last = base::ToLower(base::TrimSpace(te.back()));
    if (last.find("chunked") == std::string::npos) {
      Error(w, "unsupported transfer encoding", 501);
      w.finish();
      c.mustClose = true;
      c.suppress = true;
      return;
    }
    mode = WireBody::Chunked;
    if (!cls.empty()) c.mustClose = true;
  } else if (!cls.empty()) {
    std::string first = std::string(base::TrimSpace(cls[0]));
    for (const auto& v : cls)
      if (base::TrimSpace(v) != first) badFraming = true;
    if (first.empty() || first.size() > 18) badFraming = true;
    for (char ch : first) {
      if (ch < '0' || ch > '9') badFraming = true;
      else length = length * 10 + (ch - '0');
    }
    mode = WireBody::Length;
  }
  if (badFraming) {
    Error(w, "400 Bad Request: invalid Content-Length", 400);
    w.finish();
    c.mustClose = true;
    c.suppress = true;
    return;
  }
  r.ContentLength = mode == WireBody::Length ? length : (mode == WireBody::None ? 0 : -1);
  auto body = std::make_shared<WireBody>(c, mode, length);
  r.body = body;
  w.body = body.get();
  r.Ctx = base::Context::Background().WithCancel();

  try {
    handler(w, r);
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", r.RemoteAddr, e.what());
    if (!w.Status()) Error(w, "Internal Server Error", 500);
    w.closeAfter = true;
  } catch (...) {
    if (!w.Status()) Error(w, "Internal Server Error", 500);
    w.closeAfter = true;
  }
  r.Ctx.Cancel();
  w.finish();
  // Leftover body: read a little of it so the connection can be reused,
  // else close it.
  if (!body->Done()) {
    char sink[8192];
    int64_t budget = 256 * 1024;
    while (!body->Done() && !body->Failed() && budget > 0) {
      auto n = body->Read(sink, sizeof sink);
      if (!n.ok() || *n == 0) break;
      budget -= static_cast<int64_t>(*n);
    }
    if (!body->Done()) c.mustClose = true;
  }
  if (w.closeAfter) c.mustClose = true;
  // The library would now write its own reply for this request: drop it.
  c.suppress = true;
}

HTTPServer::HTTPServer(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->lib = std::make_unique<LibServer>(impl_.get());
  auto* lib = impl_->lib.get();
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
  // second engine could bind the same port and nobody would notice.
  lib->set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  lib->set_tcp_nodelay(true);
  lib->set_keep_alive_max_count(static_cast<size_t>(1) << 30);
  std::weak_ptr<Impl> weak = impl_;
  lib->new_task_queue = [weak]() -> httplib::TaskQueue* {
    auto impl = weak.lock();
    return new ThreadQueue(impl);
  };
  Impl* raw = impl_.get();
  lib->set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response&) {
    ConnStream* c = tlsConn;
    if (!c) return httplib::Server::HandlerResponse::Unhandled;
    // The request object is the library's own non-const local.
    raw->serveRequest(*c, const_cast<httplib::Request&>(req));
    return httplib::Server::HandlerResponse::Handled;
  });
}

HTTPServer::~HTTPServer() {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(0));
  (void)Shutdown(ctx);
}

base::Error HTTPServer::Listen(std::string_view addr) {
  std::string host;
  int port = 0;
  TRY(SplitHostPort(addr, host, port));
  std::string bindHost = host.empty() ? "0.0.0.0" : host;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listening) return base::Errorf("listen tcp {}: already listening", addr);
  }
  errno = 0;
  int got = -1;
  try {
    if (port == 0) {
      got = impl_->lib->bind_to_any_port(bindHost);
    } else {
      got = impl_->lib->bind_to_port(bindHost, port) ? port : -1;
    }
  } catch (...) {
    got = -1;
  }
  if (got <= 0) {
    int err = bindErrno(bindHost, port);
    std::string why = err ? std::string(std::strerror(err)) : std::string("cannot bind address");
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::Errorf("listen tcp {}: bind: {}", addr, why);
  }
  impl_->lib->raiseBacklog();
  std::lock_guard lock(impl_->mu);
  impl_->listening = true;
  impl_->host = bindHost;
  impl_->port = got;
  return {};
}

std::string HTTPServer::Addr() const {
  std::lock_guard lock(impl_->mu);
  return joinHostPort(impl_->host, impl_->port);
}

int HTTPServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

int HTTPServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

void HTTPServer::Serve(std::function<void(const base::Error&)> onEnd) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->listening || impl_->serving) return;
    impl_->serving = true;
  }
  auto impl = impl_;
  std::thread([impl, onEnd = std::move(onEnd)] {
    bool ok = false;
    try {
      ok = impl->lib->listen_after_bind();
    } catch (...) {
      ok = false;
    }
    base::Error err;
    if (!ok && !impl->closing.load()) err = base::Error::New("accept loop ended");
    {
      std::lock_guard lock(impl->mu);
      impl->listenDone = true;
      impl->cv.notify_all();
    }
    if (onEnd) onEnd(err);
  }).detach();
}

base::Error HTTPServer::Shutdown(const base::Context& ctx) {
  impl_->closing.store(true);
  if (impl_->wakeFd >= 0) {
    uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
  }
  impl_->lib->closeListener();
  std::unique_lock lock(impl_->mu);
  for (;;) {
    bool listenerGone = !impl_->serving || impl_->listenDone;
    if (listenerGone && impl_->conns == 0) return {};
    if (ctx.Done()) return ctx.Err();
    auto rem = ctx.Remaining();
    auto step = std::chrono::milliseconds(50);
    if (rem && *rem < step) step = std::chrono::duration_cast<std::chrono::milliseconds>(*rem) + std::chrono::milliseconds(1);
    impl_->cv.wait_for(lock, step);
  }
}

}  // namespace vellumar::net
