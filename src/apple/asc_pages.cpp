// Game Center, custom product pages and product-page experiments with what
// hangs below them, and the two shared edits: the resource patch and the
// locale upsert. The experiment endpoints exist in two generations; the
// newer is asked first and a 404 there sends the request once to the older.
#include "apple/asc.h"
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
  if (r >= 'A' && r <= 'Z') return r + 32;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    bool evenUpper = (r < 0x139) || (r > 0x148 && r < 0x178);
    if (evenUpper ? (r % 2 == 0) : (r % 2 == 1)) return r + 1;
    return r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ra = base::DecodeRune(a, i, la);
    char32_t rb = base::DecodeRune(b, j, lb);
    if (foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

base::Result<ASCResource> ASC::patchResource(const base::Context& ctx, std::string_view resourceType,
                                             std::string_view id, const json::Object& attributes) const {
  json::Value body = ascUpdate(resourceType, id, &attributes, nullptr);
  return single(*this, ctx, "PATCH", "/v1/" + std::string(resourceType) + "/" + seg(id), &body);
}

base::Result<ASCResource> ASC::upsertLocalization(const base::Context& ctx,
                                                  base::Result<std::vector<ASCResource>> listed,
                                                  std::string_view localizationType,
                                                  std::string_view parentRelationship, std::string_view parentType,
                                                  std::string_view parentID, std::string_view locale,
                                                  const json::Object& attributes) const {
  std::vector<ASCResource> existing;
  if (listed.ok()) {
    existing = std::move(*listed);
  } else if (!IsASCStatus(listed.error(), 404)) {
    return listed.error();
  }
  for (const auto& loc : existing) {
    if (!equalFoldUnicode(loc.AttrString("locale"), locale)) continue;
    auto updated = TRY(patchResource(ctx, localizationType, loc.ID, attributes));
    if (updated.ID.empty()) return loc;
    return updated;
  }
  json::Object attrs{{"locale", std::string(locale)}};
  for (const auto& [k, v] : attributes) attrs[k] = v;
  json::Object rels = rels1(parentRelationship, parentType, parentID);
  return ascint::createOne(*this, ctx, "/v1/" + std::string(localizationType), localizationType, &attrs, &rels);
}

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
  return getWithIncluded(*this, ctx,
                         "/v1/apps/" + seg(appID) +
                             "/gameCenterDetail?include=gameCenterLeaderboards,gameCenterAchievements&limit["
                             "gameCenterLeaderboards]=50&limit[gameCenterAchievements]=50");
}

base::Result<ASCResource> ASC::CreateGameCenterDetail(const base::Context& ctx, std::string_view appID,
                                                      bool /*challenges*/) const {
  // The flag is set afterwards with UpdateGameCenterDetail on the existing
  // detail; the creation links the app alone.
  json::Object rels = rels1("app", "apps", appID);
  return ascint::createOne(*this, ctx, "/v1/gameCenterDetails", "gameCenterDetails", nullptr, &rels);
}

base::Error ASC::UpdateGameCenterDetail(const base::Context& ctx, std::string_view id, bool challenges) const {
  return ascint::updateAttrs(*this, ctx, "/v1/gameCenterDetails/" + seg(id), "gameCenterDetails", id,
                             json::Object{{"challengeEnabled", challenges}});
}

