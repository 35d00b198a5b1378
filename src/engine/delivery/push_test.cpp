/*
 * Exercises the push console through the HTTP routes of an in-process engine, plus direct checks
 * of the token and tag normal forms. A test builds a state document, opens a store and harness
 * over it, then creates channels, adds devices, sends or registers, and reads the outcome from the
 * replies and from store snapshots. Demo mode answers sends without a push service, while the live
 * test plants a client aimed at a local fake. Steps within a test share one store, so their order
 * matters: later expectations count on the channels, devices and records left by earlier ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apple/apns.h"
#include "base/strings.h"
#include "engine/delivery/push.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_push_gauge.h"
#include "fakes/keys.h"
#include "model/device.h"

namespace vellumar::engine {
namespace {

using testing::Harness;
using testing::TestStore;

// 64 characters, already lower case and without blanks, so normalizing leaves it as it is and
// replies can be compared with it directly.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Overwrites the tail with the decimal number, so the length stays 64: 1 gives a token ending in
// "cde1", 12 one ending in "cd12". Different small numbers give different tokens, which matters
// because devices with equal tokens are merged.
std::string tokenN(int i) {
  std::string t = kToken;
  std::string n = std::to_string(i);
  return t.substr(0, t.size() - n.size()) + n;
}

// ExpiresAt stays unset, and channel creation accepts such a certificate, so an unset expiry does
// not count as expired. Tests that need an expired one set the field themselves.
model::Certificate pushCert(std::string id, std::string status = "ISSUED", bool withP12 = true) {
  model::Certificate c;
  c.ID = std::move(id);
  c.Type = "IOS_PUSH_SANDBOX";
  c.Status = std::move(status);
  c.HasP12 = withP12;
  if (withP12) c.P12Base64 = "AAAA";
  return c;
}

// Only plain spaces vanish from the middle of a token: the inner tab survives, and so do the angle
// brackets. Tags split on comma, full-width comma, space and newline; "IOS" is dropped as a repeat
// of "iOS", whose spelling came first, and empty pieces leave nothing behind.
TEST(PushNormalize, TokensAndTags) {
  EXPECT_EQ(normalizePushToken(" <0123 ABCD> "), "<0123abcd>");
  EXPECT_EQ(normalizePushToken("AB CD\tEF "), "abcd\tef");
  EXPECT_EQ(normalizeTags({"iOS,beta", "IOS qa"}), (std::vector<std::string>{"iOS", "beta", "qa"}));
  EXPECT_EQ(normalizeTags({"a，b\nc", "", " "}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(normalizeTags({}).empty());
}

// Both pointers are null until open runs, so each test calls it before any request. The harness
// works on the store that ts owns; being declared after ts, h is destroyed first and never
// outlives that store.
class PushTest : public ::testing::Test {
 protected:
  void open(store::State st, bool demo) {
    ts = std::make_unique<TestStore>(st);
    h = std::make_unique<Harness>(HarnessOptions{.store = ts->get(), .demo = demo});
  }
  testing::Reply post(const std::string& path, const std::string& body) { return h->send("POST", path, body); }
  // A refused creation marks the test failed but does not stop it, because EXPECT is used; the
  // caller then most likely gets an empty ID and its later requests fail as well.
  std::string createChannel(const std::string& body) {
    auto r = post("/api/account/push/channels", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data()["id"].stringOr("");
  }
  // The tags argument is raw JSON pasted into the body, so callers pass a whole array such as
  // ["qa"]. The token is not escaped either and must hold no quotes or backslashes.
  void addDevice(const std::string& ch, const std::string& token, const std::string& tags = "[]") {
    auto r = post("/api/account/push/channels/" + ch + "/devices",
                  "{\"token\":\"" + token + "\",\"tags\":" + tags + "}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  std::unique_ptr<TestStore> ts;
  std::unique_ptr<Harness> h;
};

// The table relies on the mode being inferred when auth_mode is absent: a cert_id leads to the
// certificate checks, a bundle_id alone to the token ones. env must match exactly, so "Sandbox"
// and " sandbox" are refused, whereas auth_mode is trimmed and lower-cased, as "  CERT " shows.
TEST_F(PushTest, ChannelCreationRules) {
  store::State st;
  st.Certificates = {pushCert("cert_ok"), pushCert("cert_rev", "REVOKED"), pushCert("cert_nop12", "ISSUED", false)};
  st.Certificates.push_back(pushCert("cert_old"));
  // 1000 seconds after the epoch is long past, while the status still says ISSUED, so the refusal
  // can come from the expiry alone.
  st.Certificates.back().ExpiresAt = base::Time::Unix(1000);
  open(st, true);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"auth_mode":"bogus"})", 400, "auth_mode must be cert or token"},
      {R"({"cert_id":"cert_ok","env":"Sandbox"})", 400, "env must be production or sandbox"},
      {R"({"cert_id":"cert_ok","env":" sandbox"})", 400, "env must be production or sandbox"},
      {R"({"auth_mode":"cert"})", 400, "cert_id is required for certificate channels"},
      {R"({"cert_id":"nope"})", 404, "push certificate not found"},
      {R"({"cert_id":"cert_nop12"})", 400,
       "所选推送证书缺少本地 .p12 私钥，无法用于建立 APNs TLS 连接；请在本控制台重新签发证书或改用 Token (.p8) 模式"},
      {R"({"cert_id":"cert_rev"})", 400, "推送证书已吊销或已过期"},
      {R"({"cert_id":"cert_old"})", 400, "推送证书已吊销或已过期"},
      {R"({"auth_mode":"token"})", 400, "bundle_id is required for token channels (used as apns-topic)"},
      {R"({"bundle_id":"com.x","p8":"not a key"})", 400, ""},
  };
  for (const auto& tc : cases) {
    auto r = post("/api/account/push/channels", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    // An empty expected message marks the bad key, where only the fixed beginning is compared and
    // the detail after it is left open.
    if (!tc.message.empty()) {
      EXPECT_EQ(r.message(), tc.message) << tc.body;
    } else {
      EXPECT_TRUE(base::HasPrefix(r.message(), "无效的 .p8 私钥：")) << r.message();
    }
  }
  // A certificate channel with neither name nor bundle, upper-case mode.
  auto r = post("/api/account/push/channels", R"({"cert_id":"cert_ok","auth_mode":"  CERT "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // With neither a name nor a bundle ID to borrow, the channel gets this fixed name; the token
  // channel below takes its bundle ID, trimmed, as its name.
  EXPECT_EQ(r.data()["name"].stringOr(""), "APNs Channel");
  EXPECT_EQ(r.data()["auth_mode"].stringOr(""), "cert");
  EXPECT_EQ(r.data()["env"].stringOr(""), "production");
  EXPECT_TRUE(base::HasPrefix(r.data()["id"].stringOr(""), "push_channel_"));
  // Demo: a token channel from a bundle ID alone.
  r = post("/api/account/push/channels", R"({"bundle_id":" com.example.app ","tags":["b,a","A"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["name"].stringOr(""), "com.example.app");
  // Without a key these two fields are left out of the reply altogether, not sent as false or
  // empty.
  EXPECT_EQ(r.data().find("has_key"), nullptr);
  EXPECT_EQ(r.data().find("key_id"), nullptr);
  // "b,a" splits into b and a, then "A" repeats a and is dropped. The order is that of first
  // appearance, not alphabetical.
  EXPECT_EQ(json::Marshal(r.data()["tags"]).value(), R"(["b","a"])");
}

// Outside demo mode a token channel cannot exist without a key. The first request runs before the
// account has its secret and must fail; the same kind of request passes once the secret is set.
TEST_F(PushTest, LiveTokenChannelNeedsKeyAndIDs) {
  store::State st;
  auto acct = testing::addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  open(st, false);
  auto r = post("/api/account/push/channels", R"({"bundle_id":"com.x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "token 通道需要 .p8 私钥：请先在「账号与团队」导入 API Key，或在创建通道时粘贴 AuthKey 内容");
  std::string p8 = fakes::GenerateECPKCS8();
  ts->setSecret("acct1", p8, "");
  // The account's key fills what was not sent.
  r = post("/api/account/push/channels", R"({"bundle_id":"com.x","team_id":"MINE"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Filling works field by field: the key ID was not sent and comes from the account, while the
  // team ID that was sent is kept.
  EXPECT_EQ(r.data()["key_id"].stringOr(""), acct.KeyID);
  EXPECT_EQ(r.data()["team_id"].stringOr(""), "MINE");
  EXPECT_TRUE(r.data()["has_key"].boolOr(false));
  std::string id = r.data()["id"].stringOr("");
  EXPECT_EQ(ts->get()->PushSecret(id), base::TrimSpaceCopy(p8));
  // use_account_key wins over what was sent.
  r = post("/api/account/push/channels", R"({"bundle_id":"com.x","team_id":"MINE","key_id":"K","use_account_key":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // T1 is the account's own team, so the MINE in the request was discarded.
  EXPECT_EQ(r.data()["team_id"].stringOr(""), "T1");
  // Deletion removes the key too; a second deletion is a 404.
  EXPECT_EQ(h->call("DELETE", "/api/account/push/channels/" + id).status, 200);
  EXPECT_EQ(ts->get()->PushSecret(id), "");
  auto again = h->call("DELETE", "/api/account/push/channels/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message(), "channel not found");
}

TEST_F(PushTest, DevicesMergeByToken) {
  open({}, true);
  std::string ch = createChannel(R"({"bundle_id":"com.x"})");
  // 31 characters once the blanks are gone, one short of kPushMinTokenBytes, though 38 as typed:
  // the length is judged after normalizing.
  auto r = post("/api/account/push/channels/" + ch + "/devices", R"({"token":"0123 4567 89AB CDEF 0123 4567 89AB CDE","name":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "invalid device token");
  std::string spaced = "0123 4567 89AB CDEF 0123 4567 89AB CDEF";
  r = post("/api/account/push/channels/" + ch + "/devices", R"({"token":")" + spaced + R"(","name":"Phone","tags":["beta"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string did = r.data()["id"].stringOr("");
  EXPECT_EQ(r.data()["token"].stringOr(""), "0123456789abcdef0123456789abcdef");
  // The same token in its compact form finds the existing device. The missing name leaves "Phone"
  // in place, and the tags are joined: "Beta" repeats "beta", so only "qa" is added.
  r = post("/api/account/push/channels/" + ch + "/devices", R"({"token":"0123456789abcdef0123456789abcdef","tags":["qa","Beta"]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["id"].stringOr(""), did);
  EXPECT_EQ(r.data()["name"].stringOr(""), "Phone");
  EXPECT_EQ(json::Marshal(r.data()["tags"]).value(), R"(["beta","qa"])");
  EXPECT_EQ(h->get("/api/account/push/channels/" + ch + "/devices").data().asArray()->size(), 1u);
  EXPECT_EQ(post("/api/account/push/channels/nope/devices", R"({"token":")" + kToken + R"("})").status, 404);
  // The device does exist, but under another channel. Deletion looks it up within the channel
  // named in the path, so this must not remove it; the last call does, with the right channel.
  auto del = h->call("DELETE", "/api/account/push/channels/nope/devices/" + did);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.message(), "device not found");
  EXPECT_EQ(h->call("DELETE", "/api/account/push/channels/" + ch + "/devices/" + did).status, 200);
}

TEST_F(PushTest, DemoSendTargetsAndCertificateChecks) {
  store::State st;
  st.Certificates = {pushCert("cert_ok"), pushCert("cert_rev")};
  open(st, true);
  std::string ch = createChannel(R"({"bundle_id":"com.x"})");
  auto send = [&](const std::string& id, const std::string& body) {
    return post("/api/account/push/channels/" + id + "/send", body);
  };
  auto none = send(ch, R"({"title":"t"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.message(), "channel has no matching device tokens");
  // The channel still has no devices here, yet the complaint is about the text: the title and body
  // check comes before the choice of targets.
  EXPECT_EQ(send(ch, "{}").message(), "title or body is required");
  EXPECT_EQ(send("nope", R"({"title":"t"})").status, 404);
  addDevice(ch, tokenN(1), R"(["Beta"])");
  addDevice(ch, tokenN(2), R"(["qa"])");
  addDevice(ch, tokenN(3));
  auto devs = h->get("/api/account/push/channels/" + ch + "/devices").data();
  // Picks the third device by position, which relies on the list keeping the order in which
  // devices were added.
  std::string d3 = (*devs.asArray())[2]["id"].stringOr("");
  // IDs and tags add up instead of narrowing each other: the last case gets device 3 by ID and
  // device 1 by tag, listed in the channel's order, and the unknown ID "other" is ignored.
  struct Case {
    std::string body;
    std::vector<std::string> tokens;
  } cases[] = {
      {R"({"title":"t"})", {tokenN(1), tokenN(2), tokenN(3)}},
      {R"({"title":"t","tag":"beta"})", {tokenN(1)}},
      {R"({"title":"t","tag":"beta, QA"})", {tokenN(1), tokenN(2)}},
      {R"({"body":"b","device_ids":[")" + d3 + R"(","other"],"tags":["beta"]})", {tokenN(1), tokenN(3)}},
  };
  for (const auto& tc : cases) {
    auto r = send(ch, tc.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["mode"].stringOr(""), "demo");
    auto recs = *r.data()["records"].asArray();
    std::vector<std::string> tokens;
    for (auto& rec : recs) {
      tokens.push_back(rec["token"].stringOr(""));
      EXPECT_EQ(rec["status"].stringOr(""), "DELIVERED");
      EXPECT_EQ(rec["created_at"].stringOr(""), recs[0]["created_at"].stringOr(""));
    }
    EXPECT_EQ(tokens, tc.tokens) << tc.body;
  }
  // IDs that match nothing must not fall back to the whole channel, as a send without any
  // selection would.
  auto other = send(ch, R"({"title":"t","device_ids":["push_dev_elsewhere"]})");
  EXPECT_EQ(other.message(), "channel has no matching device tokens");

  // A certificate channel whose certificate goes away fails even in demo.
  std::string cc = createChannel(R"({"cert_id":"cert_rev"})");
  addDevice(cc, kToken);
  ASSERT_EQ(send(cc, R"({"title":"t"})").status, 200);
  (void)ts->get()->Mutate([](store::State& s) {
    // The channel had to be created while the certificate was still valid, since creation refuses
    // a revoked one. Lower case here and upper case in the creation test are both recognized.
    s.Certificates[1].Status = "revoked";
    return base::Error();
  });
  auto rev = send(cc, R"({"title":"t"})");
  EXPECT_EQ(rev.status, 400);
  EXPECT_EQ(rev.message(), "推送证书不存在或已被吊销");
  (void)ts->get()->Mutate([](store::State& s) {
    // The status is restored first, so that the expiry is the only reason left and its own message
    // appears.
    s.Certificates[1].Status = "ISSUED";
    s.Certificates[1].ExpiresAt = base::Time::Unix(1000);
    return base::Error();
  });
  EXPECT_EQ(send(cc, R"({"title":"t"})").message(), "推送证书已过期");
}

TEST_F(PushTest, HistoryKeepsTheNewest500) {
  // 495 old records plus 11 sends to 10 devices make 605. The cap of 500 keeps all 110 new ones
  // and the first 390 old ones, so old_389 is last and old_390 to old_494 are dropped.
  store::State st;
  for (int i = 0; i < 495; ++i) {
    model::PushRecord rec;
    rec.ID = "old_" + std::to_string(i);
    rec.ChannelID = "gone";
    st.PushRecords.push_back(rec);
  }
  open(st, true);
  std::string ch = createChannel(R"({"bundle_id":"com.x"})");
  for (int i = 0; i < 10; ++i) addDevice(ch, tokenN(i));
  for (int round = 0; round < 11; ++round)
    ASSERT_EQ(post("/api/account/push/channels/" + ch + "/send", R"({"title":"t"})").status, 200);
  auto snap = ts->snapshot();
  ASSERT_EQ(snap.PushRecords.size(), 500u);
  // New records go in front, and within one send they keep the device order, so the first device
  // of the latest round leads.
  EXPECT_EQ(snap.PushRecords.front().Token, tokenN(0));
  EXPECT_EQ(snap.PushRecords.back().ID, "old_389");
  EXPECT_EQ(h->get("/api/account/push/channels/" + ch + "/history").data().asArray()->size(), 110u);
  // Records outlive their channel.
  EXPECT_EQ(h->call("DELETE", "/api/account/push/channels/" + ch).status, 200);
  EXPECT_EQ(h->get("/api/account/push/channels/" + ch + "/history").data().asArray()->size(), 110u);
  // No channel with this ID was ever stored; history is selected by the ID written in each record.
  EXPECT_EQ(h->get("/api/account/push/channels/gone/history").data().asArray()->size(), 390u);
}

TEST_F(PushTest, RegistrationFindsOrCreatesTheChannel) {
  store::State st;
  testing::addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  open(st, true);
  std::string p8 = fakes::GenerateECPKCS8();
  ts->setSecret("acct1", p8, "");
  for (std::string route : {"/api/push/register", "/api/account/push/register"}) {
    // 31 characters, one below the minimum, refused on both routes before any channel is created:
    // the snapshot further down finds exactly one.
    auto bad = post(route, R"({"bundle_id":"com.y","token":"0123456789abcdef0123456789abcde"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message(), "invalid device token");
  }
  auto r = post("/api/push/register", R"({"bundle_id":"com.y","token":")" + kToken + R"(","tags":["a"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.data()["created_channel"].boolOr(false));
  EXPECT_TRUE(r.data()["registered"].boolOr(false));
  std::string ch = r.data()["channel_id"].stringOr("");
  // The new channel takes over the active account's key even in demo mode.
  EXPECT_EQ(ts->get()->PushSecret(ch), p8);
  // The bundle ID is matched without regard to case, so this finds the first channel, and the
  // known token merges its tags instead of adding a device.
  r = post("/api/account/push/register", R"({"bundle_id":"COM.Y","token":")" + kToken + R"(","tags":["b"]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.data()["created_channel"].boolOr(true));
  EXPECT_EQ(r.data()["channel_id"].stringOr(""), ch);
  EXPECT_EQ(json::Marshal(r.data()["device"]["tags"]).value(), R"(["a","b"])");
  auto snap = ts->snapshot();
  ASSERT_EQ(snap.PushChannels.size(), 1u);
  EXPECT_EQ(snap.PushChannels[0].KeyID, "KEYacct1");
  EXPECT_TRUE(snap.PushChannels[0].HasKey);
  // A sandbox registration makes its own channel; a channel id wins over env.
  r = post("/api/push/register", R"({"bundle_id":"com.y","env":"sandbox","token":")" + kToken + R"("})");
  EXPECT_TRUE(r.data()["created_channel"].boolOr(false));
  std::string sandboxCh = r.data()["channel_id"].stringOr("");
  r = post("/api/push/register", R"({"channel_id":" )" + sandboxCh + R"( ","token":")" + tokenN(5) + R"("})");
  EXPECT_EQ(r.data()["channel_id"].stringOr(""), sandboxCh);
  EXPECT_EQ(r.data()["env"].stringOr(""), "production");
  EXPECT_EQ(r.data()["mode"].stringOr(""), "demo");
  // An unknown channel ID is an error; only a bundle ID can lead to a new channel.
  EXPECT_EQ(post("/api/push/register", R"({"channel_id":"x","token":")" + kToken + R"("})").status, 404);
  EXPECT_EQ(post("/api/push/register", R"({"token":")" + kToken + R"("})").message(), "channel_id or bundle_id is required");
  EXPECT_EQ(post("/api/push/register", R"({"bundle_id":"a","env":"dev","token":")" + kToken + R"("})").message(),
            "env must be production or sandbox");
}

// A live send against the Node HTTP/2 push fake: eight at most in flight.
TEST_F(PushTest, LiveSendHasAtMostEightInFlight) {
  auto tls = fakes::GenerateTLSMaterial();
  fakes::FakePushGauge gauge(tls, 150);
  // The fake needs an outside runtime, so a machine where it cannot start skips the test instead
  // of failing it.
  if (!gauge.ok()) GTEST_SKIP() << gauge.error();
  open({}, false);
  std::string p8 = fakes::GenerateECPKCS8();
  // Built with the JSON writer because key text can contain line breaks, which would be invalid
  // unescaped inside a JSON string.
  std::string body = json::Marshal(json::Value(json::Object{{"bundle_id", json::Value("com.example.app")},
                                                            {"p8", json::Value(p8)},
                                                            {"key_id", json::Value("KEY1")},
                                                            {"team_id", json::Value("TEAM1")}}))
                         .value();
  std::string ch = createChannel(body);
  for (int i = 0; i < 19; ++i) addDevice(ch, tokenN(i));
  // This token makes the fake answer with HTTP 410. At 43 characters it passes the length check,
  // which shows that tokens need not be hexadecimal.
  addDevice(ch, "status-410-" + std::string(32, 'x'));
  // The engine's sender for these credentials, pointed at the fake.
  std::string key = base::TrimSpaceCopy(p8);
  // Must run before the send and use exactly the cache key the send computes, including the
  // trimmed key text. Otherwise the send would miss this entry, build its own client and never
  // reach the fake.
  auto got = h->eng->clients.getOrCreateAPNS(hashCacheKey({"apns", "KEY1", "TEAM1", key, ""}), [&]() {
    auto s = apple::NewAPNS("KEY1", "TEAM1", key);
    s->BaseURL = gauge.BaseURL();
    net::TransportOptions o;
    // Keeps proxy settings of the machine from diverting requests meant for the local fake; the CA
    // below lets the TLS handshake accept its certificate.
    o.noProxy = true;
    o.caPEM = tls.caPEM;
    s->Client = net::Client(o, std::chrono::seconds(30));
    return base::Result<std::shared_ptr<apple::APNS>>(s);
  });
  ASSERT_TRUE(got.ok());
  auto r = post("/api/account/push/channels/" + ch + "/send", R"({"title":"Hi","body":"there"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["mode"].stringOr(""), "live");
  // Counts attempts, not successes: 19 delivered and one refused. A refusal by the service does
  // not fail the request itself, which still answers 200.
  EXPECT_EQ(r.data()["sent"].numberOr(0), 20);
  auto recs = *r.data()["records"].asArray();
  ASSERT_EQ(recs.size(), 20u);
  for (int i = 0; i < 19; ++i) {
    // Workers may finish in any order, but the records must follow the device order.
    EXPECT_EQ(recs[i]["token"].stringOr(""), tokenN(i));
    EXPECT_EQ(recs[i]["status"].stringOr(""), "DELIVERED") << recs[i]["error"].stringOr("");
  }
  EXPECT_EQ(recs[19]["status"].stringOr(""), "FAILED");
  EXPECT_TRUE(base::HasPrefix(recs[19]["error"].stringOr(""), "apns: HTTP 410")) << recs[19]["error"].stringOr("");
  // The counts reach us through the script's output, a moment after the replies.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps a lost count from hanging the test; the check after the loop then reports
  // it.
  while (gauge.Done() < 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gauge.Done(), 20);
  EXPECT_LE(gauge.MaxInFlight(), 8);
  // The upper bound alone would also hold for sending one at a time; this one proves that
  // deliveries really overlap.
  EXPECT_GE(gauge.MaxInFlight(), 2);
  // The failed delivery is kept in the history too.
  EXPECT_EQ(ts->snapshot().PushRecords.size(), 20u);
}

}  // namespace
}  // namespace vellumar::engine
