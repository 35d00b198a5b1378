/*
 * Tests listing, reading, creating and updating account apps, in demo mode and against in-process
 * fakes of the remote services, and calls the merge, artwork and id-resolving functions directly.
 * A store holding the persistent state is shared with a harness that drives an engine over it. A
 * typical live test seeds the store, scripts the fake's replies, sends a request, then compares
 * the reply, its X-Cache header, the number of upstream calls and a snapshot of the store. The
 * fakes have to be scripted before the first request, because the call counts and cache states
 * asserted later start from there.
 */
#include "engine/apps/apps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/static_tables.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_iris.h"
#include "fakes/keys.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using model::App;

// Builds an app as the store would hold it. The name comes from a.ID, since id has already been
// moved from, and the "stored " prefix lets a test tell a local name from one that came from a
// listing.
App storedApp(std::string id, std::string bundle) {
  App a;
  a.ID = std::move(id);
  a.BundleID = std::move(bundle);
  a.Name = "stored " + a.ID;
  return a;
}

// The SKU is derived from the id, so id 100 gives SKU100. The locale is en-GB, which differs from
// the en-US default of a create, so a test can see that the value came from the listing.
std::string appResource(std::string_view id, std::string_view bundle, std::string_view name) {
  return fakes::ResourceJSON("apps", id,
                             fmt::format(R"({{"name":"{}","bundleId":"{}","sku":"SKU{}","primaryLocale":"en-GB"}})",
                                         name, bundle, id));
}

// A build that names its app and carries an icon template.
std::string iconBuild(std::string_view id, std::string_view appID, std::string_view icon) {
  // Doubled braces are fmt's escape for literal ones. The icon text goes in as an argument, so
  // placeholders such as {w} and {h} inside it reach the JSON untouched.
  std::string res = fakes::ResourceJSON(
      "builds", id, fmt::format(R"({{"iconAssetToken":{{"templateUrl":"{}","width":1024,"height":1024}}}})", icon));
  // Drops the closing brace of the resource so that relationships can follow as a sibling of
  // attributes. The last brace of the appended text closes the resource again; without this step
  // the JSON would be malformed.
  res.pop_back();
  return res + fmt::format(R"(,"relationships":{{"app":{{"data":{{"type":"apps","id":"{}"}}}}}}}})", appID);
}

// ---- rules ----

TEST(AppRules, ArtworkAddresses) {
  // The cases cover outer spaces, the scheme, the size part and blank input. The is1-ssl and is3
  // hosts move from http to https, while other.example keeps http. A size followed by bb becomes
  // 256x256bb.png whatever its extension was, but 100x100.jpg without bb stays as it is.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  http://is1-ssl.example/a/b/100x100bb.jpg ", "https://is1-ssl.example/a/b/256x256bb.png"},
      {"https://is2.example/x/512x512bb.webp", "https://is2.example/x/256x256bb.png"},
      {"http://other.example/x/100x100bb.jpg", "http://other.example/x/256x256bb.png"},
      {"http://is3.example/icon.png", "https://is3.example/icon.png"},
      {"https://is4.example/x/100x100.jpg", "https://is4.example/x/100x100.jpg"},
      {"   ", ""},
  };
  // Streaming the input names the failing case, since the expectation sits on one line for the
  // whole table.
  for (const auto& c : cases) EXPECT_EQ(normalizeITunesArtwork(c.in), c.want) << c.in;
}

// Covers the two ways a stored app is matched to a listed one. App one has a local id and is found
// by its bundle ID ignoring case; app two has a changed bundle ID and is found by its id. The
// third has neither in the listing and must vanish, so three stored apps and two listed ones give
// two results.
TEST(AppRules, MergeKeepsLocalKnowledgeAndDropsUnlisted) {
  App one = storedApp("app_aaaa1111", "Com.Example.One");
  one.IconURL = "https://old/icon.png";
  one.CreatedAt = base::Time::Unix(1700000000, 0);
  // A status and platform that disagree with the version below, so the result shows which source
  // wins: the merged app must take READY_FOR_SALE and MAC_OS from the version.
  one.Status = "BY HAND";
  one.Platform = "IOS";
  model::Version v;
  v.ID = "ver_1";
  v.State = "READY_FOR_SALE";
  v.Platform = "MAC_OS";
  v.ReviewInfo = model::ReviewDetailInfo{};
  // A demo password is kept only on this side; the listed app built below has no versions, so the
  // merge has to carry it over from the stored app.
  v.ReviewInfo->DemoAccountPassword = "demo-secret";
  one.Versions = {v};
  App two = storedApp("200", "com.two");
  // App two has no versions to derive a status from, so its hand-set status ends up empty, while
  // its platform TV_OS is kept because nothing replaces it.
  two.Status = "BY HAND";
  two.Platform = "TV_OS";
  two.IconURL = "   ";
  App gone = storedApp("app_gone0000", "com.gone");

  // The listed apps carry id, bundle ID and name only. Whatever else appears in the result must
  // therefore come from the stored apps.
  std::vector<App> remote(2);
  remote[0].ID = "100";
  remote[0].BundleID = "com.example.ONE";
  remote[0].Name = "";
  remote[1].ID = "200";
  remote[1].BundleID = "com.renamed";
  remote[1].Name = "Two";
  auto out = mergeRemoteApps(remote, {one, two, gone});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "100");
  EXPECT_EQ(out[0].Name, "") << "remote values win, also when empty";
  EXPECT_EQ(out[0].BundleID, "com.example.ONE");
  ASSERT_EQ(out[0].Versions.size(), 1u);
  EXPECT_EQ(out[0].Versions[0].ReviewInfo->DemoAccountPassword, "demo-secret");
  EXPECT_EQ(out[0].IconURL, "https://old/icon.png");
  EXPECT_EQ(out[0].CreatedAt, one.CreatedAt);
  EXPECT_EQ(out[0].Status, "READY_FOR_SALE");
  EXPECT_EQ(out[0].Platform, "MAC_OS") << "the first version's platform wins";
  EXPECT_EQ(out[1].Status, "") << "a status set by hand does not survive";
  EXPECT_EQ(out[1].Platform, "TV_OS");
  EXPECT_EQ(out[1].IconURL, "") << "a blank stored address is no address";
}

