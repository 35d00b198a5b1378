// Built-in addresses and client keys of Apple's web services, each a
// setting (environment, VELLUMAR_ prefix) with the shipped value as default.
// Read on every call, so tests and the engine may change them at any time.
#pragma once

#include <string>

namespace vellumar::apple {

std::string AppleIDEndpoint();            // APPLE_ID_ENDPOINT
std::string ASCWebAddress();              // ASC_WEB_ADDRESS
std::string PortalEndpoint();             // PORTAL_ENDPOINT (host only; path added by the portal)
std::string DeveloperServicesEndpoint();  // DEVELOPER_SERVICES_ENDPOINT (with its path)
std::string APNsProductionEndpoint();     // APNS_PRODUCTION_ENDPOINT
std::string APNsSandboxEndpoint();        // APNS_SANDBOX_ENDPOINT
std::string IDMSAWidgetKey();             // IDMSA_WIDGET_KEY, 64 lower-case hex characters
std::string FreeSignClientID();           // FREESIGN_CLIENT_ID, 10 upper-case letters and digits

// The browser identification that the web sessions are spoken with.
inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

}  // namespace vellumar::apple
