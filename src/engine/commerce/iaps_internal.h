// Helpers shared by the purchase handlers of commerce/ (not for other
// families): the live rule, finding a purchase, and changing one in a Mutate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/business.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::engine {

inline constexpr std::string_view kIAPLocalPrefix = "iap_";

// Whether an operation on purchase id reaches App Store Connect: live mode
// and an id App Store Connect gave (a local "iap_" id was never sent there).
bool iapLiveRule(bool demo, std::string_view iapID);

// A copy of the first purchase of the app with this id. appFound tells
// whether the app itself is stored. store may be null (nothing is found).
std::optional<model::IAP> findStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                                        bool* appFound = nullptr);

// Runs edit on the first purchase of the app with this id inside one Mutate
// and hands back a copy of the result; errNotFound when there is none, the
// edit's or the save's error otherwise (nothing is stored then).
base::Error mutateStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                            const std::function<void(model::IAP&)>& edit, model::IAP& out);

// The error of a missing state store.
base::Error noStateStore();

}  // namespace vellumar::engine
