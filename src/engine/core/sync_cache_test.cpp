// The remote-sync cache under concurrency: single flight with joiners,
// forced runs superseding unforced ones, generations against invalidation,
// detached workers and cancelled waiters; the freshness override; the app-ID
// and inspection caches. Also built into the ThreadSanitizer run.
#include "engine/core/sync_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "inspect/inspect.h"
#include "testutil/env.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // deadline of every wait on a condition

// The cache's clock, moved by hand.
class FakeClock {
 public:
  // The lock matters because reader threads and refresh workers can ask for the time while the
  // test thread advances it.
  base::Time now() const {
    std::lock_guard l(m_);
    return t_;
  }
  void advance(base::Duration d) {
    std::lock_guard l(m_);
    t_ = t_.Add(d);
  }
  // The function keeps a pointer to this clock, so the clock has to outlive the cache that calls
  // it. The tests declare the clock before the cache, which makes the cache go first at the end of
  // the scope.
  remoteSyncCache::Clock fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex m_;
  base::Time t_ = base::Time::Date(2026, 1, 1, 0, 0, 0);
};

// A refresh function that counts its runs and blocks until released.
class Gate {
 public:
  // Functions made from one Gate share its counter and its opening, while each carries its own
  // copy of the result. The context is ignored, so cancelling a run does not end it; only release
  // or the time limit does.
  remoteSyncCache::Refresh refresh(base::Error result = {}) {
    return [this, result](const base::Context& ctx) -> base::Error {
      std::unique_lock l(m_);
      // Counted before blocking, so waitCalls(1) returns while the run is still under way, which
      // is the moment the tests want to act in.
      calls_++;
      cv_.notify_all();
      // The wait gives up the lock, so several runs can be blocked here together. After 10 s
      // without a release the run returns its result anyway and the test cannot hang.
      cv_.wait_for(l, kWait, [&] { return open_; });
      return result;
    };
  }
  // The gate stays open for good: a run that starts after this call passes straight through.
  void release() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False means the time limit passed with fewer than n runs started. More than n also satisfies
  // it, so tests that need an exact number check calls() afterwards.
  bool waitCalls(int n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, kWait, [&] { return calls_ >= n; });
  }
  int calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool open_ = false;
};

// Waits for a condition on the cache with a deadline.
template <class F>
bool eventually(F f) {
  // A steady clock keeps the deadline unaffected by changes of the system time.
  auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::yield();
  }
  // One last look after the deadline, in case the condition became true while this thread was not
  // scheduled.
  return f();
}

// The counter is held by reference and has to outlive every run that uses it; the result is copied
// into the function.
remoteSyncCache::Refresh counting(std::atomic<int>& n, base::Error result = {}) {
  return [&n, result](const base::Context&) {
    n++;
    return result;
  };
}

const base::Duration kMinute = 60s;

TEST(RemoteSyncCache, MissThenHitThenStaleAndForced) {
  FakeClock clock;
  remoteSyncCache c(clock.fn());
  auto ctx = base::Context::Background();
  std::atomic<int> n{0};
  auto r = c.sync(ctx, "certs", kMinute, false, counting(n));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r) << "MISS";
  clock.advance(10s);
  r = c.sync(ctx, "certs", kMinute, false, counting(n));
  EXPECT_TRUE(*r) << "HIT within the window";
  EXPECT_EQ(n, 1);
  // The forced run happens at 10 s and restarts the window from there.
  r = c.sync(ctx, "certs", kMinute, true, counting(n));
  EXPECT_FALSE(*r) << "forced refreshes inside the window";
  EXPECT_EQ(n, 2);
  // The clock now reads 69 s. The forced run at 10 s is 59 s old and still fresh, while the first
  // run at 0 s would already be stale.
  clock.advance(59s);
  EXPECT_TRUE(*c.sync(ctx, "certs", kMinute, false, counting(n))) << "fresh from the forced run";
  // At 70 s the age is exactly 60 s. Fresh means strictly less than the window, so this read runs
  // the third refresh.
  clock.advance(1s);
  EXPECT_FALSE(*c.sync(ctx, "certs", kMinute, false, counting(n))) << "the window has passed";
  EXPECT_EQ(n, 3);
}

