// One version's localizations and screenshots on App Store Connect, for
// a single request: the screenshot upload that makes the locale's version
// localization and the display type's set on demand, and the refresh that
// merges App Store Connect's localizations into the stored version.
// Nothing is remembered between calls (the bulk form is the version batch).
#include <algorithm>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/apps/version_remote.h"
#include "engine/core/server.h"

namespace vellumar::engine {

namespace {

// The version-localization texts that are not empty, under their App Store
// Connect names: an empty text never clears a remote one.
json::Object nonEmptyVersionTexts(const model::Localization& loc) {
  json::Object attrs;
  for (auto [key, value] : {std::pair{"description", &loc.Description}, std::pair{"keywords", &loc.Keywords},
                            std::pair{"promotionalText", &loc.PromotionalText},
                            std::pair{"supportUrl", &loc.SupportURL}, std::pair{"whatsNew", &loc.WhatsNew}})
    if (!value->empty()) attrs[key] = *value;
  return attrs;
}

}  // namespace

base::Result<std::string> Server::uploadScreenshotRemote(const base::Context& ctx, std::string_view displayType,
                                                         std::string_view fileName, const model::App& app,
                                                         const model::Version& ver, const model::Localization& loc,
                                                         std::string_view bytes) {
  auto rv = TRY(remoteVersion(ctx, true, app, ver));
  const apple::ASC& api = *rv.api;
  auto locs = TRY(api.ListAppStoreVersionLocalizations(ctx, rv.version.ID));
  std::string locID;
  for (const auto& l : locs) {
    if (!base::EqualFold(l.AttrString("locale"), loc.Locale)) continue;
    locID = l.ID;
    break;
  }
  if (locID.empty()) {
    json::Object attrs = nonEmptyVersionTexts(loc);
    auto made = TRY(api.CreateAppStoreVersionLocalization(ctx, rv.version.ID, loc.Locale, &attrs));
    locID = made.ID;
  }
  auto sets = TRY(api.ListScreenshotSets(ctx, locID));
  std::string ascType = apple::ASCDisplayType(displayType);
  std::string setID;
  for (const auto& s : sets) {
    if (!base::EqualFold(s.AttrString("screenshotDisplayType"), ascType)) continue;
    setID = s.ID;
    break;
  }
  if (setID.empty()) {
    auto made = TRY(api.CreateScreenshotSet(ctx, locID, ascType));
    setID = made.ID;
  }
  return api.UploadScreenshot(ctx, setID, fileName, apple::UploadSource::Bytes(bytes));
}

}  // namespace vellumar::engine
