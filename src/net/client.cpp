// libcurl behind net::Client. Each pooled slot is one multi handle with one
// easy handle: the multi handle owns the connection cache (so connections are
// reused across requests) and lets a context cancellation wake the transfer
// loop at once instead of waiting for curl's next progress tick.
#include "net/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/socket.h"
#include "base/strings.h"
#include "net/client_internal.h"
#include "net/h2_session.h"

namespace vellumar::net {

namespace {
std::once_flag gCurlInit;
}  // namespace

void ensureCurl() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

// --- Headers ----------------------------------------------------------------

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (base::EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (base::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& kv : items_)
    if (base::EqualFold(kv.first, name)) return true;
  return false;
}

// --- bodies and requests --------------------------------------------------

ClientBody ClientBody::Bytes(std::string b) {
  ClientBody x;
  x.kind = Kind::Memory;
  x.data = std::move(b);
  x.length = static_cast<int64_t>(x.data.size());
  return x;
}

ClientBody ClientBody::FromFD(int fd, int64_t offset, int64_t length) {
  ClientBody x;
  x.kind = Kind::FileRange;
  x.fd = fd;
  x.offset = offset;
  x.length = length;
  return x;
}

ClientBody ClientBody::FromFile(std::string path, int64_t offset, int64_t length) {
  ClientBody x;
  x.kind = Kind::FileRange;
  x.path = std::move(path);
  x.offset = offset;
  x.length = length;
  return x;
}

ClientBody ClientBody::FromPull(BodyPull pull, int64_t length) {
  ClientBody x;
  x.kind = Kind::Pull;
  x.pull = std::move(pull);
  x.length = length;
  return x;
}

ClientRequest ClientRequest::JSON(std::string method, std::string url, std::string jsonBody) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.Set("Content-Type", "application/json");
  r.body = ClientBody::Bytes(std::move(jsonBody));
  return r;
}

// --- URLs and proxies -------------------------------------------------------

std::string RedactURL(std::string_view url) {
  std::string_view s = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  auto sep = s.find("://");
  size_t authStart = sep == std::string_view::npos ? 0 : sep + 3;
  size_t authEnd = std::min(s.find('/', authStart), s.size());
  auto at = s.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, authStart)) + std::string(s.substr(authStart + at + 1));
}

