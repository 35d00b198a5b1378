/*
 * Runs an in-process HTTP server on a loopback port that plays a JSON API together with its chunk
 * upload host. An API request is logged, matched against the registered routes, and then answered
 * by an injected fault, a test's handler or serveState. Upload reservations store the file's size
 * and chunk ranges under mu, and the chunk handler later uses those ranges to place the bytes it
 * receives. Gated and held chunks wait on gateCv under gateMu, so the destructor has to wake them
 * before it stops the server.
 */
#include "fakes/fake_asc.h"

#include <httplib.h>
#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "fakes/fake_asc_internal.h"
#include "testutil/http_pool.h"
#include "json/value.h"

namespace vellumar::fakes {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool fakePathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

static bool pathMatches(const std::string& pattern, const std::string& path) { return fakePathMatches(pattern, path); }

#ifndef _WIN32
namespace {

// The descriptor of this process's socket whose local port is port and
// whose peer's is peerPort (the fake's side of a client's connection);
// -1 when there is none.
int serverSocketOf(int port, int peerPort) {
  // The server library owns its sockets, so the connection is found by walking the process's own
  // descriptors. The port pair identifies it, as the client's end of the connection has the two
  // ports the other way round.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams and the descriptor that the directory walk itself uses.
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // A listening socket has no peer, so getpeername fails on it and it is passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    auto portOf = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
      if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
      return -1;
    };
    if (portOf(local) == port && portOf(peer) == peerPort) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Returns false when the connection is not found, and callers then fall back to cutShort. The
// descriptor is not closed here, because the server loop still owns it and will close it itself.
bool fakeDropConnection(int port, int peerPort, bool reset) {
  int fd = serverSocketOf(port, peerPort);
  if (fd < 0) return false;
  if (reset) {
    // Disconnecting a TCP socket sends the peer a reset and leaves the
    // descriptor to its owner, the server loop.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  return true;
}

void fakeAwaitHangup(int port, int peerPort, std::chrono::milliseconds limit) {
  int fd = serverSocketOf(port, peerPort);
  auto until = std::chrono::steady_clock::now() + limit;
  // Without a matching socket fd is -1 and the function returns at once.
  while (fd >= 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    // Each poll waits between 1 and 200 ms: 950 ms left gives 200, and 0 left gives 1. The lower
    // bound matters because a negative timeout would make poll wait without end.
    if (::poll(&p, 1, std::max(1, std::min(left, 200))) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}
#else
// No table of the process's sockets to find the connection in: the reply
// is cut short instead (fakeCutShort).
bool fakeDropConnection(int, int, bool) { return false; }
void fakeAwaitHangup(int, int, std::chrono::milliseconds) {}
#endif

namespace {

// Where the fake's side of the connection cannot be found, a fault that
// drops it cuts the reply short instead: the status line and headers go
// out, the body never does (after waiting up to wait for the client to
// hang up), and the server closes the connection. The client sees the
// exchange fail after sending, as with a dropped connection.
void cutShort(httplib::Response& res, std::chrono::milliseconds wait) {
  res.status = 200;
  // The reply promises 64 bytes, but the provider writes none and returns false, so the client
  // cannot take it for a complete body.
  res.set_content_provider(64, "application/json", [wait](size_t, size_t, httplib::DataSink& sink) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && sink.is_writable())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  });
}

}  // namespace

// Attributes that do not parse are replaced by an empty object, so the resource keeps its usual
// shape.
std::string ResourceJSON(std::string_view type, std::string_view id, std::string_view attributesJSON) {
  json::Object o{{"type", std::string(type)}, {"id", std::string(id)}};
  auto attrs = json::Parse(attributesJSON);
  o["attributes"] = attrs.ok() ? *attrs : json::Value(json::Object{});
  return json::Write(json::Value(o)).value_or("{}");
}

// The resource is spliced in unparsed, so it must already be valid JSON, such as the result of
// ResourceJSON.
std::string SingleReply(std::string_view resourceJSON) { return "{\"data\":" + std::string(resourceJSON) + "}"; }

// Resources A and B with an empty next give {"data":[A,B],"links":{"next":""}}. The "included"
// member is left out when there is nothing to include, whereas "next" is present even when empty.
std::string ListReply(const std::vector<std::string>& resources, std::string_view next,
                      const std::vector<std::string>& included) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
    return s;
  };
  // Only next goes through the JSON writer, which escapes quotes and backslashes in it; the
  // resources are JSON text already.
  json::Value n = std::string(next);
  std::string out = "{\"data\":[" + join(resources) + "]";
  if (!included.empty()) out += ",\"included\":[" + join(included) + "]";
  out += ",\"links\":{\"next\":" + json::Write(n).value_or("\"\"") + "}}";
  return out;
}


// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& kv : headers)
    if (equalFold(kv.first, name)) return true;
  return false;
}


