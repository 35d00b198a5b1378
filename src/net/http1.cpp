/*
 * Turns the raw bytes of an HTTP/1.1 request into a checked head, a framing decision and, for a
 * chunked body, a stream of plain data. HeadScanner::Scan finds the end of the head while the
 * buffer grows, ParseHead splits that range into request line and fields, and DecideFraming picks
 * from the fields how the body is delimited. ChunkedDecoder then pulls the body out of a
 * ByteSource. A fault in the head comes back as a Refusal carrying the status to answer, a fault
 * in the body as a base::Error.
 */
#include "net/http1.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "net/http.h"

namespace vellumar::net::http1 {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its set, so without the test for 0 a NUL byte would
  // count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Field values: visible characters, blanks, tab and obs-text; never NUL,
// CR, LF or another control character.
bool isFieldValue(std::string_view s) {
  // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would fall below 0x20
  // and be refused.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The -1 for any other character doubles as the stop signal of the digit loop in nextChunk.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Refusal refuse(int status, std::string message) { return Refusal{status, std::move(message)}; }

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"};

// Syntax faults are judged before support: a broken line gets 400, a well-formed one may still get
// 505 or 501. The fields of out are filled only after every check has passed.
std::optional<Refusal> parseRequestLine(std::string_view line, RequestHead& out) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return refuse(400, "malformed request line");
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET  / HTTP/1.1" and a line with a trailing space are both
  // refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "malformed request method");
  if (target.empty()) return refuse(400, "missing request target");
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return refuse(400, "invalid character in request target");
  bool origin = target.front() == '/';
  bool absolute = base::HasPrefix(base::ToLower(target.substr(0, 8)), "http://") ||
                  base::HasPrefix(base::ToLower(target.substr(0, 8)), "https://");
  if (!origin && !absolute) return refuse(400, "invalid request target");
  // The length is tested first, which keeps the indexed reads below in bounds.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return refuse(400, "malformed HTTP version");
  // Any 1.x passes, so "HTTP/1.2" is served with minor 2.
  if (version[5] != '1') return refuse(505, "HTTP version not supported");
  // The comparison is case-sensitive: "get" is a valid token but no known method, so it gets 501
  // and not 400.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return refuse(501, "method not implemented");
  out.method = std::string(method);
  out.target = std::string(target);
  out.minor = version[7] - '0';
  return std::nullopt;
}

}  // namespace

// One scanner serves one head: position, line count and started_ are not reset after Complete, so
// the next request needs a new scanner.
HeadScan HeadScanner::Scan(std::string_view buf) {
  HeadScan out;
  auto refused = [&](int status, std::string msg) {
    out.state = HeadScan::Refused;
    out.refusal = refuse(status, std::move(msg));
    return out;
  };
  // Blank lines before the request line are skipped (a few clients send
  // one after a POST body); they still count against the head budget.
  while (!started_) {
    // Two bytes are needed to recognise a blank line. A single byte other than CR already starts
    // the request line; a lone CR has to wait for its successor.
    if (pos_ + 1 >= buf.size()) {
      if (pos_ < buf.size() && buf[pos_] != '\r') break;
      out.begin = begin_;
      return out;
    }
    if (buf[pos_] != '\r' || buf[pos_ + 1] != '\n') break;
    pos_ += 2;
    begin_ = lineStart_ = pos_;
    if (pos_ > limits_.maxHead) return refused(431, "request header too large");
  }
  started_ = true;
  out.begin = begin_;
  for (; pos_ < buf.size(); pos_++) {
    char c = buf[pos_];
    if (c == '\r') {
      // Its LF is checked with it; wait for the next byte.
      if (pos_ + 1 >= buf.size()) return out;
      if (buf[pos_ + 1] != '\n') return refused(400, "bare CR in request head");
      continue;
    }
    if (c == '\n') {
      // An LF at the start of a line has no CR of its own; testing that first also keeps pos_ - 1
      // from going below zero.
      if (pos_ == lineStart_ || buf[pos_ - 1] != '\r') return refused(400, "bare LF in request head");
      if (pos_ - 1 == lineStart_ && lines_ > 0) {
        out.state = HeadScan::Complete;
        // Stepping over the LF puts end just behind the head; whatever follows in buf belongs to
        // the body or the next request.
        out.end = ++pos_;
        return out;
      }
      lines_++;
      lineStart_ = pos_ + 1;
      if (lines_ > limits_.maxFields + 1) return refused(431, "too many header fields");
      continue;
    }
    // CR and LF have left the loop body by now, so the length covers the line's text alone: 8192
    // bytes pass by default, the next one gives 414.
    size_t len = pos_ + 1 - lineStart_;
    if (lines_ == 0 && len > limits_.maxRequestLine) return refused(414, "request line too long");
    if (lines_ > 0 && len > limits_.maxFieldLine) return refused(431, "header field too long");
    if (pos_ + 1 > limits_.maxHead) return refused(431, "request header too large");
  }
  return out;
}

