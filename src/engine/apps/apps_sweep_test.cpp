// The apps family's rows of the write sweep (write_sweep_testutil.h):
// versions, their localizations, review submission, publication, builds,
// App Review details and app information, each against the stateful fake
// with App Store Connect's rules for them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "apple/asc.h"
#include "base/file.h"
#include "engine/apps/listing_testutil.h"
#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// Reads one attribute as text, so that the comparisons below work on strings alone. A missing
// attribute reads as "", the same as an empty one, so a field the fake never got equals an empty
// stored field. Booleans become "true" or "false", the spelling compareBuilds and compareAppInfo
// use for the stored side.
std::string sweepAttr(const FakeASC::Resource& r, const std::string& key) {
  auto it = r.attributes.find(key);
  if (it == r.attributes.end()) return {};
  if (it->second.isBool()) return *it->second.asBool() ? "true" : "false";
  return it->second.stringOr("");
}

// A missing relationship reads as "", which lets a version with no build at the fake equal a
// stored version whose BuildID is empty.
std::string sweepRel(const FakeASC::Resource& r, const std::string& rel) {
  auto it = r.relationships.find(rel);
  return it == r.relationships.end() ? std::string() : linkedID(it->second);
}

// An asset's delivery state ("COMPLETE" once committed).
std::string sweepDeliveryState(const json::Value& delivery) {
  // A delivery value without a state gives "", which is not "COMPLETE", so callers treat such an
  // asset as unfinished.
  const json::Value* state = delivery.find("state");
  return state ? state->stringOr("") : std::string();
}

// The fake's resources of type that link to parentType/parentID under rel.
std::vector<FakeASC::Resource> sweepChildren(const FakeASC& asc, std::string_view type, const std::string& rel,
                                             const std::string& parentID) {
  // A scan over all resources of the type, matching the linked id only; the relationship name has
  // to tell different kinds of parent apart. An empty parentID would match the resources that lack
  // the relationship, since sweepRel reads those as "".
  std::vector<FakeASC::Resource> out;
  for (const auto& r : asc.All(type))
    if (sweepRel(r, rel) == parentID) out.push_back(r);
  return out;
}

// The states a version is editable in count as one: App Store Connect
// says DEVELOPER_REJECTED after a cancelled review where the engine keeps
// PREPARE_FOR_SUBMISSION until the next refresh.
std::string statePhase(std::string s) {
  // An empty state counts as editable too. Any other state passes through unchanged, so
  // WAITING_FOR_REVIEW on one side and PREPARE_FOR_SUBMISSION on the other still shows as a
  // difference.
  if (s.empty() || s == "DEVELOPER_REJECTED") return "PREPARE_FOR_SUBMISSION";
  return s;
}

// The texts of one localization that belong to the version itself. Name and subtitle are left out
// because the fake keeps them in the app info localizations; compareVersions checks them on their
// own. The views are filled by position, so the order of the members has to match both places
// there that build one.
struct sweepLocView {
  std::string description, keywords, promo, whatsNew, support;
  bool operator==(const sweepLocView&) const = default;
};

// One version reduced to what is compared, built once from the store and once from the fake and
// then tested with the defaulted equality. A member added here takes part in that test at once, so
// both sides of compareVersions must fill it, and describeVersion should print it or a mismatch
// will show two equal-looking texts.
struct sweepVersionView {
  std::string versionString, platform, releaseType, copyright, build, state, notes;
  // Only whether there is a phased release: the stored side may say PHASED_RELEASE where the
  // fake's resource says ACTIVE, so the values themselves do not compare.
  bool phased = false;
  std::map<std::string, sweepLocView> locales;  // lower-cased locale
  bool operator==(const sweepVersionView&) const = default;
};

// The text of a view for mismatch messages; equality never depends on it. The doubled braces print
// as single ones, and commas go only between locales.
std::string describeVersion(const sweepVersionView& v) {
  std::string locs;
  for (const auto& [k, l] : v.locales)
    locs += fmt::format("{}{}=[{}|{}|{}|{}|{}]", locs.empty() ? "" : ",", k, l.description, l.keywords, l.promo,
                        l.whatsNew, l.support);
  return fmt::format("{{{} {} release {} copyright {} build {} state {} notes {} phased {} locales {}}}",
                     v.versionString, v.platform, v.releaseType, v.copyright, v.build, v.state, v.notes, v.phased,
                     locs);
}

// The editable app info of app 100 at the fake (the first one, as picked).
std::optional<FakeASC::Resource> sweepAppInfo(const FakeASC& asc) {
  auto infos = sweepChildren(asc, "appInfos", "app", "100");
  if (infos.empty()) return std::nullopt;
  return infos.front();
}

// The app info localizations by lower-cased locale, so "en-US" is found under "en-us". When a
// locale occurs twice, emplace keeps the first. Without an app info the map is empty, and the
// checks that look names up in it find nothing to compare.
std::map<std::string, FakeASC::Resource> sweepAppInfoLocs(const FakeASC& asc) {
  std::map<std::string, FakeASC::Resource> out;
  if (auto info = sweepAppInfo(asc))
    for (const auto& l : sweepChildren(asc, "appInfoLocalizations", "appInfo", info->id))
      out.emplace(base::ToLower(sweepAttr(l, "locale")), l);
  return out;
}

