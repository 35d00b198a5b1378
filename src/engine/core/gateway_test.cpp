// The gateway: which account's web session an operation runs on, the client
// getters and their caching, the shared helpers and the fallback routes.
#include <gtest/gtest.h>

#include <atomic>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "engine/core/envelope.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The parameter goes to the Harness as its `socket` option, so each TEST_P below runs once with it
// off and once with it on. Tests that call the Server directly are plain TESTs and run once.
class GatewayBoth : public ::testing::TestWithParam<bool> {};

// One saved account of a table case, with its secrets.
struct Acct {
  // Table rows fill this struct by position, so the field order is part of every row: id, mode,
  // Apple ID, team, days since last use, fallback, portal cookies, trust tokens. Adding a field
  // anywhere but at the end shifts the values of existing rows.
  std::string id, mode, appleID, team;
  int usedDaysAgo = 0;
  std::string fallback, cookies, trust;
};

// Counts back from a fixed noon instead of the current time, so the last-use order is the same on
// every run. A larger number is an earlier time: 1 gives 31 May 2026, 365 gives 1 June 2025.
base::Time daysAgo(int d) { return base::Time::Date(2026, 6, 1, 12, 0, 0).Add(-std::chrono::hours(24 * d)); }

// Builds only the saved state and leaves the cookies and trust tokens out; storeSecrets must write
// those separately or the accounts have no session. The active and global ids are not checked
// against the list, which lets cases name accounts that do not exist. The order of accts is kept,
// and the tie-break cases and later index look-ups rely on it.
store::State stateOf(const std::vector<Acct>& accts, const std::string& active, const std::string& global = "") {
  store::State st;
  for (const auto& a : accts) {
    model::Account r;
    r.ID = a.id;
    r.Mode = a.mode;
    r.AppleID = a.appleID;
    r.TeamID = a.team;
    r.LastUsedAt = daysAgo(a.usedDaysAgo);
    r.FallbackAccountID = a.fallback;
    st.Accounts.push_back(r);
  }
  st.ActiveAccountID = active;
  st.Settings.FallbackAccountID = global;
  return st;
}

// An account with neither cookies nor trust tokens gets no secret written at all, which is how the
// tables express an account without a session. The empty second argument is the private key slot,
// the one the ASCClient test fills with a PEM.
void storeSecrets(TestStore& ts, const std::vector<Acct>& accts) {
  for (const auto& a : accts)
    if (!a.cookies.empty() || !a.trust.empty()) ts.setSecret(a.id, "", a.cookies, a.trust);
}

// An empty header argument leaves the header out altogether instead of sending it blank. The check
// is an EXPECT because a function that returns a value cannot use ASSERT.
net::Request requestFor(const std::string& target, const std::string& header = "") {
  auto r = net::Request::Make("GET", target);
  EXPECT_TRUE(r.ok());
  if (!header.empty()) r->Header.Set("X-Vellumar-Fallback-Account", header);
  return std::move(r).value();
}

// Inputs come first, expectations last, and rows are filled by position. A row that expects
// success can therefore stop after the cookies, leaving err null and errText empty.
struct ResolveCase {
  const char* name;
  std::vector<Acct> accounts;
  std::string active, global;
  bool demo = false;
  std::string target = "/x";  // query fallback_account
  std::string header;         // X-Vellumar-Fallback-Account
  bool noRequest = false;
  // expected
  std::string session;  // session account id ("" = empty record)
  // True when the session comes from an account other than the active one, and also when the
  // request named another account that could not be used. It stays false when the request names
  // the active account itself, and when no candidate was found without an explicit choice.
  bool hybrid = false;
  std::string cookies;
  // Points at one of the engine's error values; null means the row expects success. errText is
  // checked only in the error case, and only as a part of the message.
  const base::Error* err = nullptr;
  std::string errText;
};

