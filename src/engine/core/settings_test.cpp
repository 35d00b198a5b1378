// The settings routes: network summary and proxy, the proxy test dial,
// agreements, advanced settings and the mode switch.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/engine_testutil.h"
#include "engine/core/envelope.h"
#include "base/socket.h"
#include "base/url.h"
#include "engine/core/settings.h"
#include "store/seed.h"
#include "testutil/port.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The bool is passed on as the harness's socket option, so each TEST_P below runs twice, once with
// false and once with true. The plain TEST cases leave that option at its default and run once.
class SettingsBoth : public ::testing::TestWithParam<bool> {};

// A listening loopback socket that accepts nothing itself (the kernel
// completes the handshake from the backlog).
class Listener {
 public:
  Listener() {
    namespace sock = base::sock;
    fd_ = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
    // Zeroing leaves sin_port at 0, so the kernel picks a free port at bind. getsockname then
    // reads the choice back into the same struct, which is why it has to come after Bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed step is only recorded here and the constructor runs on, since GoogleTest's fatal
    // ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(sock::Bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(sock::Listen(fd_), 0);
    socklen_t len = sizeof a;
    ::getsockname(sock::Handle(fd_), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { base::sock::Close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The rows share one store and run in order, so each starts from what the row before left. The
// https proxy of the fourth row has to survive the five rejected ones, and the last row then
// clears it with an empty string, which counts as valid input.
TEST_P(SettingsBoth, ProxyValidationTable) {
  // Declared before the harness that is given its store, so it is destroyed after it. The other
  // tests keep the same order.
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  struct Case {
    const char* proxy;
    bool ok;
    const char* stored;
  } cases[] = {
      {"http://127.0.0.1:7890", true, "http://127.0.0.1:7890"},
      {"  SOCKS5://proxy.example:1080  ", true, "SOCKS5://proxy.example:1080"},
      {"socks5h://h:1", true, "socks5h://h:1"},
      {"https://user:pw@proxy:8443", true, "https://user:pw@proxy:8443"},
      {"127.0.0.1:7890", false, ""},
      {"proxy.example:8080", false, ""},
      {"ftp://proxy:21", false, ""},
      {"http://", false, ""},
      {"http://a b:1", false, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    // Taken anew for each row, because the accepted rows change the state that a rejected one must
    // leave alone.
    auto before = ts.snapshot();
    auto r = h.send("PUT", "/api/settings/network/proxy", json::Write(json::Object{{"proxy", c.proxy}}).value());
    if (!c.ok) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.message(), "invalid proxy URL, expected http://host:port, https://host:port or socks5://host:port");
      EXPECT_EQ(ts.snapshot(), before);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto st = ts.snapshot();
    EXPECT_EQ(st.Settings.Proxy, c.stored);
    // The fallback is the opposite of the expected value, so a missing flag fails too: for an
    // empty stored proxy the check wants false and the fallback is true.
    EXPECT_EQ(st.Settings.Network["proxy_enabled"].boolOr(!*c.stored), *c.stored != '\0');
    // "?" matches no row. With "" as the fallback, a reply without the member would pass the last
    // row.
    EXPECT_EQ(r.data()["proxy"].stringOr("?"), c.stored);
    EXPECT_EQ(r.data()["proxy_enabled"].boolOr(!*c.stored), *c.stored != '\0');
  }
  // Cut-off JSON must be answered with 400 as well, before there is a proxy text to validate.
  auto bad = h.send("PUT", "/api/settings/network/proxy", "{\"proxy\":");
  EXPECT_EQ(bad.status, 400);
}

TEST_P(SettingsBoth, NetworkSummary) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  auto r = h.get("/api/settings/network");
  ASSERT_EQ(r.status, 200);
  auto d = r.data();
  // The -1 fallback is no valid port or size, so a missing member fails these checks instead of
  // passing by chance.
  EXPECT_EQ(d["engine_port"].numberOr(-1), h.port());
  // 9891 unless another program holds it, then the next free port.
  EXPECT_EQ(d["install_port"].numberOr(-1), h.eng->installPort());
  EXPECT_GE(d["install_port"].numberOr(-1), 9891);
  EXPECT_EQ(d["upload_max_mb"].numberOr(-1), 1024);
  EXPECT_TRUE(d["lan_addresses"].isArray());
  // The list may be empty on a machine without a LAN interface, and then the loop checks nothing.
  for (auto a : *d["lan_addresses"].asArray()) {
    std::string addr = a["address"].stringOr("");
    EXPECT_NE(addr.rfind("127.", 0), 0u) << addr;
    EXPECT_NE(addr.rfind("169.254.", 0), 0u) << addr;
    EXPECT_EQ(a["url"].stringOr(""), "http://" + addr);
    EXPECT_FALSE(a["interface"].stringOr("").empty());
  }
}

// A result of 0 covers a missing port, an empty one, trailing non-digits ("8a") and too many
// colons without brackets ("a:b:c"). An empty host is no obstacle: ":443" still gives 443.
TEST(PortOf, Table) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"127.0.0.1:8480", 8480}, {"127.0.0.1", 0},  {"[::1]:80", 80}, {"host:", 0},
               {"host:8a", 0},           {"a:b:c", 0},      {"", 0},         {":443", 443}};
  for (const auto& c : cases) EXPECT_EQ(portOf(c.in), c.want) << c.in;
}

