// The one place where a handler turns "the active account" into a ready
// Apple client: the active account and its secrets, whose web session an
// operation runs on (its own or a fallback account's), the client cache, the
// proxy setting and the base-address overrides. Also the remote-sync entry
// point of every handler and the two routes that set fallback accounts.
#include <algorithm>

#include "apple/apns.h"
#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/freesign.h"
#include "apple/idmsa.h"
#include "apple/iris.h"
#include "apple/portal.h"
#include "apple/jwt.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "store/seed.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

namespace vellumar::engine {

namespace {

// Turns the active account into the client a request needs. Each Apple client getter reads the
// account and proxy from the store, settles which credentials or web session to use, then builds a
// client or takes one from the cache, and returns failures as an error value. The hybrid getters
// share resolveSessionAccount, which may borrow another account's cookies. Cached clients are
// keyed by the values built into them, so a changed setting leads to a new entry instead of
// altering a client in use. The fallback route edits the stored choice and then drops both caches.
constexpr auto kWebClientTimeout = std::chrono::seconds(60);

// name=value pieces of a cookie header text, trimmed; pieces without "=" or
// with an empty name are dropped.
std::vector<std::pair<std::string, std::string>> cookiePieces(std::string_view text) {
  // Each pair holds the name and the whole piece, so a value that itself contains "=" survives:
  // "k=a=b" gives the name "k" and the piece "k=a=b". From "a=1; flag; =x; b=2" only a and b
  // remain.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : base::Split(text, ";")) {
    std::string piece(base::TrimSpace(raw));
    auto eq = piece.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(piece.substr(0, eq), piece);
  }
  return out;
}

}  // namespace

// Portal cookies win a name clash, because a trust piece is appended only when its name is not
// among theirs. With portal "s=1; x=2" and trust "x=9; d=3" the result is "s=1; x=2; d=3". If one
// side is blank, the other is returned whole and trimmed, without being split. Both blank gives an
// empty string, which resolveSessionAccount reads as "no session".
std::string combinedSessionCookies(const model::AccountSecret& secret) {
  std::string portal(base::TrimSpace(secret.PortalCookies));
  std::string trust(base::TrimSpace(secret.TrustTokens));
  if (portal.empty()) return trust;
  if (trust.empty()) return portal;
  std::vector<std::string> names;
  for (auto& [name, piece] : cookiePieces(portal)) names.push_back(name);
  std::vector<std::string> kept;
  for (auto& [name, piece] : cookiePieces(trust))
    if (std::find(names.begin(), names.end(), name) == names.end()) kept.push_back(piece);
  // Without this return, a trust text that adds nothing would leave a dangling "; " at the end of
  // the portal cookies.
  if (kept.empty()) return portal;
  return portal + "; " + base::Join(kept, "; ");
}

// Walks the text byte by byte and cuts at each separator. For "a, b,a" the cut between "," and the
// blank yields an empty piece, which is dropped, and the second "a" is a duplicate, so the result
// is a, b. A tab is trimmed at the ends of a piece but does not separate: "a\tb" stays one tag.
std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string t(base::TrimSpace(piece));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t sep = 0;
    // The full-width comma takes three bytes in UTF-8, so it is compared as a substring and
    // skipped as a whole. Near the end of the text substr returns a shorter view, which simply
    // compares unequal.
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\n') sep = 1;
    else if (text.substr(i, kFullWidthComma.size()) == kFullWidthComma) sep = kFullWidthComma.size();
    if (sep == 0) {
      i++;
      continue;
    }
    add(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  // The last piece has no separator after it. If the text ends with one, start equals the size,
  // substr gives an empty view and add drops it.
  add(text.substr(start));
  return out;
}

// The parsed key is discarded; an empty error means the text can be parsed, not that Apple knows
// the key.
base::Error validateP8(std::string_view text) {
  auto key = apple::ParseP8(base::TrimSpace(text));
  if (!key.ok()) return key.error();
  return {};
}

