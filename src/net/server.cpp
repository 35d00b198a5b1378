// The listener, the accept loop and the per-connection request loop. The
// wire format is http1.cpp's, the socket, body and reply writer wire.cpp's;
// this file decides what happens in which order: accept or refuse a
// connection, read a head, build the request, run the handler, finish the
// reply, then keep the connection for another request or end it.
#include "net/server.h"

#include "base/socket.h"


#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http1.h"
#include "net/tls.h"
#include "net/wire.h"

namespace vellumar::net {

namespace {

using wire::SteadyClock;

constexpr int64_t kDrainBudget = 256 * 1024;

std::string formatAddr(const sockaddr_storage& ss, int* portOut) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  if (portOut) *portOut = port;
  return host;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Who is on the other end of a connection: "ip:port" for requests, and the
// key its slots are counted under (see peerKey).
struct peerOf {
  std::string addr;
  std::string key;
};

// The address slots are shared by: an IPv4 address, or the /64 an IPv6
// address lies in (a host picks the rest of its address itself and may
// take as many as it likes).
std::string peerKey(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET6) return formatAddr(ss, nullptr);
  auto a = *reinterpret_cast<const sockaddr_in6*>(&ss);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.sin6_addr.s6_addr, kMapped, sizeof kMapped) == 0) return formatAddr(ss, nullptr);
  std::memset(a.sin6_addr.s6_addr + 8, 0, 8);
  char host[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  return std::string(host) + "/64";
}

peerOf peerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(base::sock::Handle(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  int port = 0;
  std::string host = formatAddr(ss, &port);
  if (host.empty()) return {};
  return {joinHostPort(host, port), peerKey(ss)};
}

// The server is full: say so and hang up without giving the connection a
// thread. Nothing here may block the accept loop. A TLS port says it as TLS
// does, with a fatal alert in place of its first reply (internal_error:
// TLS has no word for busy); a client there reads no plain text.
void refuseBusy(int fd, bool tls) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: 39\r\n\r\n"
      "503 Service Unavailable: server busy\r\n\n";
  // An alert record: type 21, version 3.3, length 2, fatal (2), internal_error (80).
  static constexpr char kAlert[] = {21, 3, 3, 0, 2, 2, 80};
  if (tls) (void)base::sock::Send(fd, kAlert, sizeof kAlert, true);
  else (void)base::sock::Send(fd, kBusy.data(), kBusy.size(), true);
  base::sock::Shutdown(fd, SHUT_WR);
  char sink[4096];
  while (base::sock::Recv(fd, sink, sizeof sink, true) > 0) {
  }
  base::sock::Close(fd);
}

// Watches the sockets of requests whose body has been read for the peer
// hanging up, and cancels those requests' contexts. One thread for the
// whole server, started on first use.
//
// Most requests are answered long before a hang-up could matter, so
// watching one costs no wake-up: the thread is woken only when it has
// nothing to watch, and otherwise takes up new sockets (and lets go of
// forgotten ones) every kRescanMillis. A socket number may be closed and reused
// meanwhile; each watch has its own number, so a result that comes in for
// an earlier watch of the same socket cancels nothing.
class HangupWatcher {
 public:
  HangupWatcher() : evfd_(base::sock::NewWake()) {}
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    if (evfd_ >= 0) base::sock::Close(evfd_);
  }

  void Watch(int fd, base::Context ctx) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (stop_ || evfd_ < 0) return;
      fds_[fd] = {std::move(ctx), ++gen_};
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (...) {
          fds_.erase(fd);
          return;
        }
      }
      wake = sleeping_;
      sleeping_ = false;
    }
    if (wake) poke();
  }

  // Must be called before fd is closed.
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }

 private:
  static constexpr int kRescanMillis = 100;

  struct Watched {
    base::Context ctx;
    uint64_t gen = 0;
  };

  void poke() {
    if (evfd_ >= 0) base::sock::Notify(evfd_);
  }

  void loop() {
    std::vector<pollfd> p;
    std::vector<uint64_t> gens;
    for (;;) {
      p.clear();
      gens.clear();
      p.push_back(base::sock::Watch(evfd_, POLLIN));
      gens.push_back(0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [fd, w] : fds_) {
          p.push_back(base::sock::Watch(fd, base::sock::HangupEvents()));
          gens.push_back(w.gen);
        }
        sleeping_ = p.size() == 1;
      }
      int r = base::sock::Poll(p.data(), p.size(), p.size() == 1 ? -1 : kRescanMillis);
      if (r < 0 && errno != EINTR) return;
      if (p[0].revents & POLLIN) {
        base::sock::Drain(evfd_);
      }
      if (r <= 0) continue;
      std::vector<base::Context> gone;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 1; i < p.size(); i++) {
          if (!base::sock::HungUp(p[i])) continue;
          auto it = fds_.find(static_cast<int>(p[i].fd));
          if (it == fds_.end() || it->second.gen != gens[i]) continue;
          gone.push_back(std::move(it->second.ctx));
          fds_.erase(it);
        }
      }
      for (auto& ctx : gone) ctx.Cancel();
    }
  }

  int evfd_;
  std::mutex mu_;
  std::map<int, Watched> fds_;  // guarded by mu_
  uint64_t gen_ = 0;            // guarded by mu_
  bool sleeping_ = false;       // guarded by mu_: blocked with nothing to watch
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;
};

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
  int64_t v = 0;
  if (!http1::ParseCount(p, 65535, v)) return base::Errorf("address {}: invalid port", addr);
  host = std::string(h);
  port = static_cast<int>(v);
  return {};
}

