// Start-up cost of the command-line program: wall time of `vellumar version`
// with no engine listening, beside /bin/true as the floor of a process start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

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

// Median and minimum wall time in milliseconds of n runs.
std::pair<double, double> timeRuns(std::vector<std::string> argv, const std::vector<std::string>& env, int n) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      std::perror("posix_spawn");
      return {-1, -1};
    }
    int st;
    ::waitpid(pid, &st, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  posix_spawn_file_actions_destroy(&fa);
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("VELLUMAR_", 0) == 0 || s.rfind("BRINDLECART_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("VELLUMAR_ENGINE=http://127.0.0.1:" + std::to_string(freePort()));
  auto [floorMed, floorMin] = timeRuns({"/bin/true"}, env, n);
  auto [cliMed, cliMin] = timeRuns({VELLUMAR_BIN, "version"}, env, n);
  std::printf("runs: %d\n", n);
  std::printf("/bin/true          median %.2f ms  min %.2f ms\n", floorMed, floorMin);
  std::printf("vellumar version   median %.2f ms  min %.2f ms  (goal < 20 ms)\n", cliMed, cliMin);
  std::printf("ratio to floor     %.1fx\n", floorMed > 0 ? cliMed / floorMed : 0.0);
  return 0;
}
