// The commerce family's rows of the write sweep (write_sweep_testutil.h):
// purchases and subscriptions, their localizations, prices and review
// screenshot, subscription groups, the app's price and its availability.
// One starting point serves every row; the rows are split in four tests so
// the test shards run them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/write_sweep_testutil.h"
#include "testutil/images.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// --- reading the fake -------------------------------------------------------------

std::string attr(const FakeASC::Resource& r, const std::string& key) {
  // A missing attribute and an empty one both give "", so a comparison cannot tell a field that
  // was not sent from one sent blank.
  auto it = r.attributes.find(key);
  if (it == r.attributes.end()) return "";
  // Booleans are spelled out as text, which lets callers test flags such as available with a plain
  // == "true"; this has to come before the string fallback, whose default is "".
  if (auto b = it->second.asBool()) return *b ? "true" : "false";
  return it->second.stringOr("");
}

// The ids a relationship of r links to, as stored.
std::vector<std::string> linkedIDs(const FakeASC::Resource& r, const std::string& rel) {
  // An absent relationship, one without data, and data that is neither an object nor a list all
  // end as an empty list, so callers check empty() before they take element 0.
  std::vector<std::string> out;
  auto it = r.relationships.find(rel);
  if (it == r.relationships.end()) return out;
  const json::Value* data = it->second.find("data");
  if (!data) return out;
  // A list entry without an id is skipped, while an id that is not a string is kept as "".
  auto one = [&](const json::Value& d) {
    if (const json::Value* id = d.find("id")) out.push_back(id->stringOr(""));
  };
  // To-one links hold a single object and to-many links an array of them; both are flattened into
  // the same list, so callers need not know which kind a relationship is.
  if (data->isObject()) one(*data);
  else if (const auto* list = data->asArray())
    for (const auto& d : *list) one(d);
  return out;
}

