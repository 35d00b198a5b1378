// Winsock bodies of base/socket.h.
#ifdef _WIN32

#include "base/socket.h"

#include <mstcpip.h>
#include <errno.h>

#include <algorithm>

namespace vellumar::base::sock {

namespace {

// Winsock is started once for the program, before the first socket.
[[maybe_unused]] const bool gStarted = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();

int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEACCES: return EACCES;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEINVAL: return EINVAL;
    case WSAEMSGSIZE: return EMSGSIZE;
    default: return EIO;
  }
}

// Every failing call reports through errno, as on POSIX.
template <class T>
T failed(T r) {
  errno = errnoOf(WSAGetLastError());
  return r;
}

SOCKET s(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int toFd(SOCKET h) {
  if (h == INVALID_SOCKET) return failed(-1);
  // Not inherited by the tool processes the engine starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(h);
}

// A read that would wait means the socket is readable for another reason.
bool readEnded(int fd) {
  char c;
  int r = ::recv(s(fd), &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace

int Socket(int family, int type, int protocol, bool nonBlocking) {
  int fd = toFd(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (fd >= 0 && nonBlocking && SetNonBlocking(fd) != 0) {
    int e = errno;
    Close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int Bind(int fd, const sockaddr* a, size_t len) {
  return ::bind(s(fd), a, static_cast<int>(len)) == 0 ? 0 : failed(-1);
}

int Listen(int fd) { return ::listen(s(fd), SOMAXCONN) == 0 ? 0 : failed(-1); }

int Accept(int listenFd) {
  int fd = toFd(::accept(s(listenFd), nullptr, nullptr));
  if (fd >= 0) SetNonBlocking(fd);
  return fd;
}

void FailFastOnLoopback(Native sock, const sockaddr* to) {
  bool loopback = false;
  if (to && to->sa_family == AF_INET)
    loopback = (ntohl(reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr) >> 24) == 127;
  else if (to && to->sa_family == AF_INET6)
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr);
  if (!loopback) return;
  TCP_INITIAL_RTO_PARAMETERS p{};
  p.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  p.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD n = 0;
  (void)WSAIoctl(sock, SIO_TCP_INITIAL_RTO, &p, sizeof p, nullptr, 0, &n, nullptr, nullptr);
}

int Connect(int fd, const sockaddr* a, size_t len) {
  FailFastOnLoopback(s(fd), a);
  if (::connect(s(fd), a, static_cast<int>(len)) == 0) return 0;
  failed(-1);
  if (errno == EWOULDBLOCK) errno = EINPROGRESS;
  return -1;
}

int Close(int fd) { return ::closesocket(s(fd)) == 0 ? 0 : failed(-1); }

int Poll(pollfd* p, size_t n, int timeoutMillis) {
  if (n == 0) {
    ::Sleep(timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis));
    return 0;
  }
  // WSAPoll refuses negative descriptors, which POSIX poll skips.
  pollfd local[8];
  size_t k = 0;
  size_t map[8];
  if (n > 8) {
    int r = WSAPoll(p, static_cast<ULONG>(n), timeoutMillis);
    return r < 0 ? failed(-1) : r;
  }
  for (size_t i = 0; i < n; ++i) {
    p[i].revents = 0;
    if (static_cast<int>(p[i].fd) < 0) continue;
    local[k] = p[i];
    map[k++] = i;
  }
  if (k == 0) return Poll(nullptr, 0, timeoutMillis);
  int r = WSAPoll(local, static_cast<ULONG>(k), timeoutMillis);
  if (r < 0) return failed(-1);
  for (size_t i = 0; i < k; ++i) p[map[i]].revents = local[i].revents;
  return r;
}

long Send(int fd, const void* data, size_t n, bool dontWait) {
  int chunk = static_cast<int>(std::min<size_t>(n, 1u << 30));
  int r = ::send(s(fd), static_cast<const char*>(data), chunk, 0);
  return r < 0 ? failed(-1L) : r;
}

long Recv(int fd, void* data, size_t n, bool dontWait) {
  int chunk = static_cast<int>(std::min<size_t>(n, 1u << 30));
  int r = ::recv(s(fd), static_cast<char*>(data), chunk, 0);
  // Once our own reading side is shut, POSIX recv reads the end of the
  // stream; Winsock fails with WSAESHUTDOWN instead. The server shuts the
  // reading side of a connection it evicts and expects that end.
  if (r < 0 && WSAGetLastError() == WSAESHUTDOWN) return 0;
  return r < 0 ? failed(-1L) : r;
}

long SendParts(int fd, const Part* parts, size_t n) {
  WSABUF bufs[8];
  DWORD k = static_cast<DWORD>(std::min<size_t>(n, 8));
  for (DWORD i = 0; i < k; ++i) {
    bufs[i].buf = const_cast<char*>(parts[i].data);
    bufs[i].len = static_cast<ULONG>(std::min<size_t>(parts[i].size, 1u << 30));
  }
  DWORD sent = 0;
  if (WSASend(s(fd), bufs, k, &sent, 0, nullptr, nullptr) != 0) return failed(-1L);
  return static_cast<long>(sent);
}

int Shutdown(int fd, int how) { return ::shutdown(s(fd), how) == 0 ? 0 : failed(-1); }

int SetOption(int fd, int level, int name, int value) {
  return ::setsockopt(s(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0 : failed(-1);
}

int SetNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(s(fd), FIONBIO, &on) == 0 ? 0 : failed(-1);
}

int PendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    failed(0);
    return errno;
  }
  return err ? errnoOf(err) : 0;
}

int ReserveAddress(int fd) { return SetOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

// No Winsock call tells it (SIO_TCP_INFO counts bytes in flight, not what
// is still queued, and not every Winsock answers it).
int64_t Unsent(int) { return -1; }

short HangupEvents() { return POLLRDNORM; }

bool HungUp(const pollfd& p) {
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  return (p.revents & POLLRDNORM) && readEnded(static_cast<int>(p.fd));
}

int NewWake() {
  int fd = Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Bound to a loopback port of its own and connected to itself: a
  // datagram sent is one waiting to be read.
  if (::bind(s(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    failed(0);
    Close(fd);
    return -1;
  }
  return fd;
}

void Notify(int wakeFd) {
  char one = 1;
  (void)::send(s(wakeFd), &one, 1, 0);
}

void Drain(int wakeFd) {
  char buf[64];
  while (::recv(s(wakeFd), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vellumar::base::sock

#endif  // _WIN32
