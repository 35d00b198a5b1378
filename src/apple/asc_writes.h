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
ASCWrite AddBuildToBetaGroup(std::string_view groupID, std::string_view buildID);

// --- Apps, versions, localizations, builds (asc_ops.cpp, asc.cpp)
ASCWrite CreateAppStoreVersion(std::string_view appID, std::string_view versionString, std::string_view platform,
                               std::string_view releaseType);
ASCWrite UpdateAppStoreVersion(std::string_view id, const json::Object& attributes);
ASCWrite AttachBuildToVersion(std::string_view versionID, std::string_view buildID);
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

// --- Engagement: custom pages, experiments, Game Center, reviews (asc_pages.cpp, asc_testflight.cpp)

// --- Media: screenshots, previews, assets (asc_media.cpp, asc_assets.cpp)

}  // namespace writes

}  // namespace vellumar::apple