// Only the id is compared, exactly and with case. The linked resource's type is not looked at, so
// the relationship name passed in has to settle what kind of thing the id belongs to.
bool linksTo(const FakeASC::Resource& r, const std::string& rel, const std::string& id) {
  auto ids = linkedIDs(r, rel);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The resources of type whose relationship rel links to id.
std::vector<FakeASC::Resource> childrenOf(const FakeASC& asc, const std::string& type, const std::string& rel,
                                          const std::string& id) {
  // A scan over the whole type, not an index lookup. The link is read from the child's side: a
  // child that does not name its parent is not found, even if the parent lists it.
  std::vector<FakeASC::Resource> out;
  for (auto& r : asc.All(type))
    if (linksTo(r, rel, id)) out.push_back(std::move(r));
  return out;
}

// Prices as the two sides write them ("1.99", "1.990"): the same cents.
bool samePrice(const std::string& a, const std::string& b) {
  // This also makes two empty prices equal, which is how a purchase with no price on either side
  // passes.
  if (a == b) return true;
  char* endA = nullptr;
  char* endB = nullptr;
  // strtod leaves its end pointer at the first character it could not use, so requiring a
  // terminator there rejects text such as "1.99 USD".
  double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
  // The emptiness tests matter because strtod reads "" as 0 with nothing left over, which would
  // make "no price" equal to "0". Rounding to cents absorbs binary fractions: "1.99" and "1.990"
  // both give 199, while "2" gives 200 and differs.
  return !a.empty() && !b.empty() && *endA == 0 && *endB == 0 && std::llround(x * 100) == std::llround(y * 100);
}

// The price point the schedule's manual price names, and its base
// territory; empty when there is none. pointRel: the price's relationship
// to its point.
std::pair<std::string, std::string> schedulePoint(const FakeASC& asc, const FakeASC::Resource& schedule,
                                                  const std::string& priceType, const std::string& pointRel,
                                                  const std::string& pointType) {
  // The base territory is read first because it is returned even when no price point is found, so
  // a schedule without a usable price still shows its territory.
  std::string base;
  if (auto t = linkedIDs(schedule, "baseTerritory"); !t.empty()) base = t[0];
  // Walks schedule, manual price, price point, and stops at the first price whose whole chain
  // resolves. For the seeded purchase that is ips-9001, ipr-1, ipp-099, giving {"0.99", "USA"}.
  // Later manual prices are not looked at.
  for (const auto& pid : linkedIDs(schedule, "manualPrices")) {
    auto price = asc.Find(priceType, pid);
    // A link to a price that no longer exists is passed over, not treated as an error, so a broken
    // chain shows up as an empty price in the comparison.
    if (!price) continue;
    auto pts = linkedIDs(*price, pointRel);
    if (pts.empty()) continue;
    if (auto point = asc.Find(pointType, pts[0])) return {attr(*point, "customerPrice"), base};
  }
  return {"", base};
}

// An asset's assetDeliveryState.state ("COMPLETE", "AWAITING_UPLOAD").
std::string deliveryState(const FakeASC::Resource& r) {
  // The state sits one level down, inside an object attribute, so attr() cannot fetch it. A
  // missing attribute or state gives "", which callers count as not finished.
  auto it = r.attributes.find("assetDeliveryState");
  const json::Value* state = it == r.attributes.end() ? nullptr : it->second.find("state");
  return state ? state->stringOr("") : "";
}

// Takes the screenshot id out of the address the store keeps:
// "/api/account/screenshots/old-shot/file" gives "old-shot". An address of another form gives "",
// the same as having no screenshot.
std::string shotIDOf(const std::string& address) {
  std::string_view a = address;
  if (!base::HasPrefix(a, "/api/account/screenshots/") || !base::HasSuffix(a, "/file")) return "";
  a.remove_prefix(std::string_view("/api/account/screenshots/").size());
  a.remove_suffix(std::string_view("/file").size());
  return std::string(a);
}

// --- the comparison ---------------------------------------------------------------

void comparePurchases(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  // Both kinds of remote purchase are first brought into this one shape, keyed by id, so the
  // stored list can be checked against a single map. Differences are appended to out as readable
  // lines and the checks go on, so one run can report several.
  struct view {
    std::string app, productID, name, note, kind;
  };
  std::map<std::string, view> remote;
  // Both apps are read, so a write that touches the other app's purchase is noticed too.
  for (const std::string app : {"100", "200"}) {
    std::map<std::string, int> products;
    for (const auto& p : childrenOf(asc, "inAppPurchases", "app", app)) {
      remote[p.id] = {app, attr(p, "productId"), attr(p, "name"), attr(p, "reviewNote"), attr(p, "inAppPurchaseType")};
      // Testing for exactly 2 reports a duplicated product id once, however many copies there are.
      // The counter is made anew for each app, so the same product id in two apps is no duplicate.
      if (++products[attr(p, "productId")] == 2) out.push_back("two purchases of " + attr(p, "productId") + " at App Store Connect");
    }
    // A subscription has no direct link to the app here; it is reached through its group. Its type
    // is filled in by hand to match what the store writes in Type for such purchases.
    for (const auto& g : childrenOf(asc, "subscriptionGroups", "app", app))
      for (const auto& s : childrenOf(asc, "subscriptions", "group", g.id))
        remote[s.id] = {app, attr(s, "productId"), attr(s, "name"), attr(s, "reviewNote"), "AUTO_RENEWABLE_SUBSCRIPTION"};
  }
  std::set<std::string> stored;
  std::map<std::string, int> storedProducts;
  for (const auto& p : st.IAPs) {
    // The set also serves the last loop of this function, which looks for remote purchases the
    // store does not have.
    if (!stored.insert(p.ID).second) out.push_back("purchase " + p.ID + " stored twice");
    // The app id is part of the key for the same reason the remote counter is kept per app.
    if (++storedProducts[p.AppID + "/" + p.ProductID] == 2) out.push_back("two purchases of " + p.ProductID + " in the store");
    auto it = remote.find(p.ID);
    if (it == remote.end()) {
      // With no remote counterpart there is nothing to compare the remaining details with, so one
      // line is reported and the price, localization and screenshot checks are skipped.
      out.push_back("purchase " + p.ID + " is in the store only");
      continue;
    }
    // The field names differ between the sides: the store's ReferenceName is the remote name, and
    // its Description is the remote reviewNote. DisplayName and State are not compared.
    const view& v = it->second;
    if (v.app != p.AppID || v.productID != p.ProductID || v.name != p.ReferenceName || v.note != p.Description ||
        v.kind != p.Type)
      out.push_back(fmt::format("purchase {}: stored {{{}, {}, {}, {}, {}}}, at App Store Connect {{{}, {}, {}, {}, {}}}",
                                p.ID, p.AppID, p.ProductID, p.ReferenceName, p.Description, p.Type, v.app, v.productID,
                                v.name, v.note, v.kind));
    // The price: the schedule App Store Connect has, or none claimed.
    auto schedules = childrenOf(asc, "inAppPurchasePriceSchedules", "inAppPurchase", p.ID);
    // Two schedules are reported, but the comparison still goes on with the first one found.
    if (schedules.size() > 1) out.push_back("purchase " + p.ID + " has two price schedules");
    // No schedule gives two empty strings, so the store must then hold neither a price nor a
    // territory. Subscription 9002 and purchase 9201 start out that way.
    auto [price, territory] = schedules.empty() ? std::pair<std::string, std::string>{}
                                                : schedulePoint(asc, schedules[0], "inAppPurchasePrices",
                                                                "inAppPurchasePricePoint", "inAppPurchasePricePoints");
    // The price is compared as cents but the territory as exact text. A right price with a stale
    // territory is still a difference.
    if (!samePrice(price, p.PricePoint) || territory != p.Territory)
      out.push_back(fmt::format("purchase {}: stored price {} in {}, at App Store Connect {} in {}", p.ID, p.PricePoint,
                                p.Territory, price.empty() ? "none" : price, territory));
    // Localizations, when the store keeps a copy of them.
    std::map<std::string, std::string> locs;
    // Locales are lowered before they become keys, so "en-US" and "en-us" count as two
    // localizations of one locale. The value carries the id with the texts, for example
    // "loc1=Coins/Gold coins".
    for (const auto& l : childrenOf(asc, "inAppPurchaseLocalizations", "inAppPurchaseV2", p.ID))
      if (!locs.emplace(base::ToLower(attr(l, "locale")), l.id + "=" + attr(l, "name") + "/" + attr(l, "description")).second)
        out.push_back("two " + attr(l, "locale") + " localizations of " + p.ID + " at App Store Connect");
    // An empty stored list is taken as "no copy kept", not as "no localizations", so it is not
    // held against what App Store Connect has. Once the store keeps one entry, it has to match the
    // full remote set.
    if (!p.Localizations.empty()) {
      std::map<std::string, std::string> have;
      for (const auto& l : p.Localizations)
        if (!have.emplace(base::ToLower(l.Locale), l.ID + "=" + l.Name + "/" + l.Description).second)
          out.push_back("two " + l.Locale + " localizations of " + p.ID + " in the store");
      // Because the ids are part of the values, a localization that was deleted and made again
      // with the same texts still differs unless the store learned the new id.
      if (have != locs) {
        std::string a, b;
        for (const auto& [k, x] : have) a += " " + k + ":" + x;
        for (const auto& [k, x] : locs) b += " " + k + ":" + x;
        out.push_back("localizations of " + p.ID + ": stored" + a + ", at App Store Connect" + b);
      }
    }
    // The review screenshot: the finished one App Store Connect has, no
    // reservation left waiting for bytes.
    std::set<std::string> done;
    // Any state other than COMPLETE, a missing one included, counts as a reservation left behind
    // and is reported by its id.
    for (const auto& s : childrenOf(asc, "inAppPurchaseAppStoreReviewScreenshots", "inAppPurchaseV2", p.ID)) {
      if (deliveryState(s) == "COMPLETE") done.insert(s.id);
      else out.push_back("review screenshot reservation " + s.id + " of " + p.ID + " left at App Store Connect");
    }
    // The store keeps an address and App Store Connect an id, so the id is cut out of the address
    // before the two can be compared.
    std::string shot = shotIDOf(p.ReviewScreenshot);
    if (done.size() > 1) out.push_back("purchase " + p.ID + " has two review screenshots");
    // Two ways to disagree: the store names no screenshot although a finished one exists, or it
    // names one that is not among the finished ones. With several finished ones, naming any of
    // them passes here, and the check above reports the surplus.
    if ((shot.empty() && !done.empty()) || (!shot.empty() && !done.contains(shot)))
      out.push_back(fmt::format("purchase {}: stored review screenshot {}, at App Store Connect {}", p.ID,
                                shot.empty() ? "none" : shot, done.empty() ? "none" : *done.begin()));
  }
  // The opposite direction: a purchase created remotely but not recorded in the store is not
  // visited by the loop above, so it is looked for here.
  for (const auto& [id, v] : remote)
    if (!stored.contains(id)) out.push_back("purchase " + id + " (" + v.productID + ") is at App Store Connect only");
}

// Builds an id-to-name map of each side and compares them whole, so a missing group, an extra one
// and a wrong name are all caught by one test. Groups of apps other than 100 are left out on both
// sides.
void compareGroups(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  std::map<std::string, std::string> remote, stored;
  std::map<std::string, int> names;
  for (const auto& g : childrenOf(asc, "subscriptionGroups", "app", "100")) {
    remote[g.id] = attr(g, "referenceName");
    // Counted by name apart from the map, because two groups with the same name have different ids
    // and would sit in the map without a clash.
    if (++names[attr(g, "referenceName")] == 2) out.push_back("two groups named " + attr(g, "referenceName"));
  }
  for (const auto& g : st.SubscriptionGroups)
    if (g.AppID == "100" && !stored.emplace(g.ID, g.ReferenceName).second) out.push_back("group " + g.ID + " stored twice");
  if (stored != remote) {
    std::string a, b;
    for (const auto& [k, v] : stored) a += " " + k + "=" + v;
    for (const auto& [k, v] : remote) b += " " + k + "=" + v;
    out.push_back("subscription groups: stored" + a + ", at App Store Connect" + b);
  }
}

// Compares the stored price of app 100 with the one reached through its schedule. The price is
// matched as cents and the base territory as text; currency, customer price and proceeds are not
// compared.
void compareAppPrice(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  auto schedules = childrenOf(asc, "appPriceSchedules", "app", "100");
  if (schedules.size() > 1) out.push_back("two app price schedules");
  auto stored = std::find_if(st.AppPrices.begin(), st.AppPrices.end(), [](const model::AppPrice& p) { return p.AppID == "100"; });
  // When either side has no price there is nothing to contradict, so this returns without a
  // complaint. A row that needs the price to exist has to say so in its own check, as appPrice()
  // does by giving "".
  if (schedules.empty() || stored == st.AppPrices.end()) return;
  auto [price, territory] = schedulePoint(asc, schedules[0], "appPrices", "appPricePoint", "appPricePoints");
  if (!samePrice(price, stored->PricePoint) || territory != stored->BaseTerritory)
    out.push_back(fmt::format("app price: stored {} in {}, at App Store Connect {} in {}", stored->PricePoint,
                              stored->BaseTerritory, price, territory));
}

// Rebuilds the sets of territories on sale and on pre-order from the linked territory entries,
// then holds the stored claim against them. Sets make the order of the stored list irrelevant.
void compareAvailability(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  auto avails = childrenOf(asc, "appAvailabilities", "app", "100");
  if (avails.size() > 1) out.push_back("two app availabilities");
  auto stored = std::find_if(st.Availabilities.begin(), st.Availabilities.end(),
                             [](const model::AppAvailability& a) { return a.AppID == "100"; });
  if (avails.empty() || stored == st.Availabilities.end()) return;
  // every holds each territory the remote availability lists, on sale or not. It is needed to
  // expand a stored "everywhere" into actual codes.
  std::set<std::string> every, onSale, preOrder;
  for (const auto& id : linkedIDs(avails[0], "territoryAvailabilities")) {
    auto ta = asc.Find("territoryAvailabilities", id);
    if (!ta) continue;
    auto code = linkedIDs(*ta, "territory");
    if (code.empty()) continue;
    every.insert(code[0]);
    // A flag that is missing reads as "" and so counts as off.
    if (attr(*ta, "available") == "true") onSale.insert(code[0]);
    // A pre-order flag counts only on a territory that is also on sale; one left on a territory
    // that is off does not make the app a pre-order.
    if (attr(*ta, "available") == "true" && attr(*ta, "preOrderEnabled") == "true") preOrder.insert(code[0]);
  }
  std::set<std::string> claimed;
  // When the app is stored as unavailable, claimed stays empty, and the check passes only if no
  // territory is on sale remotely, whatever the stored list still says.
  if (stored->Available) {
    // An empty list and the single entry "ALL" both mean every listed territory. With the seeded
    // data that would claim FRA, JPN and USA, and since FRA is off it would be reported as a
    // difference.
    bool all = stored->Territories.empty() || (stored->Territories.size() == 1 && stored->Territories[0] == "ALL");
    claimed = all ? every : std::set<std::string>(stored->Territories.begin(), stored->Territories.end());
  }
  if (claimed != onSale)
    out.push_back(fmt::format("availability: stored on sale in [{}], at App Store Connect in [{}]",
                              base::Join(std::vector<std::string>(claimed.begin(), claimed.end()), ","),
                              base::Join(std::vector<std::string>(onSale.begin(), onSale.end()), ",")));
  // The store has one pre-order flag for the app while App Store Connect has one per territory, so
  // a single territory on pre-order is enough to expect the stored flag to be set.
  bool remotePreOrder = !preOrder.empty();
  // The flag is compared only while the app is stored as available, since the remote side counts
  // pre-orders only on territories that are on sale.
  if (stored->Available && stored->PreOrder != remotePreOrder)
    out.push_back(fmt::format("availability: stored pre-order {}, at App Store Connect {}", stored->PreOrder, remotePreOrder));
}

// The comparison handed to the sweep for each commerce family. An empty result means that store
// and fake agree; since the four parts run regardless of each other's findings, a row is also
// checked for damage outside the area it writes to.
std::vector<std::string> compareCommerce(const store::State& st, const FakeASC& asc) {
  std::vector<std::string> out;
  comparePurchases(st, asc, out);
  compareGroups(st, asc, out);
  compareAppPrice(st, asc, out);
  compareAvailability(st, asc, out);
  return out;
}

// --- the starting point -----------------------------------------------------------

model::IAP purchase(std::string id, std::string app, std::string product, std::string name, std::string type) {
  model::IAP p;
  p.ID = std::move(id);
  p.AppID = std::move(app);
  p.ProductID = std::move(product);
  // name is copied here and moved on the next line; swapping the two would leave the reference
  // name reading a moved-from string.
  p.ReferenceName = name;
  p.DisplayName = std::move(name);
  p.Type = std::move(type);
  p.State = "READY_TO_SUBMIT";
  return p;
}

// App 100 with purchase 9001 (priced 0.99 in the USA, one localization),
// subscription 9002 in group grp1, its price (0.99) and its availability
// (USA and JPN of USA, JPN and FRA); app 200 with purchase 9201.
store::State commerceState() {
  // This state and seedCommerce() describe the same account from two sides. Ids, names, prices and
  // territories must be changed in both together, or compareCommerce() finds differences before a
  // row has done anything.
  store::State st = liveAppState();
  st.Apps.push_back(iosApp("200", "Other", "com.example.other"));
  model::IAP coins = purchase("9001", "100", "com.example.coins", "Coins", "CONSUMABLE");
  // Matches the seeded reviewNote, not a localization's description; the localized text is "Gold
  // coins" below.
  coins.Description = "Tap to buy";
  coins.PricePoint = "0.99";
  coins.Territory = "USA";
  coins.Localizations = {{"loc1", "en-US", "Coins", "Gold coins"}};
  // Purchase 9001 has to stay first: oldShot() reaches it as IAPs[0].
  st.IAPs = {coins, purchase("9002", "100", "com.example.monthly", "Monthly", "AUTO_RENEWABLE_SUBSCRIPTION"),
             purchase("9201", "200", "com.example.other.pass", "Pass", "CONSUMABLE")};
  st.SubscriptionGroups = {{"grp1", "100", "Premium", {}}};
  model::AppPrice price;
  price.AppID = "100";
  price.Currency = "USD";
  price.PricePoint = "0.99";
  price.BaseTerritory = "USA";
  price.CustomerPrice = 0.99;
  price.Proceeds = 0.7;
  st.AppPrices = {price};
  model::AppAvailability avail;
  avail.AppID = "100";
  avail.Available = true;
  avail.AvailableInNewTerritories = true;
  // FRA is left out on purpose of the list, matching its seeded entry with available set to false.
  // That gives the rows a territory they can turn on.
  avail.Territories = {"USA", "JPN"};
  st.Availabilities = {avail};
  return st;
}

// Builds a relationships object from name and link pairs. The entries of an initializer list are
// const, so the values are copied; a name given twice keeps the last link.
json::Object rels(std::initializer_list<std::pair<const char*, json::Value>> list) {
  json::Object o;
  for (const auto& [k, v] : list) o[k] = v;
  return o;
}

// Fills the fake with the remote half of the starting point. The resources refer to each other by
// id, and the helpers above follow exactly these relationship names, so a renamed link makes a
// resource invisible to them.
void seedCommerce(FakeASC& asc) {
  asc.Put("apps", "200", json::Object{{"bundleId", "com.example.other"}});
  for (auto [code, currency] : {std::pair{"USA", "USD"}, {"JPN", "JPY"}, {"FRA", "EUR"}})
    asc.Put("territories", code, json::Object{{"currency", currency}});
  asc.Put("inAppPurchases", "9001",
          json::Object{{"productId", "com.example.coins"}, {"name", "Coins"}, {"inAppPurchaseType", "CONSUMABLE"},
                       {"reviewNote", "Tap to buy"}, {"state", "READY_TO_SUBMIT"}},
          rels({{"app", FakeASC::To("apps", "100")}}));
  // No reviewNote is seeded, which reads as "" and so matches the empty Description that
  // purchase() leaves in the store.
  asc.Put("inAppPurchases", "9201",
          json::Object{{"productId", "com.example.other.pass"}, {"name", "Pass"}, {"inAppPurchaseType", "CONSUMABLE"},
                       {"state", "READY_TO_SUBMIT"}},
          rels({{"app", FakeASC::To("apps", "200")}}));
  asc.Put("subscriptionGroups", "grp1", json::Object{{"referenceName", "Premium"}}, rels({{"app", FakeASC::To("apps", "100")}}));
  // Linked to its group only, so a subscription counts as belonging to app 100 just as long as
  // grp1 exists and links to that app.
  asc.Put("subscriptions", "9002",
          json::Object{{"productId", "com.example.monthly"}, {"name", "Monthly"}, {"state", "READY_TO_SUBMIT"}},
          rels({{"group", FakeASC::To("subscriptionGroups", "grp1")}}));
  asc.Put("inAppPurchaseLocalizations", "loc1",
          json::Object{{"locale", "en-US"}, {"name", "Coins"}, {"description", "Gold coins"}},
          rels({{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "9001")}}));
  // Two points are seeded although only 0.99 is in use: a row that changes the price to 1.99 needs
  // a point with that price to choose.
  for (auto [id, price, proceeds] : {std::tuple{"ipp-099", "0.99", "0.70"}, {"ipp-199", "1.99", "1.39"}})
    asc.Put("inAppPurchasePricePoints", id, json::Object{{"customerPrice", price}, {"proceeds", proceeds}},
            rels({{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "9001")}, {"territory", FakeASC::To("territories", "USA")}}));
  asc.Put("inAppPurchasePrices", "ipr-1", json::Object{{"startDate", nullptr}},
          rels({{"inAppPurchasePricePoint", FakeASC::To("inAppPurchasePricePoints", "ipp-099")},
                {"inAppPurchaseV2", FakeASC::To("inAppPurchases", "9001")}}));
  // The schedule ties the price together: it names its purchase, its base territory and the manual
  // price ipr-1, which in turn names the point. schedulePoint() walks these links from here.
  asc.Put("inAppPurchasePriceSchedules", "ips-9001", {},
          rels({{"inAppPurchase", FakeASC::To("inAppPurchases", "9001")},
                {"baseTerritory", FakeASC::To("territories", "USA")},
                {"manualPrices", FakeASC::ToMany("inAppPurchasePrices", {"ipr-1"})}}));
  // The app has price points of its own, separate from the purchase's, again with 1.99 as the
  // price to change to.
  for (auto [id, price, proceeds] : {std::tuple{"app-099", "0.99", "0.70"}, {"app-199", "1.99", "1.39"}})
    asc.Put("appPricePoints", id, json::Object{{"customerPrice", price}, {"proceeds", proceeds}},
            rels({{"app", FakeASC::To("apps", "100")}, {"territory", FakeASC::To("territories", "USA")}}));
  asc.Put("appPrices", "ap-1", json::Object{{"startDate", nullptr}},
          rels({{"appPricePoint", FakeASC::To("appPricePoints", "app-099")}, {"territory", FakeASC::To("territories", "USA")}}));
  asc.Put("appPriceSchedules", "sched-100", {},
          rels({{"app", FakeASC::To("apps", "100")}, {"baseTerritory", FakeASC::To("territories", "USA")},
                {"manualPrices", FakeASC::ToMany("appPrices", {"ap-1"})}}));
  // Each entry's id is "ta-" plus the territory code. The edits below that change or remove
  // entries rely on those ids.
  for (auto [code, on] : {std::pair{"USA", true}, {"JPN", true}, {"FRA", false}})
    asc.Put("territoryAvailabilities", std::string("ta-") + code,
            json::Object{{"available", on}, {"preOrderEnabled", false}},
            rels({{"territory", FakeASC::To("territories", code)}}));
  // Only the entries listed here count as the app's territories, because the readers start from
  // this list and not from the entries themselves.
  asc.Put("appAvailabilities", "av-100", json::Object{{"availableInNewTerritories", true}},
          rels({{"app", FakeASC::To("apps", "100")},
                {"territoryAvailabilities", FakeASC::ToMany("territoryAvailabilities", {"ta-USA", "ta-JPN", "ta-FRA"})}}));
}

