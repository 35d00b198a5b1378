// One byte stream to the USB multiplexer or through it to a device port:
// a socket (local or TCP) that can be switched to TLS in place, with one
// read/write deadline and cancellation. A Conn is used by one thread at a
// time; Cancel alone may be called from any thread (it is how a context's
// end reaches a blocked read), and it excludes Close: a cancel never
// reaches a descriptor that Close has given back.
//
// A cancel refuses new I/O but does not break the stream: a write or a
// frame read that has already moved bytes is finished (within
// kCancelGrace), so that after Resume the protocol can still send its
// closing steps (close a device file, stop a session) in step with the
// device.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/crypto.h"

struct ssl_st;

namespace vellumar::usb {

// The peer ended the stream before the first byte of what was asked.
inline const base::Error ErrEOF = base::Error::Sentinel("EOF");
// The peer ended the stream inside what was asked.
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
// The connection's deadline passed.
inline const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");
// I/O after Cancel or Close.
inline const base::Error ErrClosed = base::Error::Sentinel("use of closed network connection");

// A TLS client set-up for a device: our certificate and key, and the
// device's public key that the presented certificate must carry. An empty
// DevicePublic fails every handshake (nothing to pin to).
struct TLSConfig {
  crypto::Certificate Cert;
  crypto::Key PrivateKey;
  crypto::Key DevicePublic;
};

class Conn {
 public:
  // Takes ownership of a connected socket (made non-blocking here).
  static std::unique_ptr<Conn> FromFD(int fd);
  // Connects within timeout, ending early when ctx ends.
  static base::Result<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx, const std::string& path,
                                                      base::Duration timeout);
  static base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& hostPort,
                                                     base::Duration timeout);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Some bytes (at least one), or ErrEOF at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  // Exactly n bytes: ErrEOF when none came, ErrUnexpectedEOF when some did.
  // frameBegun: these bytes continue a frame whose start was read, so a
  // cancel does not cut them off either.
  base::Error ReadFull(char* buf, size_t n, bool frameBegun = false);
  // All of data, or nothing when a cancel came first: send each frame with
  // one Write.
  base::Error Write(std::string_view data);

  // Applies to every later read, write and handshake; nullopt clears it.
  void SetDeadline(std::optional<base::Clock::time_point> at) { deadline_ = at; }
  std::optional<base::Clock::time_point> Deadline() const { return deadline_; }
  // Cancelling ctx from now on cancels this connection (replaces an
  // earlier binding).
  void Watch(const base::Context& ctx);
  // Ends pending and later I/O with ErrClosed (a frame already on its way
  // is finished first); safe from any thread.
  void Cancel();
  // Undoes a cancel and drops the cancel binding, for closing steps sent
  // under a fresh deadline. False when the stream can no longer be used:
  // closed, or a frame was cut off in the middle (by a deadline, or by a
  // peer that did not take it within the grace).
  bool Resume();
  // True while the stream is whole (nothing cut off mid-frame).
  bool Intact() const { return !broken_ && fd_ >= 0; }

  // Runs a TLS client handshake over the stream (no server name sent;
  // the peer is accepted only when its certificate carries
  // cfg.DevicePublic). On failure the connection is unusable.
  base::Error StartTLS(const base::Context& ctx, const TLSConfig& cfg);
  bool IsTLS() const { return ssl_ != nullptr; }

  void Close();

  // How long a frame already begun may take to finish after a cancel.
  static constexpr base::Duration kCancelGrace = std::chrono::seconds(2);

 private:
  // What a cancel, possibly on another thread and possibly after this
  // Conn is gone, may touch: the wake-up descriptor, under mu.
  struct CancelState {
    std::mutex mu;
    int wake = -1;  // eventfd; -1 once closed (guarded by mu)
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> cancelAt{0};  // steady-clock ticks of the cancel
    // Raised by Resume: a callback of an earlier binding that is still on
    // its way (contexts run them outside their lock) cancels nothing.
    uint64_t generation = 0;  // guarded by mu
  };

  explicit Conn(int fd);
  static void cancelState(CancelState& cs, std::optional<uint64_t> generation);
  // Waits until the socket is ready for events, within the deadline.
  // finishing: a frame is under way, so a cancel only shortens the wait to
  // its grace instead of ending it.
  base::Error wait(short events, bool finishing);
  base::Error tlsStep(int rc, const char* op, bool finishing);
  base::Result<size_t> readSome(char* buf, size_t n, bool finishing);
  bool cancelled() const { return cs_->cancelled.load(); }

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::optional<base::Clock::time_point> deadline_;
  bool broken_ = false;
  std::shared_ptr<CancelState> cs_;
  base::Context::Registration watch_;
};

// Readies a connection for a protocol's closing steps after its context
// ended: the cancel is undone, the deadline is now + timeout, and the
// `owed` replies to requests already sent are read by readOne and dropped
// (owed counts down as they come). False when the stream cannot carry the
// closing steps any more.
bool resumeForClosing(Conn& c, base::Duration timeout, int& owed, const std::function<base::Error()>& readOne);

// The deadline rule of the USB link: the context's deadline when it has
// one, else now + timeout when timeout > 0, else unchanged. The connection
// is bound to ctx's cancellation as well.
void setConnDeadline(Conn& c, const base::Context& ctx, base::Duration timeout);

}  // namespace vellumar::usb
