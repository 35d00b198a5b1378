// The fake App Store Connect's rules for the business resources: the
// duplicates App Store Connect refuses, creations whose "included"
// resources are made with them (availability with its territories, a price
// schedule with its manual price), the schedule that replaces the app's or
// the purchase's previous one, review submissions with their items and
// release requests, the review response that replaces the review's earlier
// one, and random delays per request.
#include <algorithm>
#include <set>
#include <thread>

#include "base/strings.h"
#include "fakes/fake_asc_internal.h"

namespace vellumar::fakes {

namespace {

// A missing attribute reads as "", and a value that is not a string as its JSON text, so 5 becomes
// "5". Two resources that both lack an attribute therefore compare equal in duplicateOf. With
// foldCase, "en-US" and "en-us" become the same text.
std::string attrText(const json::Object& attrs, const std::string& key, bool foldCase) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return {};
  std::string text = it->second.isString() ? *it->second.asString() : json::Write(it->second).value_or("");
  return foldCase ? base::ToLower(text) : text;
}

// Keeps the ids and drops their types, since callers compare ids under one relationship name. A
// missing relationship or null data gives an empty set, which callers treat as linked to nothing.
std::set<std::string> linkedIDs(const json::Object& rels, const std::string& name) {
  std::set<std::string> out;
  if (auto it = rels.find(name); it != rels.end())
    for (const auto& [type, id] : fakeLinkage(it->second)) out.insert(id);
  return out;
}

json::Object memberObject(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isObject() ? *it->second.asObject() : json::Object{};
}

// The body's "included" resources, or none.
json::Array includedOf(const std::string& body) {
  // Callers hand on the raw body because the data object they also have does not hold this list. A
  // body that does not parse gives no resources rather than an error.
  auto v = json::Parse(body);
  if (!v.ok()) return {};
  const json::Value* inc = v->find("included");
  return inc && inc->isArray() ? *inc->asArray() : json::Array{};
}

// "${price-1}" is such an id, "6400000001" is not. fakeAfterCreate swaps these placeholders for
// stored ids.
bool isInlineID(std::string_view id) { return base::HasPrefix(id, "${") && base::HasSuffix(id, "}"); }

std::optional<FakeReply> duplicateOf(FakeASC::Impl& impl, const std::string& type, const json::Object& data) {
  json::Object attrs = memberObject(data, "attributes");
  json::Object rels = memberObject(data, "relationships");
  // A rule compares the new resource with the stored ones of its type, and the first clash ends
  // the search. For the rule on "locale" within "appInfo", a second "en-US" under the same app
  // info is refused, while "en-US" under another is let through.
  for (const auto& rule : impl.uniqueRules) {
    if (rule.type != type) continue;
    std::set<std::string> scope = rule.scopeRel.empty() ? std::set<std::string>{} : linkedIDs(rels, rule.scopeRel);
    for (const auto& r : impl.resources) {
      if (r.type != type) continue;
      // all_of over an empty list is true, so a rule without attributes, such as the one for
      // appAvailabilities, goes by the scope alone: one per app.
      bool same = std::all_of(rule.attributes.begin(), rule.attributes.end(), [&](const std::string& a) {
        return attrText(r.attributes, a, rule.foldCase) == attrText(attrs, a, rule.foldCase);
      });
      if (!same) continue;
      if (!rule.scopeRel.empty()) {
        auto theirs = linkedIDs(r.relationships, rule.scopeRel);
        // One shared parent is enough for a clash. A new resource that links to no parent has an
        // empty scope; none_of is then true and a scoped rule lets it pass.
        if (std::none_of(scope.begin(), scope.end(), [&](const std::string& id) { return theirs.contains(id); }))
          continue;
      }
      std::string what = rule.attributes.empty() ? rule.scopeRel : base::Join(rule.attributes, ", ");
      return fakeError(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                       "A " + type + " with this " + what + " already exists (" + r.id + ")");
    }
  }
  return std::nullopt;
}

// A territory link of an included resource to a territory the store lacks,
// when it holds territories at all.
std::optional<FakeReply> unknownTerritory(FakeASC::Impl& impl, const json::Array& included) {
  bool any = std::any_of(impl.resources.begin(), impl.resources.end(),
                         [](const Resource& r) { return r.type == "territories"; });
  if (!any) return std::nullopt;
  for (const auto& inc : included) {
    const json::Value* rels = inc.find("relationships");
    const json::Value* territory = rels ? rels->find("territory") : nullptr;
    if (!territory) continue;
    for (const auto& [type, id] : fakeLinkage(*territory))
      if (!fakeFind(impl, "territories", id))
        return fakeError(409, "ENTITY_ERROR.RELATIONSHIP.INVALID", "There is no territory with id '" + id + "'");
  }
  return std::nullopt;
}

// Drops the price schedules of type that belong to what the new one
// belongs to (under owner: the app, or the purchase) and the prices they
// link: a schedule replaces the one before it.
void dropSchedules(FakeASC::Impl& impl, const json::Object& data, const std::string& type, const std::string& owner) {
  auto owners = linkedIDs(memberObject(data, "relationships"), owner);
  // Matches are collected first and erased in one pass, because erasing inside the loop would
  // shift the vector being walked. A new schedule that links to no owner matches nothing, so
  // nothing is dropped.
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& r : impl.resources) {
    if (r.type != type) continue;
    auto theirs = linkedIDs(r.relationships, owner);
    if (std::none_of(owners.begin(), owners.end(), [&](const std::string& id) { return theirs.contains(id); })) continue;
    gone.emplace(r.type, r.id);
    // Prices made inline with a schedule are found here because fakeAfterCreate has put their
    // stored ids into its manualPrices links. If they were not dropped, they would stay behind
    // without a schedule.
    if (auto prices = r.relationships.find("manualPrices"); prices != r.relationships.end())
      for (const auto& link : fakeLinkage(prices->second)) gone.insert(link);
  }
  std::erase_if(impl.resources, [&](const Resource& r) { return gone.contains({r.type, r.id}); });
}

