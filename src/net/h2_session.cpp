#include "net/h2_session.h"


#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "base/socket.h"
#include "base/strings.h"
#include "net/client_internal.h"

namespace vellumar::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Refusals one request may meet before it fails: a server that refuses
// everything must not keep a request going round for its whole deadline.
constexpr int kMaxAttempts = 10;
// Streams at once even when the server allows more.
constexpr uint32_t kStreamCap = 1000;

// One exchange. The request half is fixed when queued; the progress half
// belongs to the connection's thread; done, err and resp are handed to the
// caller under the origin's lock.
struct Call {
  std::string method, scheme, authority, path, url, label;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int64_t maxBody = kDefaultMaxBody;
  bool failOnOverflow = false;
  base::Context ctx;
  std::optional<Clock::time_point> limitAt;

  size_t bodyPos = 0;
  bool sent = false;      // its HEADERS frame went out
  bool answered = false;  // a final response header came
  int attempts = 0;
  Response resp;

  bool done = false;
  base::Error err;
};
using CallPtr = std::shared_ptr<Call>;

// Header names HTTP/2 forbids or that the pseudo-headers replace.
bool connectionSpecific(const std::string& lower) {
  static const char* const kNames[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                       "upgrade",    "host",       "te",               "expect"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return lower == n; });
}

}  // namespace

// The connection of one origin and the thread that drives it.
class H2Origin : public std::enable_shared_from_this<H2Origin> {
 public:
  H2Origin(const TransportOptions& o, std::string originURL, bool tls, std::string proxy)
      : opts_(o), originURL_(std::move(originURL)), tls_(tls), proxy_(std::move(proxy)) {
    wake_ = base::sock::NewWake();
  }
  ~H2Origin() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wakeUp();
    cv_.notify_all();
    if (io_.joinable()) io_.join();
    if (wake_ >= 0) base::sock::Close(wake_);
  }

  base::Result<Response> Do(const CallPtr& c) {
    // The cancel of a waiting caller reaches the driving thread at once.
    std::weak_ptr<H2Origin> self = weak_from_this();
    auto reg = c->ctx.OnCancel([self] {
      if (auto o = self.lock()) o->wakeUp();
    });
    std::unique_lock lk(mu_);
    queue_.push_back(c);
    if (!io_.joinable()) io_ = std::thread([this] { run(); });
    cv_.notify_all();
    lk.unlock();
    wakeUp();
    lk.lock();
    cv_.wait(lk, [&] { return c->done; });
    if (c->err) return c->err;
    return std::move(c->resp);
  }

  void CloseIdle() {
    {
      std::lock_guard lk(mu_);
      closeIdle_ = true;
    }
    wakeUp();
  }

 private:
  void wakeUp() {
    if (wake_ >= 0) base::sock::Notify(wake_);
  }

  void finish(const CallPtr& c, base::Error err) {
    std::lock_guard lk(mu_);
    if (c->done) return;
    c->err = std::move(err);
    if (!c->err) {
      c->resp.httpVersion = "2";
      c->resp.effectiveURL = c->url;
    }
    c->done = true;
    cv_.notify_all();
  }

  // Back to the head of the line, to be sent on this or the next
  // connection: the server has not processed it.
  void retry(const CallPtr& c, std::string_view why) {
    if (++c->attempts >= kMaxAttempts)
      return finish(c, base::Errorf("{}: http2: {} {} times", c->label, why, c->attempts));
    c->sent = c->answered = false;
    c->bodyPos = 0;
    c->resp = Response{};
    std::lock_guard lk(mu_);
    queue_.push_front(c);
  }

  // A queued call whose context ended or whose time ran out.
  std::optional<base::Error> expired(const Call& c, Clock::time_point now) const {
    if (auto e = c.ctx.Err()) return base::Wrapf("{}: {}", c.label, e);
    if (c.limitAt && now >= *c.limitAt) return base::Errorf("{}: timeout awaiting response (HTTP/2 stream)", c.label);
    return std::nullopt;
  }

  void run();
  base::Error openConnection();
  void closeConnection();
  void connectionLost(const std::string& why);
  void admit();
  void expireActive();
  bool pump();

  // nghttp2 callbacks.
  static ssize_t sendCb(nghttp2_session*, const uint8_t* data, size_t length, int, void* ud);
  static int frameSentCb(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int frameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int headerCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int dataCb(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* ud);
  static int streamCloseCb(nghttp2_session*, int32_t stream, uint32_t code, void* ud);
  static ssize_t bodyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* src, void*);

  CallPtr callOf(int32_t stream) {
    auto it = active_.find(stream);
    return it == active_.end() ? nullptr : it->second;
  }

  const TransportOptions& opts_;
  const std::string originURL_;
  const bool tls_;
  const std::string proxy_;
  int wake_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallPtr> queue_;  // guarded by mu_: not yet handed to a connection
  bool stop_ = false;          // guarded by mu_
  bool closeIdle_ = false;     // guarded by mu_
  std::thread io_;             // started under mu_

  // The driving thread's alone.
  CURL* easy_ = nullptr;
  nghttp2_session* sess_ = nullptr;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  std::map<int32_t, CallPtr> active_;
  bool settingsSeen_ = false;
  bool goaway_ = false;
  std::string lostWhy_;
  Clock::time_point lastUse_{};
};