// A remote id that matches no resource does not end the search: it falls through to the version
// comparison, as a "ver_" id does from the start. The first match in list order wins. For example,
// id "ver_12" with version "1.2" and a blank platform picks the first resource whose version
// string is "1.2".
std::optional<apple::ASCResource> ascVersionMatch(const std::vector<apple::ASCResource>& resources,
                                                  std::string_view id, std::string_view version,
                                                  std::string_view platform) {
  if (!id.empty() && !base::HasPrefix(id, "ver_")) {
    for (const auto& r : resources)
      if (r.ID == id) return r;
  }
  std::string want = base::IsBlank(platform) ? std::string() : apple::NormalizeBuildPlatform(platform);
  for (const auto& r : resources) {
    auto a = r.Attrs<apple::AppStoreVersionMatchAttrs>();
    if (a.VersionString != version) continue;
    // A resource that came without a platform matches any wanted platform, and a blank wanted
    // platform matches any resource. Both sides go through the same normalization, so different
    // spellings of one platform can still agree.
    if (want.empty() || !a.Platform.sent || apple::NormalizeBuildPlatform(a.Platform.value) == want) return r;
  }
  return std::nullopt;
}

// The value is trimmed and lowercased first, so " TRUE " counts as forced while "yes" or a missing
// parameter does not.
bool isForceRefresh(const net::Request& r) {
  std::string v = base::ToLower(base::TrimSpace(r.QueryValue("refresh")));
  return v == "1" || v == "true";
}

void setCacheHeader(net::ResponseWriter& w, bool cached, bool forced) {
  w.Header().Set("X-Cache", forced ? "BYPASS" : (cached ? "HIT" : "MISS"));
}

// ---- accounts and settings as the getters read them ----

const model::Account* findAccount(const std::vector<model::Account>& accounts, std::string_view id) {
  // The empty check matters because ActiveAccountID is empty when nobody is signed in; an account
  // with an empty ID must not be taken for the active one. The returned pointer aims into the
  // vector and is valid only while that vector is left unchanged.
  if (id.empty()) return nullptr;
  for (const auto& a : accounts)
    if (a.ID == id) return &a;
  return nullptr;
}

const model::Account* activeAccountIn(const store::State& st) { return findAccount(st.Accounts, st.ActiveAccountID); }
model::Account* activeAccountIn(store::State& st) { return findAccount(st.Accounts, st.ActiveAccountID); }

// Returns a copy, since a pointer into the state must not outlive the view. A missing store gives
// nullopt as well, so a caller that got an account may use Store without checking it again.
std::optional<model::Account> EngineContext::activeAccountRecord() const {
  if (!Store) return std::nullopt;
  std::optional<model::Account> out;
  (void)Store->View([&](const store::State& st) -> base::Error {
    if (const auto* a = activeAccountIn(st)) out = *a;
    return {};
  });
  return out;
}

std::string EngineContext::proxySetting() const {
  if (!Store) return {};
  std::string proxy;
  (void)Store->View([&](const store::State& st) -> base::Error {
    // Trimmed here once, so that the cache keys and the clients see the same text and stray blanks
    // do not produce a second client for the same proxy.
    proxy = base::TrimSpaceCopy(st.Settings.Proxy);
    return {};
  });
  return proxy;
}

// ---- client getters ----