// --- App Store review: submissions, their items, release requests ---------

std::string stateOf(const Resource& r, const char* key = "state") { return attrText(r.attributes, key, false); }

// The first id the relationship links to, or "".
std::string linkedTo(const json::Object& rels, const std::string& name) {
  auto ids = linkedIDs(rels, name);
  return ids.empty() ? std::string() : *ids.begin();
}

bool linksBack(const Resource& r, std::string_view type, std::string_view id) {
  for (const auto& [name, rel] : r.relationships)
    for (const auto& [t, i] : fakeLinkage(rel))
      if (t == type && i == id) return true;
  return false;
}

// One that still takes items and can be submitted (one per platform; a
// new one may be prepared while another waits for or is in review).
bool editableSubmission(std::string_view state) { return state == "READY_FOR_REVIEW" || state == "UNRESOLVED_ISSUES"; }

void setVersionState(Resource& v, const std::string& state) {
  v.attributes["appStoreState"] = state;
  v.attributes["appVersionState"] = state;
}

// The versions the submission's items hold.
std::vector<Resource*> submittedVersions(FakeASC::Impl& impl, const Resource& submission) {
  // The pointers lead into impl.resources and hold until something is added or erased, so callers
  // use them at once. An item with no version, or whose version is gone, is skipped.
  std::vector<Resource*> out;
  for (auto& item : impl.resources)
    if (item.type == "reviewSubmissionItems" && linksBack(item, "reviewSubmissions", submission.id))
      if (Resource* v = fakeFind(impl, "appStoreVersions", linkedTo(item.relationships, "appStoreVersion")))
        out.push_back(v);
  return out;
}

std::optional<FakeReply> reviewCreationRefused(FakeASC::Impl& impl, const std::string& type, const json::Object& data) {
  json::Object rels = memberObject(data, "relationships");
  if (type == "reviewSubmissions") {
    std::string app = linkedTo(rels, "app"), platform = attrText(memberObject(data, "attributes"), "platform", false);
    for (const auto& r : impl.resources)
      if (r.type == type && linksBack(r, "apps", app) && attrText(r.attributes, "platform", false) == platform &&
          editableSubmission(stateOf(r)))
        return fakeError(409, "STATE_ERROR", "The app already has a review submission in preparation (" + r.id + ")");
  }
  if (type == "reviewSubmissionItems") {
    std::string sub = linkedTo(rels, "reviewSubmission"), ver = linkedTo(rels, "appStoreVersion");
    Resource* s = fakeFind(impl, "reviewSubmissions", sub);
    if (!s) return fakeError(409, "ENTITY_ERROR.RELATIONSHIP.INVALID", "There is no review submission '" + sub + "'");
    if (!editableSubmission(stateOf(*s)))
      return fakeError(409, "STATE_ERROR", "The review submission " + sub + " takes no more items");
    for (const auto& r : impl.resources)
      if (r.type == type && linksBack(r, "reviewSubmissions", sub) && linksBack(r, "appStoreVersions", ver))
        return fakeError(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                         "The version " + ver + " is already an item of " + sub + " (" + r.id + ")");
  }
  if (type == "appStoreVersionReleaseRequests") {
    Resource* v = fakeFind(impl, "appStoreVersions", linkedTo(rels, "appStoreVersion"));
    if (!v || stateOf(*v, "appStoreState") != "PENDING_DEVELOPER_RELEASE")
      return fakeError(409, "STATE_ERROR", "The version is not waiting for its release");
    // The release takes effect here, as the last step after the check has passed: the version goes
    // on sale, and the request resource itself is stored by the caller afterwards.
    setVersionState(*v, "READY_FOR_SALE");
  }
  return std::nullopt;
}