ssize_t H2Origin::sendCb(nghttp2_session*, const uint8_t* data, size_t length, int, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  size_t n = 0;
  CURLcode rc = curl_easy_send(o->easy_, data, length, &n);
  if (rc == CURLE_AGAIN) return n ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_WOULDBLOCK);
  if (rc != CURLE_OK) {
    o->lostWhy_ = curl_easy_strerror(rc);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(n);
}

int H2Origin::frameSentCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  if (frame->hd.type == NGHTTP2_HEADERS)
    if (auto c = o->callOf(frame->hd.stream_id)) c->sent = true;
  return 0;
}

int H2Origin::frameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) o->settingsSeen_ = true;
      break;
    case NGHTTP2_GOAWAY:
      // Streams above the last id are closed as refused by the library
      // and go round again; no new stream starts on this connection.
      o->goaway_ = true;
      break;
    default: break;
  }
  return 0;
}

int H2Origin::headerCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto c = o->callOf(frame->hd.stream_id);
  // A finished call's reply belongs to its caller now.
  if (!c || c->done) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (char ch : v) status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : status;
    // Interim replies (1xx) carry nothing of the final one.
    if (status >= 200) {
      c->resp.status = status;
      c->resp.headers = Headers{};
      c->answered = true;
    }
    return 0;
  }
  if (c->answered && !n.empty() && n[0] != ':') c->resp.headers.Add(n, v);
  return 0;
}

int H2Origin::dataCb(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  auto c = o->callOf(stream);
  if (!c || c->done) return 0;
  auto room = static_cast<size_t>(std::max<int64_t>(0, c->maxBody - static_cast<int64_t>(c->resp.body.size())));
  c->resp.body.append(reinterpret_cast<const char*>(data), std::min(room, len));
  if (len > room) {
    c->resp.truncated = true;
    if (c->failOnOverflow) {
      o->finish(c, base::Error::Wrap(fmt::format("{}: http: reply body exceeds {} bytes", c->label, c->maxBody),
                                     ErrReplyTooLarge));
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    }
  }
  return 0;
}

int H2Origin::streamCloseCb(nghttp2_session*, int32_t stream, uint32_t code, void* ud) {
  auto* o = static_cast<H2Origin*>(ud);
  auto c = o->callOf(stream);
  if (!c) return 0;
  o->active_.erase(stream);
  if (c->done) return 0;
  if (c->answered && code == NGHTTP2_NO_ERROR) return o->finish(c, {}), 0;
  // Refused, above a GOAWAY's last id, or never on the wire: the server
  // did nothing with it.
  if (!c->answered && (!c->sent || code == NGHTTP2_REFUSED_STREAM)) return o->retry(c, "stream refused"), 0;
  o->finish(c, base::Errorf("{}: http2: stream closed: {}", c->label, nghttp2_http2_strerror(code)));
  return 0;
}

ssize_t H2Origin::bodyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* c = static_cast<Call*>(src->ptr);
  size_t n = std::min(length, c->body.size() - c->bodyPos);
  if (n) std::memcpy(buf, c->body.data() + c->bodyPos, n);
  c->bodyPos += n;
  if (c->bodyPos >= c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

static CURLcode offerH2(CURL*, void* sslCtx, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(sslCtx), kH2, sizeof kH2);
  return CURLE_OK;
}