void prepareCommerce(FakeASC& asc) { asc.EnableAssetUploads("inAppPurchaseAppStoreReviewScreenshots", 1 << 20); }

// --- what a row's change leaves at App Store Connect --------------------------------

size_t purchasesOf(const FakeASC& asc, const std::string& productID) {
  // Rows compare this count with 1, which catches both a create that did not arrive and one that
  // was sent twice.
  auto all = childrenOf(asc, "inAppPurchases", "app", "100");
  return std::count_if(all.begin(), all.end(), [&](const FakeASC::Resource& r) { return attr(r, "productId") == productID; });
}

// Names are compared exactly, with case, and only within app 100.
size_t groupsNamed(const FakeASC& asc, const std::string& name) {
  auto all = childrenOf(asc, "subscriptionGroups", "app", "100");
  return std::count_if(all.begin(), all.end(), [&](const FakeASC::Resource& r) { return attr(r, "referenceName") == name; });
}

std::optional<FakeASC::Resource> localization(const FakeASC& asc, const std::string& iap, const std::string& locale,
                                              size_t* count = nullptr) {
  std::optional<FakeASC::Resource> out;
  size_t n = 0;
  // Returns the first match but counts them all, so a caller can demand exactly one. The locale is
  // compared without regard to case, as in comparePurchases().
  for (const auto& l : childrenOf(asc, "inAppPurchaseLocalizations", "inAppPurchaseV2", iap))
    if (base::EqualFold(attr(l, "locale"), locale)) {
      n++;
      if (!out) out = l;
    }
  if (count) *count = n;
  return out;
}

