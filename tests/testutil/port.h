// A loopback TCP port that was free a moment ago (nothing listens on it), for
// fakes and engines started by tests and benchmarks; 0 when none was found.
#pragma once

#include "base/socket.h"

namespace vellumar::testutil {

inline int FreeLoopbackPort() {
  namespace sock = base::sock;
  int fd = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (sock::Bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(sock::Handle(fd), reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  sock::Close(fd);
  return port;
}

}  // namespace vellumar::testutil