base::Result<ASCResource> ASC::CreateGameCenterLeaderboard(const base::Context& ctx, std::string_view detailID,
                                                           std::string_view referenceName,
                                                           std::string_view vendorIdentifier,
                                                           std::string_view sortOrder) const {
  bool mostRecent = base::EqualFold(sortOrder, "MOST_RECENT_SCORE") || base::EqualFold(sortOrder, "CUMULATIVE");
  std::string order = base::ToUpper(base::TrimSpace(sortOrder));
  bool ascending = order == "ASC" || order == "LOW_TO_HIGH" || order == "SMALLER_IS_BETTER";
  json::Object attrs{{"defaultFormatter", "INTEGER"},
                     {"referenceName", std::string(referenceName)},
                     {"scoreSortType", ascending ? "ASC" : "DESC"},
                     {"submissionType", mostRecent ? "MOST_RECENT_SCORE" : "BEST_SCORE"},
                     {"vendorIdentifier", std::string(vendorIdentifier)}};
  json::Object rels = rels1("gameCenterDetail", "gameCenterDetails", detailID);
  return ascint::createOne(*this, ctx, "/v1/gameCenterLeaderboards", "gameCenterLeaderboards", &attrs, &rels);
}

base::Result<ASCResource> ASC::CreateGameCenterAchievement(const base::Context& ctx, std::string_view detailID,
                                                           std::string_view referenceName,
                                                           std::string_view vendorIdentifier, int64_t points) const {
  json::Object attrs{{"points", points > 0 ? points : int64_t{10}},
                     {"referenceName", std::string(referenceName)},
                     {"repeatable", false},
                     {"showBeforeEarned", true},
                     {"vendorIdentifier", std::string(vendorIdentifier)}};
  json::Object rels = rels1("gameCenterDetail", "gameCenterDetails", detailID);
  return ascint::createOne(*this, ctx, "/v1/gameCenterAchievements", "gameCenterAchievements", &attrs, &rels);
}

base::Error ASC::UpdateGameCenterLeaderboard(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return patchResource(ctx, "gameCenterLeaderboards", id, attributes).error();
}

base::Error ASC::DeleteGameCenterLeaderboard(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/gameCenterLeaderboards/" + seg(id));
}

base::Result<std::vector<ASCResource>> ASC::ListGameCenterLeaderboardLocalizations(const base::Context& ctx,
                                                                                   std::string_view id) const {
  return listData(*this, ctx, "/v1/gameCenterLeaderboards/" + seg(id) + "/localizations?limit=50");
}

base::Result<ASCResource> ASC::UpsertGameCenterLeaderboardLocalization(const base::Context& ctx,
                                                                       std::string_view id, std::string_view locale,
                                                                       const json::Object& attributes) const {
  return upsertGameCenterLocalization(ctx, "/v1/gameCenterLeaderboards/" + seg(id) + "/localizations?limit=50",
                                      "gameCenterLeaderboardLocalizations", "gameCenterLeaderboard",
                                      "gameCenterLeaderboards", id, locale, attributes);
}

base::Error ASC::DeleteGameCenterLeaderboardLocalization(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/gameCenterLeaderboardLocalizations/" + seg(id));
}

base::Error ASC::UpdateGameCenterAchievement(const base::Context& ctx, std::string_view id,
                                             const json::Object& attributes) const {
  return patchResource(ctx, "gameCenterAchievements", id, attributes).error();
}

base::Error ASC::DeleteGameCenterAchievement(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/gameCenterAchievements/" + seg(id));
}

base::Result<std::vector<ASCResource>> ASC::ListGameCenterAchievementLocalizations(const base::Context& ctx,
                                                                                   std::string_view id) const {
  return listData(*this, ctx, "/v1/gameCenterAchievements/" + seg(id) + "/localizations?limit=50");
}

base::Result<ASCResource> ASC::UpsertGameCenterAchievementLocalization(const base::Context& ctx,
                                                                       std::string_view id, std::string_view locale,
                                                                       const json::Object& attributes) const {
  return upsertGameCenterLocalization(ctx, "/v1/gameCenterAchievements/" + seg(id) + "/localizations?limit=50",
                                      "gameCenterAchievementLocalizations", "gameCenterAchievement",
                                      "gameCenterAchievements", id, locale, attributes);
}

base::Error ASC::DeleteGameCenterAchievementLocalization(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/gameCenterAchievementLocalizations/" + seg(id));
}