std::vector<std::string> RequestHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (base::EqualFold(k, name)) out.push_back(v);
  return out;
}

std::optional<Refusal> ParseHead(std::string_view head, RequestHead& out) {
  // A reused head must not keep fields from an earlier request. After a refusal out may be partly
  // filled and is not to be used.
  out = RequestHead{};
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    auto crlf = head.find("\r\n", pos);
    if (crlf == std::string_view::npos) {
      // Bytes behind the last CR LF mean that an unfinished line was passed in.
      if (pos != head.size()) return refuse(400, "malformed request head");
      break;
    }
    lines.push_back(head.substr(pos, crlf - pos));
    pos = crlf + 2;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return refuse(400, "missing request line");
  // Splitting at CR LF leaves any lone CR or LF inside a line, where it is caught here.
  for (auto l : lines)
    if (l.find_first_of("\r\n") != std::string_view::npos) return refuse(400, "bare CR or LF in request head");
  if (auto r = parseRequestLine(lines[0], out)) return r;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // An empty line between fields ends up here too, since only trailing ones were dropped above.
    if (colon == std::string_view::npos) return refuse(400, "malformed header field (no colon)");
    std::string_view name = line.substr(0, colon);
    // A blank before the colon or a folded continuation line is refused:
    // proxies disagree on what they mean.
    if (!isToken(name)) return refuse(400, "malformed header field name");
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) return refuse(400, "invalid character in header field value");
    out.fields.emplace_back(std::string(name), std::string(value));
  }
  return std::nullopt;
}