// An account named by the request is final: if it is unknown or has no session the call fails,
// even when the active account has a session of its own. Saved fallbacks are softer. An unknown or
// sessionless one is passed over, the account's own before the global one, and a same-team account
// can still be picked after them.
TEST(ResolveSessionAccount, Table) {
  // Has no cookies or trust tokens, so an operation on it has to borrow a session or fail.
  const Acct apikeyA{"a", "apikey", "a@example.com", "T1", 1};
  const Acct webB{"b", "web", "Bee@Example.com", "T1", 2, "", "s=b"};
  // The same-team rows fix the ranking. Mode comes first: "w", a web account last used on 1 June
  // 2025, beats "k", an apikey account used on 31 May 2026. Web and app rank equal, so "w2", an
  // app account used on 27 May, beats "w1", a web account used on 22 May. With equal times the
  // earlier entry in the list stays.
  std::vector<ResolveCase> cases = {
      {"no active account", {apikeyA}, "", "", false, "/x", "", false, "", false, "", &errNotLoggedIn},
      {"unknown active id", {apikeyA}, "zzz", "", false, "/x", "", false, "", false, "", &errNotLoggedIn},
      {"own portal cookies", {{"a", "web", "", "T1", 0, "", "a=1; b=2", "b=9; c=3; junk"}}, "a", "", false, "/x", "",
       false, "a", false, "a=1; b=2; c=3"},
      {"trust tokens alone count as a session", {{"a", "app", "", "", 0, "", "", "  x=1  "}}, "a", "", false, "/x",
       "", false, "a", false, "x=1"},
      {"explicit by Apple ID in another case", {apikeyA, webB}, "a", "", false, "/x?fallback_account=bee@example.COM",
       "", false, "b", true, "s=b"},
      {"explicit naming the active account", {{"a", "web", "", "T1", 0, "", "own=1"}}, "a", "", false,
       "/x?fallback_account=a", "", false, "a", false, "own=1"},
      {"explicit through the header", {apikeyA, webB}, "a", "", false, "/x", " b ", false, "b", true, "s=b"},
      {"query wins over header", {apikeyA, webB, {"c", "web", "", "T9", 0, "", "s=c"}}, "a", "", false,
       "/x?fallback_account=c", "b", false, "c", true, "s=c"},
      {"explicit unknown fails even with an own session", {{"a", "web", "", "T1", 0, "", "own=1"}}, "a", "", false,
       "/x?fallback_account=zzz", "", false, "", true, "", &errNoPortalSession,
       ": 指定的备用账号 \"zzz\" 未找到或缺少 Apple ID / Web 会话"},
      {"explicit account without a session fails", {apikeyA, {"c", "web", "", "T1", 0}, webB}, "a", "", false,
       "/x?fallback_account=c", "", false, "c", true, "", &errNoPortalSession, "\"c\""},
      {"explicit acct_demo in live mode", {apikeyA, {"acct_demo", "web", "", "T1", 0, "", "d=1"}}, "a", "", false,
       "/x?fallback_account=acct_demo", "", false, "", true, "", &errNoPortalSession},
      {"explicit acct_demo in demo mode", {apikeyA, {"acct_demo", "web", "", "T1", 0, "", "d=1"}}, "a", "", true,
       "/x?fallback_account=acct_demo", "", false, "acct_demo", true, "d=1"},
      {"without a request no explicit fallback", {apikeyA, webB}, "a", "", false, "/x?fallback_account=zzz", "",
       true, "b", true, "s=b"},
      {"account fallback (any mode)", {{"a", "apikey", "", "T1", 0, "f"}, {"f", "free", "", "T7", 9, "", "s=f"}, webB},
       "a", "", false, "/x", "", false, "f", true, "s=f"},
      {"account fallback without session, then global",
       {{"a", "apikey", "", "", 0, "n"}, {"n", "web", "", "", 0}, {"g", "app", "G@x", "", 0, "", "s=g"}}, "a", " G@X ",
       false, "/x", "", false, "g", true, "s=g"},
      {"unknown fallbacks pass over silently", {{"a", "apikey", "", "T1", 0, "nope"}, webB}, "a", "nope2", false, "/x",
       "", false, "b", true, "s=b"},
      {"same team: web beats a newer apikey",
       {apikeyA, {"k", "apikey", "", "T1", 1, "", "s=k"}, {"w", "web", "", "T1", 365, "", "s=w"}}, "a", "", false,
       "/x", "", false, "w", true, "s=w"},
      {"same team: later use breaks a tie",
       {apikeyA, {"w1", "web", "", "T1", 10, "", "s=1"}, {"w2", "app", "", "T1", 5, "", "s=2"}}, "a", "", false, "/x",
       "", false, "w2", true, "s=2"},
      {"same team: equal times keep the earlier",
       {apikeyA, {"w1", "web", "", "T1", 5, "", "s=1"}, {"w2", "web", "", "T1", 5, "", "s=2"}}, "a", "", false, "/x",
       "", false, "w1", true, "s=1"},
      {"same team: other teams and sessionless accounts are no candidates",
       {apikeyA, {"o", "web", "", "T2", 0, "", "s=o"}, {"e", "web", "", "T1", 0}}, "a", "", false, "/x", "", false, "",
       false, "", &errNoPortalSession},
      {"same team never borrows a free account", {apikeyA, {"f", "free", "", "T1", 0, "", "s=f"}}, "a", "", false,
       "/x", "", false, "", false, "", &errNoPortalSession},
      {"a free account may borrow a free one",
       {{"a", "free", "", "T1", 0}, {"f", "free", "", "T1", 0, "", "s=f"}}, "a", "", false, "/x", "", false, "f", true,
       "s=f"},
      {"no team: no same-team pick", {{"a", "apikey", "", "", 0}, {"w", "web", "", "", 0, "", "s=w"}}, "a", "", false,
       "/x", "", false, "", false, "", &errNoPortalSession},
      {"acct_demo is no same-team candidate in live mode",
       {apikeyA, {"acct_demo", "web", "", "T1", 0, "", "d=1"}}, "a", "", false, "/x", "", false, "", false, "",
       &errNoPortalSession},
  };
  // Each row gets its own store and server, so no cached session or secret can carry over from the
  // row before.
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the case name is what tells them apart in the
    // output.
    SCOPED_TRACE(c.name);
    TestStore ts(stateOf(c.accounts, c.active, c.global));
    storeSecrets(ts, c.accounts);
    auto eng = Server::New(ts.get(), c.demo, "127.0.0.1:0", "");
    auto req = requestFor(c.target, c.header);
    // A null request means that there is nowhere to read an explicit choice from. The row that
    // uses it still has fallback_account=zzz in its target, which would fail if it were read.
    auto s = eng->resolveSessionAccount(c.noRequest ? nullptr : &req);
    if (c.err) {
      // An ASSERT leaves the whole test, so the rows after a failing one do not run.
      ASSERT_TRUE(s.err);
      // Matches the kind of error and not its exact text, since the message may carry more detail,
      // such as the account that was asked for.
      EXPECT_TRUE(base::Is(s.err, *c.err)) << s.err.message();
      if (!c.errText.empty()) EXPECT_NE(s.err.message().find(c.errText), std::string::npos) << s.err.message();
    } else {
      ASSERT_FALSE(s.err) << s.err.message();
      EXPECT_EQ(s.cookies, c.cookies);
      EXPECT_EQ(s.active.ID, c.active);
    }
    // Checked on failure too: a named account that exists but has no session is still reported,
    // with hybrid set, while an unknown one gives an empty record.
    EXPECT_EQ(s.session.ID, c.session);
    EXPECT_EQ(s.hybrid, c.hybrid);
  }
}

