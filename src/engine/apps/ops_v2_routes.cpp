// The listing-extension routes still added by Server (purchase extras,
// subscription groups, App Review details, translation settings), in three
// runs: between them the customer reviews, TestFlight notes, Game Center
// edits, custom pages from a version and experiment treatments add their
// own rows (route_table.cpp). None coincides with another route of the
// engine.
#include "engine/core/server.h"

namespace vellumar::engine {

void Server::registerOpsV2Routes() {
}

// App Review details, after the customer reviews.
void Server::registerReviewDetailRoutes() {
  route("GET /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailGet);
  route("POST /api/account/versions/{id}/review-detail", &Server::handleVersionReviewDetailUpsert);
  route("POST /api/account/versions/{id}/review-attachments", &Server::handleVersionReviewAttachmentUpload);
}

// Translation settings, after the experiment treatments.
void Server::registerTranslateSettingsRoutes() {
  route("GET /api/settings/translate", &Server::handleSettingsTranslateGet);
  route("PUT /api/settings/translate", &Server::handleSettingsTranslateUpdate);
}

}  // namespace vellumar::engine
