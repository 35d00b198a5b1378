// What the commerce families offer the others: the refresh of an app's
// in-app purchases (iaps.cpp). No handler lives here.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vellumar::engine {

class EngineContext;

// The "iaps:" refresh: the app's stored purchases become App Store
// Connect's purchases and subscriptions (one Mutate, after both listings),
// keeping each matched record's price point, territory and creation time.
// Success without a change when no app has the id; changes no cache entry.
base::Error syncIAPsRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID);

}  // namespace vellumar::engine
