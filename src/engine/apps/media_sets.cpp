#include "engine/apps/media_sets.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

using apple::ASCResource;

const base::Error errVersionGone = base::Error::Sentinel("version no longer on App Store Connect");

namespace {

constexpr size_t kParallelUploads = 4;

struct kindFacts {
  std::string_view itemType, label, noun;
};

kindFacts factsOf(mediaKind kind) {
  if (kind == mediaKind::Preview) return {"appPreviews", "preview", "preview"};
  return {"appScreenshots", "screenshot", "screenshot"};
}

std::string deliveryState(const ASCResource& item) {
  auto it = item.Attributes.find("assetDeliveryState");
  if (it == item.Attributes.end() || !it->second.isObject()) return {};
  const json::Value* st = it->second.find("state");
  return st && st->isString() ? base::ToUpper(*st->asString()) : std::string();
}

std::vector<std::string> idsOf(const std::vector<ASCResource>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

apple::ASCWrite reserveWrite(mediaKind kind, const mediaJob& j) {
  if (kind == mediaKind::Preview)
    return apple::writes::CreateAppPreview(j.setID, j.fileName, j.source.Size(), j.mimeType, j.timeCode);
  return apple::writes::CreateScreenshot(j.setID, j.fileName, j.source.Size());
}

apple::ASCWrite commitWrite(mediaKind kind, const std::string& id, const mediaJob& j) {
  if (kind == mediaKind::Preview) return apple::writes::CommitAppPreview(id, j.md5, j.timeCode);
  return apple::writes::CommitScreenshot(id, j.md5);
}

apple::ASCWrite deleteWrite(mediaKind kind, const std::string& id) {
  return kind == mediaKind::Preview ? apple::writes::DeleteAppPreview(id) : apple::writes::DeleteScreenshot(id);
}

std::string itemPath(mediaKind kind, const std::string& id) {
  return "/v1/" + std::string(factsOf(kind).itemType) + "/" + base::PathEscape(id);
}

// A reservation that is not the file's complete item: awaiting its bytes
// or failed, under the same name and size (its checksum is not known yet).
bool staleReservationOf(const ASCResource& item, const mediaJob& j) {
  auto file = item.Attrs<apple::MediaItemFileAttrs>();
  return !mediaItemComplete(item) && file.FileName == j.fileName && file.FileSize == j.source.Size();
}

base::Error deleteItem(const remoteWriter& w, const base::Context& ctx, mediaKind kind, const std::string& id) {
  return w.change(ctx, deleteWrite(kind, id),
                  [&]() -> base::Result<bool> { return !TRY(w.exists(ctx, itemPath(kind, id))); }, {404});
}

// Deletes the stale reservations of the job's file in items.
base::Error dropStale(const remoteWriter& w, const base::Context& ctx, mediaKind kind,
                      const std::vector<ASCResource>& items, const mediaJob& j) {
  for (const auto& it : items)
    if (staleReservationOf(it, j)) TRY(deleteItem(w, ctx, kind, it.ID));
  return {};
}

const ASCResource* completeItemOf(const std::vector<ASCResource>& items, const mediaJob& j,
                                  const std::set<std::string>& taken) {
  for (const auto& it : items)
    if (mediaItemComplete(it) && !taken.contains(it.ID) && mediaItemIsFile(it, j.md5, j.fileName, j.source.Size()))
      return &it;
  return nullptr;
}

std::string fileKey(const mediaJob& j) { return "asc_media:" + j.setID + ":" + j.md5; }

// Uploads whose reservations cannot be told apart until their commits (one
// set, one file name, one size; other bytes) go one at a time: the lookup
// before a reservation takes every such reservation it sees for a stale
// one and deletes it, and another upload's, still awaiting its bytes or
// its commit, must not be among them. Taken before fileKey.
std::string reservationKey(const mediaJob& j) {
  return fmt::format("asc_media_reservation:{}:{}:{}", j.setID, j.source.Size(), j.fileName);
}

// The lookup before a file's reservation: the set's complete item of the
// file is adopted (*adopted); a reservation of it left by an earlier
// attempt (or by this one's reply that never came) is no upload of ours
// to finish, as its operations are not known here: it goes.
base::Result<std::optional<ASCResource>> findFileItem(const remoteWriter& w, const base::Context& ctx, mediaKind kind,
                                                      const mediaJob& j, bool* adopted) {
  auto items = TRY(listMediaSet(w.asc(), ctx, kind, j.setID));
  if (const ASCResource* done = completeItemOf(items, j, {})) {
    *adopted = true;
    return std::optional(*done);
  }
  TRY(dropStale(w, ctx, kind, items, j));
  return std::optional<ASCResource>();
}

// The items whose commits App Store Connect answered, per set, in the
// order the answers came: it appends each committed item to its set, so
// this is the order it holds them in when no read of the set can be made.
// orderAddedMedia takes what it uses.
struct landedLog {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> bySet;
  // One commit of a set at a time, so the order the answers come in is the
  // order App Store Connect took them in (the bytes still go side by side).
  std::map<std::string, std::shared_ptr<std::mutex>> commitOf;
};
landedLog& theLandedLog() {
  static landedLog log;
  return log;
}
void noteLanded(const std::string& setID, const std::string& itemID) {
  auto& log = theLandedLog();
  std::lock_guard lock(log.mu);
  auto& ids = log.bySet[setID];
  if (ids.size() >= 1000) ids.erase(ids.begin());  // never taken: long past
  ids.push_back(itemID);
}
std::shared_ptr<std::mutex> commitLock(const std::string& setID) {
  auto& log = theLandedLog();
  std::lock_guard lock(log.mu);
  auto& m = log.commitOf[setID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}
// The ids of these the log holds for the set, in the order they landed,
// taken out of it.
std::vector<std::string> takeLanded(const std::string& setID, const std::set<std::string>& of) {
  auto& log = theLandedLog();
  std::lock_guard lock(log.mu);
  auto it = log.bySet.find(setID);
  if (it == log.bySet.end()) return {};
  std::vector<std::string> out;
  std::erase_if(it->second, [&](const std::string& id) {
    if (!of.contains(id)) return false;
    out.push_back(id);
    return true;
  });
  if (it->second.empty()) log.bySet.erase(it);
  return out;
}

// The bytes and the commit of a reserved file. What is left of a
// reservation whose bytes or commit failed goes at once, on a context of
// its own (ctx may be what ended); one this cannot remove is removed by the
// next run before it sends the file.
base::Error finishUpload(const remoteWriter& w, const base::Context& ctx, mediaKind kind, mediaJob& j,
                         const ASCResource& reserved) {
  j.remoteID = reserved.ID;
  auto drop = [&](base::Error err) {
    (void)deleteItem(w, base::Context::Background(), kind, j.remoteID);
    j.remoteID.clear();
    return err;
  };
  const auto facts = factsOf(kind);
  auto ops = apple::UploadOperationsOf(reserved);
  if (ops.empty()) return drop(base::Errorf("asc: {} response missing uploadOperations", facts.itemType));
  // The bytes go to the upload operations' own hosts: an unknown outcome
  // stays unknown (the commit below is what App Store Connect shows).
  if (auto md5 = w.asc().uploadAssetChunks(ctx, ops, j.source, facts.label); !md5.ok()) return drop(md5.error());
  auto one = commitLock(j.setID);
  std::unique_lock inOrder(*one);
  base::Error committed = w.change(ctx, commitWrite(kind, j.remoteID, j), [&]() -> base::Result<bool> {
    auto items = TRY(listMediaSet(w.asc(), ctx, kind, j.setID));
    return std::any_of(items.begin(), items.end(), [&](const ASCResource& it) {
      return it.ID == j.remoteID && mediaItemComplete(it) && base::EqualFold(it.Attrs<apple::MediaItemFileAttrs>().SourceFileChecksum, j.md5);
    });
  });
  if (!committed) noteLanded(j.setID, j.remoteID);
  inOrder.unlock();
  if (committed) return drop(committed);
  j.sent = true;
  return {};
}

// Reservation, bytes and commit of one file no item of its set holds yet.
// The creation key spans all three (the worker kit holds it until it
// goes), so a racing request that sends the same file to the same set
// finds this one's item complete and adopts it.
base::Error sendOne(remoteWrite& wk, mediaKind kind, mediaJob& j) {
  const remoteWriter w = wk.writer();
  auto alike = w.hold(wk.ctx(), reservationKey(j));
  if (!alike.ok()) return alike.error();
  bool adopted = false;
  auto reserved = wk.createOnce(
      fileKey(j), [&] { return findFileItem(w, wk.ctx(), kind, j, &adopted); }, reserveWrite(kind, j));
  if (!reserved.ok()) return reserved.error();
  j.remoteID = reserved->ID;
  if (adopted) return {};
  return finishUpload(w, wk.ctx(), kind, j, *reserved);
}

}  // namespace

bool mediaItemComplete(const ASCResource& item) {
  std::string state = deliveryState(item);
  return state != model::kAssetStateAwaitingUpload && state != model::kAssetStateFailed;
}

bool mediaItemIsFile(const ASCResource& item, std::string_view md5, std::string_view fileName, int64_t size) {
  auto file = item.Attrs<apple::MediaItemFileAttrs>();
  if (!file.SourceFileChecksum.empty()) return base::EqualFold(file.SourceFileChecksum, md5);
  return file.FileName == fileName && file.FileSize == size;
}

base::Result<std::vector<ASCResource>> listMediaSet(const apple::ASC& asc, const base::Context& ctx, mediaKind kind,
                                                    const std::string& setID) {
  if (kind == mediaKind::Preview) return asc.ListSetPreviews(ctx, setID);
  return asc.ListSetScreenshots(ctx, setID);
}

base::Result<std::vector<ASCResource>> listMediaSet(const remoteWrite& kit, mediaKind kind, const std::string& setID) {
  return listMediaSet(kit.asc(), kit.ctx(), kind, setID);
}

base::Error placeMediaFile(keyedLocks& locks, const remoteWriter& w, const base::Context& ctx, mediaKind kind,
                           mediaJob& j) {
  // Held across the three steps, as a request's worker holds them.
  auto alike = locks.acquire(ctx, reservationKey(j));
  if (!alike.ok()) return alike.error();
  auto held = locks.acquire(ctx, fileKey(j));
  if (!held.ok()) return held.error();
  bool adopted = false;
  auto reserved = w.createOnce(
      ctx, fileKey(j) + ":reserve", [&] { return findFileItem(w, ctx, kind, j, &adopted); }, reserveWrite(kind, j));
  if (!reserved.ok()) {
    // A reservation the attempt may have left (its reply lost, or the work
    // cancelled while it was sent) goes now, on a context of its own, while
    // the key still keeps other uploads of the file out.
    const base::Context bg = base::Context::Background();
    if (auto items = listMediaSet(w.asc(), bg, kind, j.setID); items.ok()) (void)dropStale(w, bg, kind, *items, j);
    return reserved.error();
  }
  j.remoteID = reserved->ID;
  if (adopted) return {};
  return finishUpload(w, ctx, kind, j, *reserved);
}

base::Error putMediaFiles(remoteWrite& kit, mediaKind kind, std::vector<mediaJob>& jobs,
                          const std::function<base::Error(const mediaJob&)>& placed) {
  // Each set read once up front: what it holds is adopted here, and stale
  // reservations of the files go before any of them is sent again.
  std::map<std::string, std::vector<ASCResource>> sets;
  std::map<std::string, std::set<std::string>> taken;
  std::vector<mediaJob*> toSend;
  for (auto& j : jobs) {
    auto [it, fresh] = sets.try_emplace(j.setID);
    if (fresh) it->second = TRY(listMediaSet(kit, kind, j.setID));
    if (const ASCResource* done = completeItemOf(it->second, j, taken[j.setID])) {
      j.remoteID = done->ID;
      taken[j.setID].insert(done->ID);
      TRY(placed(j));
      continue;
    }
    if (std::any_of(it->second.begin(), it->second.end(), [&](const ASCResource& x) { return staleReservationOf(x, j); })) {
      // What looks stale may be another request's upload under way: it is
      // read again once no upload of its kind runs, and what is stale then
      // goes.
      const remoteWriter w = kit.writer();
      auto alike = w.hold(kit.ctx(), reservationKey(j));
      if (!alike.ok()) return alike.error();
      it->second = TRY(listMediaSet(kit, kind, j.setID));
      TRY(dropStale(w, kit.ctx(), kind, it->second, j));
    }
    toSend.push_back(&j);
  }
  if (toSend.empty()) return {};
  std::mutex placedMu;
  std::atomic<bool> failed{false};
  // A failure stops what has not started, never an upload under way: one
  // cut between its reservation and its reply would stay in the set.
  base::WorkerGroup group(kParallelUploads, kit.ctx());
  for (mediaJob* j : toSend)
    group.Go([&, j](const base::Context& c) -> base::Error {
      if (failed.load()) return {};
      remoteWrite wk = kit.worker(c);
      base::Error err = sendOne(wk, kind, *j);
      if (!err) {
        std::lock_guard lock(placedMu);
        err = placed(*j);
      }
      if (err) failed.store(true);
      return err;
    });
  base::Error err = group.Wait();
  for (const mediaJob* j : toSend)
    if (j->sent) kit.did(fmt::format("uploaded {} {} ({})", factsOf(kind).noun, j->remoteID, j->fileName));
  if (err) {
    // What a failed attempt may have left of the files not placed (a
    // reservation whose reply never came) goes now, on a context of its
    // own; the next run removes whatever this cannot.
    remoteWrite cleanup = kit.worker(base::Context::Background());
    std::map<std::string, std::vector<ASCResource>> after;
    for (const mediaJob* j : toSend) {
      if (!j->remoteID.empty()) continue;
      auto [it, fresh] = after.try_emplace(j->setID);
      if (fresh) {
        auto items = listMediaSet(cleanup, kind, j->setID);
        if (!items.ok()) continue;
        it->second = std::move(*items);
      }
      (void)dropStale(cleanup.writer(), cleanup.ctx(), kind, it->second, *j);
    }
  }
  return err;
}

base::Result<std::vector<std::string>> mediaOrderAt(const remoteWrite& kit, mediaKind kind, const std::string& setID) {
  return idsOf(TRY(listMediaSet(kit, kind, setID)));
}

base::Result<std::vector<std::string>> alignMediaOrder(remoteWrite& kit, mediaKind kind, const std::string& setID,
                                                       const std::vector<std::string>& wanted) {
  std::vector<std::string> current = TRY(mediaOrderAt(kit, kind, setID));
  std::vector<std::string> desired;
  std::set<std::string> there(current.begin(), current.end()), placedIDs;
  for (const auto& id : wanted)
    if (there.contains(id) && placedIDs.insert(id).second) desired.push_back(id);
  for (const auto& id : current)
    if (!placedIDs.contains(id)) desired.push_back(id);
  if (desired == current) return current;
  auto write = kind == mediaKind::Preview ? apple::writes::ReorderAppPreviews(setID, desired)
                                          : apple::writes::ReorderAppScreenshots(setID, desired);
  TRY(kit.change(write, [&]() -> base::Result<bool> { return TRY(mediaOrderAt(kit, kind, setID)) == desired; }));
  kit.did(fmt::format("ordered {} set {}", factsOf(kind).noun, setID));
  return desired;
}

heldMediaOrder orderAddedMedia(remoteWrite& kit, mediaKind kind, const std::string& setID,
                               const std::vector<std::string>& added, std::vector<std::string> landed) {
  std::set<std::string> mine(landed.begin(), landed.end());
  mine.insert(added.begin(), added.end());
  const std::vector<std::string> committed = takeLanded(setID, mine);
  auto current = mediaOrderAt(kit, kind, setID);
  if (!current.ok()) {
    // No read: what the engine knows is the order the items landed in,
    // those it saw committed last, as they were.
    const std::set<std::string> late(committed.begin(), committed.end());
    std::erase_if(landed, [&](const std::string& id) { return late.contains(id); });
    landed.insert(landed.end(), committed.begin(), committed.end());
    return {std::move(landed), current.error()};
  }
  std::set<std::string> there(current->begin(), current->end()), moved;
  for (const auto& id : added)
    if (there.contains(id)) moved.insert(id);
  std::vector<std::string> desired;
  for (const auto& id : *current)
    if (!moved.contains(id)) desired.push_back(id);
  for (const auto& id : added)
    if (moved.erase(id)) desired.push_back(id);
  if (desired == *current) return {std::move(*current), {}};
  auto write = kind == mediaKind::Preview ? apple::writes::ReorderAppPreviews(setID, desired)
                                          : apple::writes::ReorderAppScreenshots(setID, desired);
  if (auto err = kit.change(write, [&]() -> base::Result<bool> { return TRY(mediaOrderAt(kit, kind, setID)) == desired; })) {
    // The reorder may have landed before its reply was lost: the order is
    // read once more, else the one read before it is what is known.
    if (auto after = mediaOrderAt(kit, kind, setID); after.ok()) return {std::move(*after), err};
    return {std::move(*current), err};
  }
  kit.did(fmt::format("ordered {} set {}", factsOf(kind).noun, setID));
  return {std::move(desired), {}};
}

keptMediaOrder keepRemoteMediaOrder(EngineContext& s, remoteWrite& kit, mediaKind kind, const std::string& setID,
                                    const std::vector<std::string>& added, const storedMediaItems& itemsOf) {
  std::vector<std::string> landed;
  (void)s.Store->Mutate([&](store::State& st) -> base::Error {
    if (auto* items = itemsOf(st))
      for (const auto& x : *items) landed.push_back(x.ID);
    return store::ErrNoStateChange;
  });
  heldMediaOrder held = orderAddedMedia(kit, kind, setID, added, std::move(landed));
  keptMediaOrder out{std::move(held.err), {}};
  out.save = s.Store->Mutate([&](store::State& st) -> base::Error {
    auto* items = itemsOf(st);
    if (!items) return store::ErrNoStateChange;
    auto before = *items;
    sortByOrder(*items, held.ids);
    out.items = *items;
    return *items == before ? store::ErrNoStateChange : base::Error();
  });
  return out;
}

storedMediaItems storedMediaSet(mediaKind kind, std::string locID, std::string displayType) {
  return [kind, locID = std::move(locID), displayType = std::move(displayType)](
             store::State& st) -> std::vector<model::Screenshot>* {
    auto pos = findLocalizationPos(st, locID);
    if (!pos.found()) return nullptr;
    auto& loc = st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc];
    if (kind == mediaKind::Preview) {
      for (auto& set : loc.PreviewSets)
        if (set.DisplayType == displayType) return &set.Previews;
    } else {
      for (auto& set : loc.ScreenshotSets)
        if (set.DisplayType == displayType) return &set.Screenshots;
    }
    return nullptr;
  };
}

void sortByOrder(std::vector<model::Screenshot>& items, const std::vector<std::string>& order) {
  std::map<std::string, size_t> place;
  for (size_t i = 0; i < order.size(); i++) place.try_emplace(order[i], i);
  std::stable_sort(items.begin(), items.end(), [&](const model::Screenshot& a, const model::Screenshot& b) {
    auto pa = place.find(a.ID), pb = place.find(b.ID);
    size_t ia = pa == place.end() ? order.size() : pa->second;
    size_t ib = pb == place.end() ? order.size() : pb->second;
    return ia < ib;
  });
}

base::Result<std::string> resolveRemoteMediaVersion(EngineContext& s, remoteWrite& kit, const model::App& app,
                                                    const model::Version& ver) {
  // Only a version that was never on App Store Connect may be made by a
  // media write; one it had and lost stays gone until made on purpose.
  const bool never = ver.ID.empty() || model::HasLocalPrefix(ver.ID, model::kPrefixVersion);
  auto rv = remoteVersion(s, kit.ctx(), never, app, ver);
  if (!rv.ok()) {
    if (!never && base::HasPrefix(rv.error().message(), "App Store Connect 中未找到版本"))
      return base::Error::Wrap(fmt::format("version {} is no longer on App Store Connect", ver.VersionString),
                               errVersionGone);
    return rv.error();
  }
  return rv->version.ID;
}

base::Result<std::string> resolveRemoteSetOf(remoteWrite& kit, const std::string& localizationID, mediaKind kind,
                                             std::string_view displayType) {
  const bool preview = kind == mediaKind::Preview;
  const std::string want = preview ? apple::ASCPreviewType(displayType) : apple::ASCDisplayType(displayType);
  const char* attr = preview ? "previewType" : "screenshotDisplayType";
  // A kit of its own: its creation key is released as soon as the set is
  // known, so sets of other locales made in the same request are kept
  // apart from racing requests too.
  remoteWrite ck = kit.worker(kit.ctx());
  auto set = ck.createOnce(
      std::string(preview ? "asc_preview_set:" : "asc_screenshot_set:") + localizationID + ":" + base::ToLower(want),
      [&]() -> base::Result<std::optional<ASCResource>> {
        auto sets = preview ? ck.asc().ListAppPreviewSets(ck.ctx(), localizationID)
                            : ck.asc().ListScreenshotSets(ck.ctx(), localizationID);
        if (!sets.ok()) return sets.error();
        for (auto& st : *sets)
          if (base::EqualFold(st.AttrString(attr), want) && !st.ID.empty()) return std::optional(std::move(st));
        return std::optional<ASCResource>();
      },
      preview ? apple::writes::CreateAppPreviewSet(localizationID, displayType)
              : apple::writes::CreateScreenshotSet(localizationID, displayType));
  if (!set.ok()) return set.error();
  for (const auto& d : ck.done()) kit.did(d);
  return set->ID;
}

base::Result<remoteMediaSet> resolveRemoteMediaSet(EngineContext& s, remoteWrite& kit, const model::App& app,
                                                   const model::Version& ver, const model::Localization& loc,
                                                   mediaKind kind, std::string_view displayType) {
  remoteMediaSet out;
  out.versionID = TRY(resolveRemoteMediaVersion(s, kit, app, ver));
  if (!loc.ID.empty() && !model::HasLocalPrefix(loc.ID, model::kPrefixLocalization)) {
    out.localizationID = loc.ID;
  } else {
    auto made = upsertRemoteVersionLocalization(s.writeLocks, kit.ctx(), kit.asc(), out.versionID, loc, false);
    if (!made.ok()) return made.error();
    out.localizationID = made->ID;
  }
  out.setID = TRY(resolveRemoteSetOf(kit, out.localizationID, kind, displayType));
  TRY(keepRemoteMediaSet(s, loc.ID, kind, displayType, out.setID));
  return out;
}

base::Error keepRemoteMediaSet(EngineContext& s, const std::string& storedLocID, mediaKind kind,
                               std::string_view displayType, const std::string& setID) {
  if (!s.Store) return {};
  auto err = s.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findLocalizationPos(st, storedLocID);
    if (!pos.found()) return store::ErrNoStateChange;
    auto& loc = st.Apps[pos.app].Versions[pos.ver].Localizations[pos.loc];
    auto sameType = [&](const auto& set) { return set.DisplayType == displayType; };
    if (kind == mediaKind::Preview) {
      if (std::ranges::any_of(loc.PreviewSets, sameType)) return store::ErrNoStateChange;
      loc.PreviewSets.push_back(model::PreviewSet{setID, std::string(displayType), {}});
    } else {
      if (std::ranges::any_of(loc.ScreenshotSets, sameType)) return store::ErrNoStateChange;
      loc.ScreenshotSets.push_back(model::ScreenshotSet{setID, std::string(displayType), {}});
    }
    return {};
  });
  return base::Is(err, store::ErrNoStateChange) ? base::Error() : err;
}

void failMediaWrite(EngineContext& s, remoteWrite& kit, net::ResponseWriter& w, const base::Error& err,
                    const model::App& app) {
  // The set could not be stored: the store's own answer.
  if (base::Is(err, store::ErrSaveFailed)) return writeMutateErr(s, w, err, "localization not found", kit.done());
  if (base::Is(err, errVersionGone)) {
    s.syncCache.invalidate({"versions:" + app.ID});
    return writeMutateErr(s, w, refuse(409, err.message()), "version not found", kit.done());
  }
  kit.fail(err);
}

}  // namespace vellumar::engine
