#include "cli/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "json/value.h"

namespace vellumar::cli {

namespace {

struct RequestContextHolder {
  std::mutex mu;
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> interrupted{false};
};
RequestContextHolder& requestHolder() {
  static RequestContextHolder h;
  return h;
}

}  // namespace

base::Context requestContext() {
  auto& h = requestHolder();
  std::lock_guard lk(h.mu);
  return h.ctx;
}

void interruptRequests() {
  auto& h = requestHolder();
  h.interrupted = true;
  base::Context ctx;
  {
    std::lock_guard lk(h.mu);
    ctx = h.ctx;
  }
  ctx.Cancel();
}

bool requestsInterrupted() { return requestHolder().interrupted.load(); }

void resetRequestContext() {
  auto& h = requestHolder();
  std::lock_guard lk(h.mu);
  h.ctx = base::Context::Background().WithCancel();
  h.interrupted = false;
}

base::Error interruptedErr() { return ExitError(130, base::Error::Wrap("已中断：收到停止信号", ErrInterrupted)); }

std::chrono::milliseconds uploadIdleLimit() {
  std::string v = base::getenvCompat("UPLOAD_IDLE_TIMEOUT");
  if (!v.empty()) {
    if (auto d = base::ParseDuration(v); d.ok() && *d > base::Duration::zero())
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d), std::chrono::milliseconds(1));
  }
  return kUploadIdleDefault;
}

std::string engineDefault() {
  std::string v = base::getenvCompatUntrimmed("ENGINE");
  if (!v.empty()) return v;
  return kDefaultEngine;
}

Client newClient(const std::string& engine, const std::string& proxy) {
  std::string addr = !engine.empty() ? engine : !opts.Engine.empty() ? opts.Engine : engineDefault();
  net::TransportOptions to;
  // Requests to a loopback engine never take proxies from the environment
  // (the transport's rule); an explicit --proxy carries every request.
  if (!proxy.empty()) {
    if (auto p = net::ParseProxy(proxy); p.ok()) to.proxy = p->text;
  }
  Client c{std::string(base::TrimRight(addr, "/")), opts.FallbackAccount,
           net::Client(std::move(to), std::chrono::duration_cast<std::chrono::nanoseconds>(kClientDeadline))};
  return c;
}

void Client::applyHeaders(net::Headers& h) const {
  std::string fb(base::TrimSpace(base::FirstNonEmpty({FallbackAccount, opts.FallbackAccount})));
  if (!fb.empty()) h.Set("X-Vellumar-Fallback-Account", fb);
}

