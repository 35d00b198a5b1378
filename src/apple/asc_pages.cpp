// Game Center, custom product pages and product-page experiments with what
// hangs below them, and the two shared edits: the resource patch and the
// locale upsert. The experiment endpoints exist in two generations; the
// newer is asked first and a 404 there sends the request once to the older.
#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_internal.h"
#include "base/strings.h"

namespace vellumar::apple {

using ascint::getWithIncluded;
using ascint::listData;
using ascint::rels1;
using ascint::seg;
using ascint::single;

// --- resource patch and locale upsert --------------------------------------------

namespace {

// Simple case folding of one code point, for the scripts locale names and
// codes are written in (Latin, Greek, Cyrillic); others fold to themselves.
char32_t foldRune(char32_t r) {
  // Lower case sits 32 above upper case in ASCII, so 'A' (0x41) becomes 0x61. Digits, the hyphen
  // and the underscore match none of the ranges and come back unchanged.
  if (r >= 'A' && r <= 'Z') return r + 32;
  // The Latin-1 capitals also sit 32 below their small letters: 0xC9 becomes 0xE9. 0xD7 lies
  // inside the range but is the multiplication sign, which has no case; without the exclusion it
  // would fold to the division sign 0xF7.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // In this block a capital is directly followed by its small letter, so folding adds 1 instead of
  // 32. The excluded code points have no such neighbour, and adding 1 to one of them could turn it
  // into an unrelated letter.
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    // Which parity marks the capital changes within the block. Up to 0x138 and from 0x149 to 0x177
    // capitals are even, as with 0x160, which becomes 0x161. In the other stretches they are odd:
    // 0x141 becomes 0x142 and 0x17D becomes 0x17E. A small letter fails the parity test and is
    // returned as it is.
    bool evenUpper = (r < 0x139) || (r > 0x148 && r < 0x178);
    if (evenUpper ? (r % 2 == 0) : (r % 2 == 1)) return r + 1;
    return r;
  }
  // Greek capitals are 32 below their small letters. 0x3A2 is an unassigned gap in the row, and 32
  // above it stands the final sigma, so it must not be folded.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  // The basic Cyrillic capitals 0x410 to 0x42F map to 0x430 to 0x44F.
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  // The Cyrillic capitals placed before the basic alphabet have their small letters after it,
  // hence the larger distance: 0x401 becomes 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

// Compares two UTF-8 strings code point by code point through foldRune, without building folded
// copies. Only case is ignored: "en-US" equals "EN-us", but "en_US" differs from both because
// separators are compared as they are.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each side advances by the byte length of its own decoded code point. The loop ends only
    // because DecodeRune reports a length above zero while input remains.
    size_t la = 0, lb = 0;
    char32_t ra = base::DecodeRune(a, i, la);
    char32_t rb = base::DecodeRune(b, j, lb);
    if (foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  // Both strings must be used up, otherwise a prefix would count as a match: "en" against "en-US"
  // leaves the loop with bytes remaining in the second and yields false. Two empty strings are
  // equal.
  return i == a.size() && j == b.size();
}

// The creation of a localization of locale under its parent.
ASCWrite createLocalizationOf(std::string_view type, std::string_view parentRelationship, std::string_view parentType,
                              std::string_view parentID, std::string_view locale, const json::Object& attributes) {
  // The locale goes in first and the caller's attributes are laid over it, so a "locale" key among
  // them takes precedence over the argument.
  json::Object attrs{{"locale", std::string(locale)}};
  for (const auto& [k, v] : attributes) attrs[k] = v;
  // The new localization names its parent in the request body; the POST path carries the
  // localization type alone.
  json::Object rels = rels1(parentRelationship, parentType, parentID);
  return {"POST", "/v1/" + std::string(type), ascCreate(type, &attrs, &rels)};
}

}  // namespace

// Builds the PATCH request without sending it. The id passes through seg before it enters the
// path, while the resource type is inserted as given and so has to be a plain type name such as
// "gameCenterDetails". The null last argument leaves relationships out: a patch made here changes
// attributes only.
ASCWrite writes::PatchResource(std::string_view resourceType, std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/" + std::string(resourceType) + "/" + seg(id), ascUpdate(resourceType, id, &attributes, nullptr)};
}

// Sends what writes::PatchResource builds, so a direct patch and the typed update builders further
// down share one request shape.
base::Result<ASCResource> ASC::patchResource(const base::Context& ctx, std::string_view resourceType,
                                             std::string_view id, const json::Object& attributes) const {
  return Send(ctx, writes::PatchResource(resourceType, id, attributes));
}

// Updates the localization whose locale matches, or creates one if none does. The caller passes in
// the finished listing, errors included, so this method decides which listing failures matter. It
// makes at most one write: a matching entry leads to a PATCH and a return, and the POST at the end
// is reached only without a match.
base::Result<ASCResource> ASC::upsertLocalization(const base::Context& ctx,
                                                  base::Result<std::vector<ASCResource>> listed,
                                                  std::string_view localizationType,
                                                  std::string_view parentRelationship, std::string_view parentType,
                                                  std::string_view parentID, std::string_view locale,
                                                  const json::Object& attributes) const {
  std::vector<ASCResource> existing;
  // A 404 from the listing counts as "no localizations yet" and falls through to the creation. Any
  // other failure stops here, since creating without knowing what exists could add a locale a
  // second time.
  if (listed.ok()) {
    existing = std::move(*listed);
  } else if (!IsASCStatus(listed.error(), 404)) {
    return listed.error();
  }
  for (const auto& loc : existing) {
    // The comparison ignores case so that a request for "en-us" updates a listed "en-US" instead
    // of trying to create it again. The first match wins.
    if (!equalFoldUnicode(loc.Attrs<LocalizationAttrs>().Locale, locale)) continue;
    // Only the caller's attributes are sent; the locale is not added, because the existing entry
    // already carries it. A failed patch is returned to the caller and does not lead on to the
    // creation.
    auto updated = TRY(patchResource(ctx, localizationType, loc.ID, attributes));
    // If the answer to the patch names no resource, the listed entry is returned so that the
    // caller still gets a usable ID. Its attributes are then those read before the patch.
    if (updated.ID.empty()) return loc;
    return updated;
  }
  // Reached with an empty listing, a 404 listing or a listing without this locale. Unlike the
  // patch above, the creation has to state the locale and the link to the parent.
  json::Object attrs{{"locale", std::string(locale)}};
  for (const auto& [k, v] : attributes) attrs[k] = v;
  json::Object rels = rels1(parentRelationship, parentType, parentID);
  return ascint::createOne(*this, ctx, "/v1/" + std::string(localizationType), localizationType, &attrs, &rels);
}

// Joins the listing and the upsert for leaderboards and achievements. The listing result is handed
// on unchecked, because upsertLocalization has to see a 404 itself to treat it as an empty list.
base::Result<ASCResource> ASC::upsertGameCenterLocalization(const base::Context& ctx, std::string_view listPath,
                                                            std::string_view localizationType,
                                                            std::string_view parentRelationship,
                                                            std::string_view parentType, std::string_view parentID,
                                                            std::string_view locale,
                                                            const json::Object& attributes) const {
  return upsertLocalization(ctx, listData(*this, ctx, std::string(listPath)), localizationType, parentRelationship,
                            parentType, parentID, locale, attributes);
}

// --- Game Center -----------------------------------------------------------------

base::Result<ASCResourceWithIncluded> ASC::GetGameCenterDetail(const base::Context& ctx,
                                                               std::string_view appID) const {
  // The include parameter brings the leaderboards and achievements back in the same response as
  // the detail, each kind limited to 50. The path is one string: adjacent literals are joined, so
  // the split inside "limit[" adds nothing to it.
  return getWithIncluded(*this, ctx,
                         "/v1/apps/" + seg(appID) +
                             "/gameCenterDetail?include=gameCenterLeaderboards,gameCenterAchievements&limit["
                             "gameCenterLeaderboards]=50&limit[gameCenterAchievements]=50");
}

ASCWrite writes::CreateGameCenterDetail(std::string_view appID) {
  // The detail is created with a link to its app and no attributes, hence the null pointer below.
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v1/gameCenterDetails", ascCreate("gameCenterDetails", nullptr, &rels)};
}

base::Result<ASCResource> ASC::CreateGameCenterDetail(const base::Context& ctx, std::string_view appID,
                                                      bool /*challenges*/) const {
  // The flag is set afterwards with UpdateGameCenterDetail on the existing
  // detail; the creation links the app alone.
  return Send(ctx, writes::CreateGameCenterDetail(appID));
}

ASCWrite writes::UpdateGameCenterDetail(std::string_view id, bool challenges) {
  // The value is sent for false as well as true, so the same call switches challenges on and off.
  return PatchResource("gameCenterDetails", id, json::Object{{"challengeEnabled", challenges}});
}

base::Error ASC::UpdateGameCenterDetail(const base::Context& ctx, std::string_view id, bool challenges) const {
  // Send yields the updated resource or an error; only the error is kept. On success it is the
  // empty error, which tests as false. The other methods here that return base::Error follow the
  // same pattern.
  return Send(ctx, writes::UpdateGameCenterDetail(id, challenges)).error();
}

// The one sortOrder argument sets two attributes: the sort direction and which score counts.
// "low_to_high" gives ASC with BEST_SCORE, "cumulative" gives DESC with MOST_RECENT_SCORE, and an
// empty string gives DESC with BEST_SCORE.
ASCWrite writes::CreateGameCenterLeaderboard(std::string_view detailID, std::string_view referenceName,
                                             std::string_view vendorIdentifier, std::string_view sortOrder) {
  // These two words choose the submission type, not a direction. Neither is in the ascending list
  // below, so both also produce a descending board.
  bool mostRecent = base::EqualFold(sortOrder, "MOST_RECENT_SCORE") || base::EqualFold(sortOrder, "CUMULATIVE");
  std::string order = base::ToUpper(base::TrimSpace(sortOrder));
  // Only these spellings mean ascending. An unknown word is not reported as an error but becomes
  // DESC.
  bool ascending = order == "ASC" || order == "LOW_TO_HIGH" || order == "SMALLER_IS_BETTER";
  // The formatter is fixed to whole numbers at creation. A different one has to be set afterwards
  // through UpdateGameCenterLeaderboard.
  json::Object attrs{{"defaultFormatter", "INTEGER"},
                     {"referenceName", std::string(referenceName)},
                     {"scoreSortType", ascending ? "ASC" : "DESC"},
                     {"submissionType", mostRecent ? "MOST_RECENT_SCORE" : "BEST_SCORE"},
                     {"vendorIdentifier", std::string(vendorIdentifier)}};
  json::Object rels = rels1("gameCenterDetail", "gameCenterDetails", detailID);
  return {"POST", "/v1/gameCenterLeaderboards", ascCreate("gameCenterLeaderboards", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateGameCenterLeaderboard(const base::Context& ctx, std::string_view detailID,
                                                           std::string_view referenceName,
                                                           std::string_view vendorIdentifier,
                                                           std::string_view sortOrder) const {
  return Send(ctx, writes::CreateGameCenterLeaderboard(detailID, referenceName, vendorIdentifier, sortOrder));
}

ASCWrite writes::CreateGameCenterAchievement(std::string_view detailID, std::string_view referenceName,
                                             std::string_view vendorIdentifier, int64_t points) {
  // Zero or negative points are replaced by 10, while a positive value is sent unchanged: 0 and -5
  // become 10, 25 stays 25. No upper limit is applied here, so an excessive value is left for the
  // server to judge.
  json::Object attrs{{"points", points > 0 ? points : int64_t{10}},
                     {"referenceName", std::string(referenceName)},
                     {"repeatable", false},
                     {"showBeforeEarned", true},
                     {"vendorIdentifier", std::string(vendorIdentifier)}};
  json::Object rels = rels1("gameCenterDetail", "gameCenterDetails", detailID);
  return {"POST", "/v1/gameCenterAchievements", ascCreate("gameCenterAchievements", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateGameCenterAchievement(const base::Context& ctx, std::string_view detailID,
                                                           std::string_view referenceName,
                                                           std::string_view vendorIdentifier, int64_t points) const {
  return Send(ctx, writes::CreateGameCenterAchievement(detailID, referenceName, vendorIdentifier, points));
}

// The attributes go out under the names and values the caller gives. The translation done at
// creation does not apply here: the direction must be given as "scoreSortType" with "ASC" or
// "DESC", not as a word like "low_to_high".
ASCWrite writes::UpdateGameCenterLeaderboard(std::string_view id, const json::Object& attributes) {
  return PatchResource("gameCenterLeaderboards", id, attributes);
}

base::Error ASC::UpdateGameCenterLeaderboard(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return Send(ctx, writes::UpdateGameCenterLeaderboard(id, attributes)).error();
}

ASCWrite writes::DeleteGameCenterLeaderboard(std::string_view id) {
  // A deletion has no body, which the empty optional expresses; the id in the path is all that
  // selects the resource.
  return {"DELETE", "/v1/gameCenterLeaderboards/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteGameCenterLeaderboard(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteGameCenterLeaderboard(id)).error();
}

base::Result<std::vector<ASCResource>> ASC::ListGameCenterLeaderboardLocalizations(const base::Context& ctx,
                                                                                   std::string_view id) const {
  return listData(*this, ctx, "/v1/gameCenterLeaderboards/" + seg(id) + "/localizations?limit=50");
}

base::Result<ASCResource> ASC::UpsertGameCenterLeaderboardLocalization(const base::Context& ctx,
                                                                       std::string_view id, std::string_view locale,
                                                                       const json::Object& attributes) const {
  // The listing path is the one ListGameCenterLeaderboardLocalizations reads. The names after it
  // are the localization's type, the singular relationship to the parent and the parent's plural
  // type; they must agree with those in CreateGameCenterLeaderboardLocalization.
  return upsertGameCenterLocalization(ctx, "/v1/gameCenterLeaderboards/" + seg(id) + "/localizations?limit=50",
                                      "gameCenterLeaderboardLocalizations", "gameCenterLeaderboard",
                                      "gameCenterLeaderboards", id, locale, attributes);
}

// Builds a plain creation with no lookup, so it suits a locale known to be absent. The upsert
// above is the way to go when the locale may already exist.
ASCWrite writes::CreateGameCenterLeaderboardLocalization(std::string_view leaderboardID, std::string_view locale,
                                                         const json::Object& attributes) {
  return createLocalizationOf("gameCenterLeaderboardLocalizations", "gameCenterLeaderboard", "gameCenterLeaderboards",
                              leaderboardID, locale, attributes);
}

// Takes the ID of the localization itself, as found in the listing, not that of the leaderboard.
ASCWrite writes::DeleteGameCenterLeaderboardLocalization(std::string_view id) {
  return {"DELETE", "/v1/gameCenterLeaderboardLocalizations/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteGameCenterLeaderboardLocalization(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteGameCenterLeaderboardLocalization(id)).error();
}

// Passes attributes through without the default for points that the creation applies, so a zero
// given here is sent as zero.
ASCWrite writes::UpdateGameCenterAchievement(std::string_view id, const json::Object& attributes) {
  return PatchResource("gameCenterAchievements", id, attributes);
}

base::Error ASC::UpdateGameCenterAchievement(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return Send(ctx, writes::UpdateGameCenterAchievement(id, attributes)).error();
}

ASCWrite writes::DeleteGameCenterAchievement(std::string_view id) {
  return {"DELETE", "/v1/gameCenterAchievements/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteGameCenterAchievement(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteGameCenterAchievement(id)).error();
}

base::Result<std::vector<ASCResource>> ASC::ListGameCenterAchievementLocalizations(const base::Context& ctx,
                                                                                   std::string_view id) const {
  return listData(*this, ctx, "/v1/gameCenterAchievements/" + seg(id) + "/localizations?limit=50");
}

base::Result<ASCResource> ASC::UpsertGameCenterAchievementLocalization(const base::Context& ctx,
                                                                       std::string_view id, std::string_view locale,
                                                                       const json::Object& attributes) const {
  // Follows the leaderboard upsert with the achievement's own path and names. The path, the
  // relationship and the parent type must all speak of achievements, or a new localization would
  // be linked to the wrong kind of parent.
  return upsertGameCenterLocalization(ctx, "/v1/gameCenterAchievements/" + seg(id) + "/localizations?limit=50",
                                      "gameCenterAchievementLocalizations", "gameCenterAchievement",
                                      "gameCenterAchievements", id, locale, attributes);
}

ASCWrite writes::CreateGameCenterAchievementLocalization(std::string_view achievementID, std::string_view locale,
                                                         const json::Object& attributes) {
  return createLocalizationOf("gameCenterAchievementLocalizations", "gameCenterAchievement", "gameCenterAchievements",
                              achievementID, locale, attributes);
}

// As with leaderboards, the ID is that of a single localization; the achievement is not named in
// the request.
ASCWrite writes::DeleteGameCenterAchievementLocalization(std::string_view id) {
  return {"DELETE", "/v1/gameCenterAchievementLocalizations/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteGameCenterAchievementLocalization(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteGameCenterAchievementLocalization(id)).error();
}

// --- custom product pages ----------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListCustomProductPages(const base::Context& ctx,
                                                                   std::string_view appID) const {
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appCustomProductPages?limit=200");
}

// Creates the page with a name and its app only. Deep link and promotional text belong further
// down: a page has versions, and a version has the localizations.
ASCWrite writes::CreateCustomProductPage(std::string_view appID, std::string_view name) {
  json::Object attrs{{"name", std::string(name)}};
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v1/appCustomProductPages", ascCreate("appCustomProductPages", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateCustomProductPage(const base::Context& ctx, std::string_view appID,
                                                       std::string_view name) const {
  return Send(ctx, writes::CreateCustomProductPage(appID, name));
}

ASCWrite writes::UpdateCustomProductPage(std::string_view id, const json::Object& attributes) {
  return PatchResource("appCustomProductPages", id, attributes);
}

base::Error ASC::UpdateCustomProductPage(const base::Context& ctx, std::string_view id,
                                         const json::Object& attributes) const {
  return Send(ctx, writes::UpdateCustomProductPage(id, attributes)).error();
}

ASCWrite writes::DeleteCustomProductPage(std::string_view id) {
  return {"DELETE", "/v1/appCustomProductPages/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteCustomProductPage(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteCustomProductPage(id)).error();
}

// The IDs returned here are what the localization calls below expect as pageVersionID; the page's
// own ID does not fit there.
base::Result<std::vector<ASCResource>> ASC::ListCustomProductPageVersions(const base::Context& ctx,
                                                                          std::string_view pageID) const {
  return listData(*this, ctx, "/v1/appCustomProductPages/" + seg(pageID) + "/appCustomProductPageVersions?limit=50");
}

ASCWrite writes::CreateCustomProductPageVersion(std::string_view pageID, std::string_view deepLink) {
  json::Object rels = rels1("appCustomProductPage", "appCustomProductPages", pageID);
  // The link is trimmed before it is tested, so one made only of spaces counts as absent.
  std::string_view link = base::TrimSpace(deepLink);
  json::Object attrs{{"deepLink", std::string(link)}};
  // Without a link the whole attributes object is left out instead of sending an empty "deepLink".
  // The relationship to the page is sent in both cases.
  return {"POST", "/v1/appCustomProductPageVersions",
          ascCreate("appCustomProductPageVersions", link.empty() ? nullptr : &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateCustomProductPageVersion(const base::Context& ctx, std::string_view pageID,
                                                              std::string_view deepLink) const {
  return Send(ctx, writes::CreateCustomProductPageVersion(pageID, deepLink));
}

base::Result<std::vector<ASCResource>> ASC::ListCustomProductPageLocalizations(const base::Context& ctx,
                                                                               std::string_view pageVersionID) const {
  return listData(*this, ctx,
                  "/v1/appCustomProductPageVersions/" + seg(pageVersionID) +
                      "/appCustomProductPageLocalizations?limit=50");
}

ASCWrite writes::CreateCustomProductPageLocalization(std::string_view pageVersionID, std::string_view locale,
                                                     std::string_view promotionalText) {
  json::Object attrs;
  // Blank text is left out, so the new localization then carries its locale alone. Text with
  // content is sent as given, including surrounding spaces.
  if (!base::IsBlank(promotionalText)) attrs["promotionalText"] = std::string(promotionalText);
  return createLocalizationOf("appCustomProductPageLocalizations", "appCustomProductPageVersion",
                              "appCustomProductPageVersions", pageVersionID, locale, attrs);
}

base::Result<ASCResource> ASC::CreateCustomProductPageLocalization(const base::Context& ctx,
                                                                   std::string_view pageVersionID,
                                                                   std::string_view locale,
                                                                   std::string_view promotionalText) const {
  return Send(ctx, writes::CreateCustomProductPageLocalization(pageVersionID, locale, promotionalText));
}

// Unlike the creation, this sends the text even when it is empty, so an empty argument is an
// explicit new value and not a request to leave the old text alone.
ASCWrite writes::UpdateCustomProductPageLocalization(std::string_view id, std::string_view promotionalText) {
  return PatchResource("appCustomProductPageLocalizations", id,
                       json::Object{{"promotionalText", std::string(promotionalText)}});
}

base::Result<ASCResource> ASC::UpdateCustomProductPageLocalization(const base::Context& ctx, std::string_view id,
                                                                   std::string_view promotionalText) const {
  return Send(ctx, writes::UpdateCustomProductPageLocalization(id, promotionalText));
}

ASCWrite writes::DeleteCustomProductPageLocalization(std::string_view id) {
  return {"DELETE", "/v1/appCustomProductPageLocalizations/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteCustomProductPageLocalization(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteCustomProductPageLocalization(id)).error();
}

// --- experiments -----------------------------------------------------------------

namespace {

// The resource name is the same in both generations; only the version prefix differs. That lets
// one builder serve both by taking the generation as a parameter.
std::string experimentPath(std::string_view id, writes::ExperimentGeneration generation) {
  return (generation == writes::ExperimentGeneration::Newer ? "/v2/" : "/v1/") +
         std::string("appStoreVersionExperiments/") + seg(id);
}

// The write under /v2/ first; only a 404 sends the same change once under
// /v1/.
template <class Build>
base::Error withOlderGeneration(const ASC& c, const base::Context& ctx, Build&& build) {
  // The request is built anew for each generation because the path depends on it. The callable may
  // therefore run twice and should do nothing but build.
  auto e = c.Send(ctx, build(writes::ExperimentGeneration::Newer)).error();
  // Success and errors other than 404 end here, so a 409, for example, is reported as it came and
  // no second write is made.
  if (!e || !IsASCStatus(e, 404)) return e;
  // From here on the caller sees only the outcome of the second request. For an ID unknown to both
  // generations that is the 404 of the older one.
  return c.Send(ctx, build(writes::ExperimentGeneration::Older)).error();
}

// Accepts 1 to 100 inclusive and replaces everything else with 50 instead of moving it to the
// nearest limit: 1 and 100 stay, while 0, -3 and 150 all become 50.
int64_t trafficOrDefault(int64_t trafficProportion) {
  return trafficProportion >= 1 && trafficProportion <= 100 ? trafficProportion : 50;
}

}  // namespace

base::Result<std::vector<ASCResource>> ASC::ListAppExperiments(const base::Context& ctx,
                                                               std::string_view appID) const {
  // The newer experiments are listed through a relationship of the app that lies under /v1/ and
  // carries the V2 in its name. This listing has no second attempt: a 404 goes back to the caller.
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appStoreVersionExperimentsV2?limit=200");
}

ASCWrite writes::CreateAppExperiment(std::string_view appID, std::string_view name, std::string_view platform,
                                     int64_t trafficProportion) {
  // The platform is passed through NormalizeBuildPlatform and the proportion through its default
  // before sending, so neither goes out in the caller's raw form.
  json::Object attrs{{"name", std::string(name)},
                     {"platform", NormalizeBuildPlatform(platform)},
                     {"trafficProportion", trafficOrDefault(trafficProportion)}};
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v2/appStoreVersionExperiments", ascCreate("appStoreVersionExperiments", &attrs, &rels)};
}

ASCWrite writes::CreateVersionExperiment(std::string_view versionID, std::string_view name, int64_t trafficProportion) {
  // The older generation hangs the experiment on a version and knows no
  // platform.
  json::Object attrs{{"name", std::string(name)}, {"trafficProportion", trafficOrDefault(trafficProportion)}};
  // The parent is an App Store version and not the app, so this builder needs a version ID where
  // CreateAppExperiment takes an app ID.
  json::Object rels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return {"POST", "/v1/appStoreVersionExperiments", ascCreate("appStoreVersionExperiments", &attrs, &rels)};
}

// The two attempts need different parents, which is why both appID and versionID are taken. The
// second keeps the name and proportion but drops the platform.
base::Result<ASCResource> ASC::CreateAppExperiment(const base::Context& ctx, std::string_view appID,
                                                   std::string_view versionID, std::string_view name,
                                                   std::string_view platform, int64_t trafficProportion) const {
  auto newer = Send(ctx, writes::CreateAppExperiment(appID, name, platform, trafficProportion));
  // A blank versionID rules out the older form, which cannot be built without a version. The 404
  // of the first request is then returned as the result.
  if (newer.ok() || !IsASCStatus(newer.error(), 404) || base::IsBlank(versionID)) return newer;
  return Send(ctx, writes::CreateVersionExperiment(versionID, name, trafficProportion));
}

ASCWrite writes::UpdateAppExperiment(std::string_view id, const json::Object& attributes,
                                     ExperimentGeneration generation) {
  // The body is identical for both generations, including the type name; only the path tells them
  // apart.
  return {"PATCH", experimentPath(id, generation), ascUpdate("appStoreVersionExperiments", id, &attributes, nullptr)};
}

base::Error ASC::UpdateAppExperiment(const base::Context& ctx, std::string_view id,
                                     const json::Object& attributes) const {
  // The lambda holds references to the arguments. That is sound because withOlderGeneration calls
  // it before returning and does not keep it.
  return withOlderGeneration(*this, ctx, [&](writes::ExperimentGeneration g) {
    return writes::UpdateAppExperiment(id, attributes, g);
  });
}

ASCWrite writes::DeleteAppExperiment(std::string_view id, ExperimentGeneration generation) {
  return {"DELETE", experimentPath(id, generation), std::nullopt};
}

base::Error ASC::DeleteAppExperiment(const base::Context& ctx, std::string_view id) const {
  return withOlderGeneration(*this, ctx, [&](writes::ExperimentGeneration g) { return writes::DeleteAppExperiment(id, g); });
}

base::Result<std::vector<ASCResource>> ASC::ListExperimentTreatments(const base::Context& ctx,
                                                                     std::string_view experimentID) const {
  // The part after the version prefix is the same for both requests, so it is built once and
  // cannot drift apart between them.
  std::string tail = "appStoreVersionExperiments/" + seg(experimentID) + "/appStoreVersionExperimentTreatments?limit=50";
  auto newer = listData(*this, ctx, "/v2/" + tail);
  // An empty list is a success and is returned as such; only the 404 status leads to the older
  // path.
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx, "/v1/" + tail);
}

// Treatments are created at the same /v1/ address for both generations. The generation changes
// only the name of the relationship to the experiment, while the linked type stays
// "appStoreVersionExperiments".
ASCWrite writes::CreateExperimentTreatment(std::string_view experimentID, std::string_view name,
                                           std::string_view appIconName, ExperimentGeneration generation) {
  json::Object attrs{{"name", std::string(name)}};
  // A blank icon name is left out of the request; otherwise it is sent trimmed, so "  IconB "
  // becomes "IconB".
  if (!base::IsBlank(appIconName)) attrs["appIconName"] = std::string(base::TrimSpace(appIconName));
  std::string_view relationship =
      generation == ExperimentGeneration::Newer ? "appStoreVersionExperimentV2" : "appStoreVersionExperiment";
  json::Object rels = rels1(relationship, "appStoreVersionExperiments", experimentID);
  return {"POST", "/v1/appStoreVersionExperimentTreatments",
          ascCreate("appStoreVersionExperimentTreatments", &attrs, &rels)};
}

// Wider than the 404 test used for the experiments themselves. Both attempts to create a treatment
// go to the same address, so a refusal concerns the link in the body and can come back as a
// conflict or an unprocessable request.
bool RefusesNewerExperimentLink(const base::Error& err) {
  // Experiments of the older generation refuse the newer relationship name
  // in one of these ways.
  return IsASCStatus(err, 404) || IsASCStatus(err, 409) || IsASCStatus(err, 422);
}

base::Result<ASCResource> ASC::CreateExperimentTreatment(const base::Context& ctx, std::string_view experimentID,
                                                         std::string_view name,
                                                         std::string_view appIconName) const {
  auto newer = Send(ctx, writes::CreateExperimentTreatment(experimentID, name, appIconName));
  // Other failures, such as a 401 or a 500, are returned at once. After one of the accepted
  // refusals the same name and icon are sent again under the older relationship name, and the
  // result of that second request is the one returned.
  if (newer.ok() || !RefusesNewerExperimentLink(newer.error())) return newer;
  return Send(ctx, writes::CreateExperimentTreatment(experimentID, name, appIconName,
                                                     writes::ExperimentGeneration::Older));
}

// No generation is needed once a treatment exists: it is addressed by its own ID under /v1/, and
// the patch does not mention the experiment it belongs to.
ASCWrite writes::UpdateExperimentTreatment(std::string_view id, const json::Object& attributes) {
  return PatchResource("appStoreVersionExperimentTreatments", id, attributes);
}

base::Result<ASCResource> ASC::UpdateExperimentTreatment(const base::Context& ctx, std::string_view id,
                                                         const json::Object& attributes) const {
  return Send(ctx, writes::UpdateExperimentTreatment(id, attributes));
}

// Removes a single treatment by its own ID; the experiment is not named, so no second attempt
// under another prefix is involved.
ASCWrite writes::DeleteExperimentTreatment(std::string_view id) {
  return {"DELETE", "/v1/appStoreVersionExperimentTreatments/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteExperimentTreatment(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteExperimentTreatment(id)).error();
}

}  // namespace vellumar::apple
