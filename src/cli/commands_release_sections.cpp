// The release steps of the project's store sections: App Review
// information, TestFlight, Game Center, in-app purchases, pricing, privacy
// and custom product pages. They only add and update: what the section
// names and the engine lacks is created, what it sets is changed, and a
// second run over the same project matches what the first one made.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/release.h"
#include "cli/release_plan.h"
#include "cli/store_util.h"

namespace vellumar::cli {

// placePageAssets needs this declaration; it passes an empty versionID and no assetIDs, since a
// page placement names its target by customPageID and its content by file path. The parameter list
// has to stay identical to the definition's: a differing one declares another overload, and that
// shows up only at link time.
base::Result<std::string> runAssetPlace(const Client& c, const std::string& appID, const std::string& versionID,
                                        const std::string& customPageID, const std::string& locale,
                                        const std::string& group, const std::string& slotType,
                                        const StringList& assetIDs, const StringList& files, bool replace);

namespace {

namespace fs = std::filesystem;


// The reply's data, read leniently: what does not decode is null.
json::Value dataOf(const std::string& raw) {
  // Callers that must tell a failed request from an empty reply check the Result of call or Do
  // before they come here; after this point a broken reply and one without data look the same.
  auto v = dataValue(raw);
  return v.ok() ? *v : json::Value();
}
json::Array arrayOf(const json::Value& v) {
  // A value of another kind, such as an object or a string, reads as an empty list. The array is
  // copied, so callers may edit it and keep it after the reply is gone.
  const json::Array* a = v.asArray();
  return a ? *a : json::Array{};
}
// An absent key and a key that holds no array both give an empty list, so a loop over the result
// needs no check of its own.
json::Array memberList(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? arrayOf(*m) : json::Array{};
}
// Keeps order and duplicates. An empty list gives [] and not null; runReleasePrivacy picks null
// itself where an entry has no purposes.
json::Value strings(const StringList& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}
// Ties configured names, product IDs, references and locales to the engine's objects. With a plain
// == a second run would create com.shop.coins beside COM.SHOP.COINS.
bool equalFold(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

}  // namespace

// --- review information and TestFlight ------------------------------------

base::Result<std::string> runReleaseReviewInfo(const Client& c, const std::string& versionID,
                                               const ProjectConfig& cfg) {
  // Two independent parts: the contact and demo fields go in one POST, then the attachments go up
  // one by one. A project with attachments alone sends no POST to review-detail.
  const auto& ri = cfg.ReviewInfo;
  const std::string route = "/api/account/versions/" + seg(versionID);
  // The review section's notes win over the release notes unless they are blank: "   " here and
  // "Tap Start" in the release section sends "Tap Start".
  std::string notes = base::FirstNonEmpty({ri.Notes, cfg.Release.Notes});
  json::Object body;
  // A field missing from the project stays out of the request instead of going as an empty string.
  // The test is on length, not content, so a phone number of two spaces is sent as two spaces.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) body[key] = v;
  };
  put("contact_first_name", ri.ContactFirstName);
  put("contact_last_name", ri.ContactLastName);
  put("contact_phone", ri.ContactPhone);
  put("contact_email", ri.ContactEmail);
  put("demo_account_name", ri.DemoUser);
  put("demo_account_password", ri.DemoPass);
  // The test is whether the option is set, not what it holds: an explicit false is sent, and is
  // enough by itself to make the body non-empty.
  if (ri.DemoRequired) body["demo_account_required"] = *ri.DemoRequired;
  put("notes", notes);
  if (!body.empty()) TRY(call(c, "POST", route + "/review-detail", json::Value(std::move(body))));
  int uploaded = 0;
  if (!ri.Attachments.empty()) {
    std::vector<std::string> present;
    // The error of this read is dropped on purpose of the loop below: present then stays empty and
    // the step uploads each file, at the price of a possible second copy.
    if (auto raw = c.Do("GET", route + "/review-detail"); raw.ok()) {
      for (const auto& a : memberList(dataOf(*raw), "attachments")) {
        if (std::string n = textOf(a, "file_name"); !n.empty()) present.push_back(n);
      }
    }
    for (const auto& path : ri.Attachments) {
      // Only the last path component is compared, so docs/../flow.pdf matches an attachment listed
      // as flow.pdf. Letter case counts here, unlike in the matches made through equalFold.
      std::string name = fs::path(path).filename().string();
      if (std::find(present.begin(), present.end(), name) != present.end()) continue;
      // One file per request. A failure ends the step at once; files sent before it stay with the
      // version, and a later run skips those the version then lists.
      auto r = c.doMultipartFiles(route + "/review-attachments", "file", {path});
      if (!r.ok()) return r.error();
      ++uploaded;
    }
  }
  return fmt::format("review-info updated (attachments={})", uploaded);
}

base::Result<std::string> runReleaseTestFlight(const Client& c, const std::string& appID, const ProjectConfig& cfg,
                                               const releaseState& state) {
  // The order is fixed: settle the build, send the notes, read the groups, resolve the configured
  // group names, distribute, submit. Each later part needs the build reference, so without one the
  // step ends as skipped.
  const auto& tf = cfg.TestFlight;
  const std::string app = appRoute(appID);
  // The app's build list is asked only when neither the run's state nor the project yields a
  // reference. Its first entry is taken, so the choice rests on the engine's order, and a failed
  // read leads to the skip below rather than to an error.
  std::string build = releaseBuildRef(state, cfg).first;
  if (build.empty()) {
    if (auto raw = c.Do("GET", app + "/builds"); raw.ok()) {
      auto list = arrayOf(dataOf(*raw));
      if (!list.empty()) build = textOf(list.front(), "id");
    }
  }
  if (build.empty()) return std::string("skipped (no build_id)");
  // actions holds what this run sent, inPlace what it found done already. Both go into the
  // returned text, and either one keeps the step from reporting that it was skipped.
  std::vector<std::string> actions;
  std::vector<std::string> inPlace;
  if (!tf.WhatsNew.empty()) {
    // This locale selects both the existing note to compare with and the one to write.
    std::string locale = base::FirstNonEmpty({tf.Locale, cfg.PrimaryLocale, "en-US"});
    // Notes the build has already in these words are not sent again; notes
    // that cannot be read are sent.
    bool same = false;
    if (auto have = c.Do("GET", app + "/builds/" + seg(build) + "/beta-notes"); have.ok()) {
      json::Value data = dataOf(*have);
      // Both sides are trimmed for the comparison only, so "Try it " against "Try it" sends
      // nothing, while notes that do differ go out as configured.
      if (const json::Value* notes = data.find("notes"))
        same = base::TrimSpaceCopy(textOf(*notes, locale)) == base::TrimSpaceCopy(tf.WhatsNew);
    }
    if (same) {
      inPlace.push_back("beta-notes");
    } else {
      TRY(call(c, "PUT", app + "/builds/" + seg(build) + "/beta-notes",
               json::Value(json::Object{{"locale", locale}, {"whats_new", tf.WhatsNew}})));
      actions.push_back("beta-notes");
    }
  }
  // Read afresh: a build App Store Connect has in a group already (a
  // finished release run again on a new runner) is not added again.
  auto raw = call(c, "GET", app + "/beta-groups?refresh=1");
  if (!raw.ok()) return raw.error();
  json::Array groups = arrayOf(dataOf(*raw));
  // Whether the group lists this build already. A group without a distributed_build_ids list
  // counts as not holding it, so in doubt the build is distributed. An entry that is no string
  // reads as "", which cannot match because build is non-empty by now.
  auto holds = [&](const std::string& id) {
    for (const auto& g : groups) {
      if (textOf(g, "id") != id) continue;
      const json::Value* builds = g.find("distributed_build_ids");
      if (!builds || !builds->isArray()) return false;
      for (const auto& b : *builds->asArray())
        if (b.stringOr("") == build) return true;
    }
    return false;
  };
  std::vector<std::string> ids;
  if (!tf.Groups.empty()) {
    for (const auto& g : tf.Groups) {
      // Names are all resolved before the first distribute call. With groups [QA, Nobody] the step
      // fails on Nobody and QA has not received the build, though the notes have been sent by
      // then.
      std::string id = findBetaGroupID(groups, g);
      if (id.empty()) return ExitErrorf(3, "未找到 TestFlight 分组 " + base::Quote(g));
      ids.push_back(id);
    }
  } else if (!groups.empty() && !textOf(groups.front(), "id").empty()) {
    // Without configured groups the engine's first group is the target, provided it has an ID.
    ids.push_back(textOf(groups.front(), "id"));
  }
  bool submit = tf.SubmitBeta.value_or(false);
  // A beta submission alone is reason enough to go on: it needs the build but no group.
  if (ids.empty() && actions.empty() && inPlace.empty() && !submit) return std::string("skipped (no beta group)");
  for (const auto& id : ids) {
    if (holds(id)) {
      inPlace.push_back("group:" + id);
      continue;
    }
    TRY(call(c, "POST", app + "/beta-groups/" + seg(id) + "/distribute",
             json::Value(json::Object{{"build_id", build}})));
    actions.push_back("group:" + id);
  }
  // Submission comes last, after notes and groups. It is not compared with what the engine holds,
  // so with submit_beta set each run that gets here sends it and the text never says "already in
  // place" alone.
  if (submit) {
    TRY(call(c, "POST", app + "/builds/" + seg(build) + "/beta-submit", json::Value(json::Object{})));
    actions.push_back("beta-submit");
  }
  if (actions.empty()) return "testflight already in place (" + base::Join(inPlace, ", ") + ")";
  std::string detail = "testflight " + base::Join(actions, ", ");
  if (!inPlace.empty()) detail += "; already in place: " + base::Join(inPlace, ", ");
  return detail;
}

// --- Game Center, purchases, pricing, privacy ------------------------------

// The item's reference, else its name in lower case with "_" for spaces.
std::string gameCenterItemRef(const GameCenterItemConfig& item) {
  // A given reference is returned as written. Otherwise "Top Score" becomes top_score; only the
  // space character is replaced, so a tab inside the name stays. The merge and the localization
  // step both derive the reference here, and have to agree for the second to find what the first
  // sent.
  if (!base::IsBlank(item.Reference)) return item.Reference;
  std::string r = base::ToLower(base::TrimSpace(item.Name));
  std::replace(r.begin(), r.end(), ' ', '_');
  return r;
}

namespace {

// Whether obj is the engine's object for the configured item.
bool gameCenterMatch(const json::Value& obj, const GameCenterItemConfig& item, const std::string& ref,
                     bool nameNeeded) {
  // The reference decides first: top_score finds TOP_SCORE even when the engine's name for it is
  // "old". The name is the fallback. With nameNeeded set, an item without a name is matched by
  // reference alone.
  const json::Value* r = obj.find("reference");
  if (r && r->isString() && equalFold(*r->asString(), ref)) return true;
  if (nameNeeded && item.Name.empty()) return false;
  return equalFold(textOf(obj, "name"), item.Name);
}

// Edits a copy of the engine's list, so that objects the project does not name, and members this
// code does not know, go back in the PUT as they came. Building the list from the project alone
// would drop them.
json::Array mergeGameCenterItems(json::Array list, const std::vector<GameCenterItemConfig>& items, bool achievements) {
  for (const auto& item : items) {
    std::string ref = gameCenterItemRef(item);
    json::Object* found = nullptr;
    for (auto& obj : list) {
      // The first match wins. Items appended earlier in this loop are searched too, so two entries
      // with one reference end up as one object. The pointer is used before the list can grow
      // again, which would invalidate it.
      if (obj.isObject() && gameCenterMatch(obj, item, ref, true)) {
        found = obj.asObject();
        break;
      }
    }
    if (found) {
      // The engine's reference is left alone, so a match on TOP_SCORE is not rewritten to
      // top_score.
      if (!item.Name.empty()) (*found)["name"] = item.Name;
      if (achievements) {
        // Points below 1 count as not set: an achievement that has 25 keeps 25.
        if (item.Points >= 1) (*found)["points"] = item.Points;
      } else if (!item.SortOrder.empty()) {
        (*found)["sort_order"] = item.SortOrder;
      }
      continue;
    }
    // A new object carries no ID. The engine's reply to the PUT supplies it, and the localizations
    // are then written by that ID.
    json::Object fresh{{"name", base::FirstNonEmpty({item.Name, ref})}, {"reference", ref}};
    // Here unset points need a value, so points: -3 on a new achievement is created as 10.
    if (achievements) fresh["points"] = item.Points >= 1 ? item.Points : int64_t{10};
    else fresh["sort_order"] = base::FirstNonEmpty({item.SortOrder, "LARGER_IS_BETTER"});
    list.emplace_back(std::move(fresh));
  }
  return list;
}

// Looks up IDs in the reply to the PUT rather than in the earlier read, because an object created
// by that PUT has its ID only there. Sends one request per item and locale; the first failure
// returns and leaves the rest unsent.
base::Error putGameCenterLocalizations(const Client& c, const std::string& app, const json::Array& reply,
                                       const std::vector<GameCenterItemConfig>& items, bool achievements) {
  for (const auto& item : items) {
    if (item.Localizations.empty()) continue;
    std::string ref = gameCenterItemRef(item);
    std::string id;
    for (const auto& obj : reply) {
      if (!gameCenterMatch(obj, item, ref, false)) continue;
      id = textOf(obj, "id");
      break;
    }
    // Without an ID there is no route to write to, so the item's localizations are passed over
    // without an error.
    if (id.empty()) continue;
    std::string route = app + (achievements ? "/game-center/achievements/" : "/game-center/leaderboards/") + seg(id) +
                        "/localizations";
    for (const auto& l : item.Localizations) {
      // The name is sent even when empty, the other texts only when set. Descriptions belong to
      // achievements, the formatter members to leaderboards.
      json::Object body{{"locale", l.Locale}, {"name", l.Name}};
      if (achievements) {
        if (!l.BeforeEarnedDescription.empty()) body["before_earned_description"] = l.BeforeEarnedDescription;
        if (!l.AfterEarnedDescription.empty()) body["after_earned_description"] = l.AfterEarnedDescription;
      } else {
        if (!l.FormatterOverride.empty()) body["formatter_override"] = l.FormatterOverride;
        if (!l.FormatterSuffix.empty()) body["formatter_suffix"] = l.FormatterSuffix;
      }
      auto r = call(c, "PUT", route, json::Value(std::move(body)));
      if (!r.ok()) return r.error();
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> runReleaseGameCenter(const Client& c, const std::string& appID, const ProjectConfig& cfg) {
  // A failed read ends the step before anything is written. Going on would merge into empty lists,
  // and the PUT would then carry the project's items alone.
  const auto& gc = cfg.GameCenter;
  const std::string app = appRoute(appID);
  auto raw = call(c, "GET", app + "/game-center");
  if (!raw.ok()) return raw.error();
  json::Value current = dataOf(*raw);
  // enabled goes with each request and defaults to true, so a section that only lists leaderboards
  // also turns Game Center on. Lists the project leaves empty stay out of the body.
  json::Object body{{"enabled", gc.Enabled.value_or(true)}};
  if (gc.Challenges) body["challenges"] = *gc.Challenges;
  if (!gc.Leaderboards.empty()) {
    body["leaderboards"] = mergeGameCenterItems(memberList(current, "leaderboards"), gc.Leaderboards, false);
  }
  if (!gc.Achievements.empty()) {
    body["achievements"] = mergeGameCenterItems(memberList(current, "achievements"), gc.Achievements, true);
  }
  auto put = call(c, "PUT", app + "/game-center", json::Value(std::move(body)));
  if (!put.ok()) return put.error();
  json::Value reply = dataOf(*put);
  if (auto err = putGameCenterLocalizations(c, app, memberList(reply, "leaderboards"), gc.Leaderboards, false)) return err;
  if (auto err = putGameCenterLocalizations(c, app, memberList(reply, "achievements"), gc.Achievements, true)) return err;
  // The numbers are those of the configured entries, whether or not an entry changed anything or
  // got an ID back.
  return fmt::format("gamecenter synced (leaderboards={}, achievements={})", gc.Leaderboards.size(),
                     gc.Achievements.size());
}

// Used when a purchase is created. An existing purchase without a configured price is not given
// this one; syncIAPProduct leaves its price alone.
std::string iapDefaultPrice(const IAPProductConfig& p) { return base::FirstNonEmpty({p.Price, kIAPDefaultPrice}); }
// Used at creation and again for later price writes, so both name the same territory.
std::string iapDefaultTerritory(const IAPProductConfig& p) {
  return base::FirstNonEmpty({p.Territory, kIAPDefaultTerritory});
}

namespace {

// Adds missing groups only; nothing is renamed or removed. Against an engine that holds Premium,
// the names [premium, Family] send one POST, for Family. Without names not even the list is read.
base::Error syncSubscriptionGroups(const Client& c, const std::string& app, const StringList& names) {
  if (names.empty()) return {};
  auto raw = call(c, "GET", app + "/subscription-groups");
  if (!raw.ok()) return raw.error();
  json::Array groups = arrayOf(dataOf(*raw));
  for (const auto& name : names) {
    bool have = false;
    for (const auto& g : groups) have = have || equalFold(textOf(g, "reference_name"), name);
    if (have) continue;
    auto r = call(c, "POST", app + "/subscription-groups", json::Value(json::Object{{"reference_name", name}}));
    if (!r.ok()) return r.error();
  }
  return {};
}

// Price, localizations and review screenshot of one purchase that has an ID.
base::Error syncIAPProduct(const Client& c, const std::string& app, const std::string& id,
                           const IAPProductConfig& p, bool hasScreenshot) {
  // Runs for new and existing purchases alike. The ID is part of each route here, so the caller
  // must have checked that it is not empty.
  const std::string route = app + "/iaps/" + seg(id);
  // Only a configured price is written. For a new purchase this repeats the price of the creation
  // request; for an existing one it is what applies a change. The one territory serves as base
  // territory too.
  if (!p.Price.empty()) {
    std::string territory = iapDefaultTerritory(p);
    auto r = call(c, "PUT", route + "/price",
                  json::Value(json::Object{
                      {"price_point", p.Price}, {"territory", territory}, {"base_territory", territory}}));
    if (!r.ok()) return r.error();
  }
  if (!p.Localizations.empty()) {
    // All localizations travel in one PUT. A missing description goes as an empty string.
    json::Array locs;
    for (const auto& l : p.Localizations) {
      locs.emplace_back(json::Object{{"locale", l.Locale}, {"name", l.Name}, {"description", l.Description}});
    }
    auto r = call(c, "PUT", route + "/localizations", json::Value(json::Object{{"localizations", std::move(locs)}}));
    if (!r.ok()) return r.error();
  }
  // A screenshot already there is not replaced, even if the configured file has changed.
  if (!p.Screenshot.empty() && !hasScreenshot) {
    auto r = c.doMultipartFiles(route + "/screenshot", "file", {p.Screenshot});
    if (!r.ok()) return r.error();
  }
  return {};
}

// Takes several shapes of the member: absent, null, "" and {} mean there is none, a non-empty
// string or object means there is one, a boolean is taken at its word, and other kinds count as
// present.
bool hasReviewScreenshot(const json::Value& iap) {
  const json::Value* s = iap.find("review_screenshot");
  if (!s || s->isNull()) return false;
  if (s->isString()) return !s->asString()->empty();
  if (s->isObject()) return !s->asObject()->empty();
  return s->boolOr(true);
}

}  // namespace

// Groups come first, then the products in project order. The list of purchases is read once before
// the loop, and a product is matched on its product ID.
base::Result<std::string> runReleaseIAP(const Client& c, const std::string& appID, const ProjectConfig& cfg) {
  const std::string app = appRoute(appID);
  if (auto err = syncSubscriptionGroups(c, app, cfg.IAP.SubscriptionGroups)) return err;
  auto raw = call(c, "GET", app + "/iaps");
  if (!raw.ok()) return raw.error();
  json::Array current = arrayOf(dataOf(*raw));
  int created = 0, reused = 0;
  for (const auto& p : cfg.IAP.Products) {
    std::string id;
    bool shot = false;
    for (const auto& i : current) {
      if (!equalFold(textOf(i, "product_id"), p.ProductID)) continue;
      id = textOf(i, "id");
      shot = hasReviewScreenshot(i);
      break;
    }
    if (!id.empty()) {
      ++reused;
    } else {
      // The names fall back on each other: a product with nothing but the ID com.shop.free is
      // created with that ID as reference and display name, an empty description and type
      // CONSUMABLE.
      std::string ref = base::FirstNonEmpty({p.ReferenceName, p.DisplayName, p.ProductID});
      json::Object body{{"product_id", p.ProductID},
                        {"reference_name", ref},
                        {"display_name", base::FirstNonEmpty({p.DisplayName, ref})},
                        {"description", p.Description},
                        {"type", base::FirstNonEmpty({p.Type, "CONSUMABLE"})},
                        {"price_point", iapDefaultPrice(p)},
                        {"territory", iapDefaultTerritory(p)}};
      auto made = call(c, "POST", app + "/iaps", json::Value(std::move(body)));
      if (!made.ok()) return made.error();
      id = textOf(dataOf(*made), "id");
      ++created;
      shot = false;
    }
    // A created purchase whose reply has no ID is still counted, but its price, localizations and
    // screenshot have no route to go to.
    if (id.empty()) continue;
    if (auto err = syncIAPProduct(c, app, id, p, shot)) return err;
  }
  return fmt::format("iap synced (created={}, reused={})", created, reused);
}

base::Result<std::string> runReleasePricing(const Client& c, const std::string& appID, const ProjectConfig& cfg) {
  const auto& p = cfg.Pricing;
  const std::string app = appRoute(appID);
  // The more specific keys win: with price "1" and price_point "2" the body carries "2". Price and
  // availability are separate requests, each sent only when one of its own fields is set.
  std::string point = base::FirstNonEmpty({p.PricePoint, p.Price});
  // The local variable shares its name with the namespace. The calls to base::FirstNonEmpty still
  // compile, because a name before :: is looked up among namespaces and types only.
  std::string base = base::FirstNonEmpty({p.BaseTerritory, p.Territory});
  if (!point.empty() || !p.Currency.empty() || !base.empty()) {
    json::Object body;
    if (!point.empty()) body["price_point"] = point;
    if (!p.Currency.empty()) body["currency"] = p.Currency;
    if (!base.empty()) body["base_territory"] = base;
    TRY(call(c, "PUT", app + "/price", json::Value(std::move(body))));
  }
  // The flags are tested for being set, not for being true, so available: false alone sends the
  // request.
  if (p.Available || p.AvailableInNewTerritories || p.PreOrder || !p.Territories.empty() || !p.ReleaseDate.empty()) {
    json::Object body;
    if (p.Available) body["available"] = *p.Available;
    if (p.AvailableInNewTerritories) body["available_in_new_territories"] = *p.AvailableInNewTerritories;
    if (p.PreOrder) body["pre_order"] = *p.PreOrder;
    if (!p.Territories.empty()) body["territories"] = strings(p.Territories);
    if (!p.ReleaseDate.empty()) body["release_date"] = p.ReleaseDate;
    TRY(call(c, "PUT", app + "/availability", json::Value(std::move(body))));
  }
  return std::string("pricing updated");
}

base::Result<std::string> runReleasePrivacy(const Client& c, const std::string& appID, const ProjectConfig& cfg) {
  const auto& p = cfg.Privacy;
  const std::string app = appRoute(appID);
  // Data usages are written before the publish step below, so what gets published includes them.
  if (p.Collected || p.Tracking || !p.Items.empty()) {
    json::Object body;
    if (p.Collected) body["collected"] = *p.Collected;
    if (p.Tracking) body["tracking"] = *p.Tracking;
    if (!p.Items.empty()) {
      json::Array items;
      for (const auto& i : p.Items) {
        // An entry without purposes sends null, not an empty list.
        items.emplace_back(json::Object{{"category", i.Category},
                                        {"purposes", i.Purposes.empty() ? json::Value() : strings(i.Purposes)},
                                        {"linked_to_user", i.LinkedToUser},
                                        {"used_for_tracking", i.UsedForTracking}});
      }
      body["items"] = std::move(items);
    }
    TRY(call(c, "PUT", app + "/data-usages", json::Value(std::move(body))));
  }
  // Three states: true publishes, false unpublishes, and unset sends neither.
  if (p.Publish) {
    TRY(call(c, "POST", app + (*p.Publish ? "/privacy/publish" : "/privacy/unpublish"), json::Value(json::Object{})));
  }
  return std::string("privacy updated");
}

// --- custom product pages ---------------------------------------------------

namespace {

// Where one row of a page's assets goes, and whether it takes the place of what is there. The
// pointers refer to string literals, so nothing has to be freed.
struct PagePlacement {
  const char* group;
  const char* slot;
  bool replace;
};
// The one placement that replaces: a page has a single header, while the other rows are lists of
// files that are added.
constexpr PagePlacement kHeader{"HEADER_ARTWORK", "header", true};
constexpr PagePlacement kSearch{"SEARCH_RESULT_ARTWORK", "search", false};
// Screenshots and previews share a group and are told apart by the slot alone.
constexpr PagePlacement kShots{"IPHONE_DUO_PROFILE", "screenshot", false};
constexpr PagePlacement kPreviews{"IPHONE_DUO_PROFILE", "preview", false};

// Places the four rows of one page or localization; adds what it placed.
base::Error placePageAssets(const Client& c, const std::string& appID, const std::string& pageID,
                            const std::string& locale, const std::string& header, const StringList& search,
                            const StringList& shots, const StringList& previews, int& placed) {
  struct Row {
    const PagePlacement& p;
    StringList files;
  };
  // The single header path becomes a list of one or none, so that the four rows can share one
  // loop.
  Row rows[] = {{kHeader, header.empty() ? StringList{} : StringList{header}},
                {kSearch, search},
                {kShots, shots},
                {kPreviews, previews}};
  for (const auto& row : rows) {
    // An empty row sends nothing, so taking files out of the project does not clear them from the
    // page.
    if (row.files.empty()) continue;
    auto r = runAssetPlace(c, appID, "", pageID, locale, row.p.group, row.p.slot, {}, row.files, row.p.replace);
    if (!r.ok()) return r.error();
    // Counts files, not requests, and only after the row succeeded.
    placed += static_cast<int>(row.files.size());
  }
  return {};
}

base::Error syncPageLocalizations(const Client& c, const std::string& pageRoute, const CustomPageConfig& page) {
  auto raw = call(c, "GET", pageRoute + "/localizations");
  if (!raw.ok()) return raw.error();
  json::Array existing = arrayOf(dataOf(*raw));
  for (const auto& l : page.Localizations) {
    std::string id;
    for (const auto& e : existing) {
      if (!equalFold(textOf(e, "locale"), l.Locale)) continue;
      id = textOf(e, "id");
      break;
    }
    // A locale the page has is patched by its ID, another one is created; EN-us and en-US are the
    // same locale here. Both requests carry promotional_text even when it is empty.
    base::Result<std::string> r =
        !id.empty() ? call(c, "PATCH", pageRoute + "/localizations/" + seg(id),
                           json::Value(json::Object{{"promotional_text", l.PromotionalText}}))
                    : call(c, "POST", pageRoute + "/localizations",
                           json::Value(json::Object{{"locale", l.Locale}, {"promotional_text", l.PromotionalText}}));
    if (!r.ok()) return r.error();
  }
  return {};
}

// The version a page is cloned from: a listed version by ID or version
// string, else the release's own version for "current" or its string.
std::string sourceVersion(const Client& c, const std::string& app, json::Array& versions, const std::string& from,
                          const std::string& releaseVersionID, const ProjectConfig& cfg) {
  // versions is the caller's cache: the first page with a source version fills it and later pages
  // reuse it. A failed read is tolerated and leaves the list empty.
  if (versions.empty()) {
    if (auto raw = c.Do("GET", app + "/versions"); raw.ok()) versions = arrayOf(dataOf(*raw));
  }
  for (const auto& v : versions) {
    if (textOf(v, "id") == from || textOf(v, "version_string") == from) return textOf(v, "id");
  }
  if ((from == "current" || from == cfg.Version) && !releaseVersionID.empty()) return releaseVersionID;
  // Nothing matched, so the text goes to the engine as it stands and the engine decides about it.
  return from;
}

}  // namespace

// Each page is matched by name, then patched or created, then gets its localizations, and its
// assets last. A locale the engine refuses therefore ends the step before files of that page are
// placed.
base::Result<std::string> runReleaseCustomPages(const Client& c, const std::string& appID,
                                                const std::string& versionID, const ProjectConfig& cfg) {
  const std::string app = appRoute(appID);
  auto raw = call(c, "GET", app + "/custom-pages");
  if (!raw.ok()) return raw.error();
  json::Array pages = arrayOf(dataOf(*raw));
  json::Array versions;
  int created = 0, reused = 0, placed = 0;
  for (size_t index = 0; index < cfg.CustomPages.size(); ++index) {
    const auto& page = cfg.CustomPages[index];
    std::string pageID;
    bool found = false;
    for (const auto& e : pages) {
      if (!equalFold(textOf(e, "name"), page.Name)) continue;
      pageID = textOf(e, "id");
      found = true;
      break;
    }
    if (found) {
      // Only fields the project sets are patched, and a page with none of them gets no PATCH.
      // from_version and deep_link play no part for an existing page.
      json::Object body;
      if (!page.URL.empty()) body["url"] = page.URL;
      if (!page.Locale.empty()) body["locale"] = page.Locale;
      if (!page.Notes.empty()) body["notes"] = page.Notes;
      if (page.Visible) body["visible"] = *page.Visible;
      if (!body.empty()) TRY(call(c, "PATCH", app + "/custom-pages/" + seg(pageID), json::Value(std::move(body))));
      ++reused;
    } else {
      // Unlike the PATCH, a creation sends url, locale and notes even when empty. deep_link goes
      // only with the from-version route.
      json::Object body{{"name", page.Name}, {"url", page.URL}, {"locale", page.Locale}, {"notes", page.Notes}};
      if (page.Visible) body["visible"] = *page.Visible;
      std::string route = app + "/custom-pages";
      if (!page.FromVersion.empty()) {
        body["from_version_id"] = sourceVersion(c, app, versions, page.FromVersion, versionID, cfg);
        if (!page.DeepLink.empty()) body["deep_link"] = page.DeepLink;
        route += "/from-version";
      }
      auto made = call(c, "POST", route, json::Value(std::move(body)));
      if (!made.ok()) return made.error();
      pageID = textOf(dataOf(*made), "id");
      ++created;
    }
    if (pageID.empty()) continue;
    const std::string pageRoute = app + "/custom-pages/" + seg(pageID);
    if (!page.Localizations.empty()) {
      if (auto err = syncPageLocalizations(c, pageRoute, page)) return err;
    }
    std::string locale = base::FirstNonEmpty({page.Locale, cfg.PrimaryLocale, "en-US"});
    // The first configured page takes over the project's header and search artwork where it has
    // none of its own. This goes by position, so reordering the pages moves the artwork to another
    // one.
    std::string header = page.Header.empty() && index == 0 ? cfg.Assets.Header : page.Header;
    const StringList& search = page.Search.empty() && index == 0 ? cfg.Assets.Search : page.Search;
    if (auto err = placePageAssets(c, appID, pageID, locale, header, search, page.Screenshots, page.Previews, placed)) {
      return err;
    }
    for (const auto& l : page.Localizations) {
      // A localization without a locale uses the page's. The project's artwork is not a fallback
      // here.
      if (auto err = placePageAssets(c, appID, pageID, base::FirstNonEmpty({l.Locale, locale}), l.Header, l.Search,
                                     l.Screenshots, l.Previews, placed)) {
        return err;
      }
    }
  }
  if (placed == 0) return fmt::format("custom-pages synced (created={}, reused={})", created, reused);
  return fmt::format("custom-pages synced (created={}, reused={}, assets={})", created, reused, placed);
}

// --- dispatch -----------------------------------------------------------------

base::Result<std::string> runReleaseSectionStep(ReleaseRun& r, const std::string& step) {
  // Each step is judged by its own section before any look-up, so a skipped step sends nothing.
  // TestFlight is the exception in kind: it runs unless one of its two switches is false. A name
  // that no branch knows is skipped too.
  bool configured = false;
  if (step == "review-info") configured = hasReviewInfoConfigured(r.cfg);
  else if (step == "testflight") configured = r.cfg.Release.TestFlight != false && r.cfg.TestFlight.Enabled != false;
  else if (step == "gamecenter") configured = gameCenterConfigured(r.cfg);
  else if (step == "iap") configured = !r.cfg.IAP.SubscriptionGroups.empty() || !r.cfg.IAP.Products.empty();
  else if (step == "pricing") configured = pricingConfigured(r.cfg);
  else if (step == "privacy") configured = privacyConfigured(r.cfg);
  else if (step == "custom-pages") configured = !r.cfg.CustomPages.empty();
  if (!configured) return std::string(step == "testflight" ? "skipped" : "skipped (not configured)");

  if (step == "review-info") {
    // The ID goes into the run for later steps and into the state, which is saved with the
    // checkpoint.
    if (r.versionID.empty()) {
      auto id = resolveReleaseVersion(r.client, r.appID, r.cfg);
      if (!id.ok()) return id.error();
      r.versionID = *id;
      r.state.VersionID = *id;
    }
    return runReleaseReviewInfo(r.client, r.versionID, r.cfg);
  }
  if (step == "testflight") {
    // As with compliance: a failed look-up only means there is nothing to
    // hand to TestFlight.
    if (r.appID.empty()) {
      if (auto id = resolveReleaseAppID(r.client, "", r.cfg); id.ok()) r.appID = *id;
    }
    if (r.appID.empty()) return std::string("skipped");
    return runReleaseTestFlight(r.client, r.appID, r.cfg, r.state);
  }
  // The steps from here on cannot work without an app, so unlike with TestFlight a failed look-up
  // fails them.
  if (r.appID.empty()) {
    auto id = resolveReleaseAppID(r.client, "", r.cfg);
    if (!id.ok()) return id.error();
    r.appID = *id;
    r.state.AppID = *id;
  }
  if (step == "gamecenter") return runReleaseGameCenter(r.client, r.appID, r.cfg);
  if (step == "iap") return runReleaseIAP(r.client, r.appID, r.cfg);
  if (step == "pricing") return runReleasePricing(r.client, r.appID, r.cfg);
  if (step == "privacy") return runReleasePrivacy(r.client, r.appID, r.cfg);
  // Only custom-pages is left at this point. The version ID may be empty, since this step does not
  // resolve it; it matters just for pages made from a source version.
  return runReleaseCustomPages(r.client, r.appID, r.versionID, r.cfg);
}

}  // namespace vellumar::cli
