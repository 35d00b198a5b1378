// Proxy fakes: a small SOCKS5 server of our own and a runner for Debian's
// tinyproxy (HTTP forward proxy with CONNECT).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "fakes/fake_asc.h"
#include "base/socket.h"
#include "testutil/port.h"
#include "testutil/temp_dir.h"

namespace vellumar::fakes {

// Forwards to the testutil helper, so the port is only a suggestion: nothing holds it until the
// caller binds.
int FreeLoopbackPort() { return testutil::FreeLoopbackPort(); }

// Falls back to the shared test root when no fresh directory can be made, so callers always get a
// path but may then share it.
std::string TestTempDir(std::string_view name) {
  auto dir = base::MakeTempDir(testutil::TestTmpRoot(), name);
  return dir.ok() ? *dir : testutil::TestTmpRoot();
}

namespace {

namespace sock = base::sock;

// A blocking accept, as the relay threads read and write blocking.
int acceptBlocking(int listenFd) {
#ifdef _WIN32
  SOCKET s = ::accept(sock::Handle(listenFd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::accept(listenFd, nullptr, nullptr);
#endif
}

// Loops because a stream socket may hand over fewer bytes than asked. False means the peer closed
// or an error came before n bytes arrived, and buf may then be partly filled.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    long k = sock::Recv(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The sending twin of readFull: a send may take only part of the data, so it goes on from where
// the last one stopped.
bool writeFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    long k = sock::Send(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Copies bytes both ways on one thread until either side closes or fails, or until 30 seconds pass
// with no traffic in either direction. It closes neither socket; that is left to the callers.
void relay(int a, int b) {
  std::vector<char> buf(64 * 1024);
  pollfd fds[2] = {sock::Watch(a, POLLIN), sock::Watch(b, POLLIN)};
  while (true) {
    if (sock::Poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      // Hang-up and error count as readable, so the Recv below returns zero or less and ends the
      // loop instead of Poll waking again and again.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        long n = sock::Recv(i == 0 ? a : b, buf.data(), buf.size());
        if (n <= 0) return;
        if (!writeFull(i == 0 ? b : a, buf.data(), static_cast<size_t>(n))) return;
      }
    }
  }
}

}  // namespace

// State shared by the acceptor thread, one thread per client and the owner. The user and password
// are set before the acceptor starts and only read afterwards, so they need no lock.
struct FakeSocks5::Impl {
  int listenFd = -1;
  std::thread acceptor;
  // Guards conns, openFds and targets while threads are running.
  std::mutex mu;
  std::vector<std::thread> conns;
  // Holds client and upstream sockets alike. They are shut down when a connection ends but closed
  // only in the destructor, so a number in this list can't be reused for some other socket
  // meanwhile.
  std::vector<int> openFds;
  std::vector<std::string> targets;
  std::string user, password;
  std::atomic<bool> stopping{false};

  // Plays the server's side of one SOCKS5 session: method choice, optional login, CONNECT request,
  // then relay. Any early return just drops the client, as the calling thread shuts c down
  // afterwards.
  void serve(FakeSocks5* self, int c) {
    unsigned char hdr[2];
    if (!readFull(c, hdr, 2) || hdr[0] != 5) return;
    std::vector<unsigned char> methods(hdr[1]);
    if (!methods.empty() && !readFull(c, methods.data(), methods.size())) return;
    // Method 0x00 is no authentication and 0x02 is user name and password. A fake with a user set
    // refuses clients that offer only 0x00, answering 0xFF.
    unsigned char want = user.empty() ? 0x00 : 0x02;
    bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
    unsigned char sel[2] = {5, static_cast<unsigned char>(offered ? want : 0xFF)};
    if (!writeFull(c, sel, 2) || !offered) return;
    if (want == 0x02) {
      // The login message is a version byte, a length and the user name, then a length and the
      // password.
      unsigned char v[2];
      if (!readFull(c, v, 2)) return;
      std::string u(v[1], '\0');
      if (!u.empty() && !readFull(c, u.data(), u.size())) return;
      unsigned char pl;
      if (!readFull(c, &pl, 1)) return;
      std::string p(pl, '\0');
      if (!p.empty() && !readFull(c, p.data(), p.size())) return;
      bool good = u == user && p == password;
      // Status 0 accepts the login; any other value tells the client it failed, so the reply goes
      // out before the return.
      unsigned char r[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
      writeFull(c, r, 2);
      if (!good) return;
    }
    // Version, command, a reserved byte and the address type. Only command 1, CONNECT, is served.
    unsigned char req[4];
    if (!readFull(c, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!readFull(c, ip, 4)) return;
      char t[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ip, t, sizeof t);
      host = t;
    } else if (req[3] == 3) {
      // A single length byte precedes the name, so it has at most 255 characters. The name is
      // resolved here and not by the client, and targets shows it unresolved.
      unsigned char len;
      if (!readFull(c, &len, 1)) return;
      host.assign(len, '\0');
      if (!readFull(c, host.data(), len)) return;
    } else if (req[3] == 4) {
      unsigned char ip[16];
      if (!readFull(c, ip, 16)) return;
      char t[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, ip, t, sizeof t);
      host = t;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!readFull(c, pb, 2)) return;
    // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
    int port = (pb[0] << 8) | pb[1];
    {
      std::lock_guard lk(mu);
      // Recorded before connecting, so a target that can't be reached is listed too.
      targets.push_back(host + ":" + std::to_string(port));
    }
    self->connections_++;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int up = -1;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
      // Tries the resolved addresses in order and keeps the first that connects; up is -1 again
      // after each failure.
      for (auto* ai = res; ai; ai = ai->ai_next) {
        up = sock::Socket(ai->ai_family, SOCK_STREAM, 0, false);
        if (up >= 0 && sock::Connect(up, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (up >= 0) sock::Close(up);
        up = -1;
      }
      ::freeaddrinfo(res);
    }
    unsigned char rep[10] = {5, static_cast<unsigned char>(up >= 0 ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    if (!writeFull(c, rep, sizeof rep) || up < 0) {
      if (up >= 0) sock::Close(up);
      return;
    }
    {
      std::lock_guard lk(mu);
      openFds.push_back(up);
    }
    relay(c, up);
    sock::Shutdown(up, SHUT_RDWR);
  }
};

FakeSocks5::FakeSocks5(std::string user, std::string password) : impl_(std::make_unique<Impl>()) {
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  int fd = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  sock::ReserveAddress(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is zero, so the system picks a free one. On failure no acceptor starts and
  // listenFd stays -1, which the destructor allows for.
  if (sock::Bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || sock::Listen(fd) != 0) {
    sock::Close(fd);
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(sock::Handle(fd), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  impl_->listenFd = fd;
  impl_->acceptor = std::thread([this] {
    while (!impl_->stopping.load()) {
      pollfd p = sock::Watch(impl_->listenFd, POLLIN);
      // The 100 ms limit lets the loop notice stopping soon, without needing a connection to wake
      // it.
      if (sock::Poll(&p, 1, 100) <= 0) continue;
      int c = acceptBlocking(impl_->listenFd);
      if (c < 0) continue;
      std::lock_guard lk(impl_->mu);
      impl_->openFds.push_back(c);
      impl_->conns.emplace_back([this, c] {
        impl_->serve(this, c);
        sock::Shutdown(c, SHUT_RDWR);
      });
    }
  });
}

// The order matters: with the acceptor joined no new clients can appear, shutting the sockets down
// wakes blocked relays, and only after all threads have ended are the descriptors closed.
FakeSocks5::~FakeSocks5() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(impl_->mu);
    for (int fd : impl_->openFds) sock::Shutdown(fd, SHUT_RDWR);
    // Taken out so the joins run without the lock, which serve may still need in order to finish.
    conns.swap(impl_->conns);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
  for (int fd : impl_->openFds) sock::Close(fd);
  if (impl_->listenFd >= 0) sock::Close(impl_->listenFd);
}

std::string FakeSocks5::URL(std::string_view scheme) const {
  std::string auth = impl_->user.empty() ? "" : impl_->user + ":" + impl_->password + "@";
  return std::string(scheme) + "://" + auth + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeSocks5::Targets() const {
  // Returns a copy made under the lock, as client threads may be appending.
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

// --- tinyproxy ----------------------------------------------------------------

TinyProxy::TinyProxy() {
#ifdef _WIN32
  error_ = "tinyproxy is a Linux program; the proxy tests run on Linux";
#else
  const char* bin = "/usr/bin/tinyproxy";
  if (::access(bin, X_OK) != 0) {
    error_ = "tinyproxy is not installed";
    return;
  }
  dir_ = TestTempDir("tinyproxy");
  int port = FreeLoopbackPort();
  std::string conf = dir_ + "/tinyproxy.conf";
  {
    // The inner scope closes and so flushes the file before the child reads it.
    std::ofstream f(conf);
    f << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 60\n"
      << "MaxClients 50\n"
      << "Allow 127.0.0.1\n"
      << "LogLevel Error\n"
      << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
      << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n";
  }
  // The -d flag keeps tinyproxy in the foreground, so this pid is the proxy itself and can be
  // signalled and waited for.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(bin, bin, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    error_ = "fork failed";
    return;
  }
  pid_ = pid;
  // Ready once it accepts connections.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Also catches a failed exec, which exits with 127. The child is reaped here, so pid_ is
    // cleared to keep the destructor from signalling a number that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "tinyproxy exited at start";
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ stays set, so the destructor still ends the child.
  error_ = "tinyproxy did not start listening";
#endif
}

TinyProxy::~TinyProxy() {
#ifndef _WIN32
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
#endif
}

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vellumar::fakes