FakeASC::FakeASC() : impl_(std::make_unique<Impl>()) {
#ifndef _WIN32
  // A dropped connection must not end the test when the server writes to it.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  auto& s = impl_->svr;
  testutil::UseTestDefaults(s, 64);
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(30);
  // 1 << 40 bytes is 1 TiB, high enough that the library's payload limit does not refuse a large
  // upload.
  s.set_payload_max_length(static_cast<size_t>(1) << 40);

  auto record = [this](const httplib::Request& req, std::string body, int64_t size) {
    RecordedRequest r;
    r.method = req.method;
    std::string t = req.target;
    // Splits at the first '?': "/v1/apps?limit=2" gives path "/v1/apps" and query "limit=2". Both
    // are cut from the raw target, so percent escapes stay as the client sent them.
    auto q = t.find('?');
    r.path = q == std::string::npos ? t : t.substr(0, q);
    r.query = q == std::string::npos ? "" : t.substr(q + 1);
    r.target = t;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = std::move(body);
    r.bodySize = size;
    r.remotePort = req.remote_port;
    return r;
  };

  auto apply = [](const FakeReply& rep, httplib::Response& res) {
    res.status = rep.status;
    for (const auto& [k, v] : rep.headers) res.set_header(k, v);
    // A 204 with an empty body gets no content or content type; other statuses get both even when
    // the body is empty.
    if (!rep.body.empty() || rep.status != 204) res.set_content(rep.body, rep.contentType.c_str());
  };

  auto api = [this, record, apply](const httplib::Request& req, httplib::Response& res, std::string body) {
    RecordedRequest r = record(req, std::move(body), 0);
    r.bodySize = static_cast<int64_t>(r.body.size());
    FakeHandler h;
    {
      std::lock_guard lk(impl_->mu);
      impl_->log.push_back(r);
      // The search runs from the newest route back, so a later On() for the same method and path
      // overrides an earlier one. The handler is copied out and called after mu is released,
      // because handlers such as those for build uploads lock mu themselves.
      for (auto it = impl_->routes.rbegin(); it != impl_->routes.rend(); ++it) {
        if (it->method == r.method && pathMatches(it->path, r.path)) {
          h = it->h;
          break;
        }
      }
    }
    int now = ++apiInFlight_;
    int prev = apiMaxInFlight_.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so if another request has
    // stored 3 meanwhile, the one holding 2 stops instead of lowering it.
    while (now > prev && !apiMaxInFlight_.compare_exchange_weak(prev, now)) {
    }
    // Lowers the count on every way out of the handler, early returns included.
    struct Dec {
      std::atomic<int>& n;
      ~Dec() { --n; }
    } dec{apiInFlight_};
    // Each path below that returns has to call leaveGate first.
    auto gate = enterGate(r);
    fakeDelay(*impl_, r);
    FakeReply rep;
    auto fault = injected(r);
    using Kind = Fault::Kind;
    // Neither the handler nor serveState runs here, so the request leaves no change behind. The
    // 500 is only a filler, since the connection it would travel on is gone.
    if (fault && fault->kind == Kind::ResetBeforeApply) {
      bool dropped = fakeDropConnection(port_, req.remote_port, true);
      leaveGate(gate);
      if (!dropped) return cutShort(res, std::chrono::milliseconds(0));
      res.status = 500;
      return;
    }
    // The connection is dropped first and the request applied afterwards, with its reply thrown
    // away. The wait ends when the client hangs up or when stall runs out. lateInFlight_ falls
    // only after the handler has run, so the change is in place by then.
    if (fault && fault->kind == Kind::Late) {
      struct Late {
        std::atomic<int>& n;
        ~Late() { --n; }
      } late{lateInFlight_};
      ++lateInFlight_;
      fakeAwaitHangup(port_, req.remote_port, fault->stall);
      leaveGate(gate);
      if (!fakeDropConnection(port_, req.remote_port, false)) {
        cutShort(res, std::chrono::milliseconds(0));
      } else {
        res.status = 500;
      }
      // Applied once the client has given up on it.
      if (h) (void)h(r);
      else (void)serveState(r);
      return;
    }
    // The scripted answer takes the handler's place, so no state changes. A negative retryAfter
    // omits the header, while 0 sends "Retry-After: 0".
    if (fault && fault->kind == Kind::Answer) {
      rep = FakeReply::JSON(fault->status, fault->body);
      if (fault->retryAfter >= 0) rep.headers.emplace_back("Retry-After", std::to_string(fault->retryAfter));
    } else if (h) {
      rep = h(r);
    } else {
      rep = serveState(r);
    }
    leaveGate(gate);
    // The handler has already run, so the change stands although the client never learns of it.
    // This is the opposite of ResetBeforeApply.
    if (fault && fault->kind == Kind::LostReply && !fakeDropConnection(port_, req.remote_port, false))
      return cutShort(res, std::chrono::milliseconds(0));
    if (fault && fault->kind == Kind::Stall) {
      fakeAwaitHangup(port_, req.remote_port, fault->stall);
      // When the socket could not be found, fakeAwaitHangup returned at once, so cutShort is given
      // the stall time and does the waiting.
      if (!fakeDropConnection(port_, req.remote_port, false)) return cutShort(res, fault->stall);
    }
    apply(rep, res);
  };

  // Upload chunks: streamed, counted in flight, optionally gated or failed.
  auto chunk = [this, record](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    int now = ++inFlight_;
    int prev = maxInFlight_.load();
    while (now > prev && !maxInFlight_.compare_exchange_weak(prev, now)) {
    }
    struct Dec {
      std::atomic<int>& n;
      ~Dec() { --n; }
    } dec{inFlight_};

    // For "/upload/file-1/3" the file is "file-1" and the index 3. Indexes start at 1, as
    // reserveUpload numbers them.
    std::string fileID = req.matches.size() > 2 ? std::string(req.matches[1]) : "";
    int index = req.matches.size() > 2 ? std::atoi(std::string(req.matches[2]).c_str()) : 0;
    int attempt = 0;
    {
      std::lock_guard lk(impl_->mu);
      // The handler sees 0 on the first attempt, while Attempts() reports the number made. The
      // count is kept by index alone, across files.
      attempt = impl_->attempts[index]++;
      // Logged with size 0 before the body is read, so a held or failed chunk shows up in the log
      // too; the size is filled in at the end.
      impl_->log.push_back(record(req, "", 0));
    }
    {
      std::unique_lock lk(impl_->gateMu);
      // This arrival may be the one earlier chunks are waiting for. inFlight_ changes outside
      // gateMu, so notifying with the lock held keeps a waiter from missing the wake-up between
      // its check and its sleep.
      impl_->gateCv.notify_all();
      if (!impl_->gateOpen) {
        auto until = std::chrono::steady_clock::now() + impl_->gateDeadline;
        // With a target of 3, two chunks wait here and the third finds the condition true and
        // opens the gate for all. The deadline opens it as well, so a client that sends fewer in
        // parallel is delayed, not stuck. It then stays open until GateChunks closes it again.
        impl_->gateCv.wait_until(lk, until, [&] {
          return impl_->gateOpen || impl_->stopping || inFlight_.load() >= impl_->gateTarget;
        });
        impl_->gateOpen = true;
        impl_->gateCv.notify_all();
      }
    }
    // ChunkStatus decides the outcome: 0 accepts the chunk, -1 holds it, and any other value is
    // sent as the status.
    int status = ChunkStatus ? ChunkStatus(index, attempt) : 0;
    if (status == -1) {
      ++held_;
      std::unique_lock lk(impl_->gateMu);
      // A held chunk still counts in inFlight_, and its body is not read. It ends with a 500,
      // whether freed by ReleaseHeld or by the destructor.
      impl_->gateCv.wait(lk, [&] { return impl_->released || impl_->stopping; });
      --held_;
      res.status = 500;
      return;
    }
    if (status != 0) {
      // Drain the body so the kept-alive connection stays in step.
      reader([](const char*, size_t) { return true; });
      res.status = status;
      res.set_content(ChunkErrorBody, "application/json");
      return;
    }
    int64_t offset = -1;
    bool keep = false;  // only files declared with keepBytes hold a buffer
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->fileStates.find(fileID);
      // An unknown file or an index outside the reserved operations leaves offset at -1 and keep
      // false: the bytes are counted and the chunk is accepted, but nothing is stored.
      if (it != impl_->fileStates.end() && index >= 1 && index <= static_cast<int>(it->second.ops.size())) {
        offset = it->second.ops[static_cast<size_t>(index - 1)].first;
        // reserveUpload fills bytes to the full size only when it is asked to keep them, so equal
        // sizes mean there is a buffer to write to.
        keep = static_cast<int64_t>(it->second.bytes.size()) == it->second.size;
      }
    }
    int64_t got = 0;
    std::string local;
    // mu is not held while the body streams in, so chunks can arrive in parallel. That is why the
    // file is looked up again below.
    reader([&](const char* data, size_t len) {
      if (keep) local.append(data, len);
      got += static_cast<int64_t>(len);
      return true;
    });
    chunkBytes_ += got;
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->fileStates.find(fileID);
      // Keeps the copy inside the buffer: for a 10-byte file and offset 8, 2 bytes are copied, but
      // 3 would pass the end and are only counted.
      if (keep && it != impl_->fileStates.end() && offset + got <= static_cast<int64_t>(it->second.bytes.size()))
        std::copy(local.begin(), local.end(), it->second.bytes.begin() + offset);
      // Goes from the newest entry back to the latest one for this target and method whose size is
      // still 0. Entries of earlier attempts that already have a size are left alone.
      for (auto r = impl_->log.rbegin(); r != impl_->log.rend(); ++r) {
        if (r->target == req.target && r->bodySize == 0 && r->method == req.method) {
          r->bodySize = got;
          break;
        }
      }
    }
    ++accepted_;
    res.status = 200;
    if (!ChunkReplyBody.empty()) res.set_content(ChunkReplyBody, "application/xml");
  };

  // The upload routes must be registered before the catch-all ones, because the library uses the
  // first pattern that matches.
  s.Put(R"(/upload/([^/]+)/(\d+))", chunk);
  s.Post(R"(/upload/([^/]+)/(\d+))", chunk);
  s.Patch(R"(/upload/([^/]+)/(\d+))", chunk);
  s.Get(R"(.*)", [api](const httplib::Request& req, httplib::Response& res) { api(req, res, ""); });
  auto withBody = [api](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* d, size_t n) {
      body.append(d, n);
      // Stops reading once 64 MiB (64 << 20 = 67,108,864 bytes) have been collected, which bounds
      // the memory one request can take.
      return body.size() < (static_cast<size_t>(64) << 20);
    });
    api(req, res, std::move(body));
  };
  s.Post(R"(.*)", withBody);
  s.Put(R"(.*)", withBody);
  s.Patch(R"(.*)", withBody);
  s.Delete(R"(.*)", [api](const httplib::Request& req, httplib::Response& res) { api(req, res, req.body); });

  // Binding comes before the thread starts, so port_ is set before a handler can use it to find
  // its connection.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake asc: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->svr.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waiting chunks are woken before the server stops, because the join would otherwise wait for
