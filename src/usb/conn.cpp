/*
 * Dials a Unix or TCP socket, moves bytes over it in the clear or through OpenSSL, and lets
 * another thread interrupt a blocked call. The socket stays non-blocking, so reads, writes and the
 * TLS handshake try first and then sleep in wait(), where the deadline, a cancel and the grace for
 * a begun frame are weighed. Cancels travel through a shared state with a wake descriptor, which
 * can outlive the Conn. A frame cut off midway sets broken_, after which Resume refuses the
 * stream. Closing steps therefore go through resumeForClosing first, which also drains replies
 * still due.
 */
#include "usb/conn.h"

#include <errno.h>
#ifndef _WIN32
#include <sys/un.h>
#endif

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/socket.h"

namespace vellumar::usb {

namespace {

using namespace std::chrono_literals;

base::Error sysErr(std::string_view op, int e) { return base::Errorf("{}: {}", op, std::strerror(e)); }

void setNonBlocking(int fd) { base::sock::SetNonBlocking(fd); }

// Waits for a non-blocking connect in slices, so the context's end is seen.
base::Error finishConnect(const base::Context& ctx, int fd, std::string_view what, base::Duration timeout) {
  // The earlier bound wins: with a timeout of 5 s and a context that ends in 2 s, the dial gives
  // up after 2 s.
  auto until = base::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  for (;;) {
    if (auto err = ctx.Err()) return base::Wrapf("dial {}: {}", what, err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
    if (left <= 0ms) return base::Errorf("dial {}: i/o timeout", what);
    pollfd p = base::sock::Watch(fd, POLLOUT);
    // Nothing wakes this poll when the context ends, so it sleeps 50 ms at most before ctx.Err()
    // is looked at again.
    int n = base::sock::Poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return sysErr(fmt::format("dial {}", what), errno);
    if (n > 0) {
      // POLLOUT reports that the connect has finished, not that it worked; the socket's pending
      // error tells a refusal from a success.
      int soErr = base::sock::PendingError(fd);
      if (soErr != 0) return sysErr(fmt::format("dial {}", what), soErr);
      return {};
    }
  }
}

// The device's certificate is trusted only for the public key the pairing
// record holds; names and chains mean nothing here.
int pinnedVerify(X509_STORE_CTX* x, void* arg) {
  auto* want = static_cast<EVP_PKEY*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  EVP_PKEY* got = leaf ? X509_get0_pubkey(leaf) : nullptr;
  if (want && got && EVP_PKEY_eq(got, want) == 1) return 1;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// A socket BIO that writes with MSG_NOSIGNAL: a device that hangs up must
// end the write with an error, not the process with SIGPIPE.
int bioWrite(BIO* b, const char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  long r = base::sock::Send(fd, data, static_cast<size_t>(n));
  // The retry flag is what makes SSL_get_error answer WANT_WRITE for a full socket. Without it a
  // mere wait would look like a failed connection.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}
int bioRead(BIO* b, char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  long r = base::sock::Recv(fd, data, static_cast<size_t>(n));
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}
// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure. There
// is no buffer here, so a flush is already done; other controls are answered with 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and shared by all connections for the life of the process. It has no
// destroy callback, so SSL_free leaves the descriptor open and Conn::Close stays its only owner.
BIO_METHOD* noSignalMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "usb socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

// Empties this thread's OpenSSL error queue into one text, the entries joined by "; ". The result
// is empty when nothing was queued.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

std::unique_ptr<Conn> Conn::FromFD(int fd) {
  setNonBlocking(fd);
  return std::unique_ptr<Conn>(new Conn(fd));
}

base::Result<std::unique_ptr<Conn>> Conn::DialUnix(const base::Context& ctx, const std::string& path,
                                                   base::Duration timeout) {
#ifdef _WIN32
  // The multiplexer listens on loopback TCP there.
  return base::Errorf("dial unix {}: unix sockets are not used on Windows", path);
#else
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, since its terminating zero must fit: an
  // array of 108 bytes takes 107 characters.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return base::Errorf("dial unix {}: invalid socket path", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysErr("socket", errno);
  // The Conn owns the descriptor from here on, so the error returns below close it.
  auto c = std::unique_ptr<Conn>(new Conn(fd));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return sysErr(fmt::format("dial unix {}", path), errno);
    TRY(finishConnect(ctx, fd, "unix " + path, timeout));
  }
  return c;
#endif
}

base::Result<std::unique_ptr<Conn>> Conn::DialTCP(const base::Context& ctx, const std::string& hostPort,
                                                  base::Duration timeout) {
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then stripped. An empty host, as in ":8080",
  // means 127.0.0.1.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return base::Errorf("dial tcp {}: missing port in address", hostPort);
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Errorf("dial tcp {}: {}", hostPort, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  base::Error last = base::Errorf("dial tcp {}: no address", hostPort);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = base::sock::Socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) continue;
    // Owned per attempt: when an address fails, leaving the loop body closes its socket before the
    // next one is tried. The error returned in the end is that of the last connect that failed.
    auto c = std::unique_ptr<Conn>(new Conn(fd));
    base::sock::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (base::sock::Connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return c;
    if (errno != EINPROGRESS) {
      last = sysErr(fmt::format("dial tcp {}", hostPort), errno);
      continue;
    }
    last = finishConnect(ctx, fd, "tcp " + hostPort, timeout);
    if (!last) return c;
  }
  return last;
}

Conn::Conn(int fd) : fd_(fd), cs_(std::make_shared<CancelState>()) {
  cs_->wake = base::sock::NewWake();
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  // Drops the context binding before the state below is torn down. Each later step checks for what
  // it releases, so a second Close, such as the destructor's after an explicit one, does nothing
  // more.
  watch_ = {};
  // A cancel callback already past its registration may still run; it
  // finds the wake descriptor gone instead of one reused by now.
  {
    std::lock_guard lk(cs_->mu);
    if (cs_->wake >= 0) base::sock::Close(cs_->wake);
    cs_->wake = -1;
    cs_->cancelled = true;
  }
  // The TLS state goes before the descriptor that its BIO refers to. No closing alert is sent to
  // the device.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    base::sock::Close(fd_);
    fd_ = -1;
  }
}

void Conn::cancelState(CancelState& cs, std::optional<uint64_t> generation) {
  std::lock_guard lk(cs.mu);
  // An explicit Cancel passes no generation and applies at once. A context callback passes the one
  // it was bound under, so after a Resume raised 3 to 4, a late callback carrying 3 is ignored.
  if (generation && *generation != cs.generation) return;
  // Only the first cancel records the time; repeating it cannot stretch the grace of a frame under
  // way.
  if (!cs.cancelled.exchange(true)) cs.cancelAt = base::Clock::now().time_since_epoch().count();
  // Wakes a poll blocked on this connection in another thread.
  if (cs.wake >= 0) base::sock::Notify(cs.wake);
}

void Conn::Cancel() { cancelState(*cs_, std::nullopt); }

bool Conn::Resume() {
  watch_ = {};
  std::lock_guard lk(cs_->mu);
  if (fd_ < 0 || cs_->wake < 0 || broken_) return false;
  // The wake-up must be consumed along with the flag, or the next poll would return at once again
  // and again without any cancel. The deadline is left as it was; the caller sets a new one.
  base::sock::Drain(cs_->wake);
  cs_->cancelled = false;
  ++cs_->generation;
  return true;
}

void Conn::Watch(const base::Context& ctx) {
  watch_ = {};
  // The callback holds the cancel state, never the Conn itself.
  uint64_t gen;
  {
    std::lock_guard lk(cs_->mu);
    gen = cs_->generation;
  }
  watch_ = ctx.OnCancel([cs = cs_, gen] { cancelState(*cs, gen); });
}

base::Error Conn::wait(short events, bool finishing) {
  for (;;) {
    if (fd_ < 0) return ErrClosed;
    std::optional<base::Clock::time_point> until = deadline_;
    bool cut = cancelled();
    // Before a frame has begun, a cancel ends the wait right away. Once it has begun, the wait may
    // go on until the cancel time plus kCancelGrace or the deadline, whichever is earlier.
    if (cut) {
      if (!finishing) return ErrClosed;
      auto graceEnd = base::Clock::time_point(base::Clock::duration(cs_->cancelAt.load())) + kCancelGrace;
      if (!until || graceEnd < *until) until = graceEnd;
    }
    int ms = -1;
    if (until) {
      // Rounded up, so that 0.4 ms left becomes a 1 ms sleep; rounding down would give 0 and end
      // the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - base::Clock::now());
      // The error names the bound that ran out. With a deadline 5 s after the cancel, the 2 s
      // grace ends first and gives ErrClosed; with a deadline 1 s after it, the result is
      // ErrTimeout.
      if (left <= 0ms) return cut && (!deadline_ || *until < *deadline_) ? ErrClosed : ErrTimeout;
      ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p[2] = {base::sock::Watch(fd_, events), base::sock::Watch(cs_->wake, POLLIN)};
    // Once cancelled the wake descriptor stays readable; a frame being
    // finished waits on the socket alone.
    int n = base::sock::Poll(p, cut || cs_->wake < 0 ? 1 : 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("poll", errno);
    }
    // Errors and hang-ups count as ready as well; the caller's next read or write then reports
    // them. A wake-up or an elapsed poll goes round again, and the checks at the top decide.
    if (p[0].revents) return {};
  }
}

// Turns a failed OpenSSL call into a wait or an error. No error means the socket became ready and
// the same call must be made again. The direction comes from OpenSSL, as a read may need to write
// and a write may need to read.
base::Error Conn::tlsStep(int rc, const char* op, bool finishing) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: return wait(POLLIN, finishing);
    case SSL_ERROR_WANT_WRITE: return wait(POLLOUT, finishing);
    case SSL_ERROR_ZERO_RETURN: return ErrEOF;
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      return errno == 0 ? ErrEOF : sysErr(op, errno);
    }
    default: {
      std::string why = sslErrors();
      return base::Errorf("tls {}: {}", op, why.empty() ? "failed" : why);
    }
  }
}

base::Result<size_t> Conn::Read(char* buf, size_t n) { return readSome(buf, n, false); }

base::Result<size_t> Conn::readSome(char* buf, size_t n, bool finishing) {
  // A receive of zero bytes returns 0, which would be taken for the end of the stream below.
  if (n == 0) return size_t{0};
  for (;;) {
    if (fd_ < 0 || (!finishing && cancelled())) return ErrClosed;
    if (ssl_) {
      ERR_clear_error();
      // tlsStep reads errno 0 as an end of stream, so a value left by an earlier call must not
      // survive into this one.
      errno = 0;
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      TRY(tlsStep(rc, "read", finishing));
      continue;
    }
    long got = base::sock::Recv(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysErr("read", errno);
    TRY(wait(POLLIN, finishing));
  }
}

base::Error Conn::ReadFull(char* buf, size_t n, bool frameBegun) {
  size_t done = 0;
  while (done < n) {
    // Until the first byte arrives, a failed read leaves the stream in step and Resume can still
    // use it. A caller that has already read the frame's header passes frameBegun, so that even a
    // failure at byte 0 of the body marks it broken.
    bool finishing = frameBegun || done > 0;
    auto got = readSome(buf + done, n - done, finishing);
    if (!got.ok()) {
      // What is left of the frame is still on its way: the stream is out
      // of step from here on.
      if (finishing) broken_ = true;
      if (done > 0 && base::Is(got.error(), ErrEOF)) return ErrUnexpectedEOF;
      return got.error();
    }
    done += *got;
  }
  return {};
}

base::Error Conn::Write(std::string_view data) {
  // Set once bytes may have left. Before that a cancel makes Write fail with nothing sent; after
  // it, the rest is pushed out within the grace, and a failure marks the stream broken.
  bool begun = false;
  auto fail = [&](base::Error err) {
    if (begun) broken_ = true;
    return err;
  };
  while (!data.empty()) {
    if (fd_ < 0 || (!begun && cancelled())) return fail(ErrClosed);
    if (ssl_) {
      // A TLS write that has been tried must be retried with the same
      // bytes: it counts as begun from the first call.
      begun = true;
      ERR_clear_error();
      errno = 0;
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      if (auto err = tlsStep(rc, "write", true)) return fail(err);
      continue;
    }
    long n = base::sock::Send(fd_, data.data(), data.size());
    if (n > 0) {
      begun = true;
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysErr("write", errno));
    if (auto err = wait(POLLOUT, begun)) return fail(err);
  }
  return {};
}

base::Error Conn::StartTLS(const base::Context& ctx, const TLSConfig& cfg) {
  if (ssl_) return base::Error::New("tls: connection is already encrypted");
  if (!cfg.Cert || !cfg.PrivateKey) return base::Error::New("tls: no client certificate");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!tctx) return base::Errorf("tls: {}", sslErrors());
  SSL_CTX_set_min_proto_version(tctx.get(), TLS1_2_VERSION);
  // Pairing certificates of older devices use keys and digests that the
  // default security level refuses.
  SSL_CTX_set_security_level(tctx.get(), 0);
  // Without SSL_VERIFY_PEER a client carries on after a failed check. The callback set next
  // replaces OpenSSL's own chain verification entirely.
  SSL_CTX_set_verify(tctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tctx.get(), pinnedVerify, cfg.DevicePublic.native());
  if (SSL_CTX_use_certificate(tctx.get(), cfg.Cert.native()) != 1 ||
      SSL_CTX_use_PrivateKey(tctx.get(), cfg.PrivateKey.native()) != 1)
    return base::Errorf("tls: client certificate: {}", sslErrors());
  ssl_ = SSL_new(tctx.get());
  if (!ssl_) return base::Errorf("tls: {}", sslErrors());
  BIO* bio = BIO_new(noSignalMethod());
  if (!bio) return base::Errorf("tls: {}", sslErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // One BIO serves both directions, and the SSL takes over its single reference, so SSL_free
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Partial writes let SSL_write return after one record, and Write then advances: of 40000 bytes
  // the first call may take 16384 and leave 23616.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  Watch(ctx);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int kind = SSL_get_error(ssl_, rc);
    // A key mismatch gets its own message instead of OpenSSL's general handshake text. The want
    // states are left out because the handshake is still running then.
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE &&
        SSL_get_verify_result(ssl_) == X509_V_ERR_APPLICATION_VERIFICATION) {
      ERR_clear_error();
      return base::Error::New("device certificate does not carry the public key of the pairing record");
    }
    if (auto err = tlsStep(rc, "handshake", false)) {
      if (base::Is(err, ErrEOF)) return base::Error::New("tls handshake: connection closed by the device");
      return err;
    }
  }
}

bool resumeForClosing(Conn& c, base::Duration timeout, int& owed, const std::function<base::Error()>& readOne) {
  // Resume comes first, since reads are refused while the cancel stands, and the deadline follows
  // because the old one may have passed.
  if (!c.Resume()) return false;
  c.SetDeadline(base::Clock::now() + timeout);
  // Replies carry no match to their request here, so an unread one would be taken for the answer
  // to the closing step. With owed at 2, two replies are read and dropped first.
  while (owed > 0) {
    int before = owed;
    if (readOne() || !c.Intact()) return false;
    if (owed == before) --owed;  // readOne did not count it itself
  }
  return true;
}

void setConnDeadline(Conn& c, const base::Context& ctx, base::Duration timeout) {
  c.Watch(ctx);
  // The context's deadline wins even when it is later: with 60 s left on it, a timeout of 5 s has
  // no effect.
  if (auto d = ctx.Deadline()) c.SetDeadline(*d);
  else if (timeout > base::Duration::zero()) c.SetDeadline(base::Clock::now() + timeout);
}

}  // namespace vellumar::usb
