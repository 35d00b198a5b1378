// HTTP/1.1 message framing on the server side: the request head (request
// line and header fields), the fields that decide how the body and the
// connection are delimited, and the chunked body decoder. Everything here is
// a pure function over bytes (the chunked decoder reads from a ByteSource),
// so the connection loop and the fuzz target run the very same code.
//
// The syntax is the strict one: every line ends in CR LF (a bare LF or CR is
// refused), field names are tokens directly followed by ":", values hold no
// control characters but tab, list-valued fields are read as lists and
// numbers are range-checked before they are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vellumar::net::http1 {

struct Limits {
  size_t maxRequestLine = 8192;    // longer: 414
  size_t maxFieldLine = 16384;     // one header field line; longer: 431
  size_t maxFields = 100;          // more: 431
  size_t maxHead = 64 * 1024;      // request line and fields together; more: 431
};

// A request that cannot be served: the status to answer and its text.
struct Refusal {
  int status = 400;
  std::string message;
};

// Finds where a request head ends in the bytes received so far. Each call
// scans only the bytes added since the last one, so a head that arrives byte
// by byte costs linear time; the limits are checked as the bytes come, so an
// oversized head is refused before it is buffered whole.
struct HeadScan {
  enum State { NeedMore, Complete, Refused } state = NeedMore;
  size_t begin = 0;   // start of the request line (leading blank lines skipped)
  size_t end = 0;     // just past the blank line that ends the head (Complete)
  Refusal refusal;    // Refused
};
class HeadScanner {
 public:
  explicit HeadScanner(Limits limits = {}) : limits_(limits) {}
  // buf holds every byte of this request so far (it only grows between calls).
  HeadScan Scan(std::string_view buf);

 private:
  Limits limits_;
  size_t pos_ = 0;        // next byte to look at
  size_t begin_ = 0;
  size_t lineStart_ = 0;
  size_t lines_ = 0;      // complete lines of the head so far
  bool started_ = false;  // past the leading blank lines
};

struct RequestHead {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.<minor>
  // Field names as sent, values with the surrounding white space removed.
  std::vector<std::pair<std::string, std::string>> fields;

  std::vector<std::string> Values(std::string_view name) const;
};

// Parses a complete head (as delimited by ScanHead, blank line included).
std::optional<Refusal> ParseHead(std::string_view head, RequestHead& out);

// The members of a list-valued field (Connection, Transfer-Encoding) over
// all its field lines, lower-cased, empty members dropped. False when a
// member is not a token.
bool ListMembers(const std::vector<std::string>& values, std::vector<std::string>& out);
bool HasMember(const std::vector<std::string>& members, std::string_view m);

// A decimal count without sign or blanks, at most max; false otherwise
// (never overflows on the way).
bool ParseCount(std::string_view text, int64_t max, int64_t& out);

// How the request body is delimited and whether the connection may serve
// another request after this one.
struct Framing {
  enum Mode { None, Length, Chunked } mode = None;
  int64_t length = 0;     // Length
  bool keepAlive = true;  // the peer's wish (Connection, protocol version)
  bool mustClose = false; // framing that cannot be trusted for a next request
  bool expectContinue = false;
};
std::optional<Refusal> DecideFraming(const RequestHead& head, Framing& out);

// Whether a Host field value is well formed (RFC 3986 authority bytes only).
bool ValidHost(std::string_view host);

// The bytes the chunked decoder reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // One byte; -1 at the end of input or on error.
  virtual int GetByte() = 0;
  // Up to n bytes (at least one unless the input ended); 0 at the end, -1 on
  // error.
  virtual long Read(char* buf, size_t n) = 0;
};

// Bytes held in memory (tests, fuzzing).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  int GetByte() override;
  long Read(char* buf, size_t n) override;
  size_t Pos() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// A chunked body: hands out the chunks' data, refuses malformed framing,
// reads the trailer fields (bounded like header fields) and stops after the
// blank line that ends them.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(ByteSource& src, Limits limits = {}) : src_(src), limits_(limits) {}
  // Up to n bytes of data; 0 once the body has ended.
  base::Result<size_t> Read(char* buf, size_t n);
  bool Done() const { return done_; }

 private:
  base::Error nextChunk();
  base::Error readLine(std::string& out, size_t max);

  ByteSource& src_;
  Limits limits_;
  int64_t left_ = 0;  // data bytes left in the current chunk
  bool first_ = true;
  bool done_ = false;
};

}  // namespace vellumar::net::http1
