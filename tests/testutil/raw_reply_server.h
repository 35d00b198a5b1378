// A one-shot HTTP peer that answers the first request with exactly the
// bytes given (malformed framing included) and closes, for replies no real
// server library would write.
#pragma once

#include <string>
#include <thread>

#include "base/socket.h"

namespace vellumar::testutil {

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) {
    namespace sock = base::sock;
    fd_ = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sock::Bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || sock::Listen(fd_) != 0 ||
        ::getsockname(sock::Handle(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    wake_ = sock::NewWake();
    thread_ = std::thread([this, reply = std::move(reply)] {
      // Accept hands back a non-blocking socket: wait for each step. The
      // wake-up ends the wait when no client ever came.
      pollfd lp[2] = {sock::Watch(fd_, POLLIN), sock::Watch(wake_, POLLIN)};
      if (sock::Poll(lp, 2, -1) <= 0 || lp[1].revents || !(lp[0].revents & POLLIN)) return;
      int c = sock::Accept(fd_);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p = sock::Watch(c, POLLIN);
        if (sock::Poll(&p, 1, 10000) <= 0) break;
        long n = sock::Recv(c, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      for (size_t done = 0; done < reply.size();) {
        long n = sock::Send(c, reply.data() + done, reply.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pollfd p = sock::Watch(c, POLLOUT);
          if (sock::Poll(&p, 1, 10000) <= 0) break;
          continue;
        }
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      sock::Close(c);
    });
  }
  ~RawReplyServer() {
    namespace sock = base::sock;
    if (wake_ >= 0) sock::Notify(wake_);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) sock::Close(wake_);
    if (fd_ >= 0) sock::Close(fd_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return BaseURL() + "/x"; }

 private:
  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vellumar::testutil
