// The engine's memory under oversized JSON bodies: 32 clients at once each
// send an app create whose name is 30 MiB, with the length declared, with
// the length declared and "Expect: 100-continue", and chunked. The program
// runs as shipped (`vellumar web` on a fresh demo data folder); the figures
// are its peak resident size above its idle size while the bodies come, from
// /proc/<pid>/status. Each route decodes no more than its cap, so the peak
// should stay within some tens of MiB whatever the clients send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_http.h"
#include "smoke.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long statusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::char_traits<char>::length(key)));
  return -1;
}

void resetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The status of the reply to what is written on fd, or 0 when none came.
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

int get(int port, const std::string& target) {
  int fd = vellumar::bench::connectTo(port);
  if (fd < 0) return 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  int st = readStatus(fd);
  ::close(fd);
  return st;
}

enum class Shape { Declared, Expect, Chunked };

// One app create with a name of nameBytes; the body goes out in 64 KiB
// writes until it is done or the engine closes. The status it answers.
int oversizedCreate(int port, Shape shape, size_t nameBytes) {
  int fd = vellumar::bench::connectTo(port);
  if (fd < 0) return 0;
  const std::string pre = R"({"name":")", post = R"(","bundle_id":"a.b","sku":"s"})";
  const size_t total = pre.size() + nameBytes + post.size();
  std::string head = "POST /api/account/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (shape == Shape::Chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (shape == Shape::Expect) head += "Expect: 100-continue\r\n";
    head += "\r\n";
  }
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return 0;
  }
  if (shape == Shape::Expect) {
    int st = readStatus(fd);
    if (st != 100) {
      ::close(fd);
      return st;
    }
  }
  const std::string piece(64 * 1024, 'n');
  auto send = [&](const std::string& s) {
    std::string frame = s;
    if (shape == Shape::Chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", s.size());
      frame = size + s + "\r\n";
    }
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  };
  bool open = send(pre);
  for (size_t sent = 0; open && sent < nameBytes; sent += piece.size()) open = send(piece);
  if (open) open = send(post);
  if (open && shape == Shape::Chunked) (void)::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  int st = readStatus(fd);
  ::close(fd);
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : vellumar::bench::sized(32, 2);
  const size_t nameBytes = (argc > 2 ? std::atoll(argv[2]) : 30) << 20;
  char tmpl[] = "/tmp/body_caps_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = tmpl;
  const int port = freePort();

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("VELLUMAR_", 0) != 0) env.push_back(s);
  }
  env.push_back("VELLUMAR_HOME=" + home);
  env.push_back("HOME=" + home);
  env.push_back("VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(port));
  std::vector<std::string> args = {VELLUMAR_BIN, "web", "--addr", "127.0.0.1:" + std::to_string(port), "--no-open"};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  auto until = Clock::now() + std::chrono::seconds(60);
  while (get(port, "/api/health") != 200) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "the engine did not answer\n");
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A few ordinary requests first, so idle is the size of a warm engine.
  for (int i = 0; i < 20; ++i) (void)get(port, "/api/account/apps");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idleKiB = statusKiB(pid, "VmRSS:");
  std::printf("engine idle: %.1f MiB resident\n", idleKiB / 1024.0);
  std::printf("%d clients at once, each an app create with a %zu MiB name:\n", clients, nameBytes >> 20);

  const std::pair<Shape, const char*> shapes[] = {
      {Shape::Declared, "length declared"},
      {Shape::Expect, "length declared, Expect: 100-continue"},
      {Shape::Chunked, "chunked"},
  };
  int rc = 0;
  for (const auto& [shape, name] : shapes) {
    resetPeak(pid);
    std::vector<std::thread> ts;
    std::vector<int> statuses(static_cast<size_t>(clients));
    auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
      ts.emplace_back([&, i, shape = shape] { statuses[static_cast<size_t>(i)] = oversizedCreate(port, shape, nameBytes); });
    for (auto& t : ts) t.join();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::map<int, int> byStatus;
    for (int s : statuses) ++byStatus[s];
    const long peakKiB = statusKiB(pid, "VmHWM:");
    std::printf("  %-40s peak %.1f MiB above idle, %.0f ms; replies:", name, (peakKiB - idleKiB) / 1024.0, ms);
    for (auto [s, n] : byStatus) std::printf(" %d×%d", n, s);
    std::printf("\n");
    if (byStatus.count(200)) rc = 1;
  }
  std::printf("engine still answering: %s\n", get(port, "/api/health") == 200 ? "yes" : "NO");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::string rm = "rm -rf '" + home + "'";
  (void)std::system(rm.c_str());
  return rc;
}
