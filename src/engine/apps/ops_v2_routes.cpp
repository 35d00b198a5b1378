// The listing-extension routes still added by Server: the translation
// settings, after the rows the purchase, review, App Review detail,
// TestFlight note, Game Center, custom page and experiment families add
// themselves there (route_table.cpp). None coincides with another route of
// the engine.
#include "engine/core/server.h"

namespace vellumar::engine {

void Server::registerTranslateSettingsRoutes() {
  route("GET /api/settings/translate", &Server::handleSettingsTranslateGet);
  route("PUT /api/settings/translate", &Server::handleSettingsTranslateUpdate);
}

}  // namespace vellumar::engine
