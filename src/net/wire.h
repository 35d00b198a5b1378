// The server's side of one accepted connection, inside src/net only: the
// buffered socket with its deadlines, the request body as read off the wire
// and the reply writer. One connection thread owns all three; nothing here
// is shared between threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http1.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vellumar::net::wire {

using SteadyClock = std::chrono::steady_clock;

// How long a connection may keep the server waiting on its peer, in one
// direction (reading the request, or writing the reply): the bytes the peer
// moves earn waiting time at minRate, every wait on it spends some, and it
// can never bank more than window (so a fast start buys at most window of
// dawdling later); it starts with grace. A wait that would overdraw fails.
// Time the handler spends elsewhere does not count. No rate check when
// minRate is 0.
struct RateLimits {
  int64_t minRate = 0;  // bytes per second
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds window{10000};
};

// The waiting time a peer may still cost under RateLimits, in nanoseconds.
class RateBudget {
 public:
  explicit RateBudget(RateLimits l = {});
  bool on() const { return minRate_ > 0; }
  // Back to the grace and the limits' own rate.
  void reset() {
    credit_ = grace_;
    minRate_ = baseRate_;
  }
  // From now on bytes earn at rate (never below the limits' own): what a
  // peer that owes more than the minimum rate must keep to.
  void require(int64_t rate) {
    if (on()) minRate_ = std::max(baseRate_, rate);
  }
  int64_t rate() const { return minRate_; }
  void earn(int64_t bytes);
  void spend(int64_t nanos) { credit_ -= nanos; }
  int64_t credit() const { return credit_; }
  // The most it may hold: a peer there is at least at the minimum rate.
  int64_t cap() const { return cap_; }
  // What bytes earns at the minimum rate (0 when off).
  int64_t nanosFor(int64_t bytes) const;

 private:
  // Nanoseconds bytes buy at the minimum rate (0 when off).
  double worth(int64_t bytes) const;

  int64_t baseRate_ = 0, minRate_ = 0;
  int64_t grace_ = 0, cap_ = 0, credit_ = 0;
};

struct ReadLimits {
  std::chrono::milliseconds stall{60000};  // no byte at all for this long fails a body read
  RateLimits rate;
  // The whole body must arrive within this (0: no bound); see beginBody.
  std::chrono::milliseconds maxBody{0};
};

struct WriteLimits {
  std::chrono::milliseconds stall{30000};  // no progress at all for this long fails a write
  RateLimits rate;
};

// What the accept loop reads of a connection to choose one to close when
// every slot is taken. Written by the connection's thread, read under the
// server's lock by the accept loop (hence atomics; a choice made from a
// slightly stale mix of them is still a fair one).
struct Progress {
  enum Wait : int {
    None,       // not waiting on the peer (handler at work, or just running)
    Handshake,  // TLS handshake
    Request,    // bytes of a request (its head or body)
    Idle,       // the next request, after a reply
    Reply,      // room to write the reply
  };
  // What the connection waits on right now, and since when (steady-clock
  // nanoseconds; 0 while not waiting).
  std::atomic<int> wait{None};
  std::atomic<int64_t> waitingSince{0};
  // When the TLS handshake began (0 once it is done or without TLS).
  std::atomic<int64_t> handshakeSince{0};
  // When the head of the request being read began: the connection's start
  // for its first request, the first byte for a later one (0 while no head
  // is being read).
  std::atomic<int64_t> headSince{0};
  // The request's read budget as of the start of the current wait, and its
  // cap (both nanoseconds): how far the peer lags behind the minimum rate.
  std::atomic<int64_t> readCredit{0};
  std::atomic<int64_t> readCap{0};
  // The reply so far: bytes the peer has taken and nanoseconds spent
  // waiting for room, both halved whenever the wait passes the rate window
  // (so they tell the recent rate); and the whole wait of this reply.
  std::atomic<int64_t> replyBytes{0};
  std::atomic<int64_t> replyWaited{0};
  std::atomic<int64_t> replyWaitedTotal{0};
  // Set by the accept loop when it shut the socket to make room: the end of
  // input that follows is a refusal, not the peer's.
  std::atomic<bool> evicted{false};
  // Where shutting a socket leaves a wait on it waiting (Winsock), the
  // connection's own wake-up descriptor, which the evicting side notifies;
  // -1 elsewhere. Set once, before the connection is published.
  int evictWake = -1;
  // Set with evicted when both sides of the socket were shut.
  std::atomic<bool> evictedWhole{false};
};

int64_t SteadyNanos();

// Bytes written to a connected socket that its peer has not acknowledged
// yet; -1 when the system cannot tell.
int64_t unsentBytes(int fd);

