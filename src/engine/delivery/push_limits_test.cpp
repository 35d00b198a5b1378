// The push console and the two creations against hostile input and a full
// disk: texts past the cap are refused before anything is stored, and a
// save that fails is answered as the engine's failure, never as success.
#include <gtest/gtest.h>

#include <csignal>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "apple/apns.h"
#include "base/file.h"
#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "testutil/posix_only.h"

namespace vellumar::engine {
namespace {

using testing::Harness;
using testing::stateFile;
using testing::TestStore;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

store::State seeded() {
  store::State st;
  model::PushChannel ch;
  ch.ID = "push_channel_1";
  ch.Name = "Demo";
  ch.AuthMode = "token";
  ch.Env = "production";
  ch.BundleID = "com.example.demo";
  model::PushDevice d;
  d.ID = "push_dev_1";
  d.Token = kToken;
  d.Name = "Phone";
  ch.Devices.push_back(d);
  st.PushChannels.push_back(ch);
  model::App app;
  app.ID = "app_1";
  app.Name = "Demo";
  app.BundleID = "com.example.demo";
  app.SKU = "SKU1";
  st.Apps.push_back(app);
  return st;
}

#ifndef _WIN32  // Windows has no file size rlimit
// While alive, no file of this process may grow past a few bytes: every
// write of the state document fails as it would on a full disk (EFBIG for
// ENOSPC), through the real write path.
class FullDisk {
 public:
  FullDisk() {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was_), 0);
    old_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was_;
    small.rlim_cur = 16;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &was_);
    std::signal(SIGXFSZ, old_);
  }

 private:
  struct rlimit was_{};
  void (*old_)(int) = nullptr;
};
#endif

struct Route {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
};

const Route kChangingRoutes[] = {
    {"channel create", "POST", "/api/account/push/channels", R"({"name":"n","bundle_id":"com.example.n"})"},
    {"channel delete", "DELETE", "/api/account/push/channels/push_channel_1", ""},
    {"device add", "POST", "/api/account/push/channels/push_channel_1/devices",
     R"({"token":")" + std::string(kToken.rbegin(), kToken.rend()) + R"(","name":"Pad"})"},
    {"device update", "POST", "/api/account/push/channels/push_channel_1/devices",
     R"({"token":")" + kToken + R"(","name":"Renamed","tags":["beta"]})"},
    {"device delete", "DELETE", "/api/account/push/channels/push_channel_1/devices/push_dev_1", ""},
    {"send", "POST", "/api/account/push/channels/push_channel_1/send", R"({"title":"t","body":"b"})"},
    {"register, new channel", "POST", "/api/account/push/register",
     R"({"bundle_id":"com.example.other","token":")" + kToken + R"("})"},
    {"register, known channel", "POST", "/api/push/register",
     R"({"channel_id":"push_channel_1","token":")" + kToken + R"(","name":"Again"})"},
    {"app create", "POST", "/api/account/apps", R"({"name":"New","bundle_id":"com.example.new","sku":"SKU2"})"},
    {"purchase create", "POST", "/api/account/apps/app_1/iaps", R"({"product_id":"p1","reference_name":"P"})"},
};