base::Error H2Origin::openConnection() {
  easy_ = curl_easy_init();
  if (!easy_) return base::Error::New("cannot start HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_URL, originURL_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
  setTransportOptions(easy_, opts_, proxy_);
  // curl keeps a connection it negotiated HTTP/2 on for its own use and
  // will not hand it out; it is asked for a plain stream, and the TLS
  // context offers h2 alone by ALPN (the service speaks nothing else).
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (tls_) {
    curl_easy_setopt(easy_, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, offerH2);
  }
  CURLcode rc = curl_easy_perform(easy_);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    closeConnection();
    return base::Error::New(why);
  }
  curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &sock_);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, sendCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, frameSentCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frameRecvCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, headerCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, dataCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, streamCloseCb);
  int err = nghttp2_session_client_new(&sess_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (err != 0) {
    closeConnection();
    return base::Errorf("http2: {}", nghttp2_strerror(err));
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  settingsSeen_ = goaway_ = false;
  lostWhy_.clear();
  lastUse_ = Clock::now();
  return {};
}

void H2Origin::closeConnection() {
  if (sess_) {
    // The library calls no stream callback from here; what is still
    // active was settled by connectionLost.
    nghttp2_session_del(sess_);
    sess_ = nullptr;
  }
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  sock_ = CURL_SOCKET_BAD;
}

// The connection broke: what never reached the server goes round again;
// what did may have been processed and fails.
void H2Origin::connectionLost(const std::string& why) {
  auto streams = std::move(active_);
  active_.clear();
  if (!settingsSeen_) {
    // The server never spoke HTTP/2 on this connection (an HTTP/1.1 server
    // answers its preface with an error): nothing it got was taken as a
    // request, and the next connection would fare no better.
    {
      std::lock_guard lk(mu_);
      for (auto& [id, c] : streams) queue_.push_front(c);
      for (auto& c : queue_)
        if (!c->done) {
          c->err = base::Errorf("{}: the server does not speak HTTP/2 ({})", c->label, why);
          c->done = true;
        }
      queue_.clear();
      cv_.notify_all();
    }
    closeConnection();
    return;
  }
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
    const CallPtr& c = it->second;
    if (c->done) continue;
    if (!c->sent) retry(c, "connection lost before sending");
    else finish(c, base::Errorf("{}: http2: connection lost before the reply: {}", c->label, why));
  }
  closeConnection();
}