struct HTTPServer::Impl {
  Handler handler;
  ServerOptions opts;
  http1::Limits limits;
  int wakeFd = -1;
  // Parent of every request's context; cancelled when Shutdown gives up.
  base::Context base = base::Context::Background().WithCancel();
  HangupWatcher watcher;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;     // guarded by mu; owned by the accept loop while serving
  std::string host;      // guarded by mu
  int port = 0;          // guarded by mu
  int conns = 0;         // guarded by mu
  // Accept loop and connection threads still running. They hold a plain
  // pointer: the owner's destructor waits for this to reach 0, so the last
  // thing such a thread does is this count, and Impl (with the handler and
  // whatever it refers to) is always destroyed by its owner, never by a
  // detached thread that may outlive the owner and even main.
  int threads = 0;       // guarded by mu
  // Sockets of the connections being served, so that the final teardown
  // can end every blocked read and write at once, with what they show of
  // their progress and the peer they serve, so that a full server can
  // choose one to end.
  struct liveConn {
    wire::Progress* p;
    const std::string* peer;  // the connection's peer key, owned by its thread
  };
  std::map<int, liveConn> live;  // guarded by mu
  // Connections counted against the cap, by peer key: dispatched and not
  // yet ended or evicted.
  std::map<std::string, int> peers;  // guarded by mu
  // Connections ended to make room that have not finished ending; they no
  // longer count against the cap.
  int evicting = 0;      // guarded by mu
  bool abandoned = false;  // guarded by mu
  bool serving = false;  // guarded by mu
  bool listenDone = false;

  ~Impl() {
    base.Cancel();
    if (listenFd >= 0) base::sock::Close(listenFd);
    if (wakeFd >= 0) base::sock::Close(wakeFd);
  }

  void acceptLoop(const std::function<void(const base::Error&)>& onEnd);
  void dispatch(int fd);
  // Ends one connection to make room for a new one from the peer with
  // this key; false when none may be ended. mu is held.
  bool evictOne(const std::string& newPeer);
  // One slot less for the peer. mu is held.
  void releasePeer(const std::string& key);
  // Waits until every thread of the server has ended.
  void awaitThreads();
  // Ends every read and write of the connections still served (their
  // requests' handlers then fail their I/O and return).
  void abandonConnections();
  // Serves a connection to its end; true when it was ended to make room.
  bool connection(int fd, const peerOf& peer);
  bool serveOne(wire::Conn& c, const std::string& peer, bool& linger);
  void refuse(wire::Conn& c, const http1::Refusal& why);
  std::optional<http1::Refusal> buildRequest(const http1::RequestHead& head, const std::string& peer, Request& out);
  void runHandler(wire::WireWriter& w, Request& r);
};

// --- accepting ----------------------------------------------------------------

