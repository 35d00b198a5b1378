// Loopback HTTP clients the engine benchmarks share: wrk's request rate
// for a URL, a reader so slow that the engine is left holding its reply,
// and nginx serving a folder as the reference.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

namespace vellumar::bench {

// What wrk (4 threads, or one a connection when fewer) printed for url, saying so when some replies were
// not 2xx. header, when set, is sent with every request; latency asks for
// the latency percentiles.
inline std::string wrkOutput(const std::string& url, int conns, int seconds, const char* header = nullptr,
                             bool latency = false) {
  std::string cmd = "wrk -t" + std::to_string(conns < 4 ? conns : 4) + " -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s ";
  if (latency) cmd += "--latency ";
  if (header) cmd += "-H '" + std::string(header) + "' ";
  cmd += "'" + url + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
    std::fprintf(stderr, "%s: %s replies were not 2xx\n", url.c_str(), m[1].str().c_str());
  return out;
}

// Requests per second that wrk (4 threads) reaches on url; 0 when it gives
// no figure. header, when set, is sent with every request.
inline double wrkRPS(const std::string& url, int conns, int seconds, const char* header = nullptr) {
  std::string out = wrkOutput(url, conns, seconds, header);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::atof(m[1].str().c_str());
  std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  return 0;
}

// A client that sends its request and then reads only the first byte of
// the reply: the engine is left writing the rest into a small receive
// window, as to a client on a very slow link. The open socket, or -1.
// A socket connected to 127.0.0.1:port, with the given receive buffer when
// rcvbuf is above 0; -1 when the connection fails.
inline int connectTo(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int slowReader(int port, const std::string& target) {
  int fd = connectTo(port, 4096);
  if (fd < 0) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char first = 0;
  // Blocks until the engine has built the reply and started to send it.
  if (::recv(fd, &first, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The body of a GET of target on a connection of its own; empty when none came.
inline std::string getBody(int port, const std::string& target) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (std::string_view left = req; !left.empty();) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t at = all.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : all.substr(at + 4);
}

// nginx on a free port serving dir; its pid, or -1.
inline pid_t startNginx(const std::string& dir, int& port) {
  port = 0;
  for (int p = 18480; p < 18580 && !port; p++) {
    int fd = connectTo(p);
    if (fd < 0) port = p;
    else ::close(fd);
  }
  std::ofstream conf(dir + "/nginx.conf");
  conf << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes auto;\npid " << dir
       << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
       << "  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
       << "  client_body_temp_path " << dir << "/t1; proxy_temp_path " << dir << "/t2; fastcgi_temp_path " << dir
       << "/t3; uwsgi_temp_path " << dir << "/t4; scgi_temp_path " << dir << "/t5;\n"
       << "  types { application/json json; }\n"
       << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; }\n}\n";
  conf.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200; i++) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", dir.c_str());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace vellumar::bench