TEST(RemoteSyncCache, ErrorsAreSharedAndNotFresh) {
  remoteSyncCache c;
  std::atomic<int> n{0};
  auto err = base::Errorf("asc GET /v1/certificates: HTTP 500: boom");
  auto r = c.sync(base::Context::Background(), "certs", kMinute, false, counting(n, err));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), err.message());
  // This follows at once, well inside the minute, so a second run can only mean that the failure
  // left no freshness behind.
  EXPECT_FALSE(c.sync(base::Context::Background(), "certs", kMinute, false, counting(n, err)).ok());
  EXPECT_EQ(n, 2) << "a failed refresh does not mark the key fresh";
}

TEST(RemoteSyncCache, TenConcurrentStaleReadsRunOnce) {
  for (bool fail : {false, true}) {
    remoteSyncCache c;
    Gate gate;
    base::Error result = fail ? base::Errorf("portal: session expired (HTTP 401)") : base::Error();
    // Each reader writes only its own element, and the vector is read after the joins, so it needs
    // no lock.
    std::vector<base::Result<bool>> got(10, base::Result<bool>(false));
    std::vector<std::thread> readers;
    for (int i = 0; i < 10; i++)
      readers.emplace_back([&, i] { got[i] = c.sync(base::Context::Background(), "devices", kMinute, false, gate.refresh(result)); });
    ASSERT_TRUE(gate.waitCalls(1));
    // All ten, the one that started the run included, must be waiting before the gate opens. A
    // reader arriving later would get a hit after a success, or start a second run after a
    // failure, and the checks below would fail.
    ASSERT_TRUE(eventually([&] { return c.waitingOn("devices") == 10; }));
    gate.release();
    for (auto& t : readers) t.join();
    EXPECT_EQ(gate.calls(), 1);
    for (const auto& g : got) {
      EXPECT_EQ(g.ok(), !fail);
      if (g.ok()) {
        EXPECT_FALSE(*g);
      } else {
        EXPECT_EQ(g.error().message(), "portal: session expired (HTTP 401)");
      }
    }
  }
}

TEST(RemoteSyncCache, ForcedReadSupersedesUnforcedRunAndOnlyItMarksFresh) {
  FakeClock clock;
  remoteSyncCache c(clock.fn());
  Gate unforced, forced;
  std::thread a([&] { EXPECT_TRUE(c.sync(base::Context::Background(), "apps", kMinute, false, unforced.refresh()).ok()); });
  // The unforced run must be blocked in its refresh before the forced read starts, or there would
  // be nothing to supersede.
  ASSERT_TRUE(unforced.waitCalls(1));
  std::thread b([&] { EXPECT_TRUE(c.sync(base::Context::Background(), "apps", kMinute, true, forced.refresh()).ok()); });
  ASSERT_TRUE(forced.waitCalls(1)) << "a forced read never waits for an unforced run";
  // Another unforced read now joins the forced run.
  std::atomic<int> extra{0};
  std::thread j([&] { EXPECT_FALSE(*c.sync(base::Context::Background(), "apps", kMinute, false, counting(extra))); });
  // The two are b and j. Reader a still waits, but on the superseded flight, and only the key's
  // current flight is counted.
  ASSERT_TRUE(eventually([&] { return c.waitingOn("apps") == 2; }));
  forced.release();
  b.join();
  j.join();
  EXPECT_EQ(extra, 0);
  // The superseded run ends 50 s later; had it counted, the key would stay
  // fresh until 110 s.
  clock.advance(50s);
  unforced.release();
  a.join();
  // The join shows that the caller has its answer; waiting for the worker count to reach zero
  // makes sure the late run can no longer change the cache before the checks.
  ASSERT_TRUE(eventually([&] { return c.inFlight() == 0; }));
  // The forced run finished at 0 s, so at 50 s the key is still fresh and nothing runs.
  EXPECT_TRUE(*c.sync(base::Context::Background(), "apps", kMinute, false, counting(extra)));
  // Now 61 s after the forced run but only 11 s after the superseded one ended. A miss here proves
  // that the late run left no mark.
  clock.advance(11s);
  EXPECT_FALSE(*c.sync(base::Context::Background(), "apps", kMinute, false, counting(extra)));
  EXPECT_EQ(extra, 1);
}