// ---- demo ----

class AppsDemo : public ::testing::Test {
 protected:
  // The store is declared before the harness, so it is constructed first and destroyed last; the
  // harness is handed a pointer to it and must not outlive it.
  AppsDemo() : h({.store = ts.get(), .demo = true}) {}
  TestStore ts;
  Harness h;
};

TEST_F(AppsDemo, CreateListGetUpdate) {
  EXPECT_EQ(h.get("/api/account/apps").body, R"({"data":[]})" "\n");
  // The locale holds only spaces, which counts as not given and yields en-US. The platform is in
  // lower case to show that it is stored without being normalised.
  auto made = h.send("POST", "/api/account/apps",
                     R"({"name":"Demo","bundle_id":"com.demo","sku":"SKU1","primary_locale":"   ","platform":"ios"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto rec = made.data();
  std::string id = rec["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "app_")) << id;
  // Four characters of "app_" plus eight more make twelve. The prefix marks an id made locally,
  // which the resolver later treats differently from a service id.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(rec["primary_locale"].stringOr(""), "en-US");
  EXPECT_EQ(rec["platform"].stringOr(""), "ios") << "kept as sent";
  EXPECT_EQ(rec["status"].stringOr("x"), "");
  EXPECT_EQ(h.get("/api/account/apps").data().asArray()->size(), 1u);
  EXPECT_EQ(h.get("/api/account/apps/" + id).data()["name"].stringOr(""), "Demo");
  // Demo reads carry no X-Cache header, unlike the live ones, which report MISS, HIT or BYPASS.
  EXPECT_TRUE(h.get("/api/account/apps/" + id).header.Get("X-Cache").empty());

  // SKUs are compared ignoring case, so sku1 collides with the stored SKU1 although name and
  // bundle ID differ. The message repeats the spelling that was sent, and the store still holds
  // one app.
  auto dup = h.send("POST", "/api/account/apps", R"({"name":"Other","bundle_id":"com.other","sku":"sku1"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.message(), "sku already exists: sku1");
  EXPECT_EQ(ts.snapshot().Apps.size(), 1u);

  // An update applies only what it can use: the empty name leaves "Demo" in place while the status
  // in the same body takes effect. The later body with nothing but price_point is still answered
  // 200.
  auto upd = h.send("PATCH", "/api/account/apps/" + id, R"({"name":"","status":"READY","price_point":"0.99"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.data()["name"].stringOr(""), "Demo") << "an empty name changes nothing";
  EXPECT_EQ(upd.data()["status"].stringOr(""), "READY");
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/" + id, R"({"price_point":"1"})").status, 200);
}

TEST_F(AppsDemo, BadInput) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // Null where the wording belongs to the JSON decoder; the loop then asks only for a message
    // that is not empty.
    const char* message;
  } cases[] = {
      {"POST", "/api/account/apps", R"({"bundle_id":"a.b","sku":"s"})", 400, "name, bundle_id and sku are required"},
      {"POST", "/api/account/apps", R"({"name":"n","bundle_id":"  ","sku":"s"})", 400,
       "name, bundle_id and sku are required"},
      {"POST", "/api/account/apps", R"({"name":"n","bundle_id":"a.b","sku":" \t"})", 400,
       "name, bundle_id and sku are required"},
      {"POST", "/api/account/apps", "", 400, "EOF"},
      {"POST", "/api/account/apps", R"({"name":5})", 400, nullptr},
      {"PATCH", "/api/account/apps/app_nothere", R"({"name":"x"})", 404, "app not found"},
      {"PATCH", "/api/account/apps/app_nothere", "[", 400, nullptr},
      {"GET", "/api/account/apps/app_nothere", "", 404, "app not found"},
      {"GET", "/api/account/apps/%2e%2e%2Fx", "", 404, "app not found"},
  };
  // All cases run against the same store, so the check after the loop that it is empty covers each
  // of them at once. The encoded path %2e%2e%2Fx is looked up like any other id and gives 404.
  for (const auto& c : cases) {
    auto rep = h.send(c.method, c.path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << rep.body;
    if (c.message) EXPECT_EQ(rep.message(), c.message) << c.body;
    else EXPECT_FALSE(rep.message().empty());
  }
  EXPECT_TRUE(ts.snapshot().Apps.empty());
  // A name of 33 MiB, to reach a body far above what a create needs. The answer is a plain 400 and
  // nothing is stored.
  std::string big = R"({"name":")" + std::string(33 * 1024 * 1024, 'a') + R"(","bundle_id":"a.b","sku":"s"})";
  auto rep = h.send("POST", "/api/account/apps", big);
  EXPECT_EQ(rep.status, 400);
  EXPECT_TRUE(ts.snapshot().Apps.empty());
}

TEST_F(AppsDemo, AFailedSaveKeepsTheStoredApps) {
  auto made = h.send("POST", "/api/account/apps", R"({"name":"A","bundle_id":"a.b","sku":"s"})");
  std::string id = made.data()["id"].stringOr("");
  // App A is saved before this point so that both writes have something to spoil: the failed
  // create of B must leave one app, and the failed rename to C must leave the name A. A change
  // kept in memory after a failed save would show in the snapshot below.
  ts.breakSaves(true);
  // A save that fails is the engine's failure, not a conflict.
  EXPECT_EQ(h.send("POST", "/api/account/apps", R"({"name":"B","bundle_id":"b.c","sku":"t"})").status, 500);
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/" + id, R"({"name":"C"})").status, 500);
  ts.breakSaves(false);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps.size(), 1u);
  EXPECT_EQ(st.Apps[0].Name, "A");
}

// ---- live ----

store::State keyState() {
  store::State st;
  // The id acct1 has to match the one passed to setSecret by the tests that use this state, or the
  // account would be left without credentials.
  addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  return st;
}

// Members are built in declaration order, whatever order the initialiser list suggests: fake,
// store, harness. They go away in reverse, so the engine drops its connections before the fake
// stops; the other way round the fake would wait for its kept-alive connections.
class AppsLive : public ::testing::Test {
 protected:
  explicit AppsLive(store::State st = keyState()) : ts(st), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
  }
  // The handler keeps its own copy of the list, because it runs later, when the request arrives,
  // and the parameter is gone by then.
  void listApps(std::vector<std::string> apps) {
    asc.On("GET", "/v1/apps", [apps](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(200, fakes::ListReply(apps));
    });
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(AppsLive, RefreshMergesByBundleAndDropsLocalApps) {
  // Matched to the listed app 100 by bundle ID ignoring case. It brings a creation time and a
  // version, which the listing does not supply, so both must survive while id, SKU and locale come
  // from the remote side.
  App one = storedApp("app_aaaa1111", "COM.example.one");
  one.CreatedAt = base::Time::Unix(1700000000, 0);
  model::Version v;
  v.ID = "ver_1";
  v.State = "PREPARE_FOR_SUBMISSION";
  one.Versions = {v};
  App local = storedApp("app_bbbb2222", "com.local");
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {one, local};
    return base::Error();
  }));
  listApps({appResource("100", "com.example.one", "One"), appResource("200", "com.two", "Two")});
  // An unfiltered request returns a build for app 100 only, which gives that app its icon. App 200
  // is missing there, so the engine asks with a filter for its builds, gets none, and records the
  // check time without an icon.
  asc.On("GET", "/v1/builds", [](const fakes::RecordedRequest& r) {
    if (base::Contains(r.query, "filter")) return fakes::FakeReply::JSON(200, fakes::ListReply({}));
    return fakes::FakeReply::JSON(200, fakes::ListReply({iconBuild("b1", "100", "https://is1.example/{w}x{h}bb.{f}")}));
  });
  asc.On("GET", "/v1/apps/*", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({}));
  });

  auto first = h.get("/api/account/apps");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("X-Cache"), "MISS");
  auto list = *first.data().asArray();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"].stringOr(""), "100");
  EXPECT_EQ(list[0]["sku"].stringOr(""), "SKU100");
  EXPECT_EQ(list[0]["primary_locale"].stringOr(""), "en-GB");
  EXPECT_EQ(list[0]["status"].stringOr(""), "PREPARE_FOR_SUBMISSION");
  // 1700000000 seconds after the epoch, as set on the stored app above, written in UTC.
  EXPECT_EQ(list[0]["created_at"].stringOr(""), "2023-11-14T22:13:20Z");
  EXPECT_EQ((*list[0]["versions"].asArray()).size(), 1u);
  // The template's {w}, {h} and {f} are filled with 256, 256 and png.
  EXPECT_EQ(list[0]["icon_url"].stringOr(""), "https://is1.example/256x256bb.png");
  EXPECT_EQ(list[1]["id"].stringOr(""), "200");
  EXPECT_EQ(list[1]["icon_url"].stringOr(""), "");
  EXPECT_NE(list[1]["icon_checked_at"].stringOr(""), "0001-01-01T00:00:00Z") << "asked its own builds";

  // Traces the cache by call counts: the first read made one listing, this one is served without
  // another, and refresh=1 skips the cache and makes the second.
  EXPECT_EQ(h.get("/api/account/apps").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 1u);
  EXPECT_EQ(h.get("/api/account/apps?refresh=1").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 2u);
  EXPECT_EQ(asc.Requests("GET", "/v1/apps")[0].query, "limit=200&fields[apps]=name,bundleId,sku,primaryLocale");

  // The refresh fed the bundle cache: a local id resolves without a listing.
  auto api = h.eng->ascClient();
  ASSERT_TRUE(api.ok());
  // This app has a local id and an upper-case bundle ID, so it can only be resolved through the
  // bundle cache. The listing count staying at 2 proves that no request was made for it.
  auto id = h.eng->resolveRemoteAppID(base::Context::Background(), *api.client, storedApp("app_x", "COM.TWO"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "200");
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 2u);
}