TEST_P(SettingsBoth, ProxyTestDial) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  auto r = h.get("/api/settings/network/proxy/test");
  // Compares the whole body, so the order of the keys and the closing newline are checked too. The
  // store must still be without a proxy here; one is put in further down.
  EXPECT_EQ(r.body, "{\"data\":{\"error\":\"no proxy configured\",\"ok\":false}}\n");
  // The query decodes to "://x", which has no scheme.
  r = h.get("/api/settings/network/proxy/test?proxy=%3A%2F%2Fx");
  EXPECT_EQ(r.data()["error"].stringOr(""), "invalid proxy URL");

  // Has to stay open until the request below is answered. As nothing reads from or writes to the
  // connection, ok shows that the route needs no SOCKS reply, only the TCP connect.
  Listener up;
  std::string proxy = "socks5://127.0.0.1:" + std::to_string(up.port());
  r = h.get("/api/settings/network/proxy/test?proxy=" + base::QueryEscape(proxy));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.data()["ok"].boolOr(false)) << r.body;
  EXPECT_EQ(r.data()["proxy"].stringOr(""), proxy);
  // Zero is allowed, since a loopback connect can take less than a millisecond.
  EXPECT_GE(r.data()["latency_ms"].numberOr(-1), 0);

  int refused = testutil::FreeLoopbackPort();
  ASSERT_GT(refused, 0);
  ASSERT_FALSE(ts->Mutate([&](store::State& s) {
    // Written straight into the store, past the PUT route and its trimming. The dial and the reply
    // below must therefore drop the blanks when the stored value is read.
    s.Settings.Proxy = "  http://127.0.0.1:" + std::to_string(refused) + "  ";
    return base::Error();
  }));
  r = h.get("/api/settings/network/proxy/test");  // the stored proxy
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.data()["ok"].boolOr(true));
  EXPECT_EQ(r.data()["error"].stringOr(""),
            "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused");
  EXPECT_EQ(r.data()["proxy"].stringOr(""), "http://127.0.0.1:" + std::to_string(refused));
}

