// The screenshot App Review sees for a purchase: sent to App Store Connect
// in live mode (reservation, byte ranges, commit), kept in the data folder's
// "screenshots" beside the version screenshots, and recorded on the
// purchase under the address the screenshot file route serves it from.
#include <unistd.h>

#include "apple/asc.h"
#include "apple/asc_media.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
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

}  // namespace

void Server::handleIAPReviewScreenshotUpload(net::ResponseWriter& w, net::Request& r) {
  // Spooled into the screenshots folder as it arrives: a held upload costs
  // disk, not memory, and the local copy is a rename.
  std::string dir = engine::screenshotsDir(Store->Dir());
  auto up = readImageUploadFieldToFile(r, dir);
  if (!up.ok() && base::Is(up.error(), errUploadSpool)) return writeStoreErr(w, Store, up.error());
  if (!up.ok()) return writeErr(w, 400, up.error().message());
  std::string ext = reviewScreenshotExt(up->name);
  if (ext.empty()) return writeErr(w, 400, "review screenshot must be PNG or JPEG");
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");
  auto localID = base::NewLocalID("iapshot");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string shotID = *localID;

  if (iapLiveRule(IsDemo(), iapID)) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto source = apple::UploadSource::File(up->form.path);
    if (!source.ok()) return writeStoreErr(w, Store, source.error());
    auto sent = api.client->UploadIAPReviewScreenshot(r.Ctx, iapID, up->name, *source);
    if (!sent.ok()) return writeAppleErrWithLogs(w, "App Store Connect 上传内购审核截图失败：", sent.error(), {});
    shotID = base::FirstNonEmpty({sent->ID, shotID});
  }

  // The local copy is a convenience for the console: without it the
  // screenshot still is on App Store Connect and on the record.
  std::string copyPath;
  if (safeFileStem(shotID)) {
    copyPath = base::JoinPath(dir, shotID + ext);
    if (up->form.keepAs(copyPath)) copyPath.clear();
  }

  model::IAP changed;
  auto err = mutateStoredIAP(Store, appID, iapID, [&](model::IAP& p) {
    p.ReviewScreenshot = "/api/account/screenshots/" + shotID + "/file";
  }, changed);
  if (err) {
    // No record names the copy.
    if (!copyPath.empty()) (void)::unlink(copyPath.c_str());
    if (base::Is(err, errNotFound)) return writeErr(w, 404, err.message());
    return writeStoreErr(w, Store, err);
  }
  syncCache.invalidate({iapsSyncKey(appID)});
  json::Object o;
  o["screenshot_id"] = shotID;
  o["file_name"] = up->name;
  o["size"] = up->form.size;
  o["iap"] = valueOf(changed);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