TEST(RemoteSyncCache, InvalidationOrClearAllDuringARunLeavesTheKeyStale) {
  for (bool all : {false, true}) {
    remoteSyncCache c;
    Gate gate;
    c.setMeta("teams", "portal");
    std::thread t([&] { EXPECT_TRUE(c.sync(base::Context::Background(), "teams", kMinute, false, gate.refresh()).ok()); });
    ASSERT_TRUE(gate.waitCalls(1));
    // The gate is still closed, so the key is forgotten between the start and the end of its run.
    // The empty key in the list checks that it is skipped without harm.
    if (all) c.clearAll();
    else c.invalidate({"teams", ""});
    EXPECT_EQ(c.getMeta("teams"), "");
    gate.release();
    t.join();
    std::atomic<int> n{0};
    // The run has just succeeded, so without the invalidation this read would be a hit.
    EXPECT_FALSE(*c.sync(base::Context::Background(), "teams", kMinute, false, counting(n)));
    EXPECT_EQ(n, 1) << (all ? "clearAll" : "invalidate");
  }
}

TEST(RemoteSyncCache, CancelledWaiterGetsItsErrorAndTheRunStillCounts) {
  remoteSyncCache c;
  Gate gate;
  auto ctx = base::Context::Background().WithCancel();
  base::Result<bool> got(false);
  std::atomic<bool> workerCtxCancelled{false};
  std::thread t([&] {
    got = c.sync(ctx, "profiles", kMinute, false, [&](const base::Context& wctx) {
      auto err = gate.refresh()(wctx);
      // Read once the gate has opened, which the test does after cancelling the caller, so a
      // shared cancellation would show here.
      workerCtxCancelled = wctx.Done();
      return err;
    });
  });
  ASSERT_TRUE(gate.waitCalls(1));
  // Makes sure the cancellation reaches a caller that is already waiting, not one that has yet to
  // enter sync.
  ASSERT_TRUE(eventually([&] { return c.waitingOn("profiles") == 1; }));
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(c.inFlight(), 1u) << "the worker outlives its request";
  gate.release();
  // The worker uses the gate and the flag by reference, and both are destroyed before the cache.
  // It has to be finished before the test ends, as well as before the flag is read.
  ASSERT_TRUE(eventually([&] { return c.inFlight() == 0; }));
  EXPECT_FALSE(workerCtxCancelled) << "the worker does not share the caller's cancellation";
  std::atomic<int> n{0};
  EXPECT_TRUE(*c.sync(base::Context::Background(), "profiles", kMinute, false, counting(n))) << "HIT";
  EXPECT_EQ(n, 0);

  // An already ended context fails before anything runs.
  EXPECT_TRUE(base::Is(c.sync(ctx, "other", kMinute, false, counting(n)).error(), base::ErrCanceled));
  EXPECT_EQ(n, 0);
}