// A non-blocking socket read through a buffer. A request head is read
// until its deadline or until the server's wake-up descriptor fires; a body
// read waits at most as the read limits allow (and never past the read
// deadline, when one is set); every write waits at most as the write limits
// allow for room in the socket. Over TLS the session writes through the
// same no-signal sends as plain writes: a peer that hangs up ends the
// write, never the process.
class Conn : public http1::ByteSource {
 public:
  Conn(int fd, int wakeFd, WriteLimits write, ReadLimits read);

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
  // shutting down). idle: a reply went out before (the wait may be cut
  // short when the server is full).
  bool awaitRequest(std::chrono::milliseconds wait, bool idle);
  // A request starts: its read and write budgets start afresh.
  void beginRequest();
  // The request's head has been read and its body (of length bytes, -1
  // when unknown) follows: the whole of it must arrive within the read
  // limits' maxBody, so a body that declares more than the minimum rate
  // brings in that time must keep the pace that brings it in time, and a
  // body of unknown length ends there.
  void beginBody(int64_t length);

  Progress progress;

  enum class Head { Ok, Gone, Refused };
  // The next request head, refused as the scanner says, until deadline.
  Head readHead(SteadyClock::time_point deadline, const http1::Limits& limits, std::string& head,
                http1::Refusal& why);

  // Body reads (http1::ByteSource) honour the read deadline, if any.
  void setReadDeadline(std::optional<SteadyClock::time_point> d) { readDeadline_ = d; }
  int GetByte() override;
  long Read(char* buf, size_t n) override;

  // Writes everything or fails (peer gone, no progress within the stall
  // time, or the peer reads below the minimum rate); after a failure every
  // write fails.
  bool writeAll(std::string_view data);
  // The parts (at most four) one after the other, in as few sends as the
  // socket takes.
  bool writeAll(std::initializer_list<std::string_view> parts);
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
  long fill(std::optional<SteadyClock::time_point> deadline, bool watchWake,
            Progress::Wait what = Progress::Request);
  // One read or write on the socket (through TLS when on): > 0 bytes,
  // 0 at the end, kWantRead / kWantWrite when it must wait, kFailed.
  static constexpr long kWantRead = -2, kWantWrite = -3, kFailed = -1;
  long recvSome(char* buf, size_t n);
  long sendSome(const char* buf, size_t n);
  bool writeAllTLS(std::initializer_list<std::string_view> parts);
  // Waits for the socket to be readable, as what the connection waits on
  // (Progress::Wait); counted against the read budget unless idle.
  bool waitReadable(int wakeFd, std::optional<SteadyClock::time_point> deadline, Progress::Wait what);
  // Waits for the socket to take more of the reply (events: POLLOUT, or
  // POLLIN when TLS must read first), within the write limits.
  bool waitWritable(short events);
  void received(long n);
  // n more bytes of the reply went to the socket (or TLS session).
  void sent(long n);
  // Counts what the peer has taken of the reply since the last look.
  void peerTook();
  // The end of input: the peer's, or the server's eviction (then -1).
  long ended();
  void compact();
  SteadyClock::time_point bodyDeadline() const;

  int fd_;
  ssl_st* ssl_ = nullptr;
  int wakeFd_;
  WriteLimits write_;
  ReadLimits read_;
  RateBudget readBudget_, writeBudget_;
  // Replies: bytes handed to the socket and bytes the peer has taken (both
  // over the connection's life), bytes taken lately and nanoseconds spent
  // waiting for room (as Progress keeps them, for this reply).
  int64_t replyWritten_ = 0, replyTaken_ = 0, replyTakenRecent_ = 0, replyWaited_ = 0, replyWaitedTotal_ = 0;
  bool unsentUnknown_ = false;  // the system cannot tell what the peer has taken
  int64_t sinceFull_ = 0;       // bytes written since the last wait for room
  std::string in_;
  size_t off_ = 0;
  std::optional<SteadyClock::time_point> readDeadline_;
  std::optional<SteadyClock::time_point> bodyEnd_;  // the whole body by then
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
  // Runs onRefuse (which sends the 413) when the declared length is over
  // max and "100 Continue" is still owed.
  bool RefuseUnsent(int64_t max) override;

  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  // Whether the unread rest is too much, too unknown or too doubtful to
  // skip so the connection could serve another request.
  bool CloseNeeded() const;
  // Reads and drops the rest (at most budget bytes, until deadline); true
  // when the body then ended cleanly.
  bool Drain(int64_t budget, SteadyClock::time_point deadline);

  std::function<void()> onDone;
  std::function<void(int64_t max)> onRefuse;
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
  // The server's own reply in place of the handler's, sent at once (when
  // the handler has not begun one): what the handler writes after it is
  // dropped, and the connection ends after it.
  void replyInstead(int status, std::string_view text);
  // Whether the connection ends after this reply (the reply says so).
  bool closeAfter() const { return closeAfter_; }
  void forceClose() { closeAfter_ = true; }

  WireBody* body = nullptr;

 private:
  static constexpr size_t kBuffer = 32 * 1024;
  // Sends the head; a given piece of the body goes in the same write,
  // after what is buffered.
  base::Error commit(bool final, std::string_view piece = {});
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