// A client that takes gzip gets the kept list as one sized gzip member,
// and what curl --compressed and Python's gzip read from it is the plain
// reply byte for byte, also after a store change. A gzip refused by weight,
// no Accept-Encoding at all, and a list too short to be worth it go out as
// they are; both forms say they vary by Accept-Encoding.
TEST(AppListReply, GzipForClientsThatTakeIt) {
  SKIP_WITHOUT_POSIX_SHELL();
  store::State st;
  // Thirty apps with long names push the plain reply over kAppListGzipMin, which the loop asserts
  // before it looks at any compressed reply.
  for (int i = 0; i < 30; ++i) {
    App a = storedApp(std::to_string(1000 + i), "com.example.app" + std::to_string(i));
    a.Name = "App number " + std::to_string(i) + " with a name of some length";
    st.Apps.push_back(a);
  }
  TestStore ts(st);
  // A real socket is needed here, because curl connects to the engine by its address and the
  // length header is compared with the bytes received.
  Harness wire({.socket = true, .store = ts.get(), .demo = true});
  wire.start();
  std::string url = "http://" + wire.hostport() + "/api/account/apps";
  std::string dir = testutil::NewTestDir("applist-gzip");
  // Decompresses with Python rather than the engine's own code, so the test does not depend on two
  // halves of one implementation agreeing. The bytes are written in binary mode, as text mode may
  // alter them on some platforms.
  auto gunzip = [&](const std::string& bytes) {
    std::string path = dir + "/reply.gz";
    std::ofstream(path, std::ios::binary) << bytes;
    return testutil::RunShell("python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],\"rb\").read()))' " + path).out;
  };
  // Vary may be sent as several header lines, so each value is searched instead of just the first.
  auto varies = [](const Reply& r) {
    for (const auto& v : r.header.Values("Vary"))
      if (base::Contains(v, "Accept-Encoding")) return true;
    return false;
  };
  // The second round repeats the checks after a rename. A compressed body kept from the first
  // round would then no longer unpack to the plain reply.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a change" : "first");
    auto plain = wire.get("/api/account/apps");
    ASSERT_EQ(plain.status, 200);
    ASSERT_GT(plain.body.size(), kAppListGzipMin);
    EXPECT_FALSE(plain.header.Has("Content-Encoding"));
    EXPECT_TRUE(varies(plain));
    auto gz = wire.call("GET", "/api/account/apps", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header.Get("Content-Length"), std::to_string(gz.body.size()));
    EXPECT_EQ(gz.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(varies(gz));
    // Guards against a gzip member that is valid but barely compressed; thirty nearly identical
    // records should shrink to under a third.
    EXPECT_LT(gz.body.size(), plain.body.size() / 3);
    EXPECT_TRUE(gunzip(gz.body) == plain.body);
    // Curl is optional: "command -v" prints nothing where it is not installed, and the comparison
    // is skipped.
    if (!testutil::RunShell("command -v curl").out.empty())
      EXPECT_TRUE(testutil::RunShell("curl -s --compressed " + url).out == plain.body);
    // A weight of 0 means not acceptable in HTTP, so finding the word gzip in the header is not
    // enough to compress.
    auto refused = wire.call("GET", "/api/account/apps", {{"Accept-Encoding", "gzip;q=0, br"}});
    EXPECT_FALSE(refused.header.Has("Content-Encoding"));
    EXPECT_EQ(refused.body, plain.body);
    ASSERT_FALSE(ts->Mutate([&](store::State& s) {
      s.Apps[3].Name += " renamed";
      return base::Error();
    }));
  }
  // Cuts the list down to its first app, which brings the reply below the minimum. The client
  // still accepts gzip, so only the size can be the reason for a plain reply.
  ASSERT_FALSE(ts->Mutate([&](store::State& s) {
    s.Apps.resize(1);
    return base::Error();
  }));
  auto shortList = wire.call("GET", "/api/account/apps", {{"Accept-Encoding", "gzip"}});
  EXPECT_LT(shortList.body.size(), kAppListGzipMin);
  EXPECT_FALSE(shortList.header.Has("Content-Encoding"));
  EXPECT_TRUE(base::Contains(shortList.body, "com.example.app0"));
  (void)base::RemoveAll(dir);
}

