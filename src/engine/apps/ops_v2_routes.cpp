// The listing-extension routes (purchase extras, subscription groups,
// customer reviews, App Review details, TestFlight notes, Game Center
// edits, custom pages from a version, experiment treatments, translation
// settings). Each of those families adds its rows here, in this order, as it
// lands; none coincides with another route of the engine.
#include "engine/core/server.h"

namespace vellumar::engine {

// Binds method-and-path patterns to member functions of Server, one route call per endpoint, and
// does no request work of its own. A segment in braces is a wildcard that is looked up by its
// name, as in PathValue("id"), so a rename here has to be matched by the code that reads it. Where
// rows share a path, the HTTP method alone selects the handler. The meaning of {id} depends on the
// segment before it: an app under /apps/, a version under /versions/.
void Server::registerOpsV2Routes() {
  // Shares its path with the PUT below, and neither carries a localization id, so both address the
  // purchase's localizations as a collection.
  route("GET /api/account/apps/{id}/iaps/{iapId}/localizations", &Server::handleIAPLocalizationsGet);
  route("PUT /api/account/apps/{id}/iaps/{iapId}/localizations", &Server::handleIAPLocalizationsUpsert);
  // A separate path from the singular price of the next row: points are read here, while the price
  // is written there.
  route("GET /api/account/apps/{id}/iaps/{iapId}/price-points", &Server::handleIAPPricePoints);
  route("PUT /api/account/apps/{id}/iaps/{iapId}/price", &Server::handleIAPPriceUpdate);
  route("POST /api/account/apps/{id}/iaps/{iapId}/screenshot", &Server::handleIAPReviewScreenshotUpload);
  route("GET /api/account/apps/{id}/subscription-groups", &Server::handleSubscriptionGroupsList);
  route("POST /api/account/apps/{id}/subscription-groups", &Server::handleSubscriptionGroupCreate);
  route("GET /api/account/apps/{id}/reviews", &Server::handleCustomerReviewsList);
  // The response hangs under the review it answers, so the path needs both ids: {id} for the app
  // and {rid} for the review.
  route("POST /api/account/apps/{id}/reviews/{rid}/response", &Server::handleCustomerReviewResponse);
  route("GET /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailGet);
  route("POST /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailUpsert);
  route("POST /api/account/versions/{id}/review-attachments", &Server::handleVersionReviewAttachmentUpload);
  // Build routes name the app as well as the build, so a handler has two values to look up, {id}
  // and {bid}.
  route("GET /api/account/apps/{id}/builds/{bid}/beta-notes", &Server::handleBetaBuildNotesGet);
  route("PUT /api/account/apps/{id}/builds/{bid}/beta-notes", &Server::handleBetaBuildNotesUpsert);
  route("POST /api/account/apps/{id}/builds/{bid}/beta-submit", &Server::handleBetaBuildSubmit);
  // Game Center edits (engagement/game_center_items.cpp).
  route("PATCH /api/account/apps/{id}/game-center/leaderboards/{lbid}", &Server::handleGCLeaderboardUpdate);
  route("DELETE /api/account/apps/{id}/game-center/leaderboards/{lbid}", &Server::handleGCLeaderboardDelete);
  route("GET /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations",
        &Server::handleGCLeaderboardLocalizationsList);
  // The upsert goes to the collection path without a {locId}; only the DELETE below names a single
  // localization in its path.
  route("PUT /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations",
        &Server::handleGCLeaderboardLocalizationUpsert);
  route("DELETE /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations/{locId}",
        &Server::handleGCLeaderboardLocalizationDelete);
  // Achievements mirror the leaderboard rows one for one, with {achid} in place of {lbid}; a
  // change to one family's paths usually has a twin in the other.
  route("PATCH /api/account/apps/{id}/game-center/achievements/{achid}", &Server::handleGCAchievementUpdate);
  route("DELETE /api/account/apps/{id}/game-center/achievements/{achid}", &Server::handleGCAchievementDelete);
  route("GET /api/account/apps/{id}/game-center/achievements/{achid}/localizations",
        &Server::handleGCAchievementLocalizationsList);
  route("PUT /api/account/apps/{id}/game-center/achievements/{achid}/localizations",
        &Server::handleGCAchievementLocalizationUpsert);
  route("DELETE /api/account/apps/{id}/game-center/achievements/{achid}/localizations/{locId}",
        &Server::handleGCAchievementLocalizationDelete);
  // Custom pages from a version (engagement/custom_pages_versions.cpp).
  route("POST /api/account/apps/{id}/custom-pages/from-version", &Server::handleCustomPageFromVersion);
  route("GET /api/account/apps/{id}/custom-pages/{pid}/localizations", &Server::handleCustomPageLocalizationsList);
  route("POST /api/account/apps/{id}/custom-pages/{pid}/localizations", &Server::handleCustomPageLocalizationCreate);
  // The wildcard for a localization is {lid} here but {locId} in the Game Center rows, so lookup
  // code can't be copied between them unchanged.
  route("PATCH /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}",
        &Server::handleCustomPageLocalizationUpdate);
  route("DELETE /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}",
        &Server::handleCustomPageLocalizationDelete);
  // Experiment treatments (engagement/experiments_treatments.cpp).
  route("GET /api/account/apps/{id}/experiments/{eid}/treatments", &Server::handleExperimentTreatmentsList);
  route("POST /api/account/apps/{id}/experiments/{eid}/treatments", &Server::handleExperimentTreatmentCreate);
  // PATCH and DELETE need {tid} for one treatment, while the list and the create above stop at the
  // experiment.
  route("PATCH /api/account/apps/{id}/experiments/{eid}/treatments/{tid}", &Server::handleExperimentTreatmentUpdate);
  route("DELETE /api/account/apps/{id}/experiments/{eid}/treatments/{tid}", &Server::handleExperimentTreatmentDelete);
}

}  // namespace vellumar::engine
