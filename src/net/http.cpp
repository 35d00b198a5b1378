/*
 * Models HTTP requests and responses apart from any connection: header lookup, request target
 * parsing, body reading, and the stock error and redirect replies. Make turns a raw target into a
 * Request whose body is a chain of Body objects, and Request::Read pulls bytes through that chain,
 * with each LimitBody adding a link. Handlers answer in a fixed order: fill Header(), call
 * WriteHeader, then Write, because ResponseRecorder copies the headers when the status is set.
 * ServeInProcess joins both ends by building the request, running the handler against a recorder
 * and copying out what was recorded.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vellumar::net {

namespace {

// Folds only A to Z, whatever the locale; all other bytes must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class StringBodyImpl : public Body {
 public:
  explicit StringBodyImpl(std::string d) : data_(std::move(d)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. At the end k is 0, which
    // readers such as ReadAll take as end of body.
    size_t k = std::min(n, data_.size() - pos_);
    if (k) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t Consumed() const override { return static_cast<int64_t>(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Go's MaxBytesReader: lets max bytes through, then fails every read.
class LimitedBody : public Body {
 public:
  LimitedBody(std::shared_ptr<Body> inner, int64_t max) : inner_(std::move(inner)), left_(max) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return ErrBodyTooLarge;
    if (n == 0) return size_t{0};
    // A client that waits to be asked for a body over the cap is told no
    // before it sends any of it.
    if (consumed_ == 0 && !asked_) {
      // Set before asking, so that the question is put once even if reads return 0 bytes and
      // consumed_ stays 0.
      asked_ = true;
      if (inner_->RefuseUnsent(left_)) {
        failed_ = true;
        return ErrBodyTooLarge;
      }
    }
    // Ask for one byte more than allowed so an exact fit is not refused.
    size_t want = n;
    // With left_ at 10 and a large buffer, want is 11. Getting 10 is accepted and leaves left_ at
    // 0; the next read then asks for 1 byte, where 0 means a clean end and 1 means the body is
    // over the cap.
    if (static_cast<int64_t>(want) > left_ + 1) want = static_cast<size_t>(left_ + 1);
    auto r = inner_->Read(buf, want);
    if (!r.ok()) return r;
    size_t got = *r;
    if (static_cast<int64_t>(got) <= left_) {
      left_ -= static_cast<int64_t>(got);
      consumed_ += static_cast<int64_t>(got);
      return got;
    }
    // The bytes of this read are already in buf but are not counted in consumed_; the caller gets
    // only the error, now and on every later read.
    failed_ = true;
    return ErrBodyTooLarge;
  }
  int64_t Consumed() const override { return consumed_; }
  bool RefuseUnsent(int64_t max) override {
    if (consumed_ != 0 || failed_) return false;
    // Passes the tighter of the two caps inward, so nested limits refuse by the smallest one. Once
    // bytes were consumed it is too late to refuse this way.
    if (inner_->RefuseUnsent(std::min(max, left_))) {
      failed_ = true;
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Body> inner_;
  int64_t left_;
  int64_t consumed_ = 0;
  bool failed_ = false;
  bool asked_ = false;
};

}  // namespace

// Upper-cases the first letter and each letter after a dash and lower-cases the rest:
// "x-content-TYPE" becomes "X-Content-Type", and "ETag" becomes "Etag".
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Returns the first match in insertion order. A missing key and an empty value look the same here;
// Has tells them apart.
std::string HeaderMap::Get(std::string_view key) const {
  for (const auto& [k, v] : kv_)
    if (asciiEqualFold(k, key)) return v;
  return {};
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : kv_)
    if (asciiEqualFold(k, key)) out.push_back(v);
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  for (const auto& kv : kv_)
    if (asciiEqualFold(kv.first, key)) return true;
  return false;
}

// Drops every entry of that name, then appends one, so the header moves to the end of the order.
// Neither argument may view an entry being dropped, as Del runs before Add copies them.
void HeaderMap::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void HeaderMap::Add(std::string_view key, std::string_view value) {
  kv_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void HeaderMap::Del(std::string_view key) {
  std::erase_if(kv_, [&](const auto& kv) { return asciiEqualFold(kv.first, key); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::shared_ptr<Body> StringBody(std::string data) {
  return std::make_shared<StringBodyImpl>(std::move(data));
}

// Parsed on the first call and kept, so later changes to RawQuery are not seen.
const base::Query& Request::Query() const {
  if (!query_) {
    // Pair by pair, as a malformed pair (a bad escape, a ";") must not take
    // the well-formed ones with it.
    query_ = std::make_unique<base::Query>();
    for (const auto& part : base::Split(RawQuery, "&")) {
      // For "a=1;b=2&c=3" only c is kept, since the first part holds a semicolon.
      if (part.empty() || part.find(';') != std::string::npos) continue;
      auto one = base::Query::Parse(part);
      if (!one.ok()) continue;
      for (const auto& [k, vs] : one->all())
        for (const auto& v : vs) query_->Add(k, v);
    }
  }
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

// Overwrites an existing name in place, so each name occurs once and PathValue's first match is
// the only one.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_)
    if (k == name) { v = std::move(value); return; }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

base::Result<size_t> Request::Read(char* buf, size_t n) {
  if (!body) return size_t{0};
  return body->Read(buf, n);
}

// Wraps the current body, so repeated calls stack and the smallest cap wins. A negative max counts
// as 0, which still lets an empty body through.
void Request::LimitBody(int64_t max) {
  if (!body) body = StringBody({});
  body = std::make_shared<LimitedBody>(body, max < 0 ? 0 : max);
}

// The limit stays on the request afterwards. On an error the bytes gathered so far are discarded.
base::Result<std::string> Request::ReadAll(int64_t max) {
  LimitBody(max);
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = Read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// For "/a%2Fb/c?x=1" RawPath is "/a%2Fb/c", RawQuery is "x=1", Segments are "a/b" and "c", and
// Path is "/a/b/c". Only Segments and RawPath still tell an escaped slash from a separator. "/a/"
// yields a last, empty segment, which keeps the trailing slash in Path.
base::Result<Request> Request::Make(std::string method, std::string_view target) {
  Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  std::string_view path = target;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    r.RawQuery = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (path.empty() || path[0] != '/') return base::Error::New("invalid request path");
  r.RawPath = std::string(path);
  // Unescape segment by segment: an escaped "/" stays inside its segment.
  std::string_view rest = path.substr(1);
  std::string full;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    auto seg = base::PathUnescape(raw);
    if (!seg.ok()) return base::Error::New("invalid URL escape in path");
    const std::string& s = *seg;
    // These checks run on the unescaped segment, so "%2e%2e" is refused just like "..".
    if (s.find('\0') != std::string::npos) return base::Error::New("invalid NUL byte in path");
    if (s.find('\\') != std::string::npos) return base::Error::New("invalid back slash in path");
    if (s == "." || s == "..") return base::Error::New("invalid dot segment in path");
    full += '/';
    full += s;
    r.Segments.push_back(s);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  r.Path = std::move(full);
  r.body = StringBody({});
  return r;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A length set earlier for another body would not fit this text. All header changes must precede
  // WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  if (target.empty() || target[0] != '/') {
    // A target with a leading slash or a "://" is sent as given; anything else is resolved against
    // the directory of r.Path. From "/a/b", "../c?x=1" becomes "/a/../c", then "/c", and ends as
    // "/c?x=1".
    if (target.find("://") == std::string::npos) {
      std::string dir = r.Path.substr(0, r.Path.rfind('/') + 1);
      std::string query;
      // The query is set aside so that dots and slashes in it are not cleaned as path segments.
      if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q);
        target.resize(q);
      }
      // Noted before the split, which drops empty and "." segments and with them the final slash:
      // from "/a/b", "." must give "/a/".
      bool trailing = !target.empty() && (target.back() == '/' || target == "." || base::HasSuffix(target, "/."));
      std::vector<std::string> out;
      for (const auto& seg : base::Split(dir + target, "/")) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
          // A ".." at the root is ignored, so the result cannot climb above "/".
          if (!out.empty()) out.pop_back();
          continue;
        }
        out.push_back(seg);
      }
      target = "/" + base::Join(out, "/");
      if (trailing && target.back() != '/') target += '/';
      target += query;
    }
  }
  w.Header().Set("Location", target);
  if (r.Method == "GET" || r.Method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body. The target is escaped because it lands
  // inside a quoted attribute.
  if (r.Method == "GET") {
    std::string esc;
    for (char c : target) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    (void)w.Write("<a href=\"" + esc + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

// The first status wins, and sent_ is a snapshot: header changes after this point do not reach the
// reply.
void ResponseRecorder::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  sent_ = header_;
}

base::Error ResponseRecorder::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  // The data is dropped but success is returned, so handlers need no special case for HEAD, 204 or
  // 304.
  if (head_ || status_ == 204 || status_ == 304) return {};
  body_.append(data);
  return {};
}

InProcessReply ServeInProcess(const Handler& h, std::string method, std::string_view target,
                              const HeaderMap& header, std::string body) {
  InProcessReply out;
  // Must be read before method is moved into Make.
  bool head = method == "HEAD";
  auto req = Request::Make(std::move(method), target);
  ResponseRecorder rec(head);
  if (!req.ok()) {
    // A target that Make refuses is answered with 400 and the handler never runs.
    Error(rec, fmt::format("400 Bad Request: {}", req.error().message()), 400);
  } else {
    Request& r = *req;
    r.Header = header;
    r.Host = header.Get("Host");
    // Taken before the move on the next line empties body.
    r.ContentLength = static_cast<int64_t>(body.size());
    r.body = StringBody(std::move(body));
    h(rec, r);
  }
  out.status = rec.Code();
  out.header = rec.SentHeader();
  out.body = rec.BodyText();
  return out;
}

}  // namespace vellumar::net