std::string iapPrice(const FakeASC& asc, const std::string& iap) {
  auto schedules = childrenOf(asc, "inAppPurchasePriceSchedules", "inAppPurchase", iap);
  // Anything but exactly one schedule gives "", so a price change that adds a schedule and leaves
  // the old one in place fails a row expecting "1.99".
  if (schedules.size() != 1) return "";
  return schedulePoint(asc, schedules[0], "inAppPurchasePrices", "inAppPurchasePricePoint", "inAppPurchasePricePoints").first;
}

std::string appPrice(const FakeASC& asc) {
  auto schedules = childrenOf(asc, "appPriceSchedules", "app", "100");
  // The same rule as for a purchase: with no schedule or two of them the price is not clear, and
  // "" cannot equal the price a row expects.
  if (schedules.size() != 1) return "";
  return schedulePoint(asc, schedules[0], "appPrices", "appPricePoint", "appPricePoints").first;
}

// Territory code → (available, pre-order) of the app's availability.
std::map<std::string, std::pair<bool, bool>> territories(const FakeASC& asc) {
  std::map<std::string, std::pair<bool, bool>> out;
  auto avails = childrenOf(asc, "appAvailabilities", "app", "100");
  // No availability, or more than one, gives an empty map. Looking up a code with [] then yields
  // {false, false}, so a check that wants a territory on fails, while one that wants it off needs
  // a test of its own.
  if (avails.size() != 1) return out;
  for (const auto& id : linkedIDs(avails[0], "territoryAvailabilities"))
    if (auto ta = asc.Find("territoryAvailabilities", id); ta && !linkedIDs(*ta, "territory").empty())
      out[linkedIDs(*ta, "territory")[0]] = {attr(*ta, "available") == "true", attr(*ta, "preOrderEnabled") == "true"};
  return out;
}