// A bad member makes the result false but does not stop the walk, so out still receives the valid
// ones. Members are appended; out is not cleared.
bool ListMembers(const std::vector<std::string>& values, std::vector<std::string>& out) {
  bool ok = true;
  for (const auto& v : values) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      // Without a comma the count is npos and substr takes all that is left.
      std::string_view m = trimBlanks(rest.substr(0, comma));
      if (!m.empty()) {
        if (!isToken(m)) ok = false;
        else out.push_back(base::ToLower(m));
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return ok;
}

bool HasMember(const std::vector<std::string>& members, std::string_view m) {
  return std::find(members.begin(), members.end(), m) != members.end();
}

bool ParseCount(std::string_view text, int64_t max, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tested before multiplying, so v never overflows. With max 65535 and v 6553, a 5 gives (65535
    // - 5) / 10 = 6553 and passes, while a 6 gives 6552 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::optional<Refusal> DecideFraming(const RequestHead& head, Framing& out) {
  out = Framing{};
  std::vector<std::string> conn;
  (void)ListMembers(head.Values("Connection"), conn);
  bool close = HasMember(conn, "close");
  // From 1.1 on a connection persists unless "close" is listed; a 1.0 peer has to ask with
  // "keep-alive". "close" wins when both are present.
  out.keepAlive = head.minor == 0 ? (HasMember(conn, "keep-alive") && !close) : !close;

  auto te = head.Values("Transfer-Encoding");
  auto cl = head.Values("Content-Length");
  // Transfer-Encoding takes precedence: with it present, Content-Length is not even parsed, only
  // noted as a reason to close.
  if (!te.empty()) {
    std::vector<std::string> codings;
    if (!ListMembers(te, codings) || codings.empty()) return refuse(400, "malformed Transfer-Encoding");
    if (codings.back() != "chunked") return refuse(501, "unsupported transfer encoding");
    // Chunked is the only coding handled, so "gzip, chunked" is refused although its framing could
    // be read.
    if (codings.size() > 1) return refuse(501, "unsupported transfer encoding");
    out.mode = Framing::Chunked;
    // A length beside chunked, or chunked from a 1.0 peer, is a smuggling
    // attempt or a broken proxy: answer, then end the connection.
    if (!cl.empty() || head.minor == 0) out.mustClose = true;
  } else if (!cl.empty()) {
    // Repeated lengths must agree: "42, 42" gives 42, "42, 43" is refused. Unlike in ListMembers
    // an empty member is an error, so "42," fails as well.
    std::optional<int64_t> length;
    for (const auto& v : cl) {
      std::string_view rest = v;
      for (;;) {
        auto comma = rest.find(',');
        int64_t n = 0;
        if (!ParseCount(trimBlanks(rest.substr(0, comma)), INT64_MAX, n) || (length && *length != n))
          return refuse(400, "invalid Content-Length");
        length = n;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
    out.mode = Framing::Length;
    // cl is not empty and each of its values passed ParseCount at least once, so length is set.
    out.length = *length;
  }

  auto expect = head.Values("Expect");
  // An Expect from a 1.0 peer is ignored rather than refused.
  if (!expect.empty() && head.minor >= 1) {
    if (expect.size() != 1 || !base::EqualFold(expect[0], "100-continue"))
      return refuse(417, "unsupported Expect");
    out.expectContinue = true;
  }
  return std::nullopt;
}

// Looks at the bytes only, not at how host and port are arranged; an empty value passes.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != 0 && std::strchr("!$%&'()*+,;=:[]-._~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// --- chunked bodies ---------------------------------------------------------

int StringSource::GetByte() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

long StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  if (k) std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

base::Result<size_t> ChunkedDecoder::Read(char* buf, size_t n) {
  if (done_ || n == 0) return size_t{0};
  // True before the first chunk and after each drained one, so a chunk's size line is read only
  // when more data is asked for.
  if (left_ == 0) {
    TRY(nextChunk());
    if (done_) return size_t{0};
  }
  // One call never crosses a chunk's end, so it may return fewer than n bytes while more chunks
  // follow.
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  long got = src_.Read(buf, want);
  // The chunk announced more data, so an end of input is as much an error here as a failed read.
  if (got <= 0) return ErrUnexpectedEOF;
  left_ -= got;
  return static_cast<size_t>(got);
}

base::Error ChunkedDecoder::nextChunk() {
  // The CR LF behind a chunk's data is consumed when the next chunk is fetched; before the first
  // chunk there is none.
  if (!first_) {
    int a = src_.GetByte();
    int b = a == '\r' ? src_.GetByte() : -1;
    if (a < 0 || (a == '\r' && b < 0)) return ErrUnexpectedEOF;
    if (a != '\r' || b != '\n') return base::Error::New("malformed chunked encoding");
  }
  first_ = false;
  std::string line;
  TRY(readLine(line, 4096));
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; i++) {
    // Any size up to INT64_MAX >> 4 can take one more hex digit: times 16 plus 15 is at most
    // INT64_MAX.
    if (size > (INT64_MAX >> 4)) return base::Error::New("chunk size too large");
    size = size * 16 + hexValue(line[i]);
  }
  // What follows the digits must be blank or start with ";": "3 ;x" leaves ";x" and passes, "3x"
  // leaves "x" and is refused.
  std::string_view ext = trimBlanks(std::string_view(line).substr(i));
  if (i == 0 || (!ext.empty() && ext.front() != ';') || !isFieldValue(ext))
    return base::Error::New("malformed chunk size");
  if (size > 0) {
    left_ = size;
    return {};
  }
  // Size 0 marks the last chunk. Trailer fields are checked and then dropped; they reach no
  // caller.
  for (size_t fields = 0;; fields++) {
    std::string t;
    TRY(readLine(t, limits_.maxFieldLine));
    if (t.empty()) break;
    auto colon = t.find(':');
    if (colon == std::string::npos || !isToken(std::string_view(t).substr(0, colon)) ||
        !isFieldValue(std::string_view(t).substr(colon + 1)))
      return base::Error::New("malformed trailer field");
    if (fields >= limits_.maxFields) return base::Error::New("too many trailer fields");
  }
  // Set only after the closing blank line, so a body cut off in its trailers is not taken for a
  // complete one.
  done_ = true;
  return {};
}

base::Error ChunkedDecoder::readLine(std::string& out, size_t max) {
  out.clear();
  for (;;) {
    int ch = src_.GetByte();
    if (ch < 0) return ErrUnexpectedEOF;
    if (ch == '\n') {
      if (out.empty() || out.back() != '\r') return base::Error::New("malformed chunked encoding (bare LF)");
      // Once the line's own CR is removed, any CR left stood alone within the line.
      out.pop_back();
      if (out.find('\r') != std::string::npos) return base::Error::New("malformed chunked encoding (bare CR)");
      return {};
    }
    out += static_cast<char>(ch);
    // The CR is counted as well, so the text itself may have at most max - 1 bytes.
    if (out.size() > max) return base::Error::New("chunk line too long");
  }
}

}  // namespace vellumar::net::http1