// The kept reply body follows the store: a change made anywhere (here
// straight in the store, with no handler to invalidate anything) shows in
// the next read, still a HIT, and the reply is byte for byte the list's
// encoding, sized, over a real connection too.
TEST_F(AppsLive, KeptListReplyFollowsEveryStoreChange) {
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {storedApp("100", "com.example.one")};
    return base::Error();
  }));
  listApps({appResource("100", "com.example.one", "One")});
  asc.On("GET", "/v1/builds", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({}));
  });
  asc.On("GET", "/v1/apps/*", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({}));
  });
  // A second engine over the same store. The fixture connected only its own harness to the fake,
  // so this one gets the base URL by hand, before it starts.
  Harness wire({.socket = true, .store = ts.get(), .demo = false});
  wire.eng->ASCBaseURL = asc.BaseURL();
  wire.start();
  // Encodes the store's present content at each call, so the same helper serves before and after a
  // change. The trailing newline is part of the reply.
  auto expected = [&] {
    auto text = json::Marshal(ts.snapshot().Apps);
    return "{\"data\":" + (text.ok() ? *text : std::string()) + "}\n";
  };
  // Each engine has its own cache state over the shared store, which is why the second harness
  // also begins with a MISS.
  for (Harness* hh : {&h, &wire}) {
    SCOPED_TRACE(hh == &h ? "in process" : "socket");
    auto first = hh->get("/api/account/apps");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header.Get("X-Cache"), "MISS");
    EXPECT_EQ(first.body, expected());
    EXPECT_EQ(first.header.Get("Content-Type"), "application/json; charset=utf-8");
    auto hit = hh->get("/api/account/apps");
    EXPECT_EQ(hit.header.Get("X-Cache"), "HIT");
    EXPECT_EQ(hit.body, first.body);
    if (hh == &wire) {
      EXPECT_EQ(hit.header.Get("Content-Length"), std::to_string(hit.body.size()));
      EXPECT_FALSE(hit.header.Has("Transfer-Encoding"));
    }
    // Goes around the handlers on purpose. The next read must show the new name and still be a
    // HIT, so the kept body has to be checked against the store and not only dropped by the routes
    // that write.
    ASSERT_FALSE(ts->Mutate([&](store::State& st) {
      st.Apps[0].Name += " renamed";
      return base::Error();
    }));
    auto changed = hh->get("/api/account/apps");
    EXPECT_EQ(changed.header.Get("X-Cache"), "HIT");
    EXPECT_EQ(changed.body, expected());
    EXPECT_NE(changed.body, first.body);
    EXPECT_EQ(hh->get("/api/account/apps?refresh=1").header.Get("X-Cache"), "BYPASS");
  }
  // A large list (over the write buffer) is still one sized reply.
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    // The names alone come to 400 times 200, or 80000 bytes, which is above the 65536 asserted
    // below. The read that follows has no refresh, since a new listing would drop these local
    // apps.
    for (int i = 0; i < 400; ++i) {
      App a = storedApp("app_local" + std::to_string(i), "com.local" + std::to_string(i));
      a.Name = std::string(200, 'n');
      st.Apps.push_back(a);
    }
    return base::Error();
  }));
  auto big = wire.get("/api/account/apps");
  EXPECT_GT(big.body.size(), 64u * 1024);
  EXPECT_EQ(big.body, expected());
  EXPECT_EQ(big.header.Get("Content-Length"), std::to_string(big.body.size()));
}

// Against the stateful fake: 210 apps come in two pages and all of them
// are stored; the listing asks for the four attributes only.
TEST_F(AppsLive, StatefulFakeListsEveryPage) {
  asc.EnableState();
  // The listing asks for 200 apps a page, so 210 need a second page holding the last ten. The ids
  // run from 5000 to 5209.
  for (int i = 0; i < 210; ++i) {
    std::string id = std::to_string(5000 + i);
    asc.Put("apps", id, json::Object{{"name", "N" + id}, {"bundleId", "com.p" + id}, {"sku", "S" + id},
                                     {"primaryLocale", "en-US"}});
  }
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    // This app is absent from the fake, so the count of exactly 210 also shows that it was
    // dropped.
    st.Apps = {storedApp("app_gone0000", "com.gone")};
    for (auto& a : st.Apps) a.IconURL = "https://kept";
    return base::Error();
  }));
  auto rep = h.get("/api/account/apps");
  ASSERT_EQ(rep.status, 200) << rep.body.substr(0, 300);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps.size(), 210u);
  EXPECT_EQ(st.Apps[0].ID, "5000");
  EXPECT_EQ(st.Apps[209].BundleID, "com.p5209");
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 2u) << "two pages";
}

