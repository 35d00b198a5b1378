// Territories, app price tiers and the data-usage catalogue: the same fixed
// answers in demo and live mode, without any remote call.
#include "engine/apps/catalogues.h"
#include "engine/apps/catalogue_handlers.h"

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/static_tables.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(appPriceTier);
VELLUMAR_JSON_DEFINE(dataUsageType);

namespace {

// Prices are kept as strings, so "0.99" reaches the reply exactly as written, with no
// floating-point rounding. The territory is the two-letter "US" here, not the "USA" that
// normalizeTerritoryCode gives.
std::vector<appPriceTier> buildPriceTiers() {
  std::vector<appPriceTier> out;
  for (const char* p : {"0", "0.99", "1.99", "2.99", "3.99", "4.99", "5.99", "6.99", "7.99", "8.99", "9.99", "14.99",
                        "19.99", "29.99", "49.99", "99.99"})
    out.push_back({p, "USD", "US"});
  return out;
}

}  // namespace

// Filled at program start. The order across source files is not fixed, so an initializer of a
// global elsewhere must not read it.
const std::vector<appPriceTier> appPriceTiers = buildPriceTiers();

// The rows go out in this order, and the keys are identifiers that have to match letter for
// letter.
const std::vector<dataUsageType> dataUsageCatalog = {
    {"NSPrivacyCollectedDataTypeName", "Name"},
    {"NSPrivacyCollectedDataTypeEmailAddress", "Email Address"},
    {"NSPrivacyCollectedDataTypePhoneNumber", "Phone Number"},
    {"NSPrivacyCollectedDataTypePhysicalAddress", "Physical Address"},
    {"NSPrivacyCollectedDataTypeHealth", "Health"},
    {"NSPrivacyCollectedDataTypePaymentInfo", "Payment Info"},
    {"NSPrivacyCollectedDataTypePreciseLocation", "Precise Location"},
    {"NSPrivacyCollectedDataTypeDeviceID", "Device ID"},
    {"NSPrivacyCollectedDataTypePurchaseHistory", "Purchase History"},
    {"NSPrivacyCollectedDataTypeProductInteraction", "Product Interaction"},
    {"NSPrivacyCollectedDataTypeUsageData", "Usage Data"},
    {"NSPrivacyCollectedDataTypeAdvertisingData", "Advertising Data"},
    {"NSPrivacyCollectedDataTypeCrashData", "Crash Data"},
    {"NSPrivacyCollectedDataTypePerformanceData", "Performance Data"},
};

// Trims and upper-cases first, because the alias table is keyed by upper-case codes: " uk "
// becomes "UK", then "GBR". An unknown code such as "xx" comes back as "XX" without an error, so a
// result is no proof that the territory exists.
std::string normalizeTerritoryCode(std::string_view code) {
  std::string c = base::ToUpper(base::TrimSpace(code));
  if (c.empty() || c == "ALL") return c;
  if (auto it = territoryAliases.find(c); it != territoryAliases.end()) return it->second;
  return c;
}

void CatalogueHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/territories", this, &CatalogueHandlers::handleTerritories);
  // Shares the handler of the general list. The handler never reads {id}, so an app that is not
  // stored gets the same rows; the price-points route ignores its id likewise.
  t.route("GET /api/account/apps/{id}/supported-territories", this, &CatalogueHandlers::handleTerritories);
  t.route("GET /api/account/apps/{id}/price-points", this, &CatalogueHandlers::handleAppPricePoints);
  t.route("GET /api/account/data-usage-catalog", this, &CatalogueHandlers::handleDataUsageCatalog);
}

void CatalogueHandlers::handleTerritories(net::ResponseWriter& w, net::Request&) { writeData(w, 200, territoryList); }

void CatalogueHandlers::handleAppPricePoints(net::ResponseWriter& w, net::Request&) { writeData(w, 200, appPriceTiers); }

void CatalogueHandlers::handleDataUsageCatalog(net::ResponseWriter& w, net::Request&) { writeData(w, 200, dataUsageCatalog); }

}  // namespace vellumar::engine