// Portal cookies come first and win: a trust token is added only if the portal string has no
// cookie of that name. Tokens are compared with the portal names and not with each other, so "c=3;
// c=4" keeps both. Trust pieces with no "=" or with an empty name, such as "junk" and "=5", are
// dropped, while the portal string is only trimmed at its ends.
TEST(CombinedSessionCookies, Vectors) {
  struct Case {
    const char *portal, *trust, *want;
  } cases[] = {
      {"a=1; b=2", "b=9; c=3; junk", "a=1; b=2; c=3"},
      {"", "  x=1  ", "x=1"},
      {"  a=1  ", "", "a=1"},
      {"", "", ""},
      {"a=1", "A=2; c=3; c=4; =5", "a=1; A=2; c=3; c=4"},  // names are case-sensitive, duplicates kept
      {"a=1", "a=2; junk", "a=1"},
      {"flag; a=1", "flag=2", "flag; a=1; flag=2"},  // a piece without "=" names no cookie
  };
  for (const auto& c : cases) EXPECT_EQ(combinedSessionCookies({"", c.portal, c.trust}), c.want) << c.portal << " | " << c.trust;
}

// Tags are split at a comma, a full-width comma or a newline, then trimmed, and empty pieces are
// dropped. Repeats are removed with the first one kept, and case counts: "x,X,x" gives x and X.
TEST(SplitTags, Vectors) {
  struct Case {
    // The first input is written as two adjacent literals because a hex escape takes in every hex
    // digit that follows it; without the break, the "c" after \x8C would become part of the
    // escape.
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"a, b\xEF\xBC\x8C" "c\na  ", {"a", "b", "c"}},
      {"", {}},
      {" , \n ", {}},
      {"one\ttwo", {"one\ttwo"}},  // a tab is no separator (trimmed only at the ends)
      {"x,X,x", {"x", "X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTags(c.in), c.want) << c.in;
}

// An id found in the list decides alone, even when the version differs. Otherwise the first entry
// with the same version and a fitting platform is taken. For "ver_abc12345", "1.0" and "ios", no
// id matches, v1 has the version but is MAC_OS, and so v2 is the answer.
TEST(AscVersionMatch, ByIdElseByVersionAndPlatform) {
  auto res = [](std::string id, std::string version, std::string platform) {
    apple::ASCResource r;
    r.Type = "appStoreVersions";
    r.ID = std::move(id);
    r.Attributes["versionString"] = version;
    // The attribute is left out, not set to an empty string, so v3 stands for a resource that came
    // without a platform.
    if (!platform.empty()) r.Attributes["platform"] = platform;
    return r;
  };
  // v1 and v2 share a version on purpose. With no wanted platform the list order decides and v1
  // wins; with "ios" or "iphoneos" the search has to go past it.
  std::vector<apple::ASCResource> list = {res("v1", "1.0", "MAC_OS"), res("v2", "1.0", "IOS"), res("v3", "2.0", "")};
  struct Case {
    const char *id, *version, *platform, *want;
  } cases[] = {
      {"v2", "9.9", "", "v2"},             // a remote id wins
      {"ver_abc12345", "1.0", "ios", "v2"},  // a local id is ignored
      {"gone", "1.0", "", "v1"},           // unknown id: by version, any platform
      {"", "1.0", "iphoneos", "v2"},
      {"", "2.0", "TV_OS", "v3"},  // no platform attribute matches any wanted platform
      {"", "3.0", "", ""},
      {"", "1.0", "VISIONOS", ""},
  };
  for (const auto& c : cases) {
    auto m = ascVersionMatch(list, c.id, c.version, c.platform);
    // No match is expected as an empty id, which is why a missing result is turned into "".
    EXPECT_EQ(m ? m->ID : "", c.want) << c.id << " " << c.version << " " << c.platform;
  }
}

TEST(ValidateP8, ParsesTrimmedAndPassesTheParserError) {
  // validateP8 returns an Error that is true when something is wrong, so EXPECT_FALSE means that
  // the key was accepted. The blanks and newlines around the PEM must not matter.
  EXPECT_FALSE(validateP8("\n  " + fakes::GenerateECPKCS8() + "  \n"));
  EXPECT_TRUE(validateP8("not a key"));
  auto rsa = validateP8(fakes::GenerateRSAPKCS8());
  EXPECT_TRUE(rsa);
  // An RSA key is well formed but not usable here. Parsing one directly gives the message that
  // validateP8 should pass on; only its first 12 characters are compared, so the tests do not
  // depend on the rest of the wording.
  auto direct = apple::ParseP8(fakes::GenerateRSAPKCS8());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(rsa.message().substr(0, 12), direct.error().message().substr(0, 12));
}

// Gives the account record only. The private key lives with the secrets, so ascClient() fails for
// this account until a test calls setSecret with a PEM.
model::Account keyAccount(const std::string& id, const std::string& keyID, const std::string& issuer) {
  model::Account a;
  a.ID = id;
  a.Mode = "apikey";
  a.KeyID = keyID;
  a.IssuerID = issuer;
  a.TeamID = "T1";
  return a;
}

TEST(ASCClient, KeyErrorsAndCachingByCredentials) {
  store::State st;
  // The second account has a key ID but no issuer ID, which must count as having no usable key
  // even once a PEM is stored for it.
  st.Accounts = {keyAccount("a", "K1", "I1"), keyAccount("b", "K2", "")};
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  auto none = eng->ascClient();
  EXPECT_TRUE(base::Is(none.err, errNotLoggedIn));

  // The callback changes the state in place and returns an empty Error for success. ASSERT_FALSE
  // stops the test if the change failed, since the later checks would then look at the wrong
  // account.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID = "a";
    return base::Error();
  }));
  // A key of nothing but blanks is treated like no key at all.
  ts.setSecret("a", "  \n ", "");
  auto blank = eng->ascClient();
  EXPECT_TRUE(base::Is(blank.err, errNoASCKey));
  EXPECT_EQ(blank.account.ID, "a") << "the active account comes back with the key error";

  std::string pem = fakes::GenerateECPKCS8();
  ts.setSecret("a", "\n" + pem + "\n", "");
  auto c1 = eng->ascClient();
  ASSERT_TRUE(c1.ok()) << c1.err.message();
  // Compares the client objects themselves, so a second client built from equal credentials would
  // fail here.
  EXPECT_EQ(c1.client, eng->ascClient().client) << "same credentials, same client";
  EXPECT_EQ(c1.client->Key.PrivateKeyPEM, base::TrimSpaceCopy(pem)) << "the key is used trimmed";

  // Only the field is assigned and no cache is cleared, so the next ascClient() call must itself
  // notice that the cached client was made for another address.
  eng->ASCBaseURL = "http://127.0.0.1:9";
  auto c2 = eng->ascClient();
  ASSERT_TRUE(c2.ok());
  EXPECT_NE(c2.client, c1.client) << "a new base address gives a new client";
  EXPECT_EQ(c2.client->BaseURL, "http://127.0.0.1:9");
  // Nothing about the credentials or address changes here, so a different client can only come
  // from the cleared cache.
  eng->invalidateAllCaches();
  EXPECT_NE(eng->ascClient().client, c2.client);

  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID = "b";
    // The blank proxy must not produce an error of its own: what is expected below is the key
    // error for the empty issuer ID.
    s.Settings.Proxy = "  ";
    return base::Error();
  }));
  ts.setSecret("b", pem, "");
  EXPECT_TRUE(base::Is(eng->ascClient().err, errNoASCKey)) << "an empty issuer ID";

  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID = "a";
    // Switches back to the account with a complete key so that the call gets past the key checks
    // and fails on the proxy.
    s.Settings.Proxy = "ftp://proxy:21";
    return base::Error();
  }));
  auto bad = eng->ascClient();
  EXPECT_EQ(bad.err.message(), "unsupported proxy scheme \"ftp\"");
}

