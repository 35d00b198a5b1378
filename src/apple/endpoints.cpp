/*
 * The getters each hand a setting name and a built-in text to one shared helper, which picks the
 * environment's value or a copy of the built-in one; no state is held between calls.
 */
#include "apple/endpoints.h"

#include <string_view>

#include "base/env.h"

namespace vellumar::apple {

namespace {
std::string setting(std::string_view name, std::string_view shipped) {
  std::string v = base::getenvCompat(name);
  // A variable that is set but empty counts as unset, so a setting can be replaced but not blanked
  // out through the environment.
  return v.empty() ? std::string(shipped) : v;
}
}  // namespace

std::string AppleIDEndpoint() { return setting("APPLE_ID_ENDPOINT", "https://idmsa.apple.com"); }
std::string ASCWebAddress() { return setting("ASC_WEB_ADDRESS", "https://appstoreconnect.apple.com"); }
std::string PortalEndpoint() { return setting("PORTAL_ENDPOINT", "https://developer.apple.com"); }
std::string DeveloperServicesEndpoint() {
  return setting("DEVELOPER_SERVICES_ENDPOINT", "https://developerservices2.apple.com/services/QH65B2");
}
std::string APNsProductionEndpoint() { return setting("APNS_PRODUCTION_ENDPOINT", "https://api.push.apple.com"); }
std::string APNsSandboxEndpoint() {
  return setting("APNS_SANDBOX_ENDPOINT", "https://api.sandbox.push.apple.com");
}
std::string IDMSAWidgetKey() {
  return setting("IDMSA_WIDGET_KEY", "5e0a1c47b9d23f68a4c7e21b90d5f3a86c4e7b12d09f5a3c8e6b41d27f90ac35");
}
std::string FreeSignClientID() { return setting("FREESIGN_CLIENT_ID", "VLMRQ7K2ZD"); }

}  // namespace vellumar::apple
