// The screenshot App Review sees for a purchase: sent to App Store Connect
// in live mode (reservation, byte ranges, commit), kept in the data folder's
// "screenshots" beside the version screenshots, and recorded on the
// purchase under the address the screenshot file route serves it from.
#include <unistd.h>

#include <optional>
#include <utility>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_media.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// ".png", ".jpg" or ".jpeg" from the lower-cased name; "" for anything else.
std::string reviewScreenshotExt(std::string_view fileName) {
  std::string lower = base::ToLower(fileName);
  for (std::string_view ext : {".png", ".jpg", ".jpeg"})
    if (base::HasSuffix(lower, ext)) return std::string(ext);
  return "";
}

std::string reviewShotPath(std::string_view id) {
  return "/v1/inAppPurchaseAppStoreReviewScreenshots/" + base::PathEscape(id);
}

bool finished(const apple::IAPReviewScreenshotAttrs& shot) {
  const std::string& s = shot.AssetDeliveryState.State;
  return s == "COMPLETE" || s == "UPLOAD_COMPLETE";
}

// The screenshot of the upload: its id, or the step's error. replaced
// names a screenshot App Store Connect held before and no longer does.
struct reviewShotOutcome {
  base::Result<std::string> shot = std::string();
  std::string replaced;
};

// Removes a reservation whose bytes or commit failed, so the purchase keeps
// no screenshot awaiting an upload beside the one a retry sends.
// When that fails too (App Store Connect holds the account back, say),
// the failure reply names the reservation left; a retry removes it first.
void dropReservation(remoteWrite& kit, const std::string& id) {
  if (kit.change(apple::writes::DeleteIAPReviewScreenshot(id),
                 [&]() -> base::Result<bool> { return !TRY(kit.exists(reviewShotPath(id))); }, {404}))
    kit.did("left " + id + " at App Store Connect awaiting its bytes (a retry removes it)");
}

// The upload of file as the purchase's review screenshot. App Store Connect
// keeps one a purchase: the same file already finished there (a lost
// reply's) is taken as it is; another one, or a reservation left awaiting
// its bytes, goes first. Then the reservation, the bytes and the commit,
// each settled by a fresh read when its reply is lost.
base::Result<reviewShotOutcome> uploadReviewShotRemote(remoteWrite& kit, const std::string& iapID,
                                                       const std::string& fileName, const apple::UploadSource& file) {
  std::string md5 = TRY(file.MD5Hex());
  reviewShotOutcome out;
  auto existing = kit.asc().GetIAPReviewScreenshot(kit.ctx(), iapID);
  if (!existing.ok() && !apple::IsASCStatus(existing.error(), 404)) return existing.error();
  if (existing.ok() && !existing->ID.empty()) {
    auto a = existing->Attrs<apple::IAPReviewScreenshotAttrs>();
    if (finished(a) && a.SourceFileChecksum == md5 && a.FileName == fileName) {
      out.shot = existing->ID;
      return out;
    }
    auto err = kit.change(apple::writes::DeleteIAPReviewScreenshot(existing->ID),
                          [&]() -> base::Result<bool> { return !TRY(kit.exists(reviewShotPath(existing->ID))); }, {404});
    if (err) return err;
    kit.did("deleted review screenshot " + existing->ID);
    out.replaced = existing->ID;
  }
  bool first = true;
  auto reserved = kit.createOnce(
      "iap_shot:" + iapID,
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        // Just read: there is none. After an unknown outcome the
        // reservation App Store Connect made, if any, is looked up.
        if (std::exchange(first, false)) return std::optional<apple::ASCResource>();
        auto got = kit.asc().GetIAPReviewScreenshot(kit.ctx(), iapID);
        if (!got.ok() && apple::IsASCStatus(got.error(), 404)) return std::optional<apple::ASCResource>();
        if (!got.ok()) return got.error();
        return std::optional(std::move(got).value());
      },
      apple::writes::ReserveIAPReviewScreenshot(iapID, fileName, file.Size()));
  if (!reserved.ok()) {
    out.shot = reserved.error();
    return out;
  }
  auto res = apple::ASC::ReservationOf(*reserved);
  if (!res.ok()) {
    // Adopted without the places its bytes go: it cannot be finished.
    dropReservation(kit, reserved->ID);
    out.shot = res.error();
    return out;
  }
  base::Error err = kit.changeVia(
      [&]() -> base::Error { return kit.asc().uploadAssetChunks(kit.ctx(), res->Operations, file, "review screenshot").error(); },
      nullptr);
  apple::ASCResource committed;
  if (!err)
    err = kit.change(
        apple::writes::CommitIAPReviewScreenshot(res->ID, md5),
        [&]() -> base::Result<bool> {
          auto got = TRY(kit.read(reviewShotPath(res->ID)));
          return got && finished(got->Attrs<apple::IAPReviewScreenshotAttrs>());
        },
        {}, &committed);
  if (err) {
    dropReservation(kit, res->ID);
    out.shot = err;
    return out;
  }
  std::string id = base::FirstNonEmpty({committed.ID, res->ID});
  kit.did("uploaded review screenshot " + id);
  out.shot = id;
  return out;
}

}  // namespace

