// The state store at a large account's size: states of about 1, 10 and
// 100 MB of realistic records (2, 20 and 200 apps with 40 localizations in
// their current version), each size in a process of its own.
//
// Per size: the open; the first one-field edit after it (a localization's
// "what's new"); 100 further edits, each of another localization, beside a
// bare write + fsync + rename of a file of the same size after each (the
// floor any durable save pays; medians over the rounds); the part of an
// edit spent before its bytes go to the disk (callback, finding what
// changed, encoding it: readers wait only for this part); and the resident
// memory after the open and after the 100 edits.
//
// Goals: an edit at most 1.3x the bare write at every size, the part
// before the disk flat in the state's size, the first edit at most 1.5x a
// steady one, memory after 100 edits at most 1.3x that after the open.
//
//   store_bench [apps [rounds]]   one size only, e.g. under a profiler
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bare_write.h"
#include "base/file.h"
#include "json/record.h"
#include "peak_memory.h"
#include "realistic_state.h"
#include "store/durable.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

double mib(size_t b) { return static_cast<double>(b) / (1 << 20); }

// The document as the store wrote it, mapped rather than read into the
// heap: the bare writes' copy must not show in the store's memory.
struct Mapped {
  void* at = MAP_FAILED;
  size_t size = 0;
  explicit Mapped(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat sb{};
    if (fd >= 0 && ::fstat(fd, &sb) == 0 && sb.st_size > 0) {
      size = static_cast<size_t>(sb.st_size);
      at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  ~Mapped() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
  std::string_view bytes() const {
    return at == MAP_FAILED ? std::string_view() : std::string_view(static_cast<const char*>(at), size);
  }
};

double plainWrite(const std::string& dir, std::string_view data) {
  auto t0 = Clock::now();
  (void)bench::bareWrite(dir, data);
  return msSince(t0);
}

// When the save of the edit being timed opens its file: what came before
// is the edit's work in memory.
std::atomic<int64_t> gOpenedAt{0};
base::Error noteOpen(std::string_view step) {
  if (step == "open") gOpenedAt = Clock::now().time_since_epoch().count();
  return {};
}

struct Edit {
  double totalMs, beforeDiskMs;
};

// One localization's "what's new", declared as a change of its app (as the
// engine's edit routes do), or with scoped false as a change of anything.
Edit edit(store::Store& s, const std::vector<std::string>& appIDs, int round, bool scoped = true) {
  const size_t at = static_cast<size_t>(round * 7) % appIDs.size();
  auto change = [&](store::State& st) {
    auto& app = st.Apps[at];
    auto& loc = app.Versions[0].Localizations[static_cast<size_t>(round * 3) % app.Versions[0].Localizations.size()];
    loc.WhatsNew = "Round " + std::to_string(round) + ": bug fixes and performance improvements.";
    return base::Error();
  };
  auto t0 = Clock::now();
  gOpenedAt = 0;
  base::Error err = scoped ? s.Mutate(store::Scope::App(appIDs[at]), change) : s.Mutate(change);
  double total = msSince(t0);
  if (err) std::fprintf(stderr, "edit: %s\n", err.message().c_str());
  double before = gOpenedAt ? std::chrono::duration<double, std::milli>(
                                  Clock::time_point(Clock::duration(gOpenedAt.load())) - t0)
                                  .count()
                            : 0;
  return {total, before};
}

std::string sizeDir(const std::string& root, int apps) { return root + "/apps" + std::to_string(apps); }

int writeState(const std::string& root, int apps) {
  const std::string dir = sizeDir(root, apps);
  (void)base::MkdirAll(dir, 0700);
  store::State st = bench::realisticState(apps);
  std::ofstream(dir + "/state.json", std::ios::binary | std::ios::trunc) << json::Marshal(st).value();
  // Nothing of the writing is left for the measured saves' syncs to flush.
  ::sync();
  return 0;
}

// The first bare write of the state's size after a store opened it, in a
// process of its own: the disk's own cost of a first large write there.
double firstBare(const std::string& root, int apps) {
  const std::string dir = sizeDir(root, apps);
  auto opened = store::Open(dir);
  if (!opened.ok()) return 0;
  Mapped doc(dir + "/state.json");
  std::string copy(doc.bytes());
  return plainWrite(dir, copy);
}

int runSize(const std::string& root, int apps, int rounds, double bareFirst) {
  const std::string dir = sizeDir(root, apps);
  const size_t base = bench::residentBytes();
  auto t0 = Clock::now();
  auto opened = store::Open(dir);
  const double openMs = msSince(t0);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  store::Store& s = **opened;
  const size_t loaded = bench::residentBytes();
  std::vector<std::string> appIDs;
  (void)s.View([&](const store::State& st) {
    for (const auto& a : st.Apps) appIDs.push_back(a.ID);
    return base::Error();
  });
  store::detail::SetFaultHookForTest(&noteOpen);
  const Edit first = edit(s, appIDs, 0);
  // A copy: the file itself is replaced by every edit.
  {
    std::ofstream(dir + "/copy.json", std::ios::binary | std::ios::trunc) << std::ifstream(dir + "/state.json", std::ios::binary).rdbuf();
  }
  auto doc = std::make_unique<Mapped>(dir + "/copy.json");
  const std::string_view bytes = doc->bytes();
  const size_t docBytes = bytes.size();
  std::vector<double> totals, befores, plains;
  for (int i = 1; i <= rounds; i++) {
    Edit e = edit(s, appIDs, i);
    totals.push_back(e.totalMs);
    befores.push_back(e.beforeDiskMs);
    plains.push_back(plainWrite(dir, bytes));
  }
  // The same edits undeclared: the part before the disk when finding the
  // change hashes the whole state.
  std::vector<double> wholeBefores;
  for (int i = 1; i <= std::min(rounds, 20); i++) wholeBefores.push_back(edit(s, appIDs, rounds + i, false).beforeDiskMs);
  store::detail::SetFaultHookForTest(nullptr);
  doc.reset();
  const size_t after = bench::residentBytes();
  const double med = quantile(totals, 0.5), plain = quantile(plains, 0.5);
  std::printf("%5d %9.1f %8.0f %8.1f %8.1f %8.2f %8.2f %8.1f %6.2fx %9.1f %8.1f %7.1f %6.2fx %6.2fx %8.0f %8.0f %6.2fx %5.1f\n",
              apps, mib(docBytes), openMs, med, quantile(totals, 0.9), quantile(befores, 0.5),
              quantile(wholeBefores, 0.5), plain,
              plain > 0 ? med / plain : 0.0, first.totalMs, first.beforeDiskMs, bareFirst,
              med > 0 ? first.totalMs / med : 0.0, bareFirst > 0 ? first.totalMs / bareFirst : 0.0, mib(loaded - base),
              mib(after - base), loaded > base ? double(after - base) / double(loaded - base) : 0,
              bench::loadAverage());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = bench::smoke() ? std::vector<int>{2} : std::vector<int>{2, 20, 200};
  int rounds = bench::sized(100, 5);
  if (argc > 1) sizes = {std::atoi(argv[1])};
  if (argc > 2) rounds = std::atoi(argv[2]);
  if (sizes[0] <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: store_bench [apps [rounds]]\n");
    return 2;
  }
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string root = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/store-bench-XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("one-field edits declared as a change of their app; ms are medians unless marked p90; \"mem\": the\n"
              "part before the disk (readers wait only for it); \"mem all\": the same for 20 undeclared edits; the first\n"
              "edit after the open beside the first bare write after an open (a process of its own); memory\n"
              "above the process before the open; the machine's load average as the row ends\n");
  std::printf("%5s %9s %8s %8s %8s %8s %8s %8s %7s %9s %8s %7s %7s %7s %8s %8s %7s %5s\n", "apps", "state MB",
              "open ms", "edit ms", "p90 ms", "mem ms", "mem all", "bare ms", "ratio", "first ms", "1st mem", "1st bare", "1st/ed",
              "1st/bare", "RSS MiB", "+edits", "ratio", "load");
  int rc = 0;
  // Each step in a fresh process, so that what one size (or writing its
  // state) left in the allocator does not hide in the next one's figures.
  auto inChild = [&](auto&& fn) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  };
  for (int apps : sizes) {
    inChild([&] { return writeState(root, apps); });
    // The bare write's figure comes back through a pipe.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    inChild([&] {
      double ms = firstBare(root, apps);
      return ::write(fds[1], &ms, sizeof ms) == sizeof ms ? 0 : 1;
    });
    double bare = 0;
    if (::read(fds[0], &bare, sizeof bare) != sizeof bare) bare = 0;
    ::close(fds[0]);
    ::close(fds[1]);
    inChild([&] { return runSize(root, apps, rounds, bare); });
  }
  (void)base::RemoveAll(root);
  return rc;
}