AppleClient<apple::ASC> EngineContext::ascClient() {
  auto acct = activeAccountRecord();
  if (!acct) return {nullptr, {}, errNotLoggedIn};
  // The key is trimmed before it is checked and hashed, so a key of blanks counts as missing and
  // surrounding line feeds do not change the cache entry.
  std::string key(base::TrimSpace(Store->AccountSecret(acct->ID).P8PEM));
  if (key.empty() || acct->KeyID.empty() || acct->IssuerID.empty()) return {nullptr, *acct, errNoASCKey};
  std::string proxy = proxySetting();
  // Lists all that the builder below puts into the client. A value used there but left out here
  // would let a client with the old setting be served after a change.
  std::string cacheKey = hashCacheKey({"asc", acct->ID, acct->KeyID, acct->IssuerID, key, proxy, ASCBaseURL,
                                       std::to_string(ASCTimeLimit.count())});
  auto got = clients.getOrCreateASC(cacheKey, [&]() -> base::Result<std::shared_ptr<apple::ASC>> {
    auto c = apple::NewASCProxy(acct->KeyID, acct->IssuerID, key, proxy);
    if (!c.ok()) return c.error();
    if (!ASCBaseURL.empty()) c->BaseURL = ASCBaseURL;
    if (ASCTimeLimit.count() > 0) c->Client = c->Client.WithTimeout(ASCTimeLimit);
    // Looked up by account ID, not by the cache key, so a client rebuilt after a changed key or
    // proxy asks for the same account's entry.
    c->hold = rateHolds.For(acct->ID);
    return std::make_shared<apple::ASC>(std::move(*c));
  });
  if (!got.ok()) return {nullptr, *acct, got.error()};
  return {*got, *acct, {}};
}

// The key carries the session account, team, cookies, proxy and base address. Both portal getters
// go through here, so they get the same client when these values agree, whichever account is
// active.
base::Result<std::shared_ptr<apple::Portal>> EngineContext::cachedPortal(const std::string& accountID,
                                                                  const std::string& teamID,
                                                                  const std::string& cookies) {
  std::string proxy = proxySetting();
  std::string cacheKey = hashCacheKey({"portal", accountID, teamID, cookies, proxy, PortalBaseURL});
  return clients.getOrCreatePortal(cacheKey, [&]() -> base::Result<std::shared_ptr<apple::Portal>> {
    auto c = apple::NewPortalProxy(teamID, cookies, proxy);
    if (!c.ok()) return c.error();
    if (!PortalBaseURL.empty()) (*c)->BaseURL = PortalBaseURL;
    return *c;
  });
}

AppleClient<apple::Portal> EngineContext::portalClient() {
  auto acct = activeAccountRecord();
  if (!acct) return {nullptr, {}, errNotLoggedIn};
  // As stored: the cache key and the client see the same text; trust
  // tokens belong to the hybrid getters only.
  std::string cookies = Store->AccountSecret(acct->ID).PortalCookies;
  if (base::IsBlank(cookies)) return {nullptr, *acct, errNoPortalSession};
  auto got = cachedPortal(acct->ID, acct->TeamID, cookies);
  if (!got.ok()) return {nullptr, *acct, got.error()};
  return {*got, *acct, {}};
}