void HTTPServer::Impl::acceptLoop(const std::function<void(const base::Error&)>& onEnd) {
  int lfd;
  {
    std::lock_guard lock(mu);
    lfd = listenFd;
  }
  base::Error err;
  while (!closing.load()) {
    pollfd p[2] = {base::sock::Watch(lfd, POLLIN), base::sock::Watch(wakeFd, POLLIN)};
    int r = base::sock::Poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = base::Errorf("accept: {}", base::ErrnoText(errno));
      break;
    }
    if (p[1].revents & POLLIN) break;
    int fd = base::sock::Accept(lfd);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait a little for connections to end, as
        // retrying at once would only spin.
        pollfd w = base::sock::Watch(wakeFd, POLLIN);
        (void)base::sock::Poll(&w, 1, 50);
        continue;
      }
      err = base::Errorf("accept: {}", base::ErrnoText(e));
      break;
    }
    dispatch(fd);
  }
  {
    std::lock_guard lock(mu);
    if (listenFd >= 0) base::sock::Close(listenFd);
    listenFd = -1;
    listenDone = true;
  }
  cv.notify_all();
  if (onEnd) onEnd(closing.load() ? base::Error() : err);
}

void HTTPServer::Impl::dispatch(int fd) {
  peerOf peer = peerAddr(fd);
  const bool tls = static_cast<bool>(opts.TLS);
  {
    std::lock_guard lock(mu);
    if (conns - evicting >= opts.MaxConnections && !evictOne(peer.key)) {
      refuseBusy(fd, tls);
      return;
    }
    conns++;
    threads++;
    peers[peer.key]++;
  }
  try {
    std::thread([this, fd, peer] {
      bool evicted = connection(fd, peer);
      // Notified under the lock: the owner cannot destroy cv before this
      // thread lets go of mu, and after that it touches nothing of ours.
      std::lock_guard lock(mu);
      conns--;
      if (evicted) evicting--;
      else releasePeer(peer.key);
      threads--;
      cv.notify_all();
    }).detach();
  } catch (...) {
    refuseBusy(fd, tls);
    std::lock_guard lock(mu);
    conns--;
    releasePeer(peer.key);
    threads--;
    cv.notify_all();
  }
}

void HTTPServer::Impl::releasePeer(const std::string& key) {
  auto it = peers.find(key);
  if (it != peers.end() && --it->second <= 0) peers.erase(it);
}

bool HTTPServer::Impl::evictOne(const std::string& newPeer) {
  const int64_t now = wire::SteadyNanos();
  const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.EvictAfter).count();
  auto held = [&](const std::string& key) {
    auto it = peers.find(key);
    return it == peers.end() ? 0 : it->second;
  };
  const int mine = held(newPeer);
  // Kinds of victim, the first to go last: within a kind, one of the peer
  // holding the most slots, and of those the lowest score, goes first. A
  // connection that holds on in one of these ways gives way
  // to a newcomer from its own peer or from one that holds fewer slots
  // (so no peer pushes another below its own share). Beyond that, a peer
  // holding two or more slots more than the newcomer's gives up one that
  // waits on its client whatever its pace (kOverShare): the slots are
  // shared per peer, and a peer that takes them all cannot keep them.
  enum Kind { kNone, kOverShare, kSlowReply, kSlowRequest, kSlowHead, kHandshake, kIdle };
  struct Candidate {
    int fd = -1;
    wire::Progress* p = nullptr;
    const std::string* peer = nullptr;
    Kind kind = kNone;
    int held = 0;  // slots its peer holds
    double score = 0;
    bool reading = false;  // waits to read from its client
    bool before(const Candidate& o) const {
      if (kind != o.kind) return kind > o.kind;
      if (held != o.held) return held > o.held;
      return score < o.score;
    }
  } best;
  for (const auto& [fd, lc] : live) {
    wire::Progress* p = lc.p;
    if (p->evicted.load()) continue;
    int64_t since = p->waitingSince.load();
    if (since == 0) continue;  // the handler is at work, not waiting on the peer
    const int64_t waiting = now - since;
    const bool own = *lc.peer == newPeer;
    const int theirs = held(*lc.peer);
    if (!own && theirs <= mine) continue;
    const int wait = p->wait.load();
    Candidate c{fd, p, lc.peer};
    c.held = theirs;
    c.reading = wait == wire::Progress::Idle || wait == wire::Progress::Request;
    switch (wait) {
      case wire::Progress::Idle:
        c.kind = kIdle, c.score = static_cast<double>(since);
        break;
      case wire::Progress::Handshake: {
        int64_t began = p->handshakeSince.load();
        if (began != 0 && now - began >= after) c.kind = kHandshake, c.score = static_cast<double>(began);
        break;
      }
      case wire::Progress::Request: {
        // Still sending its head after the grace: a head comes in one go
        // from any client that means to be served, however slow its link.
        if (int64_t head = p->headSince.load(); head != 0) {
          if (now - head >= after) c.kind = kSlowHead, c.score = static_cast<double>(head);
          break;
        }
        if (opts.MinRequestRate <= 0) break;
        int64_t behind = p->readCap.load() - (p->readCredit.load() - waiting);
        if (behind >= after) c.kind = kSlowRequest, c.score = -static_cast<double>(behind);
        break;
      }
      case wire::Progress::Reply: {
        if (p->replyWaitedTotal.load() + waiting < after) break;
        double secs = static_cast<double>(p->replyWaited.load() + waiting) / 1e9;
        c.kind = kSlowReply, c.score = static_cast<double>(p->replyBytes.load()) / secs;
        break;
      }
      default:
        continue;
    }
    if (c.kind == kNone) {
      if (own || theirs < mine + 2) continue;
      c.kind = kOverShare, c.score = static_cast<double>(since);  // the longest wait
    }
    if (c.before(best)) best = c;
  }
  if (!best.p) return false;
  best.p->evicted.store(true);
  // Shutting the reading side ends a wait on the peer at once: an idle
  // connection or one still sending its request ends, a handler reading the
  // body gets a stalled read and its reply still goes out. A handshake or a
  // reply waiting for room has nothing more to tell the peer: both sides.
  best.p->evictedWhole.store(!best.reading);
  base::sock::Shutdown(best.fd, best.reading ? SHUT_RD : SHUT_RDWR);
  if (best.p->evictWake >= 0) base::sock::Notify(best.p->evictWake);
  evicting++;
  releasePeer(*best.peer);
  return true;
}