TEST(RemoteSyncCache, WaiterDeadlineAndWorkerDeadline) {
  remoteSyncCache c;
  Gate gate;
  std::optional<base::Duration> workerLeft;
  // The gate stays closed throughout the call, so only the caller's 20 ms limit can end the wait.
  auto r = c.sync(base::Context::Background().WithTimeout(20ms), "bundles", kMinute, false,
                  [&](const base::Context& wctx) {
                    workerLeft = wctx.Remaining();
                    return gate.refresh()(wctx);
                  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  gate.release();
  // The worker writes workerLeft, so it is read only after the worker has ended.
  ASSERT_TRUE(eventually([&] { return c.inFlight() == 0; }));
  ASSERT_TRUE(workerLeft.has_value());
  EXPECT_LE(*workerLeft, base::Duration(kSyncWorkerDeadline));
  // The remaining time must lie above 80 s and at most at 90 s; the 10 s allow for a slow start.
  // Inheriting the caller's 20 ms would fail this bound.
  EXPECT_GT(*workerLeft, base::Duration(kSyncWorkerDeadline - 10s));
}

TEST(RemoteSyncCache, ZeroFreshnessRefreshesEveryReadButSharesRuns) {
  remoteSyncCache c;
  std::atomic<int> n{0};
  // No age is less than zero, so each of the three reads in turn runs its own refresh.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(*c.sync(base::Context::Background(), "apps", base::Duration::zero(), false, counting(n)));
  EXPECT_EQ(n, 3);
  Gate gate;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] { EXPECT_TRUE(c.sync(base::Context::Background(), "apps", base::Duration::zero(), false, gate.refresh()).ok()); });
  ASSERT_TRUE(gate.waitCalls(1));
  // With zero freshness a reader that came after the run ended would start another, so all four
  // must have joined before the release.
  ASSERT_TRUE(eventually([&] { return c.waitingOn("apps") == 4; }));
  gate.release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(gate.calls(), 1);
}

TEST(RemoteSyncCache, DestructionEndsRunningWorkers) {
  auto c = std::make_unique<remoteSyncCache>();
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> started{false};
  std::thread t([&] {
    (void)c->sync(ctx, "apps", kMinute, false, [&](const base::Context& wctx) {
      started = true;
      wctx.Wait();  // until the cache goes away (or its 90 s deadline)
      return wctx.Err();
    });
  });
  ASSERT_TRUE(eventually([&] { return started.load() && c->waitingOn("apps") == 1; }));
  // The caller leaves first and its thread is joined, so nobody is inside sync when the cache is
  // destroyed; only the worker remains.
  ctx.Cancel();
  t.join();
  auto t0 = std::chrono::steady_clock::now();
  c.reset();
  // The worker would otherwise wait for its 90 s deadline, so ending within 5 s shows that
  // destruction cancelled it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RemoteSyncCache, AppIDsAndMeta) {
  FakeClock clock;
  remoteSyncCache c(clock.fn());
  // Only the first pair is usable. The others lack a bundle ID or an app ID and must not be found
  // later.
  c.setAppIDs({{" Com.Example.App ", "123"}, {"", "9"}, {"com.example.none", ""}}, 300s);
  EXPECT_EQ(c.getAppID("com.example.app").value_or(""), "123");
  EXPECT_EQ(c.getAppID("  COM.EXAMPLE.APP\t").value_or(""), "123");
  EXPECT_FALSE(c.getAppID("com.example.none"));
  // Blanks trim to the empty key, which would find "9" had the second pair been kept.
  EXPECT_FALSE(c.getAppID("  "));
  clock.advance(299s);
  EXPECT_TRUE(c.getAppID("com.example.app"));
  clock.advance(1s);
  EXPECT_FALSE(c.getAppID("com.example.app")) << "found only before its expiry";
  c.setAppIDs({{"a.b", "1"}}, base::Duration::zero());
  EXPECT_FALSE(c.getAppID("a.b"));

  c.setMeta("teams", "asc");
  EXPECT_EQ(c.getMeta("teams"), "asc");
  c.setMeta("teams", "");
  EXPECT_EQ(c.getMeta("teams"), "");
  c.setMeta("", "x");
  EXPECT_EQ(c.getMeta(""), "");
  c.setAppIDs({{"a.b", "1"}}, 300s);
  // The entry has its full 300 s left, so only clearAll can account for the miss.
  c.clearAll();
  EXPECT_FALSE(c.getAppID("a.b"));
}