TEST(PushFailedSave, EveryChangingRouteAnswers500AndStoresNothing) {
  SKIP_ON_WINDOWS("fills the disk with a file size rlimit");
#ifndef _WIN32
  for (const auto& route : kChangingRoutes) {
    SCOPED_TRACE(route.name);
    TestStore ts(seeded());
    Harness h({.store = ts.get(), .demo = true});
    const std::string file = stateFile(ts);
    const store::State before = ts.snapshot();
    testing::Reply rep;
    {
      FullDisk full;
      rep = h.send(route.method, route.path, route.body);
    }
    EXPECT_EQ(rep.status, 500) << rep.body;
    EXPECT_TRUE(rep.json().find("data") == nullptr) << "nothing is claimed: " << rep.body;
    EXPECT_TRUE(base::Contains(rep.message(), "file too large")) << rep.message();
    EXPECT_FALSE(base::Contains(rep.body, ts.dir())) << "no machine path: " << rep.body;
    EXPECT_EQ(stateFile(ts), file) << "the state file is unchanged byte for byte";
    EXPECT_FALSE(base::FileExists(ts.dir() + "/state.json.tmp"));
    EXPECT_EQ(ts.snapshot(), before);
    EXPECT_EQ(ts->PushSecret("push_channel_1"), "");

    // The same request once the disk has room again is stored.
    auto again = h.send(route.method, route.path, route.body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(stateFile(ts), file);
  }
#endif
}

// The two creations keep their own refusals: a taken SKU is still a
// conflict and an app that is not stored still not found.
TEST(PushFailedSave, CreationRefusalsKeepTheirStatus) {
  TestStore ts(seeded());
  Harness h({.store = ts.get(), .demo = true});
  auto taken = h.send("POST", "/api/account/apps", R"({"name":"Dup","bundle_id":"com.example.dup","sku":"sku1"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.message(), "sku already exists: sku1");
  auto noApp = h.send("POST", "/api/account/apps/app_9/iaps", R"({"product_id":"p1","reference_name":"P"})");
  EXPECT_EQ(noApp.status, 404) << noApp.body;
  EXPECT_EQ(noApp.message(), "app not found");
}

TEST(PushTextCaps, OverlongTextsAreRefusedNamingTheField) {
  const std::string over(257, 'x');
  // Within what the routes' bodies may hold at all.
  const std::string huge(60000, 'y');
  const std::string tok = R"(,"token":")" + kToken + R"(")";
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/api/account/push/channels", R"({"name":")" + huge + R"(","bundle_id":"com.x"})",
       "name is too long: 60000 characters, at most 256"},
      {"/api/account/push/channels", R"({"bundle_id":")" + over + R"("})",
       "bundle_id is too long: 257 characters, at most 256"},
      {"/api/account/push/channels", R"({"bundle_id":"com.x","tags":["ok",")" + over + R"("]})",
       "tags is too long: 257 characters, at most 256"},
      {"/api/account/push/channels", R"({"bundle_id":"com.x","key_id":")" + over + R"("})",
       "key_id is too long: 257 characters, at most 256"},
      {"/api/account/push/channels/push_channel_1/devices", R"({"name":")" + over + R"(")" + tok + "}",
       "name is too long: 257 characters, at most 256"},
      {"/api/account/push/channels/push_channel_1/devices", R"({"tags":[")" + huge + R"("])" + tok + "}",
       "tags is too long: 60000 characters, at most 256"},
      {"/api/account/push/channels/push_channel_1/devices", R"({"token":")" + huge + R"("})",
       "token is too long: 60000 characters, at most 256"},
      {"/api/account/push/register", R"({"bundle_id":"com.x","name":")" + over + R"(")" + tok + "}",
       "name is too long: 257 characters, at most 256"},
      {"/api/push/register", R"({"bundle_id":")" + huge + R"(")" + tok + "}",
       "bundle_id is too long: 60000 characters, at most 256"},
      {"/api/push/register", R"({"bundle_id":"com.x","tags":[")" + over + R"("])" + tok + "}",
       "tags is too long: 257 characters, at most 256"},
  };
  TestStore ts(seeded());
  Harness h({.store = ts.get(), .demo = true});
  const std::string file = stateFile(ts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " at " + c.path);
    auto rep = h.send("POST", c.path, c.body);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_EQ(stateFile(ts), file);

  // At the cap, counted in characters (a two-byte letter is one).
  std::string name;
  for (int i = 0; i < 256; ++i) name += "\xc3\xa9";
  auto ok = h.send("POST", "/api/account/push/channels", R"({"name":")" + name + R"(","bundle_id":"com.x"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.data()["name"].stringOr(""), name);
}

// A channel or device holds at most 64 tags (after splitting and removing
// repeats, whatever spelling): more are refused, also when a device would
// gather them over several registrations, and nothing changes.
TEST(PushTextCaps, TagListsPastTheCapAreRefused) {
  auto tags = [](int from, int n) {
    std::string out;
    for (int i = from; i < from + n; ++i) out += (out.empty() ? "\"t" : ",\"t") + std::to_string(i) + "\"";
    return "[" + out + "]";
  };
  const std::string tok = R"(,"token":")" + kToken + R"(")";
  const std::string dev = "/api/account/push/channels/push_channel_1/devices";
  struct Case {
    std::string what, path, body, message;
  } cases[] = {
      {"channel", "/api/account/push/channels", R"({"bundle_id":"com.x","tags":)" + tags(0, 65) + "}",
       "too many tags: 65, at most 64"},
      {"device", dev, R"({"tags":)" + tags(0, 5000) + tok + "}", "too many tags: 5000, at most 64"},
      // One text splits into many tags.
      {"one text of many", dev, R"({"tags":["a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z,)" + [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "n" + std::to_string(i) + ",";
         return s;
       }() + R"("])" + tok + "}",
       "too many tags: 66, at most 64"},
      {"app-side registration", "/api/push/register", R"({"bundle_id":"com.x","tags":)" + tags(0, 100) + tok + "}",
       "too many tags: 100, at most 64"},
  };
  TestStore ts(seeded());
  Harness h({.store = ts.get(), .demo = true});
  const std::string file = stateFile(ts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rep = h.send("POST", c.path, c.body);
    EXPECT_EQ(rep.status, 400) << rep.body.substr(0, 200);
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_EQ(stateFile(ts), file);

  // 64 tags fit, repeats in another case count once; the same device
  // registered again may not grow past the cap, and keeps what it had.
  auto first = h.send("POST", dev, R"({"tags":)" + tags(0, 60) + R"(,"name":"P")" + tok + "}");
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = h.send("POST", dev, R"({"tags":["T0","T1",)" + tags(60, 4).substr(1) + tok + "}");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_NE(again.data()["tags"].asArray(), nullptr);
  EXPECT_EQ(again.data()["tags"].asArray()->size(), 64u);
  const std::string full = stateFile(ts);
  auto over = h.send("POST", dev, R"({"tags":["t64"])" + tok + "}");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.message(), "too many tags: 65, at most 64");
  auto viaRegister = h.send("POST", "/api/push/register", R"({"channel_id":"push_channel_1","tags":["t99"])" + tok + "}");
  EXPECT_EQ(viaRegister.status, 400);
  EXPECT_EQ(viaRegister.message(), "too many tags: 65, at most 64");
  EXPECT_EQ(stateFile(ts), full);
  auto same = h.send("POST", dev, R"({"tags":["t1"],"name":"Q")" + tok + "}");
  EXPECT_EQ(same.status, 200) << "nothing new to hold";
}