base::Result<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return base::Errorf("parse {}: missing protocol scheme", base::Quote(RedactURL(url)));
  std::string_view scheme = url.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Errorf("parse {}: first path segment in URL cannot contain colon", base::Quote(RedactURL(url)));
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Errorf("parse {}: net/url: invalid control character in URL", base::Quote(RedactURL(url)));
  u.scheme = base::ToLower(scheme);
  std::string_view rest = url.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("parse {}: missing ']' in host", base::Quote(RedactURL(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Errorf("parse {}: invalid port after host", base::Quote(RedactURL(url)));
      u.port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  for (char c : u.port)
    if (c < '0' || c > '9') return base::Errorf("parse {}: invalid port {} after host", base::Quote(RedactURL(url)), base::Quote(":" + u.port));
  for (char c : u.host)
    if (c == ' ' || c == '/' || c == '\\') return base::Errorf("parse {}: invalid character in host name", base::Quote(RedactURL(url)));
  return u;
}

std::string URLParts::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  if (host.find(':') != std::string::npos) s += "[" + host + "]";
  else s += host;
  if (!port.empty()) s += ":" + port;
  s += path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::string URLParts::Origin() const {
  std::string h = base::ToLower(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  std::string s = base::ToLower(scheme) + "://" + h;
  if (!port.empty()) s += ":" + port;
  return s;
}

base::Result<ProxyURL> ParseProxy(std::string_view text) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto u = ParseURL(full);
  if (!u.ok() || u->host.empty()) return base::Errorf("invalid proxy {}", base::Quote(RedactURL(full)));
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" && u->scheme != "socks5h") {
    return base::Errorf("unsupported proxy scheme {}", base::Quote(u->scheme));
  }
  ProxyURL p;
  p.scheme = u->scheme;
  p.userinfo = u->userinfo;
  p.host = u->host;
  p.port = u->port;
  p.text = full;
  return p;
}

namespace {

bool isLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (base::HasPrefix(h, "127.")) {
    for (char c : h)
      if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
  }
  return false;
}

std::string envFirst(const char* lower, const char* upper) {
  for (const char* n : {lower, upper}) {
    const char* v = std::getenv(n);
    if (v && *v) return std::string(v);
  }
  return {};
}

// no_proxy: "*", or a comma list of hosts, domains (".example.com" or
// "example.com" covering sub-domains) and IP literals, ports ignored.
bool noProxyMatches(std::string_view host, const std::string& list) {
  std::string h = base::ToLower(host);
  for (auto& raw : base::Split(list, ",")) {
    std::string e = base::ToLower(base::TrimSpace(raw));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (!e.empty() && e.front() == '[') {
      auto close = e.find(']');
      e = e.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (auto c = e.rfind(':'); c != std::string::npos && e.find(':') == c) {
      e = e.substr(0, c);
    }
    if (!e.empty() && e.front() == '.') e = e.substr(1);
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && base::HasSuffix(h, e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

// --- Transport ----------------------------------------------------------------

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

class Transport {
 public:
  explicit Transport(TransportOptions o) : opts(std::move(o)) {
    ensureCurl();
    if (opts.multiplex) h2 = std::make_unique<H2Pool>(opts);
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(opts.maxIdlePerHost, 1)));
    return s;
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lk(mu);
    // Each slot caches its own connections; a bounded number of slots keeps
    // the idle connections bounded too.
    if (idle.size() < std::max<size_t>(opts.maxIdlePerHost, 1)) idle.push_back(std::move(s));
  }

  void closeIdle() {
    std::vector<std::unique_ptr<Slot>> drop;
    {
      std::lock_guard lk(mu);
      drop.swap(idle);
    }
    if (h2) h2->CloseIdle();
  }

  // The proxy for one request: "" means a direct connection.
  base::Result<std::string> proxyFor(const URLParts& target) const {
    if (opts.noProxy) return std::string();
    if (!base::IsBlank(opts.proxy)) {
      auto p = TRY(ParseProxy(base::TrimSpace(opts.proxy)));
      return p.text;
    }
    if (!opts.envProxyForLoopback && isLoopbackHost(target.host)) return std::string();
    std::string noProxy = envFirst("no_proxy", "NO_PROXY");
    if (!noProxy.empty() && noProxyMatches(target.host, noProxy)) return std::string();
    std::string v = target.scheme == "https" ? envFirst("https_proxy", "HTTPS_PROXY")
                                             : envFirst("http_proxy", "HTTP_PROXY");
    v = std::string(base::TrimSpace(v));
    if (v.empty()) return std::string();
    auto p = ParseProxy(v);
    if (!p.ok()) return base::Errorf("proxyconnect: invalid proxy address {}: {}", base::Quote(RedactURL(v)), p.error());
    return p->text;
  }

  TransportOptions opts;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::unique_ptr<H2Pool> h2;  // set when opts.multiplex; declared after opts, which it reads
};

// --- one exchange -------------------------------------------------------------

namespace {

// Shared with the context's cancel callback, which may still be running on
// the cancelling thread after the exchange has ended: it only touches this
// object, and the multi handle only while the exchange is in its loop.
struct CancelLink {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

// The state of one exchange, shared by the callbacks below. Lives on the
// stack of Client::Do; only the calling thread touches it (curl runs the
// callbacks inside curl_multi_perform), except link.
struct Exchange {
  const ClientRequest* req = nullptr;
  Response* resp = nullptr;
  const base::Context* ctx = nullptr;
  std::string label;   // "GET \"https://...\"", the prefix of every error
  std::string method;
  bool retrySafe = false;  // GET or HEAD: curl may send it again on a fresh connection
  int attempts = 0;        // times curl was about to send the request (once connected)
  bool resendRefused = false;  // curl wanted to send a write again and was stopped
  bool hasBody = false;
  int fd = -1;
  int ownFd = -1;      // opened here for a body given by path; closed with the exchange
  int64_t bodyPos = 0;
  int64_t bodyLen = -1;
  base::Error readErr;
  base::Error sinkErr;
  base::Error headerErr;  // a reply header that makes the body unreadable
  bool capHit = false;  // the reply reached maxBody and the transfer was stopped
  int64_t discarded = 0;  // bytes past maxBody read and dropped
  std::shared_ptr<CancelLink> link = std::make_shared<CancelLink>();
  bool cancelled() const { return link->fired.load(); }
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (ownFd >= 0) ::close(ownFd);
  }
};

size_t readCb(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t want = size * n;
  const ClientBody& b = x->req->body;
  if (x->cancelled()) return CURL_READFUNC_ABORT;
  switch (b.kind) {
    case ClientBody::Kind::None:
      return 0;
    case ClientBody::Kind::Memory: {
      int64_t left = static_cast<int64_t>(b.data.size()) - x->bodyPos;
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
      if (k) std::memcpy(buf, b.data.data() + x->bodyPos, k);
      x->bodyPos += static_cast<int64_t>(k);
      return k;
    }
    case ClientBody::Kind::FileRange: {
      int64_t left = x->bodyLen - x->bodyPos;
      if (left <= 0) return 0;
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
      ssize_t got;
      do {
        got = ::pread(x->fd, buf, k, static_cast<off_t>(b.offset + x->bodyPos));
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        x->readErr = base::Errorf("read body: {}", base::ErrnoText(errno));
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) {
        x->readErr = base::Errorf("read body: unexpected end of file at offset {}", b.offset + x->bodyPos);
        return CURL_READFUNC_ABORT;
      }
      x->bodyPos += got;
      return static_cast<size_t>(got);
    }
    case ClientBody::Kind::Pull: {
      auto r = b.pull(buf, want);
      if (!r.ok()) {
        x->readErr = r.error();
        return CURL_READFUNC_ABORT;
      }
      size_t k = std::min(*r, want);
      x->bodyPos += static_cast<int64_t>(k);
      if (x->bodyLen >= 0 && k == 0 && x->bodyPos < x->bodyLen) {
        x->readErr = base::Errorf("read body: body ended after {} of {} bytes", x->bodyPos, x->bodyLen);
        return CURL_READFUNC_ABORT;
      }
      return k;
    }
  }
  return 0;
}

int seekCb(void* ud, curl_off_t off, int origin) {
  auto* x = static_cast<Exchange*>(ud);
  // curl rewinds a body only to send it again (a reused connection that
  // died under the request): a write is never sent twice.
  if (!x->retrySafe) {
    x->resendRefused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  switch (x->req->body.kind) {
    case ClientBody::Kind::None:
      return CURL_SEEKFUNC_OK;
    case ClientBody::Kind::Memory:
    case ClientBody::Kind::FileRange:
      if (off < 0 || (x->bodyLen >= 0 && off > x->bodyLen)) return CURL_SEEKFUNC_FAIL;
      x->bodyPos = off;
      return CURL_SEEKFUNC_OK;
    case ClientBody::Kind::Pull:
      return CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

size_t writeCb(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (x->req->sink) {
    if (auto e = x->req->sink(std::string_view(data, len))) {
      x->sinkErr = e;
      return 0;
    }
    return len;
  }
  int64_t cap = x->req->maxBody;
  int64_t have = static_cast<int64_t>(x->resp->body.size());
  if (x->resp->truncated || (cap >= 0 && have + static_cast<int64_t>(len) > cap)) {
    if (!x->req->failOnOverflow) {
      size_t keep = x->resp->truncated ? 0 : static_cast<size_t>(std::max<int64_t>(0, cap - have));
      x->resp->body.append(data, keep);
      x->resp->truncated = true;
      // The rest of a short reply is read and dropped, so the connection
      // can carry the next request.
      x->discarded += static_cast<int64_t>(len - keep);
      if (x->discarded <= kReplyDrainBytes) return len;
    }
    // Stop here: reading on to the end of an endless reply would only end
    // at the deadline. The connection is dropped, not reused.
    x->capHit = true;
    return 0;
  }
  x->resp->body.append(data, len);
  return len;
}

// A length that does not fit (or is no number) would make the transport
// read on to the end of the connection and call whatever came whole.
base::Error checkContentLength(const Exchange& x, std::string_view value) {
  int64_t n = 0;
  bool ok = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      ok = false;
      break;
    }
  }
  if (!ok) return base::Errorf("{}: invalid Content-Length {} in reply", x.label, base::Quote(value));
  for (const auto& prev : x.resp->headers.Values("Content-Length"))
    if (prev != value) return base::Errorf("{}: conflicting Content-Length values in reply", x.label);
  return {};
}

size_t headerCb(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line: interim replies (100 Continue, a proxy's CONNECT
    // answer) are dropped, only the last reply's headers are kept.
    x->resp->headers = Headers();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = base::TrimSpace(line.substr(0, colon));
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (base::EqualFold(name, "Content-Length")) {
    if (auto e = checkContentLength(*x, value)) {
      x->headerErr = e;
      return 0;
    }
  }
  x->resp->headers.Add(name, value);
  return len;
}

// Called once per attempt, connected and just before the request goes out.
// A second attempt of a write (curl's retry after a reused connection died
// with the request on it) is refused: the first one may have been applied.
int prereqCb(void* ud, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(ud);
  x->attempts++;
  if (x->attempts > 1 && !x->retrySafe) {
    x->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->cancelled() || x->ctx->Done()) return 1;
  if (x->req->onSendProgress && ulnow > 0) x->req->onSendProgress(ulnow, ultotal > 0 ? ultotal : x->bodyLen);
  return 0;
}

}  // namespace

// --- Client -------------------------------------------------------------------

bool IsOutcomeUnknown(const base::Error& err) {
  return err && (base::Is(err, ErrOutcomeUnknown) || err.Payload<OutcomeUnknown>() != nullptr);
}

bool IsRetrySafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method.empty(); }

Client::Client() : transport_(std::make_shared<Transport>(TransportOptions{})) {}

Client::Client(TransportOptions opts, std::chrono::nanoseconds timeout)
    : transport_(std::make_shared<Transport>(std::move(opts))), timeout_(timeout) {}

Client Client::WithTimeout(std::chrono::nanoseconds timeout) const {
  Client c = *this;
  c.timeout_ = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(0);
  return c;
}

base::Result<Client> Client::WithProxy(std::string_view proxy) const {
  TransportOptions o = transport_->opts;
  auto t = base::TrimSpace(proxy);
  if (!t.empty()) TRY(ParseProxy(t));
  o.proxy = std::string(t);
  o.noProxy = false;
  return Client(std::move(o), timeout_);
}

const TransportOptions& Client::options() const { return transport_->opts; }

void Client::CloseIdleConnections() const { transport_->closeIdle(); }

base::Result<Client> NewClient(std::chrono::nanoseconds timeLimit, std::string_view proxy) {
  TransportOptions o;
  auto t = base::TrimSpace(proxy);
  if (!t.empty()) {
    auto p = TRY(ParseProxy(t));
    o.proxy = p.text;
  }
  if (timeLimit.count() <= 0) timeLimit = std::chrono::seconds(60);
  return Client(std::move(o), timeLimit);
}

namespace {

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Step 1: what the request asks for, checked before anything is sent.
base::Error checkRequest(const base::Context& ctx, const ClientRequest& req, Exchange& x, URLParts& target) {
  x.method = req.method.empty() ? "GET" : req.method;
  x.retrySafe = IsRetrySafeMethod(x.method);
  x.label = fmt::format("{} {}", x.method, base::Quote(RedactURL(req.url)));
  if (auto e = ctx.Err()) return base::Wrapf("{}: {}", x.label, e);
  auto u = ParseURL(req.url);
  if (!u.ok()) return base::Wrapf("{}: {}", x.label, u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return base::Errorf("{}: unsupported protocol scheme {}", x.label, base::Quote(u->scheme));
  if (u->host.empty()) return base::Errorf("{}: http: no Host in request URL", x.label);
  for (char c : x.method)
    if (!isTokenChar(c)) return base::Errorf("net/http: invalid method {}", base::Quote(x.method));
  target = std::move(u).value();
  return {};
}

// Step 2: where the request body comes from and how long it is.
base::Error prepareBody(const ClientRequest& req, Exchange& x) {
  const ClientBody& b = req.body;
  x.hasBody = b.kind != ClientBody::Kind::None;
  if (b.kind == ClientBody::Kind::Memory) x.bodyLen = static_cast<int64_t>(b.data.size());
  if (b.kind == ClientBody::Kind::Pull) x.bodyLen = b.length;
  if (b.kind == ClientBody::Kind::FileRange) {
    x.fd = b.fd;
    if (x.fd < 0) {
      x.ownFd = base::OpenFile(b.path, O_RDONLY | O_CLOEXEC);
      if (x.ownFd < 0) return base::Errorf("open {}: {}", b.path, base::ErrnoText(errno));
      x.fd = x.ownFd;
    }
    if (b.offset < 0) return base::Errorf("{}: negative body offset", x.label);
    x.bodyLen = b.length;
    if (x.bodyLen < 0) {
      off_t end = ::lseek(x.fd, 0, SEEK_END);
      if (end < 0) return base::Errorf("{}: size of body file: {}", x.label, base::ErrnoText(errno));
      x.bodyLen = std::max<int64_t>(0, static_cast<int64_t>(end) - b.offset);
    }
  }
  // Methods that carry a body announce an empty one, as servers expect a
  // length on POST/PUT/PATCH.
  if (!x.hasBody && (x.method == "POST" || x.method == "PUT" || x.method == "PATCH")) {
    x.hasBody = true;
    x.bodyLen = 0;
  }
  return {};
}

// Step 3a: method, body and the callbacks of the exchange.
void setRequestOptions(CURL* h, const ClientRequest& req, Exchange& x) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (x.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (x.hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    if (x.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readCb);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekCb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    if (x.bodyLen >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.bodyLen));
  } else if (x.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereqCb);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
}

// A write goes out only on a connection used within the last two seconds
// (or a new one): a server closes idle connections at its own time, and a
// write that met such a close would end "outcome unknown" although nothing
// was applied. Reads keep the transport's idle limit (curl sends them again).
void limitWriteReuse(CURL* h, const Exchange& x) {
  if (!x.retrySafe) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 1L);
}

}  // namespace

#ifdef _WIN32
namespace {
// The sockets curl connects with on Windows: not inherited by the tools the
// program starts, and failing at once when a loopback peer refuses (the
// engine not running), where Windows would send its SYN twice more first.
curl_socket_t openSocket(void*, curlsocktype purpose, curl_sockaddr* a) {
  SOCKET s = WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && a->socktype == SOCK_STREAM) base::sock::FailFastOnLoopback(s, &a->addr);
  return s;
}
}  // namespace
#endif

// Step 3b: the transport's connection, proxy and TLS settings.
void setTransportOptions(CURL* h, const TransportOptions& o, const std::string& proxy) {
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
#endif
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(o.connectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // no_proxy is decided by the transport; curl would otherwise apply the
  // environment's list to an explicitly configured proxy too.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (o.proxyTunnel && !proxy.empty()) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (!o.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());

  long tlsMin = o.minTLSVersion >= 13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  curl_easy_setopt(h, CURLOPT_SSLVERSION, tlsMin);
  // curl copies the blob descriptions; the PEM texts stay in o, which
  // outlives the exchange.
  auto blob = [](const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  };
  if (!o.clientCertPEM.empty()) {
    curl_blob b = blob(o.clientCertPEM);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &b);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!o.clientKeyPEM.empty()) {
    curl_blob b = blob(o.clientKeyPEM);
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &b);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    if (!o.clientKeyPassword.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, o.clientKeyPassword.c_str());
  }
  if (!o.caPEM.empty()) {
    curl_blob b = blob(o.caPEM);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &b);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &b);
  }
  if (o.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
}

