/*
 * Drives the App Store Connect client against a local fake server and checks what goes over the
 * wire as well as what comes back. The fixture joins a client, a freshly generated key and a clock
 * moved by hand, so token expiry and Retry-After run without sleeping. A test scripts replies for
 * a method and path, makes calls, then inspects the recorded requests. Copies of a client share
 * the token cache and the rate-limit hold, which several tests rely on. The rest covers paging,
 * error texts, link handling, resource accessors and the proxy setting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "apple/asc.h"
#include "base/encoding.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::apple {
namespace {

using namespace std::chrono_literals;
using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;

class ASCCore : public ::testing::Test {
 protected:
  void SetUp() override {
    pem = fakes::GenerateECPKCS8();
    client = NewASC("KID1", "ISS1", pem);
    client.BaseURL = fake.BaseURL();
    // The lambda captures the fixture and reads clock at each call, so a test moves the client's
    // time by adding to clock.
    client.Now = [this] { return clock; };
  }
  // Returns the token without its 7-character "Bearer " prefix, or "" when the header does not
  // start with it, so a missing token shows up as an empty string.
  std::string bearer(const RecordedRequest& r) {
    std::string a = r.Header("Authorization");
    return a.rfind("Bearer ", 0) == 0 ? a.substr(7) : "";
  }
  FakeASC fake;
  std::string pem;
  ASC client;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(1700000000s);
  base::Context ctx = base::Context::Background();
};

// Builds one page of a list reply. An empty next is still written, as "next":"", and must end the
// list just as a missing link does; included is left out when there is nothing to include.
std::string page(const std::vector<std::string>& ids, const std::string& next,
                 const std::vector<std::string>& included = {}) {
  json::Array data, inc;
  for (const auto& id : ids) data.push_back(json::Object{{"type", "apps"}, {"id", id}, {"attributes", json::Object{}}});
  for (const auto& id : included) inc.push_back(json::Object{{"type", "builds"}, {"id", id}, {"attributes", json::Object{{"p", id}}}});
  json::Object o{{"data", data}, {"links", json::Object{{"next", next}}}};
  if (!inc.empty()) o["included"] = inc;
  return json::Write(json::Value(o)).value();
}

TEST_F(ASCCore, TokensVerifyAndAreReusedUntilTwoMinutesBeforeExpiry) {
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });
  ASSERT_FALSE(client.DoListAll(ctx, "/v1/apps").error());
  clock += 30s;
  ASSERT_FALSE(client.DoListAll(ctx, "/v1/apps").error());
  clock += 18min;  // 18 min 30 s after minting: inside the last two minutes
  // The first token was minted at 1700000000 and lives 1200 s, so at 1700001110 it has 90 s left.
  // That is under two minutes, and this call must mint a new one.
  ASSERT_FALSE(client.DoListAll(ctx, "/v1/apps").error());
  auto got = fake.Requests("GET", "/v1/apps");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(bearer(got[0]), bearer(got[1]));
  EXPECT_NE(bearer(got[1]), bearer(got[2]));
  EXPECT_EQ(client.tokens->mints.load(), 2);
  std::string pub = fakes::PublicKeyOf(pem);
  for (const auto& r : got) {
    EXPECT_TRUE(fakes::VerifyES256(bearer(r), pub));
    EXPECT_FALSE(r.HasHeader("Accept"));
    EXPECT_FALSE(r.HasHeader("Content-Type")) << "no body, no content type";
  }
  // A JWT is header.claims.signature, so the claims lie between the first and the last dot; the
  // length is the distance between the dots less one.
  auto claims = base::Base64URLDecode(bearer(got[2]).substr(bearer(got[2]).find('.') + 1,
                                                           bearer(got[2]).rfind('.') - bearer(got[2]).find('.') - 1));
  ASSERT_TRUE(claims.ok());
  // iat is 1700000000 + 30 + 1080 = 1700001110, and exp is 1200 s later. The text is compared
  // whole, so the order of the members counts too.
  EXPECT_EQ(*claims, R"({"aud":"appstoreconnect-v1","exp":1700002310,"iat":1700001110,"iss":"ISS1"})");
}

TEST_F(ASCCore, CopiesShareTheCacheButNeverAnotherKeysToken) {
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });
  ASC copy = client.WithLogf([](const std::string&) {});
  ASSERT_FALSE(client.DoListAll(ctx, "/v1/apps").error());
  ASSERT_FALSE(copy.DoListAll(ctx, "/v1/apps").error());
  EXPECT_EQ(client.tokens->mints.load(), 1) << "a copy reuses the cached token";

  // A plain copy still points at the shared cache. Changing its key must make the cached token
  // unusable for it, or requests would go out signed with the wrong key.
  ASC other = client;
  other.Key.PrivateKeyPEM = fakes::GenerateECPKCS8();
  ASSERT_FALSE(other.DoListAll(ctx, "/v1/apps").error());
  // The same private key under another key ID also needs its own token, so a cache matched on the
  // key text alone would fail here.
  ASC otherKid = client;
  otherKid.Key.KeyID = "KID2";
  ASSERT_FALSE(otherKid.DoListAll(ctx, "/v1/apps").error());
  auto got = fake.Requests("GET", "/v1/apps");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(fakes::VerifyES256(bearer(got[2]), fakes::PublicKeyOf(other.Key.PrivateKeyPEM)));
  EXPECT_FALSE(fakes::VerifyES256(bearer(got[2]), fakes::PublicKeyOf(pem)));
  EXPECT_NE(bearer(got[3]), bearer(got[0]));
  // One token for client and its copy, one for the new private key and one for the new key ID.
  EXPECT_EQ(client.tokens->mints.load(), 3);
}

// Eight threads find the cache empty at about the same time; one must mint while the others wait
// for its token. The clock is not moved while they run, as client.Now reads it without a lock.
TEST_F(ASCCore, ConcurrentRequestsMintOneToken) {
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { EXPECT_FALSE(client.DoListAll(ctx, "/v1/apps").error()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(client.tokens->mints.load(), 1);
}

// Tells a token minted for this very request from one taken out of the cache. A 401 may mean that
// a cached token has gone stale, which a new one can cure; for a fresh token a retry would gain
// nothing.
TEST_F(ASCCore, RefusedCachedTokenIsRetriedExactlyOnce) {
  // A fresh token answered 401 is not retried.
  fake.Script("GET", "/v1/apps", {FakeReply::JSON(401, R"({"errors":[{"status":"401"}]})")});
  auto e = client.Do(ctx, "GET", "/v1/apps");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), R"(asc GET /v1/apps: HTTP 401: {"errors":[{"status":"401"}]})");
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 1u);

  // A cached token answered 401 is replaced once; the second reply decides.
  fake.Script("GET", "/v1/ok", {FakeReply::JSON(200, "{}")});
  ASSERT_FALSE(client.Do(ctx, "GET", "/v1/ok"));  // mints again (the 401 did not poison the cache)
  // The /v1/ok call above left a token in the cache, so the 401 here meets a cached token and the
  // 200 answers its replacement.
  fake.Script("GET", "/v1/apps", {FakeReply::JSON(401, "no"), FakeReply::JSON(200, R"({"data":[]})")});
  fake.ClearRequests();
  ASSERT_FALSE(client.Do(ctx, "GET", "/v1/apps"));
  auto got = fake.Requests("GET", "/v1/apps");
  ASSERT_EQ(got.size(), 2u);
  // The clock has not moved, so both tokens carry the same iat and exp; what sets them apart is
  // the signature, as ECDSA normally draws a new random number for each one.
  EXPECT_NE(bearer(got[0]), bearer(got[1]));

  // One scripted reply serves both attempts: the fake goes on giving the last one. The count of 2
  // shows that the retry happens once and does not loop.
  fake.Script("GET", "/v1/apps", {FakeReply::JSON(401, "denied")});
  fake.ClearRequests();
  e = client.Do(ctx, "GET", "/v1/apps");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "asc GET /v1/apps: HTTP 401: denied");
  EXPECT_TRUE(IsASCStatus(e, 401));
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 2u);
}

TEST_F(ASCCore, ErrorTextsAndEmptyReplies) {
  fake.Script("POST", "/v1/bundleIds", {FakeReply::JSON(403, R"({"errors":[{"code":"FORBIDDEN"}]})")});
  json::Value body = json::Object{{"a", 1}};
  auto e = client.Do(ctx, "POST", "/v1/bundleIds", &body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), R"(asc POST /v1/bundleIds: HTTP 403: {"errors":[{"code":"FORBIDDEN"}]})");
  auto posted = fake.Requests("POST", "/v1/bundleIds");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].body, R"({"a":1})");

  // A 204 has no body, so DoInto must accept the empty reply and not report it as malformed JSON,
  // even though a target was given.
  fake.Script("DELETE", "/v1/certificates/x", {FakeReply::Status(204)});
  ASCSingle target;
  EXPECT_FALSE(client.DoInto(ctx, "DELETE", "/v1/certificates/x", nullptr, target));

  // These errors are plain text, so the status can come from the message alone. The number must
  // match whole: 40 must not match "HTTP 404", nor 404 match "HTTP 4040".
  struct Case {
    std::string err;
    int code;
    bool want;
  } cases[] = {{"asc GET /v1/apps/1: HTTP 404: {}", 404, true},
               {"asc GET /v1/apps/1: HTTP 404: {}", 40, false},
               {"wrapped: asc upload chunk 1/2: HTTP 503: x", 503, true},
               {"HTTP 4040: x", 404, false}};
  for (const auto& c : cases) EXPECT_EQ(IsASCStatus(base::Error::New(c.err), c.code), c.want) << c.err;
  EXPECT_FALSE(IsASCStatus(base::Error(), 404));
}

// All of these arrive with status 200, so the decoder has to catch them. Read leniently, they
// could pass for an empty list.
TEST_F(ASCCore, MalformedRepliesGiveClearErrors) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"not json", "<html>gateway</html>"},
      {"wrong shape", R"({"data":"apps"})"},
      {"wrong member type", R"({"data":[{"type":"apps","id":7}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script("GET", "/v1/apps", {FakeReply::JSON(200, c.body)});
    auto r = client.DoListAll(ctx, "/v1/apps?limit=200");
    ASSERT_FALSE(r.ok());
    // rfind with position 0 looks at the start of the string only, so this is a starts-with test;
    // the decoder's own words after the prefix are left open.
    EXPECT_EQ(r.error().message().rfind("asc GET /v1/apps?limit=200: decode reply: ", 0), 0u) << r.error().message();
  }
}

// A reply past the 8 MiB cap fails as such: cut off, a list could pass
// for a shorter one and an error text would be read from half a body.
TEST_F(ASCCore, RepliesPastTheCapFail) {
  // Spaces inside the array keep this valid JSON of just over 9 MiB, so its size is the only
  // reason to fail it.
  std::string huge = R"({"data":[)" + std::string(9 << 20, ' ') + "]}";
  // The cap applies to error replies as well: the 500 must report the size and not a message built
  // from part of a body.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    fake.Script("GET", "/v1/apps", {FakeReply::JSON(status, huge)});
    auto r = client.DoListAll(ctx, "/v1/apps?limit=200");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), net::ErrReplyTooLarge)) << r.error().message();
    EXPECT_NE(r.error().message().find("reply body exceeds 8388608 bytes"), std::string::npos) << r.error().message();
  }
  // The text around the padding is 11 bytes, 9 before and 2 after, so the body comes to exactly
  // 8388608 bytes and tests the edge of the limit.
  std::string exact = R"({"data":[)" + std::string((8 << 20) - 11, ' ') + "]}";
  ASSERT_EQ(exact.size(), size_t{8 << 20});
  fake.Script("GET", "/v1/apps", {FakeReply::JSON(200, exact)});
  auto fits = client.DoListAll(ctx, "/v1/apps?limit=200");
  EXPECT_TRUE(fits.ok()) << "a reply of exactly the cap is whole";
}

TEST_F(ASCCore, ResolvesPathsAndRehostsLinks) {
  ASC def = NewASC("k", "i", pem);
  // An empty BaseURL stands for the default base, which is the production host while no other
  // default has been set.
  def.BaseURL = "";
  EXPECT_EQ(def.resolveURL("/v1/apps?limit=200").value(), "https://api.appstoreconnect.apple.com/v1/apps?limit=200");
  const std::string prod = "https://api.appstoreconnect.apple.com/v1/apps?cursor=AB&limit=200";
  EXPECT_EQ(def.resolveURL(prod).value(), prod) << "with the default base links are used unchanged";

  ASC mock = def;
  // The trailing slash must be dropped when joining, or the paths below would contain "/mock//v1".
  mock.BaseURL = "http://127.0.0.1:9999/mock/";
  EXPECT_EQ(mock.resolveURL("/v1/apps?limit=200").value(), "http://127.0.0.1:9999/mock/v1/apps?limit=200");
  // A link to the production host keeps its path and query but takes the mock's scheme, host and
  // path prefix. Without this, the second page of a list read from a mock would go to production.
  EXPECT_EQ(mock.resolveURL(prod).value(), "http://127.0.0.1:9999/mock/v1/apps?cursor=AB&limit=200");
  EXPECT_EQ(mock.resolveURL("http://127.0.0.1:9999/mock/v1/apps?x=1").value(),
            "http://127.0.0.1:9999/mock/v1/apps?x=1")
      << "a link already under the base path is not prefixed twice";
  // No slash is put in between, so callers must pass paths that start with one.
  EXPECT_EQ(mock.resolveURL("v1/apps").value(), "http://127.0.0.1:9999/mockv1/apps") << "joined as given";
  EXPECT_FALSE(mock.resolveURL("http://bad host/").ok());
}

TEST_F(ASCCore, ListsFollowRehostedLinksDedupIncludedAndStop) {
  // Next links name the production host; the client keeps them on the fake.
  const std::string prod = "https://api.appstoreconnect.apple.com";
  // The three next links take three forms: the production host, the fake's own address and a bare
  // path. Each must lead back to the fake; the empty link on the fourth page ends the list.
  fake.On("GET", "/v1/apps", [&](const RecordedRequest& r) {
    if (r.query == "limit=2") return FakeReply::JSON(200, page({"a1", "a2"}, prod + "/v1/apps?cursor=2", {"b1", "b2"}));
    if (r.query == "cursor=2") return FakeReply::JSON(200, page({"a3"}, fake.BaseURL() + "/v1/apps?cursor=3", {"b2"}));
    if (r.query == "cursor=3") return FakeReply::JSON(200, page({"a4"}, "/v1/apps?cursor=4", {"b1", "b3"}));
    return FakeReply::JSON(200, page({"a5"}, ""));
  });
  auto r = client.DoListAll(ctx, "/v1/apps?limit=2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> ids, inc;
  for (const auto& x : r->Data) ids.push_back(x.ID);
  for (const auto& x : r->Included) inc.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
  // The pages include b1 b2, then b2, then b1 b3. Repeats are dropped and the order of first
  // appearance is kept.
  EXPECT_EQ(inc, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(r->Included[0].AttrString("p"), "b1") << "first copy wins";
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 4u);
  for (const auto& req : fake.Requests("GET", "/v1/apps")) EXPECT_FALSE(bearer(req).empty());
}

// A list that cannot be read to its end is an error, never a short list:
// a next link that repeats, or more pages than meta.paging.total allows.
TEST_F(ASCCore, ListsThatNeverEndAreIncomplete) {
  fake.On("GET", "/v1/same", [](const RecordedRequest&) { return FakeReply::JSON(200, page({"x"}, "/v1/same?p=1")); });
  auto same = client.DoListAll(ctx, "/v1/same?p=1");
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(base::Is(same.error(), ErrListIncomplete)) << same.error().message();
  // The page links to the URL it was read from, so the loop is noticed before a second request is
  // made.
  EXPECT_EQ(fake.Count("GET", "/v1/same"), 1u);

  // Says three in all, one a page, and never stops.
  std::atomic<int> n{0};
  // Every next link here is new, so the check for repeated links cannot catch this list; only the
  // page limit worked out from meta.paging can.
  fake.On("GET", "/v1/endless", [&](const RecordedRequest&) {
    int i = ++n;
    auto v = json::Parse(page({"e" + std::to_string(i)}, "/v1/endless?p=" + std::to_string(i + 1))).value();
    (*v.asObject())["meta"] = json::Object{{"paging", json::Object{{"total", 3}, {"limit", 1}}}};
    return FakeReply::JSON(200, json::Write(v).value());
  });
  auto endless = client.DoListAll(ctx, "/v1/endless?p=1");
  ASSERT_FALSE(endless.ok());
  EXPECT_TRUE(base::Is(endless.error(), ErrListIncomplete)) << endless.error().message();
  // A total of 3 at 1 a page allows 3 pages, and kASCSlackPages more are tolerated before the list
  // is given up.
  EXPECT_EQ(fake.Count("GET", "/v1/endless"), static_cast<size_t>(3 + kASCSlackPages));

  // An empty path gives an empty list and no error.
  auto none = client.DoListAll(ctx, "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Data.empty());
}

// Serves a list of n resources of type at path as App Store Connect pages
// it: limit a page (at most 200), links.next with a cursor, meta.paging.total.
void servePaged(FakeASC& fake, const std::string& path, const std::string& type, int n) {
  // Captures by value, because the handler is called long after servePaged has returned and its
  // parameters are gone.
  fake.On("GET", path, [=](const RecordedRequest& r) {
    int limit = 50, cursor = 0;
    for (const auto& part : base::Split(r.query, "&")) {
      if (part.rfind("limit=", 0) == 0) limit = std::min(200, std::stoi(part.substr(6)));
      if (part.rfind("cursor=", 0) == 0) cursor = std::stoi(part.substr(7));
    }
    json::Array data;
    for (int i = cursor; i < std::min(n, cursor + limit); i++)
      data.push_back(json::Object{{"type", type}, {"id", fmt::format("{}{}", type, i + 1)},
                                  {"attributes", json::Object{{"n", i + 1}}}});
    json::Object links{{"self", path}};
    // The link is written only while items remain. With n = 10001 and limit 200, the page at
    // cursor 10000 holds one item, and as 10200 is past n it has no next.
    if (cursor + limit < n) links["next"] = fmt::format("https://api.appstoreconnect.apple.com{}?limit={}&cursor={}", path, limit, cursor + limit);
    json::Object page{{"data", std::move(data)}, {"links", std::move(links)},
                      {"meta", json::Object{{"paging", json::Object{{"total", n}, {"limit", limit}}}}}};
    return FakeReply::JSON(200, json::Write(json::Value(std::move(page))).value());
  });
}

// Lists far past 25 pages are read to their end.
TEST_F(ASCCore, LongListsAreReadWhole) {
  // At 200 a page this takes 51 requests, the last for a single item; the 6000 purchases below
  // fill exactly 30 pages.
  servePaged(fake, "/v1/betaGroups/g1/betaTesters", "betaTesters", 10001);
  servePaged(fake, "/v1/apps/100/inAppPurchasesV2", "inAppPurchases", 6000);
  auto testers = client.ListBetaGroupTesters(ctx, "g1");
  ASSERT_TRUE(testers.ok()) << testers.error().message();
  ASSERT_EQ(testers->size(), 10001u);
  EXPECT_EQ(testers->back().ID, "betaTesters10001");
  auto iaps = client.ListIAPsV2(ctx, "100");
  ASSERT_TRUE(iaps.ok()) << iaps.error().message();
  EXPECT_EQ(iaps->size(), 6000u);
  // The limit must be in the first request as well as in the links that follow. Without it the
  // fake would serve 50 a page.
  for (const auto& r : fake.Requests("GET", "/v1/apps/100/inAppPurchasesV2")) ASSERT_NE(r.query.find("limit=200"), std::string::npos);

  // The 30th page of the testers fails: the list is an error, not 5,800.
  fake.ClearRequests();
  // The first 29 pages succeed, which is 29 * 200 = 5800 testers already read when the 500
  // arrives. They must be thrown away.
  fake.FailAfter("GET", "/v1/betaGroups/g1/betaTesters", 29, 500);
  auto cut = client.ListBetaGroupTesters(ctx, "g1");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(IsASCStatus(cut.error(), 500)) << cut.error().message();
  // 29 good pages and one failed one: the 500 is not tried again.
  EXPECT_EQ(fake.Count("GET", "/v1/betaGroups/g1/betaTesters"), 30u);
}

// JSON:API answers an empty to-one relationship with {"data": null}: none,
// not a failure.
TEST_F(ASCCore, EmptyToOneReadsAsNone) {
  fake.Script("GET", "/v2/inAppPurchases/p1/appStoreReviewScreenshot", {FakeReply::JSON(200, R"({"data":null})")});
  auto shot = client.GetIAPReviewScreenshot(ctx, "p1");
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  // The caller learns that there is no screenshot from the empty ID, since the call itself
  // succeeds.
  EXPECT_TRUE(shot->ID.empty());
  fake.Script("GET", "/v1/x/1/one", {FakeReply::JSON(200, R"({"data":null,"links":{"self":"/v1/x/1/one"}})")});
  ASCSingle one;
  auto err = client.DoInto(ctx, "GET", "/v1/x/1/one", nullptr, one);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(one.Data.ID.empty());
}

// While App Store Connect's Retry-After runs, the account's requests are
// answered as it would answer them, without a call; after it they go out.
TEST_F(ASCCore, RetryAfterHoldsEveryRequestOfTheAccount) {
  fake.Script("GET", "/v1/apps", {FakeReply{429, R"({"errors":[{"status":"429","code":"RATE_LIMIT_EXCEEDED"}]})",
                                            "application/json", {{"Retry-After", "30"}}},
                                  FakeReply::JSON(200, R"({"data":[]})")});
  auto first = client.DoListAll(ctx, "/v1/apps");
  ASSERT_FALSE(first.ok());
  ASSERT_NE(ASCErrorOf(first.error()), nullptr);
  EXPECT_EQ(ASCErrorOf(first.error())->RetryAfter, 30);
  ASC copy = client;  // another client of the account shares its hold
  json::Value body = json::Object{{"data", json::Object{}}};
  // Odd turns send a POST from the copy and even turns a GET from the original, so the hold is
  // shown to cover other paths, methods and clients of the account.
  for (int i = 0; i < 10; i++) {
    clock += 2s;
    auto held = i % 2 ? copy.Do(ctx, "POST", "/v1/things", &body) : client.Do(ctx, "GET", "/v1/apps");
    ASSERT_TRUE(held);
    EXPECT_TRUE(IsASCStatus(held, 429)) << held.message();
    ASSERT_NE(ASCErrorOf(held), nullptr);
    EXPECT_EQ(ASCErrorOf(held)->Status, 429);
    // The wait counts down with the clock: 28 s on the first turn, 10 s on the tenth, when 20 s
    // have passed.
    EXPECT_EQ(ASCErrorOf(held)->RetryAfter, 30 - 2 * (i + 1));
  }
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 1u);
  EXPECT_EQ(fake.Count("POST", "/v1/things"), 0u);
  // 20 s + 11 s = 31 s, just past the 30 s hold, so the next call reaches the server and gets the
  // second scripted reply.
  clock += 11s;
  auto after = client.DoListAll(ctx, "/v1/apps");
  EXPECT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 2u);

  // Another account's client is not held by it.
  ASC other = NewASC("KID2", "ISS2", pem);
  other.BaseURL = fake.BaseURL();
  fake.Script("GET", "/v1/apps", {FakeReply{429, "{}", "application/json", {{"Retry-After", "30"}}}});
  EXPECT_TRUE(client.Do(ctx, "GET", "/v1/apps"));
  // The fake now answers 200, so an error for the other account could come only from the first
  // account's hold.
  fake.Script("GET", "/v1/apps", {FakeReply::JSON(200, R"({"data":[]})")});
  EXPECT_FALSE(other.Do(ctx, "GET", "/v1/apps"));
}

TEST_F(ASCCore, FailureOnALaterPageReturnsOnlyTheError) {
  fake.On("GET", "/v1/apps", [](const RecordedRequest& r) {
    if (r.query.empty()) return FakeReply::JSON(200, page({"a1"}, "/v1/apps?cursor=2"));
    return FakeReply::JSON(500, "boom");
  });
  auto r = client.DoListAll(ctx, "/v1/apps");
  ASSERT_FALSE(r.ok());
  // The message names the page that failed, not the path the caller asked for, and the item a1
  // from the first page is not returned.
  EXPECT_EQ(r.error().message(), "asc GET /v1/apps?cursor=2: HTTP 500: boom");
}

// A redirect is not an answer: a list that comes back as a 302 (a login
// page, a moved endpoint) must fail, not read as zero items.
TEST_F(ASCCore, EveryStatusOutsideTwoHundredsIsAnError) {
  // A 304 carries no body; the others say where they point.
  for (auto [status, text] : {std::pair{301, "moved"}, {302, "moved"}, {303, "moved"}, {307, "moved"},
                              {308, "moved"}, {304, ""}}) {
    SCOPED_TRACE(status);
    FakeReply moved = FakeReply::Status(status, text);
    moved.headers = {{"Location", fake.BaseURL() + "/elsewhere"}};
    fake.Script("GET", "/v1/apps", {moved});
    auto r = client.DoListAll(ctx, "/v1/apps?limit=200");
    ASSERT_FALSE(r.ok()) << "a " << status << " list reply counted as success";
    std::string want = "asc GET /v1/apps?limit=200: HTTP " + std::to_string(status) + ": ";
    // Only the start of the message is compared, since the reply's body follows it.
    EXPECT_EQ(r.error().message().substr(0, want.size()), want) << r.error().message();
    EXPECT_TRUE(IsASCStatus(r.error(), status));
    EXPECT_EQ(fake.Count("GET", "/elsewhere"), 0u) << "redirects are never followed";
  }
  // The other side of the rule: a 200 with an empty body is a success when the caller wants no
  // result.
  fake.Script("PATCH", "/v1/apps/1", {FakeReply::Status(200, "")});
  json::Value body = json::Object{};
  EXPECT_FALSE(client.Do(ctx, "PATCH", "/v1/apps/1", &body));
}

TEST_F(ASCCore, RefusalsCarryStatusCodeAndRetryAfter) {
  struct Case {
    int status;
    std::string body;
    std::string retryAfter;  // header value, "" for none
    std::string code;
    // The expected RetryAfter in seconds; -1 when the header is missing or, like "soon", is
    // neither a number nor a date.
    int64_t wait;
  } cases[] = {
      {429, FakeASC::ErrorBody(429, "RATE_LIMIT_EXCEEDED", "slow down"), "7", "RATE_LIMIT_EXCEEDED", 7},
      // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT on the client's clock.
      {503, FakeASC::ErrorBody(503, "SERVICE_UNAVAILABLE"), "Tue, 14 Nov 2023 22:13:50 GMT", "SERVICE_UNAVAILABLE", 30},
      {409, FakeASC::ErrorBody(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE"), "", "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE", -1},
      {403, FakeASC::ErrorBody(403, "FORBIDDEN_ERROR"), "soon", "FORBIDDEN_ERROR", -1},
      {500, "<html>Internal Server Error</html>", "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The clock stands still in this test, so without clearing, the 7 s hold of the first case
    // would answer the later ones before they reached the fake.
    client.hold->clear();  // the 429's Retry-After has passed
    FakeReply rep = FakeReply::JSON(c.status, c.body);
    if (!c.retryAfter.empty()) rep.headers = {{"Retry-After", c.retryAfter}};
    fake.Script("POST", "/v1/betaGroups", {rep});
    json::Value body = json::Object{};
    auto err = client.Do(ctx, "POST", "/v1/betaGroups", &body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), fmt::format("asc POST /v1/betaGroups: HTTP {}: {}", c.status, c.body));
    EXPECT_TRUE(IsASCStatus(err, c.status));
    // Through any wrapping, as handlers see it.
    const ASCError* facts = ASCErrorOf(base::Wrapf("create group: {}", err));
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->Status, c.status);
    EXPECT_EQ(facts->Code, c.code);
    EXPECT_EQ(facts->RetryAfter, c.wait);
  }
  // ASCErrorOf needs the typed error inside the chain and does not parse text, unlike IsASCStatus,
  // which accepts a plain message of this form.
  EXPECT_EQ(ASCErrorOf(base::Error::New("asc POST /v1/x: HTTP 500: looks alike")), nullptr);
}

TEST_F(ASCCore, TokenNeverLeavesTheAPIOrigin) {
  // With the default base, a next link to another host is not followed with
  // the token.
  SetDefaultASCBaseURL(fake.BaseURL());
  ASC c = NewASC("KID1", "ISS1", pem);
  fakes::FakeASC elsewhere;
  elsewhere.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, page({"z"}, "")); });
  fake.On("GET", "/v1/apps", [&](const RecordedRequest&) {
    return FakeReply::JSON(200, page({"a"}, elsewhere.BaseURL() + "/v1/apps?cursor=2"));
  });
  auto r = c.DoListAll(ctx, "/v1/apps");
  // The default is shared by the whole process, so it is put back before the first ASSERT; a
  // failing ASSERT returns at once and would leave it set for later tests.
  SetDefaultASCBaseURL("");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing to send the API token"), std::string::npos) << r.error().message();
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST_F(ASCCore, TransportErrorsAreNotRetried) {
  ASC dead = client;
  // Nothing is expected to listen on this port, so the connection fails without any HTTP status.
  dead.BaseURL = "http://127.0.0.1:" + std::to_string(fakes::FreeLoopbackPort());
  auto e = dead.Do(ctx, "GET", "/v1/apps");
  ASSERT_TRUE(e);
  EXPECT_FALSE(IsASCStatus(e, 401));

  ASC broken = client;
  broken.Key.PrivateKeyPEM = "not a key";
  auto k = broken.Do(ctx, "GET", "/v1/apps");
  ASSERT_TRUE(k);
  EXPECT_EQ(k.message(), "invalid .p8: no PEM block");
  // The bad key is found while the token is being made, before anything is sent.
  EXPECT_EQ(fake.Requests().size(), 0u);
}

TEST(ASCResourceAccessors, ReadAttributesAndRelationships) {
  auto r = json::Unmarshal<ASCResource>(R"({"type":"builds","id":"b1",
    "attributes":{"n":12.9,"neg":-3.7,"s":"12","b":true,"nul":null,"obj":{"a":1}},
    "relationships":{"app":{"data":{"type":"apps","id":"A1"}},
                     "many":{"data":[{"type":"x","id":"1"},{"type":"x","id":""},{"type":"x","id":"2"}]},
                     "none":{"data":null},
                     "bad":{"data":[{"id":5}]}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Numbers are cut toward zero (12.9 to 12, -3.7 to -3), and the string "12" is not converted to
  // a number.
  EXPECT_EQ(r->AttrInt("n"), 12);
  EXPECT_EQ(r->AttrInt("neg"), -3);
  EXPECT_EQ(r->AttrInt("s"), 0);
  EXPECT_EQ(r->AttrString("s"), "12");
  EXPECT_EQ(r->AttrString("n"), "");
  EXPECT_EQ(r->AttrString("obj"), "");
  EXPECT_EQ(r->AttrBool("b"), std::make_pair(true, true));
  EXPECT_EQ(r->AttrBool("missing"), std::make_pair(false, false));
  // The pair is the value and whether a boolean was there, so null reads the same as a missing
  // key.
  EXPECT_EQ(r->AttrBool("nul"), std::make_pair(false, false));
  EXPECT_EQ(r->RelID("app"), "A1");
  EXPECT_EQ(r->RelID("many"), "") << "a to-many relationship has no single id";
  EXPECT_EQ(r->RelID("none"), "");
  EXPECT_EQ(r->RelID("missing"), "");
  // The entry with an empty id is skipped and the order of the others is kept.
  EXPECT_EQ(r->RelIDs("many"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(r->RelIDs("app").empty());
  // An id of the wrong type makes the list empty and raises no error, so a caller cannot tell it
  // from a relationship without members.
  EXPECT_TRUE(r->RelIDs("bad").empty());
  ASCResource empty;
  EXPECT_EQ(empty.AttrBool("b"), std::make_pair(false, false));
}

TEST(NewASCProxy, ProxySettingIsCheckedFirst) {
  auto bad = NewASCProxy("k", "i", "pem", "ftp://h:21");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported proxy scheme \"ftp\"");
  // "pem" is no valid key, yet this succeeds: the key is not checked until a token is needed. The
  // proxy setting is trimmed, while the key ID keeps its spaces.
  auto good = NewASCProxy(" k ", "i", "pem", " socks5://127.0.0.1:1080 ");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->Key.KeyID, " k ") << "taken as passed";
  EXPECT_EQ(good->Client.options().proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(good->Client.timeout(), 60s);
  EXPECT_EQ(good->BaseURL, DefaultASCBaseURL());
  EXPECT_TRUE(good->tokens);
  EXPECT_EQ(good->UploadConcurrency, 0);
}

TEST(NewASCProxy, RequestsTravelThroughTheProxy) {
  FakeASC fake;
  fake.On("GET", "/v1/apps", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[{"type":"apps","id":"1","attributes":{}}]})"); });
  fakes::FakeSocks5 socks;
  auto c = NewASCProxy("k", "i", fakes::GenerateECPKCS8(), socks.URL());
  ASSERT_TRUE(c.ok());
  c->BaseURL = fake.BaseURL();
  auto apps = c->ListApps(base::Context::Background());
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  EXPECT_EQ(apps->size(), 1u);
  // The fake could also be reached directly, so a correct reply proves little; the connection
  // count shows that the request went through the proxy.
  EXPECT_EQ(socks.Connections(), 1);
}

}  // namespace
}  // namespace vellumar::apple