// A notification whose payload the service would refuse for every device
// is refused before anything is sent or kept; one that just fits is sent.
TEST(PushTextCaps, PayloadPastTheServiceLimitIsRefused) {
  const size_t frame = apple::apnsPayload("", "").size();
  const std::string fits(apple::kAPNsMaxPayloadBytes - frame, 't');
  ASSERT_EQ(apple::apnsPayload(fits, "").size(), apple::kAPNsMaxPayloadBytes);
  auto body = [](const std::string& title, const std::string& text) {
    return R"({"title":")" + title + R"(","body":")" + text + R"("})";
  };
  TestStore ts(seeded());
  Harness h({.store = ts.get(), .demo = true});
  const std::string send = "/api/account/push/channels/push_channel_1/send";
  struct Case {
    const char* name;
    std::string title, text;
    size_t bytes;
  } cases[] = {
      {"one byte over", fits + "t", "", apple::kAPNsMaxPayloadBytes + 1},
      {"split between title and body", std::string(2100, 'a'), std::string(2100, 'b'), 4200 + frame},
      // Each written escaped, in six bytes: 700 characters, 4,200 bytes.
      {"escaped characters", "", std::string(700, '<'), 700 * 6 + frame},
  };
  const std::string file = stateFile(ts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = h.send("POST", send, body(c.title, c.text));
    EXPECT_EQ(rep.status, 400) << rep.body;
    EXPECT_EQ(rep.message(), "push payload is " + std::to_string(c.bytes) +
                                 " bytes, at most 4096 are accepted: shorten the title or body");
  }
  EXPECT_EQ(stateFile(ts), file) << "nothing is kept in the history";

  auto ok = h.send("POST", send, body(fits, ""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.data()["sent"].numberOr(0), 1);
  auto hist = h.get("/api/account/push/channels/push_channel_1/history");
  ASSERT_NE(hist.data().asArray(), nullptr);
  ASSERT_EQ(hist.data().asArray()->size(), 1u);
  EXPECT_EQ((*hist.data().asArray())[0]["title"].stringOr(""), fits);
}

}  // namespace
}  // namespace vellumar::engine
