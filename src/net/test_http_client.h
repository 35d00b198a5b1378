// A raw HTTP/1.1 client over a loopback socket, for tests that must send
// exactly the bytes they mean (malformed requests, keep-alive, pipelining).
// It speaks through base/socket.h, so it runs on Windows as well.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace vellumar::net::testing {

namespace sock = base::sock;

struct RawReply {
  bool ok = false;  // a whole reply was read
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  // rcvbuf > 0: the socket's receive buffer, set before connecting so the
  // window stays that small (a client on a slow link). from: the local
  // address to connect from (another address of the loopback network is
  // another peer to the server).
  explicit RawConn(int port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
    if (fd_ < 0) return;
    if (rcvbuf > 0) sock::SetOption(fd_, SOL_SOCKET, SO_RCVBUF, rcvbuf);
    if (from) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &l.sin_addr) != 1 || sock::Bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        sock::Close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock::Connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      sock::Close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) sock::Close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      long n = sock::Send(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends what the socket takes at once (MSG_DONTWAIT) and drops the rest;
  // the bytes sent, or -1.
  long sendNow(std::string_view data) {
#ifdef _WIN32  // Winsock has no MSG_DONTWAIT: non-blocking for this one call
    u_long on = 1, off = 0;
    ::ioctlsocket(sock::Handle(fd_), FIONBIO, &on);
    long n = sock::Send(fd_, data.data(), data.size());
    ::ioctlsocket(sock::Handle(fd_), FIONBIO, &off);
    return n;
#else
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
  }

  // Waits up to timeout for the peer to close; true when it did.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!buf_.empty()) buf_.clear();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = sock::Watch(fd_, POLLIN);
      if (sock::Poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      long n = sock::Recv(fd_, tmp, sizeof tmp);
      if (n <= 0) return true;
    }
  }

  // Reads one reply (HEAD replies have no body).
  RawReply read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RawReply r;
    deadline_ = std::chrono::steady_clock::now() + timeout;
    std::string line;
    if (!readLine(line)) return r;
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return r;
    r.status = std::atoi(line.c_str() + 9);
    for (;;) {
      if (!readLine(line)) return r;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) {
      r.ok = true;
      return r;
    }
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        if (!readLine(line)) return r;
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          readLine(line);
          break;
        }
        std::string chunk;
        if (!readN(size, chunk)) return r;
        r.body += chunk;
        readLine(line);
      }
    } else if (!r.header("content-length").empty()) {
      size_t n = std::stoul(r.header("content-length"));
      if (!readN(n, r.body)) return r;
    } else {
      char tmp[65536];
      for (;;) {
        if (!buf_.empty()) {
          r.body += buf_;
          buf_.clear();
        }
        if (!fill()) break;
        (void)tmp;
      }
    }
    r.ok = true;
    return r;
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = sock::Watch(fd_, POLLIN);
    if (sock::Poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    long n = sock::Recv(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string& out) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out = buf_.substr(0, nl);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool readN(size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::chrono::steady_clock::time_point deadline_{};
};

// Reads what many connections are sent, each at most step bytes per every
// (clients on a slow link), on one thread until destroyed; tells how many
// of them the server ended.
class SlowReaders {
 public:
  SlowReaders(std::vector<int> fds, size_t step, std::chrono::milliseconds every) {
    for (int fd : fds) add(fd);
    thread_ = std::thread([this, step, every] {
      std::string buf(step, '\0');
      while (!stop_.load()) {
        {
          std::lock_guard lock(mu_);
          for (auto& c : conns_) {
            if (c.ended) continue;
            // The sockets block: read only what has come (a poll that
            // does not wait stands for MSG_DONTWAIT, which Winsock lacks).
            pollfd p = sock::Watch(c.fd, POLLIN);
            if (sock::Poll(&p, 1, 0) <= 0) continue;
            long n = sock::Recv(c.fd, buf.data(), buf.size());
            if (n > 0) bytes_ += static_cast<size_t>(n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.ended = true;
          }
        }
        std::this_thread::sleep_for(every);  // the clients' pace
      }
    });
  }
  ~SlowReaders() {
    stop_ = true;
    thread_.join();
  }
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;

  void add(int fd) {
    std::lock_guard lock(mu_);
    conns_.push_back({fd, false});
  }
  size_t ended() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : conns_) n += c.ended ? 1 : 0;
    return n;
  }
  size_t bytes() const { return bytes_.load(); }

 private:
  struct conn {
    int fd;
    bool ended;
  };
  mutable std::mutex mu_;
  std::vector<conn> conns_;  // guarded by mu_
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request on a fresh connection.
inline RawReply Fetch(int port, std::string_view method, std::string_view target,
                      std::string_view extraHeaders = "", std::string_view body = "") {
  RawConn c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + std::string(extraHeaders);
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c.send(req)) return {};
  return c.read(method == "HEAD");
}

}  // namespace vellumar::net::testing