// Tries four sources in order: an explicit fallback from the request, the active account's own
// cookies, the configured fallbacks, and then a team-mate. The order decides whose session is
// used, so swapping steps changes the identity requests run under. Without an active account it
// returns before any source is tried; that early return also covers a null Store, which cookiesOf
// would otherwise dereference.
SessionAccount EngineContext::resolveSessionAccount(const net::Request* r) {
  SessionAccount out;
  bool demo = IsDemo();
  std::vector<model::Account> accounts;
  std::string globalFallback;
  std::optional<model::Account> active;
  if (Store) {
    (void)Store->View([&](const store::State& st) -> base::Error {
      // Accounts and settings are copied in one view, so the steps below work on one consistent
      // snapshot. Secrets are read later, per account, outside this view.
      accounts = st.Accounts;
      globalFallback = base::TrimSpaceCopy(st.Settings.FallbackAccountID);
      if (const auto* a = activeAccountIn(st)) active = *a;
      return {};
    });
  }
  if (!active) {
    out.err = errNotLoggedIn;
    return out;
  }
  out.active = *active;
  auto cookiesOf = [&](const model::Account& a) { return combinedSessionCookies(Store->AccountSecret(a.ID)); };
  // An account named by id, or by Apple ID in any letter case.
  auto lookup = [&](std::string_view value) -> std::optional<std::pair<model::Account, std::string>> {
    std::string_view v = base::TrimSpace(value);
    if (v.empty()) return std::nullopt;
    for (const auto& a : accounts) {
      // The demo account can lend its session only in demo mode; step 4 applies the same rule.
      if (!demo && a.ID == store::kDemoAccountID) continue;
      // The first account in list order that matches either way wins. It is returned even when its
      // cookies are empty, so the caller can tell "found without a session" from "not found".
      if (a.ID == v || (!a.AppleID.empty() && base::EqualFold(a.AppleID, v))) return std::pair{a, cookiesOf(a)};
    }
    return std::nullopt;
  };
  auto succeed = [&](const model::Account& session, std::string cookies) {
    out.session = session;
    out.cookies = std::move(cookies);
    // Decided by comparing IDs, so an explicit fallback that names the active account itself is
    // not reported as borrowed.
    out.hybrid = session.ID != active->ID;
    return out;
  };

  // 1. An explicit fallback never falls through to the later steps.
  if (r) {
    // The query parameter comes before the header, so the header counts only when the parameter is
    // empty.
    std::string explicitID = base::FirstNonEmpty({r->QueryValue("fallback_account"),
                                                  r->Header.Get("X-Vellumar-Fallback-Account")});
    if (!explicitID.empty()) {
      auto found = lookup(explicitID);
      if (found && !base::IsBlank(found->second)) return succeed(found->first, found->second);
      // On this failure the tuple still says "borrowed" and carries the named account if there is
      // one, or an empty account otherwise.
      out.hybrid = true;
      out.session = found ? found->first : model::Account{};
      out.err = base::Wrapf("{}: 指定的备用账号 {} 未找到或缺少 Apple ID / Web 会话", errNoPortalSession,
                            base::Quote(explicitID));
      return out;
    }
  }
  // 2. The account's own session.
  if (std::string own = cookiesOf(*active); !own.empty()) return succeed(*active, own);
  // 3. The account's fallback, then the global one.
  for (const std::string& id : {active->FallbackAccountID, globalFallback}) {
    // Unlike the explicit fallback, an unknown id or an account without cookies is passed over
    // here and the search goes on. An unset id is empty, for which lookup returns nothing.
    auto found = lookup(id);
    if (found && !base::IsBlank(found->second)) return succeed(found->first, found->second);
  }
  // 4. Another account of the same team with a session.
  if (!active->TeamID.empty()) {
    // The best candidate has the highest score, then the latest LastUsedAt; on a full tie the
    // earlier one in the list stays. bestScore starts at -1, so the first candidate wins on score
    // alone and best is never read while null.
    const model::Account* best = nullptr;
    std::string bestCookies;
    int bestScore = -1;
    for (const auto& a : accounts) {
      if (a.ID == active->ID || a.TeamID != active->TeamID) continue;
      if (!demo && a.ID == store::kDemoAccountID) continue;
      int score = 10;
      // App and web accounts score 14, others 10, so a web account last used a month ago beats an
      // API-key account used today. A free account is a candidate only when the active account is
      // free too.
      if (a.Mode == model::kModeApp || a.Mode == model::kModeWeb) score = 14;
      else if (a.Mode == model::kModeFree && active->Mode != model::kModeFree) continue;
      std::string cookies = cookiesOf(a);
      if (cookies.empty()) continue;
      if (score > bestScore || (score == bestScore && a.LastUsedAt.After(best->LastUsedAt))) {
        best = &a;
        bestScore = score;
        bestCookies = std::move(cookies);
      }
    }
    if (best) return succeed(*best, bestCookies);
  }
  out.err = errNoPortalSession;
  return out;
}

AppleClient<apple::Portal> EngineContext::portalOrHybridClient(const net::Request* r) {
  auto s = resolveSessionAccount(r);
  if (s.err) return {nullptr, s.active, s.err};
  // The active account's team leads, because the work is done for that account even on a borrowed
  // session; the lender's team only fills a gap.
  std::string team = base::FirstNonEmpty({s.active.TeamID, s.session.TeamID});
  auto got = cachedPortal(s.session.ID, team, s.cookies);
  if (!got.ok()) return {nullptr, s.active, got.error()};
  // Success returns the account whose session is used, while the failures above return the active
  // one. Callers that need the active account after success must read it elsewhere.
  return {*got, s.session, {}};
}

