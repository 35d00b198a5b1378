// Screenshots and previews put into App Store Connect sets so that every
// image ends up there once, in the order the store keeps, whatever failed
// or was killed before: the set is read first, a file it already holds
// complete is adopted rather than sent, a stale reservation of the same
// file (awaiting its bytes, or failed) is deleted before the file goes up
// again, and after parallel uploads one reorder makes App Store Connect's
// order the stored one.
//
// Everything here sends through the request's remoteWrite (workers get
// their own kit from it); nothing here answers the request or touches the
// store: callers store each placed item through the callback as soon as App
// Store Connect holds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"
#include "base/error.h"
#include "base/result.h"
#include "engine/core/remote_write.h"
#include "model/app.h"
#include "store/state.h"

namespace vellumar::engine {

class EngineContext;

enum class mediaKind { Screenshot, Preview };

// One file for one remote set.
struct mediaJob {
  std::string setID;  // the App Store Connect set
  std::string fileName;
  apple::UploadSource source;
  std::string md5;                 // of the bytes, lower-case hex
  std::string mimeType, timeCode;  // previews only
  // What became of it.
  std::string remoteID;  // the item at App Store Connect once placed
  bool sent = false;     // uploaded by this call (else it was there already)
};

// An item whose bytes App Store Connect has: neither awaiting its upload
// nor failed.
bool mediaItemComplete(const apple::ASCResource& item);
// The item holds this file: its checksum when it has one, else (older
// items) the same file name and size.
bool mediaItemIsFile(const apple::ASCResource& item, std::string_view md5, std::string_view fileName, int64_t size);

// The set's items at App Store Connect, in the set's order.
base::Result<std::vector<apple::ASCResource>> listMediaSet(const remoteWrite& kit, mediaKind kind,
                                                           const std::string& setID);
base::Result<std::vector<apple::ASCResource>> listMediaSet(const apple::ASC& asc, const base::Context& ctx,
                                                           mediaKind kind, const std::string& setID);

// Puts every job's file into its set (jobs of several sets may be mixed):
// files a set already holds complete are adopted; stale reservations of
// the files go first; the rest go up at most 4 at once. placed(job) runs as
// soon as a job's item is complete at App Store Connect (on a worker's
// thread, one call at a time), so the caller stores it at once; its error
// ends the work like a remote one. The first failure cancels what has not
// started and is returned; kit.done() then names what was finished.
base::Error putMediaFiles(remoteWrite& kit, mediaKind kind, std::vector<mediaJob>& jobs,
                          const std::function<base::Error(const mediaJob&)>& placed);

// One job's file into its set by the same rules, for work that holds no
// request's kit (the workers of a version batch): adopted when the set
// holds it complete, else its stale reservations go and it is sent, under
// ctx; locks are the engine context's (writeLocks). j.remoteID and j.sent
// tell what became of it.
base::Error placeMediaFile(keyedLocks& locks, const remoteWriter& w, const base::Context& ctx, mediaKind kind,
                           mediaJob& j);

// Makes App Store Connect's order of the set `wanted` (its ids first, in
// that order; items it does not name after them, in their order), with one
// reorder when the order differs. The order App Store Connect holds after.
base::Result<std::vector<std::string>> alignMediaOrder(remoteWrite& kit, mediaKind kind, const std::string& setID,
                                                       const std::vector<std::string>& wanted);

// The order App Store Connect holds of a set (ids), for the store to follow
// when a reorder could not be made.
base::Result<std::vector<std::string>> mediaOrderAt(const remoteWrite& kit, mediaKind kind, const std::string& setID);

// What App Store Connect is known to hold of a set's order after a request
// put its items there, and the first failure on the way (the store follows
// ids either way, never the order that was wanted).
struct heldMediaOrder {
  std::vector<std::string> ids;
  base::Error err;
};
// Moves the request's items (added, in the order the request puts them) to
// the end of the order App Store Connect holds now, with one reorder when
// that differs; every other item keeps its place there (a reorder made on
// the website, an image added there meanwhile). ids is the order read
// after the reorder; when it failed, the order read before it; when no read
// could be made, landed (App Store Connect appends each committed item, so
// the order the engine saw them land in).
heldMediaOrder orderAddedMedia(remoteWrite& kit, mediaKind kind, const std::string& setID,
                               const std::vector<std::string>& added, std::vector<std::string> landed);

// The stored items of one set, found again in the state given (nullptr
// when the set is not stored).
using storedMediaItems = std::function<std::vector<model::Screenshot>*(store::State&)>;
struct keptMediaOrder {
  base::Error remote, save;
  std::vector<model::Screenshot> items;  // the stored set's items after
};
// orderAddedMedia, then the stored set takes the order App Store Connect is
// known to hold (landed: the stored order as it stands).
keptMediaOrder keepRemoteMediaOrder(EngineContext& s, remoteWrite& kit, mediaKind kind, const std::string& setID,
                                    const std::vector<std::string>& added, const storedMediaItems& itemsOf);
// The stored set of a display type in a localization, found by ids.
storedMediaItems storedMediaSet(mediaKind kind, std::string locID, std::string displayType);

// Sorts items by their place in order; items order does not name keep
// their relative order after those it does.
void sortByOrder(std::vector<model::Screenshot>& items, const std::vector<std::string>& order);

// Where a localization's set of a display type lives at App Store Connect:
// the version (made only while it never was there: a version App Store
// Connect had and lost is refused, never made again), the locale's version
// localization and the set, each made when missing.
struct remoteMediaSet {
  std::string versionID, localizationID, setID;
};
// Refusal of a version App Store Connect no longer holds (answered 409).
extern const base::Error errVersionGone;
// Stores the set App Store Connect now holds (empty, under its remote id)
// in the stored localization when it has none of the type yet, so that a
// later step that fails leaves the store as App Store Connect; nothing
// when the localization is not stored.
base::Error keepRemoteMediaSet(EngineContext& s, const std::string& storedLocID, mediaKind kind,
                               std::string_view displayType, const std::string& setID);
// The set is stored as keepRemoteMediaSet does.
base::Result<remoteMediaSet> resolveRemoteMediaSet(EngineContext& s, remoteWrite& kit, const model::App& app,
                                                   const model::Version& ver, const model::Localization& loc,
                                                   mediaKind kind, std::string_view displayType);
// The version alone, by the same rule.
base::Result<std::string> resolveRemoteMediaVersion(EngineContext& s, remoteWrite& kit, const model::App& app,
                                                    const model::Version& ver);
// The set of a display type under a known remote localization.
base::Result<std::string> resolveRemoteSetOf(remoteWrite& kit, const std::string& localizationID, mediaKind kind,
                                             std::string_view displayType);

// Answers a failure of this file's steps: 409 for errVersionGone (the
// version's list refreshed), else kit.fail.
void failMediaWrite(EngineContext& s, remoteWrite& kit, net::ResponseWriter& w, const base::Error& err,
                    const model::App& app);

}  // namespace vellumar::engine