void IAPHandlers::handleIAPReviewScreenshotUpload(net::ResponseWriter& w, net::Request& r) {
  // Spooled into the screenshots folder as it arrives: a held upload costs
  // disk, not memory, and the local copy is a rename.
  std::string dir = engine::screenshotsDir(eng_.Store->Dir());
  auto up = readImageUploadFieldToFile(r, dir);
  if (!up.ok() && base::Is(up.error(), errUploadSpool)) return writeStoreErr(w, eng_.Store, up.error());
  if (!up.ok()) return writeErr(w, 400, up.error().message());
  std::string ext = reviewScreenshotExt(up->name);
  if (ext.empty()) return writeErr(w, 400, "review screenshot must be PNG or JPEG");
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(eng_.Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");
  auto localID = base::NewLocalID("iapshot");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string shotID = *localID;

  remoteWrite kit(eng_, w, r, "App Store Connect 上传内购审核截图失败：");
  if (iapLiveRule(eng_.IsDemo(), iapID)) {
    if (!kit.connect() || !kit.oneAtATime("iap_shot:" + iapID)) return;
    auto source = apple::UploadSource::File(up->form.path);
    if (!source.ok()) return writeStoreErr(w, eng_.Store, source.error());
    auto sent = uploadReviewShotRemote(kit, iapID, up->name, *source);
    if (!sent.ok()) return kit.fail(sent.error());
    if (!sent->replaced.empty()) {
      // The screenshot App Store Connect no longer has leaves the record
      // at once, whatever happens to the new one.
      std::string gone = "/api/account/screenshots/" + sent->replaced + "/file";
      if (!kit.store(
              [&](store::State& st) -> base::Error {
                model::IAP* p = iapIn(st, appID, iapID);
                if (!p || p->ReviewScreenshot != gone) return store::ErrNoStateChange;
                p->ReviewScreenshot.clear();
                return {};
              },
              "iap not found"))
        return;
    }
    if (!sent->shot.ok()) return kit.fail(sent->shot.error());
    shotID = base::FirstNonEmpty({*sent->shot, shotID});
  }

  // The local copy is a convenience for the console: without it the
  // screenshot still is on App Store Connect and on the record.
  std::string copyPath;
  if (safeFileStem(shotID)) {
    copyPath = base::JoinPath(dir, shotID + ext);
    if (up->form.keepAs(copyPath)) copyPath.clear();
  }

  model::IAP changed;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            model::IAP* p = iapIn(st, appID, iapID);
            if (!p) return errNotFound;
            p->ReviewScreenshot = "/api/account/screenshots/" + shotID + "/file";
            changed = store::Clone(*p);
            return {};
          },
          errNotFound.message())) {
    // No record names the copy.
    if (!copyPath.empty()) (void)base::RemoveFile(copyPath);
    return;
  }
  kit.invalidate({iapsSyncKey(appID)});
  json::Object o;
  o["screenshot_id"] = shotID;
  o["file_name"] = up->name;
  o["size"] = up->form.size;
  o["iap"] = valueOf(changed);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
