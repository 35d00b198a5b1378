/*
 * Sends App Store Connect requests and turns the replies into resources, or into errors that carry
 * the refusal's facts. Single reads, writes and lists all end in Do, which resolves the address,
 * checks its origin, honours the account's rate hold, obtains a bearer token and only then sends.
 * Copies of a client share the token cache and the hold through shared pointers, so a 429 met by
 * one copy also stops the others. The list functions build on single pages and return either the
 * whole list or an error. The process-wide base address has its own lock and is consulted again
 * whenever an address is resolved.
 */
#include "apple/asc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <shared_mutex>

#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"

namespace vellumar::apple {

VELLUMAR_JSON_DEFINE(ASCResource)
VELLUMAR_JSON_DEFINE(ASCLinks)
VELLUMAR_JSON_DEFINE(ASCPaging)
VELLUMAR_JSON_DEFINE(ASCListMeta)
VELLUMAR_JSON_DEFINE(ASCList)
VELLUMAR_JSON_DEFINE(ASCSingle)
VELLUMAR_JSON_DEFINE(uploadRequestHeader)
VELLUMAR_JSON_DEFINE(uploadOperation)

namespace {

std::shared_mutex gBaseMu;
// Callers hold gBaseMu for as long as they use the returned reference, since it names the shared
// string itself.
std::string& baseSetting() {
  static std::string s(kASCProductionBaseURL);
  return s;
}

}  // namespace

std::string DefaultASCBaseURL() {
  std::shared_lock lk(gBaseMu);
  // Returned by value: the copy is made while the lock is held, so a later set cannot change a
  // string the caller is reading.
  return baseSetting();
}

void SetDefaultASCBaseURL(std::string url) {
  std::unique_lock lk(gBaseMu);
  // An empty url restores the production address, so the setting cannot be left empty.
  baseSetting() = url.empty() ? std::string(kASCProductionBaseURL) : std::move(url);
}

// --- resources ------------------------------------------------------------------

std::string ASCResource::RelID(std::string_view name) const {
  // Relationships is a std::map without a transparent comparator, so the lookup needs a real
  // std::string key.
  auto it = Relationships.find(std::string(name));
  if (it == Relationships.end()) return {};
  const json::Value* data = it->second.find("data");
  // Only a to-one linkage has an object here. A null linkage or a to-many array gives an empty id,
  // the same answer as a missing relationship.
  if (!data || !data->isObject()) return {};
  const json::Value* id = data->find("id");
  if (!id) return {};
  if (!id->isString()) return {};
  return *id->asString();
}

std::vector<std::string> ASCResource::RelIDs(std::string_view name) const {
  std::vector<std::string> out;
  auto it = Relationships.find(std::string(name));
  if (it == Relationships.end()) return out;
  const json::Value* data = it->second.find("data");
  if (!data || !data->isArray()) return out;
  for (const auto& e : *data->asArray()) {
    if (!e.isObject()) return {};  // not the shape of a to-many linkage
    const json::Value* id = e.find("id");
    // An entry whose id is missing, null or empty is skipped, but an id of another type voids the
    // whole result. For ids "a", null, "b" the answer is a, b; for "a", 7, "b" it is empty.
    if (id && !id->isString() && !id->isNull()) return {};
    if (id && id->isString() && !id->asString()->empty()) out.push_back(*id->asString());
  }
  return out;
}

namespace detail {

// Fractions are dropped toward zero (2.9 gives 2, -2.9 gives -2) and anything that is not a finite
// number gives 0.
int64_t attrInteger(const json::Value& v) {
  if (!v.isNumber()) return 0;
  double d = std::trunc(*v.asNumber());
  if (!std::isfinite(d)) return 0;
  // The bound is 2^63, one more than the largest int64_t, so the comparison must include equality.
  // Casting a double outside the range is undefined behaviour, hence the clamping before the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace detail

std::string ASCResource::AttrString(std::string_view name) const {
  auto it = Attributes.find(name);
  std::string out;
  // A missing attribute goes to the reader as nullptr, so the rules for absent and mistyped values
  // stay in attrReader, not here.
  detail::attrReader<std::string>::read(it == Attributes.end() ? nullptr : &it->second, out);
  return out;
}

std::pair<bool, bool> ASCResource::AttrBool(std::string_view name) const {
  auto it = Attributes.find(name);
  std::optional<bool> out;
  detail::attrReader<std::optional<bool>>::read(it == Attributes.end() ? nullptr : &it->second, out);
  // The second value separates an attribute that is false (false, true) from one that yielded no
  // boolean (false, false).
  return {out.value_or(false), out.has_value()};
}

int64_t ASCResource::AttrInt(std::string_view name) const {
  auto it = Attributes.find(name);
  return it == Attributes.end() ? 0 : detail::attrInteger(it->second);
}

// --- envelopes ------------------------------------------------------------------

json::Value ascLinkage(std::string_view type, std::string_view id) {
  return json::Object{{"id", std::string(id)}, {"type", std::string(type)}};
}

json::Value ascRelationship(std::string_view type, std::string_view id) {
  return json::Object{{"data", ascLinkage(type, id)}};
}

json::Value ascCreate(std::string_view type, const json::Object* attributes, const json::Object* relationships) {
  json::Object data{{"type", std::string(type)}};
  // A null pointer leaves the member out altogether, while a pointer to an empty object still
  // sends "attributes": {}.
  if (attributes) data["attributes"] = *attributes;
  if (relationships) data["relationships"] = *relationships;
  return json::Object{{"data", std::move(data)}};
}

json::Value ascUpdate(std::string_view type, std::string_view id, const json::Object* attributes,
                      const json::Object* relationships) {
  json::Object data{{"type", std::string(type)}, {"id", std::string(id)}};
  if (attributes) data["attributes"] = *attributes;
  if (relationships) data["relationships"] = *relationships;
  return json::Object{{"data", std::move(data)}};
}

// --- construction ----------------------------------------------------------------

ASC NewASC(std::string keyID, std::string issuerID, std::string pem) {
  ASC c;
  c.Key = {std::move(keyID), std::move(issuerID), std::move(pem)};
  // The default is copied at construction. A later SetDefaultASCBaseURL leaves this BaseURL as it
  // is, though resolveURL will then compare it with the new default.
  c.BaseURL = DefaultASCBaseURL();
  c.Client = net::Client(net::TransportOptions{}, std::chrono::seconds(60));
  c.tokens = std::make_shared<ascTokenCache>();
  c.hold = std::make_shared<ASCRateHold>();
  return c;
}

base::Result<ASC> NewASCProxy(std::string keyID, std::string issuerID, std::string pem,
                              std::string_view proxy) {
  // The proxy client is made first, so a failure here returns before a client exists. On success
  // it replaces the plain one that NewASC sets.
  auto client = TRY(net::NewClient(std::chrono::seconds(60), proxy));
  ASC c = NewASC(std::move(keyID), std::move(issuerID), std::move(pem));
  c.Client = std::move(client);
  return c;
}

ASC ASC::WithLogf(LogFunc f) const {
  // The copy keeps the same tokens and hold pointers, so it reuses the cached token and obeys the
  // same rate hold; only the log callback differs.
  ASC c = *this;
  c.Logf = std::move(f);
  return c;
}

bool IsASCStatus(const base::Error& err, int code) {
  if (!err) return false;
  // The colon ends the number, so code 40 does not match "HTTP 404:". The 429 that Do answers by
  // itself while a hold runs has the same form and matches too.
  return err.message().find(fmt::format("HTTP {}:", code)) != std::string::npos;
}

const ASCError* ASCErrorOf(const base::Error& err) { return err ? err.Payload<ASCError>() : nullptr; }

int64_t parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return -1;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Twelve digits at most keeps std::stoll within range, so it cannot throw on a long run of
    // digits.
    if (v.size() > 12) return -1;
    return std::stoll(std::string(v));
  }
  // "Wed, 21 Oct 2015 07:28:00 GMT", the only date form servers send now.
  auto parts = base::Split(std::string(v), " ");
  // Six parts are the weekday, day, month, year, clock and zone. The weekday is not compared with
  // the date.
  if (parts.size() != 6 || parts[5] != "GMT") return -1;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (int i = 0; i < 12; i++)
    if (parts[2] == kMonths[i]) month = i + 1;
  auto clock = base::Split(parts[4], ":");
  auto num = [](const std::string& t) -> int {
    // Accepting digits only rejects signs and blanks, and the limit of four keeps std::stoi from
    // overflowing. The -1 for a bad part then fails the range checks below.
    if (t.empty() || t.size() > 4 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    return std::stoi(t);
  };
  if (month == 0 || clock.size() != 3) return -1;
  int day = num(parts[1]), year = num(parts[3]), hh = num(clock[0]), mm = num(clock[1]), ss = num(clock[2]);
  // A second of 60 is accepted because HTTP dates may name a leap second.
  if (day < 1 || day > 31 || year < 1 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return -1;
  int64_t at = base::Time::Date(year, month, day, hh, mm, ss).UnixSeconds();
  int64_t secs = at - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A date already past gives 0, not -1, so the caller can tell "no wait left" from "no usable
  // header". Do starts a hold for neither.
  return std::max<int64_t>(0, secs);
}

namespace {

// The code of the first entry of an App Store Connect error document.
std::string firstErrorCode(std::string_view body) {
  // A body that is not JSON, such as a gateway's HTML page, just gives an empty code; the
  // refusal's text still holds the body in full.
  auto v = json::Parse(body);
  if (!v.ok()) return {};
  const json::Value* errs = v->find("errors");
  if (!errs || !errs->asArray() || errs->asArray()->empty()) return {};
  const json::Value* code = errs->asArray()->front().find("code");
  return code ? code->stringOr("") : std::string();
}

}  // namespace

base::Error ASC::refusal(std::string_view method, std::string_view target, const net::Response& resp,
                         std::chrono::system_clock::time_point at) {
  // A date in Retry-After is measured against at, the same instant Do later adds the seconds to,
  // so the hold ends at the date the server named, to within a second.
  ASCError facts{resp.status, firstErrorCode(resp.body), parseRetryAfter(resp.headers.Get("Retry-After"), at)};
  return base::Error::WithPayload(fmt::format("asc {} {}: HTTP {}: {}", method, target, resp.status, resp.body), {},
                                  std::move(facts));
}

base::Error ASC::decodeError(std::string_view method, std::string_view target, const base::Error& e) {
  return base::Wrapf("asc {} {}: decode reply: {}", method, target, e);
}

// --- rate limits ----------------------------------------------------------------

std::chrono::system_clock::time_point ASCRateHold::until() const {
  std::lock_guard lk(mu_);
  return until_;
}

void ASCRateHold::holdUntil(std::chrono::system_clock::time_point at) {
  std::lock_guard lk(mu_);
  // Replies to parallel requests can arrive in any order, so a shorter wait must not cut an
  // earlier, longer one. With holds of 60 s and then 10 s, the 60 s one stands.
  until_ = std::max(until_, at);
}

void ASCRateHold::clear() {
  std::lock_guard lk(mu_);
  until_ = {};
}

std::shared_ptr<ASCRateHold> ASCRateHolds::For(const std::string& accountID) {
  std::lock_guard lk(mu_);
  // operator[] inserts a null pointer for a new account, which is filled at once under the same
  // lock, so two callers for one account get the same hold.
  auto& h = holds_[accountID];
  if (!h) h = std::make_shared<ASCRateHold>();
  return h;
}

void ASCRateHolds::Clear() {
  std::lock_guard lk(mu_);
  // The holds are reset in place, not erased: clients keep their own pointers, and erasing would
  // leave them on an old hold while For handed out a new one.
  for (auto& [id, h] : holds_) h->clear();
}

// --- tokens ---------------------------------------------------------------------

base::Result<std::pair<std::string, bool>> ASC::bearerToken(bool force) const {
  // Without a cache a token is signed for every request and reported as not cached, so Do does not
  // retry a 401 for such a client.
  if (!tokens) {
    auto t = TRY(Key.Token(kDefaultTokenLifetime, kASCAudience, now()));
    return std::pair{std::move(t), false};
  }
  const std::string tag = Key.KeyID + "|" + Key.IssuerID;
  const auto at = now();
  ascTokenCache& c = *tokens;
  std::lock_guard lk(c.mu);
  // Reuse needs the same key id, issuer and PEM, and more than 120 s of life left: at 121 s the
  // cached token is returned, at 120 s a new one is signed. The margin keeps a token from expiring
  // while its request is under way.
  if (!force && !c.cachedJWT.empty() && c.jwtKeyTag == tag && c.lastPEM == Key.PrivateKeyPEM &&
      at + std::chrono::seconds(120) < c.jwtExp) {
    return std::pair{c.cachedJWT, true};
  }
  if (!c.parsedKey || c.lastPEM != Key.PrivateKeyPEM) {
    // The key is parsed into a local first, so an unreadable PEM returns its error without
    // touching the cache. While the PEM stays the same, later tokens skip the parse.
    auto k = TRY(ParseP8(Key.PrivateKeyPEM));
    c.parsedKey = std::move(k);
    c.lastPEM = Key.PrivateKeyPEM;
  }
  const auto exp = at + kDefaultTokenLifetime;
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  auto expSec = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  auto tok = TRY(SignASCToken(*c.parsedKey, Key.KeyID, Key.IssuerID, iat, expSec, kASCAudience));
  c.cachedJWT = tok;
  c.jwtKeyTag = tag;
  c.jwtExp = exp;
  c.mints.fetch_add(1);
  return std::pair{std::move(tok), false};
}

// --- addresses ----------------------------------------------------------------

namespace {

std::string effectiveBase(const std::string& baseURL) {
  // A blank BaseURL follows the process default at the time of the call. Trailing slashes go
  // because targets begin with one, and joining would double it.
  std::string b = base::IsBlank(baseURL) ? DefaultASCBaseURL() : baseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Scheme and host with the port only when it is not the scheme's default.
std::string originOf(const net::URLParts& u) {
  net::URLParts o = u;
  // A link that spells out port 443 on https must compare equal to a base that leaves it out, or
  // Do would refuse it as another host.
  if ((o.scheme == "https" && o.port == "443") || (o.scheme == "http" && o.port == "80")) o.port.clear();
  return o.Origin();
}

}  // namespace

base::Result<std::string> ASC::resolveURL(std::string_view target) const {
  const std::string b = effectiveBase(BaseURL);
  if (base::HasPrefix(target, "http://") || base::HasPrefix(target, "https://")) {
    auto link = TRY(net::ParseURL(target));
    std::string def = DefaultASCBaseURL();
    while (!def.empty() && def.back() == '/') def.pop_back();
    auto bu = net::ParseURL(b);
    // When the client's base differs from the process default, an absolute link is moved onto that
    // base, so following links.next stays on the configured server. With the default base the link
    // keeps its own host, and Do's origin check decides.
    if (bu.ok() && !bu->host.empty() && !base::EqualFold(b, def)) {
      link.scheme = bu->scheme;
      link.host = bu->host;
      link.port = bu->port;
      link.userinfo.clear();
      std::string prefix = bu->path;
      if (!prefix.empty() && prefix != "/") {
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        // For a base path of /mock, a link path /v1/apps becomes /mock/v1/apps, while one that
        // already starts with /mock is kept, so the prefix is not added twice.
        if (!base::HasPrefix(link.path, prefix)) link.path = prefix + link.path;
      }
    }
    return link.String();
  }
  return b + std::string(target);
}

base::Result<ASCResource> ASC::Send(const base::Context& ctx, const ASCWrite& write) const {
  ASCSingle out;
  TRY(DoInto(ctx, write.method, write.path, write.body ? &*write.body : nullptr, out));
  // A reply without a body leaves out untouched, so a 204 returns a resource with an empty id, not
  // an error.
  return std::move(out.Data);
}

base::Error ASC::Do(const base::Context& ctx, std::string_view method, std::string_view target,
                    const json::Value* body, std::string* replyBody) const {
  std::string payload;
  if (body) {
    auto w = json::Write(*body);
    if (!w.ok()) return w.error();
    // The body is written once, before the loop, so a retry sends the same bytes.
    payload = std::move(*w);
  }
  auto address = TRY(resolveURL(target));

  // The bearer token is only ever sent to the API's own origin: a link of a
  // reply that names another host is refused rather than followed.
  {
    auto dst = net::ParseURL(address);
    auto home = net::ParseURL(effectiveBase(BaseURL));
    if (dst.ok() && home.ok() && !home->host.empty() && originOf(*dst) != originOf(*home))
      return base::Errorf("asc {} {}: refusing to send the API token to {}", method, target, originOf(*dst));
  }

  // App Store Connect asked this account to wait: answered as it would
  // answer, with the time left, and nothing is sent. A DELETE still goes:
  // it removes what a failed step left half made (a reservation awaiting
  // its bytes), which waiting would leave behind.
  if (hold && method != "DELETE") {
    auto at = now();
    auto until = hold->until();
    if (until > at) {
      // Rounded up so that a caller who waits the stated time does not come back early: 1.2 s left
      // is reported as 2, and exactly 3 s as 3.
      int64_t left = std::chrono::duration_cast<std::chrono::seconds>(until - at + std::chrono::milliseconds(999)).count();
      ASCError facts{429, "RATE_LIMITED", left};
      return base::Error::WithPayload(
          fmt::format("asc {} {}: HTTP 429: not sent, App Store Connect asked to wait {} s more (Retry-After)", method,
                      target, left),
          {}, std::move(facts));
    }
  }

  // A placeholder, since a Result must hold something; the loop either assigns it or returns.
  base::Result<net::Response> resp = base::Error::New("asc: no attempt");
  for (int attempt = 0; attempt < 2; attempt++) {
    net::ClientRequest req;
    req.method = std::string(method);
    req.url = address;
    req.maxBody = kASCMaxReplyBytes;
    // A cut-off document must not pass for a shorter one.
    req.failOnOverflow = true;
    if (body) {
      req.body = net::ClientBody::Bytes(payload);
      req.headers.Set("Content-Type", "application/json");
    }
    auto tok = bearerToken(attempt > 0);
    if (!tok.ok()) return tok.error();
    req.headers.Set("Authorization", "Bearer " + tok->first);
    resp = Client.Do(ctx, req);
    if (!resp.ok()) return resp.error();
    // Only a cached token earns a second try, because it may have gone stale, and that try forces
    // a new one. A 401 to a freshly signed token is a real refusal, so the loop sends at most two
    // requests.
    if (resp->status == 401 && tok->second && attempt == 0) continue;
    break;
  }
  // Only a 2xx reply is an answer: a redirect (never followed here) or any
  // other status carries no resource, and reading it as one would report an
  // empty list as success.
  if (resp->status < 200 || resp->status >= 300) {
    auto at = now();
    base::Error err = refusal(method, target, *resp, at);
    // The hold is shared, so this one reply stops the account's other clients as well. A 429
    // without a positive Retry-After sets no hold, and the next request is sent as usual.
    if (const ASCError* facts = ASCErrorOf(err); hold && resp->status == 429 && facts && facts->RetryAfter > 0)
      hold->holdUntil(at + std::chrono::seconds(facts->RetryAfter));
    return err;
  }
  if (replyBody) *replyBody = std::move(resp->body);
  return {};
}

base::Result<ASCList> ASC::GetPage(const base::Context& ctx, std::string_view target) const {
  ASCList page;
  TRY(DoInto(ctx, "GET", target, nullptr, page));
  return page;
}

base::Result<ASCListResult> ASC::DoListAll(const base::Context& ctx, std::string_view first) const {
  ASCListResult out;
  if (first.empty()) return out;
  std::string current(first);
  // links starts with the first target, so a next link that returns to the beginning is caught as
  // well as one that repeats a later page.
  std::set<std::string, std::less<>> seen, links{current};
  int64_t maxPages = kASCMaxPagesWithoutTotal;
  for (int64_t page = 0;; page++) {
    auto p = TRY(GetPage(ctx, current));
    if (page == 0 && p.Meta.Paging.Total >= 0) {
      // The pages the total fills at this page's size, and a few more for
      // resources made while the list is read.
      int64_t per = std::max<int64_t>(1, std::max<int64_t>(p.Meta.Paging.Limit, static_cast<int64_t>(p.Data.size())));
      maxPages = (p.Meta.Paging.Total + per - 1) / per + kASCSlackPages;
    }
    for (auto& r : p.Data) out.Data.push_back(std::move(r));
    for (auto& r : p.Included) {
      std::string key = r.Type + ":" + r.ID;
      // The type is part of the key because ids are only unique within a type. The first copy of
      // an included resource is kept; Data is not de-duplicated.
      if (seen.insert(key).second) out.Included.push_back(std::move(r));
    }
    if (p.Links.Next.empty()) break;
    if (!links.insert(p.Links.Next).second)
      return base::Error::Wrap(fmt::format("asc GET {}: list incomplete: page {} links back to {} ({} resources read)",
                                           first, page + 1, p.Links.Next, out.Data.size()),
                               ErrListIncomplete);
    // Checked only when a next link exists, so a list that ends exactly on its last allowed page
    // still succeeds.
    if (page + 1 >= maxPages)
      return base::Error::Wrap(fmt::format("asc GET {}: list incomplete: still more after {} pages ({} resources read)",
                                           first, page + 1, out.Data.size()),
                               ErrListIncomplete);
    current = std::move(p.Links.Next);
  }
  return out;
}

namespace {

// The relationship's meta.paging.total; -1 when it gives none.
int64_t pagingTotal(const json::Value& rel) {
  // Each step passes a null on, so a relationship lacking any level of the path gives -1, not a
  // null dereference.
  const json::Value* meta = rel.find("meta");
  const json::Value* paging = meta ? meta->find("paging") : nullptr;
  const json::Value* total = paging ? paging->find("total") : nullptr;
  if (!total || !total->isNumber()) return -1;
  return static_cast<int64_t>(*total->asNumber());
}

}  // namespace

base::Result<std::vector<ASCResource>> ASC::RelatedComplete(const base::Context& ctx, const ASCResource& r,
                                                            std::string_view rel,
                                                            const std::vector<ASCResource>& included) const {
  std::vector<std::string> ids = r.RelIDs(rel);
  auto it = r.Relationships.find(std::string(rel));
  int64_t total = it == r.Relationships.end() ? -1 : pagingTotal(it->second);
  // With a total of 120 and 50 linked ids, the linkage is partial and the whole list is read
  // instead. An unknown total is -1 and never exceeds the count, so the linkage is then taken as
  // it stands.
  if (total > static_cast<int64_t>(ids.size())) {
    auto all = TRY(DoListAll(ctx, "/v1/" + base::PathEscape(r.Type) + "/" + base::PathEscape(r.ID) + "/" +
                                      base::PathEscape(rel) + "?limit=200"));
    return std::move(all.Data);
  }
  std::vector<ASCResource> out;
  out.reserve(ids.size());
  const json::Value* data = it == r.Relationships.end() ? nullptr : it->second.find("data");
  // Walking the linkage, not included, keeps the relationship's order and leaves out included
  // resources that belong to other parents.
  for (const auto& link : data && data->asArray() ? *data->asArray() : json::Array{}) {
    ASCResource bare;
    const json::Value* t = link.find("type");
    const json::Value* i = link.find("id");
    bare.Type = t ? t->stringOr("") : "";
    bare.ID = i ? i->stringOr("") : "";
    if (bare.ID.empty()) continue;
    // Type and id must both match, since included mixes resources of several types.
    auto found = std::find_if(included.begin(), included.end(),
                              [&](const ASCResource& x) { return x.ID == bare.ID && x.Type == bare.Type; });
    out.push_back(found != included.end() ? *found : std::move(bare));
  }
  return out;
}

}  // namespace vellumar::apple
