// The route table: the engine's external interface. Routes are listed in the
// order the API documents them in; the order carries no precedence (the
// most specific pattern wins), it only fixes which family adds which route.
// Each handler family registers its own rows: a family object made here
// (family<…>().registerRoutes), or a block of Server's own still
// (register…Routes). This file sits above the engine's folders: it is the
// one place that names every family's handler header.
#include "engine/accounts/accounts.h"
#include "engine/accounts/apikeys.h"
#include "engine/accounts/signin.h"
#include "engine/accounts/teams.h"
#include "engine/core/egress.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/server.h"
#include "engine/core/settings_handlers.h"
#include "engine/delivery/push.h"
#include "engine/signing/bundles.h"
#include "engine/signing/certs.h"
#include "engine/signing/devices.h"
#include "engine/signing/profiles.h"

namespace vellumar::engine {

void Server::routes() {
  // Each family registers its own rows, in the order the families first
  // appear in the table.
  registerProcessRoutes();
  family<AccountHandlers>().registerRoutes(*this);
  family<TeamHandlers>().registerRoutes(*this);
  auto& gateway = family<GatewayHandlers>();
  gateway.registerCacheRoutes(*this);
  family<APIKeyHandlers>().registerRoutes(*this);
  family<SignInHandlers>().registerRoutes(*this);
  family<LogHandlers>().registerRoutes(*this);
  family<SettingsHandlers>().registerRoutes(*this);
  family<EgressHandlers>().registerRoutes(*this);
  gateway.registerFallbackRoutes(*this);
  // Signing assets.
  family<CertHandlers>().registerRoutes(*this);
  family<ProfileHandlers>().registerRoutes(*this);
  family<DeviceHandlers>().registerRoutes(*this);
  family<BundleHandlers>().registerRoutes(*this);
  // Apps and their versions.
  registerAppRoutes();
  registerAppPriceRoutes();
  registerAvailabilityRoutes();
  registerBetaGroupRoutes();
  registerReadinessRoutes();
  registerLocalizationRoutes();
  registerScreenshotRoutes();
  registerMediaRoutes();
  registerCatalogueRoutes();
  registerIAPRoutes();
  registerAppAssetRoutes();
  registerVersionRoutes();
  registerVersionSubmitRoutes();
  registerPublicationRoutes();
  registerAppInfoRoutes();
  registerBuildRoutes();
  // Device delivery.
  registerFileRoutes();
  registerFileInspectRoutes();
  registerInstallLinkRoutes();
  registerUDIDSessionRoutes();
  registerInstallUSBRoutes();
  family<PushHandlers>().registerRoutes(*this);
  registerPrivacyRoutes();
  registerGameCenterRoutes();
  registerCustomPageRoutes();
  registerExperimentRoutes();
  // Store listing metadata.
  registerMetadataRoutes();
  // Listing extensions, after the table's own API routes.
  registerOpsV2Routes();
  // The asset library.
  registerAssetLibraryRoutes();

  consoleRoutes();
}

}  // namespace vellumar::engine
