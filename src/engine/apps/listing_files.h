// What the version-listing handlers share: finding a version or a
// localization in the state, and the files kept beside the state document
// (screenshot images named by screenshot id, App Review attachments named
// by attachment id and file name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app.h"
#include "store/state.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::engine {

// Where a version or localization sits in the state: indexes into Apps,
// Versions and Localizations (loc is -1 for a version lookup).
struct listingPos {
  int app = -1, ver = -1, loc = -1;
  bool found() const { return app >= 0; }
};

// The first version with exactly this id, apps and versions in stored order.
listingPos findVersionPos(const store::State& st, std::string_view versionID);
// The first localization with exactly this id, across every app and version.
listingPos findLocalizationPos(const store::State& st, std::string_view locID);

// A version's app (without its versions) and the version itself, copied
// under the read lock for work that runs without it, App Store Connect
// first; loc is the localization's index in ver when it was found by a
// localization id. Nothing else of the state is copied.
struct listingCopy {
  model::App app;
  model::Version ver;
  int loc = -1;
};
std::optional<listingCopy> copyVersionAt(const store::Store* s, std::string_view versionID);
std::optional<listingCopy> copyLocalizationAt(const store::Store* s, std::string_view locID);

// True when id can name a stored file on its own: not empty, not "." or
// "..", and free of folder separators, wildcard and reserved characters,
// and control characters. Ids from App Store Connect are checked with it
// before they name a file.
bool safeFileStem(std::string_view id);
// A client's file name as it may be stored on disk: the last path element
// ("/" or "\"), with reserved and control characters made "_", cut to 150
// bytes on a character boundary; "upload" when nothing is left.
std::string safeStoredFileName(std::string_view clientName);

// An error of the local disk (the store's save among them) as a reply may
// carry it: the data folder's path taken out ("write state.json.tmp: file
// too large").
std::string withoutDataDir(const std::string& text, const std::string& dataDir);

// The data folder's "screenshots" and "review_attachments" folders.
std::string screenshotsDir(const std::string& dataDir);
std::string reviewAttachmentsDir(const std::string& dataDir);

// The files of a stored screenshot: the names in dir that are exactly
// id + "." + an extension without further dots, in name order. An id that
// is no safe stem has none.
std::vector<std::string> screenshotFiles(const std::string& dir, std::string_view id);

// True when any screenshot or preview of any localization, or an in-app
// purchase's review screenshot, still refers to the screenshot id. A
// localization whose id is exceptLocID is not looked at: a copied version
// shares its source's screenshot ids, so what one localization deletes
// may still belong to another.
bool screenshotStillUsed(const store::State& st, std::string_view id, std::string_view exceptLocID = {});
// The same for a preview id: any preview of a localization other than
// exceptLocID.
bool previewStillUsed(const store::State& st, std::string_view id, std::string_view exceptLocID = {});

// Removes the file at path, kept for a record whose store step failed,
// unless a stored record still refers to the id (a remote id that was
// stored before): stillUsed is screenshotStillUsed or previewStillUsed.
void removeUnlessStillUsed(const store::Store* s, const std::string& path, std::string_view id,
                           bool (*stillUsed)(const store::State&, std::string_view, std::string_view));

}  // namespace vellumar::engine
