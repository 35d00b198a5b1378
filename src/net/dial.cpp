#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "net/server.h"

namespace vellumar::net {

namespace {

// One address: 0 on success, else the errno of the failure (ETIMEDOUT past
// the deadline, ECANCELED when the context ended).
int connectOne(const base::Context& ctx, const addrinfo* ai, base::Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      // Short polls, so a cancelled context ends the wait soon.
      while (base::Clock::now() < deadline) {
        if (ctx.Done()) {
          err = ECANCELED;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 50)));
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n > 0) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Error DialTCP(const base::Context& ctx, std::string_view address, base::Duration timeout) {
  std::string host;
  int port = 0;
  if (auto err = SplitHostPort(address, host, port)) return base::Errorf("dial tcp {}: {}", address, err.message());
  auto deadline = base::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); gai != 0)
    return base::Errorf("dial tcp {}: lookup {}: {}", address, host, base::ToLower(::gai_strerror(gai)));
  int err = EADDRNOTAVAIL;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    err = connectOne(ctx, ai, deadline);
    if (err == 0 || err == ETIMEDOUT || err == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  if (err == 0) return {};
  if (err == ECANCELED) return base::Errorf("dial tcp {}: {}", address, ctx.Err().message());
  if (err == ETIMEDOUT) return base::Errorf("dial tcp {}: i/o timeout", address);
  return base::Errorf("dial tcp {}: connect: {}", address, base::ErrnoText(err));
}

}  // namespace vellumar::net
