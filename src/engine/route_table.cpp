// The route table: the engine's external interface. Routes are listed in the
// order the API documents them in; the order carries no precedence (the
// most specific pattern wins), it only fixes which family adds which route.
// Each handler family registers its own rows: a family object made here
// (family<…>().registerRoutes), or a block of Server's own still
// (register…Routes). This file sits above the engine's folders: it is the
// one place that names every family's handler header.
#include "engine/core/egress.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/server.h"
#include "engine/delivery/push.h"
#include "engine/media/asset_routes.h"
#include "engine/media/metadata.h"
#include "engine/media/previews.h"
#include "engine/media/screenshot_copy.h"
#include "engine/media/translate_routes.h"
#include "engine/signing/bundles.h"
#include "engine/signing/certs.h"
#include "engine/signing/devices.h"
#include "engine/signing/profiles.h"

namespace vellumar::engine {

void Server::routes() {
  // Each family registers its own rows, in the order the families first
  // appear in the table.
  registerProcessRoutes();
  registerAccountRoutes();
  registerTeamRoutes();
  auto& gateway = family<GatewayHandlers>();
  gateway.registerCacheRoutes(*this);
  registerAPIKeyRoutes();
  registerSignInRoutes();
  family<LogHandlers>().registerRoutes(*this);
  registerSettingsRoutes();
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
  family<MediaHandlers>().registerRoutes(*this);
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
  family<MetadataHandlers>().registerRoutes(*this);
  auto& translate = family<TranslateHandlers>();
  translate.registerRoutes(*this);
  family<ScreenshotCopyHandlers>().registerRoutes(*this);
  // Listing extensions, after the table's own API routes.
  registerOpsV2Routes();
  translate.registerSettingsRoutes(*this);
  // The asset library.
  family<AssetLibraryHandlers>().registerRoutes(*this);

  consoleRoutes();
}

}  // namespace vellumar::engine
