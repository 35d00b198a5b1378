// In-app purchases and subscription groups of an app. The handlers are
// methods of Server (server.h, blocks "commerce/…"); this header holds what
// other families need of them: the sync-cache key of an app's purchases and
// the rule that merges one localization into a purchase's list (the metadata
// import writes purchase texts through it too).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/business.h"

namespace vellumar::engine {

// "iaps:" + the local app id: the purchase list's refresh key, forgotten by
// every change of one of the app's purchases or groups.
std::string iapsSyncKey(std::string_view appID);

// A new list: the first element whose locale equals locale (any letter case)
// takes id and name when they are not empty and description always (empty
// clears it), keeping its stored locale text; with no such element, one is
// appended. Values are used as given: nothing is trimmed or checked, and the
// list passed in is left alone.
std::vector<model::IAPLocalization> upsertIAPLocSlice(const std::vector<model::IAPLocalization>& list,
                                                      std::string_view id, std::string_view locale,
                                                      std::string_view name, std::string_view description);

}  // namespace vellumar::engine