// Builds a view of each version on both sides, keyed by version id, and then compares the two maps
// in both directions. Findings are appended to out rather than asserted, so one call can report
// several. Duplicates are looked for while the views are built, because the maps alone would not
// show them.
void compareVersions(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  const model::App* app = nullptr;
  for (const auto& a : st.Apps)
    if (a.ID == "100") app = &a;
  // Leaves at once, since everything below reads through app.
  if (!app) return out.push_back("app 100 is not stored");
  auto names = sweepAppInfoLocs(asc);
  std::map<std::string, sweepVersionView> stored, remote;
  // Platform and version string of the versions seen on one side. Two versions with different ids
  // may still be the same release, for example a second 2.0 for one platform made by a repeated
  // create, and the id-keyed maps would keep both without complaint.
  std::set<std::string> keys;
  for (const auto& v : app->Versions) {
    sweepVersionView view{v.VersionString, apple::NormalizeBuildPlatform(v.Platform), v.ReleaseType, v.Copyright,
                          v.BuildID, statePhase(v.State), v.ReviewDetail, !v.PhasedRelease.empty(), {}};
    // This runs before the "ver_" versions are skipped, so a local version that doubles a synced
    // one is reported too.
    if (!keys.insert(view.platform + ":" + view.versionString).second)
      out.push_back("version " + view.versionString + " stored twice");
    for (const auto& l : v.Localizations) {
      std::string key = base::ToLower(l.Locale);
      // The duplicate is reported first, because the assignment below overwrites the earlier entry
      // and the view can hold only one per locale.
      if (view.locales.count(key)) out.push_back(fmt::format("locale {} stored twice in version {}", key, v.ID));
      view.locales[key] = {l.Description, l.Keywords, l.PromotionalText, l.WhatsNew, l.SupportURL};
      // Each stored version carries its own copy of name and subtitle, while the fake has one per
      // locale for the whole app, so the copies of all versions are held against the same
      // resource. A locale with no app info localization is not checked here.
      if (auto n = names.find(key); n != names.end()) {
        if (sweepAttr(n->second, "name") != l.Name)
          out.push_back(fmt::format("version {} {}: name stored {}, at App Store Connect {}", v.ID, key, l.Name,
                                    sweepAttr(n->second, "name")));
        if (sweepAttr(n->second, "subtitle") != l.Subtitle)
          out.push_back(fmt::format("version {} {}: subtitle stored {}, at App Store Connect {}", v.ID, key,
                                    l.Subtitle, sweepAttr(n->second, "subtitle")));
      }
    }
    // Without the skip, each local version would be reported as being in the store only. It does
    // not hide a version that was created but whose new id was lost: the fake has that one under
    // its own id, and the comparison below reports it as missing from the store.
    if (base::HasPrefix(v.ID, "ver_")) continue;  // never on App Store Connect
    stored[v.ID] = std::move(view);
  }
  // The same key set is used again for the fake's side, where the stored versions' keys would make
  // each match look like a duplicate.
  keys.clear();
  for (const auto& v : sweepChildren(asc, "appStoreVersions", "app", "100")) {
    // Notes and the phased release start out blank because the fake holds them as resources of
    // their own; they are looked up by version id below.
    sweepVersionView view{sweepAttr(v, "versionString"), apple::NormalizeBuildPlatform(sweepAttr(v, "platform")),
                          sweepAttr(v, "releaseType"), sweepAttr(v, "copyright"), sweepRel(v, "build"),
                          statePhase(sweepAttr(v, "appStoreState")), "", false, {}};
    if (!keys.insert(view.platform + ":" + view.versionString).second)
      out.push_back("version " + view.versionString + " twice at App Store Connect");
    auto details = sweepChildren(asc, "appStoreReviewDetails", "appStoreVersion", v.id);
    // A second detail or phased release for one version is a finding in itself, since the view has
    // room for only one. The notes are then taken from the first.
    if (details.size() > 1) out.push_back("two App Review details of version " + v.id);
    if (!details.empty()) view.notes = sweepAttr(details.front(), "notes");
    auto phased = sweepChildren(asc, "appStoreVersionPhasedReleases", "appStoreVersion", v.id);
    if (phased.size() > 1) out.push_back("two phased releases of version " + v.id);
    view.phased = !phased.empty();
    for (const auto& l : sweepChildren(asc, "appStoreVersionLocalizations", "appStoreVersion", v.id)) {
      std::string key = base::ToLower(sweepAttr(l, "locale"));
      if (view.locales.count(key)) out.push_back(fmt::format("locale {} twice in version {}", key, v.id));
      view.locales[key] = {sweepAttr(l, "description"), sweepAttr(l, "keywords"), sweepAttr(l, "promotionalText"),
                           sweepAttr(l, "whatsNew"), sweepAttr(l, "supportUrl")};
    }
    remote[v.id] = std::move(view);
  }
  // Goes over the fake's versions first, reporting those missing from the store and those that
  // differ. Ids found on both sides are settled here, so the loop after it has only to look for
  // stored ids the fake lacks.
  for (const auto& [id, v] : remote) {
    auto it = stored.find(id);
    if (it == stored.end()) out.push_back("version " + id + " is at App Store Connect only");
    else if (!(it->second == v))
      out.push_back(fmt::format("version {}: stored {}, at App Store Connect {}", id, describeVersion(it->second),
                                describeVersion(v)));
  }
  for (const auto& [id, v] : stored)
    if (!remote.count(id)) out.push_back("version " + id + " is in the store only");
}