// handlers still parked on gateCv. The join in turn comes before impl_ goes away, since the thread
// uses it.
FakeASC::~FakeASC() {
  {
    std::lock_guard lk(impl_->gateMu);
    impl_->stopping = true;
  }
  impl_->gateCv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeASC::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeASC::On(std::string method, std::string path, FakeHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(h)});
}

// Replies are given in order and the last one repeats: {503, 200} answers 503, 200, 200 and so on.
// An empty list answers 204.
void FakeASC::Script(std::string method, std::string path, std::vector<FakeReply> replies) {
  // Shared pointers let every copy of the handler advance the same position, as api copies the
  // handler for each request. The position has a mutex of its own because handlers run without mu.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<FakeReply>>(std::move(replies));
  On(std::move(method), std::move(path), [state, list](const RecordedRequest&) {
    std::lock_guard lk(state->first);
    if (list->empty()) return FakeReply::Status(204);
    size_t i = std::min(state->second, list->size() - 1);
    state->second++;
    return (*list)[i];
  });
}

// Returns a copy, so the caller can go through it while new requests are being logged.
std::vector<RecordedRequest> FakeASC::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeASC::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  std::string p(path);
  for (const auto& r : impl_->log)
    if (r.method == method && pathMatches(p, r.path)) out.push_back(r);
  return out;
}