// The finished review screenshots of a purchase, and whether any other
// (a reservation awaiting its bytes) is there.
std::vector<std::string> finishedShots(const FakeASC& asc, const std::string& iap, bool* pending = nullptr) {
  std::vector<std::string> out;
  // Cleared before the loop, so the caller's earlier value cannot leak into the answer.
  if (pending) *pending = false;
  for (const auto& s : childrenOf(asc, "inAppPurchaseAppStoreReviewScreenshots", "inAppPurchaseV2", iap)) {
    if (deliveryState(s) == "COMPLETE") out.push_back(s.id);
    else if (pending) *pending = true;
  }
  return out;
}

// --- edits behind the engine's back -------------------------------------------------

// Purchase 9001 deleted on the website, with what hangs off it.
void remove9001(sweepWorld& w) {
  // Only the fake is changed; the store still lists 9001, which is the point of the rows that use
  // this. The price points stay, since they are choices on offer and not part of the purchase's
  // own price.
  for (auto [type, id] : {std::pair{"inAppPurchases", "9001"}, {"inAppPurchaseLocalizations", "loc1"},
                          {"inAppPurchasePriceSchedules", "ips-9001"}, {"inAppPurchasePrices", "ipr-1"}})
    w.asc.Remove(type, id);
}

// Group grp60 of app 100 with 60 subscriptions at App Store Connect, read
// into the store by a refresh through the engine (as the console's list
// does).
void sixtySubscriptions(sweepWorld& w) {
  // The group is placed on both sides by hand, while the subscriptions are put only at App Store
  // Connect and reach the store through the refresh below.
  w.asc.Put("subscriptionGroups", "grp60", json::Object{{"referenceName", "Crowd"}},
            rels({{"app", FakeASC::To("apps", "100")}}));
  for (int i = 1; i <= 60; i++)
    w.asc.Put("subscriptions", fmt::format("sub{}", i),
              json::Object{{"productId", fmt::format("com.example.crowd{}", i)}, {"name", fmt::format("Crowd {}", i)},
                           {"state", "READY_TO_SUBMIT"}},
              rels({{"group", FakeASC::To("subscriptionGroups", "grp60")}}));
  // Mutate's result is an error that tests true on failure, hence ASSERT_FALSE. An ASSERT leaves
  // only this helper, not the calling test.
  ASSERT_FALSE(w.ts->Mutate([](store::State& st) {
    st.SubscriptionGroups.push_back({"grp60", "100", "Crowd", {}});
    return base::Error();
  }));
  // Without this read the store would not know sub55, and the delete row would not be about a
  // purchase the console can show.
  auto rep = w.h.get("/api/account/apps/100/iaps?refresh=1");
  EXPECT_EQ(rep.status, 200) << rep.body;
}