void compareReview(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  // One submission in preparation per platform; a version once per
  // submission.
  std::map<std::string, int> open;
  for (const auto& s : sweepChildren(asc, "reviewSubmissions", "app", "100")) {
    std::string state = sweepAttr(s, "state");
    // The count is raised first and compared with exactly 2, so three open submissions on one
    // platform give one message, not two. Submissions in other states, such as rs-w waiting for
    // review, are not counted.
    if (state == "READY_FOR_REVIEW" || state == "UNRESOLVED_ISSUES")
      if (++open[sweepAttr(s, "platform")] == 2) out.push_back("two review submissions in preparation");
    std::set<std::string> versions;
    for (const auto& item : sweepChildren(asc, "reviewSubmissionItems", "reviewSubmission", s.id))
      if (!versions.insert(sweepRel(item, "appStoreVersion")).second)
        out.push_back("a version twice in submission " + s.id);
  }
  for (const auto& a : st.Apps)
    for (const auto& v : a.Versions) {
      auto details = sweepChildren(asc, "appStoreReviewDetails", "appStoreVersion", v.ID);
      // With no stored detail the only possible finding is one at the fake, and there is nothing
      // further to compare.
      if (!v.ReviewInfo) {
        if (!details.empty()) out.push_back("version " + v.ID + " has an App Review detail only at App Store Connect");
        continue;
      }
      const auto& info = *v.ReviewInfo;
      if (details.empty()) {
        // A detail whose id starts with "rev_" may be in the store alone. Any other id is taken to
        // have come from App Store Connect, so its absence there is a difference.
        if (!base::HasPrefix(info.ID, "rev_")) out.push_back("the App Review detail of " + v.ID + " is stored only");
        continue;
      }
      const auto& d = details.front();
      if (info.ID != d.id) out.push_back(fmt::format("App Review detail of {}: stored {}, at App Store Connect {}", v.ID, info.ID, d.id));
      // The first pair is spelled out in full because the type of the braced list is deduced from
      // it; the other entries are bare braces and could not supply one. A contact field added to
      // the sweep needs a line here to be compared.
      for (auto [name, mine] : {std::pair<const char*, std::string>{"contactEmail", info.ContactEmail},
                                {"contactFirstName", info.ContactFirstName},
                                {"demoAccountName", info.DemoAccountName},
                                {"notes", info.Notes}})
        if (sweepAttr(d, name) != mine)
          out.push_back(fmt::format("App Review detail {} {}: stored {}, at App Store Connect {}", d.id, name, mine,
                                    sweepAttr(d, name)));
      // Attachments are compared as sets of ids, so their order does not matter. File names are
      // kept apart to catch a file sent twice, which would have two ids and one name.
      std::set<std::string> storedAtts, remoteAtts, names;
      for (const auto& att : info.Attachments) storedAtts.insert(att.ID);
      for (const auto& att : sweepChildren(asc, "appStoreReviewAttachments", "appStoreReviewDetail", d.id)) {
        auto state = att.attributes.find("assetDeliveryState");
        // A reservation that never got its bytes is passed over here, so it is neither expected in
        // the store nor reported. The rows that care about leftovers check for them themselves, as
        // oneNotes does in attachmentRows.
        if (state == att.attributes.end() || sweepDeliveryState(state->second) != "COMPLETE") continue;
        remoteAtts.insert(att.id);
        if (!names.insert(sweepAttr(att, "fileName")).second)
          out.push_back("attachment " + sweepAttr(att, "fileName") + " twice at App Store Connect");
      }
      if (storedAtts != remoteAtts)
        out.push_back(fmt::format("attachments of {}: stored {}, at App Store Connect {}", d.id,
                                  base::Join(std::vector<std::string>(storedAtts.begin(), storedAtts.end()), ","),
                                  base::Join(std::vector<std::string>(remoteAtts.begin(), remoteAtts.end()), ",")));
    }
}

// Compares in one direction only: each stored build of app 100 must exist at the fake with the
// same encryption answer. A build the fake has and the store lacks is not reported.
void compareBuilds(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  for (const auto& b : st.Builds) {
    if (b.AppID != "100") continue;
    auto r = asc.Find("builds", b.ID);
    if (!r) {
      out.push_back("build " + b.ID + " is in the store only");
      continue;
    }
    // Three cases, not two: an answer never given stays "", which equals the missing attribute at
    // the fake, while a given "no" becomes "false". Folding the first into the second would hide a
    // lost compliance answer.
    std::string mine = b.UsesNonExemptEncryption ? (*b.UsesNonExemptEncryption ? "true" : "false") : "";
    if (mine != sweepAttr(*r, "usesNonExemptEncryption"))
      out.push_back(fmt::format("build {} encryption: stored {}, at App Store Connect {}", b.ID, mine,
                                sweepAttr(*r, "usesNonExemptEncryption")));
  }
}

void compareAppInfo(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  const model::AppInfo* info = nullptr;
  for (const auto& i : st.AppInfos)
    if (i.AppID == "100") {
      // The loop goes on after the first match so that a second app info is noticed; the last one
      // found is the one compared.
      if (info) out.push_back("two app infos of app 100 stored");
      info = &i;
    }
  auto remote = sweepAppInfo(asc);
  // When either side has no app info nothing is compared, and that is not reported as a
  // difference.
  if (!info || !remote) return;
  auto app = asc.Find("apps", "100");
  auto locs = sweepAppInfoLocs(asc);
  // The stored app info has one name, subtitle and privacy policy, which are those of the primary
  // locale. The fake's primaryLocale picks the localization to hold them against: "en-US" is
  // looked up as "en-us" and finds ail-en.
  std::string primary = app ? sweepAttr(*app, "primaryLocale") : "";
  auto loc = locs.find(base::ToLower(primary));
  // Each entry is the label for the message, the stored value and the fake's value. Collecting
  // them first lets the optional groups below be added only when the fake has the resource they
  // come from.
  std::vector<std::tuple<const char*, std::string, std::string>> fields = {
      {"primary locale", info->PrimaryLocale, primary},
      {"content rights", info->ContentRights, app ? sweepAttr(*app, "contentRightsDeclaration") : ""},
      {"primary category", info->PrimaryCategory, sweepRel(*remote, "primaryCategory")},
      {"secondary category", info->SecondaryCategory, sweepRel(*remote, "secondaryCategory")},
  };
  if (loc != locs.end()) {
    fields.emplace_back("name", info->Name, sweepAttr(loc->second, "name"));
    fields.emplace_back("subtitle", info->Subtitle, sweepAttr(loc->second, "subtitle"));
    fields.emplace_back("privacy policy", info->PrivacyPolicyURL, sweepAttr(loc->second, "privacyPolicyUrl"));
  }
  for (const auto& d : sweepChildren(asc, "ageRatingDeclarations", "appInfo", remote->id)) {
    fields.emplace_back("violence", info->AgeRating.ViolenceRealistic, sweepAttr(d, "violenceRealistic"));
    // The stored flag always gives "true" or "false", while a missing attribute would read as ""
    // and differ. That is why seedAppsSweep sets gambling to false explicitly.
    fields.emplace_back("gambling", info->AgeRating.Gambling ? "true" : "false", sweepAttr(d, "gambling"));
  }
  for (const auto& [what, mine, theirs] : fields)
    if (mine != theirs) out.push_back(fmt::format("app info {}: stored {}, at App Store Connect {}", what, mine, theirs));
}

