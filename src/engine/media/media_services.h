// What the media families offer the others: the screenshot bytes and
// checksums the metadata archive and the copy between localizations share,
// the push of translated localizations (metadata_export.cpp,
// metadata_push.cpp), and the clean-up of the files half-received uploads
// left (upload_leftovers.cpp). No handler lives here.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "model/app.h"

namespace vellumar::engine {

class EngineContext;

// removeSpoolLeftovers (core/spooled_form.h) of the folders whose uploads
// spool as kSpoolPrefix files: "assets" and "previews" of the data folder.
// (Screenshot and review-attachment uploads spool as ".upload-" files,
// which the store removes when it opens the folder.)
void removeUploadLeftovers(const std::string& dataDir);

// A screenshot's bytes and extension (".png"): its file in the data
// folder's screenshots folder (or, for one placed from the asset library,
// the asset's stored file), else its web address. Changes nothing; safe
// from several threads at once.
base::Result<std::pair<std::string, std::string>> downloadScreenshotBytes(EngineContext& eng, const base::Context& ctx,
                                                                          const model::Screenshot& shot);
// SHA-256 (64 hex digits) of each screenshot's bytes, found as
// downloadScreenshotBytes finds them (local files streamed), at most six
// at once; one whose bytes cannot be had is missing from the map.
std::map<std::string, std::string> screenshotChecksums(EngineContext& eng, const base::Context& ctx,
                                                       const std::vector<const model::Screenshot*>& shots);

// Live mode: the translated localizations to App Store Connect, at most
// four at once, the first failure cancelling the rest.
base::Error pushTranslatedLocalizations(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                        const model::Version& ver, const std::vector<model::Localization>& locs);

}  // namespace vellumar::engine