// A review has one response: a new one takes the place of the earlier.
void dropEarlierResponses(FakeASC::Impl& impl, const json::Object& data) {
  // A response that links to no review yields an empty set and drops nothing. This runs before the
  // new response is stored, so it cannot remove itself.
  auto reviews = linkedIDs(memberObject(data, "relationships"), "review");
  std::erase_if(impl.resources, [&](const Resource& r) {
    if (r.type != "customerReviewResponses") return false;
    auto theirs = linkedIDs(r.relationships, "review");
    return std::any_of(reviews.begin(), reviews.end(), [&](const std::string& id) { return theirs.contains(id); });
  });
}

}  // namespace

std::optional<FakeReply> fakeBeforeUpdate(FakeASC::Impl& impl, Resource& r, const json::Object& data) {
  // The caller keeps using r after this returns, so nothing here may add or erase resources;
  // attributes are changed in place.
  if (!impl.businessRules || r.type != "reviewSubmissions") return std::nullopt;
  json::Object attrs = memberObject(data, "attributes");
  auto flag = [&](const char* key) {
    auto it = attrs.find(key);
    return it != attrs.end() && it->second.isBool() && *it->second.asBool();
  };
  std::string state = stateOf(r);
  if (flag("submitted")) {
    auto versions = submittedVersions(impl, r);
    // A submission with no version in its items is refused, as is one already waiting or
    // cancelled. From READY_FOR_REVIEW with one version, both the submission and the version go to
    // WAITING_FOR_REVIEW.
    if (!editableSubmission(state) || versions.empty())
      return fakeError(409, "STATE_ERROR", "The review submission " + r.id + " cannot be submitted (" + state + ")");
    r.attributes["state"] = "WAITING_FOR_REVIEW";
    for (Resource* v : versions) setVersionState(*v, "WAITING_FOR_REVIEW");
  }
  if (flag("canceled")) {
    if (state != "WAITING_FOR_REVIEW" && state != "IN_REVIEW")
      return fakeError(409, "STATE_ERROR", "The review submission " + r.id + " is not in review (" + state + ")");
    // CANCELING is not an editable state, so this submission takes no more items, and it does not
    // block a new one for the same platform.
    r.attributes["state"] = "CANCELING";
    for (Resource* v : submittedVersions(impl, r)) setVersionState(*v, "DEVELOPER_REJECTED");
  }
  return std::nullopt;
}

std::optional<FakeReply> fakeBeforeCreate(FakeASC::Impl& impl, const std::string& type, const json::Object& data,
                                          const std::string& body) {
  // Duplicates are checked even when the business rules are off, since a test may call
  // RefuseDuplicates by itself.
  if (auto dup = duplicateOf(impl, type, data)) return dup;
  if (!impl.businessRules) return std::nullopt;
  // The refusals come before the drops, so a refused creation leaves the earlier schedule or
  // response in place.
  if (auto refused = unknownTerritory(impl, includedOf(body))) return refused;
  if (auto refused = reviewCreationRefused(impl, type, data)) return refused;
  if (type == "appPriceSchedules") dropSchedules(impl, data, type, "app");
  if (type == "inAppPurchasePriceSchedules") dropSchedules(impl, data, type, "inAppPurchase");
  if (type == "customerReviewResponses") dropEarlierResponses(impl, data);
  return std::nullopt;
}

void fakeAfterCreate(FakeASC::Impl& impl, const std::string& type, const std::string& id, const std::string& body) {
  if (!impl.businessRules) return;
  // A state sent by the client stays; a missing one gets the start that editableSubmission
  // accepts. The pointer is used up before the loop below stores more resources.
  if (Resource* made = type == "reviewSubmissions" ? fakeFind(impl, type, id) : nullptr; made && stateOf(*made).empty())
    made->attributes["state"] = "READY_FOR_REVIEW";
  std::map<std::string, std::string> made;  // inline id -> stored id
  for (const auto& inc : includedOf(body)) {
    std::string incID = inc.find("id") ? inc.find("id")->stringOr("") : "";
    std::string incType = inc.find("type") ? inc.find("type")->stringOr("") : "";
    if (!isInlineID(incID) || incType.empty() || !inc.isObject()) continue;
    const json::Object& o = *inc.asObject();
    // The empty id makes the store hand out the next number, so "${price-1}" might map to
    // "6400000005".
    made[incID] = fakePut(impl, Resource{incType, "", memberObject(o, "attributes"), memberObject(o, "relationships")});
  }
  // Looked up after the loop, because storing the included resources can move the vector and leave
  // an older pointer dangling.
  Resource* r = fakeFind(impl, type, id);
  if (!r || made.empty()) return;
  for (auto& [name, rel] : r->relationships) {
    json::Value* linked = rel.asObject() ? &rel["data"] : nullptr;
    if (!linked) continue;
    auto relink = [&](json::Value& d) {
      if (!d.isObject()) return;
      std::string was = d["id"].stringOr("");
      if (auto it = made.find(was); it != made.end()) d["id"] = it->second;
    };
    // To-many links hold a list and to-one links a single object; both may carry placeholders. Ids
    // not in the map are left as sent.
    if (auto* list = linked->asArray()) {
      for (auto& d : *list) relink(d);
    } else {
      relink(*linked);
    }
  }
}