// The cache size shows which calls made a client: 30s and 60s give 2, a repeated 30s stays at 2,
// the cloud client makes 3, and the new proxy makes 4. The clients made for the earlier proxy
// setting are still counted after the change.
TEST(SharedHTTPClient, KeyedByTimeoutAndProxy) {
  store::State st;
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  auto a = eng->sharedHTTPClient(30s);
  auto b = eng->sharedHTTPClient(60s);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(eng->clients.sizeHTTP(), 2u);
  ASSERT_TRUE(eng->sharedHTTPClient(30s).ok());
  EXPECT_EQ(eng->clients.sizeHTTP(), 2u);
  ASSERT_TRUE(eng->cloudClient(30s).ok());
  EXPECT_EQ(eng->clients.sizeHTTP(), 3u) << "cloud clients have their own keys";
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.Settings.Proxy = "socks5://127.0.0.1:1080";
    return base::Error();
  }));
  ASSERT_TRUE(eng->sharedHTTPClient(30s).ok());
  EXPECT_EQ(eng->clients.sizeHTTP(), 4u) << "a new proxy gives a new client";
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    // Has a supported scheme but no host, so it fails as invalid and not as an unsupported scheme.
    s.Settings.Proxy = "http://";
    return base::Error();
  }));
  auto bad = eng->sharedHTTPClient(30s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid proxy \"http://\"");
}

