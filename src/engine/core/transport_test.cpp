// The engine's own port with every connection slot held the ways that used
// to lock the console and the command line out: clients downloading a
// stored file at 64 KB/s, and clients that send a request body fast and
// then a byte now and then. Each attack keeps taking the slots that free
// up; a normal request is answered within 2 s all along.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "engine/engine_testutil.h"
#include "testutil/lockout.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::TestStore;

constexpr int kCap = 256;  // the engine's connection cap

TEST(EnginePort, FullOfSlowClientsItStillAnswersANormalRequest) {
  TestStore st;
  std::string path = base::JoinPath(st->FilesDir(), "file_big0001_big.ipa");
  testing::writeFile(path, std::string(32 << 20, 'i'));
  ASSERT_FALSE(st->Mutate([&](store::State& s) {
    model::FileRecord f;
    f.ID = "file_big0001";
    f.Name = "big.ipa";
    f.Kind = "ipa";
    f.Size = 32 << 20;
    f.Path = path;
    s.Files.push_back(f);
    return base::Error();
  }));
  Harness h({.socket = true, .store = st.get()});
  h.start();
  const std::string host = "Host: " + h.hostport() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    bool reads;
  } cases[] = {
      {"downloads read at 64 KB/s", "GET /api/files/file_big0001/download HTTP/1.1\r\n" + host + "\r\n", true},
      {"300 KB of a body, then a byte every 0.5 s",
       "POST /api/account/devices/batch HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{\"devices\":[" +
           std::string(300 << 10, ' '),
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::unique_ptr<net::testing::RawConn>> attackers;  // guarded by mu
    net::testing::SlowReaders readers({}, 6400, 100ms);
    auto attack = [&] {
      auto c = std::make_unique<net::testing::RawConn>(h.port(), 4096);
      ASSERT_TRUE(c->connected());
      (void)base::sock::Send(c->fd(), tc.request.data(), tc.request.size());
      if (tc.reads) readers.add(c->fd());
      std::lock_guard lock(mu);
      attackers.push_back(std::move(c));
    };
    for (int i = 0; i < kCap + 4; i++) attack();
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
      while (!tc.reads && !stop) {
        {
          std::lock_guard lock(mu);
          for (auto& c : attackers) (void)base::sock::Send(c->fd(), " ", 1, true);
        }
        for (int i = 0; i < 5 && !stop; i++) std::this_thread::sleep_for(100ms);  // the clients' pace
      }
    });
    // The attack has run for long enough to count as one.
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 3; round++) {
      auto t0 = std::chrono::steady_clock::now();
      auto rep = net::testing::Fetch(h.port(), "GET", "/api/health");
      EXPECT_EQ(rep.status, 200) << round;
      // Under the 10 s grace a held slot would cost: a lock-out shows as a
      // 503 or as that wait, while a loaded machine running the sanitized suite
      // in parallel can take several seconds for the answer itself (5.2 s seen
      // at a load of 33 on 8 cores).
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << round;
      attack();
      attack();
    }
    stop = true;
    dribble.join();
  }
}

// The lock-outs a hostile client uses, each holding every slot of the
// engine's port from one peer address and taking again at once each slot it
// loses (endless heads and uploads just above the minimum rate, silent
// connections): a request from another peer address is answered all along,
// within 2 s on an idle machine.
TEST(EnginePort, LockOutsByOnePeerLeaveAnotherPeerAnswered) {
  SKIP_WITHOUT_POSIX_SHELL();  // curl is the other peer
  Harness h({.socket = true});
  h.start();
  const std::string health = "http://" + h.hostport() + "/api/health";
  for (auto how : {testutil::Hold::HeadTrickle, testutil::Hold::UploadTrickle, testutil::Hold::Silent}) {
    SCOPED_TRACE(testutil::HoldName(how));
    testutil::LockOut attack(h.port(), how, kCap + 44, "/api/files");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (attack.open() < kCap && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_GE(attack.open(), kCap);
    // The attack has run for long enough to count as one.
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 3; round++) {
      auto probe = testutil::ProbeFrom("127.0.0.2", health);
      EXPECT_EQ(probe.status, "200") << round << ": " << probe.out;
      // A locked-out probe gets no answer within curl's 10 s; an answered
      // one can still take seconds on a loaded machine running the
      // sanitized suite beside the wine tests.
      EXPECT_LT(probe.took, 5s) << round;
    }
  }
}

}  // namespace
}  // namespace vellumar::engine