TEST_F(AppsLive, NoIconWorkWhenEveryAppHasOne) {
  App a = storedApp("100", "com.a");
  a.IconURL = "https://kept/icon.png";
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {a};
    return base::Error();
  }));
  listApps({appResource("100", "com.a", "A")});
  ASSERT_EQ(h.get("/api/account/apps").status, 200);
  // The stored app already has an icon address, which the merge keeps, so neither the general
  // builds request nor a per-app one is due.
  EXPECT_EQ(asc.Count("GET", "/v1/builds"), 0u);
  EXPECT_EQ(ts.snapshot().Apps[0].IconURL, "https://kept/icon.png");
}

TEST_F(AppsLive, PerAppLookupsRunSixAtOnceAndAreThrottled) {
  std::vector<std::string> listed;
  std::vector<App> stored;
  base::Time now = base::Time::Now().UTC();
  // Of the twelve apps, two were checked too recently, two long enough ago, and eight not at all,
  // which leaves ten to ask. The ages 10 and 31 minutes lie on either side of the recheck
  // interval.
  for (int i = 0; i < 12; ++i) {
    std::string id = std::to_string(1000 + i);
    listed.push_back(appResource(id, "com.app" + id, "A"));
    App s = storedApp(id, "com.app" + id);
    // Two were checked 10 minutes ago, two 31 minutes ago.
    if (i < 2) s.IconCheckedAt = now.Add(-10min);
    else if (i < 4) s.IconCheckedAt = now.Add(-31min);
    stored.push_back(s);
  }
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = stored;
    return base::Error();
  }));
  listApps(listed);
  // Handlers run on the fake's side while the test waits for its reply, so the counters they share
  // are guarded by this mutex.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0;
  bool open = false;
  asc.On("GET", "/v1/builds", [&](const fakes::RecordedRequest& r) {
    // The unfiltered request gets an empty list, so no app finds its icon there and the per-app
    // requests have to follow.
    if (!base::Contains(r.query, "filter[app]=")) return fakes::FakeReply::JSON(200, fakes::ListReply({}));
    // The 12 is the length of "filter[app]=", which leaves the app id up to the next ampersand.
    std::string app = r.query.substr(r.query.find("filter[app]=") + 12);
    app = app.substr(0, app.find('&'));
    std::unique_lock lock(mu);
    // Holds each request until six are inside at once, then opens the gate for good, so the
    // remaining four do not wait. If fewer ever overlap, the five-second limit lets the test fail
    // on the maximum instead of hanging.
    maxInFlight = std::max(maxInFlight, ++inFlight);
    if (inFlight >= 6) open = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return open; });
    --inFlight;
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({iconBuild("b" + app, app, "https://img.example/" + app + "/{w}x{h}.{f}")}));
  });
  auto rep = h.get("/api/account/apps");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(maxInFlight, 6);
  // One unfiltered request plus one for each of the ten apps that were due.
  EXPECT_EQ(asc.Count("GET", "/v1/builds"), 1u + 10u) << "the two checked 10 minutes ago are not asked";
  auto st = ts.snapshot();
  EXPECT_EQ(st.Apps[0].IconURL, "");
  // A skipped app keeps its old check time. Renewing it without asking would push the next check
  // further away at each refresh.
  EXPECT_EQ(st.Apps[0].IconCheckedAt, stored[0].IconCheckedAt);
  EXPECT_EQ(st.Apps[2].IconURL, "https://img.example/1002/256x256.png");
  EXPECT_FALSE(st.Apps[2].IconCheckedAt.Before(now));
}

TEST_F(AppsLive, AppleFailuresKeepTheStoredApps) {
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {storedApp("app_keep0000", "com.keep")};
    return base::Error();
  }));
  // An error from the service must not be taken for an empty listing, since the merge drops apps
  // that are not listed and would wipe the store.
  asc.On("GET", "/v1/apps", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"down"}]})");
  });
  auto rep = h.get("/api/account/apps");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 拉取 App 失败：asc GET ")) << rep.message();
  EXPECT_EQ(ts.snapshot().Apps.size(), 1u);
}

TEST(AppsLiveAccounts, ClientErrorsAnswerTheirStatus) {
  store::State none;
  TestStore ts(none);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.get("/api/account/apps");
  // No account at all answers 401. The second harness below has an active account, but of web
  // mode, which cannot list apps here and answers 400.
  EXPECT_EQ(rep.status, 401);
  EXPECT_EQ(rep.message(), errNotLoggedIn.message());
  store::State web;
  addActiveAccount(web, "w1", std::string(model::kModeWeb));
  TestStore ts2(web);
  Harness h2({.store = ts2.get(), .demo = false});
  EXPECT_EQ(h2.get("/api/account/apps").status, 400);
}

TEST_F(AppsLive, ResolveMakesOneListingPerFreshnessForLocalIDs) {
  listApps({appResource("300", "COM.Example.Up", "Up")});
  auto api = h.eng->ascClient();
  ASSERT_TRUE(api.ok());
  auto ctx = base::Context::Background();
  // An id without the local prefix is returned as it stands, even though this bundle ID is not in
  // the listing. The zero listings counted below confirm that nothing was asked.
  auto numeric = h.eng->resolveRemoteAppID(ctx, *api.client, storedApp("987", "com.unlisted"));
  EXPECT_EQ(*numeric, "987");
  auto upper = h.eng->resolveRemoteAppID(ctx, *api.client, storedApp("APP_12345678", ""));
  EXPECT_EQ(*upper, "APP_12345678") << "only the exact lower-case prefix is local";
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 0u);
  // Three lookups of the same local id share one listing: the first fills the cache and the others
  // read it. The bundle ID matches although its case differs from the listed one.
  for (int i = 0; i < 3; ++i) {
    auto id = h.eng->resolveRemoteAppID(ctx, *api.client, storedApp("app_12345678", "com.example.up"));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "300");
  }
  EXPECT_EQ(asc.Count("GET", "/v1/apps"), 1u);
  // An empty id is not passed through but looked up by bundle ID, which is empty as well. The
  // error therefore has a gap where the bundle ID would be printed.
  auto blank = h.eng->resolveRemoteAppID(ctx, *api.client, storedApp("", ""));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "App Store Connect 中未找到 Bundle ID ，请先在 App Store Connect 创建 App");
  EXPECT_FALSE(h.eng->snapshotApp("ANY"));
}

