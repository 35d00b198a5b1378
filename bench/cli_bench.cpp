// The command-line program's costs: wall time of `vellumar version` with no
// engine listening, beside /bin/true as the floor of a process start; and the
// memory that a multipart upload of a large file takes in the engine client
// (it streams from disk, so the peak should not grow with the file).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/client.h"
#include "cli/fake_engine_testutil.h"
#include "cli/options.h"
#include "smoke.h"

// Times whole child processes, then measures the upload client's memory inside this process. main
// builds one environment with the program's own variables taken out and hands it to timeRuns for
// each command line, so the medians differ by the command and not by the caller's settings. The
// cached release run replaces the engine address in a copy of that environment with that of a fake
// engine. Upload memory comes from the peak resident size of this process, which can only rise, so
// the smaller file has to be uploaded before the larger one.
extern char** environ;

namespace {

using vellumar::cli::testing::freePort;

// Median and minimum wall time in milliseconds of n runs.
std::pair<double, double> timeRuns(std::vector<std::string> argv, const std::vector<std::string>& env, int n) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // env is const, while the spawn call takes pointers to writable characters. The copy supplies
  // them and must outlive the loop, as cenv points into its strings.
  std::vector<std::string> envCopy = env;
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams go to /dev/null, so the speed of a terminal is not part of the time.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    // The clock covers the spawn, the run and the wait for its end. The exit status is not looked
    // at, so a command that exits with 2 is timed like the others.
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
  // Needs n of at least 1, which main sees to. With 50 runs the median is entry 25, the upper of
  // the two middle ones; with 3 runs it is entry 1.
  return {ms[ms.size() / 2], ms.front()};
}

// On Linux the figure is in KiB and is the highest size so far, not the present one. Child
// processes are not counted.
long maxRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Uploads a sparse file of the given size to a loopback server that drops
// what it receives; prints the time taken and the growth of the peak RSS.
void uploadFigures(int64_t bytes) {
  std::string path = "/tmp/cli_bench_upload_" + std::to_string(::getpid()) + ".bin";
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Growing the empty file by ftruncate writes no data; reads of the hole return zeros.
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
    std::perror("create upload file");
    return;
  }
  ::close(fd);
  httplib::Server srv;
  int64_t received = 0;
  // The server shares this process, so a body it kept would count towards the client's peak.
  // Reading in chunks and adding up only their lengths avoids that.
  srv.Post("/api/files", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    reader([&](const httplib::MultipartFormData&) { return true; },
           [&](const char*, size_t n) {
             received += static_cast<int64_t>(n);
             return true;
           });
    res.set_content(R"({"data":{"ok":true}})", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  // Taken once the server is up, so its start is not counted. Growth shows as 0 when the upload
  // stays under an earlier peak.
  long before = maxRSSKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto c = vellumar::cli::newClient("http://127.0.0.1:" + std::to_string(port), "");
  auto r = c.doMultipartFiles("/api/files", "file", {path}, {{"kind", "ipa"}});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long after = maxRSSKiB();
  srv.stop();
  // After the join the server thread is gone, so received can be read without a lock.
  t.join();
  ::unlink(path.c_str());
  if (!r.ok()) {
    std::printf("upload failed: %s\n", r.error().message().c_str());
    return;
  }
  std::printf("multipart upload   %lld MiB in %.2f s (%.0f MiB/s), peak RSS growth %ld KiB, received %lld bytes\n",
              static_cast<long long>(bytes >> 20), secs, static_cast<double>(bytes >> 20) / secs, after - before,
              static_cast<long long>(received));
}

// A fully cached re-run of the default release beside `vellumar version`,
// both against the same loopback engine, in a folder whose checkpoint holds
// every default step as done.
void cachedReleaseFigures(std::vector<std::string> env, int n) {
  vellumar::cli::testing::FakeEngine engine;
  engine.reply("GET /api/vellumar/version", 200, R"({"data":{"version":"bench","mode":"demo"}})");
  engine.otherwise([](const httplib::Request&) { return vellumar::cli::testing::Reply{200, R"({"data":{}})"}; });
  char tmpl[] = "/tmp/cli_bench_release_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return;
  }
  std::string dir = tmpl;
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write(dir + "/vellumar.yaml", "bundle_id: com.example.bench\napp_id: A1\nversion: \"1.0\"\nipa: Bench.ipa\n");
  ::mkdir((dir + "/.vellumar").c_str(), 0755);
  std::string steps;
  for (const char* s : {"attach", "doctor", "metadata", "signing", "submit", "upload"}) {
    // Puts a comma before each step but the first, as JSON allows none after the last.
    if (!steps.empty()) steps += ",";
    steps += std::string("\"") + s + R"(":{"status":"done","detail":"ok","updated_at":"2026-01-01T00:00:00Z"})";
  }
  // The target repeats the bundle ID, app ID, version and ipa written to vellumar.yaml above, so
  // the two must be changed together.
  write(dir + "/.vellumar/release-state.json",
        R"({"started_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
        R"("target":"com.example.bench|A1|1.0||Bench.ipa|","app_id":"A1","steps":{)" + steps + "}}");
  char old[4096];
  // The children inherit the working directory, which is how they come to run in the prepared
  // folder. The old one is restored before the folder is removed.
  if (!::getcwd(old, sizeof old) || ::chdir(dir.c_str()) != 0) return;
  // main has already added an engine address. It is dropped first so that the list holds a single
  // entry; env is a copy, so main's own list stays as it was.
  std::erase_if(env, [](const std::string& e) { return e.rfind("VELLUMAR_ENGINE=", 0) == 0; });
  env.push_back("VELLUMAR_ENGINE=" + engine.url());
  auto [verMed, verMin] = timeRuns({VELLUMAR_BIN, "version"}, env, n);
  auto [relMed, relMin] = timeRuns({VELLUMAR_BIN, "--json", "--yes", "release"}, env, n);
  if (::chdir(old) != 0) std::perror("chdir");
  std::printf("version (engine)   median %.2f ms  min %.2f ms\n", verMed, verMin);
  std::printf("cached release     median %.2f ms  min %.2f ms  (%.2fx of version; goal <= 3x)\n", relMed, relMin,
              verMed > 0 ? relMed / verMed : 0.0);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and so becomes 1 run.
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : vellumar::bench::sized(50, 3);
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
  // The overview walks the whole command table, so a growing table shows
  // here first.
  auto [helpMed, helpMin] = timeRuns({VELLUMAR_BIN, "help"}, env, n);
  std::printf("vellumar help      median %.2f ms  min %.2f ms\n", helpMed, helpMin);
  auto [usageMed, usageMin] = timeRuns({VELLUMAR_BIN, "metadata", "validate", "/nonexistent"}, env, n);
  std::printf("metadata validate  median %.2f ms  min %.2f ms  (offline command, exit 2)\n", usageMed, usageMin);
  cachedReleaseFigures(env, n);
  uploadFigures(vellumar::bench::sized(int64_t{256}, int64_t{8}) << 20);
  // 2048 << 20 is 2,147,483,648, one more than a 32-bit int holds, hence the int64_t. Set beside
  // the smaller upload, its growth shows whether memory follows the file size.
  if (!vellumar::bench::smoke()) uploadFigures(int64_t{2048} << 20);
  return 0;
}