size_t FakeASC::Count(std::string_view method, std::string_view path) const { return Requests(method, path).size(); }

// Clears only the log; attempt counts, uploaded files and routes stay.
void FakeASC::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

int FakeASC::Attempts(int index) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->attempts.find(index);
  return it == impl_->attempts.end() ? 0 : it->second;
}

// Ranges that have not arrived read as zero bytes. The result is empty for an unknown file and for
// one declared without keepBytes.
std::string FakeASC::Uploaded(const std::string& fileID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->fileStates.find(fileID);
  return it == impl_->fileStates.end() ? std::string() : it->second.bytes;
}

void FakeASC::GateChunks(int inFlight, std::chrono::milliseconds deadline) {
  std::lock_guard lk(impl_->gateMu);
  impl_->gateTarget = inFlight;
  // A single chunk already meets a target of 1 or less, so the gate starts open.
  impl_->gateOpen = inFlight <= 1;
  impl_->gateDeadline = deadline;
}

void FakeASC::ReleaseHeld() {
  {
    std::lock_guard lk(impl_->gateMu);
    // The release is lasting: chunks held later pass straight through until HoldAgain is called.
    impl_->released = true;
  }
  impl_->gateCv.notify_all();
}

// Call this once the released chunks have left, because one that wakes after the flag is cleared
// goes on waiting.
void FakeASC::HoldAgain() {
  std::lock_guard lk(impl_->gateMu);
  impl_->released = false;
}

