#include "net/wire.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/socket.h"
#include "base/strings.h"

namespace vellumar::net::wire {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr auto kLinger = std::chrono::milliseconds(500);

// Milliseconds until deadline for poll: -1 without one, at least 0.
int pollWait(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Waits for events on fd (and for the wake-up descriptor when >= 0, and
// for the eviction of the connection whose progress is given, where the
// shut socket alone does not end the wait); true when fd is ready.
bool waitFor(int fd, short events, int wakeFd, const Progress* evict,
             std::optional<SteadyClock::time_point> deadline) {
  int evictWake = evict ? evict->evictWake : -1;
  for (;;) {
    pollfd p[3] = {base::sock::Watch(fd, events), base::sock::Watch(wakeFd, POLLIN),
                   base::sock::Watch(evictWake, POLLIN)};
    int r = base::sock::Poll(p, 3, pollWait(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return false;
    if (evictWake >= 0 && (p[2].revents & POLLIN)) {
      // Evicted with only its reading side shut: a reply may still go out.
      if (!(events & POLLIN) && !evict->evictedWhole.load()) {
        evictWake = -1;
        continue;
      }
      return false;
    }
    return p[0].revents != 0;
  }
}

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

const base::Error ErrConnClosed = base::Error::Sentinel("http: connection closed");
const base::Error ErrBodyStalled = base::Error::Sentinel("http: request body stalled");

// OpenSSL's own socket BIO writes with write(2): a peer that has hung up
// (a browser's speculative connection, a port scanner, a download the user
// cancelled) would raise SIGPIPE. This one sends with MSG_NOSIGNAL, so the
// write fails instead.
int bioWrite(BIO* b, const char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    long r = base::sock::Send(fd, data, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    long r = base::sock::Recv(fd, data, static_cast<size_t>(n));
    if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
  return 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A BIO over fd (which stays ours to close); null when OpenSSL has no
// memory for it.
BIO* newSocketBIO(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellumar socket");
    if (m && (BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
              BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  BIO* b = method ? BIO_new(method) : nullptr;
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

int64_t nanosOf(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

int64_t unsentBytes(int fd) {
  return base::sock::Unsent(fd);
}

// --- RateBudget ---------------------------------------------------------------

RateBudget::RateBudget(RateLimits l)
    : baseRate_(std::max<int64_t>(l.minRate, 0)),
      minRate_(baseRate_),
      grace_(std::max<int64_t>(nanosOf(l.grace), 0)),
      cap_(std::max(grace_, nanosOf(l.window))),
      credit_(grace_) {}

double RateBudget::worth(int64_t bytes) const {
  if (!on() || bytes <= 0) return 0;
  return static_cast<double>(bytes) / static_cast<double>(minRate_) * 1e9;
}

int64_t RateBudget::nanosFor(int64_t bytes) const { return static_cast<int64_t>(std::min(worth(bytes), 9e18)); }

void RateBudget::earn(int64_t bytes) {
  if (!on() || bytes <= 0) return;
  double earned = worth(bytes);
  double room = static_cast<double>(cap_) - static_cast<double>(credit_);
  credit_ = earned >= room ? cap_ : credit_ + static_cast<int64_t>(earned);
}

// --- Conn -------------------------------------------------------------------

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

Conn::Conn(int fd, int wakeFd, WriteLimits write, ReadLimits read)
    : fd_(fd), wakeFd_(wakeFd), write_(write), read_(read), readBudget_(read.rate), writeBudget_(write.rate) {
  // Where shutting the socket does not end a wait on it, eviction wakes the
  // connection through a descriptor of its own.
  if (!base::sock::kShutdownEndsPoll) progress.evictWake = base::sock::NewWake();
  progress.readCap.store(readBudget_.cap());
  progress.readCredit.store(readBudget_.credit());
}

void Conn::compact() {
  if (off_ == 0) return;
  in_.erase(0, off_);
  off_ = 0;
}

namespace {

// Marks what a connection waits on for as long as it waits.
class markedWait {
 public:
  markedWait(Progress& p, Progress::Wait what) : p_(p), since_(SteadyNanos()) {
    p_.wait.store(what);
    p_.waitingSince.store(since_);
  }
  ~markedWait() {
    p_.waitingSince.store(0);
    p_.wait.store(Progress::None);
  }
  int64_t elapsed() const { return SteadyNanos() - since_; }

 private:
  Progress& p_;
  int64_t since_;
};

}  // namespace

bool Conn::waitReadable(int wakeFd, std::optional<SteadyClock::time_point> deadline, Progress::Wait what) {
  const bool counted = what == Progress::Request;
  if (counted) progress.readCredit.store(readBudget_.credit());
  markedWait mark(progress, what);
  bool ready = waitFor(fd_, POLLIN, wakeFd, &progress, deadline);
  if (counted) {
    readBudget_.spend(mark.elapsed());
    progress.readCredit.store(readBudget_.credit());
  }
  return ready;
}

bool Conn::waitWritable(short events) {
  const auto stallEnd = SteadyClock::now() + write_.stall;
  peerTook();
  const int64_t slack = unsentUnknown_ ? writeBudget_.nanosFor(sinceFull_) : 0;
  sinceFull_ = 0;
  for (;;) {
    auto now = SteadyClock::now();
    auto deadline = stallEnd;
    if (writeBudget_.on()) {
      // A peer that takes its reply below the minimum rate has used up its
      // time. Where the system cannot tell what the peer has taken, bytes
      // count as taken once written, though the kernel may still hold many
      // of them: the wait may run into debt by what the bytes the kernel
      // took since it last had no room earn (about what the peer took
      // during the last wait, and what it must take before there is room).
      int64_t left = writeBudget_.credit() + slack;
      if (left <= 0) return false;
      deadline = std::min(deadline, now + std::chrono::nanoseconds(left));
    }
    bool ready;
    int64_t waited;
    {
      markedWait mark(progress, Progress::Reply);
      ready = waitFor(fd_, events, -1, &progress, deadline);
      waited = mark.elapsed();
    }
    writeBudget_.spend(waited);
    replyWaited_ += waited;
    replyWaitedTotal_ += waited;
    // Halving both keeps the ratio and forgets the distant past: what a
    // server full of slow readers compares is the recent rate.
    if (int64_t window = std::max<int64_t>(writeBudget_.cap(), nanosOf(std::chrono::seconds(1)));
        replyWaited_ > window) {
      replyWaited_ /= 2;
      replyTakenRecent_ /= 2;
      progress.replyBytes.store(replyTakenRecent_);
    }
    progress.replyWaited.store(replyWaited_);
    progress.replyWaitedTotal.store(replyWaitedTotal_);
    if (ready) return true;
    // Not writable yet, but the peer may have taken a good part of what the
    // kernel holds for it meanwhile: that earns more waiting.
    peerTook();
    if (SteadyClock::now() >= stallEnd || writeFailed_) return false;
  }
}

void Conn::peerTook() {
  // What the kernel still holds for the peer has not reached it: bytes
  // earn waiting time once the peer has taken them, not when they were
  // queued (a send buffer of megabytes would otherwise make a steady reader
  // look slow while it drains).
  int64_t queued = wire::unsentBytes(fd_);
  unsentUnknown_ = queued < 0;
  int64_t taken = std::max(replyTaken_, replyWritten_ - std::max<int64_t>(queued, 0));
  if (taken == replyTaken_) return;
  writeBudget_.earn(taken - replyTaken_);
  replyTakenRecent_ += taken - replyTaken_;
  replyTaken_ = taken;
  progress.replyBytes.store(replyTakenRecent_);
}

void Conn::received(long n) {
  readBudget_.earn(n);
  progress.readCredit.store(readBudget_.credit());
}

void Conn::sent(long n) {
  replyWritten_ += n;
  sinceFull_ += n;
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (progress.evictWake >= 0) base::sock::Close(progress.evictWake);
}

bool Conn::startTLS(ssl_ctx_st* ctx, SteadyClock::time_point deadline) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? newSocketBIO(fd_) : nullptr;
  if (!bio) {
    ERR_clear_error();
    writeFailed_ = true;
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);
  progress.handshakeSince.store(SteadyNanos());
  struct done {
    Progress& p;
    ~done() { p.handshakeSince.store(0); }
  } handshakeDone{progress};
  for (;;) {
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      markedWait mark(progress, Progress::Handshake);
      if (waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wakeFd_, &progress, deadline)) continue;
    }
    writeFailed_ = true;  // no close_notify on a broken session
    return false;
  }
}

long Conn::recvSome(char* buf, size_t n) {
  if (!ssl_) {
    for (;;) {
      long r = base::sock::Recv(fd_, buf, n);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWantRead : kFailed;
    }
  }
  size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return static_cast<long>(got);
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return kWantWrite;
  // A peer that closes the socket without close_notify ends the stream too.
  if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return 0;
  writeFailed_ = true;  // a broken session gets no close_notify
  return kFailed;
}

long Conn::sendSome(const char* buf, size_t n) {
  size_t put = 0;
  int r = SSL_write_ex(ssl_, buf, n, &put);
  if (r == 1) return static_cast<long>(put);
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return kWantWrite;
  return kFailed;
}

bool Conn::writeAllTLS(std::initializer_list<std::string_view> parts) {
  for (auto data : parts) {
    while (!data.empty()) {
      long w = sendSome(data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
        sent(w);
        continue;
      }
      if ((w == kWantWrite || w == kWantRead) && waitWritable(w == kWantRead ? POLLIN : POLLOUT)) continue;
      writeFailed_ = true;
      return false;
    }
  }
  return true;
}

long Conn::ended() {
  eof_ = true;
  if (!progress.evicted.load()) return 0;
  stalled_ = true;
  return -1;
}

long Conn::fill(std::optional<SteadyClock::time_point> deadline, bool watchWake, Progress::Wait what) {
  if (eof_) return progress.evicted.load() ? -1 : 0;
  for (;;) {
    // Straight into the buffer's spare room, without clearing it first.
    size_t old = in_.size();
    long r = 0;
    in_.resize_and_overwrite(old + kReadChunk, [&](char* p, size_t) {
      r = recvSome(p + old, kReadChunk);
      return old + static_cast<size_t>(std::max<long>(r, 0));
    });
    if (r > 0) {
      received(r);
      return r;
    }
    if (r == 0) return ended();
    if (r == kFailed) return -1;
    if (r == kWantWrite) {
      if (!waitFor(fd_, POLLOUT, watchWake ? wakeFd_ : -1, &progress, deadline)) return -1;
      continue;
    }
    if (!waitReadable(watchWake ? wakeFd_ : -1, deadline, what)) return -1;
  }
}

bool Conn::awaitRequest(std::chrono::milliseconds wait, bool idle) {
  if (buffered()) return true;
  compact();
  auto deadline = SteadyClock::now() + wait;
  // The first request's wait counts as one on a request that is late: a
  // connection that says nothing gives way at the cap like a slow one.
  const Progress::Wait what = idle ? Progress::Idle : Progress::Request;
  // Right after a reply the next request has seldom arrived: wait for it
  // first instead of trying a read that is bound to find nothing.
  // Bytes the TLS session already decrypted are not seen by the socket.
  bool pending = ssl_ && SSL_pending(ssl_) > 0;
  return (!idle || pending || waitReadable(wakeFd_, deadline, what)) && fill(deadline, true, what) > 0;
}

void Conn::beginRequest() {
  readBudget_.reset();
  writeBudget_.reset();
  bodyEnd_.reset();
  // What is buffered already (the first bytes, or a pipelined request)
  // belongs to this request.
  readBudget_.earn(static_cast<int64_t>(in_.size() - off_));
  // The bytes written and taken count over the connection's life: what an
  // earlier reply still has queued is taken before this one's.
  replyTakenRecent_ = replyWaited_ = replyWaitedTotal_ = 0;
  progress.readCredit.store(readBudget_.credit());
  progress.replyBytes.store(0);
  progress.replyWaited.store(0);
  progress.replyWaitedTotal.store(0);
}

void Conn::beginBody(int64_t length) {
  if (read_.maxBody.count() <= 0) return;
  bodyEnd_ = SteadyClock::now() + read_.maxBody;
  if (length <= 0 || !readBudget_.on()) return;
  // The pace that brings length bytes in within maxBody, rounded up.
  const int64_t millis = read_.maxBody.count();
  const int64_t needed = length / millis * 1000 + (length % millis * 1000 + millis - 1) / millis;
  readBudget_.require(needed);
}

Conn::Head Conn::readHead(SteadyClock::time_point deadline, const http1::Limits& limits, std::string& head,
                          http1::Refusal& why) {
  compact();
  http1::HeadScanner scanner(limits);
  for (;;) {
    auto scan = scanner.Scan(in_);
    if (scan.state == http1::HeadScan::Complete) {
      head.assign(in_, scan.begin, scan.end - scan.begin);
      off_ = scan.end;
      return Head::Ok;
    }
    if (scan.state == http1::HeadScan::Refused) {
      why = scan.refusal;
      return Head::Refused;
    }
    if (fill(deadline, true) <= 0) return Head::Gone;
  }
}

SteadyClock::time_point Conn::bodyDeadline() const {
  auto now = SteadyClock::now();
  auto d = now + read_.stall;
  if (readBudget_.on()) d = std::min(d, now + std::chrono::nanoseconds(std::max<int64_t>(readBudget_.credit(), 0)));
  if (bodyEnd_) d = std::min(d, *bodyEnd_);
  return readDeadline_ && *readDeadline_ < d ? *readDeadline_ : d;
}

int Conn::GetByte() {
  if (off_ == in_.size()) {
    in_.clear();
    off_ = 0;
    long r = fill(bodyDeadline(), false);
    stalled_ = r < 0 && (!eof_ || progress.evicted.load());
    if (r <= 0) return -1;
  }
  return static_cast<unsigned char>(in_[off_++]);
}

long Conn::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (off_ < in_.size()) {
    size_t k = std::min(n, in_.size() - off_);
    std::memcpy(buf, in_.data() + off_, k);
    off_ += k;
    return static_cast<long>(k);
  }
  in_.clear();
  off_ = 0;
  if (eof_) return progress.evicted.load() ? -1 : 0;
  stalled_ = false;
  // Large reads go straight into the caller's buffer.
  for (;;) {
    long r = recvSome(buf, n);
    if (r > 0) {
      received(r);
      return r;
    }
    if (r == 0) return ended();
    if (r == kFailed) return -1;
    if (r == kWantWrite ? !waitFor(fd_, POLLOUT, -1, &progress, bodyDeadline())
                        : !waitReadable(-1, bodyDeadline(), Progress::Request)) {
      stalled_ = true;
      return -1;
    }
  }
}

bool Conn::writeAll(std::string_view data) { return writeAll({data}); }

bool Conn::writeAll(std::initializer_list<std::string_view> parts) {
  if (writeFailed_) return false;
  if (ssl_) return writeAllTLS(parts);
  constexpr size_t kMaxParts = 4;
  base::sock::Part iov[kMaxParts];
  size_t n = 0;
  assert(parts.size() <= kMaxParts);
  for (auto part : parts)
    if (!part.empty() && n < kMaxParts) iov[n++] = {part.data(), part.size()};
  size_t first = 0;
  while (first < n) {
    long w = base::sock::SendParts(fd_, iov + first, n - first);
    if (w > 0) {
      sent(w);
      auto done = static_cast<size_t>(w);
      while (first < n && done >= iov[first].size) done -= iov[first++].size;
      if (first < n) {
        iov[first].data += done;
        iov[first].size -= done;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(POLLOUT)) continue;
    writeFailed_ = true;
    return false;
  }
  return true;
}

void Conn::close(bool linger) {
  if (ssl_ && !writeFailed_) {
    // One close_notify, without waiting for the peer's.
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (linger && !writeFailed_ && !eof_) {
    base::sock::Shutdown(fd_, SHUT_WR);
    auto until = SteadyClock::now() + kLinger;
    char sink[kReadChunk];
    for (;;) {
      long r = base::sock::Recv(fd_, sink, sizeof sink);
      if (r == 0) break;
      if (r > 0) continue;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_, POLLIN, -1, nullptr, until)) break;
    }
  }
  if (writeFailed_) {
    // A reply the peer stopped taking (or a broken session): what is still
    // queued for it is dropped with a reset, not left in the kernel to
    // trickle out at the peer's pace.
    struct linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  } else {
    base::sock::Shutdown(fd_, SHUT_RDWR);
  }
  base::sock::Close(fd_);
  fd_ = -1;
}

// --- WireBody -----------------------------------------------------------------

WireBody::WireBody(Conn& c, const http1::Framing& f, const http1::Limits& limits)
    : c_(c), mode_(f.mode), left_(f.length), expectContinue_(f.expectContinue), chunked_(c, limits) {
  if (mode_ == http1::Framing::None || (mode_ == http1::Framing::Length && left_ == 0)) done_ = true;
}

void WireBody::finished() {
  done_ = true;
  if (onDone) {
    auto fn = std::move(onDone);
    onDone = nullptr;
    fn();
  }
}

base::Error WireBody::fail(base::Error e) {
  err_ = c_.readStalled() ? ErrBodyStalled : e;
  return err_;
}

base::Result<size_t> WireBody::Read(char* buf, size_t n) {
  if (err_) return err_;
  if (done_ || n == 0) return size_t{0};
  if (expectContinue_) {
    expectContinue_ = false;
    if (!replyStarted && !c_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return fail(ErrConnClosed);
  }
  if (mode_ == http1::Framing::Length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    long r = c_.Read(buf, want);
    if (r <= 0) return fail(ErrUnexpectedEOF);
    left_ -= r;
    consumed_ += r;
    if (left_ == 0) finished();
    return static_cast<size_t>(r);
  }
  auto r = chunked_.Read(buf, n);
  if (!r.ok()) return fail(r.error());
  consumed_ += static_cast<int64_t>(*r);
  if (chunked_.Done()) finished();
  return *r;
}

bool WireBody::RefuseUnsent(int64_t max) {
  if (!expectContinue_ || replyStarted || done_ || err_ || mode_ != http1::Framing::Length || left_ <= max)
    return false;
  expectContinue_ = false;
  err_ = ErrBodyTooLarge;
  if (onRefuse) onRefuse(max);
  return true;
}

bool WireBody::CloseNeeded() const {
  if (done_) return false;
  // A client that waits for "100 Continue" may never send the body.
  if (expectContinue_) return true;
  return static_cast<bool>(err_) || mode_ == http1::Framing::Chunked || left_ > 256 * 1024;
}

bool WireBody::Drain(int64_t budget, SteadyClock::time_point deadline) {
  if (done_) return true;
  if (err_ || expectContinue_) return false;
  c_.setReadDeadline(deadline);
  char sink[8192];
  while (!done_ && budget > 0) {
    auto n = Read(sink, static_cast<size_t>(std::min<int64_t>(budget, sizeof sink)));
    if (!n.ok() || *n == 0) break;
    budget -= static_cast<int64_t>(*n);
  }
  c_.setReadDeadline(std::nullopt);
  return done_ && !err_;
}

// --- WireWriter ---------------------------------------------------------------

void WireWriter::WriteHeader(int status) {
  if (status_) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = header_;
  auto cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    if (http1::ParseCount(base::TrimSpace(cl), INT64_MAX, v)) declared_ = v;
    else sent_.Del("Content-Length");
  }
}

base::Error WireWriter::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  if (data.empty()) return {};
  if (!bodyAllowedFor(status_)) return base::Error::New("http: request method or response status code does not allow body");
  if (declared_ >= 0 && static_cast<int64_t>(data.size()) > declared_ - written_)
    return base::Error::New("http: wrote more than the declared Content-Length");
  written_ += static_cast<int64_t>(data.size());
  if (head_) {
    if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    return {};
  }
  if (c_.writeFailed()) return ErrConnClosed;
  if (!committed_ && declared_ >= 0 && (written_ == declared_ || data.size() >= kBuffer)) {
    // A sized reply's last or large piece before the head went: the head,
    // what is buffered and the piece leave in one write, the piece uncopied.
    return commit(false, data);
  }
  if (committed_ && buf_.empty() && data.size() >= kBuffer) {
    // Large pieces (files, archives) go out without a copy.
    bool ok;
    if (chunked_) {
      char hdr[32];
      auto end = fmt::format_to_n(hdr, sizeof hdr, "{:x}\r\n", data.size()).out;
      ok = c_.writeAll({std::string_view(hdr, static_cast<size_t>(end - hdr)), data, "\r\n"});
    } else {
      ok = c_.writeAll(data);
    }
    if (ok) return {};
    closeAfter_ = true;
    return ErrConnClosed;
  }
  buf_.append(data);
  if (buf_.size() >= kBuffer) return flushBody();
  return {};
}

base::Error WireWriter::Flush() {
  if (!status_) WriteHeader(200);
  if (auto e = commit(false)) return e;
  return flushBody();
}

void WireWriter::finish() {
  if (!status_) WriteHeader(200);
  if (commit(true)) return;
  (void)flushBody();
  if (chunked_) (void)c_.writeAll("0\r\n\r\n");
  // A reply shorter than it announced leaves the peer waiting for the rest.
  if (declared_ >= 0 && written_ < declared_ && !head_ && bodyAllowedFor(status_)) closeAfter_ = true;
  if (c_.writeFailed()) closeAfter_ = true;
}

void WireWriter::replyInstead(int status, std::string_view text) {
  if (status_) return;
  Error(*this, text, status);
  forceClose();
  if (commit(true)) return;
  declared_ = written_;  // the handler's own reply, if it writes one, goes nowhere
}

std::string WireWriter::headerBlock() {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  for (const auto& [k, v] : sent_.Entries()) {
    // Header injection: a line break in a value would start a new field.
    out += k;
    out += ": ";
    for (char ch : v) out += (ch == '\r' || ch == '\n' || ch == '\0') ? ' ' : ch;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

base::Error WireWriter::commit(bool final, std::string_view piece) {
  if (committed_) return c_.writeFailed() ? ErrConnClosed : base::Error();
  committed_ = true;
  if (body) body->replyStarted = true;
  bool allowed = bodyAllowedFor(status_);
  if (allowed && declared_ < 0) {
    if (final || head_) {
      if (!head_ || written_ > 0) sent_.Set("Content-Length", std::to_string(written_));
    } else if (http10_) {
      closeAfter_ = true;  // an HTTP/1.0 peer knows no chunks: the close ends the body
    } else {
      chunked_ = true;
      sent_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (!allowed) sent_.Del("Transfer-Encoding");
  if (allowed && !sent_.Has("Content-Type") && written_ > 0) {
    std::string start = head_ ? sniff_ : buf_.substr(0, 512);
    if (!head_ && start.size() < 512) start.append(piece.substr(0, 512 - start.size()));
    sent_.Set("Content-Type", sniffType(start));
  }
  if (!sent_.Has("Date")) sent_.Set("Date", httpDate());

  std::vector<std::string> conn;
  (void)http1::ListMembers(sent_.Values("Connection"), conn);
  if (!keepAlive_ || http1::HasMember(conn, "close") || (body && body->CloseNeeded()) ||
      (closing_ && closing_->load()))
    closeAfter_ = true;
  sent_.Del("Connection");
  if (closeAfter_) sent_.Set("Connection", "close");
  else if (http10_) sent_.Set("Connection", "keep-alive");

  std::string out = headerBlock();
  bool ok;
  if (!piece.empty() && !head_) {
    ok = c_.writeAll({out, buf_, piece});
    buf_.clear();
  } else if (final && !chunked_ && !head_) {
    ok = c_.writeAll({out, buf_});  // one write for small replies
    buf_.clear();
  } else {
    ok = c_.writeAll(out);
  }
  if (!ok) {
    closeAfter_ = true;
    return ErrConnClosed;
  }
  return {};
}

base::Error WireWriter::flushBody() {
  if (!committed_) {
    if (auto e = commit(false)) return e;
  }
  if (buf_.empty() || head_) return {};
  bool ok;
  if (chunked_) {
    char hdr[32];
    auto end = fmt::format_to_n(hdr, sizeof hdr, "{:x}\r\n", buf_.size()).out;
    ok = c_.writeAll({std::string_view(hdr, static_cast<size_t>(end - hdr)), buf_, "\r\n"});
  } else {
    ok = c_.writeAll(buf_);
  }
  buf_.clear();
  if (!ok) {
    closeAfter_ = true;
    return ErrConnClosed;
  }
  return {};
}

}  // namespace vellumar::net::wire