void HTTPServer::Impl::awaitThreads() {
  std::unique_lock lock(mu);
  auto since = SteadyClock::now();
  bool told = false;
  while (threads > 0) {
    cv.wait_for(lock, std::chrono::milliseconds(200));
    if (!told && threads > 0 && SteadyClock::now() - since > std::chrono::seconds(5)) {
      // A handler that ignores its cancelled context holds the teardown.
      base::Logf("http: waiting for {} request thread(s) to end", threads);
      told = true;
    }
  }
}

// --- one connection -----------------------------------------------------------

bool HTTPServer::Impl::connection(int fd, const peerOf& peer) {
  base::sock::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  wire::Conn c(fd, wakeFd, wire::WriteLimits{opts.WriteTimeout, {opts.MinReplyRate, opts.MinReplyGrace, opts.MinRateWindow}},
               wire::ReadLimits{opts.BodyStallTimeout, {opts.MinRequestRate, opts.MinRequestGrace, opts.MinRateWindow},
                                opts.MaxBodyTime});
  {
    std::lock_guard lock(mu);
    live.emplace(fd, liveConn{&c.progress, &peer.key});
    if (abandoned) base::sock::Shutdown(fd, SHUT_RDWR);
  }
  bool linger = false;
  bool ready = !opts.TLS || c.startTLS(opts.TLS->ctx(), SteadyClock::now() + std::min(opts.ReadHeaderTimeout,
                                                                                      opts.TLSHandshakeTimeout));
  for (bool first = true; ready && !closing.load(); first = false) {
    // The first request's head is due from the start; a later one's from
    // its first byte.
    if (first) c.progress.headSince.store(wire::SteadyNanos());
    if (!c.awaitRequest(first ? opts.ReadHeaderTimeout : opts.IdleTimeout, !first)) break;
    if (!first) c.progress.headSince.store(wire::SteadyNanos());
    c.beginRequest();
    if (!serveOne(c, peer.addr, linger)) break;
  }
  {
    // Out of the set before the descriptor is closed: a number closed here
    // may be reused at once by another socket that is not ours to shut.
    std::lock_guard lock(mu);
    live.erase(fd);
    if (abandoned) linger = false;
  }
  c.close(linger);
  return c.progress.evicted.load();
}

void HTTPServer::Impl::abandonConnections() {
  std::lock_guard lock(mu);
  abandoned = true;
  for (const auto& kv : live) base::sock::Shutdown(kv.first, SHUT_RDWR);
}