// The comparison each family uses; an empty result means that store and fake agree. The four parts
// run one after another whatever the earlier ones found, so one lost write may show up in more
// than one of them.
std::vector<std::string> compareApps(const store::State& st, const FakeASC& asc) {
  std::vector<std::string> out;
  compareVersions(st, asc, out);
  compareReview(st, asc, out);
  compareBuilds(st, asc, out);
  compareAppInfo(st, asc, out);
  return out;
}

// The release type is fixed to MANUAL to match the default of putSweepVersion; the two must change
// together, or each version would differ from the start.
model::Version sweepVersion(std::string id, std::string versionString, std::string state) {
  model::Version v = liveAppVersion(std::move(id), std::move(versionString));
  v.State = std::move(state);
  v.ReleaseType = "MANUAL";
  return v;
}

// App 100 with version 1.0 (v1, editable, one en-US localization), 0.9
// (vp, waiting for its release), 0.8 (vw, waiting for review in rs-w),
// build b1, and its app info; the same on both sides.
store::State appsSweepState() {
  // The stored half of the starting point; seedAppsSweep is the other half. compareApps matches
  // the two by id and value, so a change to one needs the same change in the other. Many rows also
  // name these ids directly, and helpers take Apps.front() to be app 100.
  store::State st = liveAppState();
  auto& app = st.Apps.front();
  app.PrimaryLocale = "en-US";
  model::Version v1 = sweepVersion("v1", "1.0", "PREPARE_FOR_SUBMISSION");
  v1.Copyright = "2025 Example";
  model::Localization en;
  en.ID = "l-en";
  en.Locale = "en-US";
  en.Name = "Example";
  en.Subtitle = "Sub";
  en.Description = "Desc";
  en.Keywords = "kw";
  en.PromotionalText = "Promo";
  en.WhatsNew = "WN";
  en.SupportURL = "https://example.com/support";
  v1.Localizations.push_back(en);
  // Replaces whatever versions liveAppState brought along, which the fake would not have.
  app.Versions = {v1, sweepVersion("vp", "0.9", "PENDING_DEVELOPER_RELEASE"),
                  sweepVersion("vw", "0.8", "WAITING_FOR_REVIEW")};
  model::Build b;
  b.ID = "b1";
  b.AppID = "100";
  b.Version = "1.0";
  // The build number is 7 and the version 1.0. At the fake the build's "version" attribute holds
  // the build number instead, so "7" stands there in seedAppsSweep.
  b.BuildNumber = "7";
  b.Platform = "IOS";
  b.ProcessingState = "VALID";
  st.Builds.push_back(b);
  model::AppInfo info;
  info.AppID = "100";
  info.Name = "Example";
  info.Subtitle = "Sub";
  info.PrimaryLocale = "en-US";
  info.PrimaryCategory = "UTILITIES";
  info.ContentRights = "DOES_NOT_USE_THIRD_PARTY_CONTENT";
  info.AgeRating.ViolenceRealistic = "NONE";
  st.AppInfos.push_back(info);
  return st;
}

void putSweepVersion(FakeASC& asc, const std::string& id, const std::string& versionString, const std::string& state,
                     json::Object extra = {}) {
  // Platform and release type are the same for all versions put here. The state goes into both
  // state attributes; compareVersions reads appStoreState.
  json::Object attrs{{"versionString", versionString}, {"platform", "IOS"},    {"releaseType", "MANUAL"},
                     {"appStoreState", state},         {"appVersionState", state}};
  for (auto& [k, v] : extra) attrs[k] = v;
  asc.Put("appStoreVersions", id, attrs, json::Object{{"app", FakeASC::To("apps", "100")}});
}

