// What the media families offer the others: the refresh of a version's app
// previews (preview_pull.cpp). No handler lives here.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vellumar::engine {

class EngineContext;

// The previews of the version's localizations from App Store Connect;
// failures leave the stored previews as they are and are not reported.
void syncVersionPreviewsRemote(EngineContext& eng, const base::Context& ctx, const std::string& versionID);

}  // namespace vellumar::engine
