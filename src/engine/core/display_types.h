// Screenshot display types: the sizes App Store Connect accepts for each
// type (the table lives with the engine's other start-up tables), the menu
// offered to the console, and the decision of an uploaded screenshot's type
// from the user's choice or from the image's own pixel size.
//
// Everything here reads fixed tables and the caller's bytes: safe from any
// thread without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/core/static_tables.h"

namespace vellumar::engine {

// The display types the console offers (a menu only: validation goes by
// screenshotDisplaySpecs, whose rows it does not all list).
inline const std::vector<screenshotTarget>& displayTypeChoices = screenshotTargets;
// The menu as the replies that offer it write it ("display_types"),
// encoded once: the table never changes.
const std::string& displayTypeChoicesJSON();

// The accepted sizes named when auto-detection finds none (281 bytes).
inline constexpr std::string_view kScreenshotSpecsHint =
    "iPhone 6.7\"/6.9\" (1290x2796, 1320x2868, 1260x2736), iPhone 6.5\" (1284x2778, 1242x2688), "
    "iPhone 5.5\" (1242x2208), iPad 12.9\"/13\" (2048x2732, 2064x2752), iPad 10.5\"/11\" (1668x2388, "
    "1640x2360), Desktop (1280x800, 2560x1600, 2880x1800), Apple TV (1920x1080, 3840x2160), Watch (410x502)";

// True when the size is one of the row's, or its rotation where the row
// allows landscape.
bool matches(const screenshotDisplaySpec& spec, int64_t width, int64_t height);
// "1290x2796/2796x1290, 1320x2868/2868x1320" (rotations only where allowed).
std::string expectedLabel(const screenshotDisplaySpec& spec);
// The row of a local display type (exact name), or null.
const screenshotDisplaySpec* displaySpecFor(std::string_view displayType);

// Any spelling of a display type (local, App Store Connect, without "APP_",
// any case, blanks around) in its local form; unknown names come back as
// "APP_" + the upper-cased text.
std::string normalDisplayType(std::string_view requested);
// The refusal of a requested display type whose local form has no row of
// screenshotDisplaySpecs, naming the known ones; empty when it has one.
std::string unknownDisplayTypeError(std::string_view requested);

struct resolvedDisplayType {
  std::string displayType;  // local form, never empty
  int64_t width = 0;        // 0 when the header could not be read
  int64_t height = 0;
};

// The display type of an uploaded screenshot. requested blank or "auto"
// (any case) detects the type from the image's size; otherwise the named
// type must be one of the table's and fit the size. An image that starts
// like a PNG or JPEG but whose header cannot be read is refused as
// "unreadable image" (naming fileName when given). Failures carry the
// user-facing text (callers answer 400 with it).
base::Result<resolvedDisplayType> resolveScreenshotDisplayType(std::string_view requested, std::string_view image,
                                                               std::string_view fileName = {});

}  // namespace vellumar::engine