// One request from head to finished reply; true when the connection may
// carry another request. linger is set when unread request bytes may still
// be arriving as the connection ends.
bool HTTPServer::Impl::serveOne(wire::Conn& c, const std::string& peer, bool& linger) {
  std::string raw;
  http1::Refusal why;
  auto head = c.readHead(SteadyClock::now() + opts.ReadHeaderTimeout, limits, raw, why);
  c.progress.headSince.store(0);
  switch (head) {
    case wire::Conn::Head::Gone:
      return false;
    case wire::Conn::Head::Refused:
      linger = true;
      refuse(c, why);
      return false;
    case wire::Conn::Head::Ok:
      break;
  }
  http1::RequestHead parsed;
  http1::Framing framing;
  Request req;
  std::optional<http1::Refusal> bad = http1::ParseHead(raw, parsed);
  if (!bad) bad = http1::DecideFraming(parsed, framing);
  if (!bad) bad = buildRequest(parsed, peer, req);
  req.TLS = c.tls();
  if (bad) {
    linger = true;
    refuse(c, *bad);
    return false;
  }

  auto body = std::make_shared<wire::WireBody>(c, framing, limits);
  wire::WireWriter w(c, parsed.method == "HEAD", parsed.minor == 0, framing.keepAlive && !framing.mustClose,
                     &closing);
  w.body = body.get();
  body->onRefuse = [&w](int64_t max) {
    w.replyInstead(413, fmt::format("413 {}: the request body is larger than {} bytes", StatusText(413), max));
  };
  req.ContentLength = framing.mode == http1::Framing::Length ? framing.length
                      : framing.mode == http1::Framing::None ? 0 : -1;
  if (!body->Done()) c.beginBody(req.ContentLength);
  req.body = body;
  req.Ctx = base.WithCancel();
  // Once the body has been read, a hang-up can only mean the client gave
  // up on the reply: its context ends with it.
  int fd = c.fd();
  auto watch = [this, fd, ctx = req.Ctx] { watcher.Watch(fd, ctx); };
  if (body->Done()) watch();
  else body->onDone = watch;

  runHandler(w, req);
  body->onDone = nullptr;
  body->onRefuse = nullptr;
  watcher.Forget(fd);
  req.Ctx.Cancel();
  w.finish();

  if (c.writeFailed()) return false;
  if (w.closeAfter()) {
    linger = !body->Done();
    return false;
  }
  // The connection stays: skip what the handler left of the body, if it
  // comes quickly.
  if (!body->Drain(kDrainBudget, SteadyClock::now() + opts.DrainTimeout)) return false;
  return true;
}

// The one way a request is refused before any handler runs: a plain-text
// error, and the connection ends (what follows on the wire cannot be
// trusted).
void HTTPServer::Impl::refuse(wire::Conn& c, const http1::Refusal& why) {
  wire::WireWriter w(c, false, false, false, &closing);
  std::string text = fmt::format("{} {}", why.status, StatusText(why.status));
  if (!why.message.empty()) text += ": " + why.message;
  Error(w, text, why.status);
  w.finish();
}

std::optional<http1::Refusal> HTTPServer::Impl::buildRequest(const http1::RequestHead& head,
                                                              const std::string& peer, Request& out) {
  std::string target = head.target;
  std::string absHost;
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && base::EqualFold(std::string_view(target).substr(0, scheme.size()), scheme)) {
      std::string rest = target.substr(scheme.size());
      auto end = rest.find_first_of("/?");
      absHost = rest.substr(0, end);
      target = end == std::string::npos ? "/" : (rest[end] == '?' ? "/" + rest.substr(end) : rest.substr(end));
      absolute = true;
      break;
    }
  }
  auto made = Request::Make(head.method, target);
  if (!made.ok()) return http1::Refusal{400, made.error().message()};
  out = std::move(made).value();
  out.Proto = fmt::format("HTTP/1.{}", head.minor);
  for (const auto& [k, v] : head.fields) out.Header.Add(k, v);
  // HTTP/1.1 requires exactly one Host field; the cross-origin policy
  // relies on it being there and well formed.
  auto hosts = out.Header.Values("Host");
  if (hosts.size() > 1) return http1::Refusal{400, "too many Host headers"};
  if (hosts.empty() && !absolute && head.minor >= 1) return http1::Refusal{400, "missing required Host header"};
  if ((!hosts.empty() && !http1::ValidHost(hosts[0])) || !http1::ValidHost(absHost))
    return http1::Refusal{400, "malformed Host header"};
  out.Host = absolute ? absHost : out.Header.Get("Host");
  out.RemoteAddr = peer;
  return std::nullopt;
}

