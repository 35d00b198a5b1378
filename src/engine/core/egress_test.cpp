// The egress check against two fake address-echo services on 127.0.0.1.
#include <gtest/gtest.h>

#include "engine/engine_testutil.h"
#include "engine/accounts/signin_testutil.h"
#include "fakes/fake_asc.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;

// Drives the egress route through a harness whose engine asks two scripted local servers, the
// first at the JSON address and the second at the text one. Every test builds a fresh Echoes,
// scripts the replies, calls check and reads the returned data object. The store is declared
// before the harness, which takes its pointer when constructed and is destroyed first. check
// expects status 200 even when no address was found, as the outcome is carried by "ok".
struct Echoes {
  fakes::FakeASC first, second;
  TestStore st;
  Harness h{{.store = st.get(), .demo = true}};
  Echoes() {
    h.eng->EgressJSONURL = first.BaseURL() + "/ip?format=json";
    h.eng->EgressTextURL = second.BaseURL() + "/ip";
  }
  json::Value check() {
    auto rep = h.get("/api/settings/network/egress");
    EXPECT_EQ(rep.status, 200);
    return rep.data();
  }
};

TEST(Egress, FirstServiceAnswersJSON) {
  Echoes e;
  e.first.Script("GET", "/ip", {FakeReply::JSON(200, R"({"ip":"203.0.113.7"})")});
  auto d = e.check();
  EXPECT_TRUE(d["ok"].boolOr(false));
  EXPECT_EQ(d["ip"].stringOr(""), "203.0.113.7");
  EXPECT_EQ(d["via"].stringOr(""), e.h.eng->EgressJSONURL);
  // The fallbacks here are the opposite of the expected values, so a missing member fails the
  // test.
  EXPECT_FALSE(d["proxied"].boolOr(true));
  EXPECT_EQ(d["proxy"].stringOr("-"), "");
  EXPECT_TRUE(d["latency_ms"].isNumber());
  auto req = e.first.Requests("GET", "/ip");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("User-Agent"), "vellumar/" + std::string(Version));
  EXPECT_EQ(req[0].query, "format=json");
  // A usable first answer must end the loop before the second service is asked.
  EXPECT_EQ(e.second.Count("GET", "/ip"), 0u);
}

TEST(Egress, FallsBackToTheSecondService) {
  // Each reply breaks a different rule: "{}" would pass as short text but for its 502, the padding
  // takes the object past 63 bytes, 64 letters are one too many, and the blank body trims to
  // nothing.
  struct Case {
    const char* name;
    FakeReply first;
  } cases[] = {
      {"error status", FakeReply::JSON(502, "{}")},
      {"no ip member", FakeReply::JSON(200, R"({"address":"x","pad":"................................................"})")},
      {"long text", FakeReply{200, std::string(64, 'a'), "text/plain", {}}},
      {"blank", FakeReply{200, "  \n", "text/plain", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echoes e;
    e.first.Script("GET", "/ip", {c.first});
    e.second.Script("GET", "/ip", {FakeReply{200, " 198.51.100.2\n", "text/plain", {}}});
    auto d = e.check();
    EXPECT_TRUE(d["ok"].boolOr(false));
    EXPECT_EQ(d["ip"].stringOr(""), "198.51.100.2");
    EXPECT_EQ(d["via"].stringOr(""), e.h.eng->EgressTextURL);
  }
}

TEST(Egress, FirstServiceUnreachable) {
  Echoes e;
  // The connection itself fails here, so this takes the branch where the client returns an error
  // instead of a status.
  e.h.eng->EgressJSONURL = "http://127.0.0.1:1/ip?format=json";  // nothing listens there
  e.second.Script("GET", "/ip", {FakeReply{200, "192.0.2.9", "text/plain", {}}});
  auto d = e.check();
  EXPECT_TRUE(d["ok"].boolOr(false));
  EXPECT_EQ(d["via"].stringOr(""), e.h.eng->EgressTextURL);
}

TEST(Egress, BothFailingAnswersOkFalse) {
  Echoes e;
  e.first.Script("GET", "/ip", {FakeReply::JSON(503, "")});
  e.second.Script("GET", "/ip", {FakeReply::JSON(503, "")});
  auto d = e.check();
  EXPECT_FALSE(d["ok"].boolOr(true));
  // Both services fail, and the second one's error replaces the first's.
  EXPECT_EQ(d["error"].stringOr(""), e.h.eng->EgressTextURL + ": HTTP 503");
  EXPECT_TRUE(d["latency_ms"].isNumber());
  EXPECT_EQ(d.find("ip"), nullptr);
}

TEST(Egress, UnusableProxyIsReported) {
  Echoes e;
  ASSERT_FALSE(e.st->Mutate([](store::State& s) -> base::Error {
    s.Settings.Proxy = " ftp://proxy.example:21 ";
    return {};
  }));
  auto d = e.check();
  EXPECT_FALSE(d["ok"].boolOr(true));
  // The handler copies what proxySetting returns, so the spaces are already gone by then.
  EXPECT_EQ(d["proxy"].stringOr(""), "ftp://proxy.example:21");
  EXPECT_EQ(d["error"].stringOr(""), "unsupported proxy scheme \"ftp\"");
  // Building the client fails before the clock starts or a request is sent.
  EXPECT_EQ(d.find("latency_ms"), nullptr);
  EXPECT_EQ(e.first.Requests().size(), 0u);
}

}  // namespace
}  // namespace vellumar::engine