// --- custom product pages ----------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListCustomProductPages(const base::Context& ctx,
                                                                   std::string_view appID) const {
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appCustomProductPages?limit=200");
}

base::Result<ASCResource> ASC::CreateCustomProductPage(const base::Context& ctx, std::string_view appID,
                                                       std::string_view name) const {
  json::Object attrs{{"name", std::string(name)}};
  json::Object rels = rels1("app", "apps", appID);
  return ascint::createOne(*this, ctx, "/v1/appCustomProductPages", "appCustomProductPages", &attrs, &rels);
}

base::Error ASC::UpdateCustomProductPage(const base::Context& ctx, std::string_view id,
                                         const json::Object& attributes) const {
  return ascint::updateAttrs(*this, ctx, "/v1/appCustomProductPages/" + seg(id), "appCustomProductPages", id,
                             attributes);
}

base::Error ASC::DeleteCustomProductPage(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/appCustomProductPages/" + seg(id));
}

base::Result<std::vector<ASCResource>> ASC::ListCustomProductPageVersions(const base::Context& ctx,
                                                                          std::string_view pageID) const {
  return listData(*this, ctx, "/v1/appCustomProductPages/" + seg(pageID) + "/appCustomProductPageVersions?limit=50");
}

base::Result<ASCResource> ASC::CreateCustomProductPageVersion(const base::Context& ctx, std::string_view pageID,
                                                              std::string_view deepLink) const {
  json::Object rels = rels1("appCustomProductPage", "appCustomProductPages", pageID);
  std::string_view link = base::TrimSpace(deepLink);
  json::Object attrs{{"deepLink", std::string(link)}};
  return ascint::createOne(*this, ctx, "/v1/appCustomProductPageVersions", "appCustomProductPageVersions",
                           link.empty() ? nullptr : &attrs, &rels);
}

base::Result<std::vector<ASCResource>> ASC::ListCustomProductPageLocalizations(const base::Context& ctx,
                                                                               std::string_view pageVersionID) const {
  return listData(*this, ctx,
                  "/v1/appCustomProductPageVersions/" + seg(pageVersionID) +
                      "/appCustomProductPageLocalizations?limit=50");
}

base::Result<ASCResource> ASC::CreateCustomProductPageLocalization(const base::Context& ctx,
                                                                   std::string_view pageVersionID,
                                                                   std::string_view locale,
                                                                   std::string_view promotionalText) const {
  json::Object attrs{{"locale", std::string(locale)}};
  if (!base::IsBlank(promotionalText)) attrs["promotionalText"] = std::string(promotionalText);
  json::Object rels = rels1("appCustomProductPageVersion", "appCustomProductPageVersions", pageVersionID);
  return ascint::createOne(*this, ctx, "/v1/appCustomProductPageLocalizations", "appCustomProductPageLocalizations",
                           &attrs, &rels);
}

base::Result<ASCResource> ASC::UpdateCustomProductPageLocalization(const base::Context& ctx, std::string_view id,
                                                                   std::string_view promotionalText) const {
  return patchResource(ctx, "appCustomProductPageLocalizations", id,
                       json::Object{{"promotionalText", std::string(promotionalText)}});
}

base::Error ASC::DeleteCustomProductPageLocalization(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/appCustomProductPageLocalizations/" + seg(id));
}

// --- experiments -----------------------------------------------------------------

namespace {

// The request under /v2/ first; only a 404 sends the same request once
// under /v1/.
base::Error withOlderGeneration(const ASC& c, const base::Context& ctx, std::string_view method,
                                const std::string& tail, const json::Value* body) {
  auto e = c.Do(ctx, method, "/v2/" + tail, body);
  if (!e || !IsASCStatus(e, 404)) return e;
  return c.Do(ctx, method, "/v1/" + tail, body);
}

}  // namespace

base::Result<std::vector<ASCResource>> ASC::ListAppExperiments(const base::Context& ctx,
                                                               std::string_view appID) const {
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appStoreVersionExperimentsV2?limit=200");
}