TEST(WebClientGetters, ErrorsBeforeAnyClient) {
  // The only session belongs to "w", which is in another team and is no one's fallback, so nothing
  // can be borrowed for "a". Each getter must therefore return its error without needing a server
  // to talk to.
  store::State st = stateOf({{"a", "free", "", "T1", 0}, {"w", "web", "", "T2", 0, "", "s=w"}}, "a");
  TestStore ts(st);
  storeSecrets(ts, {{"w", "web", "", "T2", 0, "", "s=w"}});
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  auto free = eng->freeProvisionClient();
  EXPECT_TRUE(base::Is(free.err, errFreeNotSignedIn)) << free.err.message();
  // The account is filled in even with an error, so a caller can still tell which account was
  // meant.
  EXPECT_EQ(free.account.ID, "a");
  auto portal = eng->portalClient();
  EXPECT_TRUE(base::Is(portal.err, errNoPortalSession));
  EXPECT_TRUE(base::Is(eng->portalOrHybridClient().err, errNoPortalSession));
  auto iris = eng->irisOrHybridClient();
  EXPECT_TRUE(base::Is(iris.err, errNoPortalSession));

  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    // With no active account the same getters must report that first, before the missing session.
    s.ActiveAccountID.clear();
    return base::Error();
  }));
  EXPECT_TRUE(base::Is(eng->freeProvisionClient().err, errNotLoggedIn));
  EXPECT_TRUE(base::Is(eng->portalClient().err, errNotLoggedIn));
}