// The app's price changed to 1.99 on the website.
void priceChangedOnline(sweepWorld& w) {
  // The old schedule goes before the new one is added. If both stayed, appPrice() would give ""
  // and compareAppPrice() would report two schedules.
  w.asc.Remove("appPriceSchedules", "sched-100");
  w.asc.Remove("appPrices", "ap-1");
  w.asc.Put("appPrices", "ap-web", json::Object{{"startDate", nullptr}},
            rels({{"appPricePoint", FakeASC::To("appPricePoints", "app-199")}, {"territory", FakeASC::To("territories", "USA")}}));
  // The store still holds 0.99 after this. The row passes only if the write leaves 1.99 in the
  // fake and also brings the stored price up to it, as compareAppPrice() compares the two.
  w.asc.Put("appPriceSchedules", "sched-web", {},
            rels({{"app", FakeASC::To("apps", "100")}, {"baseTerritory", FakeASC::To("territories", "USA")},
                  {"manualPrices", FakeASC::ToMany("appPrices", {"ap-web"})}}));
}

void franceOnOnline(sweepWorld& w) {
  // Find hands back a copy, so the changed flag reaches the fake only through the Put at the end.
  auto ta = w.asc.Find("territoryAvailabilities", "ta-FRA");
  ASSERT_TRUE(ta);
  ta->attributes["available"] = true;
  // The relationships go back along with the attributes: without its territory link the entry
  // would be skipped by territories() and compareAvailability().
  w.asc.Put(ta->type, ta->id, ta->attributes, ta->relationships);
}

void noAvailability(sweepWorld& w) {
  // The territory entries go too, so the row that follows has to produce both the availability and
  // its territories. The store keeps its old record.
  for (const char* id : {"ta-USA", "ta-JPN", "ta-FRA"}) w.asc.Remove("territoryAvailabilities", id);
  w.asc.Remove("appAvailabilities", "av-100");
}

// --- the review screenshot's form --------------------------------------------------

constexpr std::string_view kBoundary = "------------------------sweepReviewShot4e1f";