void fakeDelay(FakeASC::Impl& impl, const RecordedRequest& r) {
  int64_t wait = 0;
  {
    std::lock_guard lk(impl.mu);
    // The newest matching rule wins, even when its wait is 0, so a later Delay can override a
    // wider one for a single path.
    for (auto it = impl.delays.rbegin(); it != impl.delays.rend(); ++it) {
      if (it->method != r.method || !fakePathMatches(it->path, r.path)) continue;
      wait = std::uniform_int_distribution<int64_t>(it->minMs, it->maxMs)(impl.delayRng);
      break;
    }
  }
  // Sleeping after mu is released lets other requests go on, so their replies can overtake this
  // one.
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

void FakeASC::RefuseDuplicates(std::string type, std::vector<std::string> attributes, std::string scopeRel,
                               bool foldCase) {
  std::lock_guard lk(impl_->stateMu);
  impl_->uniqueRules.push_back({std::move(type), std::move(attributes), std::move(scopeRel), foldCase});
}

void FakeASC::ModelBusinessRules() {
  EnableState();
  {
    std::lock_guard lk(impl_->stateMu);
    impl_->businessRules = true;
  }
  // RefuseDuplicates takes stateMu itself, so the lock above had to end with its block: a
  // std::mutex must not be locked twice by one thread.
  RefuseDuplicates("appAvailabilities", {}, "app");
  RefuseDuplicates("gameCenterDetails", {}, "app");
  RefuseDuplicates("gameCenterLeaderboards", {"vendorIdentifier"}, "gameCenterDetail");
  RefuseDuplicates("gameCenterAchievements", {"vendorIdentifier"}, "gameCenterDetail");
  RefuseDuplicates("appCustomProductPages", {"name"}, "app");
  RefuseDuplicates("betaTesters", {"email"}, "betaGroups", /*foldCase=*/true);
  RefuseDuplicates("betaGroups", {"name"}, "app");
  RefuseDuplicates("appStoreVersions", {"versionString", "platform"}, "app");
  RefuseDuplicates("appStoreVersionLocalizations", {"locale"}, "appStoreVersion", /*foldCase=*/true);
  RefuseDuplicates("appInfoLocalizations", {"locale"}, "appInfo", /*foldCase=*/true);
  RefuseDuplicates("appStoreVersionPhasedReleases", {}, "appStoreVersion");
  RefuseDuplicates("appStoreReviewDetails", {}, "appStoreVersion");
  RefuseDuplicates("inAppPurchases", {"productId"}, "app");
  RefuseDuplicates("subscriptionGroups", {"referenceName"}, "app");
  RefuseDuplicates("inAppPurchaseLocalizations", {"locale"}, "inAppPurchaseV2", /*foldCase=*/true);
  On("PATCH", "/v2/appAvailabilities/*", [](const RecordedRequest& r) {
    return fakeError(405, "METHOD_NOT_ALLOWED", "The resource 'appAvailabilities' does not allow 'UPDATE' (" + r.path + ")");
  });
  // Changed through PATCH only: the published API reads them through their
  // parent's relationship, never by their own id.
  for (const char* type : {"territoryAvailabilities", "ageRatingDeclarations"})
    for (const char* v : {"/v1/", "/v2/"})
      On("GET", std::string(v) + type + "/*", [type](const RecordedRequest& r) {
        return fakeError(405, "METHOD_NOT_ALLOWED", fmt::format("The resource '{}' does not allow 'GET_INSTANCE' ({})", type, r.path));
      });
}

void FakeASC::Delay(std::string method, std::string path, std::chrono::milliseconds min, std::chrono::milliseconds max,
                    uint32_t seed) {
  std::lock_guard lk(impl_->mu);
  // Reseeding restarts the one generator that all delay rules share, so a run with the same seed
  // and the same order of requests draws the same waits.
  impl_->delayRng.seed(seed);
  // A max below min is raised to it, so 50 and 20 give exactly 50 ms; uniform_int_distribution
  // needs min <= max.
  impl_->delays.push_back({std::move(method), std::move(path), min.count(), std::max(min, max).count()});
}

void FakeASC::ClearDelays() {
  std::lock_guard lk(impl_->mu);
  impl_->delays.clear();
}

}  // namespace vellumar::fakes
