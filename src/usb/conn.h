// One byte stream to the USB multiplexer or through it to a device port:
// a socket (local or TCP) that can be switched to TLS in place, with one
// read/write deadline and cancellation. A Conn is used by one thread at a
// time; Cancel alone may be called from any thread (it is how a context's
// end reaches a blocked read).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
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
  base::Error ReadFull(char* buf, size_t n);
  base::Error Write(std::string_view data);

  // Applies to every later read, write and handshake; nullopt clears it.
  void SetDeadline(std::optional<base::Clock::time_point> at) { deadline_ = at; }
  std::optional<base::Clock::time_point> Deadline() const { return deadline_; }
  // Cancelling ctx from now on cancels this connection (replaces an
  // earlier binding).
  void Watch(const base::Context& ctx);
  // Ends pending and later I/O with ErrClosed; safe from any thread.
  void Cancel();

  // Runs a TLS client handshake over the stream (no server name sent;
  // the peer is accepted only when its certificate carries
  // cfg.DevicePublic). On failure the connection is unusable.
  base::Error StartTLS(const base::Context& ctx, const TLSConfig& cfg);
  bool IsTLS() const { return ssl_ != nullptr; }

  void Close();

 private:
  explicit Conn(int fd) : fd_(fd) {}
  // Waits until the socket is ready for events, within the deadline.
  base::Error wait(short events);
  base::Error tlsStep(int rc, const char* op);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::optional<base::Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  base::Context::Registration watch_;
};

// The deadline rule of the USB link: the context's deadline when it has
// one, else now + timeout when timeout > 0, else unchanged. The connection
// is bound to ctx's cancellation as well.
void setConnDeadline(Conn& c, const base::Context& ctx, base::Duration timeout);

}  // namespace vellumar::usb
