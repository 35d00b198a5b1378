// What the commerce families offer the others: the refresh of an app's
// in-app purchases and its key (iaps.cpp), and the merge of one
// localization into a purchase's list (iap_localizations.cpp; the metadata
// import writes purchase texts through it too). No handler lives here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "model/business.h"

namespace vellumar::engine {

class EngineContext;

// "iaps:" + the local app id: the purchase list's refresh key, forgotten by
// every change of one of the app's purchases or groups.
std::string iapsSyncKey(std::string_view appID);

// The "iaps:" refresh: the app's stored purchases become App Store
// Connect's purchases and subscriptions (one Mutate, after both listings),
// keeping each matched record's price point, territory and creation time.
// Success without a change when no app has the id; changes no cache entry.
base::Error syncIAPsRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID);

// A new list: the first element whose locale equals locale (any letter case)
// takes id and name when they are not empty and description always (empty
// clears it), keeping its stored locale text; with no such element, one is
// appended. Values are used as given: nothing is trimmed or checked, and the
// list passed in is left alone.
std::vector<model::IAPLocalization> upsertIAPLocSlice(const std::vector<model::IAPLocalization>& list,
                                                      std::string_view id, std::string_view locale,
                                                      std::string_view name, std::string_view description);

}  // namespace vellumar::engine
