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

// --- Media: screenshots, previews, assets (asc_media.cpp, asc_assets.cpp)

}  // namespace writes

}  // namespace vellumar::apple
