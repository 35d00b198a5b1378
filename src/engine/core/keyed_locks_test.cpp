// keyedLocks under concurrency: one holder per key, other keys free, waiters
// that leave on cancellation or deadline, and guards that outlive the locks.
#include "engine/core/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLocks, OneHolderPerKeyOthersFree) {
  keyedLocks locks;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        auto g = locks.acquire(base::Context::Background(), "app:1");
        ASSERT_TRUE(g.ok());
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
      ++done;
    });
  }
  // A different key is never kept waiting by the busy one.
  auto other = locks.acquire(base::Context::Background().WithTimeout(5s), "app:2");
  EXPECT_TRUE(other.ok());
  ts.clear();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most.load(), 1);
}

TEST(KeyedLocks, WaiterLeavesOnCancelAndDeadline) {
  keyedLocks locks;
  auto held = locks.acquire(base::Context::Background(), "k");
  ASSERT_TRUE(held.ok());

  auto late = locks.acquire(base::Context::Background().WithTimeout(20ms), "k");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));

  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] {
    while (locks.users("k") < 2) std::this_thread::yield();
    ctx.Cancel();
  });
  auto gone = locks.acquire(ctx, "k");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrCanceled));

  // Once released, the key is free again and nothing is left behind.
  { auto release = std::move(held).value(); }
  EXPECT_EQ(locks.busyKeys(), 0u);
  EXPECT_TRUE(locks.acquire(base::Context::Background().WithTimeout(1s), "k").ok());
}

TEST(KeyedLocks, GuardOutlivesLocks) {
  keyedLocks::Guard g;
  {
    keyedLocks locks;
    auto r = locks.acquire(base::Context::Background(), "k");
    ASSERT_TRUE(r.ok());
    g = std::move(r).value();
  }
  // Destroying g after its locks must not touch freed memory.
}

}  // namespace
}  // namespace vellumar::engine
