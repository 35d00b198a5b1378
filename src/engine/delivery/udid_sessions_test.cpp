/*
 * Drives the UDID session routes through a demo-mode harness and checks both the replies and the
 * stored state behind them. The fixture pins the LAN host so that install links are predictable,
 * and it moves session times into the past instead of waiting for them to expire. Tests read the
 * store directly wherever a reply and the saved record may differ, as with a session that reads
 * expired while still stored as waiting.
 */
#include "engine/engine_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;

class UDIDSessions : public ::testing::Test {
 protected:
  UDIDSessions() : env({{"VELLUMAR_LAN_HOST", "192.168.1.20"}, {"VELLUMAR_INSTALL_PORT", nullptr}}),
                   h({.store = ts.get(), .demo = true}) {}
  Reply create(const std::string& body = "") { return h.send("POST", "/api/local/udid-sessions", body); }
  // Rewrites both times so the session lasts ten minutes from a creation in the past: an age of 11
  // puts the expiry one minute ago, while an age under 10 leaves it open.
  void age(const std::string& id, int minutes) {
    auto err = ts->Mutate([&](store::State& st) {
      for (auto& s : st.UDIDSessions)
        if (s.ID == id) {
          s.CreatedAt = base::Time::Now().Add(-std::chrono::minutes(minutes));
          s.ExpiresAt = s.CreatedAt.Add(std::chrono::minutes(10));
        }
      return base::Error();
    });
    ASSERT_FALSE(err);
  }
  // Members are built in this order, so the environment is set and the store exists before the
  // harness that uses them; teardown runs in reverse.
  EnvGuard env;
  TestStore ts;
  Harness h;
};

TEST_F(UDIDSessions, CreateReuseReplaceAndTheInstallAddress) {
  auto first = create();
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = first.data()["session"]["id"].stringOr("");
  EXPECT_EQ(id.substr(0, 5), "udid_");
  EXPECT_EQ(first.data()["session"]["code"].stringOr("").size(), 6u);
  EXPECT_EQ(first.data()["install_url"].stringOr(""), "http://192.168.1.20:9891/udid/" + id);
  auto reused = create(R"({"reuse":true})");
  EXPECT_EQ(reused.data()["session"]["id"].stringOr(""), id);
  EXPECT_EQ(reused.data()["reused"].asBool() && *reused.data()["reused"].asBool(), true);
  // Both flags are sent to show that replace wins: the id is new, and the first session is gone,
  // leaving one.
  auto replaced = create(R"({"reuse":true,"replace":true})");
  EXPECT_NE(replaced.data()["session"]["id"].stringOr(""), id);
  EXPECT_EQ(ts.snapshot().UDIDSessions.size(), 1u);
  EXPECT_EQ(create("[1]").status, 400);
}

TEST_F(UDIDSessions, TwoHundredAtMost) {
  auto err = ts->Mutate([&](store::State& st) {
    // Appended in order, so udid_199 sits at the tail. The create call drops it and puts the new
    // session in front, which leaves udid_198 last.
    for (int i = 0; i < 200; i++) {
      model::UDIDSession s;
      s.ID = "udid_" + std::to_string(i);
      s.State = "COMPLETED";
      st.UDIDSessions.push_back(s);
    }
    return base::Error();
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(create().status, 200);
  auto st = ts.snapshot();
  EXPECT_EQ(st.UDIDSessions.size(), 200u);
  EXPECT_EQ(st.UDIDSessions.back().ID, "udid_198");
}

TEST_F(UDIDSessions, ExpiryCompletionCancelAndClear) {
  std::string a = create().data()["session"]["id"].stringOr("");
  // Created second, so b is at index 0 and a at index 1 in the list and the snapshots.
  std::string b = create().data()["session"]["id"].stringOr("");
  age(a, 11);
  auto got = h.get("/api/local/udid-sessions/" + a);
  EXPECT_EQ(got.status, 410);
  EXPECT_EQ(got.message(), "udid session expired");
  EXPECT_EQ(got.json()["code"].stringOr(""), "SESSION_EXPIRED");
  auto list = h.get("/api/local/udid-sessions").data();
  EXPECT_EQ((*list.asArray())[1]["state"].stringOr(""), "EXPIRED");
  // Neither the read nor the list saves the expiry; the late completion further down does.
  EXPECT_EQ(ts.snapshot().UDIDSessions[1].State, "WAITING") << "stored state unchanged";

  EXPECT_EQ(h.send("POST", "/api/local/udid-sessions/" + b + "/complete", R"({"udid":"123"})").message(), "invalid UDID");
  auto done = h.send("POST", "/api/local/udid-sessions/" + b + "/complete", R"({"udid":"00008030001a2b3c4d5e6f70"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.data()["session"]["udid"].stringOr(""), "00008030-001A2B3C4D5E6F70");
  // No name was sent, so the session leaves the field out, while the device gets the fallback
  // name.
  EXPECT_EQ(done.data()["session"].find("device_name"), nullptr);
  EXPECT_EQ(done.data()["device"]["name"].stringOr("").substr(0, 5), "UDID ");
  auto twice = h.send("POST", "/api/local/udid-sessions/" + b + "/complete", R"({"udid":"00008030001a2b3c4d5e6f70"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(h.call("POST", "/api/local/udid-sessions/" + b + "/cancel").status, 409);
  auto late = h.send("POST", "/api/local/udid-sessions/" + a + "/complete", R"({"udid":"00008030001a2b3c4d5e6f70"})");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(ts.snapshot().UDIDSessions[1].State, "EXPIRED");

  EXPECT_EQ(h.call("DELETE", "/api/local/udid-sessions?scope=old").message(), "invalid scope");
  // The default scope removes only a, now expired; b is completed and remains.
  auto cleared = h.call("DELETE", "/api/local/udid-sessions");
  EXPECT_EQ(cleared.data()["deleted"].asInt64(), 1);
  EXPECT_EQ(cleared.data()["remaining"].asInt64(), 1);
  auto all = h.call("DELETE", "/api/local/udid-sessions?scope=ALL");
  EXPECT_EQ(all.data()["deleted"].asInt64(), 1);
  EXPECT_EQ(h.call("DELETE", "/api/local/udid-sessions/" + b).status, 404);
  // The device outlives its session, and the refused completions added no second one.
  EXPECT_EQ(ts.snapshot().Devices.size(), 1u);
}

}  // namespace
}  // namespace vellumar::engine