TEST(AppleAppID, ListsOnceAndMatchesIgnoringCase) {
  fakes::FakeASC fake;
  // Atomic because the handler that counts may run on a thread of the fake server while the test
  // reads the value.
  std::atomic<int> lists{0};
  // The second and third apps differ only in the case of their bundle ID, so a look-up that
  // ignores case finds both and must settle on the first.
  fake.On("GET", "/v1/apps", [&](const fakes::RecordedRequest&) {
    lists++;
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("apps", "111", R"({"bundleId":"com.example.One"})"),
                               fakes::ResourceJSON("apps", "222", R"({"bundleId":"com.example.two"})"),
                               fakes::ResourceJSON("apps", "333", R"({"bundleId":"COM.EXAMPLE.TWO"})")}));
  });
  store::State st;
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  // The client is built directly and passed in, so the store needs no account or secret for this
  // test.
  auto api = apple::NewASC("K", "I", fakes::GenerateECPKCS8());
  api.BaseURL = fake.BaseURL();
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto id = eng->appleAppID(ctx, api, "com.example.TWO");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "222") << "the first app in list order";
  EXPECT_EQ(*eng->appleAppID(ctx, api, " com.example.one "), "111");
  // The count is checked before the look-up of the missing ID, so this test does not fix whether
  // an unknown bundle ID causes another listing.
  EXPECT_EQ(lists, 1) << "the second look-up is served from the cache";
  auto missing = eng->appleAppID(ctx, api, "com.example.Three");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "App Store Connect 中未找到 Bundle ID com.example.Three，请先在 App Store Connect 创建 App");

  // With throttling off nothing is cached.
  eng->cacheTTL = base::Duration::zero();
  // The flag marks the duration as an override, as setting VELLUMAR_CACHE_TTL does. Both fields
  // are set together so that zero is taken as "do not cache" and not as an unset value.
  eng->cacheTTLSet = true;
  // Drops the listing cached by the first half; otherwise the count below could start from an
  // entry that is already there.
  eng->invalidateAllCaches();
  lists = 0;
  ASSERT_TRUE(eng->appleAppID(ctx, api, "com.example.one").ok());
  ASSERT_TRUE(eng->appleAppID(ctx, api, "com.example.one").ok());
  EXPECT_EQ(lists, 2);
}

// The first lookups of a bundle ID, made together, share one listing of the
// account's apps, and so do lookups of a bundle ID it lacks.
TEST(AppleAppID, ParallelFirstLookupsMakeOneListing) {
  fakes::FakeASC fake;
  store::State st;
  TestStore ts(st);
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  // The listing answers once all eight lookups are in: none can come late
  // and find the cache still empty.
  fake.On("GET", "/v1/apps", [&](const fakes::RecordedRequest&) {
    // One look-up holds the "apple_app_ids" lock while it fetches the listing and the other seven
    // wait for it, which makes 8 users. Answering sooner would let a late look-up find a filled
    // cache, and the test would pass without having tested the waiting.
    EXPECT_TRUE(waitUntil([&] { return eng->writeLocks.users("apple_app_ids") == 8; }));
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("apps", "111", R"({"bundleId":"com.example.One"})")}));
  });
  auto api = apple::NewASC("K", "I", fakes::GenerateECPKCS8());
  api.BaseURL = fake.BaseURL();
  auto ctx = base::Context::Background().WithTimeout(20s);
  // The second ID is not in the listing, so the waiting look-ups must accept the fresh listing as
  // proof that it is missing and not each fetch their own.
  for (const char* bundle : {"com.example.one", "com.example.missing"}) {
    fake.ClearRequests();
    // Without this the second round would start with the first round's listing in the cache. The
    // request log is cleared as well, so each round counts from zero.
    eng->invalidateAllCaches();
    // Every slot starts as an error, so a look-up that never ran shows up as a failure. Each
    // thread writes only its own index and the vector never grows, so no lock is needed.
    std::vector<base::Result<std::string>> got(8, base::Errorf("not run"));
    together(8, [&](int i) { got[i] = eng->appleAppID(ctx, api, bundle); });
    EXPECT_EQ(fake.Count("GET", "/v1/apps"), 1u) << bundle;
    for (const auto& id : got) {
      if (std::string_view(bundle) == "com.example.one") {
        ASSERT_TRUE(id.ok()) << id.error().message();
        EXPECT_EQ(*id, "111");
      } else {
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().message(),
                  "App Store Connect 中未找到 Bundle ID com.example.missing，请先在 App Store Connect 创建 App");
      }
    }
  }
}

