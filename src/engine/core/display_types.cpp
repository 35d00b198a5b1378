#include "engine/core/display_types.h"

#include <map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_media.h"
#include "base/strings.h"
#include "engine/core/sorted_json.h"
#include "inspect/image_size.h"

namespace vellumar::engine {

const std::string& displayTypeChoicesJSON() {
  static const std::string text = sortedText(displayTypeChoices).value_or("null");
  return text;
}

bool matches(const screenshotDisplaySpec& spec, int64_t width, int64_t height) {
  for (const auto& d : spec.Dimensions) {
    if (d.W == width && d.H == height) return true;
    if (spec.AllowRotated && d.W == height && d.H == width) return true;
  }
  return false;
}

std::string expectedLabel(const screenshotDisplaySpec& spec) {
  std::vector<std::string> parts;
  for (const auto& d : spec.Dimensions)
    parts.push_back(spec.AllowRotated ? fmt::format("{}x{}/{}x{}", d.W, d.H, d.H, d.W) : fmt::format("{}x{}", d.W, d.H));
  return base::Join(parts, ", ");
}

namespace {

// The display types a screenshot may have: the table's, and the screenshot
// groups of the asset catalogue that it lacks (an asset placed as one of
// those is a screenshot of that type, so the screenshot route takes it too).
const std::map<std::string, screenshotDisplaySpec, std::less<>>& knownScreenshotSpecs() {
  static const auto specs = [] {
    auto out = screenshotDisplaySpecs;
    for (const auto& a : apple::DefaultAssetSpecs()) {
      if (a.AssetType != "screenshot") continue;
      std::string name = normalDisplayType(a.Group);
      if (out.contains(name)) continue;
      screenshotDisplaySpec spec{name, a.AllowRotated, {}};
      for (const auto& d : a.Dimensions)
        spec.Dimensions.push_back({static_cast<int>(d.Width), static_cast<int>(d.Height)});
      out.emplace(name, std::move(spec));
    }
    return out;
  }();
  return specs;
}

}  // namespace

const screenshotDisplaySpec* displaySpecFor(std::string_view displayType) {
  const auto& specs = knownScreenshotSpecs();
  auto it = specs.find(displayType);
  return it == specs.end() ? nullptr : &it->second;
}

std::string normalDisplayType(std::string_view requested) {
  return apple::LocalDisplayType(apple::ASCDisplayType(requested));
}

std::string knownDisplayTypesText() {
  std::vector<std::string> names;
  for (const auto& row : screenshotDisplaySpecRows) names.push_back(row.DisplayType);
  for (const auto& [name, spec] : knownScreenshotSpecs())
    if (!screenshotDisplaySpecs.contains(name)) names.push_back(name);
  return base::Join(names, ", ");
}

std::string unknownDisplayTypeError(std::string_view requested) {
  if (displaySpecFor(normalDisplayType(requested))) return {};
  return fmt::format("unsupported display_type {}; expected one of {}", base::Quote(requested), knownDisplayTypesText());
}

base::Result<resolvedDisplayType> resolveScreenshotDisplayType(std::string_view requested, std::string_view image,
                                                               std::string_view fileName) {
  std::string_view want = base::TrimSpace(requested);
  bool detect = want.empty() || base::EqualFold(want, "auto");
  auto header = inspect::ReadImageHeader(image);
  if (header.ok() && header->Format != "png" && header->Format != "jpeg")
    return base::Error::New(fmt::format("screenshots must be PNG or JPEG (got {})", header->Format));
  bool sized = header.ok() && header->Width > 0 && header->Height > 0;

  if (detect) {
    if (!sized) return base::Error::New("unable to decode PNG/JPEG image dimensions for auto-detection");
    for (const auto& row : screenshotDisplaySpecRows)
      if (matches(row, header->Width, header->Height)) return resolvedDisplayType{row.DisplayType, header->Width, header->Height};
    return base::Error::New(fmt::format("unsupported screenshot dimensions {}x{}; expected one of Apple App Store specs: {}",
                                        header->Width, header->Height, kScreenshotSpecsHint));
  }

  // An unknown name would be stored as a set of its own and sent to App
  // Store Connect, which knows no such type.
  if (auto bad = unknownDisplayTypeError(want); !bad.empty()) return base::Error::New(bad);
  std::string normal = normalDisplayType(want);
  if (!header.ok()) {
    // A file that starts like a PNG or JPEG but whose header cannot be read
    // (cut short, broken) would only be refused by App Store Connect later,
    // or never, in demo mode.
    if (inspect::HasPNGSignature(image) || inspect::HasJPEGSignature(image)) {
      if (fileName.empty()) return base::Errorf("unreadable image: {}", header.error().message());
      return base::Errorf("unreadable image {}: {}", base::Quote(fileName), header.error().message());
    }
    return base::Error::New("invalid PNG/JPEG screenshot data");
  }
  if (!sized) return base::Error::New("invalid screenshot dimensions");
  if (const auto* spec = displaySpecFor(normal); !matches(*spec, header->Width, header->Height))
    return base::Error::New(fmt::format("screenshot dimensions {}x{} do not match {} (expected {})", header->Width,
                                        header->Height, normal, expectedLabel(*spec)));
  return resolvedDisplayType{normal, header->Width, header->Height};
}

}  // namespace vellumar::engine
