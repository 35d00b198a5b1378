// What the engagement families offer the others: the App Store Connect
// version a custom product page's localizations hang from
// (custom_pages_versions.cpp). No handler lives here.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vellumar::engine {

class EngineContext;
class remoteWrite;

// The App Store Connect version a page's localizations hang from, found or
// made there through kit (once, however many ask at once); never a local
// "cppver_" id. Writes nothing to the store.
base::Result<std::string> ensureCPPVersionID(EngineContext& eng, remoteWrite& kit, const std::string& appID,
                                             const std::string& pageID);

}  // namespace vellumar::engine
