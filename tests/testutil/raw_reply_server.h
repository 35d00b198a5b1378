// A one-shot HTTP peer that answers the first request with exactly the
// bytes given (malformed framing included) and closes, for replies no real
// server library would write.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "base/socket.h"

namespace vellumar::testutil {

namespace sock = base::sock;

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) {
    fd_ = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sock::Bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || sock::Listen(fd_) != 0 ||
        ::getsockname(sock::Handle(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Waits in short polls so the destructor can stop it: shutting down a
    // listening socket wakes a blocked accept on Linux but not on Windows.
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = -1;
      while (!stop_ && c < 0) {
        pollfd p = sock::Watch(fd_, POLLIN);
        if (sock::Poll(&p, 1, 50) > 0) c = sock::Accept(fd_);
      }
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (!stop_ && req.find("\r\n\r\n") == std::string::npos) {
        pollfd p = sock::Watch(c, POLLIN);
        if (sock::Poll(&p, 1, 50) <= 0) continue;
        long n = sock::Recv(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      for (size_t off = 0; !stop_ && off < reply.size();) {
        long n = sock::Send(c, reply.data() + off, reply.size() - off);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p = sock::Watch(c, POLLOUT);
        sock::Poll(&p, 1, 50);
      }
      sock::Close(c);
    });
  }
  ~RawReplyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sock::Close(fd_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return BaseURL() + "/x"; }

 private:
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vellumar::testutil
