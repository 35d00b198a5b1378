// The Apple client cache: key hashing, first-stored-wins on concurrent
// misses, the per-kind bound, clearing.
#include "engine/core/client_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "apple/asc.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

// A call with no parts feeds nothing to the hash, so the first row is the SHA-256 of empty input.
// One empty part still adds "0:" and a zero byte, so the second row must differ from it.
TEST(HashCacheKey, Vectors) {
  // Digests computed independently (Python's hashlib) over the documented
  // byte layout: length, ":", bytes, one zero byte per part.
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{""}, "b9c23e0f27d61bcc9ccf4ce655edf39e8e4dbe949ce91feb5c7a3c68b0e818aa"},
      {{"asc", "k1"}, "a8d11f03f8e51e2f316038cd3251b8438fc59a2f1dda0e7b7d5ed435008fb295"},
      {{"ab", "c"}, "59e9c63c8098ab927970f08db1f956b89e9febaa6e9039ae603de0043543b2c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashCacheKey(c.parts), c.want) << c.parts.size();
  // Both lists join to "abc"; the length prefix keeps the border between parts in the digest
  // ("2:ab", "1:c" against "1:a", "2:bc").
  EXPECT_NE(hashCacheKey({"ab", "c"}), hashCacheKey({"a", "bc"}));
  EXPECT_NE(hashCacheKey({"a", ""}), hashCacheKey({"a"}));
}

// The returned builder holds the counter by reference, so the counter must outlive it. The count
// rises only when the cache really calls the builder, which is how the tests tell a miss from a
// hit.
appleClientCache::Builder<net::Client> countingBuilder(std::atomic<int>& builds) {
  return [&builds]() -> base::Result<std::shared_ptr<net::Client>> {
    builds++;
    return std::make_shared<net::Client>();
  };
}

TEST(AppleClientCache, TwoConcurrentMissesGetOneClient) {
  appleClientCache cache;
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  // Each build waits until both callers are building, so both miss.
  auto build = [&]() -> base::Result<std::shared_ptr<net::Client>> {
    std::unique_lock l(m);
    entered++;
    cv.notify_all();
    // Waiting releases m, which lets the second builder in. A cache that held its own lock while
    // building would keep that builder out; the time limit turns this into a failed check instead
    // of a hang.
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return entered == 2; }));
    return std::make_shared<net::Client>();
  };
  std::shared_ptr<net::Client> a, b;
  // Each thread writes only its own pointer, and both are read after the joins, so a and b need no
  // lock.
  std::thread t1([&] { a = *cache.getOrCreateHTTP("k", build); });
  std::thread t2([&] { b = *cache.getOrCreateHTTP("k", build); });
  t1.join();
  t2.join();
  EXPECT_EQ(entered, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b) << "the first stored client wins";
  EXPECT_EQ(cache.sizeHTTP(), 1u);
}

TEST(AppleClientCache, HitsBoundAndClear) {
  appleClientCache cache;
  std::atomic<int> builds{0};
  auto first = cache.getOrCreateHTTP("key-0", countingBuilder(builds));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*cache.getOrCreateHTTP("key-0", countingBuilder(builds)), *first);
  EXPECT_EQ(builds, 1);

  // key-0 is already stored, so fifteen more keys fill the map to exactly 16 without emptying it.
  for (int i = 1; i < 16; i++) ASSERT_TRUE(cache.getOrCreateHTTP("key-" + std::to_string(i), countingBuilder(builds)).ok());
  EXPECT_EQ(cache.sizeHTTP(), 16u);
  // The 17th key finds 16 entries: the map is emptied and keeps only it.
  ASSERT_TRUE(cache.getOrCreateHTTP("key-16", countingBuilder(builds)).ok());
  EXPECT_EQ(cache.sizeHTTP(), 1u);
  // Restarting the count separates the next two checks: key-16 must add nothing, key-0 must add
  // one.
  builds = 0;
  ASSERT_TRUE(cache.getOrCreateHTTP("key-16", countingBuilder(builds)).ok());
  EXPECT_EQ(builds, 0);
  ASSERT_TRUE(cache.getOrCreateHTTP("key-0", countingBuilder(builds)).ok());
  EXPECT_EQ(builds, 1) << "an emptied key is built again";

  cache.clear();
  EXPECT_EQ(cache.sizeHTTP(), 0u);
  builds = 0;
  // first still owns the old client, so the new one cannot reuse its address and comparing the
  // pointers proves a rebuild.
  auto again = cache.getOrCreateHTTP("key-0", countingBuilder(builds));
  EXPECT_EQ(builds, 1) << "clear forces a rebuild";
  // A client dropped from the cache stays usable by whoever holds it.
  EXPECT_NE(*again, *first);
  (*first)->CloseIdleConnections();
}

TEST(AppleClientCache, BuildErrorCachesNothing) {
  appleClientCache cache;
  int calls = 0;
  auto failing = [&]() -> base::Result<std::shared_ptr<net::Client>> {
    calls++;
    return base::Errorf("invalid proxy \"http://\"");
  };
  auto r = cache.getOrCreateHTTP("k", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid proxy \"http://\"");
  EXPECT_FALSE(cache.getOrCreateHTTP("k", failing).ok());
  EXPECT_EQ(calls, 2) << "the next call tries again";
  EXPECT_EQ(cache.sizeHTTP(), 0u);
}

// Both kinds use the same key text: a hit across kinds would leave httpBuilds at 0. One clear()
// must empty the ASC map too.
TEST(AppleClientCache, KindsAreSeparate) {
  appleClientCache cache;
  int ascBuilds = 0;
  auto buildASC = [&]() -> base::Result<std::shared_ptr<apple::ASC>> {
    ascBuilds++;
    return std::make_shared<apple::ASC>(apple::NewASC("K", "I", "pem"));
  };
  auto a = cache.getOrCreateASC("same", buildASC);
  ASSERT_TRUE(a.ok());
  std::atomic<int> httpBuilds{0};
  ASSERT_TRUE(cache.getOrCreateHTTP("same", countingBuilder(httpBuilds)).ok());
  EXPECT_EQ(httpBuilds, 1);
  EXPECT_EQ(*cache.getOrCreateASC("same", buildASC), *a);
  EXPECT_EQ(ascBuilds, 1);
  EXPECT_EQ(cache.sizeASC(), 1u);
  cache.clear();
  EXPECT_EQ(cache.sizeASC(), 0u);
  EXPECT_NE(*cache.getOrCreateASC("same", buildASC), *a);
  EXPECT_EQ(ascBuilds, 2);
}

}  // namespace
}  // namespace vellumar::engine