TEST(DialTCP, DefaultPortsOfTheProxyTest) {
  // Without a port, https dials 443 and every other scheme 80: both
  // closed on loopback, which the error text names.
  TestStore ts;
  Harness h({.store = ts.get(), .demo = false});
  auto https = h.get("/api/settings/network/proxy/test?proxy=https%3A%2F%2F127.0.0.1");
  EXPECT_NE(https.data()["error"].stringOr("").find("127.0.0.1:443"), std::string::npos) << https.body;
  auto socks = h.get("/api/settings/network/proxy/test?proxy=socks5%3A%2F%2F127.0.0.1");
  EXPECT_NE(socks.data()["error"].stringOr("").find("127.0.0.1:80"), std::string::npos) << socks.body;
}

// Gives a null value when the data is no list or holds no row with this id. Callers choose a
// fallback that fails their check, such as boolOr(true) under EXPECT_FALSE, so a missing row does
// not go unnoticed.
json::Value agreementRow(const Reply& r, const std::string& id) {
  auto rows = r.data();
  if (!rows.isArray()) return {};
  for (auto row : *rows.asArray())
    if (row["id"].stringOr("") == id) return row;
  return {};
}

TEST_P(SettingsBoth, AgreementsLocalRowsAndTimes) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = true});
  h.start();
  auto r = h.get("/api/settings/agreements");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.data().isArray());
  // Fatal on purpose: the loop below indexes four rows.
  ASSERT_EQ(r.data().asArray()->size(), 4u);
  const char* order[] = {"terms", "privacy", "apple-developer", "app-store-review"};
  for (int i = 0; i < 4; i++) {
    auto row = (*r.data().asArray())[i];
    EXPECT_EQ(row["id"].stringOr(""), order[i]);
    EXPECT_EQ(row["source"].stringOr(""), "local");
    EXPECT_FALSE(row["read_only"].boolOr(true)) << "demo mode";
    EXPECT_FALSE(row["accepted"].boolOr(true));
    // A row that was not accepted leaves the member out altogether, rather than sending null or an
    // empty text.
    EXPECT_EQ(row.find("accepted_at"), nullptr);
  }

  // Earlier times are kept; unknown ids are not recorded.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Advanced["agreements"] = json::Object{{"terms", "2024-05-01T10:00:00Z"}};
    return base::Error();
  }));
  // Three ids go in and two are stored: "terms" keeps its seeded 2024 time, "apple-developer" gets
  // a new one and "bogus" is dropped. The agreement_id does no harm in demo mode, whereas live
  // mode without a session answers 400 to one.
  r = h.send("PUT", "/api/settings/agreements", R"({"ids":["terms","apple-developer","bogus"],"agreement_id":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(agreementRow(r, "terms")["accepted_at"].stringOr(""), "2024-05-01T10:00:00Z");
  std::string devAt = agreementRow(r, "apple-developer")["accepted_at"].stringOr("");
  auto t = base::Time::Parse(devAt);
  ASSERT_TRUE(t.ok()) << devAt;
  EXPECT_EQ(devAt.back(), 'Z');
  EXPECT_EQ(devAt.find('.'), std::string::npos) << "whole seconds";
  auto stored = ts.snapshot().Settings.Advanced["agreements"];
  ASSERT_TRUE(stored.isObject());
  EXPECT_EQ(stored.asObject()->size(), 2u);

  // Re-sending keeps the first time; leaving an id out removes it.
  r = h.send("PUT", "/api/settings/agreements", R"({"ids":["apple-developer"]})");
  EXPECT_EQ(agreementRow(r, "apple-developer")["accepted_at"].stringOr(""), devAt);
  EXPECT_FALSE(agreementRow(r, "terms")["accepted"].boolOr(true));

  EXPECT_EQ(h.send("PUT", "/api/settings/agreements", R"({"ids":"terms"})").status, 400);

  // A stored entry of another type counts as no acceptance.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    // An array where the routes expect an object of id to time; reading it must give unaccepted
    // rows, not an error.
    s.Settings.Advanced["agreements"] = json::Array{};
    return base::Error();
  }));
  EXPECT_FALSE(agreementRow(h.get("/api/settings/agreements"), "apple-developer")["accepted"].boolOr(true));
}