// The fake's half of the starting point, with the ids of appsSweepState. Relationships matter as
// much as attributes here: sweepChildren finds versions, localizations and details only through
// their links.
void seedAppsSweep(FakeASC& asc) {
  asc.Put("apps", "100",
          json::Object{{"bundleId", "com.example.app"},
                       {"name", "Example"},
                       {"primaryLocale", "en-US"},
                       {"contentRightsDeclaration", "DOES_NOT_USE_THIRD_PARTY_CONTENT"}});
  putSweepVersion(asc, "v1", "1.0", "PREPARE_FOR_SUBMISSION", {{"copyright", "2025 Example"}});
  putSweepVersion(asc, "vp", "0.9", "PENDING_DEVELOPER_RELEASE");
  putSweepVersion(asc, "vw", "0.8", "WAITING_FOR_REVIEW");
  asc.Put("appStoreVersionLocalizations", "l-en",
          json::Object{{"locale", "en-US"},
                       {"description", "Desc"},
                       {"keywords", "kw"},
                       {"promotionalText", "Promo"},
                       {"whatsNew", "WN"},
                       {"supportUrl", "https://example.com/support"}},
          json::Object{{"appStoreVersion", FakeASC::To("appStoreVersions", "v1")}});
  // Gives vw the submission that the cancel row acts on. The store has no counterpart to it;
  // compareReview checks submissions at the fake alone.
  asc.Put("reviewSubmissions", "rs-w", json::Object{{"state", "WAITING_FOR_REVIEW"}, {"platform", "IOS"}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  asc.Put("reviewSubmissionItems", "rsi-w", {},
          json::Object{{"reviewSubmission", FakeASC::To("reviewSubmissions", "rs-w")},
                       {"appStoreVersion", FakeASC::To("appStoreVersions", "vw")}});
  asc.Put("builds", "b1", json::Object{{"version", "7"}, {"processingState", "VALID"}, {"expired", false}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  // No secondary category is linked, which reads as "" and agrees with the stored app info, where
  // none is set.
  asc.Put("appInfos", "ai1", json::Object{{"appStoreState", "PREPARE_FOR_SUBMISSION"}},
          json::Object{{"app", FakeASC::To("apps", "100")},
                       {"primaryCategory", FakeASC::To("appCategories", "UTILITIES")}});
  asc.Put("appInfoLocalizations", "ail-en", json::Object{{"locale", "en-US"}, {"name", "Example"}, {"subtitle", "Sub"}},
          json::Object{{"appInfo", FakeASC::To("appInfos", "ai1")}});
  asc.Put("ageRatingDeclarations", "ard1", json::Object{{"violenceRealistic", "NONE"}, {"gambling", false}},
          json::Object{{"appInfo", FakeASC::To("appInfos", "ai1")}});
}

// Every apps family starts from the same state and seed and is judged by the same comparison; only
// its name and rows differ. State and seed are passed as functions, so they can be run again to
// get a fresh pair. The upload support is switched on for all families, though only the attachment
// and package rows send files.
sweepFamily appsFamily(std::string name, std::vector<sweepRoute> routes) {
  sweepFamily f;
  f.name = std::move(name);
  f.state = appsSweepState;
  f.seed = seedAppsSweep;
  f.compare = compareApps;
  f.routes = std::move(routes);
  f.prepare = [](FakeASC& asc) {
    asc.EnableAssetUploads("appStoreReviewAttachments", 1 << 20);
    asc.EnableBuildUploads(1 << 20);
  };
  return f;
}

// The versions of app 100 at the fake with this version string.
size_t versionsNamed(const FakeASC& asc, std::string_view versionString) {
  // Counts instead of finding, so that a row can ask for exactly one: 0 means the version was
  // never made, 2 that it was made twice.
  auto all = sweepChildren(asc, "appStoreVersions", "app", "100");
  return std::count_if(all.begin(), all.end(),
                       [&](const FakeASC::Resource& v) { return sweepAttr(v, "versionString") == versionString; });
}

// Returns the first match only. A row that must rule out a second one asks versionsNamed as well.
std::optional<FakeASC::Resource> versionNamed(const FakeASC& asc, std::string_view versionString) {
  for (const auto& v : sweepChildren(asc, "appStoreVersions", "app", "100"))
    if (sweepAttr(v, "versionString") == versionString) return v;
  return std::nullopt;
}

std::optional<FakeASC::Resource> localeOf(const FakeASC& asc, const std::string& versionID, std::string_view locale) {
  for (const auto& l : sweepChildren(asc, "appStoreVersionLocalizations", "appStoreVersion", versionID))
    if (base::EqualFold(sweepAttr(l, "locale"), locale)) return l;
  return std::nullopt;
}

// Version 1.0 deleted on the website, with its localization.
void deleteV1(sweepWorld& w) {
  // Only the fake changes. The store still holds v1 and its localization, so the engine starts the
  // request believing in a version that is gone.
  w.asc.Remove("appStoreVersions", "v1");
  w.asc.Remove("appStoreVersionLocalizations", "l-en");
}

// Sixty more versions of app 100 at App Store Connect, 0.1.1 to 0.1.60.
void storedAndRemote(sweepWorld& w, const std::function<void(store::State&)>& edit) {
  // Runs edit on the store in a single Mutate and leaves the fake alone; a caller that wants both
  // sides equal puts the matching resource there itself. The empty error returned inside reports
  // success, and the expectation fails the test if Mutate gives back an error.
  EXPECT_FALSE(w.ts->Mutate([&](store::State& st) {
    edit(st);
    return base::Error();
  }));
}

// 60 released versions at App Store Connect, all but the 55th stored too.
void sixtyVersions(sweepWorld& w) {
  for (int i = 1; i <= 60; i++) putSweepVersion(w.asc, fmt::format("h{}", i), fmt::format("0.1.{}", i), "READY_FOR_SALE");
  storedAndRemote(w, [](store::State& st) {
    for (int i = 1; i <= 60; i++) {
      // Version 0.1.55 stays known to the fake alone. The create request then asks for a string
      // that is already taken, and the comparison afterwards wants h55 in the store as well.
      if (i == 55) continue;
      st.Apps.front().Versions.push_back(
          sweepVersion(fmt::format("h{}", i), fmt::format("0.1.{}", i), "READY_FOR_SALE"));
    }
  });
}

// The pointer leads into the Versions vector, so it holds only until that vector changes. It is
// null once v1 is gone; the callers here use it unchecked because they run on the starting state,
// which has v1.
model::Version* storedV1(store::State& st) {
  for (auto& v : st.Apps.front().Versions)
    if (v.ID == "v1") return &v;
  return nullptr;
}

// Version 1.0 with its App Review detail rd1 ("Older notes") on both sides.
void reviewDetailRd1(sweepWorld& w) {
  w.asc.Put("appStoreReviewDetails", "rd1", json::Object{{"notes", "Older notes"}},
            json::Object{{"appStoreVersion", FakeASC::To("appStoreVersions", "v1")}});
  storedAndRemote(w, [](store::State& st) {
    model::ReviewDetailInfo info;
    info.ID = "rd1";
    info.Notes = "Older notes";
    // The notes are stored in two places and both are compared: compareReview reads them from
    // ReviewInfo, compareVersions from ReviewDetail. Setting only one would leave the two sides
    // unequal before the request is made.
    storedV1(st)->ReviewInfo = info;
    storedV1(st)->ReviewDetail = "Older notes";
  });
}

// Each row gives a name, the request, and a check on what the fake must hold; some add a function
// that arranges the world first. The checks look at the fake only, since agreement of the store
// with it is the work of compareApps. Where a create could be repeated, they ask for exactly one
// resource.
std::vector<sweepRoute> versionRows() {
  const std::string versions = "/api/account/apps/100/versions", v1 = "/api/account/versions/v1";
  return {
      {"version create", "POST", versions, R"({"version_string":"2.0"})",
       [](const FakeASC& asc) { return versionsNamed(asc, "2.0") == 1; }},
      {"version create copying localizations", "POST", versions,
       R"({"version_string":"2.0","copy_from":"v1","copyright":"2026 Example"})",
       [](const FakeASC& asc) {
         auto v = versionNamed(asc, "2.0");
         if (!v || versionsNamed(asc, "2.0") != 1 || sweepAttr(*v, "copyright") != "2026 Example") return false;
         auto en = localeOf(asc, v->id, "en-US");
         return en && sweepAttr(*en, "description") == "Desc";
       }},
      // Made on the website under the version string asked for: adopted.
      {"version create of a string made on the website", "POST", versions, R"({"version_string":"3.0"})",
       [](const FakeASC& asc) { return versionsNamed(asc, "3.0") == 1; },
       [](sweepWorld& w) { putSweepVersion(w.asc, "web3", "3.0", "PREPARE_FOR_SUBMISSION"); }},
      // The 55th of 60 more: found past a first page of 50.
      {"version create of the 55th of 60 versions", "POST", versions, R"({"version_string":"0.1.55"})",
       [](const FakeASC& asc) { return versionsNamed(asc, "0.1.55") == 1; }, sixtyVersions},
      {"version update", "PATCH", v1, R"({"copyright":"2027 Example","release_type":"AFTER_APPROVAL"})",
       [](const FakeASC& asc) {
         auto v = asc.Find("appStoreVersions", "v1");
         return v && sweepAttr(*v, "copyright") == "2027 Example" && sweepAttr(*v, "releaseType") == "AFTER_APPROVAL";
       }},
      {"phased release on", "PATCH", v1, R"({"phased_release":"ACTIVE"})",
       [](const FakeASC& asc) {
         auto p = sweepChildren(asc, "appStoreVersionPhasedReleases", "appStoreVersion", "v1");
         return p.size() == 1 && sweepAttr(p.front(), "phasedReleaseState") == "ACTIVE";
       }},
      {"phased release off", "PATCH", v1, R"({"phased_release":""})",
       [](const FakeASC& asc) { return sweepChildren(asc, "appStoreVersionPhasedReleases", "appStoreVersion", "v1").empty(); },
       [](sweepWorld& w) {
         // There must be a phased release on both sides for the empty value in the request to
         // remove. Without it the check would pass on a request that did nothing.
         w.asc.Put("appStoreVersionPhasedReleases", "ph1", json::Object{{"phasedReleaseState", "ACTIVE"}},
                   json::Object{{"appStoreVersion", FakeASC::To("appStoreVersions", "v1")}});
         storedAndRemote(w, [](store::State& st) { storedV1(st)->PhasedRelease = "PHASED_RELEASE"; });
       }},
      {"review notes", "PATCH", v1, R"({"review_detail":"Use the demo account"})",
       [](const FakeASC& asc) {
         // The starting point has no App Review detail, so this version update has to create one,
         // and exactly one.
         auto d = sweepChildren(asc, "appStoreReviewDetails", "appStoreVersion", "v1");
         return d.size() == 1 && sweepAttr(d.front(), "notes") == "Use the demo account";
       }},
      // Deleted on the website: refused, never made again, and the stored
      // version goes.
      {"update of a version deleted on the website", "PATCH", v1, R"({"copyright":"2028 Example"})",
       [](const FakeASC& asc) { return !asc.Find("appStoreVersions", "v1") && versionsNamed(asc, "1.0") == 0; },
       deleteV1, 404, 409},
  };
}

// These rows pin down partial updates: a key left out of the body must leave its field alone,
// while a key sent with an empty string must clear it.
std::vector<sweepRoute> localizationRows() {
  const std::string locs = "/api/account/versions/v1/localizations";
  return {
      // A colleague's description at App Store Connect stays.
      {"whats-new only keeps a colleague's description", "POST", locs, R"({"locale":"en-US","whats_new":"Fixes"})",
       [](const FakeASC& asc) {
         auto l = asc.Find("appStoreVersionLocalizations", "l-en");
         return l && sweepAttr(*l, "whatsNew") == "Fixes" && sweepAttr(*l, "description") == "Desc by a colleague";
       },
       [](sweepWorld& w) {
         // Takes a copy, changes one attribute and puts the whole resource back with its links, so
         // l-en stays attached to v1. The store still has "Desc": an engine that filled the gaps
         // in the request from its own copy would overwrite the colleague's text, and the check
         // would see it.
         auto l = *w.asc.Find("appStoreVersionLocalizations", "l-en");
         l.attributes["description"] = "Desc by a colleague";
         w.asc.Put(l.type, l.id, l.attributes, l.relationships);
       }},
      {"keywords only keeps the app name", "POST", locs, R"({"locale":"en-US","keywords":"new words"})",
       [](const FakeASC& asc) {
         auto l = asc.Find("appStoreVersionLocalizations", "l-en");
         auto n = asc.Find("appInfoLocalizations", "ail-en");
         return l && n && sweepAttr(*l, "keywords") == "new words" && sweepAttr(*n, "name") == "Example Pro";
       },
       [](sweepWorld& w) {
         auto n = *w.asc.Find("appInfoLocalizations", "ail-en");
         n.attributes["name"] = "Example Pro";
         w.asc.Put(n.type, n.id, n.attributes, n.relationships);
       }},
      {"new locale with a name", "POST", locs, R"({"locale":"de-DE","name":"Beispiel","description":"Beschreibung"})",
       [](const FakeASC& asc) {
         // One request has to reach two resources: the description goes to the version's
         // localization and the name to the app info's. The map's keys are lower-cased, hence
         // "de-de", and count comes before at, which throws for a missing key.
         auto l = localeOf(asc, "v1", "de-DE");
         auto names = sweepAppInfoLocs(asc);
         return l && sweepAttr(*l, "description") == "Beschreibung" && names.count("de-de") &&
                sweepAttr(names.at("de-de"), "name") == "Beispiel";
       }},
      {"keywords cleared", "POST", locs, R"({"locale":"en-US","keywords":""})",
       [](const FakeASC& asc) {
         auto l = asc.Find("appStoreVersionLocalizations", "l-en");
         return l && sweepAttr(*l, "keywords").empty() && sweepAttr(*l, "description") == "Desc";
       }},
      {"upsert on a version deleted on the website", "POST", locs, R"({"locale":"en-US","description":"D"})",
       [](const FakeASC& asc) { return versionsNamed(asc, "1.0") == 0; }, deleteV1, 404, 409},
  };
}

std::vector<sweepRoute> reviewRows() {
  const std::string v1 = "/api/account/versions/v1";
  // True when the submission is waiting for review and v1 is among its items; a submission sent
  // without the version, or filled but never sent, does not pass. The rows capture this lambda by
  // value because they outlive the function that builds them.
  auto submittedIn = [](const FakeASC& asc, const std::string& sub) {
    auto s = asc.Find("reviewSubmissions", sub);
    if (!s || sweepAttr(*s, "state") != "WAITING_FOR_REVIEW") return false;
    auto items = sweepChildren(asc, "reviewSubmissionItems", "reviewSubmission", sub);
    return std::any_of(items.begin(), items.end(),
                       [](const FakeASC::Resource& i) { return sweepRel(i, "appStoreVersion") == "v1"; });
  };
  return {
      {"submit", "POST", v1 + "/submit", "",
       [submittedIn](const FakeASC& asc) {
         // The id of the new submission is not known beforehand, so any but rs-w may be the one.
         // rs-w was there from the start, waiting with vw.
         for (const auto& s : sweepChildren(asc, "reviewSubmissions", "app", "100"))
           if (s.id != "rs-w" && submittedIn(asc, s.id)) return true;
         return false;
       }},
      {"submit into an open submission", "POST", v1 + "/submit", "",
       [submittedIn](const FakeASC& asc) {
         // The two are rs-w and rs-open. A third would mean that a new submission was opened
         // beside the one already in preparation.
         return submittedIn(asc, "rs-open") && sweepChildren(asc, "reviewSubmissions", "app", "100").size() == 2;
       },
       [](sweepWorld& w) {
         w.asc.Put("reviewSubmissions", "rs-open", json::Object{{"state", "READY_FOR_REVIEW"}, {"platform", "IOS"}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      {"cancel review", "POST", "/api/account/versions/vw/cancel-review", "",
       [](const FakeASC& asc) {
         auto s = asc.Find("reviewSubmissions", "rs-w");
         return s && sweepAttr(*s, "state") == "CANCELING";
       }},
      {"publish", "POST", "/api/account/versions/vp/publish", "",
       [](const FakeASC& asc) {
         auto v = asc.Find("appStoreVersions", "vp");
         return v && sweepAttr(*v, "appStoreState") == "READY_FOR_SALE";
       }},
      {"attach build", "POST", v1 + "/build", R"({"build_id":"b1"})",
       [](const FakeASC& asc) {
         auto v = asc.Find("appStoreVersions", "v1");
         return v && sweepRel(*v, "build") == "b1";
       }},
      {"review detail", "POST", v1 + "/review-detail", R"({"contact_email":"a@example.com","notes":"Demo"})",
       [](const FakeASC& asc) {
         auto d = sweepChildren(asc, "appStoreReviewDetails", "appStoreVersion", "v1");
         return d.size() == 1 && sweepAttr(d.front(), "contactEmail") == "a@example.com" &&
                sweepAttr(d.front(), "notes") == "Demo";
       }},
      {"review detail change", "POST", v1 + "/review-detail", R"({"demo_account_name":"demo"})",
       [](const FakeASC& asc) {
         // Looked up by id, so the existing detail must have been changed, and the notes the
         // request does not mention must survive.
         auto d = asc.Find("appStoreReviewDetails", "rd1");
         return d && sweepAttr(*d, "demoAccountName") == "demo" && sweepAttr(*d, "notes") == "Older notes";
       },
       reviewDetailRd1},
  };
}

std::vector<sweepRoute> infoRows() {
  return {
      {"app info", "PATCH", "/api/account/apps/100/info",
       R"({"subtitle":"New sub","primary_category":"GAMES","copyright":"2026 Example",)"
       R"("age_rating":{"violence_realistic":"FREQUENT_OR_INTENSE"}})",
       [](const FakeASC& asc) {
         auto n = asc.Find("appInfoLocalizations", "ail-en");
         auto info = asc.Find("appInfos", "ai1");
         auto d = asc.Find("ageRatingDeclarations", "ard1");
         auto v = asc.Find("appStoreVersions", "v1");
         return n && info && d && v && sweepAttr(*n, "subtitle") == "New sub" &&
                sweepRel(*info, "primaryCategory") == "GAMES" &&
                sweepAttr(*d, "violenceRealistic") == "FREQUENT_OR_INTENSE" &&
                sweepAttr(*v, "copyright") == "2026 Example";
       }},
      // A colleague's subtitle at App Store Connect stays.
      {"app name keeps a colleague's subtitle", "PATCH", "/api/account/apps/100/info", R"({"name":"Example 2"})",
       [](const FakeASC& asc) {
         auto n = asc.Find("appInfoLocalizations", "ail-en");
         return n && sweepAttr(*n, "name") == "Example 2" && sweepAttr(*n, "subtitle") == "Sub by a colleague";
       },
       [](sweepWorld& w) {
         // Changes the fake only, so the store still says "Sub". The row passes only when the
         // request sends the name without that old subtitle, and the comparison then expects the
         // colleague's subtitle in the store too.
         auto n = *w.asc.Find("appInfoLocalizations", "ail-en");
         n.attributes["subtitle"] = "Sub by a colleague";
         w.asc.Put(n.type, n.id, n.attributes, n.relationships);
       }},
      {"export compliance", "POST", "/api/account/apps/100/builds/b1/compliance",
       R"({"uses_non_exempt_encryption":false})",
       [](const FakeASC& asc) {
         // Asks for "false" and not merely for something other than "true": a build never answered
         // for reads as "".
         auto b = asc.Find("builds", "b1");
         return b && sweepAttr(*b, "usesNonExemptEncryption") == "false";
       }},
  };
}

TEST(WriteSweep, AppsVersions) { expectAllHeld(runSweep(appsFamily("apps-versions", versionRows()))); }
TEST(WriteSweep, AppsLocalizations) { expectAllHeld(runSweep(appsFamily("apps-localizations", localizationRows()))); }
// The attachment's steps: the detail (made when missing), the reservation,
// its bytes and the commit; a retry adopts what a lost reply left and
// sends a stale reservation's file again.
std::vector<sweepRoute> attachmentRows() {
  const std::string v1 = "/api/account/versions/v1";
  const std::string body = multipartForm({{"file", "notes.txt", "Sign in with demo / demo."}});
  // Exactly one complete notes.txt and no reservation of it left waiting.
  auto oneNotes = [](const FakeASC& asc) {
    // An unfinished notes.txt fails the check at once, whatever else is there. Otherwise the count
    // decides: 0 means the file never arrived, 2 that it was sent twice. Attachments with other
    // names are ignored.
    int complete = 0;
    for (const auto& a : asc.All("appStoreReviewAttachments")) {
      if (sweepAttr(a, "fileName") != "notes.txt") continue;
      auto state = a.attributes.find("assetDeliveryState");
      if (state == a.attributes.end() || sweepDeliveryState(state->second) != "COMPLETE") return false;
      complete++;
    }
    return complete == 1;
  };
  auto attachmentOfRd1 = [](sweepWorld& w, const std::string& id, std::string state, json::Object extra) {
    // The size is that of the text in the form: "Sign in with demo / demo." has 25 characters.
    json::Object attrs{{"fileName", "notes.txt"}, {"fileSize", 25}, {"assetDeliveryState", json::Object{{"state", state}}}};
    for (auto& [k, v] : extra) attrs[k] = v;
    // Goes to the fake only, so the store knows nothing of the attachment, as after a lost reply.
    // The detail rd1 it links to must be put there as well, which is why callers run
    // reviewDetailRd1 first.
    w.asc.Put("appStoreReviewAttachments", id, attrs,
              json::Object{{"appStoreReviewDetail", FakeASC::To("appStoreReviewDetails", "rd1")}});
  };
  const std::string form = formHeaders()[0].second;
  // Rows are filled by position, so the first one passes a null arrangement and two zeros just to
  // reach the last place, the form's header value.
  return {
      {"review attachment", "POST", v1 + "/review-attachments", body, oneNotes, nullptr, 0, 0, form},
      // A reservation of the same file an earlier attempt left waiting for
      // its bytes: deleted, and the file sent again.
      {"review attachment beside a stale reservation", "POST", v1 + "/review-attachments", body,
       [oneNotes](const FakeASC& asc) { return oneNotes(asc) && !asc.Find("appStoreReviewAttachments", "att-stale"); },
       [=](sweepWorld& w) {
         reviewDetailRd1(w);
         attachmentOfRd1(w, "att-stale", "AWAITING_UPLOAD", {});
       },
       0, 0, form},
      // The same file committed by an attempt whose reply was lost: adopted,
      // nothing sent again.
      {"review attachment already committed", "POST", v1 + "/review-attachments", body,
       [oneNotes](const FakeASC& asc) { return oneNotes(asc) && asc.Find("appStoreReviewAttachments", "att-done"); },
       [=](sweepWorld& w) {
         // The check wants att-done itself to remain the only complete notes.txt, so sending the
         // file again fails it even if the old one were deleted. compareReview then expects that
         // id among the stored attachments.
         reviewDetailRd1(w);
         attachmentOfRd1(w, "att-done", "COMPLETE", {{"sourceFileChecksum", "982c462a806f568a892f878080315458"}});
       },
       0, 0, form},
  };
}

TEST(WriteSweep, AppsReview) { expectAllHeld(runSweep(appsFamily("apps-review", reviewRows()))); }
TEST(WriteSweep, AppsReviewAttachment) {
  expectAllHeld(runSweep(appsFamily("apps-review-attachment", attachmentRows())));
}
// A package of app 100, version 1.0 build 8, stored as file_ipa (made once
// by Python's zipfile and plistlib).
void storedPackage(sweepWorld& w) {
  // The static is set up once per process, so later runs use the same package again. The process
  // id in the directory name keeps test processes running side by side from writing to one file.
  // Being static, path needs no capture in the lambda below.
  static const std::string path = [] {
    std::string dir = ::testing::TempDir() + "vellumar-apps-sweep-" + std::to_string(::getpid());
    (void)base::MkdirAll(dir, 0700);
    std::string p = dir + "/App.ipa";
    // The bundle ID and version fit app 100 and v1. The build number is 8 because b1 already has
    // 7; the row can then tell the package's build from the one seeded.
    writePythonIPA(p, "com.example.app", "1.0", "8");
    return p;
  }();
  storedAndRemote(w, [](store::State& st) {
    st.Files.push_back(model::FileRecord{.ID = "file_ipa", .Name = "App.ipa", .Kind = "ipa", .Path = path});
  });
}

// The builds of app 100 at the fake of this build number.
std::vector<FakeASC::Resource> buildsNumbered(const FakeASC& asc, std::string_view number) {
  // Filters by the "version" attribute, which at the fake is the build number and not the version
  // string.
  auto all = sweepChildren(asc, "builds", "app", "100");
  std::erase_if(all, [&](const FakeASC::Resource& b) { return sweepAttr(b, "version") != number; });
  return all;
}

std::vector<sweepRoute> packageRows() {
  return {
      // The package goes up once, whatever failed: a retry adopts the upload
      // App Store Connect took and sends one it never got again.
      {"attach build from a package", "POST", "/api/account/versions/v1/build", R"({"file_id":"file_ipa"})",
       [](const FakeASC& asc) {
         // Three things must hold together: one build 8, v1 attached to it, and a single upload.
         // Two uploads would mean the package was sent again after App Store Connect had taken it.
         // The size is tested before front is called, which an empty vector does not allow.
         auto built = buildsNumbered(asc, "8");
         auto v = asc.Find("appStoreVersions", "v1");
         auto uploads = sweepChildren(asc, "buildUploads", "app", "100");
         return built.size() == 1 && v && sweepRel(*v, "build") == built.front().id && uploads.size() == 1;
       },
       storedPackage},
  };
}

TEST(WriteSweep, AppsPackage) { expectAllHeld(runSweep(appsFamily("apps-package", packageRows()))); }
TEST(WriteSweep, AppsInfo) { expectAllHeld(runSweep(appsFamily("apps-info", infoRows()))); }

}  // namespace
}  // namespace vellumar::engine