namespace {

// Step 3c: the time limit, the request's or the client's, capped by the
// context; true when the context's deadline is the one that applies.
base::Result<bool> setTimeLimit(CURL* h, std::chrono::nanoseconds clientLimit, const ClientRequest& req,
                                const base::Context& ctx, const Exchange& x) {
  bool fromCtx = false;
  std::chrono::nanoseconds limit = req.timeout.count() != 0 ? req.timeout : clientLimit;
  if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
  if (auto rem = ctx.Remaining()) {
    if (rem->count() <= 0) return base::Wrapf("{}: {}", x.label, base::ErrDeadlineExceeded);
    if (limit.count() == 0 || *rem <= limit) {
      limit = *rem;
      fromCtx = true;
    }
  }
  if (limit.count() > 0) {
    long ms = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  return fromCtx;
}

// Step 3d: the request's header lines; curl's defaults that the caller did
// not ask for are suppressed.
base::Result<SlistPtr> headerList(const ClientRequest& req, const Exchange& x) {
  SlistPtr list(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool haveAccept = false;
  for (const auto& [k, v] : req.headers.All()) {
    std::string name(base::TrimSpace(k));
    if (name.empty()) continue;
    if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::Errorf("net/http: invalid header field {}", base::Quote(name));
    if (base::EqualFold(name, "Accept")) haveAccept = true;
    add(v.empty() ? name + ";" : name + ": " + v);
  }
  if (!haveAccept) add("Accept:");
  // curl would announce "Expect: 100-continue" on uploads and wait for the
  // interim reply; only a caller that asks for it gets it.
  if (!req.headers.Has("Expect")) add("Expect:");
  if (x.hasBody && x.bodyLen < 0) add("Transfer-Encoding: chunked");
  return list;
}

// Step 4: the transfer loop. Cancellation wakes the poll at once.
CURLcode runTransfer(CURLM* m, CURL* h, Exchange& x, const base::Context& ctx) {
  CURLMcode mc = curl_multi_add_handle(m, h);
  if (mc != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    x.link->multi = m;
    auto reg = ctx.OnCancel([link = x.link] {
      link->fired.store(true);
      std::lock_guard lk(link->mu);
      if (link->multi) curl_multi_wakeup(link->multi);
    });
    int running = 1;
    while (true) {
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK || !running) break;
      if (x.cancelled() || ctx.Done()) {
        x.link->fired.store(true);
        break;
      }
      curl_multi_poll(m, nullptr, 0, 200, nullptr);
    }
    int left = 0;
    bool gotResult = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        gotResult = true;
      }
    }
    if (!gotResult && result == CURLE_OK) result = x.cancelled() ? CURLE_ABORTED_BY_CALLBACK : CURLE_RECV_ERROR;
    if (mc != CURLM_OK && result == CURLE_OK) result = CURLE_RECV_ERROR;
    std::lock_guard lk(x.link->mu);
    x.link->multi = nullptr;
  }
  curl_multi_remove_handle(m, h);
  return result;
}