base::Result<ASCResource> ASC::CreateAppExperiment(const base::Context& ctx, std::string_view appID,
                                                   std::string_view versionID, std::string_view name,
                                                   std::string_view platform, int64_t trafficProportion) const {
  int64_t traffic = trafficProportion >= 1 && trafficProportion <= 100 ? trafficProportion : 50;
  json::Object attrs{{"name", std::string(name)},
                     {"platform", NormalizeBuildPlatform(platform)},
                     {"trafficProportion", traffic}};
  json::Object rels = rels1("app", "apps", appID);
  auto newer = ascint::createOne(*this, ctx, "/v2/appStoreVersionExperiments", "appStoreVersionExperiments", &attrs,
                                 &rels);
  if (newer.ok() || !IsASCStatus(newer.error(), 404) || base::IsBlank(versionID)) return newer;
  // The older generation hangs the experiment on a version and knows no
  // platform.
  json::Object oldAttrs{{"name", std::string(name)}, {"trafficProportion", traffic}};
  json::Object oldRels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return ascint::createOne(*this, ctx, "/v1/appStoreVersionExperiments", "appStoreVersionExperiments", &oldAttrs,
                           &oldRels);
}

base::Error ASC::UpdateAppExperiment(const base::Context& ctx, std::string_view id,
                                     const json::Object& attributes) const {
  json::Value body = ascUpdate("appStoreVersionExperiments", id, &attributes, nullptr);
  return withOlderGeneration(*this, ctx, "PATCH", "appStoreVersionExperiments/" + seg(id), &body);
}

base::Error ASC::DeleteAppExperiment(const base::Context& ctx, std::string_view id) const {
  return withOlderGeneration(*this, ctx, "DELETE", "appStoreVersionExperiments/" + seg(id), nullptr);
}

base::Result<std::vector<ASCResource>> ASC::ListExperimentTreatments(const base::Context& ctx,
                                                                     std::string_view experimentID) const {
  std::string tail = "appStoreVersionExperiments/" + seg(experimentID) + "/appStoreVersionExperimentTreatments?limit=50";
  auto newer = listData(*this, ctx, "/v2/" + tail);
  if (newer.ok() || !IsASCStatus(newer.error(), 404)) return newer;
  return listData(*this, ctx, "/v1/" + tail);
}

base::Result<ASCResource> ASC::CreateExperimentTreatment(const base::Context& ctx, std::string_view experimentID,
                                                         std::string_view name,
                                                         std::string_view appIconName) const {
  json::Object attrs{{"name", std::string(name)}};
  if (!base::IsBlank(appIconName)) attrs["appIconName"] = std::string(base::TrimSpace(appIconName));
  auto create = [&](std::string_view relationship) {
    json::Object rels = rels1(relationship, "appStoreVersionExperiments", experimentID);
    return ascint::createOne(*this, ctx, "/v1/appStoreVersionExperimentTreatments",
                             "appStoreVersionExperimentTreatments", &attrs, &rels);
  };
  auto newer = create("appStoreVersionExperimentV2");
  if (newer.ok()) return newer;
  const auto& e = newer.error();
  // Experiments of the older generation refuse the newer relationship name
  // in one of these ways.
  if (!IsASCStatus(e, 404) && !IsASCStatus(e, 409) && !IsASCStatus(e, 422)) return newer;
  return create("appStoreVersionExperiment");
}

base::Result<ASCResource> ASC::UpdateExperimentTreatment(const base::Context& ctx, std::string_view id,
                                                         const json::Object& attributes) const {
  return patchResource(ctx, "appStoreVersionExperimentTreatments", id, attributes);
}

base::Error ASC::DeleteExperimentTreatment(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/appStoreVersionExperimentTreatments/" + seg(id));
}

}  // namespace vellumar::apple
