// Writes to App Store Connect described as data: what to send, not the
// sending. The engine's one write path (engine/core/remote_write.h) is the
// only place that sends them, so the order of a write (the stored record
// first, adoption after an unknown outcome, the store step, the error
// mapping) cannot be skipped by a family that calls the client itself.
//
// Each builder is a pure function of its arguments: it reads no clock,
// state or network, so a handler may build a write before deciding to send
// it, and a test can compare what would be sent. The client's typed
// methods of the same name (ASC::CreateBetaGroup and the rest) send exactly
// these descriptions; they stay for the client's own callers and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace vellumar::apple {

// One App Store Connect request that changes something. The path is the
// API path with its query, as ASC::Do takes it ("/v1/betaGroups/42"); ids
// in it are already escaped as path segments.
struct ASCWrite {
  std::string method;               // "POST", "PATCH" or "DELETE"
  std::string path;
  std::optional<json::Value> body;  // the JSON:API document, when the write has one
};

// The builders, one section a family; each is defined beside the client's
// typed method that sends it.
namespace writes {

// --- TestFlight (asc_testflight.cpp)
ASCWrite CreateBetaGroup(std::string_view appID, std::string_view name, bool internal, bool publicLinkEnabled,
                         int64_t publicLinkLimit, bool feedbackEnabled);
ASCWrite DeleteBetaGroup(std::string_view id);
ASCWrite AddBetaTester(std::string_view groupID, std::string_view email, std::string_view firstName,
                       std::string_view lastName);
ASCWrite RemoveBetaTesterFromGroup(std::string_view groupID, std::string_view testerID);
// A tester App Store Connect already knows (of another group or app, or
// removed from this group) joins the group through its relationship.
ASCWrite AddBetaTesterToGroup(std::string_view groupID, std::string_view testerID);
ASCWrite AddBuildToBetaGroup(std::string_view groupID, std::string_view buildID);

// --- Apps, versions, localizations, builds (asc_ops.cpp, asc.cpp)
ASCWrite CreateAppStoreVersion(std::string_view appID, std::string_view versionString, std::string_view platform,
                               std::string_view releaseType);
ASCWrite UpdateAppStoreVersion(std::string_view id, const json::Object& attributes);
ASCWrite AttachBuildToVersion(std::string_view versionID, std::string_view buildID);
// A build upload whose file was never committed (asc_upload.cpp sends the rest
// of a build upload itself).
ASCWrite DeleteBuildUpload(std::string_view id);
ASCWrite UpdateBuildCompliance(std::string_view buildID, bool usesNonExemptEncryption);
ASCWrite CreatePhasedRelease(std::string_view versionID, std::string_view state);
ASCWrite UpdatePhasedRelease(std::string_view id, std::string_view state);
ASCWrite DeletePhasedRelease(std::string_view id);
// The version's App Review detail: made once per version, then changed.
ASCWrite CreateReviewDetail(std::string_view versionID, const json::Object& attributes);
ASCWrite UpdateReviewDetail(std::string_view id, const json::Object& attributes);
// attributes (when given) without the locale, which the builder adds.
ASCWrite CreateAppStoreVersionLocalization(std::string_view versionID, std::string_view locale,
                                           const json::Object* attributes);
ASCWrite UpdateAppStoreVersionLocalization(std::string_view id, const json::Object& attributes);
ASCWrite UpdateApp(std::string_view id, const json::Object& attributes);
// A blank secondary category clears it.
ASCWrite UpdateAppInfoCategories(std::string_view appInfoID, std::string_view primaryCategoryID,
                                 std::string_view secondaryCategoryID);
ASCWrite CreateAppInfoLocalization(std::string_view appInfoID, std::string_view locale, const json::Object* attributes);
ASCWrite UpdateAppInfoLocalization(std::string_view id, const json::Object& attributes);
ASCWrite UpdateAgeRatingDeclaration(std::string_view id, const json::Object& attributes);
ASCWrite CreateVersionReleaseRequest(std::string_view versionID);
ASCWrite CreateReviewSubmission(std::string_view appID, std::string_view platform);
ASCWrite AddReviewSubmissionItem(std::string_view submissionID, std::string_view versionID);
ASCWrite SubmitReview(std::string_view submissionID);
ASCWrite CancelReviewSubmission(std::string_view id);

// --- Purchases, subscriptions, price, availability (asc_purchases.cpp)
// A blank review note is not sent.
ASCWrite CreateIAPV2(std::string_view appID, std::string_view productID, std::string_view name,
                     std::string_view iapType, std::string_view reviewNote);
ASCWrite UpdateIAPV2(std::string_view id, const json::Object& attributes);
ASCWrite DeleteIAPV2(std::string_view id);
ASCWrite UpdateSubscription(std::string_view id, const json::Object& attributes);
ASCWrite DeleteSubscription(std::string_view id);
ASCWrite CreateSubscriptionGroup(std::string_view appID, std::string_view referenceName);
// A new schedule whose one manual price, from today on, is the price point
// in the base territory; it replaces the schedule before it.
ASCWrite CreateAppPriceSchedule(std::string_view appID, std::string_view baseTerritory, std::string_view pricePointID);
ASCWrite SetIAPPriceSchedule(std::string_view iapID, std::string_view baseTerritoryID, std::string_view pricePointID);
ASCWrite UpdateTerritoryAvailability(std::string_view id, const json::Object& attributes);
// The app's availability with one territory availability per code ("ALL"
// and blanks skipped), each with available, and pre-order with its release
// date when preOrder.
ASCWrite CreateAppAvailabilityV2WithOptions(std::string_view appID, bool availableInNewTerritories, bool available,
                                            bool preOrder, std::string_view releaseDate,
                                            const std::vector<std::string>& territories);
// Name and description trimmed; blank ones are not sent.
ASCWrite CreateIAPLocalization(std::string_view iapID, std::string_view locale, std::string_view name,
                               std::string_view description);
ASCWrite UpdateIAPLocalization(std::string_view id, std::string_view name, std::string_view description);
// The reservation of a review screenshot (its reply carries the upload
// operations), its commit once the bytes are there, and its removal.
ASCWrite ReserveIAPReviewScreenshot(std::string_view iapID, std::string_view fileName, int64_t fileSize);
ASCWrite CommitIAPReviewScreenshot(std::string_view id, std::string_view md5);
ASCWrite DeleteIAPReviewScreenshot(std::string_view id);

// --- Engagement: custom pages, experiments, Game Center, reviews (asc_pages.cpp, asc_testflight.cpp)
// PATCH /v1/<type>/<id> with these attributes.
ASCWrite PatchResource(std::string_view resourceType, std::string_view id, const json::Object& attributes);
// Game Center: the detail is made linking the app alone; challenges are a
// change of the detail made afterwards.
ASCWrite CreateGameCenterDetail(std::string_view appID);
ASCWrite UpdateGameCenterDetail(std::string_view id, bool challenges);
ASCWrite CreateGameCenterLeaderboard(std::string_view detailID, std::string_view referenceName,
                                     std::string_view vendorIdentifier, std::string_view sortOrder);
ASCWrite CreateGameCenterAchievement(std::string_view detailID, std::string_view referenceName,
                                     std::string_view vendorIdentifier, int64_t points);
ASCWrite UpdateGameCenterLeaderboard(std::string_view id, const json::Object& attributes);
ASCWrite DeleteGameCenterLeaderboard(std::string_view id);
ASCWrite UpdateGameCenterAchievement(std::string_view id, const json::Object& attributes);
ASCWrite DeleteGameCenterAchievement(std::string_view id);
// A localization of the leaderboard or achievement: locale and attributes.
ASCWrite CreateGameCenterLeaderboardLocalization(std::string_view leaderboardID, std::string_view locale,
                                                 const json::Object& attributes);
ASCWrite CreateGameCenterAchievementLocalization(std::string_view achievementID, std::string_view locale,
                                                 const json::Object& attributes);
ASCWrite DeleteGameCenterLeaderboardLocalization(std::string_view id);
ASCWrite DeleteGameCenterAchievementLocalization(std::string_view id);
// Custom product pages, their versions and localizations.
ASCWrite CreateCustomProductPage(std::string_view appID, std::string_view name);
ASCWrite UpdateCustomProductPage(std::string_view id, const json::Object& attributes);
ASCWrite DeleteCustomProductPage(std::string_view id);
// A blank deep link is left out.
ASCWrite CreateCustomProductPageVersion(std::string_view pageID, std::string_view deepLink);
// A blank promotional text is left out.
ASCWrite CreateCustomProductPageLocalization(std::string_view pageVersionID, std::string_view locale,
                                             std::string_view promotionalText);
ASCWrite UpdateCustomProductPageLocalization(std::string_view id, std::string_view promotionalText);
ASCWrite DeleteCustomProductPageLocalization(std::string_view id);
// Experiments exist in two generations: the newer is bound to the app and
// lives under /v2/, the older is bound to an App Store version (and knows
// no platform) under /v1/.
enum class ExperimentGeneration { Newer, Older };
ASCWrite CreateAppExperiment(std::string_view appID, std::string_view name, std::string_view platform,
                             int64_t trafficProportion);
ASCWrite CreateVersionExperiment(std::string_view versionID, std::string_view name, int64_t trafficProportion);
ASCWrite UpdateAppExperiment(std::string_view id, const json::Object& attributes,
                             ExperimentGeneration generation = ExperimentGeneration::Newer);
ASCWrite DeleteAppExperiment(std::string_view id, ExperimentGeneration generation = ExperimentGeneration::Newer);
// The treatment names its experiment by the relationship of the
// experiment's generation; a blank icon name is left out.
ASCWrite CreateExperimentTreatment(std::string_view experimentID, std::string_view name, std::string_view appIconName,
                                   ExperimentGeneration generation = ExperimentGeneration::Newer);
ASCWrite UpdateExperimentTreatment(std::string_view id, const json::Object& attributes);
ASCWrite DeleteExperimentTreatment(std::string_view id);
// Customer reviews, TestFlight build notes and beta review (asc_testflight.cpp).
// A new response replaces the review's earlier one at App Store Connect.
ASCWrite RespondCustomerReview(std::string_view reviewID, std::string_view text);
ASCWrite CreateBetaBuildLocalization(std::string_view buildID, std::string_view locale, std::string_view whatsNew);
ASCWrite SubmitBetaAppReview(std::string_view buildID);
// A file attached to an App Review detail: the reservation (answered with
// its upload operations), the commit of its bytes, the deletion.
ASCWrite ReserveReviewAttachment(std::string_view reviewDetailID, std::string_view fileName, int64_t fileSize);
ASCWrite CommitReviewAttachment(std::string_view id, std::string_view md5);
ASCWrite DeleteReviewAttachment(std::string_view id);

// --- Media: screenshots, previews, assets (asc_media.cpp, asc_assets.cpp)
// Sets of a version localization, by display type.
ASCWrite CreateScreenshotSet(std::string_view localizationID, std::string_view displayName);
ASCWrite CreateAppPreviewSet(std::string_view localizationID, std::string_view displayName);
// The reservation of an item in a set: App Store Connect answers the new
// item with its upload operations (UploadOperationsOf reads them).
ASCWrite CreateScreenshot(std::string_view setID, std::string_view fileName, int64_t fileSize);
ASCWrite CreateAppPreview(std::string_view setID, std::string_view fileName, int64_t fileSize,
                          std::string_view mimeType, std::string_view frameTimeCode);
// The commit of a reservation whose bytes were sent: uploaded, with the
// MD5 of the whole file (32 lower-case hex digits).
ASCWrite CommitScreenshot(std::string_view id, std::string_view md5);
ASCWrite CommitAppPreview(std::string_view id, std::string_view md5, std::string_view frameTimeCode);
ASCWrite DeleteScreenshot(std::string_view id);
ASCWrite DeleteAppPreview(std::string_view id);
// A set's whole order: every item of the set, in the order wanted.
ASCWrite ReorderAppScreenshots(std::string_view setID, const std::vector<std::string>& ids);
ASCWrite ReorderAppPreviews(std::string_view setID, const std::vector<std::string>& ids);
// Items (by id, in order) added to a screenshot or preview set.
ASCWrite AddScreenshotsToSet(std::string_view setID, const std::vector<std::string>& ids);
ASCWrite AddPreviewsToSet(std::string_view setID, const std::vector<std::string>& ids);
// The reservation of an app asset (the attributes UploadAppAsset sends),
// its commit and its removal.
ASCWrite CreateAppAsset(std::string_view appID, std::string_view fileName, int64_t fileSize,
                        std::string_view assetType, std::string_view group, std::string_view mimeType,
                        std::string_view sha256);
ASCWrite CommitAppAsset(std::string_view id, std::string_view md5);
ASCWrite DeleteAppAsset(std::string_view id);
// A custom product page localization's creative asset set of a group, and
// app assets (by id, in order) added to one.
ASCWrite CreateCPPCreativeAssetSet(std::string_view localizationID, std::string_view group);
ASCWrite AddCreativeAssetsToSet(std::string_view setID, const std::vector<std::string>& ids);

}  // namespace writes

}  // namespace vellumar::apple