// Step 5: the outcome as the caller sees it.
base::Error transferError(CURLcode result, const char* errbuf, const ClientRequest& req, const base::Context& ctx,
                          const Exchange& x, bool limitFromCtx) {
  if (x.sinkErr) return x.sinkErr;
  // A write that reached the server and came back without a whole reply.
  const bool unknown = !x.retrySafe && (x.attempts > 0 || x.resendRefused);
  auto sentWrite = [&](base::Error e) {
    if (!unknown || base::Is(e, ErrOutcomeUnknown)) return e;
    return base::Error::WithPayload(e.message(), e, OutcomeUnknown{});
  };
  if (x.headerErr) return unknown ? base::Error::Wrap(x.headerErr.message(), ErrOutcomeUnknown) : x.headerErr;
  // The body could not be read to its end: the server never had the whole
  // request, so nothing was applied.
  if (x.readErr) return base::Wrapf("{}: {}", x.label, x.readErr);
  if (x.capHit && req.failOnOverflow)
    return base::Error::Wrap(fmt::format("{}: http: reply body exceeds {} bytes", x.label, req.maxBody),
                             ErrReplyTooLarge);
  if (x.capHit && result == CURLE_WRITE_ERROR) return {};  // stopped at the cap on purpose
  if (result == CURLE_OK) return {};
  if (auto e = ctx.Err()) return sentWrite(base::Wrapf("{}: {}", x.label, e));
  if (x.cancelled()) return sentWrite(base::Wrapf("{}: {}", x.label, base::ErrCanceled));
  // curl's clock may fire a hair before the context's own.
  if (result == CURLE_OPERATION_TIMEDOUT && limitFromCtx)
    return sentWrite(base::Wrapf("{}: {}", x.label, base::ErrDeadlineExceeded));
  const char* why = errbuf[0] ? errbuf : curl_easy_strerror(result);
  if (x.resendRefused) why = "connection closed before the reply, not sent again";
  std::string text = result == CURLE_OPERATION_TIMEDOUT ? fmt::format("{}: timeout awaiting response ({})", x.label, why)
                                                         : fmt::format("{}: {}", x.label, why);
  if (unknown) return base::Error::Wrap(std::move(text), ErrOutcomeUnknown);
  return base::Error::New(std::move(text));
}