// The active account is in "apikey" mode, so the engine is live but has no web session to act on
// agreements with.
TEST(SettingsAgreements, LiveWithoutWebSession) {
  store::State st;
  st.Accounts.push_back({});
  st.Accounts[0].ID = "a";
  st.Accounts[0].Mode = "apikey";
  st.ActiveAccountID = "a";
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto r = h.get("/api/settings/agreements");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(agreementRow(r, "terms")["read_only"].boolOr(false)) << "live rows are read-only";
  // "terms" and "privacy" are only recorded locally; without a session an
  // explicit agreement id is an error and nothing changes.
  r = h.send("PUT", "/api/settings/agreements", R"({"ids":["terms","privacy"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(agreementRow(r, "privacy")["accepted"].boolOr(false));
  auto before = ts.snapshot();
  // Applied on its own, the empty ids list would remove the two acceptances recorded just before.
  // The unchanged snapshot thus shows that the request is refused before its local part is stored.
  r = h.send("PUT", "/api/settings/agreements", R"({"ids":[],"agreement_id":" apple-dpla "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.message().find("Apple Developer Portal"), std::string::npos) << r.message();
  EXPECT_EQ(ts.snapshot(), before);
}

// Agreements are stored inside the advanced map but belong to their own routes. Reading the map
// hides them, and replacing it must neither drop them nor take new ones from the body.
TEST_P(SettingsBoth, AdvancedKeepsAgreements) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = true});
  h.start();
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Advanced["agreements"] = json::Object{{"terms", "2024-05-01T10:00:00Z"}};
    s.Settings.Advanced["old_key"] = 1;
    return base::Error();
  }));
  auto r = h.get("/api/settings/advanced");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["advanced"].find("agreements"), nullptr);
  EXPECT_EQ(r.data()["advanced"]["old_key"].numberOr(0), 1);
  EXPECT_EQ(r.data()["defaults"]["concurrency"].numberOr(0), 4);
  EXPECT_EQ(r.data()["defaults"]["default_platform"].stringOr(""), "IOS");
  EXPECT_EQ(r.data()["data_dir"].stringOr(""), ts.dir());
  EXPECT_EQ(r.data()["mode"].stringOr(""), "demo");

  // Tries to overwrite the agreements and leaves out old_key: the first must have no effect, the
  // second removes that key.
  r = h.send("PUT", "/api/settings/advanced", R"({"agreements":{"privacy":"x"},"concurrency":8})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto adv = ts.snapshot().Settings.Advanced;
  EXPECT_EQ(adv.count("old_key"), 0u) << "keys missing from the body are removed";
  EXPECT_EQ(adv["concurrency"].numberOr(0), 8);
  EXPECT_EQ(adv["agreements"], json::Value(json::Object{{"terms", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(r.data()["advanced"]["concurrency"].numberOr(0), 8);

  // One snapshot serves three failing requests: a body that is no object, an empty body and a save
  // that fails. None may leave a trace in the store.
  auto before = ts.snapshot();
  EXPECT_EQ(h.send("PUT", "/api/settings/advanced", "[1,2]").status, 400);
  EXPECT_EQ(h.send("PUT", "/api/settings/advanced", "").status, 400);
  ts.breakSaves(true);
  auto failed = h.send("PUT", "/api/settings/advanced", R"({"x":1})");
  ts.breakSaves(false);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ts.snapshot(), before);
}

TEST(SettingsMode, SwitchStripsAndAddsFixturesAndClearsCaches) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  std::atomic<int> refreshes{0};
  // Answers true when syncCached reports a result still fresh within 60 seconds, and false when it
  // had to refresh or failed.
  h.eng->route("GET /test/probe", [&](net::ResponseWriter& w, net::Request& r) {
    auto c = h.eng->syncCached(r.Ctx, "apps", 60s, false, [&](const base::Context&) {
      refreshes++;
      return base::Error();
    });
    writeData(w, 200, json::Value(c.ok() && *c));
  });
  std::atomic<int> builds{0};
  auto countBuild = [&]() -> base::Result<std::shared_ptr<net::Client>> {
    builds++;
    return std::make_shared<net::Client>();
  };

  auto m = h.get("/api/settings/mode");
  EXPECT_EQ(m.body, "{\"data\":{\"demo\":true,\"demo_mode\":true,\"live\":false,\"mode\":\"demo\"}}\n");

  // Live, written with capitals and blanks.
  EXPECT_FALSE(h.get("/test/probe").data().boolOr(true));
  // The second probe proves that the result is cached. Without it, the false expected after the
  // switch would say nothing about the cache being cleared.
  EXPECT_TRUE(h.get("/test/probe").data().boolOr(false));
  // Puts one client in the cache, so that the size of 0 checked after the switch means something.
  ASSERT_TRUE(h.eng->clients.getOrCreateHTTP("k", countBuild).ok());
  auto r = h.send("PUT", "/api/settings/mode", R"({"mode":"  LIVE "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["mode"].stringOr(""), "live");
  EXPECT_FALSE(r.data()["demo"].boolOr(true));
  // Going live strips the demo account and the store holds no other, so there is none to report.
  EXPECT_TRUE(r.data()["account"].isNull());
  EXPECT_FALSE(h.eng->IsDemo());
  auto st = ts.snapshot();
  // The choice is stored as an explicit false, which differs from an optional that was never set.
  EXPECT_EQ(st.Settings.DemoMode, std::optional<bool>(false));
  EXPECT_TRUE(st.Accounts.empty());
  EXPECT_FALSE(h.get("/test/probe").data().boolOr(true)) << "refresh results were dropped";
  EXPECT_EQ(h.eng->clients.sizeHTTP(), 0u) << "clients were dropped";

  // Back to demo with only the boolean: the fixtures come back.
  r = h.send("POST", "/api/settings/mode", R"({"demo":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["mode"].stringOr(""), "demo");
  EXPECT_EQ(r.data()["account"]["id"].stringOr(""), store::kDemoAccountID);
  EXPECT_FALSE(r.data()["teams"].asArray()->empty());
  st = ts.snapshot();
  EXPECT_EQ(st.ActiveAccountID, store::kDemoAccountID);
  EXPECT_FALSE(st.Apps.empty());

  // An unknown mode is refused, and an empty mode with a null demo counts as no choice at all,
  // just like an empty object.
  for (const char* body : {"{}", R"({"mode":"staging"})", R"({"mode":"","demo":null})"}) {
    auto bad = h.send("PUT", "/api/settings/mode", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.message(), "mode must be demo or live") << body;
  }
  EXPECT_EQ(h.send("PUT", "/api/settings/mode", "").status, 400);
  EXPECT_EQ(h.send("PUT", "/api/settings/mode", R"({"demo":"yes"})").status, 400);
  // After all the refused bodies the engine is still in the demo mode set by the POST.
  EXPECT_TRUE(h.eng->IsDemo());
}

// The mode lives both in the store and in the engine's memory. The switch must not take effect in
// memory unless the save succeeds, or the two would disagree until a restart.
TEST(SettingsMode, FailedSaveKeepsTheMode) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto before = ts.snapshot();
  ts.breakSaves(true);
  auto r = h.send("PUT", "/api/settings/mode", R"({"mode":"live"})");
  // Saving is restored before the checks, so the broken state lasts for the one request only.
  ts.breakSaves(false);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(h.eng->IsDemo()) << "a failed switch changes nothing in memory";
  EXPECT_EQ(ts.snapshot(), before);
}

// Needed for the TEST_P cases to run at all; transportName supplies the readable suffix of each
// instance's name.
INSTANTIATE_TEST_SUITE_P(Transport, SettingsBoth, ::testing::Values(false, true), transportName);

}  // namespace
}  // namespace vellumar::engine
