// The Windows side of base with Windows' own calls: a replace that waits
// for another program's hold, the console's close, and what a started tool
// inherits. Kept out of the batched build: <windows.h> defines macros
// (far, near, ...) the other test files use as names.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/stop_wait.h"
#include "base/strings.h"
#include "base/win/wide.h"
#include "testutil/temp_dir.h"

namespace vellumar::base {
namespace {

using namespace std::chrono_literals;

std::string tempDir() { return testutil::NewTestDir("base-win"); }

// Another program holding the target open without letting others delete it
// (a virus scanner, a backup tool): the replace waits for it, up to its
// bound, and then says who is in the way.
TEST(FileTest, MoveReplaceWaitsForAHolderOfTheTarget) {
  std::string dir = tempDir();
  std::string target = JoinPath(dir, "state.json"), next = JoinPath(dir, "state.json.tmp");
  ASSERT_FALSE(WriteFile(target, "old", 0600));
  ASSERT_FALSE(WriteFile(next, "new", 0600));
  HANDLE held = CreateFileW(win::Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(MoveReplace(next, target, 300ms), EBUSY);
  EXPECT_TRUE(FileExists(next)) << "nothing moved";
  std::thread letGo([&] {
    std::this_thread::sleep_for(700ms);
    CloseHandle(held);
  });
  EXPECT_EQ(MoveReplace(next, target, 10s), 0);
  letGo.join();
  EXPECT_EQ(ReadFile(target).value_or("?"), "new");
  EXPECT_FALSE(FileExists(next));
  EXPECT_FALSE(RemoveAll(dir));
}
// A holder that lets others read, write and delete the file (as virus
// scanners open what they scan) still keeps Windows from putting another
// file under its name, and the refusal reads as access denied: it is a
// holder all the same, waited for and named as one, never taken for the
// folder's permissions.
TEST(FileTest, AHolderThatLetsOthersDeleteIsWaitedForAsAHolder) {
  std::string dir = tempDir();
  std::string target = JoinPath(dir, "state.json"), next = JoinPath(dir, "state.json.tmp");
  ASSERT_FALSE(WriteFile(target, "old", 0600));
  ASSERT_FALSE(WriteFile(next, "new", 0600));
  EXPECT_TRUE(WaitReplaceable(target, 0ms)) << "nobody holds it yet";
  HANDLE held = CreateFileW(win::Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WaitReplaceable(target, 200ms));
  EXPECT_EQ(MoveReplace(next, target, 300ms), EBUSY) << "a holder, not a matter of permission";
  EXPECT_EQ(ReadFile(target).value_or("?"), "old");
  std::thread letGo([&] {
    std::this_thread::sleep_for(500ms);
    CloseHandle(held);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitReplaceable(target, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "did not wait for the holder";
  letGo.join();
  EXPECT_EQ(MoveReplace(next, target, 10s), 0);
  EXPECT_EQ(ReadFile(target).value_or("?"), "new");
  EXPECT_FALSE(RemoveAll(dir));
}

// Windows keeps no mode bits but the read-only mark; the helpers that stand
// for stat(2) and chmod(2) report and set what there is.
TEST(FileTest, StatAndChmodSayWhatWindowsKeeps) {
  std::string dir = tempDir();
  std::string file = JoinPath(dir, "a.txt");
  ASSERT_FALSE(WriteFile(file, "abc", 0600));
  struct stat st{};
  ASSERT_EQ(StatPath(file, st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(StatPath(JoinPath(dir, "missing"), st), ENOENT);
  EXPECT_TRUE(CanRead(file));
  EXPECT_FALSE(CanRead(JoinPath(dir, "missing")));
  EXPECT_EQ(ChmodPath(file, 0400), 0);
  ASSERT_EQ(StatPath(file, st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0) << "read-only";
  EXPECT_EQ(ChmodPath(file, 0600), 0);
  ASSERT_EQ(StatPath(file, st), 0);
  EXPECT_NE(st.st_mode & 0200, 0);
  EXPECT_EQ(ChmodPath(JoinPath(dir, "missing"), 0600), ENOENT);
  EXPECT_EQ(MakeDir(JoinPath(dir, "sub"), 0700), 0);
  EXPECT_EQ(MakeDir(JoinPath(dir, "sub"), 0700), EEXIST);
  EXPECT_TRUE(IsDir(JoinPath(dir, "sub")));
  EXPECT_FALSE(RemoveAll(dir));
}

// A data folder the Windows way (%USERPROFILE%\.vellumar) goes on with back
// slashes; one written with forward slashes keeps them.
TEST(PathTest, JoinPathKeepsTheSeparatorThePathUses) {
  EXPECT_EQ(JoinPath("C:\\Users\\x\\.vellumar", "webview"), "C:\\Users\\x\\.vellumar\\webview");
  EXPECT_EQ(JoinPath("C:\\Users\\x\\.vellumar\\", "ui/assets/a.js"), "C:\\Users\\x\\.vellumar\\ui\\assets\\a.js");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("Z:/tmp/home", "files"), "Z:/tmp/home/files");
  EXPECT_EQ(JoinPath("Z:/tmp/home/", "/files"), "Z:/tmp/home/files");
}

// Windows itself (not wine) refuses a path of 260 characters or more
// (248 for a folder) without the long-path prefix, unless a policy that is
// off by default allows it: every wide file call gets the prefixed form of a
// long path, made absolute and normalised first (the prefix turns Windows'
// own normalisation off); a short path stays as it was written.
TEST(FileTest, LongPathsGetTheLongPathPrefix) {
  const std::string a(150, 'a'), b(150, 'b');
  const std::wstring wa(a.begin(), a.end()), wb(b.begin(), b.end());
  struct Case {
    std::string in;
    std::wstring want;
  } cases[] = {
      {"C:\\short\\state.json", L"C:\\short\\state.json"},
      {"C:/short/state.json", L"C:/short/state.json"},
      {"C:\\" + a + "\\" + b, L"\\\\?\\C:\\" + wa + L"\\" + wb},
      {"C:/" + a + "/./x/../" + b + "/", L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\"},
      {"\\\\server\\share\\" + a + "\\" + b, L"\\\\?\\UNC\\server\\share\\" + wa + L"\\" + wb},
      {"\\\\?\\C:\\" + a + "\\" + b, L"\\\\?\\C:\\" + wa + L"\\" + wb},
      {"C:\\" + std::string(236, 'c'), L"C:\\" + std::wstring(236, L'c')},
      {"C:\\" + std::string(237, 'c'), L"\\\\?\\C:\\" + std::wstring(237, L'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(win::FilePath(c.in), c.want) << c.in;
  // A relative path is made absolute against the working folder first.
  std::wstring rel = win::FilePath(a + "\\" + b);
  EXPECT_TRUE(rel.starts_with(L"\\\\?\\")) << win::Narrow(rel);
  EXPECT_TRUE(rel.ends_with(L"\\" + wa + L"\\" + wb)) << win::Narrow(rel);
}

// Closing the console window (or a logoff, a shutdown) ends the process once
// the control handler returns: the handler returns after the program has
// stopped, not before; Ctrl+C returns at once and the program carries on.
TEST(StopWaitTest, ConsoleCloseWaitsUntilTheProgramHasStopped) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    std::atomic<bool> stopped{false};
    auto program = std::make_unique<StopWait>();
    ASSERT_FALSE(program->Open());
    std::thread engine([&] {
      program->Wait();
      std::this_thread::sleep_for(300ms);  // the engine drains its requests
      stopped = true;
      program.reset();
    });
    EXPECT_EQ(win::ConsoleEventForTest(event), TRUE);
    EXPECT_TRUE(stopped) << "the handler returned before the program stopped (event " << event << ")";
    engine.join();
  }
}

TEST(StopWaitTest, ConsoleCloseWaitIsBoundedAndCtrlCDoesNotWait) {
  win::SetConsoleCloseWaitForTest(200);
  {
    StopWait program;
    ASSERT_FALSE(program.Open());
    // A program that never stops: the handler still returns, and the
    // program has been told.
    EXPECT_EQ(win::ConsoleEventForTest(CTRL_CLOSE_EVENT), TRUE);
    program.Wait();
  }
  win::SetConsoleCloseWaitForTest(60000);
  {
    StopWait program;
    ASSERT_FALSE(program.Open());
    EXPECT_EQ(win::ConsoleEventForTest(CTRL_C_EVENT), TRUE);
    program.Wait();
    EXPECT_EQ(win::ConsoleEventForTest(CTRL_BREAK_EVENT), TRUE);
  }
  win::SetConsoleCloseWaitForTest(kConsoleCloseWaitMillis);
}

// A tool started by RunProcess gets its standard streams and nothing else
// of the caller's: not an inheritable handle the caller holds for
// something of its own.
TEST(ProcessTest, ToolsInheritOnlyTheirStandardStreams) {
  std::string dir = tempDir();
  std::string probe = JoinPath(dir, "handle_probe.exe");
  ASSERT_TRUE(CopyFileW(win::Widen(VELLUMAR_TOOL_STUB).c_str(), win::Widen(probe).c_str(), FALSE));
  // Past the handles a new process has of its own.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 64; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE mine = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(mine, nullptr);
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(mine));

  // The probe sees an inherited handle (what every inheriting start hands on).
  std::wstring cmd = L"\"" + win::Widen(probe) + L"\" " + win::Widen(value);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  SECURITY_ATTRIBUTES pipeInherit{sizeof(pipeInherit), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &pipeInherit, 0));
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(wr);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  char buf[64] = {};
  DWORD n = 0;
  ::ReadFile(rd, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(rd);
  EXPECT_EQ(TrimSpaceCopy(std::string(buf, n)), "open") << "the probe cannot see inherited handles";

  auto out = RunProcess(Context::Background(), probe, {value});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(TrimSpaceCopy(*out), "closed");

  CloseHandle(mine);
  for (HANDLE h : filler) CloseHandle(h);
  EXPECT_FALSE(RemoveAll(dir));
}
}  // namespace
}  // namespace vellumar::base
#endif