void FakeASC::EnableBuildUploads(int64_t chunkSize, bool keepBytes) {
  {
    // The lock ends with this block because On() takes mu itself.
    std::lock_guard lk(impl_->mu);
    impl_->chunkSize = chunkSize;
    impl_->keepBytes = keepBytes;
  }
  On("POST", "/v1/buildUploads", [this](const RecordedRequest& r) {
    std::lock_guard lk(impl_->mu);
    std::string id = "upl-" + std::to_string(++impl_->uploads);
    // storeUploadResource is called with mu held, here and in reserveUpload.
    storeUploadResource(r, "buildUploads", id);
    return FakeReply::JSON(201, R"({"data":{"type":"buildUploads","id":")" + id +
                                    R"(","attributes":{"state":{"state":"AWAITING_UPLOAD"}}}})");
  });
  On("POST", "/v1/buildUploadFiles", [this](const RecordedRequest& r) { return reserveUpload(r, "buildUploadFiles", "file"); });
  On("PATCH", "/v1/buildUploadFiles/*", [this](const RecordedRequest& r) {
    std::string id = r.path.substr(std::string("/v1/buildUploadFiles/").size());
    // The committed attributes are merged before commitBuildFile runs for the same id. No lock is
    // held across the two calls.
    mergeCommittedAsset(r, "buildUploadFiles", id);
    commitBuildFile(id);
    return FakeReply::JSON(200, R"({"data":{"type":"buildUploadFiles","id":")" + id + R"("}})");
  });
}