namespace {

struct Envelope {
  std::string code, error, message;
  std::optional<std::string> data;  // raw JSON
  // What App Store Connect answered, when the engine passed it on.
  int appleStatus = 0;
  std::string appleCode, outcome;
  int retryAfter = -1;
};

// A whole number of a member (a JSON number or a text of digits); -1 when
// it is neither.
int wholeMember(const json::Value* m) {
  if (!m) return -1;
  if (m->isNumber()) {
    double d = m->numberOr(-1);
    return d >= 0 && d < 1e9 ? static_cast<int>(d) : -1;
  }
  if (const std::string* s = m->asString()) {
    auto n = base::ParseInt(base::TrimSpace(*s));
    return n.ok() && *n >= 0 && *n < 1000000000 ? static_cast<int>(*n) : -1;
  }
  return -1;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  // Exact key first, then without regard to case, as record decoding does.
  if (auto it = o.find(key); it != o.end()) return &it->second;
  for (const auto& [k, v] : o) {
    if (base::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// The reply as an envelope; nullopt when it is not JSON of that shape.
std::optional<Envelope> decodeEnvelope(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return std::nullopt;
  Envelope env;
  if (v->isNull()) return env;
  const json::Object* o = v->asObject();
  if (!o) return std::nullopt;
  for (auto [key, dst] : {std::pair{"code", &env.code}, {"error", &env.error}, {"message", &env.message}}) {
    const json::Value* m = member(*o, key);
    if (!m || m->isNull()) continue;
    if (!m->isString()) return std::nullopt;
    *dst = *m->asString();
  }
  if (const json::Value* d = member(*o, "data")) {
    auto raw = json::Write(*d);
    if (!raw.ok()) return std::nullopt;
    env.data = std::move(*raw);
  }
  // Members of Apple's answer are read leniently: an engine that sends
  // none, or sends them in another form, still has its reply read.
  env.appleStatus = std::max(0, wholeMember(member(*o, "apple_status")));
  env.retryAfter = wholeMember(member(*o, "retry_after"));
  for (auto [key, dst] : {std::pair{"apple_code", &env.appleCode}, {"outcome", &env.outcome}}) {
    const json::Value* m = member(*o, key);
    if (m && m->isString()) *dst = *m->asString();
  }
  return env;
}

APIError apiErrorOf(int status, const Envelope& env, std::string message, std::string_view retryHeader) {
  APIError e{status, env.code, std::move(message)};
  e.AppleStatus = env.appleStatus;
  e.AppleCode = env.appleCode;
  e.Outcome = env.outcome;
  e.RetryAfter = env.retryAfter;
  if (e.RetryAfter < 0 && !retryHeader.empty()) {
    if (auto n = base::ParseInt(base::TrimSpace(retryHeader)); n.ok() && *n >= 0 && *n < 1000000000)
      e.RetryAfter = static_cast<int>(*n);
  }
  return e;
}

// Transport failures keep their text and become matchable network errors.
// The transport words a refused connection as "Failed to connect to H port
// P ...: Couldn't connect to server"; scripts and the error classification
// look for the usual "connect: connection refused" and "no such host".
std::string normalizeTransportText(std::string text) {
  static const std::string_view failed = "Failed to connect to ";
  if (auto pos = text.find(failed); pos != std::string::npos && !base::Contains(base::ToLower(text), "connection refused")) {
    std::string_view rest = std::string_view(text).substr(pos + failed.size());
    auto sp = rest.find(" port ");
    if (sp != std::string_view::npos) {
      std::string host(rest.substr(0, sp));
      std::string_view after = rest.substr(sp + 6);
      size_t n = 0;
      while (n < after.size() && after[n] >= '0' && after[n] <= '9') ++n;
      std::string port(after.substr(0, n));
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      return text.substr(0, pos) + "dial tcp " + host + ":" + port + ": connect: connection refused";
    }
  }
  static const std::string_view resolve = "Could not resolve host: ";
  if (auto pos = text.find(resolve); pos != std::string::npos) {
    std::string host = text.substr(pos + resolve.size());
    return text.substr(0, pos) + "dial tcp: lookup " + host + ": no such host";
  }
  return text;
}

base::Error transportError(const base::Error& e) {
  // The engine answered, only too much: not a network failure.
  if (base::Is(e, net::ErrReplyTooLarge)) return e;
  if (requestsInterrupted() && base::Is(e, base::ErrCanceled)) return interruptedErr();
  std::string text = normalizeTransportText(e.message());
  bool timeout = base::Is(e, base::ErrDeadlineExceeded) || base::Contains(base::ToLower(text), "timeout") ||
                 base::Contains(base::ToLower(text), "timed out");
  return base::Error::Wrap(text, makeNetError(text, timeout));
}

}  // namespace

APIError decodeAPIError(int status, std::string_view body, std::string_view retryAfterHeader) {
  auto env = decodeEnvelope(body);
  std::string trimmed(base::TrimSpace(body));
  if (!env) return apiErrorOf(status, Envelope{}, trimmed, retryAfterHeader);
  return apiErrorOf(status, *env, base::FirstNonEmpty({env->error, env->message, trimmed}), retryAfterHeader);
}

base::Result<std::string> Client::doRaw(const std::string& method, const std::string& path,
                                        std::optional<std::string> jsonBody) const {
  net::ClientRequest req;
  req.method = method;
  req.url = Base + path;
  applyHeaders(req.headers);
  if (jsonBody) {
    req.body = net::ClientBody::Bytes(std::move(*jsonBody));
    req.headers.Set("Content-Type", "application/json");
  }
  req.maxBody = kMaxReplyBytes;
  req.failOnOverflow = true;
  auto resp = HTTP.Do(requestContext(), req);
  if (!resp.ok()) return transportError(resp.error());
  if (resp->status >= 400)
    return makeAPIError(decodeAPIError(resp->status, resp->body, resp->headers.Get("Retry-After")));
  auto env = decodeEnvelope(resp->body);
  if (!env) return base::Errorf("HTTP {}: {}", resp->status, resp->body);
  return env->data.value_or("");
}

base::Result<std::string> Client::getBody(const std::string& path, size_t maxBytes) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = Base + path;
  applyHeaders(req.headers);
  req.maxBody = maxBytes;
  // A cut-off download must fail, never be written as if whole.
  req.failOnOverflow = true;
  auto resp = HTTP.Do(requestContext(), req);
  if (!resp.ok()) return transportError(resp.error());
  if (resp->status >= 400)
    return makeAPIError(decodeAPIError(resp->status, resp->body, resp->headers.Get("Retry-After")));
  return std::move(resp->body);
}

namespace {

// Where a download goes. A regular file (or nothing yet) is replaced whole:
// the body goes to a temporary file beside it that is renamed over it once
// complete. Anything else at the path (a device, a FIFO, a terminal,
// /dev/stdout) is written into directly: renaming over it would put a plain
// file in its place.
struct DownloadTarget {
  std::string path;  // after symbolic links, so a link keeps pointing at the new file
  bool direct = false;
};

base::Result<DownloadTarget> resolveDownloadTarget(const std::string& dest) {
  struct stat st {};
  if (base::StatPath(dest, st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::OsError("open", dest, EISDIR);
    if (!S_ISREG(st.st_mode)) return DownloadTarget{dest, true};
    struct stat lst {};
    if (base::LstatPath(dest, lst) != 0 || !S_ISLNK(lst.st_mode)) return DownloadTarget{dest, false};
    auto real = base::RealPath(dest);
    if (!real.ok()) return real.error();
    return DownloadTarget{*real, false};
  }
  if (errno != ENOENT) return base::OsError("stat", dest, errno);
  // Nothing there, or a link to a file not made yet: the file is made where
  // the links lead.
  std::string p = dest;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat lst {};
    if (base::LstatPath(p, lst) != 0 || !S_ISLNK(lst.st_mode)) return DownloadTarget{p, false};
    std::string to(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n < 0) return base::OsError("readlink", p, errno);
    to.resize(static_cast<size_t>(n));
    p = base::HasPrefix(to, "/") ? to : base::JoinPath(base::DirName(p), to);
  }
  return base::OsError("open", dest, ELOOP);
}

// The file a download is written to; errors name the destination as given.
class DownloadFile {
 public:
  DownloadFile(std::string dest, DownloadTarget target) : dest_(std::move(dest)), target_(std::move(target)) {}
  ~DownloadFile() { abandon(); }

  base::Error open() {
    if (target_.direct) {
      fd_ = base::OpenFile(target_.path, O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return base::OsError("open", dest_, errno);
      return {};
    }
    TRY(ensureParent(target_.path));
    auto rnd = base::RandomBytes(6);
    tmp_ = target_.path + ".part-" + (rnd.ok() ? base::HexEncode(*rnd) : std::to_string(::getpid()));
    fd_ = base::OpenFile(tmp_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      tmp_.clear();
      return base::OsError("open", dest_, errno);
    }
    return {};
  }
  bool isOpen() const { return fd_ >= 0; }
  base::Error chmod(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return base::OsError("chmod", dest_, errno);
    return {};
  }

  base::Error write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::OsError("write", dest_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushed before the rename, so a crash cannot leave a renamed file
  // without its bytes.
  base::Error commit() {
    if (!target_.direct && ::fsync(fd_) != 0) return base::OsError("sync", dest_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::OsError("close", dest_, errno);
    if (target_.direct) return {};
    if (int err = base::MoveReplace(tmp_, target_.path)) return base::OsError("rename", dest_, err);
    tmp_.clear();
    return {};
  }

  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) base::RemoveFile(tmp_);
    tmp_.clear();
  }

 private:
  std::string dest_;
  DownloadTarget target_;
  int fd_ = -1;
  std::string tmp_;
};

}  // namespace

base::Error saveLikeDownload(const std::string& dest, std::string_view data, unsigned mode) {
  DownloadTarget target = TRY(resolveDownloadTarget(dest));
  DownloadFile file(dest, target);
  TRY(file.open());
  TRY(file.write(data));
  if (!target.direct && mode != 0600) {
    // The temporary file is made 0600; a looser mode is set before the
    // rename, so the file never appears with another.
    TRY(file.chmod(static_cast<mode_t>(mode)));
  }
  return file.commit();
}

base::Result<std::string> Client::download(const std::string& path, const std::string& destIn) const {
  const std::string dest = destIn.empty() ? "download.bin" : destIn;
  auto target = resolveDownloadTarget(dest);
  if (!target.ok()) return target.error();
  // The reply's status is known only after the body has arrived, so the
  // first bytes wait in memory: an error reply writes nothing anywhere.
  DownloadFile file(dest, std::move(*target));
  std::string head;
  base::Error fileErr;
  net::ClientRequest req;
  req.method = "GET";
  req.url = Base + path;
  applyHeaders(req.headers);
  req.sink = [&](std::string_view chunk) -> base::Error {
    if (!file.isOpen()) {
      if (head.size() + chunk.size() <= kMaxDownloadErrorBytes) {
        head.append(chunk);
        return {};
      }
      if (auto e = file.open()) { fileErr = e; return e; }
      if (auto e = file.write(head)) { fileErr = e; return e; }
    }
    if (auto e = file.write(chunk)) { fileErr = e; return e; }
    return {};
  };
  auto resp = HTTP.Do(requestContext(), req);
  if (!resp.ok()) {
    file.abandon();
    if (fileErr) return fileErr;
    return transportError(resp.error());
  }
  if (resp->status >= 400) {
    file.abandon();
    return makeAPIError(decodeAPIError(resp->status, head));
  }
  if (!file.isOpen()) {
    TRY(file.open());
    TRY(file.write(head));
  }
  TRY(file.commit());
  return resp->headers.Get("X-P12-Password");
}

namespace {

// Quotes as form-data part headers need them.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string lastPathElement(std::string_view p) {
  auto pos = p.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

// Produces the multipart body piece by piece: part headers from memory, file
// contents read from disk as the transport asks for them, so memory use does
// not depend on the size of the files.
class MultipartStream {
 public:
  MultipartStream(std::string boundary, std::string field, std::vector<int> fds, std::vector<std::string> paths,
                  const std::map<std::string, std::string>& fields)
      : boundary_(std::move(boundary)), field_(std::move(field)), fds_(std::move(fds)), paths_(std::move(paths)) {
    for (const auto& [k, v] : fields) {
      if (!v.empty()) fields_.emplace_back(k, v);
    }
  }
  ~MultipartStream() { closeAll(); }

  base::Result<size_t> pull(char* buf, size_t len) {
    if (err_) return err_;
    size_t n = 0;
    while (n < len) {
      if (pos_ < pending_.size()) {
        size_t k = std::min(len - n, pending_.size() - pos_);
        std::memcpy(buf + n, pending_.data() + pos_, k);
        pos_ += k;
        n += k;
        continue;
      }
      pending_.clear();
      pos_ = 0;
      if (inFile_) {
        ssize_t got = ::read(fds_[fileIdx_], buf + n, len - n);
        if (got < 0) {
          if (errno == EINTR) continue;
          err_ = base::OsError("read", paths_[fileIdx_], errno);
          closeAll();
          return err_;
        }
        if (got > 0) {
          n += static_cast<size_t>(got);
          sent_ += got;
          if (progress_) progress_(sent_, total_);
          continue;
        }
        ::close(fds_[fileIdx_]);
        fds_[fileIdx_] = -1;
        inFile_ = false;
        ++fileIdx_;
        continue;
      }
      if (!next()) break;
    }
    return n;
  }
  const base::Error& err() const { return err_; }
  void onProgress(std::function<void(int64_t, int64_t)> f) {
    progress_ = std::move(f);
    total_ = 0;
    for (int fd : fds_) {
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) total_ += static_cast<int64_t>(st.st_size);
    }
  }

 private:
  std::string partStart() {
    std::string s = first_ ? "" : "\r\n";
    first_ = false;
    return s + "--" + boundary_ + "\r\n";
  }
  // Queues the next piece; false at the end.
  bool next() {
    if (fileIdx_ < fds_.size()) {
      pending_ = partStart() + "Content-Disposition: form-data; name=\"" + escapeQuotes(field_) +
                 "\"; filename=\"" + escapeQuotes(lastPathElement(paths_[fileIdx_])) +
                 "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      inFile_ = true;
      return true;
    }
    if (fieldIdx_ < fields_.size()) {
      const auto& [k, v] = fields_[fieldIdx_++];
      pending_ = partStart() + "Content-Disposition: form-data; name=\"" + escapeQuotes(k) + "\"\r\n\r\n" + v;
      return true;
    }
    if (!closed_) {
      closed_ = true;
      pending_ = std::string(first_ ? "" : "\r\n") + "--" + boundary_ + "--\r\n";
      return true;
    }
    return false;
  }
  void closeAll() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  std::string boundary_, field_;
  std::vector<int> fds_;
  std::vector<std::string> paths_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string pending_;
  size_t pos_ = 0, fileIdx_ = 0, fieldIdx_ = 0;
  bool inFile_ = false, first_ = true, closed_ = false;
  base::Error err_;
  std::function<void(int64_t, int64_t)> progress_;
  int64_t sent_ = 0, total_ = 0;
};

}  // namespace

namespace {

// Cuts an exchange off once nothing has moved for the limit: a watcher
// thread cancels the context the exchange runs under. touch() is called
// from the exchange's own callbacks, many times a second, so it only
// stores a time.
class IdleWatch {
 public:
  IdleWatch(const base::Context& parent, std::chrono::milliseconds limit)
      : ctx_(parent.WithCancel()), limit_(limit), last_(now()) {
    thread_ = std::thread([this] { watch(); });
  }
  ~IdleWatch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void touch() { last_.store(now(), std::memory_order_relaxed); }
  bool fired() const { return fired_.load(); }
  const base::Context& context() const { return ctx_; }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void watch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      int64_t left = last_.load(std::memory_order_relaxed) + limit_.count() - now();
      if (left <= 0) {
        fired_ = true;
        ctx_.Cancel();
        return;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(left));
    }
  }

  base::Context ctx_;
  std::chrono::milliseconds limit_;
  std::atomic<int64_t> last_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The reply of an upload that asked for the engine's events: one JSON
// object a line, the events first, then {"event":"reply","status":...,
// "reply":{envelope}}. A reply without events (an engine that answered
// before the hand-off began, or one that sends none) is kept as it is.
class ReplyLines {
 public:
  explicit ReplyLines(const std::function<void(const json::Value&)>& onEvent) : onEvent_(onEvent) {}

  base::Error add(std::string_view chunk) {
    if (all_.size() + chunk.size() > kMaxReplyBytes) return base::Errorf("http: reply body exceeds {} bytes", kMaxReplyBytes);
    all_.append(chunk);
    for (size_t nl; (nl = all_.find('\n', scanned_)) != std::string::npos;) {
      line(std::string_view(all_).substr(scanned_, nl - scanned_));
      scanned_ = nl + 1;
    }
    return {};
  }
  // The envelope to read and its status (the HTTP status unless the stream
  // carried its own).
  std::string reply(int& status) {
    if (scanned_ < all_.size()) line(std::string_view(all_).substr(scanned_));
    scanned_ = all_.size();
    if (!final_) return all_;
    status = finalStatus_;
    return *final_;
  }
  // Event lines came but the reply line did not: the answer was cut off.
  bool cutOff() const { return events_ > 0 && !final_; }

 private:
  void line(std::string_view text) {
    if (final_ || base::IsBlank(text)) return;
    auto v = json::Parse(text);
    if (!v.ok() || !v->isObject()) return;
    const json::Value* ev = v->find("event");
    if (!ev || !ev->isString()) return;
    if (*ev->asString() == "reply") {
      const json::Value* st = v->find("status");
      const json::Value* rep = v->find("reply");
      if (!st || !st->isNumber() || !rep) return;
      auto text = json::Write(*rep);
      if (!text.ok()) return;
      finalStatus_ = static_cast<int>(st->numberOr(0));
      final_ = std::move(*text);
      return;
    }
    ++events_;
    if (onEvent_) onEvent_(*v);
  }

  const std::function<void(const json::Value&)>& onEvent_;
  std::string all_;
  size_t scanned_ = 0;
  std::optional<std::string> final_;
  int finalStatus_ = 0;
  size_t events_ = 0;
};

}  // namespace

base::Result<std::string> Client::doMultipartFiles(const std::string& path, const std::string& field,
                                                   const std::vector<std::string>& files,
                                                   const std::map<std::string, std::string>& fields) const {
  std::vector<int> fds;
  for (const auto& f : files) {
    auto fd = openUserFile(f, UserFileRules{kMaxPackageBytes, false});
    if (!fd.ok()) {
      for (int x : fds) ::close(x);
      if (base::Is(fd.error(), ErrRefusedFile)) return validationErr("{}", fd.error());
      return fd.error();
    }
    fds.push_back(*fd);
  }
  auto rnd = base::RandomBytes(30);
  if (!rnd.ok()) {
    for (int x : fds) ::close(x);
    return rnd.error();
  }
  std::string boundary = base::HexEncode(*rnd);
  auto stream = std::make_shared<MultipartStream>(boundary, field, std::move(fds), files, fields);
  if (OnUploadProgress) stream->onProgress(OnUploadProgress);

  std::optional<IdleWatch> idle;
  if (UploadIdle > std::chrono::milliseconds::zero()) idle.emplace(requestContext(), UploadIdle);
  std::string target = path;
  if (OnUploadEvent) {
    // Heartbeats come well within the idle limit, so that a long hand-off
    // to App Store Connect with nothing else to tell still keeps it alive.
    auto beat = UploadIdle > std::chrono::milliseconds::zero() ? UploadIdle / 4 : std::chrono::milliseconds(10000);
    beat = std::clamp(beat, std::chrono::milliseconds(50), std::chrono::milliseconds(10000));
    target += fmt::format("{}progress=1&heartbeat_ms={}", base::Contains(path, "?") ? "&" : "?", beat.count());
  }

  net::ClientRequest req;
  req.method = "POST";
  req.url = Base + target;
  applyHeaders(req.headers);
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  IdleWatch* watch = idle ? &*idle : nullptr;
  req.body = net::ClientBody::FromPull(
      [stream, watch](char* buf, size_t len) {
        auto n = stream->pull(buf, len);
        if (watch && n.ok() && *n > 0) watch->touch();
        return n;
      },
      -1);
  ReplyLines lines(OnUploadEvent);
  if (watch || OnUploadEvent) {
    req.sink = [&lines, watch](std::string_view chunk) -> base::Error {
      if (watch) watch->touch();
      return lines.add(chunk);
    };
    req.timeout = std::chrono::nanoseconds(-1);
  }
  req.maxBody = kMaxReplyBytes;
  req.failOnOverflow = true;
  auto resp = HTTP.Do(watch ? watch->context() : requestContext(), req);
  // A failure while writing the form wins over whatever the engine said.
  if (stream->err()) return stream->err();
  if (!resp.ok()) {
    if (watch && watch->fired() && !requestsInterrupted()) {
      return makeNetError(fmt::format("上传停滞: {} 内没有任何数据往来（空闲上限，可用 VELLUMAR_UPLOAD_IDLE_TIMEOUT 调整）",
                                      base::FormatDuration(UploadIdle)),
                          true);
    }
    return transportError(resp.error());
  }
  int status = resp->status;
  std::string body = req.sink ? lines.reply(status) : std::move(resp->body);
  if (req.sink && lines.cutOff()) {
    return makeNetError("引擎的上传回复在结果之前中断（引擎可能已退出）；重新运行会接着此前的上传", false);
  }
  auto env = decodeEnvelope(body);
  if (!env) {
    if (status < 400) return base::Errorf("HTTP {}: {}", status, body);
    return makeAPIError(apiErrorOf(status, Envelope{}, body, resp->headers.Get("Retry-After")));
  }
  if (status < 400) return env->data.value_or("");
  return makeAPIError(apiErrorOf(status, *env, base::FirstNonEmpty({env->error, env->message, body}),
                                 resp->headers.Get("Retry-After")));
}

bool engineAnswers(const std::string& base, std::chrono::milliseconds limit) {
  Client probe = newClient(base, "");
  // No proxy at all, not even one from the environment.
  net::TransportOptions to;
  to.noProxy = true;
  probe.HTTP = net::Client(std::move(to), std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  return probe.Do("GET", "/api/health").ok();
}

}  // namespace vellumar::cli