std::string shotForm(const std::string& fileName) {
  // Static, so the image is built once and the forms share the same bytes.
  static const std::string png = vellumar::testutil::PythonPNG(8, 8);
  // Multipart form: each delimiter is "--" plus the boundary, and the closing one has a further
  // "--" at its end. The boundary here must equal the one in the row's Content-Type, and the blank
  // line (two CRLFs) separates the part's headers from the image.
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

// A finished review screenshot of 9001 at App Store Connect, named in the store.
void oldShot(sweepWorld& w) {
  // COMPLETE makes this count as finished in finishedShots() and comparePurchases(); another state
  // would read as a leftover reservation.
  w.asc.Put("inAppPurchaseAppStoreReviewScreenshots", "old-shot",
            json::Object{{"fileName", "old.png"}, {"fileSize", 99}, {"sourceFileChecksum", "0123456789abcdef"},
                         {"assetDeliveryState", json::Object{{"state", "COMPLETE"}}}},
            rels({{"inAppPurchaseV2", FakeASC::To("inAppPurchases", "9001")}}));
  ASSERT_FALSE(w.ts->Mutate([](store::State& st) {
    // Relies on commerceState() listing 9001 first. The id inside the address must equal the one
    // put into the fake above, because shotIDOf() reads it back for the comparison.
    st.IAPs[0].ReviewScreenshot = "/api/account/screenshots/old-shot/file";
    return base::Error();
  }));
}

// --- the families -------------------------------------------------------------------

sweepFamily commerceFamily(std::string name, std::vector<sweepRoute> routes) {
  // Families differ only in name and routes. The starting state, seed, preparation and comparison
  // are handed over as functions, not as results, so the sweep can call them whenever it needs a
  // fresh start.
  sweepFamily f;
  f.name = std::move(name);
  f.state = commerceState;
  f.seed = seedCommerce;
  f.prepare = prepareCommerce;
  f.compare = compareCommerce;
  f.routes = std::move(routes);
  return f;
}

// A std::string and not a literal, so the rows can append to it with +.
const std::string kApp = "/api/account/apps/100";

// Each row gives a name, the request and a check of what the fake must hold afterwards; some add
// an edit made beforehand. The check looks at the row's own effect, while compareCommerce() covers
// the agreement of store and fake.
sweepFamily purchasesFamily() {
  return commerceFamily(
      "commerce-purchases",
      {
          {"purchase create", "POST", kApp + "/iaps",
           R"({"product_id":"com.example.gems","reference_name":"Gems","type":"NON_CONSUMABLE","description":"Shiny"})",
           [](const FakeASC& asc) { return purchasesOf(asc, "com.example.gems") == 1; }},
          // Made on the website under the product id asked for: adopted.
          {"purchase create of a product id made on the website", "POST", kApp + "/iaps",
           R"({"product_id":"com.example.web","reference_name":"Web"})",
           [](const FakeASC& asc) { return purchasesOf(asc, "com.example.web") == 1; },
           [](sweepWorld& w) {
             // Only the fake learns of web-1. Creating a second purchase would make the count 2,
             // so the row passes only if the existing one is used.
             w.asc.Put("inAppPurchases", "web-1",
                       json::Object{{"productId", "com.example.web"}, {"name", "Web"}, {"inAppPurchaseType", "CONSUMABLE"},
                                    {"state", "MISSING_METADATA"}},
                       rels({{"app", FakeASC::To("apps", "100")}}));
           }},
          // A colleague's NON_CONSUMABLE of the product id asked for as a
          // CONSUMABLE: refused, nothing sent.
          {"purchase create of a product id a colleague holds as another type", "POST", kApp + "/iaps",
           R"({"product_id":"com.example.web","reference_name":"Web","type":"CONSUMABLE"})",
           [](const FakeASC& asc) {
             auto p = asc.Find("inAppPurchases", "web-1");
             // Three things together show a refusal that changed nothing: still one purchase of
             // that product id, still with the colleague's type, and no create request counted by
             // the fake.
             return purchasesOf(asc, "com.example.web") == 1 && p && attr(*p, "inAppPurchaseType") == "NON_CONSUMABLE" &&
                    asc.Count("POST", "/v2/inAppPurchases") == 0;
           },
           [](sweepWorld& w) {
             // The same seed as in the row before except for the type, which is NON_CONSUMABLE
             // here against the CONSUMABLE in the request.
             w.asc.Put("inAppPurchases", "web-1",
                       json::Object{{"productId", "com.example.web"}, {"name", "Web"}, {"inAppPurchaseType", "NON_CONSUMABLE"},
                                    {"state", "MISSING_METADATA"}},
                       rels({{"app", FakeASC::To("apps", "100")}}));
           },
           0, 409},
          {"purchase update", "PATCH", kApp + "/iaps/9001", R"({"reference_name":"Coins 2","description":"Tap twice"})",
           [](const FakeASC& asc) {
             auto p = asc.Find("inAppPurchases", "9001");
             // The request's description is expected in reviewNote, the same pairing
             // comparePurchases() uses.
             return p && attr(*p, "name") == "Coins 2" && attr(*p, "reviewNote") == "Tap twice";
           }},
          {"subscription update", "PATCH", kApp + "/iaps/9002", R"({"reference_name":"Monthly 2"})",
           [](const FakeASC& asc) {
             // Subscriptions are reached under the same iaps path as purchases but are a different
             // resource type at App Store Connect, so the lookup is in subscriptions.
             auto s = asc.Find("subscriptions", "9002");
             return s && attr(*s, "name") == "Monthly 2";
           }},
          // A price named in the edit reaches App Store Connect.
          {"purchase update with a price", "PATCH", kApp + "/iaps/9001", R"({"price_point":"1.99"})",
           [](const FakeASC& asc) { return iapPrice(asc, "9001") == "1.99"; }},
          {"purchase update after a deletion on the website", "PATCH", kApp + "/iaps/9001",
           R"({"reference_name":"Late"})", [](const FakeASC& asc) { return !asc.Find("inAppPurchases", "9001"); },
           remove9001, 0, 404},
          {"purchase delete", "DELETE", kApp + "/iaps/9001", "",
           [](const FakeASC& asc) { return !asc.Find("inAppPurchases", "9001"); }, nullptr, 404},
          {"subscription delete", "DELETE", kApp + "/iaps/9002", "",
           [](const FakeASC& asc) { return !asc.Find("subscriptions", "9002"); }, nullptr, 404},
          // Another app's purchase under this app's path: nothing is sent.
          {"purchase delete of another app's id", "DELETE", kApp + "/iaps/9201", "",
           [](const FakeASC& asc) { return asc.Find("inAppPurchases", "9201").has_value(); }, nullptr, 0, 404},
          {"purchase delete after a deletion on the website", "DELETE", kApp + "/iaps/9001", "",
           [](const FakeASC& asc) { return !asc.Find("inAppPurchases", "9001"); }, remove9001, 404},
          // The 55th of 60 subscriptions in a group: App Store Connect
          // includes only 50 per group.
          {"subscription delete in a 60-subscription group", "DELETE", kApp + "/iaps/sub55", "",
           [](const FakeASC& asc) { return !asc.Find("subscriptions", "sub55"); }, sixtySubscriptions, 404},
          {"group create", "POST", kApp + "/subscription-groups", R"({"reference_name":"Family"})",
           [](const FakeASC& asc) { return groupsNamed(asc, "Family") == 1; }},
          {"group create of a name made on the website", "POST", kApp + "/subscription-groups",
           R"({"reference_name":"Web"})", [](const FakeASC& asc) { return groupsNamed(asc, "Web") == 1; },
           [](sweepWorld& w) {
             // The store is not told about grp-web. A second group named Web would give a count of
             // 2; a correct run leaves 1, and compareGroups() then needs grp-web in the store as
             // well.
             w.asc.Put("subscriptionGroups", "grp-web", json::Object{{"referenceName", "Web"}},
                       rels({{"app", FakeASC::To("apps", "100")}}));
           }},
      });
}

// Rows for what hangs off a purchase: localizations, price and review screenshot. All of them act
// on 9001, the purchase seeded with a localization and a price.
sweepFamily extrasFamily() {
  return commerceFamily(
      "commerce-extras",
      {
          {"localizations", "PUT", kApp + "/iaps/9001/localizations",
           R"({"localizations":[{"locale":"en-US","name":"Coins+","description":"More gold"},{"locale":"de-DE","name":"Münzen","description":"Gold"}]})",
           [](const FakeASC& asc) {
             size_t de = 0;
             auto en = localization(asc, "9001", "en-US");
             auto d = localization(asc, "9001", "de-DE", &de);
             // The id test demands that en-US was changed in place; deleting and recreating it
             // would give another id. de == 1 has to stand before *d, because d is empty when no
             // German entry was found.
             return en && en->id == "loc1" && attr(*en, "name") == "Coins+" && attr(*en, "description") == "More gold" &&
                    de == 1 && attr(*d, "name") == "Münzen";
           }},
          // A colleague's description of another locale stays, and the
          // store learns it.
          {"localization beside one edited on the website", "PUT", kApp + "/iaps/9001/localizations",
           R"({"locale":"fr-FR","name":"Pièces","description":"Or"})",
           [](const FakeASC& asc) {
             size_t fr = 0;
             auto en = localization(asc, "9001", "en-US");
             (void)localization(asc, "9001", "fr-FR", &fr);
             // The store starts with "Gold coins" for en-US. A write that sent the stored copy
             // along with the French one would overwrite "Edited online" and fail here.
             return fr == 1 && en && attr(*en, "description") == "Edited online";
           },
           [](sweepWorld& w) {
             // The text is changed on a copy and put back with the same id and links, so loc1
             // stays attached to 9001.
             auto l = w.asc.Find("inAppPurchaseLocalizations", "loc1");
             ASSERT_TRUE(l);
             l->attributes["description"] = "Edited online";
             w.asc.Put(l->type, l->id, l->attributes, l->relationships);
           }},
          {"purchase price", "PUT", kApp + "/iaps/9001/price", R"({"price_point":"1.99","territory":"USA"})",
           [](const FakeASC& asc) { return iapPrice(asc, "9001") == "1.99"; }},
          {"review screenshot", "POST", kApp + "/iaps/9001/screenshot", shotForm("review.png"),
           [](const FakeASC& asc) {
             bool pending = false;
             // One finished screenshot is not enough: a second reservation without its bytes would
             // also be a leftover, so pending must be false too.
             return finishedShots(asc, "9001", &pending).size() == 1 && !pending;
           },
           nullptr, 0, 0, "multipart/form-data; boundary=" + std::string(kBoundary)},
          // App Store Connect keeps one review screenshot a purchase: a new
          // one takes the old one's place.
          {"review screenshot in place of another", "POST", kApp + "/iaps/9001/screenshot", shotForm("review.png"),
           [](const FakeASC& asc) {
             bool pending = false;
             auto done = finishedShots(asc, "9001", &pending);
             // The size is tested before done[0] is read. One entry with an id other than old-shot
             // means that the old screenshot is gone and the new one finished.
             return done.size() == 1 && done[0] != "old-shot" && !pending;
           },
           oldShot, 0, 0, "multipart/form-data; boundary=" + std::string(kBoundary)},
      });
}

// The two rows check opposite things with the same expected value: the first that a named price is
// sent, the second that an unnamed one is not. In the second, sending the stored 0.99 would undo
// the website's 1.99.
sweepFamily priceFamily() {
  return commerceFamily(
      "commerce-price",
      {
          {"app price", "PUT", kApp + "/price", R"({"price_point":"1.99"})",
           [](const FakeASC& asc) { return appPrice(asc) == "1.99"; }},
          // Changed on the website, then only the currency here: the
          // website's price stays.
          {"app currency after a price change on the website", "PUT", kApp + "/price", R"({"currency":"USD"})",
           [](const FakeASC& asc) { return appPrice(asc) == "1.99"; }, priceChangedOnline},
      });
}

sweepFamily availabilityFamily() {
  return commerceFamily(
      "commerce-availability",
      {
          {"availability adds a territory", "PUT", kApp + "/availability", R"({"territories":["USA","JPN","FRA"]})",
           [](const FakeASC& asc) {
             // territories() returns by value into a non-const map because [] inserts missing
             // codes; a territory that is not listed then reads as not on sale.
             auto t = territories(asc);
             return t["USA"].first && t["JPN"].first && t["FRA"].first;
           }},
          {"availability off", "PUT", kApp + "/availability", R"({"available":false})",
           [](const FakeASC& asc) {
             auto t = territories(asc);
             // none_of is true for an empty map, so the emptiness test keeps a deleted or doubled
             // availability from passing as "switched off".
             return !t.empty() && std::none_of(t.begin(), t.end(), [](const auto& kv) { return kv.second.first; });
           }},
          // France put on sale on the website; a pre-order change naming no
          // territories keeps it there.
          {"availability pre-order beside a territory turned on remotely", "PUT", kApp + "/availability",
           R"({"pre_order":true,"release_date":"2027-03-01"})",
           [](const FakeASC& asc) {
             auto t = territories(asc);
             // The store lists only USA and JPN when the request arrives. FRA must still be on
             // sale and on pre-order with the others, so a write built from the stored list alone
             // would fail.
             return t["FRA"].first && t["USA"].second && t["JPN"].second && t["FRA"].second;
           },
           franceOnOnline},
          {"availability created", "PUT", kApp + "/availability", R"({"territories":["USA","JPN"],"available":true})",
           [](const FakeASC& asc) {
             auto t = territories(asc);
             // FRA must be off, and an entry that is missing counts as off as well. USA and JPN
             // must be on, which also proves that exactly one availability exists.
             return t["USA"].first && t["JPN"].first && !t["FRA"].first;
           },
           noAvailability},
      });
}

// One test for each family, so a new family needs its own line here or its rows do not run.
TEST(WriteSweep, CommercePurchases) { expectAllHeld(runSweep(purchasesFamily())); }
TEST(WriteSweep, CommerceExtras) { expectAllHeld(runSweep(extrasFamily())); }
TEST(WriteSweep, CommercePrice) { expectAllHeld(runSweep(priceFamily())); }
TEST(WriteSweep, CommerceAvailability) { expectAllHeld(runSweep(availabilityFamily())); }

}  // namespace
}  // namespace vellumar::engine