// A reservation answered with operations over the declared size; shared by
// build and asset uploads.
FakeReply FakeASC::reserveUpload(const RecordedRequest& r, const std::string& type, const std::string& idPrefix) {
  FakeASC& f = *this;
  auto v = json::Parse(r.body);
  if (!v.ok()) return FakeReply::JSON(400, R"({"errors":[{"detail":"bad json"}]})");
  const json::Value* data = v->find("data");
  const json::Value* attrs = data ? data->find("attributes") : nullptr;
  const json::Value* fs = attrs ? attrs->find("fileSize") : nullptr;
  // A missing or non-numeric fileSize is refused before an id is used up or any state is stored.
  if (!fs || !fs->isNumber()) return FakeReply::JSON(409, R"({"errors":[{"detail":"fileSize"}]})");
  int64_t size = static_cast<int64_t>(*fs->asNumber());
  auto& impl = *f.impl_;
  std::lock_guard lk(impl.mu);
  // The prefix "file" selects the build upload counter and settings; any other prefix uses those
  // kept for its resource type. Numbers start at 1, so the first build file is "file-1".
  int n = idPrefix == "file" ? ++impl.files : ++impl.assets[type];
  std::string id = idPrefix + "-" + std::to_string(n);
  int64_t chunkSize = idPrefix == "file" ? impl.chunkSize : impl.assetChunk[type];
  bool keep = idPrefix == "file" ? impl.keepBytes : impl.assetKeep[type];
  Impl::FileState st;
  st.size = size;
  if (keep) st.bytes.assign(static_cast<size_t>(size), '\0');
  json::Array ops;
  int i = 0;
  std::string base = f.UploadBase.empty() ? f.BaseURL() : f.UploadBase;
  // A size of 10 with chunks of 4 gives ranges (0,4), (4,4) and (8,2), with URLs ending in /1, /2
  // and /3. An empty file gets no operations, and the chunkSize check prevents an endless loop
  // when the size is 0.
  for (int64_t off = 0; off < size && chunkSize > 0; off += chunkSize) {
    int64_t len = std::min(chunkSize, size - off);
    st.ops.emplace_back(off, len);
    json::Array hdrs;
    for (const auto& [k, val] : f.OperationHeaders) hdrs.push_back(json::Object{{"name", k}, {"value", val}});
    ops.push_back(json::Object{{"method", f.OperationMethod},
                               {"url", base + "/upload/" + id + "/" + std::to_string(++i)},
                               {"offset", off},
                               {"length", len},
                               {"requestHeaders", std::move(hdrs)}});
  }
  // Stored before the reply goes out, so the first chunk already finds its range.
  impl.fileStates[id] = std::move(st);
  storeUploadResource(r, type, id);
  json::Value reply = json::Object{
      {"data", json::Object{{"type", type}, {"id", id}, {"attributes", json::Object{{"uploadOperations", std::move(ops)}}}}}};
  return FakeReply::JSON(201, json::Write(reply).value_or("{}"));
}

// Each resource type keeps its own chunk size and keepBytes setting, so several types can be
// enabled side by side. The type name doubles as the id prefix.
void FakeASC::EnableAssetUploads(std::string resourceType, int64_t chunkSize, bool keepBytes) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->assetChunk[resourceType] = chunkSize;
    impl_->assetKeep[resourceType] = keepBytes;
  }
  On("POST", "/v1/" + resourceType,
     [this, resourceType](const RecordedRequest& r) { return reserveUpload(r, resourceType, resourceType); });
  std::string prefix = "/v1/" + resourceType + "/";
  On("PATCH", prefix + "*", [this, resourceType, prefix](const RecordedRequest& r) {
    // What follows the prefix is the id that reserveUpload handed out. Unlike a build file, an
    // asset needs no further commit step after the merge.
    std::string id = r.path.substr(prefix.size());
    mergeCommittedAsset(r, resourceType, id);
    return FakeReply::JSON(200, R"({"data":{"type":")" + resourceType + R"(","id":")" + id + R"("}})");
  });
}

}  // namespace vellumar::fakes