// Builds a new client on each call and gives it the cached 60-second HTTP client, which also
// brings the proxy setting. Failures return the session account, which is empty when no session
// was found.
AppleClient<apple::IrisClient> EngineContext::irisOrHybridClient(const net::Request* r) {
  auto s = resolveSessionAccount(r);
  if (s.err) return {nullptr, s.session, s.err};
  auto http = sharedHTTPClient(kWebClientTimeout);
  if (!http.ok()) return {nullptr, s.session, http.error()};
  std::shared_ptr<apple::IrisClient> c = apple::NewIris(base::TrimSpace(s.cookies));
  c->Client = std::move(*http);
  if (!IrisBaseURL.empty()) c->BaseURL = IrisBaseURL;
  return {std::move(c), s.session, {}};
}

// Always returns the active account, even when the cookies are borrowed, unlike the two hybrid
// getters above.
AppleClient<apple::FreeSignClient> EngineContext::freeProvisionClient(const net::Request* r) {
  auto s = resolveSessionAccount(r);
  if (s.err) {
    // For a free account any session failure, including a bad explicit fallback, is reported as
    // "free account not signed in".
    bool free = !s.active.ID.empty() && s.active.Mode == model::kModeFree;
    return {nullptr, s.active, free ? errFreeNotSignedIn : s.err};
  }
  auto http = sharedHTTPClient(kWebClientTimeout);
  if (!http.ok()) return {nullptr, s.active, http.error()};
  std::string team = base::FirstNonEmpty({s.active.TeamID, s.session.TeamID});
  auto c = std::make_shared<apple::FreeSignClient>(apple::NewFreeSign(team, s.cookies));
  c->Client = std::move(*http);
  if (!FreesignBaseURL.empty()) c->BaseURL = FreesignBaseURL;
  return {std::move(c), s.active, {}};
}

// Left uncached because a sign-in gathers cookies in its client; sharing one would mix the
// sign-ins of different people.
base::Result<std::shared_ptr<apple::IDMSAClient>> EngineContext::newIDMSAClient() {
  auto c = apple::NewIDMSAProxy(proxySetting());
  if (!c.ok()) return c.error();
  if (!IDMSABaseURL.empty()) (*c)->IDMSABaseURL = IDMSABaseURL;
  if (!OlympusBaseURL.empty()) (*c)->OlympusBaseURL = OlympusBaseURL;
  return *c;
}

base::Result<std::shared_ptr<apple::APNS>> EngineContext::apnsSender(const std::string& keyID, const std::string& teamID,
                                                              const std::string& key) {
  std::string proxy = proxySetting();
  return clients.getOrCreateAPNS(hashCacheKey({"apns", keyID, teamID, key, proxy}),
                                 [&]() -> base::Result<std::shared_ptr<apple::APNS>> {
                                   // The key is parsed when the first notification is signed.
                                   auto c = apple::NewAPNS(keyID, teamID, key);
                                   // An unusable proxy fails the build here, before a sender
                                   // exists that could be cached.
                                   if (auto err = c->UseProxy(proxy)) return err;
                                   return c;
                                 });
}

base::Result<std::shared_ptr<apple::APNSCert>> EngineContext::apnsCertSender(const std::string& p12Base64,
                                                                      const std::string& password) {
  std::string proxy = proxySetting();
  // The encoded certificate and password are the key, so a cache hit skips both the decoding and
  // the opening of the p12. Unlike the token sender, bad material fails here and not at the first
  // send.
  return clients.getOrCreateAPNSCert(hashCacheKey({"apnscert", p12Base64, password, proxy}),
                                     [&]() -> base::Result<std::shared_ptr<apple::APNSCert>> {
                                       auto p12 = base::Base64Decode(p12Base64);
                                       if (!p12.ok()) return p12.error();
                                       auto c = apple::NewAPNSCert(*p12, password);
                                       if (!c.ok()) return c.error();
                                       if (auto err = (*c)->UseProxy(proxy)) return err;
                                       return *c;
                                     });
}