// A route that refreshes through the sync cache, as list handlers do.
void addSyncRoute(Harness& h, std::atomic<int>& refreshes) {
  h.eng->route("GET /test/synced", [&h, &refreshes](net::ResponseWriter& w, net::Request& r) {
    // Read once and used twice: it makes syncCached skip a fresh result, and it lets the header
    // report BYPASS instead of MISS.
    bool forced = isForceRefresh(r);
    // The refresh does no work except count itself and always succeeds, so the counter shows
    // exactly how often the cache was not used. The result is true when the call was served from
    // the cache.
    auto cached = h.eng->syncCached(r.Ctx, "certs", 60s, forced, [&](const base::Context&) {
      refreshes++;
      return base::Error();
    });
    if (!cached.ok()) return writeAppleErrWithLogs(w, "", cached.error(), {});
    // Has to come before writeData, which sends the response; a header set after that would be too
    // late.
    setCacheHeader(w, *cached, forced);
    writeData(w, 200, json::Value("ok"));
  });
}

TEST_P(GatewayBoth, XCacheHeaderAndCacheClear) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  std::atomic<int> refreshes{0};
  addSyncRoute(h, refreshes);
  h.start();
  EXPECT_EQ(h.get("/test/synced").header.Get("X-Cache"), "MISS");
  EXPECT_EQ(h.get("/test/synced").header.Get("X-Cache"), "HIT");
  // "TRUE" and a padded "1" both force a refresh, so the value is trimmed and its case ignored.
  // "yes" is not accepted and gets the cached result.
  EXPECT_EQ(h.get("/test/synced?refresh=TRUE").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(h.get("/test/synced?refresh=%201%20").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(h.get("/test/synced?refresh=yes").header.Get("X-Cache"), "HIT");
  // One miss and two forced refreshes; the two hits add nothing.
  EXPECT_EQ(refreshes, 3);
  auto cleared = h.call("POST", "/api/account/cache/clear");
  EXPECT_EQ(cleared.body, "{\"data\":{\"cleared\":true}}\n");
  EXPECT_EQ(h.get("/test/synced").header.Get("X-Cache"), "MISS");
  EXPECT_EQ(refreshes, 4);
}

TEST(SyncCached, OverrideReplacesEveryFreshness) {
  EnvGuard env;
  // Must be set before Server::New, since the checks right after it expect the new server to hold
  // the value already. The guard keeps the change from reaching other tests.
  env.Set("VELLUMAR_CACHE_TTL", "5m");
  TestStore ts;
  auto eng = Server::New(ts.get(), false, "127.0.0.1:0", "");
  EXPECT_TRUE(eng->cacheTTLSet);
  EXPECT_EQ(eng->cacheTTL, base::Duration(300s));
  EXPECT_EQ(eng->effectiveTTL(), base::Duration(300s));
  std::atomic<int> n{0};
  auto refresh = [&](const base::Context&) {
    n++;
    return base::Error();
  };
  auto ctx = base::Context::Background();
  // A reader asking for no freshness at all is still throttled for 300 s.
  EXPECT_FALSE(*eng->syncCached(ctx, "apps", base::Duration::zero(), false, refresh));
  // True means served from the cache. The caller's zero would make every call refresh, so a hit
  // here shows that the 300 s override replaced it.
  EXPECT_TRUE(*eng->syncCached(ctx, "apps", base::Duration::zero(), false, refresh));
  EXPECT_EQ(n, 1);
  env.Set("VELLUMAR_CACHE_TTL", "off");
  auto off = Server::New(ts.get(), false, "127.0.0.1:0", "");
  // "off" works in the other direction: the caller allows 60 s, yet both calls refresh, which
  // takes the count from 1 to 3.
  EXPECT_FALSE(*off->syncCached(ctx, "apps", 60s, false, refresh));
  EXPECT_FALSE(*off->syncCached(ctx, "apps", 60s, false, refresh));
  EXPECT_EQ(n, 3);
}

// ---- fallback routes ----

TEST_P(GatewayBoth, AccountFallbackRoutes) {
  // The order matters below, where snapshots are read by index: Accounts[0] is "a", the active
  // one, and Accounts[1] is "b".
  TestStore ts(stateOf({{"a", "apikey", "", "T1", 0}, {"b", "web", "", "T1", 0, "", "s=b"}}, "a"));
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = false});
  h.start();
  // A cached result is dropped by a successful change.
  std::atomic<int> refreshes{0};
  addSyncRoute(h, refreshes);

  auto r = h.send("POST", "/api/account/fallback", R"({"fallback_account_id":" b "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["account"]["id"].stringOr(""), "a");
  EXPECT_EQ(r.data()["account"]["fallback_account_id"].stringOr(""), "b");
  EXPECT_EQ(r.data()["fallback_account_id"].stringOr(""), "b");
  // The default is the opposite of the expected value, so a reply without the field fails instead
  // of passing by chance.
  EXPECT_EQ(r.data()["global"].boolOr(true), false);
  EXPECT_EQ(ts.snapshot().Accounts[0].FallbackAccountID, "b");
  EXPECT_EQ(ts.snapshot().Settings.FallbackAccountID, "");

  // This route takes the account from the path, so "b" is changed although "a" is active. With
  // global set, both the account's own fallback and the global setting are written.
  r = h.send("PUT", "/api/accounts/b/fallback", R"({"fallback_account_id":"a","global":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["account"]["id"].stringOr(""), "b");
  EXPECT_EQ(ts.snapshot().Settings.FallbackAccountID, "a");
  EXPECT_EQ(ts.snapshot().Accounts[1].FallbackAccountID, "a");

  // This first request fills the cache for 60 s. The same request after the next change would be a
  // HIT if that change had left the cache alone.
  EXPECT_EQ(h.get("/test/synced").header.Get("X-Cache"), "MISS");
  // Clearing with an empty id.
  r = h.send("POST", "/api/account/fallback", R"({"fallback_account_id":"","global":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ts.snapshot().Settings.FallbackAccountID, "");
  EXPECT_EQ(ts.snapshot().Accounts[0].FallbackAccountID, "");
  EXPECT_EQ(h.get("/test/synced").header.Get("X-Cache"), "MISS") << "the change emptied the caches";

  // An empty message means that only the status is checked, as for the number sent in place of a
  // string.
  struct Bad {
    const char *method, *path, *body;
    int status;
    const char* message;
  } bad[] = {
      {"PUT", "/api/accounts/zzz/fallback", R"({"fallback_account_id":"b"})", 400, "not found"},
      {"POST", "/api/account/fallback", R"({"fallback_account_id":"nobody"})", 400,
       "fallback account not found: nobody"},
      {"POST", "/api/account/fallback", R"({"fallback_account_id":5})", 400, ""},
      {"POST", "/api/account/fallback", "", 400, "EOF"},
  };
  // Taken before the refused requests and compared as a whole afterwards, so a partial write to
  // any account or setting would be noticed.
  auto before = ts.snapshot();
  for (const auto& b : bad) {
    auto rep = h.send(b.method, b.path, b.body);
    EXPECT_EQ(rep.status, b.status) << b.path << " " << b.body;
    if (*b.message) EXPECT_EQ(rep.message(), b.message);
  }
  EXPECT_EQ(ts.snapshot(), before) << "a refused change writes nothing";

  // Without an active account only the global setting can change.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID.clear();
    return base::Error();
  }));
  auto noActive = h.send("POST", "/api/account/fallback", R"({"fallback_account_id":"b"})");
  EXPECT_EQ(noActive.status, 401);
  EXPECT_EQ(noActive.message(), "请先登录账号");
  auto global = h.send("POST", "/api/account/fallback", R"({"fallback_account_id":"b","global":true})");
  ASSERT_EQ(global.status, 200) << global.body;
  // The default "x" makes the check fail if the id is absent; the reply must hold an account with
  // an empty id.
  EXPECT_EQ(global.data()["account"]["id"].stringOr("x"), "") << "an empty account record";
  EXPECT_EQ(ts.snapshot().Settings.FallbackAccountID, "b");
}

INSTANTIATE_TEST_SUITE_P(Transport, GatewayBoth, ::testing::Values(false, true), transportName);

}  // namespace
}  // namespace vellumar::engine