// A listing stored after a mark tells a waiting look-up that a bundle ID
// missing from the cache is missing from the account; one forgotten since
// tells it nothing.
TEST(RemoteSyncCache, AppIDListingsSinceAMark) {
  remoteSyncCache c;
  uint64_t mark = c.appIDListings();
  EXPECT_FALSE(c.appIDsListedSince(mark));
  c.setAppIDs({}, 300s);
  EXPECT_TRUE(c.appIDsListedSince(mark)) << "an account without apps is a listing too";
  // A mark taken now already includes the empty listing, and nothing was stored after it.
  EXPECT_FALSE(c.appIDsListedSince(c.appIDListings()));
  // The listing is still newer than the old mark, but its contents are forgotten, so it no longer
  // proves that an ID is missing.
  c.clearAll();
  EXPECT_FALSE(c.appIDsListedSince(mark));
  c.setAppIDs({{"a.b", "1"}}, base::Duration::zero());
  EXPECT_FALSE(c.appIDsListedSince(mark)) << "nothing cached, nothing to read";
  c.setAppIDs({{"a.b", "1"}}, 300s);
  EXPECT_TRUE(c.appIDsListedSince(mark));
}

// A bare number counts as seconds and a negative value becomes zero, which turns throttling off.
// Text that cannot be read gives nullopt, which leaves the normal freshness in force.
TEST(CacheTTLOverride, Table) {
  struct Case {
    const char* text;
    std::optional<base::Duration> want;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"off", base::Duration::zero()},
      {"OFF", base::Duration::zero()},
      {"False", base::Duration::zero()},
      {"disabled", base::Duration::zero()},
      {"0", base::Duration::zero()},
      {"300", 300s},
      {" 300 ", 300s},
      {"-5", base::Duration::zero()},
      {"5m", 300s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"-1m", base::Duration::zero()},
      {"0s", base::Duration::zero()},
      {"5M", std::nullopt},  // units are case-sensitive
      {"soon", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCacheTTLText(c.text), c.want) << "\"" << c.text << "\"";

  testutil::EnvGuard env;
  // A blank first variable counts as unset, so the second one decides: 2m gives 120 s.
  env.Set("VELLUMAR_CACHE_TTL", " ");
  env.Set("BRINDLECART_CACHE_TTL", "2m");
  EXPECT_EQ(parseCacheTTLOverride(), base::Duration(120s));
  env.Set("VELLUMAR_CACHE_TTL", "garbage");
  // The second variable still holds 2m, so this also shows that an unreadable first value does not
  // fall back to it.
  EXPECT_EQ(parseCacheTTLOverride(), std::nullopt) << "an unreadable value is ignored";
}

TEST(InspectCache, The65thResultEmptiesIt) {
  inspectCache c;
  c.set("missing", nullptr);
  EXPECT_EQ(c.size(), 0u) << "a missing result is not stored";
  // Keys k0 to k63 fill the cache exactly to its limit without emptying it.
  for (int i = 0; i < 64; i++) {
    auto r = std::make_shared<inspect::Result>();
    r->Name = "f" + std::to_string(i);
    c.set("k" + std::to_string(i), r);
  }
  EXPECT_EQ(c.size(), 64u);
  ASSERT_TRUE(c.get("k0"));
  EXPECT_EQ(c.get("k0")->Name, "f0");
  // A new key at the limit empties the whole map first and is then stored, which leaves k64 alone.
  c.set("k64", std::make_shared<inspect::Result>());
  EXPECT_EQ(c.size(), 1u);
  EXPECT_FALSE(c.get("k0"));
  EXPECT_TRUE(c.get("k64"));
}

}  // namespace
}  // namespace vellumar::engine