namespace {

base::Result<net::Client> cachedHTTPClient(appleClientCache& cache, std::string_view kind, base::Duration timeout,
                                           const std::string& proxy) {
  // kind keeps "shared" and "cloud" clients apart even when their timeout and proxy are equal.
  std::string key = fmt::format("{}:{}|{}", kind, base::FormatDuration(timeout), proxy);
  auto got = cache.getOrCreateHTTP(key, [&]() -> base::Result<std::shared_ptr<net::Client>> {
    auto c = net::NewClient(timeout, proxy);
    if (!c.ok()) return c.error();
    return std::make_shared<net::Client>(std::move(*c));
  });
  if (!got.ok()) return got.error();
  return **got;
}

}  // namespace

base::Result<net::Client> EngineContext::sharedHTTPClient(base::Duration timeout) {
  return cachedHTTPClient(clients, "shared", timeout, proxySetting());
}

base::Result<net::Client> EngineContext::cloudClient(base::Duration timeout) {
  return cachedHTTPClient(clients, "cloud", timeout, proxySetting());
}

// ---- remote data helpers ----

base::Duration EngineContext::effectiveTTL() const {
  // A configured TTL is used as it is, zero included, and zero turns the app ID cache off;
  // otherwise results last five minutes.
  return cacheTTLSet ? cacheTTL : base::Duration(std::chrono::seconds(300));
}

namespace {

base::Error missingBundleError(std::string_view bundleID) {
  return base::Errorf("App Store Connect 中未找到 Bundle ID {}，请先在 App Store Connect 创建 App", bundleID);
}

}  // namespace

// Looks in the cache, then lists all apps under a lock and stores all the pairs found, so one
// listing also answers later lookups of other bundles. With caching off each call does its own
// listing, though still one at a time.
base::Result<std::string> EngineContext::appleAppID(const base::Context& ctx, const apple::ASC& api,
                                             std::string_view bundleID) {
  base::Duration ttl = effectiveTTL();
  bool caching = ttl > base::Duration::zero();
  if (caching) {
    if (auto id = syncCache.getAppID(bundleID)) return *id;
  }
  // One listing at a time: lookups that missed the cache together wait for
  // the first one's listing and read their answer from it.
  uint64_t mark = syncCache.appIDListings();
  auto held = writeLocks.acquire(ctx, "apple_app_ids");
  if (!held.ok()) return held.error();
  if (caching) {
    if (auto id = syncCache.getAppID(bundleID)) return *id;
    // The mark was taken before waiting for the lock. If a listing has finished since then and the
    // id is still absent, the app is missing, and listing again would only repeat the answer for
    // each waiting request.
    if (syncCache.appIDsListedSince(mark)) return missingBundleError(bundleID);
  }
  auto apps = api.ListApps(ctx);
  if (!apps.ok()) return apps.error();
  std::map<std::string, std::string> pairs;
  std::string match;
  for (const auto& a : *apps) {
    std::string bundle = a.Attrs<apple::AppAttrs>().BundleID;
    if (bundle.empty() || a.ID.empty()) continue;
    // emplace keeps the first app when two share a bundle ID, and match likewise keeps the first
    // hit. The match ignores letter case.
    pairs.emplace(bundle, a.ID);
    if (match.empty() && base::EqualFold(bundle, bundleID)) match = a.ID;
  }
  syncCache.setAppIDs(pairs, ttl);
  if (match.empty()) return missingBundleError(bundleID);
  return match;
}

base::Result<bool> EngineContext::syncCached(const base::Context& ctx, const std::string& key, base::Duration freshness,
                                      bool forced, remoteSyncCache::Refresh refresh) {
  // A configured TTL overrides the freshness each caller asks for: with a TTL of 10 seconds, a
  // caller passing five minutes still gets 10 seconds.
  if (cacheTTLSet) freshness = cacheTTL;
  return syncCache.sync(ctx, key, freshness, forced, std::move(refresh));
}