TEST_F(AppsLive, GetRefreshesVersionsAndAnswersNotFoundWhenGone) {
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {storedApp("100", "com.a")};
    return base::Error();
  }));
  // The stored app has no versions and no status. Both appear in the reply only because the read
  // fetches the versions and derives the status from them.
  asc.On("GET", "/v1/apps/100/appStoreVersions", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("appStoreVersions", "v9",
                                                   R"({"versionString":"2.0","appStoreState":"READY_FOR_SALE"})")}));
  });
  auto rep = h.get("/api/account/apps/100");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(rep.data()["status"].stringOr(""), "READY_FOR_SALE");
  EXPECT_EQ((*rep.data()["versions"].asArray())[0]["id"].stringOr(""), "v9");
  EXPECT_EQ(h.get("/api/account/apps/100").header.Get("X-Cache"), "HIT");
  // Setting the route again replaces its first handler. With refresh=true the cached copy is not
  // used, so the refusal comes back as 502 even though an earlier read had succeeded.
  asc.On("GET", "/v1/apps/100/appStoreVersions", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(403, R"({"errors":[{"detail":"no"}]})");
  });
  auto failed = h.get("/api/account/apps/100?refresh=true");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 同步版本失败：")) << failed.message();
}

// ---- public lookup ----

TEST_F(AppsLive, LookupBatchesAndSkipsBadReplies) {
  fakes::FakeASC lookup;
  // The trailing slash must not lead to a double one in the request path, or the /lookup handler
  // would not match.
  h.eng->AppLookupBaseURL = lookup.BaseURL() + "/";
  std::atomic<int> calls{0};
  lookup.On("GET", "/lookup", [&](const fakes::RecordedRequest& r) {
    // The second call gets a reply that is not JSON. That batch is skipped, and the results of the
    // first one still have to be returned.
    int n = ++calls;
    if (n == 2) return fakes::FakeReply::JSON(200, "not json");
    EXPECT_TRUE(base::Contains(r.query, "&country=us")) << r.query;
    return fakes::FakeReply::JSON(
        200, R"({"resultCount":2,"results":[{"trackId":1,"artworkUrl512":" ","artworkUrl100":"http://is5.example/a/100x100bb.jpg"},)"
             R"({"trackId":0,"artworkUrl60":"https://x/y.png"},{"trackId":2,"artworkUrl60":"https://x/60x60bb.png"}]})");
  });
  std::vector<std::string> ids;
  // At 100 ids a request, 150 ids make one full batch and one of 50.
  for (int i = 0; i < 150; ++i) ids.push_back(std::to_string(i + 1));
  auto got = lookupITunesArtwork(*h.eng, base::Context::Background(), ids, "us");
  EXPECT_EQ(calls.load(), 2) << "100 ids a request";
  auto reqs = lookup.Requests("GET", "/lookup");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(reqs[0].query, "id=1%2C2%2C3%2C")) << reqs[0].query;
  // Of the three results, trackId 0 is dropped. Track 1 has a blank 512 address and falls back to
  // its 100 one; track 2 has only the 60 one. Both addresses are then normalised to 256x256bb.png.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["1"], "https://is5.example/a/256x256bb.png");
  EXPECT_EQ(got["2"], "https://x/256x256bb.png");
  EXPECT_TRUE(lookupITunesArtwork(*h.eng, base::Context::Background(), {}, "us").empty());
  // The engine keeps its connection to the lookup fake, which goes first:
  // stopping, the fake would wait out its 30 s keep-alive on it.
  h.eng->clients.clear();
}

TEST(AppsPublicLookup, AskedOnlyWithoutABaseOverrideAndOnlyForNumericIDs) {
  fakes::FakeASC asc, lookup;
  TestStore ts(keyState());
  ts.setSecret("acct1", fakes::GenerateECPKCS8(), "");
  // The default base URL is process-wide, so it is saved here and put back right after the
  // request, ahead of the first ASSERT that could leave the test early and let the change reach
  // other tests.
  std::string saved = apple::DefaultASCBaseURL();
  apple::SetDefaultASCBaseURL(asc.BaseURL());
  Harness h({.store = ts.get(), .demo = false});
  // An override on the engine would turn the public lookup off. It is left empty, and the fake is
  // reached through the process-wide default instead.
  h.eng->ASCBaseURL.clear();
  h.eng->AppLookupBaseURL = lookup.BaseURL();
  asc.On("GET", "/v1/apps", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({appResource("555", "com.pub", "P"),
                                                         appResource("local-x", "com.loc", "L")}));
  });
  asc.On("GET", "/v1/builds", [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(200, fakes::ListReply({})); });
  asc.On("GET", "/v1/apps/*", [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(200, fakes::ListReply({})); });
  // The lookup for us finds nothing, which makes the engine try cn with the same id. The id
  // local-x is not numeric, so it must not appear in either query.
  lookup.On("GET", "/lookup", [](const fakes::RecordedRequest& r) {
    if (!base::Contains(r.query, "country=cn")) return fakes::FakeReply::JSON(200, R"({"results":[]})");
    return fakes::FakeReply::JSON(200, R"({"results":[{"trackId":555,"artworkUrl100":"https://is9.example/1/100x100bb.jpg"}]})");
  });
  auto rep = h.get("/api/account/apps");
  apple::SetDefaultASCBaseURL(saved);
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto reqs = lookup.Requests("GET", "/lookup");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "id=555&country=us");
  EXPECT_EQ(reqs[1].query, "id=555&country=cn");
  auto list = *rep.data().asArray();
  EXPECT_EQ(list[0]["icon_url"].stringOr(""), "https://is9.example/1/256x256bb.png");
  EXPECT_EQ(list[0]["icon_checked_at"].stringOr(""), "0001-01-01T00:00:00Z") << "a lookup hit is no per-app check";
}