void fillResponse(CURL* h, Response& resp) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  long ver = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &ver);
  switch (ver) {
    case CURL_HTTP_VERSION_1_0: resp.httpVersion = "1.0"; break;
    case CURL_HTTP_VERSION_1_1: resp.httpVersion = "1.1"; break;
    case CURL_HTTP_VERSION_2_0: resp.httpVersion = "2"; break;
    case CURL_HTTP_VERSION_3: resp.httpVersion = "3"; break;
    default: break;
  }
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effectiveURL = eff;
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  Response resp;
  Exchange x;
  x.req = &req;
  x.resp = &resp;
  x.ctx = &ctx;
  URLParts target;
  TRY(checkRequest(ctx, req, x, target));
  auto proxy = transport_->proxyFor(target);
  if (!proxy.ok()) return base::Wrapf("{}: {}", x.label, proxy.error());
  TRY(prepareBody(req, x));
  if (transport_->h2) {
    // One connection per origin whose streams follow the server's rules
    // (see h2_session.h).
    std::chrono::nanoseconds limit = req.timeout.count() != 0 ? req.timeout : timeout_;
    if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
    return transport_->h2->Do(ctx, req, x.label, target, *proxy, limit);
  }

  auto slot = transport_->acquire();
  if (!slot) return base::Errorf("{}: cannot start HTTP client", x.label);
  CURL* h = slot->easy;
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setRequestOptions(h, req, x);
  setTransportOptions(h, transport_->opts, *proxy);
  limitWriteReuse(h, x);
  auto limitFromCtx = setTimeLimit(h, timeout_, req, ctx, x);
  if (!limitFromCtx.ok()) return limitFromCtx.error();
  auto headers = headerList(req, x);
  if (!headers.ok()) return headers.error();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

  CURLcode result = runTransfer(slot->multi, h, x, ctx);
  fillResponse(h, resp);
  // A transfer stopped at the cap leaves the connection mid-reply: the slot
  // (and the connections it caches) is not reused.
  if (!x.capHit) transport_->release(std::move(slot));
  if (auto e = transferError(result, errbuf, req, ctx, x, *limitFromCtx)) return e;
  return resp;
}

}  // namespace vellumar::net
