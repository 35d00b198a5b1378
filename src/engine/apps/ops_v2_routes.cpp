// The listing-extension routes (purchase extras, subscription groups,
// customer reviews, App Review details, TestFlight notes, Game Center
// edits, custom pages from a version, experiment treatments, translation
// settings). Each of those families adds its rows here, in this order, as it
// lands; none coincides with another route of the engine.
#include "engine/core/server.h"

namespace vellumar::engine {

void Server::registerOpsV2Routes() {
  route("GET /api/account/apps/{id}/iaps/{iapId}/localizations", &Server::handleIAPLocalizationsGet);
  route("PUT /api/account/apps/{id}/iaps/{iapId}/localizations", &Server::handleIAPLocalizationsUpsert);
  route("GET /api/account/apps/{id}/iaps/{iapId}/price-points", &Server::handleIAPPricePoints);
  route("PUT /api/account/apps/{id}/iaps/{iapId}/price", &Server::handleIAPPriceUpdate);
  route("POST /api/account/apps/{id}/iaps/{iapId}/screenshot", &Server::handleIAPReviewScreenshotUpload);
  route("GET /api/account/apps/{id}/subscription-groups", &Server::handleSubscriptionGroupsList);
  route("POST /api/account/apps/{id}/subscription-groups", &Server::handleSubscriptionGroupCreate);
  route("GET /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailGet);
  route("POST /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailUpsert);
  route("POST /api/account/versions/{id}/review-attachments", &Server::handleVersionReviewAttachmentUpload);
  // Translation settings.
  route("GET /api/settings/translate", &Server::handleSettingsTranslateGet);
  route("PUT /api/settings/translate", &Server::handleSettingsTranslateUpdate);
}

}  // namespace vellumar::engine