// ---- live create ----

class AppsCreateLive : public ::testing::Test {
 protected:
  // The account gets both an API key and a web session cookie, the latter issued by the fake,
  // because creating an app goes through the web session. The fake is declared first so that it
  // outlives the engine connected to it.
  AppsCreateLive() : ts(keyState()), h({.store = ts.get(), .demo = false}) {
    ts.setSecret("acct1", fakes::GenerateECPKCS8(), iris.SessionCookie);
    h.eng->IrisBaseURL = iris.BaseURL();
  }
  fakes::FakeIris iris;
  TestStore ts;
  Harness h;
};

TEST_F(AppsCreateLive, GoesThroughTheWebSessionAndReplacesTheSameSKU) {
  App old = storedApp("app_old00000", "com.old");
  // Differs from the SKU in the request only by case, so the new app takes this one's place at
  // index 0 and the other app stays. The one version given to the old app must not pass to the new
  // one.
  old.SKU = "ABC";
  old.Versions.resize(1);
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {old, storedApp("app_other000", "com.other")};
    return base::Error();
  }));
  auto rep = h.send("POST", "/api/account/apps",
                    R"({"name":"New","bundle_id":"com.new","sku":"abc","company_name":"Co","platform":"MAC_OS"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["id"].stringOr(""), "6400000001");
  auto posts = iris.http().Requests("POST", "/iris/v1/apps");
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::Parse(posts[0].body);
  ASSERT_TRUE(body.ok());
  auto attrs = (*body)["data"]["attributes"];
  EXPECT_EQ(attrs["companyName"].stringOr(""), "Co");
  EXPECT_EQ(attrs["primaryLocale"].stringOr(""), "en-US");
  // The platform is accepted from the client but is not among the attributes sent to the service.
  EXPECT_EQ(attrs.find("platform"), nullptr);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps.size(), 2u);
  EXPECT_EQ(st.Apps[0].ID, "6400000001") << "in place of the stored app with that SKU";
  EXPECT_TRUE(st.Apps[0].Versions.empty());
}

TEST_F(AppsCreateLive, RefusalsStoreNothing) {
  iris.http().On("POST", "/iris/v1/apps", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(409, R"({"errors":[{"status":"409","detail":"bundle taken"}]})");
  });
  auto rep = h.send("POST", "/api/account/apps", R"({"name":"N","bundle_id":"com.n","sku":"S"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 创建 App 失败：")) << rep.message();
  // The error text is built from a failed call that used the session cookie, so this makes sure
  // the cookie does not end up in the reply.
  EXPECT_FALSE(base::Contains(rep.body, iris.SessionCookie));
  EXPECT_TRUE(ts.snapshot().Apps.empty());
}

// A fault at each call of the create (the lookup by bundle ID, the
// creation), then one retry of the same body: the service and the store end
// with the one app, under the service's id, and a failed first reply
// claims nothing it did not do. (A stall needs the web client's own time
// limit to pass; a lost reply stands for the unknown outcome.)
TEST(AppsCreateLiveFaults, ARetryEndsWithOneAppStored) {
  const std::string body = R"({"name":"New","bundle_id":"com.new","sku":"NEW1"})";
  using Fault = fakes::FakeASC::Fault;
  // Every fault at the creation; at the lookup, which changes nothing, a
  // refusal and a reset stand for the rest.
  const struct {
    const char *method, *path;
    Fault fault;
  } cases[] = {
      {"GET", "/iris/v1/apps", Fault::Answer(500)},        {"GET", "/iris/v1/apps", Fault::Reset()},
      {"POST", "/iris/v1/apps", Fault::Answer(500)},       {"POST", "/iris/v1/apps", Fault::Answer(409)},
      {"POST", "/iris/v1/apps", Fault::Answer(429, 3)},    {"POST", "/iris/v1/apps", Fault::Reset()},
      {"POST", "/iris/v1/apps", Fault::Lost()},
  };
  // Each case gets its own fake, store and engine, so neither a created app nor a cached session
  // carries over from one fault to the next.
  for (const auto& c : cases) {
    std::string name = std::string(c.method) + " " + c.path + "/" + c.fault.Name();
    fakes::FakeIris iris;
    TestStore ts(keyState());
    ts.setSecret("acct1", fakes::GenerateECPKCS8(), iris.SessionCookie);
    Harness h({.store = ts.get(), .demo = false});
    h.eng->IrisBaseURL = iris.BaseURL();
    // The fault hits the first matching call, and it is cleared before the retry so that the
    // second attempt meets a working service.
    iris.http().InjectFault(c.method, c.path, 1, c.fault);
    auto first = h.send("POST", "/api/account/apps", body);
    iris.http().ClearFaults();
    auto stored = ts.snapshot().Apps;
    // A reply lost after the service made the app: found by its bundle ID.
    if (c.fault.kind == Fault::Kind::LostReply) EXPECT_EQ(first.status, 200) << name << ": " << first.body;
    if (first.status == 200) {
      ASSERT_EQ(iris.Apps().size(), 1u) << name;
      ASSERT_EQ(stored.size(), 1u) << name;
      EXPECT_EQ(stored[0].ID, iris.Apps()[0]["id"].stringOr("")) << name;
    } else {
      // After a failure nothing may be stored locally. If the service did make the app, the reply
      // has to say that the outcome is unknown, so that the caller does not read it as a refusal.
      EXPECT_TRUE(stored.empty()) << name << ": " << first.body;
      if (!iris.Apps().empty()) EXPECT_EQ(first.json()["outcome"].stringOr(""), "unknown") << name << ": " << first.body;
    }
    // The retry has to recognise an app left by the first attempt instead of making a second one,
    // so both sides must hold exactly one app with the same id.
    auto again = h.send("POST", "/api/account/apps", body);
    ASSERT_EQ(again.status, 200) << name << ": " << again.body;
    ASSERT_EQ(iris.Apps().size(), 1u) << name;
    stored = ts.snapshot().Apps;
    ASSERT_EQ(stored.size(), 1u) << name;
    EXPECT_EQ(stored[0].ID, iris.Apps()[0]["id"].stringOr("")) << name;
    EXPECT_EQ(again.data()["id"].stringOr(""), stored[0].ID) << name;
    // One creation from each attempt at most; more would mean that the engine repeats a creation
    // by itself.
    EXPECT_LE(iris.http().Count("POST", "/iris/v1/apps"), 2u) << name;
  }
}

