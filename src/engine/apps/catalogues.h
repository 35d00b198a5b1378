// Fixed catalogues offered as choices (territories, app price tiers,
// data-usage types) and the territory-code rule every territory input
// passes through; other folders use the territory rule. The handler
// family that offers the catalogues is in catalogue_handlers.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vellumar::engine {

// Trimmed and upper-cased; a known two-letter code becomes its three-letter
// one ("UK" is "GBR"); "", "ALL" and anything else stay as they are then.
std::string normalizeTerritoryCode(std::string_view code);

struct appPriceTier {
  std::string PricePoint, Currency, Territory;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("price_point", &appPriceTier::PricePoint), Field("currency", &appPriceTier::Currency),
                      Field("territory", &appPriceTier::Territory)};
  }
};
VELLUMAR_JSON_DECLARE(appPriceTier);

struct dataUsageType {
  std::string Key, Title;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("key", &dataUsageType::Key), json::Field("title", &dataUsageType::Title)};
  }
};
VELLUMAR_JSON_DECLARE(dataUsageType);

// The sixteen US-dollar tiers and the fourteen data-usage types, in order.
extern const std::vector<appPriceTier> appPriceTiers;
extern const std::vector<dataUsageType> dataUsageCatalog;

}  // namespace vellumar::engine