// Hands waiting calls to the connection, no more than the server allows.
void H2Origin::admit() {
  if (goaway_) return;
  uint32_t allowed = 1;
  if (settingsSeen_) allowed = nghttp2_session_get_remote_settings(sess_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  allowed = std::min(allowed, kStreamCap);
  while (active_.size() < allowed) {
    CallPtr c;
    {
      std::lock_guard lk(mu_);
      while (!queue_.empty() && queue_.front()->done) queue_.pop_front();
      if (queue_.empty()) return;
      c = queue_.front();
      queue_.pop_front();
    }
    std::vector<nghttp2_nv> nv;
    auto add = [&](const std::string& n, const std::string& v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
    add(kMethod, c->method);
    add(kScheme, c->scheme);
    add(kAuthority, c->authority);
    add(kPath, c->path);
    for (const auto& [n, v] : c->headers) add(n, v);
    nghttp2_data_provider prd{};
    prd.source.ptr = c.get();
    prd.read_callback = bodyCb;
    bool hasBody = !c->body.empty();
    int32_t id = nghttp2_submit_request(sess_, nullptr, nv.data(), nv.size(), hasBody ? &prd : nullptr, c.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        // This connection has used up its stream ids: drain it and go on
        // with a new one.
        goaway_ = true;
        std::lock_guard lk(mu_);
        queue_.push_front(c);
        return;
      }
      finish(c, base::Errorf("{}: http2: {}", c->label, nghttp2_strerror(id)));
      continue;
    }
    active_[id] = c;
    lastUse_ = Clock::now();
  }
}

// Streams whose caller gave up or ran out of time are reset; the stream
// stays counted until the library closes it.
void H2Origin::expireActive() {
  auto now = Clock::now();
  for (auto& [id, c] : active_) {
    if (c->done) continue;
    if (auto e = expired(*c, now)) {
      finish(c, *e);
      nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
}

// One round of I/O; false when the connection ended.
bool H2Origin::pump() {
  if (nghttp2_session_send(sess_) != 0) {
    connectionLost(lostWhy_.empty() ? "send failed" : lostWhy_);
    return false;
  }
  pollfd p[2] = {base::sock::Watch(static_cast<int>(sock_), static_cast<short>(POLLIN | (nghttp2_session_want_write(sess_) ? POLLOUT : 0))),
                 base::sock::Watch(wake_, POLLIN)};
  int n = base::sock::Poll(p, 2, active_.empty() ? 1000 : 50);
  if (n < 0 && errno != EINTR) {
    connectionLost("poll failed");
    return false;
  }
  if (p[1].revents) {
    base::sock::Drain(wake_);
  }
  // TLS may hold decrypted bytes the socket no longer shows: read until the
  // library says there is nothing more.
  char buf[16384];
  for (;;) {
    size_t got = 0;
    CURLcode rc = curl_easy_recv(easy_, buf, sizeof buf, &got);
    if (rc == CURLE_AGAIN) break;
    if (rc != CURLE_OK || got == 0) {
      connectionLost(rc != CURLE_OK ? curl_easy_strerror(rc) : "closed by the server");
      return false;
    }
    ssize_t used = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(buf), got);
    if (used < 0) {
      connectionLost(nghttp2_strerror(static_cast<int>(used)));
      return false;
    }
  }
  if (nghttp2_session_send(sess_) != 0) {
    connectionLost(lostWhy_.empty() ? "send failed" : lostWhy_);
    return false;
  }
  if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) {
    connectionLost("closed by the server");
    return false;
  }
  return true;
}

void H2Origin::run() {
  for (;;) {
    bool wantClose = false;
    {
      std::unique_lock lk(mu_);
      auto now = Clock::now();
      for (auto it = queue_.begin(); it != queue_.end();) {
        auto e = (*it)->done ? std::optional<base::Error>(base::Error()) : expired(**it, now);
        if (!e) {
          ++it;
          continue;
        }
        CallPtr c = *it;
        it = queue_.erase(it);
        if (!c->done) {
          c->err = *e;
          c->done = true;
          cv_.notify_all();
        }
      }
      if (stop_) break;
      bool idle = queue_.empty() && active_.empty();
      if (sess_ && idle && (closeIdle_ || now - lastUse_ > opts_.idleTimeout)) wantClose = true;
      closeIdle_ = false;
      if (!sess_ && queue_.empty()) {
        // Nothing to do and no connection: sleep until a request comes.
        cv_.wait_for(lk, 1s, [&] { return stop_ || !queue_.empty(); });
        continue;
      }
    }
    if (wantClose || (sess_ && goaway_ && active_.empty())) {
      // A drained connection after a GOAWAY, or one idle too long.
      closeConnection();
      continue;
    }
    if (!sess_) {
      if (auto err = openConnection()) {
        std::lock_guard lk(mu_);
        for (auto& c : queue_) {
          c->err = base::Errorf("{}: {}", c->label, err.message());
          c->done = true;
        }
        queue_.clear();
        cv_.notify_all();
        continue;
      }
    }
    admit();
    expireActive();
    if (!active_.empty()) lastUse_ = Clock::now();
    (void)pump();
  }
  // The pool is going away: nothing is left waiting.
  std::vector<CallPtr> left;
  for (auto& [id, c] : active_) left.push_back(c);
  active_.clear();
  closeConnection();
  std::lock_guard lk(mu_);
  for (auto& c : queue_) left.push_back(c);
  queue_.clear();
  for (auto& c : left) {
    if (c->done) continue;
    c->err = base::Errorf("{}: http2: client closed", c->label);
    c->done = true;
  }
  cv_.notify_all();
}

H2Pool::H2Pool(const TransportOptions& opts) : opts_(opts) { ensureCurl(); }

H2Pool::~H2Pool() = default;

base::Result<Response> H2Pool::Do(const base::Context& ctx, const ClientRequest& req, const std::string& label,
                                  const URLParts& target, const std::string& proxy, std::chrono::nanoseconds limit) {
  if (req.body.kind != ClientBody::Kind::None && req.body.kind != ClientBody::Kind::Memory)
    return base::Errorf("{}: HTTP/2 session takes bodies held in memory only", label);
  if (req.sink) return base::Errorf("{}: HTTP/2 session keeps reply bodies in memory only", label);
  auto c = std::make_shared<Call>();
  c->method = req.method.empty() ? "GET" : req.method;
  c->scheme = target.scheme;
  c->authority = target.port.empty() ? target.host : target.host + ":" + target.port;
  if (target.host.find(':') != std::string::npos)
    c->authority = "[" + target.host + "]" + (target.port.empty() ? "" : ":" + target.port);
  c->path = target.path.empty() ? "/" : target.path;
  if (!target.rawQuery.empty()) c->path += "?" + target.rawQuery;
  c->url = req.url;
  c->label = label;
  for (const auto& [k, v] : req.headers.All()) {
    std::string name = base::ToLower(base::TrimSpace(k));
    if (name.empty()) continue;
    if (name.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::Errorf("net/http: invalid header field {}", base::Quote(name));
    if (name == "host") {
      c->authority = v;
      continue;
    }
    if (connectionSpecific(name)) continue;
    c->headers.emplace_back(std::move(name), v);
  }
  c->body = req.body.data;
  if (!c->body.empty() || c->method == "POST" || c->method == "PUT" || c->method == "PATCH")
    c->headers.emplace_back("content-length", std::to_string(c->body.size()));
  c->maxBody = req.maxBody;
  c->failOnOverflow = req.failOnOverflow;
  c->ctx = ctx;
  if (limit.count() > 0) c->limitAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);

  std::string key = target.Origin() + "|" + proxy;
  std::shared_ptr<H2Origin> origin;
  {
    std::lock_guard lk(mu_);
    auto& slot = origins_[key];
    if (!slot) slot = std::make_shared<H2Origin>(opts_, target.Origin(), target.scheme == "https", proxy);
    origin = slot;
  }
  return origin->Do(c);
}

void H2Pool::CloseIdle() {
  std::lock_guard lk(mu_);
  for (auto& [k, o] : origins_) o->CloseIdle();
}

}  // namespace vellumar::net