// False means the error reply has already been written, so the caller must return at once. On true
// only the X-Cache header is set, and the caller still has to write the body.
bool EngineContext::refreshListCached(net::ResponseWriter& w, net::Request& r, const std::string& key,
                               base::Duration freshness, std::string_view prefix, remoteSyncCache::Refresh refresh) {
  bool forced = isForceRefresh(r);
  auto cached = syncCached(r.Ctx, key, freshness, forced, std::move(refresh));
  if (!cached.ok()) {
    writeAppleErrWithLogs(w, prefix, cached.error(), {});
    return false;
  }
  setCacheHeader(w, *cached, forced);
  return true;
}

// Removing a client from the cache does not end requests that hold it, since they share ownership
// of it.
void EngineContext::invalidateAllCaches() {
  syncCache.clearAll();
  clients.clear();
}

// ---- routes ----

void GatewayHandlers::registerCacheRoutes(RouteTable& t) {
  t.route("POST /api/account/cache/clear", this, &GatewayHandlers::handleCacheClear);
}

// Both routes use one handler. The POST path has no id, so there the active account becomes the
// target.
void GatewayHandlers::registerFallbackRoutes(RouteTable& t) {
  t.route("POST /api/account/fallback", this, &GatewayHandlers::handleAccountFallback);
  t.route("PUT /api/accounts/{id}/fallback", this, &GatewayHandlers::handleAccountFallback);
}

void GatewayHandlers::handleCacheClear(net::ResponseWriter& w, net::Request&) {
  // Refresh results only: the Apple clients stay.
  eng_.syncCache.clearAll();
  json::Object o;
  o["cleared"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

namespace {

struct fallbackBody {
  std::string FallbackAccountID;
  bool Global = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fallback_account_id", &fallbackBody::FallbackAccountID),
                      json::Field("global", &fallbackBody::Global)};
  }
};
VELLUMAR_JSON_DECLARE(fallbackBody);
VELLUMAR_JSON_DEFINE(fallbackBody);

}  // namespace

// Sets or, with a blank id, clears a fallback. With "global" the global setting changes and the
// target account gets the same fallback too. The fallback must be given by exact account ID,
// although resolveSessionAccount would also accept an Apple ID.
void GatewayHandlers::handleAccountFallback(net::ResponseWriter& w, net::Request& r) {
  fallbackBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string target(base::TrimSpace(r.PathValue("id")));
  std::string fallback(base::TrimSpace(body.FallbackAccountID));
  model::Account updated;
  base::Error err = eng_.Store ? base::Error() : errNotLoggedIn;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      // Checked before anything is assigned, so an unknown fallback leaves the state untouched.
      if (!fallback.empty() && std::none_of(st.Accounts.begin(), st.Accounts.end(),
                                            [&](const model::Account& a) { return a.ID == fallback; }))
        return base::Errorf("fallback account not found: {}", fallback);
      if (body.Global) st.Settings.FallbackAccountID = fallback;
      if (target.empty()) target = st.ActiveAccountID;
      if (target.empty()) {
        // With no target and no active account, a global change is still complete; the reply then
        // carries an empty account. Without "global" there is nothing to set, which becomes a 401.
        if (!body.Global) return errNotLoggedIn;
        return {};
      }
      for (auto& a : st.Accounts)
        if (a.ID == target) {
          a.FallbackAccountID = fallback;
          updated = a;
          return {};
        }
      return errNotFound;
    });
  }
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, eng_.Store, err);
  if (err) return writeErr(w, base::Is(err, errNotLoggedIn) ? 401 : 400, err.message());
  // Cached results may have been fetched through the previous fallback's session, so they are
  // dropped once the change is stored. The error paths above return earlier and keep the caches.
  eng_.invalidateAllCaches();
  auto acct = json::ToValue(updated);
  json::Object o;
  o["account"] = acct.ok() ? *acct : json::Value();
  o["fallback_account_id"] = fallback;
  o["global"] = body.Global;
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
