// A process that is killed at any moment while it saves leaves a document
// that opens and holds a state that was committed. The parent re-runs this
// test binary as a child that mutates in a loop, kills it with SIGKILL at a
// random moment, and reopens the folder, many times over.
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/store_testutil.h"

extern char** environ;

namespace vellumar::store {
namespace {

constexpr const char* kDirVar = "VELLUMAR_STORE_CRASH_DIR";
constexpr int kReportFD = 3;

int64_t counterOf(const State& st) {
  auto it = st.Settings.Advanced.find("counter");
  return it == st.Settings.Advanced.end() ? 0 : static_cast<int64_t>(it->second.numberOr(0));
}

// The child: each committed mutation bumps the counter and reshapes a list
// whose size follows the counter, then reports the counter on fd 3.
TEST(StoreCrashChild, MutateLoop) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of StoreCrash.KilledWhileSaving";
  auto s = Open(dir);
  ASSERT_TRUE(s.ok()) << s.error().what();
  for (int i = 0; i < 1000000; ++i) {
    int64_t next = 0;
    // Declared as what it touches, as the engine's hot edits are.
    auto err = (*s)->Mutate(Scope::Of(&State::Settings).And(&State::Devices), [&](State& st) {
      next = counterOf(st) + 1;
      st.Settings.Advanced["counter"] = json::Value(next);
      st.Devices.resize(static_cast<size_t>(next % 97));
      for (size_t k = 0; k < st.Devices.size(); ++k) {
        st.Devices[k].ID = "device_" + std::to_string(k);
        st.Devices[k].Name = std::string(static_cast<size_t>(next % 300), 'x');
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.what();
    if (next % 5 == 0) { ASSERT_FALSE((*s)->SetPushSecret("push_channel_c", std::to_string(next))); }
    std::string line = std::to_string(next) + "\n";
    if (::write(kReportFD, line.data(), line.size()) < 0) return;
  }
}

// Reads whatever the child reported so far; returns false at end of stream.
bool drain(int fd, std::string& buf, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return true;
  char tmp[4096];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

int64_t lastReported(const std::string& buf) {
  auto end = buf.rfind('\n');
  if (end == std::string::npos) return -1;
  auto start = buf.rfind('\n', end - 1);
  start = (start == std::string::npos || end == 0) ? 0 : start + 1;
  return std::stoll(buf.substr(start, end - start));
}

TEST(StoreCrash, KilledWhileSavingLeavesACommittedState) {
  testing::TempDir dir;
  testing::WriteText(dir / "state.json", testing::kSmallDoc);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 20000);
  const std::string self = "/proc/self/exe";
  const std::string filter = "--gtest_filter=StoreCrashChild.MutateLoop";

  int64_t committed = 0;
  int64_t lastSecretSeen = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both ends above the report descriptor and closed on exec, so the
    // child keeps only the dup2 copy on fd 3.
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    int pipefd[2] = {::fcntl(raw[0], F_DUPFD_CLOEXEC, 10), ::fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
    ::close(raw[0]);
    ::close(raw[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], kReportFD);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::setenv(kDirVar, dir.path().c_str(), 1);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
    ::unsetenv(kDirVar);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    ASSERT_EQ(rc, 0);

    // Wait (with a deadline) until the child has committed at least once,
    // then let it run a random while and kill it mid-flight.
    std::string reports;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!drain(pipefd[0], reports, 100)) break;
    }
    ASSERT_NE(reports.find('\n'), std::string::npos) << "the child never committed";
    if (round == 0) {
      // While the child holds the folder, this process cannot open it.
      auto busy = Open(dir.path());
      ASSERT_FALSE(busy.ok());
      EXPECT_NE(busy.error().message().find("in use"), std::string::npos) << busy.error().what();
    }
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (drain(pipefd[0], reports, 1000)) {
    }
    ::close(pipefd[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    const int64_t reported = lastReported(reports);
    ASSERT_GE(reported, committed + 1);
    auto s = Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().what();
    // A save cut short left its temporary file; opening removes it.
    EXPECT_FALSE(testing::Exists(dir / "state.json.tmp"));
    State st = (*s)->Snapshot();
    const int64_t onDisk = counterOf(st);
    // The save in flight when the kill came may or may not have landed.
    EXPECT_TRUE(onDisk == reported || onDisk == reported + 1) << onDisk << " vs " << reported;
    // The document is one committed state, not a mix of two.
    EXPECT_EQ(st.Devices.size(), static_cast<size_t>(onDisk % 97));
    if (!st.Devices.empty()) { EXPECT_EQ(st.Devices.back().Name.size(), static_cast<size_t>(onDisk % 300)); }
    // The push secret is a value the child saved: a multiple of five not
    // above the counter, never older than the one seen before.
    const std::string secret = (*s)->PushSecret("push_channel_c");
    const int64_t secretValue = secret.empty() ? 0 : std::stoll(secret);
    EXPECT_EQ(secretValue % 5, 0) << secret;
    EXPECT_LE(secretValue, onDisk);
    EXPECT_GE(secretValue, lastSecretSeen);
    lastSecretSeen = secretValue;
    committed = onDisk;
  }
}

}  // namespace
}  // namespace vellumar::store
