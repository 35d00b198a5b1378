// The fake App Store Connect's resource store, injected failures and API
// gates.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "fakes/fake_asc_internal.h"

namespace vellumar::fakes {

namespace {

std::string writeJSON(const json::Value& v) { return json::Write(v).value_or("{}"); }

FakeReply jsonReply(int status, const json::Value& v) { return FakeReply::JSON(status, writeJSON(v)); }

FakeReply errorReply(int status, std::string_view code, std::string_view detail) {
  return FakeReply::JSON(status, FakeASC::ErrorBody(status, code, detail));
}

json::Value resourceJSON(const Resource& r) {
  json::Object o{{"type", r.type}, {"id", r.id}, {"attributes", r.attributes}};
  if (!r.relationships.empty()) o["relationships"] = r.relationships;
  return o;
}

// The (type, id) pairs a relationship links to, in order.
std::vector<std::pair<std::string, std::string>> linkage(const json::Value& rel) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value* data = rel.find("data");
  if (!data) return out;
  // An entry counts when both type and id are strings; others are passed over. A single object
  // gives one pair, a list gives its pairs in order, and null gives none.
  auto one = [&](const json::Value& d) {
    const json::Value* t = d.find("type");
    const json::Value* i = d.find("id");
    if (t && i && t->isString() && i->isString()) out.emplace_back(*t->asString(), *i->asString());
  };
  if (data->isObject()) one(*data);
  if (auto a = data->asArray())
    for (const auto& d : *a) one(d);
  return out;
}

bool linksTo(const Resource& r, std::string_view type, std::string_view id) {
  // The name of the relationship is ignored: a child that points at type and id under whatever
  // name is linked. StateView::related finds back-links this way.
  for (const auto& [name, rel] : r.relationships)
    for (const auto& [t, i] : linkage(rel))
      if (t == type && i == id) return true;
  return false;
}

std::string scalarText(const json::Value& v) {
  // Texts, booleans and numbers become comparable text, so the filter value "true" matches a JSON
  // true and "5" a JSON 5. Null, objects and lists give "".
  if (auto s = v.asString()) return *s;
  if (auto b = v.asBool()) return *b ? "true" : "false";
  if (v.isNumber()) return writeJSON(v);
  return {};
}

// Drops every link of r to type/id (a to-one link becomes null).
void unlinkFrom(Resource& r, std::string_view type, std::string_view id) {
  for (auto& [name, rel] : r.relationships) {
    json::Value* data = rel.asObject() ? &rel["data"] : nullptr;
    if (!data) continue;
    auto same = [&](const json::Value& d) {
      const json::Value* t = d.find("type");
      const json::Value* i = d.find("id");
      return t && i && t->stringOr("") == type && i->stringOr("") == id;
    };
    // A to-one link is set to null and not erased, so the relationship stays stored with nothing
    // in it; a list just loses the matching entries.
    if (data->isObject() && same(*data)) *data = nullptr;
    if (auto a = data->asArray()) std::erase_if(*a, same);
  }
}

bool filterMatches(const Resource& r, const std::string& key, const std::set<std::string>& values) {
  // The order of the lookups matters: id first, then an attribute, then a relationship of that
  // name, so an attribute hides a relationship called the same. A list attribute matches when one
  // of its elements does. A key found in none of them matches nothing, which empties the filtered
  // list.
  if (key == "id") return values.count(r.id) > 0;
  if (auto a = r.attributes.find(key); a != r.attributes.end()) {
    if (auto arr = a->second.asArray()) {
      for (const auto& e : *arr)
        if (values.count(scalarText(e))) return true;
      return false;
    }
    return values.count(scalarText(a->second)) > 0;
  }
  if (auto rel = r.relationships.find(key); rel != r.relationships.end()) {
    for (const auto& [t, i] : linkage(rel->second))
      if (values.count(i)) return true;
  }
  return false;
}

// "/v1/apps/1/appStoreVersions" -> {"apps", "1", "appStoreVersions"}, ids
// percent-decoded; empty when the path is not under /vN/.
std::vector<std::string> apiSegments(const std::string& path) {
  if (path.size() < 4 || path[0] != '/' || path[1] != 'v') return {};
  size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return {};
  for (size_t i = 2; i < slash; i++)
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return {};
  std::vector<std::string> out;
  // Splitting comes before decoding, so an id that holds an encoded slash stays one segment. One
  // empty or undecodable segment makes the whole path unknown, and serveState answers 404.
  for (auto& part : base::Split(path.substr(slash + 1), "/")) {
    auto dec = base::PathUnescape(part);
    if (!dec.ok() || dec->empty()) return {};
    out.push_back(std::move(*dec));
  }
  return out;
}

struct Query {
  std::vector<std::pair<std::string, std::string>> pairs;  // decoded, in order
  // The first of several equal keys wins. A missing key and an empty value both read as "", and
  // the callers then use their defaults.
  std::string get(std::string_view k) const {
    for (const auto& [key, v] : pairs)
      if (key == k) return v;
    return {};
  }
};

Query parseQuery(const std::string& raw) {
  Query q;
  if (raw.empty()) return q;
  for (const auto& part : base::Split(raw, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // The first "=" splits, so "a=b=c" is key a with value b=c; a part without one is a key with
    // an empty value. A key that does not decode is kept as sent, while a value that does not
    // becomes empty.
    auto k = base::QueryUnescape(part.substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
    q.pairs.emplace_back(k.ok() ? *k : part.substr(0, eq), v.ok() ? *v : "");
  }
  return q;
}

std::vector<std::string> commaList(const std::string& s) {
  std::vector<std::string> out;
  for (auto& p : base::Split(s, ","))
    if (!p.empty()) out.push_back(p);
  return out;
}

}  // namespace

std::string FakeASC::ErrorBody(int status, std::string_view code, std::string_view detail) {
  std::string c = code.empty() ? (status == 404 ? "NOT_FOUND" : status == 409 ? "ENTITY_ERROR" : "ERROR")
                               : std::string(code);
  std::string d = detail.empty() ? "injected failure" : std::string(detail);
  json::Value v = json::Object{{"errors", json::Array{json::Object{{"id", "fake-error"},
                                                                   {"status", std::to_string(status)},
                                                                   {"code", c},
                                                                   {"title", "The request failed."},
                                                                   {"detail", d}}}}};
  return writeJSON(v);
}

void FakeASC::Fail(std::string method, std::string path, int status, std::string body, int times) {
  FailAfter(std::move(method), std::move(path), 0, status, std::move(body), times);
}

void FakeASC::FailAfter(std::string method, std::string path, int skip, int status, std::string body, int times) {
  if (body.empty()) body = ErrorBody(status);
  Fault f = Fault::Answer(status);
  f.body = body;
  std::lock_guard lk(impl_->mu);
  impl_->injections.push_back({std::move(method), std::move(path), status, std::move(body), times, skip, std::move(f)});
}

void FakeASC::InjectFault(std::string method, std::string path, int nth, Fault fault) {
  if (fault.kind == Fault::Kind::Answer && fault.body.empty()) {
    std::string code = fault.status == 409 ? "ENTITY_ERROR" : fault.status == 429 ? "RATE_LIMIT_EXCEEDED" : "";
    fault.body = ErrorBody(fault.status, code);
  }
  std::lock_guard lk(impl_->mu);
  // nth counts from 1: nth 3 lets two matching requests through and fails the third, once; 0 and 1
  // both mean the very next one. The braces evaluate left to right, so fault's status and body are
  // read before fault is moved.
  impl_->injections.push_back(
      {std::move(method), std::move(path), fault.status, fault.body, 1, std::max(0, nth - 1), std::move(fault)});
}

void FakeASC::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->injections.clear();
}

bool FakeASC::AwaitLate(std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (lateInFlight_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<FakeASC::Fault> FakeASC::EveryFault() {
  return {Fault::Answer(500), Fault::Answer(409), Fault::Answer(429, 3), Fault::Reset(), Fault::Lost(),
          Fault::Stalled()};
}

std::string FakeASC::Fault::Name() const {
  switch (kind) {
    case Kind::Answer: return std::to_string(status);
    case Kind::ResetBeforeApply: return "reset";
    case Kind::LostReply: return "lost";
    case Kind::Stall: return "stall";
    case Kind::Late: return "late";
  }
  return "?";
}

std::optional<FakeASC::Fault> FakeASC::injected(const RecordedRequest& r) {
  std::lock_guard lk(impl_->mu);
  // Newest first, so a later injection overrides an older one for the same path. Used-up entries
  // stay in the list with times 0 and are stepped over.
  for (auto it = impl_->injections.rbegin(); it != impl_->injections.rend(); ++it) {
    if (it->times == 0 || it->method != r.method || !fakePathMatches(it->path, r.path)) continue;
    if (it->skip > 0) {
      // A skipped request still falls to older injections, which may fail it. With skip 2 and
      // times 1, the first two matching requests pass this entry, the third fails and the fourth
      // passes again.
      it->skip--;
      continue;
    }
    // A negative times is not counted down, so such an injection keeps failing requests until
    // ClearFaults.
    if (it->times > 0) it->times--;
    return it->fault;
  }
  return std::nullopt;
}

void FakeASC::GateAPI(std::string method, std::string path, int hold, std::chrono::milliseconds deadline) {
  auto g = std::make_shared<Impl::Gate>();
  g->method = std::move(method);
  g->path = std::move(path);
  g->hold = hold;
  g->deadline = deadline;
  // A hold of 0 or 1 has nobody to wait for, so the gate starts open and just counts the requests
  // in flight.
  g->open = hold <= 1;
  std::lock_guard lk(impl_->gateMu);
  impl_->gates.push_back(std::move(g));
}

int FakeASC::MaxInFlight(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->gateMu);
  // The path is compared as text with the pattern given to GateAPI, not matched as a pattern, so
  // pass the same string. An unknown gate gives 0.
  for (const auto& g : impl_->gates)
    if (g->method == method && g->path == path) return g->max;
  return 0;
}

int FakeASC::enterGate(const RecordedRequest& r) {
  std::unique_lock lk(impl_->gateMu);
  for (size_t i = 0; i < impl_->gates.size(); i++) {
    // The shared pointer is copied because the wait below gives up gateMu; GateAPI may then grow
    // the vector and move its elements.
    auto g = impl_->gates[i];
    if (g->method != r.method || !fakePathMatches(g->path, r.path)) continue;
    g->inFlight++;
    g->max = std::max(g->max, g->inFlight);
    impl_->gateCv.notify_all();
    if (!g->open) {
      auto until = std::chrono::steady_clock::now() + g->deadline;
      // With hold 3, the first two requests sleep here; the third raises inFlight to 3, finds the
      // condition true at once and wakes them. When fewer come, the deadline or a stopping server
      // ends the wait, so the client does not hang.
      impl_->gateCv.wait_until(lk, until, [&] { return g->open || impl_->stopping || g->inFlight >= g->hold; });
      // Once the fan-out has been seen at its width, the rest pass freely.
      g->open = true;
      impl_->gateCv.notify_all();
    }
    return static_cast<int>(i);
  }
  return -1;
}

void FakeASC::leaveGate(int gate) {
  if (gate < 0) return;
  std::lock_guard lk(impl_->gateMu);
  // max stays as it was, so MaxInFlight can still be read after the requests are done.
  impl_->gates[static_cast<size_t>(gate)]->inFlight--;
}

// --- the store ------------------------------------------------------------------

void FakeASC::EnableState() {
  std::lock_guard lk(impl_->stateMu);
  impl_->stateOn = true;
  // The key is the parent's type and the name in the path; the value is the child's type and
  // whether the link is to-one. Names without an entry follow the rule in StateView::related.
  // Calling this again writes the same entries over themselves.
  auto& a = impl_->aliases;
  // Related paths whose name is not their resource type.
  a[{"reviewSubmissions", "items"}] = {"reviewSubmissionItems", false};
  a[{"apps", "appAvailabilityV2"}] = {"appAvailabilities", true};
  a[{"apps", "appStoreVersionExperimentsV2"}] = {"appStoreVersionExperiments", false};
  a[{"gameCenterLeaderboards", "localizations"}] = {"gameCenterLeaderboardLocalizations", false};
  a[{"gameCenterAchievements", "localizations"}] = {"gameCenterAchievementLocalizations", false};
  a[{"apps", "inAppPurchasesV2"}] = {"inAppPurchases", false};
  a[{"appStoreVersions", "build"}] = {"builds", true};
  a[{"builds", "app"}] = {"apps", true};
  a[{"builds", "preReleaseVersion"}] = {"preReleaseVersions", true};
  a[{"appPriceSchedules", "manualPrices"}] = {"appPrices", false};
  a[{"appPriceSchedules", "baseTerritory"}] = {"territories", true};
  a[{"inAppPurchases", "pricePoints"}] = {"inAppPurchasePricePoints", false};
  a[{"inAppPurchases", "iapPriceSchedule"}] = {"inAppPurchasePriceSchedules", true};
  a[{"inAppPurchases", "appStoreReviewScreenshot"}] = {"inAppPurchaseAppStoreReviewScreenshots", true};
  a[{"inAppPurchasePriceSchedules", "manualPrices"}] = {"inAppPurchasePrices", false};
}

void FakeASC::Alias(std::string parentType, std::string rel, std::string childType, bool toOne) {
  std::lock_guard lk(impl_->stateMu);
  impl_->aliases[{std::move(parentType), std::move(rel)}] = {std::move(childType), toOne};
}

json::Value FakeASC::To(std::string_view type, std::string_view id) {
  return json::Object{{"data", json::Object{{"type", std::string(type)}, {"id", std::string(id)}}}};
}

json::Value FakeASC::ToMany(std::string_view type, const std::vector<std::string>& ids) {
  // With no ids this gives a stored empty list, which is not the same as no relationship:
  // StateView::related then ignores back-links, except for screenshot and preview sets.
  json::Array a;
  for (const auto& id : ids) a.push_back(json::Object{{"type", std::string(type)}, {"id", id}});
  return json::Object{{"data", std::move(a)}};
}

namespace {

Resource* findIn(std::vector<Resource>& all, std::string_view type, std::string_view id) {
  // The pointer leads into the vector and is good until a resource is added or erased; look it up
  // again after that.
  for (auto& r : all)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

// A new child joins the end of a parent's stored list of its kind (a set
// whose order was set lists a screenshot created afterwards last), as App
// Store Connect appends it.
void appendToParents(FakeASC::Impl& impl, const Resource& child) {
  for (const auto& [name, rel] : child.relationships) {
    const json::Value* data = rel.find("data");
    if (!data || !data->isObject()) continue;
    for (const auto& [t, i] : linkage(rel)) {
      Resource* parent = findIn(impl.resources, t, i);
      if (!parent) continue;
      auto stored = parent->relationships.find(child.type);
      // A parent with no stored list gets none: StateView::related finds the child by its
      // back-link, and a new list holding this child alone would hide its siblings.
      if (stored == parent->relationships.end()) continue;
      json::Object* obj = stored->second.asObject();
      if (!obj) continue;
      auto list = obj->find("data");
      if (list == obj->end() || !list->second.isArray()) continue;
      list->second.asArray()->push_back(json::Object{{"type", child.type}, {"id", child.id}});
    }
  }
}

std::string putIn(FakeASC::Impl& impl, Resource r) {
  // An empty id asks for the next number. The id is copied out before r is moved into the store.
  if (r.id.empty()) r.id = std::to_string(impl.nextID++);
  std::string id = r.id;
  // A resource stored again keeps its place in the order and in its parents' lists, so nothing is
  // appended for it.
  if (Resource* old = findIn(impl.resources, r.type, r.id)) {
    *old = std::move(r);
  } else {
    impl.resources.push_back(std::move(r));
    appendToParents(impl, impl.resources.back());
  }
  return id;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> fakeLinkage(const json::Value& rel) { return linkage(rel); }
Resource* fakeFind(FakeASC::Impl& impl, std::string_view type, std::string_view id) {
  return findIn(impl.resources, type, id);
}
std::string fakePut(FakeASC::Impl& impl, Resource r) { return putIn(impl, std::move(r)); }
FakeReply fakeError(int status, std::string_view code, std::string_view detail) {
  return errorReply(status, code, detail);
}

std::string FakeASC::Put(std::string type, std::string id, json::Object attributes, json::Object relationships) {
  std::lock_guard lk(impl_->stateMu);
  return putIn(*impl_, Resource{std::move(type), std::move(id), std::move(attributes), std::move(relationships)});
}

std::optional<FakeASC::Resource> FakeASC::Find(std::string_view type, std::string_view id) const {
  std::lock_guard lk(impl_->stateMu);
  if (Resource* r = findIn(impl_->resources, type, id)) return *r;
  return std::nullopt;
}

std::vector<FakeASC::Resource> FakeASC::All(std::string_view type) const {
  std::lock_guard lk(impl_->stateMu);
  std::vector<Resource> out;
  for (const auto& r : impl_->resources)
    if (r.type == type) out.push_back(r);
  return out;
}

void FakeASC::ClearResources() {
  {
    // stateMu is released with this block before mu is taken below: the two may nest only with mu
    // on the outside, and the reverse could deadlock.
    std::lock_guard lk(impl_->stateMu);
    impl_->resources.clear();
    impl_->pendingBuilds.clear();
    impl_->nextID = 6400000001;
  }
  // Reservations are numbered afresh too, so the same run meets the same
  // upload paths (a fault injected at a chunk finds it).
  std::lock_guard lk(impl_->mu);
  impl_->assets.clear();
}

bool FakeASC::Remove(std::string_view type, std::string_view id) {
  std::lock_guard lk(impl_->stateMu);
  // Links to the removed resource stay in the others; StateView::related skips a link whose target
  // is not found.
  auto n = std::erase_if(impl_->resources, [&](const Resource& r) { return r.type == type && r.id == id; });
  return n > 0;
}

namespace {

// What serveState works with, under stateMu.
struct StateView {
  FakeASC::Impl& impl;
  std::string base;

  // The resources a relationship of r names: its stored linkage, or else
  // the resources of the relationship's type that link back to r.
  std::vector<const Resource*> related(const Resource& r, const std::string& rel, bool* toOne) const {
    auto al = impl.aliases.find({r.type, rel});
    std::string childType = rel;
    bool one = false;
    if (al != impl.aliases.end()) {
      childType = al->second.childType;
      one = al->second.toOne;
    } else if (rel.empty() || rel.back() != 's') {
      // Without an alias the name decides: "app" has no final s, so it becomes the type "apps" and
      // to-one, while "appStoreVersions" is taken as a type already and to-many.
      childType = rel + "s";
      one = true;
    }
    if (toOne) *toOne = one;
    std::vector<const Resource*> out;
    // A stored linkage wins over back-links and keeps its order, even when it is empty; links to
    // resources no longer stored drop out.
    if (auto stored = r.relationships.find(rel); stored != r.relationships.end()) {
      for (const auto& [t, i] : linkage(stored->second))
        if (const Resource* x = findIn(impl.resources, t, i)) out.push_back(x);
      // A screenshot or preview set keeps an order once one was set, and
      // items made after it come last, as App Store Connect lists them.
      if (r.type == "appScreenshotSets" || r.type == "appPreviewSets")
        for (const auto& x : impl.resources)
          if (x.type == childType && linksTo(x, r.type, r.id) && std::find(out.begin(), out.end(), &x) == out.end())
            out.push_back(&x);
      return out;
    }
    for (const auto& x : impl.resources)
      if (x.type == childType && linksTo(x, r.type, r.id)) out.push_back(&x);
    return out;
  }

  // App Store Connect includes at most this many related resources of one
  // to-many relationship (fewer when limit[rel] asks) and gives the true
  // count in the relationship's meta.paging.total; the rest are read from
  // the relationship's own endpoint.
  static constexpr size_t kIncludedCap = 50;

  static size_t includedLimit(const Query& q, const std::string& rel) {
    size_t limit = kIncludedCap;
    // A limit over 50 is cut to 50; 0, or text that strtoul reads as 0, becomes 1.
    if (auto l = q.get("limit[" + rel + "]"); !l.empty())
      limit = std::clamp<size_t>(std::strtoul(l.c_str(), nullptr, 10), 1, kIncludedCap);
    return limit;
  }

  // The related resources of r under rel as a reply with includes shows
  // them: to-many ones capped.
  std::vector<const Resource*> shown(const Resource& r, const std::string& rel, const Query& q, bool* toOne) const {
    bool one = false;
    auto rs = related(r, rel, &one);
    if (toOne) *toOne = one;
    if (!one && rs.size() > includedLimit(q, rel)) rs.resize(includedLimit(q, rel));
    return rs;
  }

  // The reply form of r; with includes, the relationships named there are
  // written out as linkage (also when only the children link back), to-many
  // ones capped with their true count.
  json::Value render(const Resource& r, const std::vector<std::string>& include, const Query& q) const {
    // The linkage is written into a copy, so rendering a reply does not change what is stored.
    Resource copy = r;
    for (const auto& rel : include) {
      bool one = false;
      // Counted before the cut: with 120 related resources and no limit asked, data holds 50 links
      // while the paging says total 120, limit 50.
      size_t total = related(r, rel, nullptr).size();
      auto rs = shown(r, rel, q, &one);
      if (one) {
        // A stored to-one link is kept as it stands; otherwise the back-link is filled in, or null
        // data when there is none.
        if (copy.relationships.count(rel)) continue;
        copy.relationships[rel] = rs.empty() ? json::Value(json::Object{{"data", nullptr}})
                                             : FakeASC::To(rs[0]->type, rs[0]->id);
      } else {
        json::Array a;
        for (const auto* x : rs) a.push_back(json::Object{{"type", x->type}, {"id", x->id}});
        copy.relationships[rel] = json::Object{
            {"data", std::move(a)},
            {"meta", json::Object{{"paging", json::Object{{"total", static_cast<int64_t>(total)},
                                                          {"limit", static_cast<int64_t>(includedLimit(q, rel))}}}}}};
      }
    }
    return resourceJSON(copy);
  }

  json::Array included(const std::vector<const Resource*>& data, const std::vector<std::string>& include,
                       const Query& q) const {
    json::Array out;
    // A resource that several entries share is written once, told apart by type and id. The cut is
    // the same as in render, so the to-many links there and the resources here agree.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto* r : data)
      for (const auto& rel : include)
        for (const auto* x : shown(*r, rel, q, nullptr))
          if (seen.emplace(x->type, x->id).second) out.push_back(resourceJSON(*x));
    return out;
  }

  FakeReply list(std::vector<const Resource*> rs, const RecordedRequest& req, const Query& q) const {
    for (const auto& [k, v] : q.pairs) {
      if (k.rfind("filter[", 0) != 0 || k.back() != ']') continue;
      // 8 is the length of "filter[" plus the "]": "filter[app]" has 11 characters, so 3 are taken
      // from position 7, "app". Several filters narrow the list in turn, while the values within
      // one are alternatives.
      std::string key = k.substr(7, k.size() - 8);
      auto vals = commaList(v);
      std::set<std::string> set(vals.begin(), vals.end());
      std::erase_if(rs, [&](const Resource* r) { return !filterMatches(*r, key, set); });
    }
    if (std::string sort = q.get("sort"); !sort.empty()) {
      bool desc = sort[0] == '-';
      std::string key = desc ? sort.substr(1) : sort;
      // Values are compared as text, so "10" comes before "9", and a missing attribute sorts as
      // "". Ties keep their earlier order in both directions, because the sort is stable and the
      // comparison strict.
      std::stable_sort(rs.begin(), rs.end(), [&](const Resource* a, const Resource* b) {
        auto av = a->attributes.count(key) ? scalarText(a->attributes.at(key)) : "";
        auto bv = b->attributes.count(key) ? scalarText(b->attributes.at(key)) : "";
        return desc ? av > bv : av < bv;
      });
    }
    size_t limit = 50;
    // A page holds 50 unless asked otherwise, at least 1 and at most 200. The lower bound keeps
    // paging moving: after a page of 0 the next link would carry the same cursor.
    if (auto l = q.get("limit"); !l.empty()) limit = std::clamp<size_t>(std::strtoul(l.c_str(), nullptr, 10), 1, 200);
    // The cursor is an offset into the filtered and sorted list; a missing one reads as 0, and one
    // past the end gives an empty page.
    size_t cursor = std::strtoul(q.get("cursor").c_str(), nullptr, 10);
    std::vector<const Resource*> page;
    for (size_t i = cursor; i < rs.size() && page.size() < limit; i++) page.push_back(rs[i]);
    auto include = commaList(q.get("include"));
    json::Array data;
    for (const auto* r : page) data.push_back(render(*r, include, q));
    json::Object links{{"self", base + req.target}};
    // With 120 resources and pages of 50, the next links carry cursor 50 and 100, and the third
    // page has none. The other query parts are repeated undecoded, so filters and sorting hold
    // across pages.
    if (cursor + page.size() < rs.size()) {
      std::string rest;
      for (const auto& part : base::Split(req.query, "&"))
        if (!part.empty() && part.rfind("cursor=", 0) != 0) rest += (rest.empty() ? "" : "&") + part;
      rest += (rest.empty() ? "" : "&") + std::string("cursor=") + std::to_string(cursor + page.size());
      links["next"] = base + req.path + "?" + rest;
    }
    json::Object out{{"data", std::move(data)}, {"links", std::move(links)}};
    auto inc = included(page, include, q);
    if (!inc.empty()) out["included"] = std::move(inc);
    out["meta"] = json::Object{{"paging", json::Object{{"total", static_cast<int64_t>(rs.size())},
                                                       {"limit", static_cast<int64_t>(limit)}}}};
    return jsonReply(200, out);
  }

  FakeReply one(const Resource& r, const Query& q, int status = 200) const {
    auto include = commaList(q.get("include"));
    json::Object out{{"data", render(r, include, q)}};
    auto inc = included({&r}, include, q);
    if (!inc.empty()) out["included"] = std::move(inc);
    return jsonReply(status, out);
  }
};

// The data member of a request body, or an error reply.
base::Result<json::Object> bodyData(const RecordedRequest& req) {
  // The error texts reach the client as the detail of a 400 in serveState; storeUploadResource
  // goes on without attributes instead, and mergeCommittedAsset returns.
  auto v = json::Parse(req.body);
  if (!v.ok()) return base::Error::New("bad json");
  const json::Value* d = v->find("data");
  if (!d || !d->isObject()) return base::Error::New("no data object");
  return *d->asObject();
}

json::Object objectMember(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->second.isObject()) return {};
  return *it->second.asObject();
}

std::string textMember(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : it->second.stringOr("");
}

}  // namespace

FakeReply FakeASC::serveState(const RecordedRequest& req) {
  static const std::string kNotFound = R"({"errors":[{"status":"404","code":"NOT_FOUND"}]})";
  // Held to the end of the request, since the helpers called from here, such as revealBuilds and
  // fakeBeforeCreate, touch the store without locking. stateMu is not recursive, so nothing below
  // may call a method that locks it.
  std::lock_guard lk(impl_->stateMu);
  if (!impl_->stateOn) return FakeReply::JSON(404, kNotFound);
  auto seg = apiSegments(req.path);
  if (seg.empty()) return FakeReply::JSON(404, kNotFound);
  Query q = parseQuery(req.query);
  StateView sv{*impl_, BaseURL()};
  auto& all = impl_->resources;
  const std::string& type = seg[0];

  if (seg.size() == 1) {
    if (req.method == "GET") {
      // A GET of the builds list counts as one lookup; reading a build by id or through its app
      // does not bring pending ones closer.
      if (type == "builds") revealBuilds();
      std::vector<const Resource*> rs;
      for (const auto& r : all)
        if (r.type == type) rs.push_back(&r);
      return sv.list(std::move(rs), req, q);
    }
    if (req.method == "POST") {
      auto d = bodyData(req);
      if (!d.ok()) return errorReply(400, "PARAMETER_ERROR.INVALID", d.error().message());
      if (textMember(*d, "type") != type)
        return errorReply(409, "ENTITY_ERROR.INCLUDED.INVALID_TYPE", "data.type must be " + type);
      if (auto refused = fakeBeforeCreate(*impl_, type, *d, req.body)) return *refused;
      Resource r{type, "", objectMember(*d, "attributes"), objectMember(*d, "relationships")};
      // App Store Connect's own start for a new version, whatever was sent.
      if (type == "appStoreVersions")
        for (const char* k : {"appStoreState", "appVersionState"}) r.attributes[k] = json::Value("PREPARE_FOR_SUBMISSION");
      std::string id = putIn(*impl_, std::move(r));
      fakeAfterCreate(*impl_, type, id, req.body);
      // Found again by id, because putIn and fakeAfterCreate can both move the vector. The empty
      // query means a creation's reply ignores include.
      return sv.one(*findIn(all, type, id), {}, 201);
    }
    return errorReply(405, "METHOD_NOT_ALLOWED", req.method + " " + req.path);
  }

  Resource* r = findIn(all, type, seg[1]);
  if (!r) return errorReply(404, "NOT_FOUND", "There is no resource of type '" + type + "' with id '" + seg[1] + "'");

  if (seg.size() == 2) {
    if (req.method == "GET") return sv.one(*r, q);
    if (req.method == "DELETE") {
      // Copied first: erase_if moves elements, so r could point at another resource while the
      // predicate is still comparing.
      std::string t = r->type, i = r->id;
      std::erase_if(all, [&](const Resource& x) { return x.type == t && x.id == i; });
      return FakeReply::Status(204);
    }
    if (req.method == "PATCH") {
      auto d = bodyData(req);
      if (!d.ok()) return errorReply(400, "PARAMETER_ERROR.INVALID", d.error().message());
      if (textMember(*d, "type") != type || textMember(*d, "id") != r->id)
        return errorReply(409, "ENTITY_ERROR.ATTRIBUTE.INVALID", "data.type and data.id must match the path");
      // Runs before the merge, so the rules see the state as it was. The merge then writes the
      // sent attributes over the stored ones, and those not sent stay.
      if (auto refused = fakeBeforeUpdate(*impl_, *r, *d)) return *refused;
      for (auto& [k, v] : objectMember(*d, "attributes")) r->attributes[k] = v;
      // A relationship is replaced as a whole, so a sent list takes the place of the stored one.
      for (auto& [k, v] : objectMember(*d, "relationships")) r->relationships[k] = v;
      return sv.one(*r, {});
    }
    return errorReply(405, "METHOD_NOT_ALLOWED", req.method + " " + req.path);
  }

  if (seg.size() == 3 && req.method == "GET") {
    bool toOne = false;
    auto rs = sv.related(*r, seg[2], &toOne);
    if (toOne) {
      if (rs.empty()) return errorReply(404, "NOT_FOUND", "no " + seg[2] + " for " + type + " '" + r->id + "'");
      return sv.one(*rs[0], q);
    }
    return sv.list(std::move(rs), req, q);
  }

  if (seg.size() == 4 && seg[2] == "relationships") {
    const std::string& rel = seg[3];
    auto v = json::Parse(req.body);
    json::Value body = v.ok() ? *v : json::Value();
    if (req.method == "PATCH") {
      // The body becomes the linkage as sent, so the order of its ids is the order later lists
      // start from.
      r->relationships[rel] = body;
      return FakeReply::Status(204);
    }
    // Media and assets are added to a set only when they exist, as App
    // Store Connect refuses an id of something it does not hold.
    if (req.method == "POST" && (rel == "appScreenshots" || rel == "appPreviews" || rel == "appAssets"))
      for (const auto& [t, i] : linkage(body))
        if (!findIn(all, t, i))
          return errorReply(404, "NOT_FOUND", "There is no resource of type '" + t + "' with id '" + i + "'");
    // The linkage as a list read it, back-links included, becomes the stored one.
    json::Array items;
    for (const auto* x : sv.related(*r, rel, nullptr)) items.push_back(json::Object{{"type", x->type}, {"id", x->id}});
    if (req.method == "DELETE") {
      // The child's own link goes as well; for a screenshot or preview set, StateView::related
      // would otherwise add the child back through it.
      for (const auto& [t, i] : linkage(body))
        if (Resource* child = findIn(all, t, i)) unlinkFrom(*child, r->type, r->id);
    }
    for (const auto& link : linkage(body)) {
      auto same = [&](const json::Value& e) { return linkage(json::Object{{"data", e}}) == decltype(linkage(body)){link}; };
      // Erasing comes first for both methods, so a POST of a link already there moves it to the
      // end: items a, b and a POST of a give b, a. A DELETE stops after the erase.
      std::erase_if(items, same);
      if (req.method == "POST") items.push_back(json::Object{{"type", link.first}, {"id", link.second}});
    }
    r->relationships[rel] = json::Object{{"data", std::move(items)}};
    return FakeReply::Status(204);
  }
  return errorReply(404, "NOT_FOUND", req.method + " " + req.path);
}

}  // namespace vellumar::fakes

namespace vellumar::fakes {

// Upload reservations live in the store too (when it is on), so a later
// read finds what the client created.
void FakeASC::storeUploadResource(const RecordedRequest& r, const std::string& type, const std::string& id) {
  std::lock_guard lk(impl_->stateMu);
  if (!impl_->stateOn) return;
  auto d = bodyData(r);
  Resource res{type, id, d.ok() ? objectMember(*d, "attributes") : json::Object{},
               d.ok() ? objectMember(*d, "relationships") : json::Object{}};
  // An asset is listed from its reservation on, waiting for its bytes until
  // the commit, as App Store Connect shows it.
  if (type != "buildUploads") res.attributes["assetDeliveryState"] = json::Object{{"state", "AWAITING_UPLOAD"}};
  putIn(*impl_, std::move(res));
}

void FakeASC::mergeCommittedAsset(const RecordedRequest& r, const std::string& type, const std::string& id) {
  std::lock_guard lk(impl_->stateMu);
  if (!impl_->stateOn) return;
  Resource* res = findIn(impl_->resources, type, id);
  auto d = bodyData(r);
  if (!res || !d.ok()) return;
  for (auto& [k, v] : objectMember(*d, "attributes")) res->attributes[k] = v;
  // Set after the merge, so a value the client sent for it does not last.
  res->attributes["assetDeliveryState"] = json::Object{{"state", "COMPLETE"}};
  if (type != "appScreenshots" && type != "appPreviews") return;
  // App Store Connect appends a screenshot or preview to its set's order
  // when its bytes are committed, not when it was reserved.
  for (auto& parent : impl_->resources) {
    auto rel = parent.relationships.find(type);
    if (rel == parent.relationships.end()) continue;
    json::Object* obj = rel->second.asObject();
    auto list = obj ? obj->find("data") : json::Object::iterator{};
    if (!obj || list == obj->end() || !list->second.isArray()) continue;
    auto& items = *list->second.asArray();
    auto at = std::find_if(items.begin(), items.end(), [&](const json::Value& e) {
      return e.find("id") && e.find("id")->stringOr("") == id;
    });
    if (at == items.end()) continue;
    // Copied before the erase, which invalidates the iterator. From a, b, c, a commit of a gives
    // b, c, a.
    json::Value moved = *at;
    items.erase(at);
    items.push_back(std::move(moved));
  }
  // The resource itself moves to the end too, because lists built from back-links follow the order
  // of the store. res must not be used after the erase.
  auto at = std::find_if(impl_->resources.begin(), impl_->resources.end(),
                         [&](const Resource& x) { return x.type == type && x.id == id; });
  Resource moved = std::move(*at);
  impl_->resources.erase(at);
  impl_->resources.push_back(std::move(moved));
}

void FakeASC::commitBuildFile(const std::string& fileID) {
  std::lock_guard lk(impl_->stateMu);
  if (!impl_->stateOn) return;
  Resource* file = findIn(impl_->resources, "buildUploadFiles", fileID);
  if (!file) return;
  std::string uploadID;
  // The app is reached in two steps, from the file to its upload and from there to the app. A file
  // whose upload is not found creates no build.
  if (auto rel = file->relationships.find("buildUpload"); rel != file->relationships.end()) {
    auto l = linkage(rel->second);
    if (!l.empty()) uploadID = l[0].second;
  }
  Resource* upload = findIn(impl_->resources, "buildUploads", uploadID);
  if (!upload) return;
  std::string appID;
  if (auto rel = upload->relationships.find("app"); rel != upload->relationships.end()) {
    auto l = linkage(rel->second);
    if (!l.empty()) appID = l[0].second;
  }
  // The texts are copied out here because putIn below can move the vector and leave upload
  // dangling.
  std::string shortVersion = textMember(upload->attributes, "cfBundleShortVersionString");
  std::string buildNumber = textMember(upload->attributes, "cfBundleVersion");
  std::string platform = textMember(upload->attributes, "platform");
  // The empty id gives each committed file a new preReleaseVersions resource with its own number.
  std::string preID = putIn(*impl_, Resource{"preReleaseVersions", "",
                                             json::Object{{"version", shortVersion}, {"platform", platform}},
                                             json::Object{{"app", To("apps", appID)}}});
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char when[32];
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  Resource build{"builds", std::to_string(impl_->nextID++),
                 json::Object{{"version", buildNumber},
                              {"uploadedDate", std::string(when)},
                              {"processingState", UploadedBuildState},
                              {"expired", false}},
                 json::Object{{"app", To("apps", appID)}, {"preReleaseVersion", To("preReleaseVersions", preID)}}};
  // The build has its id already but waits outside the store, so requests do not find it until
  // revealBuilds puts it in.
  impl_->pendingBuilds.push_back({std::move(build), BuildLookupsBeforeVisible});
}

void FakeASC::revealBuilds() {
  auto& p = impl_->pendingBuilds;
  for (auto it = p.begin(); it != p.end();) {
    // With lookupsLeft 2, two lists count it down and the third shows the build; with 0 the first
    // one does. The caller must hold stateMu.
    if (it->lookupsLeft <= 0) {
      putIn(*impl_, std::move(it->build));
      it = p.erase(it);
    } else {
      it->lookupsLeft--;
      ++it;
    }
  }
}

void FakeASC::ServeAppLookup() {
  On("GET", "/lookup", [this](const RecordedRequest& r) {
    Query q = parseQuery(r.query);
    std::string country = base::ToLower(q.get("country"));
    json::Array results;
    std::lock_guard lk(impl_->stateMu);
    for (const auto& id : commaList(q.get("id"))) {
      Resource* res = findIn(impl_->resources, "appLookup", id);
      if (!res) continue;
      json::Object entry = res->attributes;
      // An entry without a country is found from all storefronts. One with "us,de" is found for US
      // or de in either case, not for fr, and not when the request names no country. The attribute
      // steers the fake and is erased from the reply.
      if (auto c = entry.find("country"); c != entry.end()) {
        auto allowed = commaList(base::ToLower(c->second.stringOr("")));
        if (std::find(allowed.begin(), allowed.end(), country) == allowed.end()) continue;
        entry.erase(c);
      }
      entry["trackId"] = static_cast<int64_t>(std::strtoll(id.c_str(), nullptr, 10));
      results.push_back(std::move(entry));
    }
    // The size is read before results is moved, since the braces evaluate in order.
    json::Object out{{"resultCount", static_cast<int64_t>(results.size())}, {"results", std::move(results)}};
    return FakeReply{200, writeJSON(out), "text/javascript; charset=utf-8", {}};
  });
}

}  // namespace vellumar::fakes
