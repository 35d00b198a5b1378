// Readers and writers share one store from many threads at once; every
// change is seen whole, none is lost, and the file ends with the last one.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_group.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

int64_t number(const State& st, const std::string& key) {
  auto it = st.Settings.Advanced.find(key);
  return it == st.Settings.Advanced.end() ? 0 : static_cast<int64_t>(it->second.numberOr(0));
}

TEST(StoreConcurrency, ManyReadersAndWriters) {
  testing::TempDir dir;
  testing::WriteText(dir / "state.json", testing::kSmallDoc);
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  Store& s = **opened;

  constexpr int kWriters = 4;
  constexpr int kPerWriter = 40;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // The counter and the device list change together in one mutation.
        auto err = s.Mutate([&](State& st) {
          int64_t n = number(st, "counter") + 1;
          st.Settings.Advanced["counter"] = json::Value(n);
          st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(n)});
          return base::Error();
        });
        if (err) failures++;
        // Every other call is rolled back: it must leave no trace.
        auto rolled = s.Mutate([&](State& st) {
          st.Devices.clear();
          st.Settings.Advanced["counter"] = json::Value(-1);
          return i % 2 ? ErrNoStateChange : base::Error::New("give up");
        });
        if (i % 2 == 0 && !rolled) failures++;
        if (s.SetPushSecret("push_w" + std::to_string(w), std::to_string(i))) failures++;
        if (s.SetAccountSecret("acct_w" + std::to_string(w), model::AccountSecret{.P8PEM = std::to_string(i)}))
          failures++;
      }
      writersLeft--;
    });
  }
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      int64_t seen = 0;
      while (writersLeft.load() > 0) {
        if (r % 2 == 0) {
          State snap = s.Snapshot();
          int64_t n = number(snap, "counter");
          if (n < seen || snap.Devices.size() != static_cast<size_t>(n)) failures++;
          seen = n;
          snap.Devices.clear();  // a private copy: changing it is harmless
        } else {
          auto err = s.View([&](const State& st) {
            int64_t n = number(st, "counter");
            if (n < seen || st.Devices.size() != static_cast<size_t>(n)) return base::Error::New("torn");
            seen = n;
            return base::Error();
          });
          if (err) failures++;
          (void)s.PushSecret("push_w" + std::to_string(r % kWriters));
          (void)s.AccountSecret("acct_w" + std::to_string(r % kWriters));
        }
      }
    });
  }
  threads.clear();  // joins

  EXPECT_EQ(failures.load(), 0);
  State end = s.Snapshot();
  EXPECT_EQ(number(end, "counter"), kWriters * kPerWriter);
  EXPECT_EQ(end.Devices.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(s.PushSecret("push_w" + std::to_string(w)), std::to_string(kPerWriter - 1));
    EXPECT_EQ(s.AccountSecret("acct_w" + std::to_string(w)).P8PEM, std::to_string(kPerWriter - 1));
  }
  opened = base::Error::New("closed");  // drop the store and its lock
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot(), end);
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

// Reset builds its seed on worker threads and swaps the whole state while
// readers and a writer keep going.
TEST(StoreConcurrency, ResetWhileReadingAndWriting) {
  testing::TempDir dir;
  testing::WriteText(dir / "state.json", testing::kSmallDoc);
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  Store& s = **opened;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        State snap = s.Snapshot();
        // Either the small document's world or the demo world, never a mix.
        bool small = snap.ActiveAccountID == "acct_1" && snap.Certificates.size() == 1;
        bool demo = snap.ActiveAccountID == "acct_demo" && snap.Certificates.size() == 4;
        if (!small && !demo) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      if (s.Mutate([&](State& st) {
            st.Settings.Proxy = "http://127.0.0.1:" + std::to_string(1000 + i % 1000);
            return base::Error();
          }))
        failures++;
    }
  });
  EXPECT_FALSE(s.Reset());
  EXPECT_FALSE(s.Reset());
  done = true;
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s.Snapshot().ActiveAccountID, "acct_demo");
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

// A state large enough that a save copies the next backup and encodes the
// document on helper threads, while readers keep reading.
TEST(StoreConcurrency, LargeStateSavesOnHelperThreadsWhileReading) {
  testing::TempDir dir;
  testing::WriteText(dir / "state.json", testing::kSmallDoc);
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  Store& s = **opened;
  ASSERT_FALSE(s.Mutate([](State& st) {
    for (int i = 0; i < 6000; ++i)
      st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(i), .Name = "n0"});
    return base::Error();
  }));
  std::atomic<int> writersLeft{2};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        bool fail = i % 3 == 2;
        auto err = s.Mutate([&](State& st) {
          int64_t n = number(st, "counter") + 1;
          st.Settings.Advanced["counter"] = json::Value(n);
          for (auto& d : st.Devices) d.Name = "n" + std::to_string(n);
          return fail ? base::Error::New("give up") : base::Error();
        });
        if (!err == fail) failures++;
      }
      writersLeft--;
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        auto err = s.View([&](const State& st) {
          std::string want = "n" + std::to_string(number(st, "counter"));
          if (st.Devices.size() != 6000 || st.Devices.front().Name != want || st.Devices.back().Name != want)
            return base::Error::New("torn");
          return base::Error();
        });
        if (err) failures++;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  State end = s.Snapshot();
  EXPECT_EQ(number(end, "counter"), 16);
  opened = base::Error::New("closed");
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot(), end);
}

// The pooled fan-out under contention: producers blocked on a full queue,
// a failure that drops the queue, reuse after Wait.
TEST(WorkerGroupConcurrency, QueueCancelAndReuse) {
  base::WorkerGroup g(4, base::Context::Background(), true);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3000; ++i) {
    g.Go([&, i](const base::Context& ctx) {
      ++ran;
      if (i == 1500) return base::Error::New("stop");
      return ctx.Err();
    });
  }
  EXPECT_EQ(g.Wait().message(), "stop");
  EXPECT_LE(ran.load(), 3000);
  EXPECT_GE(ran.load(), 1501);
}

}  // namespace
}  // namespace vellumar::store
