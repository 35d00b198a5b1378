#include "engine/core/body_caps.h"

#include <array>

namespace vellumar::engine {

namespace {

// The routes whose largest sound body is more than kSmallJSONBody: several
// long texts at once, or lists a user may make long.
constexpr std::array<std::string_view, 27> kLargeBodyRoutes = {
    // Sign-in with web-session cookies, which a browser export makes long.
    "POST /api/login",
    "POST /api/2fa/submit",
    // Free-form advanced settings.
    "PUT /api/settings/advanced",
    // Device and profile lists (a pasted device file of up to 10,000 rows).
    "POST /api/account/devices/batch",
    "POST /api/account/devices/import",
    "POST /api/account/profiles",
    "POST /api/account/profiles/ensure",
    // Version texts: five long texts in one localization, review notes.
    "PATCH /api/account/versions/{id}",
    "POST /api/account/versions/{id}/localizations",
    "POST /api/account/versions/{id}/localizations/translate",
    "POST /api/account/versions/{id}/review-detail",
    "PATCH /api/account/apps/{id}/info",
    // Purchases: descriptions, one localization per locale, price lists.
    "POST /api/account/apps/{id}/iaps",
    "PATCH /api/account/apps/{id}/iaps/{iid}",
    "PUT /api/account/apps/{id}/iaps/{iapId}/localizations",
    "PUT /api/account/apps/{id}/iaps/{iapId}/price",
    "PUT /api/account/apps/{id}/price",
    "PUT /api/account/apps/{id}/availability",
    "PUT /api/account/apps/{id}/data-usages",
    // Export compliance notes.
    "POST /api/account/apps/{id}/builds/{bid}/compliance",
    // TestFlight notes per locale, review replies.
    "PUT /api/account/apps/{id}/builds/{bid}/beta-notes",
    "POST /api/account/apps/{id}/reviews/{rid}/response",
    // Game Center configurations and their localizations.
    "PUT /api/account/apps/{id}/game-center",
    "PUT /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations",
    "PUT /api/account/apps/{id}/game-center/achievements/{achid}/localizations",
    // Custom pages made from a version carry its texts.
    "POST /api/account/apps/{id}/custom-pages/from-version",
    // A push payload with the devices to send it to.
    "POST /api/account/push/channels/{id}/send",
};

}  // namespace

std::span<const std::string_view> largeJSONBodyRoutes() { return kLargeBodyRoutes; }

int64_t jsonBodyCap(std::string_view pattern) {
  for (auto large : kLargeBodyRoutes)
    if (pattern == large) return kLargeJSONBody;
  return kSmallJSONBody;
}

}  // namespace vellumar::engine
