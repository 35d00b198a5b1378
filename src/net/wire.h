// The server's side of one accepted connection, inside src/net only: the
// buffered socket with its deadlines, the request body as read off the wire
// and the reply writer. One connection thread owns all three; nothing here
// is shared between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http1.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vellumar::net::wire {

using SteadyClock = std::chrono::steady_clock;

// A non-blocking socket read through a buffer. A request head is read
// until its deadline or until the server's wake-up descriptor fires; a body
// read waits at most the stall timeout for the next bytes (and never past
// the read deadline, when one is set); every write waits at most the write
// timeout for room in the socket.
class Conn : public http1::ByteSource {
 public:
  Conn(int fd, int wakeFd, std::chrono::milliseconds writeTimeout, std::chrono::milliseconds readStall)
      : fd_(fd), wakeFd_(wakeFd), writeTimeout_(writeTimeout), readStall_(readStall) {}

  int fd() const { return fd_; }
  bool buffered() const { return off_ < in_.size(); }
  ~Conn();

  // Runs the server side of a TLS handshake before the first request;
  // false when it fails or does not finish by deadline. Every later read
  // and write goes through the TLS session.
  bool startTLS(ssl_ctx_st* ctx, SteadyClock::time_point deadline);
  bool tls() const { return ssl_ != nullptr; }

  // Waits up to wait for the first byte of the next request; false when
  // the connection should end instead (quiet too long, peer gone, server
  // shutting down).
  bool awaitRequest(std::chrono::milliseconds wait);

  enum class Head { Ok, Gone, Refused };
  // The next request head, refused as the scanner says, until deadline.
  Head readHead(SteadyClock::time_point deadline, const http1::Limits& limits, std::string& head,
                http1::Refusal& why);

  // Body reads (http1::ByteSource) honour the read deadline, if any.
  void setReadDeadline(std::optional<SteadyClock::time_point> d) { readDeadline_ = d; }
  int GetByte() override;
  long Read(char* buf, size_t n) override;

  // Writes everything or fails (peer gone, or no progress within the write
  // timeout); after a failure every write fails.
  bool writeAll(std::string_view data);
  // Whether the last failed body read was the peer stalling (not an end or
  // an error).
  bool readStalled() const { return stalled_; }
  bool writeFailed() const { return writeFailed_; }

  // Ends the connection. With linger, our side is shut first and what the
  // peer still sends is read and dropped for a moment, so the reply is not
  // destroyed by a reset when unread request bytes are still arriving.
  void close(bool linger);

 private:
  // Appends what the socket has; >0 bytes read, 0 at the end, -1 on timeout,
  // error or wake-up.
  long fill(std::optional<SteadyClock::time_point> deadline, bool watchWake);
  // One read or write on the socket (through TLS when on): > 0 bytes,
  // 0 at the end, kWantRead / kWantWrite when it must wait, kFailed.
  static constexpr long kWantRead = -2, kWantWrite = -3, kFailed = -1;
  long recvSome(char* buf, size_t n);
  long sendSome(const char* buf, size_t n);
  void compact();
  SteadyClock::time_point bodyDeadline() const;

  int fd_;
  ssl_st* ssl_ = nullptr;
  int wakeFd_;
  std::chrono::milliseconds writeTimeout_;
  std::chrono::milliseconds readStall_;
  std::string in_;
  size_t off_ = 0;
  std::optional<SteadyClock::time_point> readDeadline_;
  bool writeFailed_ = false;
  bool eof_ = false;
  bool stalled_ = false;
};

// The request body straight off the connection: nothing, a fixed length or
// chunked. A "100 Continue" is sent before the first read when the client
// asked for one; onDone runs once when the body has been read to its end.
class WireBody : public Body {
 public:
  WireBody(Conn& c, const http1::Framing& f, const http1::Limits& limits);

  base::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Consumed() const override { return consumed_; }

  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  // Whether the unread rest is too much, too unknown or too doubtful to
  // skip so the connection could serve another request.
  bool CloseNeeded() const;
  // Reads and drops the rest (at most budget bytes, until deadline); true
  // when the body then ended cleanly.
  bool Drain(int64_t budget, SteadyClock::time_point deadline);

  std::function<void()> onDone;
  // Set once the reply is on its way: a "100 Continue" would come too late.
  bool replyStarted = false;

 private:
  void finished();
  base::Error fail(base::Error e);

  Conn& c_;
  http1::Framing::Mode mode_;
  int64_t left_;
  bool expectContinue_;
  http1::ChunkedDecoder chunked_;
  int64_t consumed_ = 0;
  bool done_ = false;
  base::Error err_;
};

// Writes the reply onto the connection as the handler goes: small replies
// get a Content-Length, larger ones are sent chunked once the buffer fills
// (or, to an HTTP/1.0 peer, delimited by closing the connection).
class WireWriter : public ResponseWriter {
 public:
  // keepAlive: the peer's wish and the request framing allow another
  // request; closing: the server is shutting down.
  WireWriter(Conn& c, bool head, bool http10, bool keepAlive, const std::atomic<bool>* closing)
      : c_(c), head_(head), http10_(http10), keepAlive_(keepAlive), closing_(closing) {}

  HeaderMap& Header() override { return header_; }
  int Status() const override { return status_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;

  // After the handler: the rest of the body and the end of a chunked reply.
  void finish();
  // Whether the connection ends after this reply (the reply says so).
  bool closeAfter() const { return closeAfter_; }
  void forceClose() { closeAfter_ = true; }

  WireBody* body = nullptr;

 private:
  static constexpr size_t kBuffer = 32 * 1024;
  base::Error commit(bool final);
  base::Error flushBody();
  std::string headerBlock();

  Conn& c_;
  bool head_, http10_, keepAlive_;
  const std::atomic<bool>* closing_;
  HeaderMap header_, sent_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string sniff_;
};

}  // namespace vellumar::net::wire
