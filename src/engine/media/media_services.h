// What the media families offer the others: the clean-up of the files
// half-received uploads left (upload_leftovers.cpp). No handler lives here.
#pragma once

#include <string>

namespace vellumar::engine {

// removeSpoolLeftovers (core/spooled_form.h) of the folders whose uploads
// spool as kSpoolPrefix files: "assets" and "previews" of the data folder.
// (Screenshot and review-attachment uploads spool as ".upload-" files,
// which the store removes when it opens the folder.)
void removeUploadLeftovers(const std::string& dataDir);

}  // namespace vellumar::engine
