// The store on Windows with Windows' own calls: a save while another
// program holds the state file, in this process or another one. Kept out
// of the batched build: <windows.h> defines macros the other test files
// use as names.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/win/wide.h"
#include "store/durable.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

using testing::TempDir;

// A save of the active account on a thread of its own, as a second writer
// makes it while the test goes on.
class SaveAside {
 public:
  SaveAside(Store& s, std::string account)
      : thread_([this, &s, account = std::move(account)] {
          err_ = s.Mutate([&](State& st) {
            st.ActiveAccountID = account;
            return base::Error();
          });
        }) {}
  base::Error join() {
    thread_.join();
    return err_;
  }

 private:
  base::Error err_;
  std::thread thread_;
};

// A virus scanner or a backup tool holds state.json open for 4 s, without
// letting others delete it: a save meanwhile waits for it and lands, and
// readers are not held up while it waits.
TEST(Mutate, SaveWhileAnotherProgramHoldsTheStateFileLands) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const std::string path = dir / "state.json";
  HANDLE held = CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    released = true;
    CloseHandle(held);
  });
  SaveAside saver(*s, "acct_while_held");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  State seen = s->Snapshot();
  EXPECT_FALSE(released) << "a reader waited for the held file";
  EXPECT_NE(seen.ActiveAccountID, "acct_while_held") << "a change not saved yet was seen";
  base::Error got = saver.join();
  holder.join();
  EXPECT_TRUE(released);
  ASSERT_FALSE(got) << got.what();
  EXPECT_EQ(s->Snapshot().ActiveAccountID, "acct_while_held");
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot().ActiveAccountID, "acct_while_held");
}

// Another process holding a file open: the tool stand-in as file_holder,
// started with its output on a pipe and ready once it said "held".
class Holder {
 public:
  Holder(const std::string& dir, const std::string& path, const char* sharing, int millis) {
    std::string exe = dir + "\\file_holder.exe";
    if (!CopyFileW(base::win::Widen(VELLUMAR_TOOL_STUB).c_str(), base::win::Widen(exe).c_str(), FALSE)) return;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE wr = nullptr;
    if (!CreatePipe(&out_, &wr, &inherit, 0)) return;
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = L"\"" + base::win::Widen(exe) + L"\" \"" + base::win::Widen(path) + L"\" " +
                       base::win::Widen(sharing) + L" " + std::to_wstring(millis);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    bool made = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi_);
    CloseHandle(wr);
    if (!made) return;
    char buf[16] = {};
    DWORD n = 0;
    ready_ = ReadFile(out_, buf, sizeof buf - 1, &n, nullptr) && std::string(buf, n).starts_with("held");
  }
  ~Holder() {
    if (pi_.hProcess) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, INFINITE);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    if (out_) CloseHandle(out_);
  }
  bool ready() const { return ready_; }
  // Until it has let go and ended: its exit code.
  DWORD join() {
    WaitForSingleObject(pi_.hProcess, INFINITE);
    DWORD code = 99;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
  HANDLE out_ = nullptr;
  bool ready_ = false;
};

// A virus scanner in another process holds state.json letting others read,
// write and delete it: Windows still refuses the replace (as access
// denied). The save waits for it outside the store's lock, so readers go on
// meanwhile, and lands once it lets go.
TEST(Mutate, SaveLandsOnceAnotherProcessThatLetsOthersDeleteLetsGo) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const std::string path = dir / "state.json";
  constexpr int kHoldMillis = 1500;
  Holder holder(dir.path(), path, "rwd", kHoldMillis);
  ASSERT_TRUE(holder.ready());
  // No second try of the replace under the lock: only the wait before it
  // can make the save land.
  detail::SetReplaceWaitsForTest({std::chrono::seconds(10), std::chrono::milliseconds(0)});
  auto started = std::chrono::steady_clock::now();
  SaveAside saver(*s, "acct_scanned");
  // Readers are not held up by the waiting save.
  State seen = s->Snapshot();
  EXPECT_NE(seen.ActiveAccountID, "acct_scanned");
  base::Error got = saver.join();
  detail::SetReplaceWaitsForTest({});
  EXPECT_EQ(holder.join(), 0u);
  ASSERT_FALSE(got) << got.what();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kHoldMillis - 300))
      << "landed while the file was held";
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot().ActiveAccountID, "acct_scanned");
}

// A holder that does not let go: the save fails, says that another program
// keeps the state file open (naming it where Windows does) rather than
// blaming the folder's permissions, and nothing stored is lost.
TEST(Mutate, SaveBesideAHolderThatStaysNamesTheHolder) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Mutate([](State& st) {
    st.ActiveAccountID = "acct_before";
    return base::Error();
  }));
  const std::string path = dir / "state.json";
  const std::string before = testing::ReadText(path);
  detail::SetReplaceWaitsForTest({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  {
    Holder holder(dir.path(), path, "rwd", 120000);
    ASSERT_TRUE(holder.ready());
    base::Error got = s->Mutate([](State& st) {
      st.ActiveAccountID = "acct_lost";
      return base::Error();
    });
    ASSERT_TRUE(got);
    EXPECT_NE(got.message().find("kept the state file in the data folder"), std::string::npos) << got.message();
    EXPECT_EQ(got.message().find("writable"), std::string::npos) << got.message();
    EXPECT_EQ(s->Snapshot().ActiveAccountID, "acct_before");
  }
  detail::SetReplaceWaitsForTest({});
  EXPECT_EQ(testing::ReadText(path), before);
  EXPECT_FALSE(testing::Exists(path + ".tmp")) << "the temporary file stays behind";
  ASSERT_FALSE(s->Mutate([](State& st) {
    st.ActiveAccountID = "acct_after";
    return base::Error();
  })) << "the next save, once the holder is gone";
}
}  // namespace
}  // namespace vellumar::store
#endif
