// Sockets as the server loops and clients use them, one spelling for both
// systems: a socket is a small int (Winsock's SOCKET handles are kernel
// handles, which fit), failures set errno with the POSIX code, and no call
// raises SIGPIPE. On Linux these are the system calls themselves; on
// Windows (socket_windows.cpp) they go through Winsock, with WSAPoll as the
// readiness wait and a loopback datagram socket as the wake-up descriptor.
// Safe from any thread, as the calls beneath them are.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sockios.h>
#endif

namespace vellumar::base::sock {

struct Part {
  const char* data;
  size_t size;
};

#ifdef _WIN32
using Native = SOCKET;
#else
using Native = int;
#endif
// The system's own handle, for the calls that take it as they are
// (getsockname, getpeername, connect).
inline Native Handle(int fd) { return static_cast<Native>(static_cast<unsigned>(fd)); }
// A readiness entry for fd (negative: skipped, as POSIX poll does).
inline pollfd Watch(int fd, short events) {
  pollfd p{};
  p.fd = fd < 0 ? static_cast<Native>(-1) : Handle(fd);
  p.events = events;
  return p;
}
#ifndef _WIN32  // Winsock's calls report through WSAGetLastError, not errno
inline int Bind(int fd, const sockaddr* a, size_t len) { return ::bind(Handle(fd), a, static_cast<socklen_t>(len)); }
inline int Listen(int fd) { return ::listen(Handle(fd), SOMAXCONN); }
#endif

#ifdef _WIN32

int Socket(int family, int type, int protocol, bool nonBlocking);
int Bind(int fd, const sockaddr* a, size_t len);
int Listen(int fd);
int Accept(int listenFd);  // non-blocking, not inherited
// A connect on a non-blocking socket still under way fails with EINPROGRESS.
int Connect(int fd, const sockaddr* a, size_t len);
int Close(int fd);
int Poll(pollfd* p, size_t n, int timeoutMillis);
long Send(int fd, const void* data, size_t n, bool dontWait = false);
long Recv(int fd, void* data, size_t n, bool dontWait = false);
long SendParts(int fd, const Part* parts, size_t n);
int Shutdown(int fd, int how);
int SetOption(int fd, int level, int name, int value);
int SetNonBlocking(int fd);
// The socket's pending error (SO_ERROR), or errno when it cannot be read.
int PendingError(int fd);
// Windows sends a connection's SYN twice more after the peer refused it
// (about 2 s in all), so a command with no engine to reach waited that long:
// for a TCP socket about to connect to a loopback address, the SYN goes once
// and a refusal fails the connect at once. Best effort: a system without the
// setting (before Windows 10 1607) keeps its retries.
void FailFastOnLoopback(Native s, const sockaddr* to);
// Binds as no second listener may bind the same port: Windows lets any
// SO_REUSEADDR socket take a port in use, so there it is SO_EXCLUSIVEADDRUSE.
int ReserveAddress(int fd);
// Bytes written that the peer has not acknowledged; -1 when unknown.
int64_t Unsent(int fd);
// Winsock's shutdown of the reading side leaves a poll on the socket
// waiting: whoever shuts a socket to end another thread's wait on it must
// also wake that wait.
inline constexpr bool kShutdownEndsPoll = false;
// What the hang-up watcher asks for, and whether what came back means the
// peer hung up (a read end seen by peeking, on Windows).
short HangupEvents();
bool HungUp(const pollfd& p);
// A descriptor that becomes readable once Notify is called and stays so
// until Drain; closed with Close.
int NewWake();
void Notify(int wakeFd);
void Drain(int wakeFd);

#else

inline int Socket(int family, int type, int protocol, bool nonBlocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
}
inline int Accept(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
inline int Connect(int fd, const sockaddr* a, size_t len) { return ::connect(fd, a, static_cast<socklen_t>(len)); }
// Linux answers a refused loopback connect at once already.
inline void FailFastOnLoopback(Native, const sockaddr*) {}
inline int Close(int fd) { return ::close(fd); }
inline int Poll(pollfd* p, size_t n, int timeoutMillis) { return ::poll(p, n, timeoutMillis); }
inline long Send(int fd, const void* data, size_t n, bool dontWait = false) {
  return ::send(fd, data, n, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
}
inline long Recv(int fd, void* data, size_t n, bool dontWait = false) {
  return ::recv(fd, data, n, dontWait ? MSG_DONTWAIT : 0);
}
inline long SendParts(int fd, const Part* parts, size_t n) {
  iovec iov[8];
  size_t k = n < 8 ? n : 8;
  for (size_t i = 0; i < k; ++i) iov[i] = {const_cast<char*>(parts[i].data), parts[i].size};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = k;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}
inline int Shutdown(int fd, int how) { return ::shutdown(fd, how); }
inline int SetOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}
inline int SetNonBlocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
inline int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno : err;
}
// SO_REUSEADDR only: with SO_REUSEPORT a second engine could bind the
// same port and nobody would notice.
inline int ReserveAddress(int fd) { return SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
inline int64_t Unsent(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}
// A socket whose reading side is shut reads its end at once.
inline constexpr bool kShutdownEndsPoll = true;
inline short HangupEvents() { return POLLRDHUP; }
inline bool HungUp(const pollfd& p) { return p.revents & (POLLRDHUP | POLLHUP | POLLERR); }
inline int NewWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
inline void Notify(int wakeFd) {
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}
inline void Drain(int wakeFd) {
  uint64_t v;
  (void)!::read(wakeFd, &v, sizeof v);
}

#endif

}  // namespace vellumar::base::sock
