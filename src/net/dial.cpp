/*
 * Resolves a host name and tries its addresses one after another until a connect succeeds, time
 * runs out or the context ends. DialTCP fixes one deadline for the whole attempt; connectOne waits
 * against it and reports its outcome as an errno value. The last such value decides the error
 * text.
 */
#include "net/dial.h"


#include <algorithm>
#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/socket.h"
#include "base/strings.h"
#include "net/server.h"

namespace vellumar::net {

namespace {

// One address: 0 on success, else the errno of the failure (ETIMEDOUT past
// the deadline, ECANCELED when the context ended).
int connectOne(const base::Context& ctx, const addrinfo* ai, base::Clock::time_point deadline) {
  int fd = base::sock::Socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
  if (fd < 0) return errno;
  int err = 0;
  if (base::sock::Connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Preset for the case where the loop ends by the deadline, even before a first poll.
      err = ETIMEDOUT;
      // Short polls, so a cancelled context ends the wait soon.
      while (base::Clock::now() < deadline) {
        if (ctx.Done()) {
          err = ECANCELED;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
        pollfd p = base::sock::Watch(fd, POLLOUT);
        // With 3000 ms left this waits 50 ms; with under 1 ms left it still waits 1 ms instead of
        // spinning.
        int n = base::sock::Poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 50)));
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n > 0) {
          // Readiness means the attempt has ended, not that it worked: the pending error is 0 on
          // success.
          err = base::sock::PendingError(fd);
          break;
        }
      }
    }
  }
  base::sock::Close(fd);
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
    // The deadline is shared by all addresses, so after a timeout or a cancel the next one would
    // have no chance either.
    if (err == 0 || err == ETIMEDOUT || err == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  if (err == 0) return {};
  if (err == ECANCELED) return base::Errorf("dial tcp {}: {}", address, ctx.Err().message());
  if (err == ETIMEDOUT) return base::Errorf("dial tcp {}: i/o timeout", address);
  return base::Errorf("dial tcp {}: connect: {}", address, base::ErrnoText(err));
}

}  // namespace vellumar::net