// The bundle ID already names an app of another SKU at the service: refused
// naming both, before anything is sent.
TEST_F(AppsCreateLive, ABundleIDTakenByAnotherSKUIsRefusedWithNothingSent) {
  ASSERT_EQ(h.send("POST", "/api/account/apps", R"({"name":"Web","bundle_id":"com.web","sku":"WEB"})").status, 200);
  // Empties only the local store. The service still has the app, so the conflict can be found only
  // by asking it for the bundle ID.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Apps.clear();
    return base::Error();
  }));
  auto rep = h.send("POST", "/api/account/apps", R"({"name":"Mine","bundle_id":"COM.WEB","sku":"MINE"})");
  EXPECT_EQ(rep.status, 409);
  EXPECT_EQ(rep.message(), R"(bundle_id "COM.WEB" is already used by an app of SKU "WEB" at App Store Connect)");
  // The one creation counted is the setup request at the top, so the refused request sent none.
  EXPECT_EQ(iris.http().Count("POST", "/iris/v1/apps"), 1u);
  EXPECT_TRUE(ts.snapshot().Apps.empty());
}

TEST(AppsCreateLiveAccounts, FreeAndSessionlessAccountsAreRefused) {
  store::State free;
  addActiveAccount(free, "f1", std::string(model::kModeFree));
  TestStore ts(free);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("POST", "/api/account/apps", R"({"name":"N","bundle_id":"com.n","sku":"S"})");
  EXPECT_EQ(rep.status, 403);
  EXPECT_EQ(rep.message(), "免费个人账号不支持在 App Store Connect 创建上架 App，请升级 Apple Developer 付费会员后重试");

  // A key account with no stored secret has no web session to create with. The answer is 400, and
  // the message ends with the configured web address as another way to create the app.
  TestStore ts2(keyState());
  Harness h2({.store = ts2.get(), .demo = false});
  h2.eng->ASCAppsWebURL = "https://asc.example/apps";
  auto none = h2.send("POST", "/api/account/apps", R"({"name":"N","bundle_id":"com.n","sku":"S"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(base::HasSuffix(none.message(), "（也可前往网页创建：https://asc.example/apps ）")) << none.message();

  store::State both = keyState();
  model::Account fb;
  fb.ID = "free2";
  fb.Mode = model::kModeFree;
  both.Accounts.push_back(fb);
  // The active account has no session of its own here, so the create turns to its fallback. That
  // one has a session but is a free account, and the refusal names the fallback rather than the
  // active account.
  both.Accounts[0].FallbackAccountID = "free2";
  TestStore ts3(both);
  ts3.setSecret("free2", "", "myacinfo=x");
  Harness h3({.store = ts3.get(), .demo = false});
  auto viaFree = h3.send("POST", "/api/account/apps", R"({"name":"N","bundle_id":"com.n","sku":"S"})");
  EXPECT_EQ(viaFree.status, 403);
  EXPECT_EQ(viaFree.message(), "所选备用账号为免费个人账号，不支持创建 App Store Connect 上架 App");
  EXPECT_TRUE(ts3.snapshot().Apps.empty());
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// Names and identifiers take at most 256 characters: a longer one is refused
// naming the field, and nothing is stored or changed. (A body larger than
// the route takes at all is refused before it is decoded; see body_caps.)
TEST_F(AppsDemo, TextsOverTheCapAreRefusedNamingTheField) {
  // Far over the limit of 256 yet small enough to be decoded, so the refusal comes from the field
  // check and can name the field and its length.
  std::string huge(60000, 'n');
  struct {
    std::string body, message;
  } cases[] = {
      {R"({"name":")" + huge + R"(","bundle_id":"a.b","sku":"s"})", "name is too long: 60000 characters, at most 256"},
      {R"({"name":"n","bundle_id":")" + std::string(257, 'b') + R"(","sku":"s"})",
       "bundle_id is too long: 257 characters, at most 256"},
      {R"({"name":"n","bundle_id":"a.b","sku":")" + std::string(300, 's') + R"("})",
       "sku is too long: 300 characters, at most 256"},
      {R"({"name":"n","bundle_id":"a.b","sku":"s","primary_locale":")" + std::string(257, 'l') + R"("})",
       "primary_locale is too long: 257 characters, at most 256"},
  };
  // Each case puts only one field over the limit, so the message shows which check fired. A length
  // of 257 is the smallest that must be refused.
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/apps", c.body);
    EXPECT_EQ(rep.status, 400) << c.message;
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_TRUE(ts.snapshot().Apps.empty());

  // 256 characters of two bytes each fit.
  std::string name;
  // Each round adds one character of two UTF-8 bytes, giving 256 characters in 512 bytes. The name
  // is accepted only if the limit counts characters and not bytes.
  for (int i = 0; i < 256; ++i) name += "\xc3\xa4";
  auto ok = h.send("POST", "/api/account/apps", R"({"name":")" + name + R"(","bundle_id":"a.b","sku":"s"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = ok.data()["id"].stringOr("");
  // The state file is compared whole before and after the refused update, which would also catch a
  // change to some field other than the status.
  std::string before = stateFile(ts);
  auto upd = h.send("PATCH", "/api/account/apps/" + id, R"({"status":")" + huge + R"("})");
  EXPECT_EQ(upd.status, 400);
  EXPECT_EQ(upd.message(), "status is too long: 60000 characters, at most 256");
  EXPECT_EQ(stateFile(ts), before);
}

}  // namespace
}  // namespace vellumar::engine