void HTTPServer::Impl::runHandler(wire::WireWriter& w, Request& r) {
  try {
    handler(w, r);
    return;
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", r.RemoteAddr, e.what());
  } catch (...) {
    base::Logf("http: panic serving {}", r.RemoteAddr);
  }
  if (!w.Status()) Error(w, "Internal Server Error", 500);
  w.forceClose();
}

// --- the public face ------------------------------------------------------------

HTTPServer::HTTPServer(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->limits.maxHead = static_cast<size_t>(std::max<int64_t>(opts.MaxHeaderBytes, 1024));
  impl_->limits.maxFields = static_cast<size_t>(std::max(opts.MaxHeaderFields, 1));
  impl_->wakeFd = base::sock::NewWake();
}

HTTPServer::~HTTPServer() {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(0));
  (void)Shutdown(ctx);
  // Requests still running are told to end (their contexts are cancelled,
  // their sockets shut, so a stalled body read or a blocked write fails at
  // once); they may refer to what our owner destroys next, so none may
  // outlive us.
  impl_->base.Cancel();
  impl_->abandonConnections();
  impl_->awaitThreads();
}

base::Error HTTPServer::Listen(std::string_view addr) {
  std::string host;
  int port = 0;
  TRY(SplitHostPort(addr, host, port));
  std::string bindHost = host.empty() ? "0.0.0.0" : host;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listenFd >= 0 || impl_->serving) return base::Errorf("listen tcp {}: already listening", addr);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int gai = ::getaddrinfo(bindHost.c_str(), ps.c_str(), &hints, &res); gai != 0 || !res)
    return base::Errorf("listen tcp {}: lookup {}: {}", addr, bindHost, ::gai_strerror(gai));
  // As Go does: an IPv4 address when the name has one.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  int fd = base::sock::Socket(pick->ai_family, pick->ai_socktype, pick->ai_protocol, false);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Never a port another listener holds (see ReserveAddress).
    base::sock::ReserveAddress(fd);
    if (base::sock::Bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || base::sock::Listen(fd) != 0) err = errno;
  }
  ::freeaddrinfo(res);
  if (err) {
    if (fd >= 0) base::sock::Close(fd);
    return base::Errorf("listen tcp {}: bind: {}", addr, base::ErrnoText(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int got = port;
  if (::getsockname(base::sock::Handle(fd), reinterpret_cast<sockaddr*>(&ss), &len) == 0) formatAddr(ss, &got);
  std::lock_guard lock(impl_->mu);
  impl_->listenFd = fd;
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
    if (impl_->listenFd < 0 || impl_->serving || impl_->closing.load()) return;
    impl_->serving = true;
  }
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    impl->threads++;
  }
  try {
    std::thread([impl, onEnd = std::move(onEnd)] {
      impl->acceptLoop(onEnd);
      std::lock_guard lock(impl->mu);
      impl->threads--;
      impl->cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(impl->mu);
    impl->serving = false;
    impl->threads--;
  }
}

base::Error HTTPServer::Shutdown(const base::Context& ctx) {
  impl_->closing.store(true);
  if (impl_->wakeFd >= 0) {
    base::sock::Notify(impl_->wakeFd);
  }
  std::unique_lock lock(impl_->mu);
  if (!impl_->serving && impl_->listenFd >= 0) {
    base::sock::Close(impl_->listenFd);
    impl_->listenFd = -1;
  }
  for (;;) {
    bool listenerGone = !impl_->serving || impl_->listenDone;
    if (listenerGone && impl_->conns == 0) return {};
    if (ctx.Done()) {
      // Requests still running are abandoned: their contexts end so that
      // calls they make elsewhere stop too.
      impl_->base.Cancel();
      return ctx.Err();
    }
    auto rem = ctx.Remaining();
    auto step = std::chrono::milliseconds(50);
    if (rem && *rem < step) step = std::chrono::duration_cast<std::chrono::milliseconds>(*rem) + std::chrono::milliseconds(1);
    impl_->cv.wait_for(lock, step);
  }
}

}  // namespace vellumar::net
