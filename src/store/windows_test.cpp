// The store on Windows with Windows' own calls: a save while another
// program holds the state file. Kept out of the batched build: <windows.h>
// defines macros the other test files use as names.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/win/wide.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

using testing::TempDir;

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
  std::atomic<bool> saved{false};
  base::Error got;
  std::thread saver([&] {
    got = s->Mutate([](State& st) {
      st.ActiveAccountID = "acct_while_held";
      return base::Error();
    });
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  State seen = s->Snapshot();
  EXPECT_FALSE(released) << "a reader waited for the held file";
  EXPECT_NE(seen.ActiveAccountID, "acct_while_held") << "a change not saved yet was seen";
  saver.join();
  holder.join();
  EXPECT_TRUE(released);
  ASSERT_FALSE(got) << got.what();
  EXPECT_EQ(s->Snapshot().ActiveAccountID, "acct_while_held");
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot().ActiveAccountID, "acct_while_held");
}
}  // namespace
}  // namespace vellumar::store
#endif
