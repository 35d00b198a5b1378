// The route table: the engine's external interface. Routes are listed in the
// order the API documents them in; the order carries no precedence (the
// most specific pattern wins), it only fixes which family adds which route.
// Each handler family registers its own rows: a family object made here
// (family<…>().registerRoutes, or another registrar of the family where
// its rows sit further down), and Server's own process routes. This file
// sits above the engine's folders: it is the one place that names every
// family's handler header, and what the engine does at start and stop in
// every family's folders.
#include "engine/apps/app_assets.h"
#include "engine/apps/app_info.h"
#include "engine/apps/apps.h"
#include "engine/apps/builds.h"
#include "engine/apps/catalogue_handlers.h"
#include "engine/apps/readiness.h"
#include "engine/commerce/availability.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/price.h"
#include "engine/apps/localizations.h"
#include "engine/apps/publication.h"
#include "engine/apps/review_details.h"
#include "engine/apps/screenshots.h"
#include "engine/apps/version_submit.h"
#include "engine/apps/versions.h"
#include "engine/accounts/accounts.h"
#include "engine/accounts/apikeys.h"
#include "engine/accounts/signin.h"
#include "engine/accounts/teams.h"
#include "engine/core/egress.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/server.h"
#include "engine/core/settings_handlers.h"
#include "engine/delivery/delivery_services.h"
#include "engine/delivery/file_inspect.h"
#include "engine/delivery/files.h"
#include "engine/delivery/install_links.h"
#include "engine/delivery/install_usb.h"
#include "engine/delivery/push.h"
#include "engine/delivery/udid_sessions.h"
#include "engine/engagement/beta_notes.h"
#include "engine/engagement/custom_pages.h"
#include "engine/engagement/experiments.h"
#include "engine/engagement/game_center.h"
#include "engine/engagement/privacy.h"
#include "engine/engagement/reviews.h"
#include "engine/engagement/testflight.h"
#include "engine/media/asset_routes.h"
#include "engine/media/media_services.h"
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
  family<AppHandlers>().registerRoutes(*this);
  family<AppPriceHandlers>().registerRoutes(*this);
  family<AvailabilityHandlers>().registerRoutes(*this);
  family<BetaGroupHandlers>().registerRoutes(*this);
  family<ReadinessHandlers>().registerRoutes(*this);
  family<LocalizationHandlers>().registerRoutes(*this);
  family<ScreenshotHandlers>().registerRoutes(*this);
  family<MediaHandlers>().registerRoutes(*this);
  family<CatalogueHandlers>().registerRoutes(*this);
  auto& iaps = family<IAPHandlers>();
  iaps.registerRoutes(*this);
  family<AppAssetHandlers>().registerRoutes(*this);
  family<VersionHandlers>().registerRoutes(*this);
  family<VersionSubmitHandlers>().registerRoutes(*this);
  family<PublicationHandlers>().registerRoutes(*this);
  family<AppInfoHandlers>().registerRoutes(*this);
  family<BuildHandlers>().registerRoutes(*this);
  // Device delivery.
  family<FileHandlers>().registerRoutes(*this);
  family<FileInspectHandlers>().registerRoutes(*this);
  family<InstallLinkHandlers>().registerRoutes(*this);
  family<UDIDSessionHandlers>().registerRoutes(*this);
  family<InstallUSBHandlers>().registerRoutes(*this);
  family<PushHandlers>().registerRoutes(*this);
  family<PrivacyHandlers>().registerRoutes(*this);
  auto& gameCenter = family<GameCenterHandlers>();
  gameCenter.registerRoutes(*this);
  auto& customPages = family<CustomPageHandlers>();
  customPages.registerRoutes(*this);
  auto& experiments = family<ExperimentHandlers>();
  experiments.registerRoutes(*this);
  // Store listing metadata.
  family<MetadataHandlers>().registerRoutes(*this);
  auto& translate = family<TranslateHandlers>();
  translate.registerRoutes(*this);
  family<ScreenshotCopyHandlers>().registerRoutes(*this);
  // Listing extensions, after the table's own API routes.
  iaps.registerExtensionRoutes(*this);
  family<ReviewHandlers>().registerRoutes(*this);
  family<ReviewDetailHandlers>().registerRoutes(*this);
  family<BetaNoteHandlers>().registerRoutes(*this);
  gameCenter.registerItemRoutes(*this);
  customPages.registerVersionRoutes(*this);
  experiments.registerTreatmentRoutes(*this);
  translate.registerSettingsRoutes(*this);
  // The asset library.
  family<AssetLibraryHandlers>().registerRoutes(*this);

  consoleRoutes();
}

void Server::removeRunLeftovers(const store::Store& st, bool startup) {
  removeUploadLeftovers(st.Dir());
  if (startup) removeUnrecordedPayloads(st);
}

}  // namespace vellumar::engine
