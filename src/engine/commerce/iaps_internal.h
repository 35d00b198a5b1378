// Helpers shared by the purchase handlers of commerce/ (not for other
// families): the live rule, finding a purchase, changing one in a Mutate,
// and the price step that both the price route and an edit naming a price
// take.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/business.h"

namespace vellumar::net {
class ResponseWriter;
}
namespace vellumar::store {
class Store;
struct State;
}

namespace vellumar::engine {

class remoteWrite;

inline constexpr std::string_view kIAPLocalPrefix = "iap_";

// Whether an operation on purchase id reaches App Store Connect: live mode
// and an id App Store Connect gave (a local "iap_" id was never sent there).
bool iapLiveRule(bool demo, std::string_view iapID);

// A copy of the first purchase of the app with this id. appFound tells
// whether the app itself is stored. store may be null (nothing is found).
std::optional<model::IAP> findStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                                        bool* appFound = nullptr);

// The first purchase of the app with this id in st, or null.
model::IAP* iapIn(store::State& st, std::string_view appID, std::string_view iapID);

// Runs edit on the first purchase of the app with this id inside one Mutate
// and hands back a copy of the result; errNotFound when there is none, the
// edit's or the save's error otherwise (nothing is stored then).
base::Error mutateStoredIAP(store::Store* store, std::string_view appID, std::string_view iapID,
                            const std::function<void(model::IAP&)>& edit, model::IAP& out);

// The error of a missing state store.
base::Error noStateStore();

// The purchase's territory of a request: first non-blank of the candidates,
// else "USA", normalized.
std::string iapRequestTerritory(std::initializer_list<std::string_view> candidates);

// Sets the purchase's price at App Store Connect through kit (connected,
// holding the purchase's price key): lists the points of territory, takes
// the first that wanted names (its id, its exact price text, or a price
// within half a cent) and sends a schedule of it, settling an unknown
// outcome by reading the schedule back. The text to store (the point's
// price; fallbackStore for a point without one), or nullopt when the
// request has been answered (no matching point: 400; a remote failure).
std::optional<std::string> setIAPPriceRemote(remoteWrite& kit, net::ResponseWriter& w, const std::string& iapID,
                                             const std::string& wanted, const std::string& fallbackStore,
                                             const std::string& territory);

// The key that keeps the price changes of one purchase one at a time.
std::string iapPriceKey(std::string_view iapID);

}  // namespace vellumar::engine
