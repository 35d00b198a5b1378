// Read-only tables built once at program start and shared by every request
// without locks: screenshot display targets and accepted sizes, the local
// agreement links, four compiled patterns, the territory list and the
// region-to-territory map.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vellumar::engine {

struct screenshotTarget {
  std::string Key, Title;
  int Width = 0, Height = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("key", &screenshotTarget::Key), json::Field("title", &screenshotTarget::Title),
                      json::Field("width", &screenshotTarget::Width),
                      json::Field("height", &screenshotTarget::Height)};
  }
};
VELLUMAR_JSON_DECLARE(screenshotTarget);

struct screenshotDim {
  int W = 0, H = 0;
};

struct screenshotDisplaySpec {
  std::string DisplayType;
  bool AllowRotated = false;
  std::vector<screenshotDim> Dimensions;
};

struct agreementLink {
  std::string ID, Title, URL;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &agreementLink::ID), json::Field("title", &agreementLink::Title),
                      json::Field("url", &agreementLink::URL)};
  }
};
VELLUMAR_JSON_DECLARE(agreementLink);

struct territory {
  std::string Code, Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &territory::Code), json::Field("name", &territory::Name)};
  }
};
VELLUMAR_JSON_DECLARE(territory);

// A regular expression compiled once (linear-time engine).
class pattern {
 public:
  explicit pattern(std::string_view expr);
  ~pattern();
  pattern(const pattern&) = delete;
  pattern& operator=(const pattern&) = delete;
  // True when the expression matches somewhere in s (anchors as written).
  bool Match(std::string_view s) const;
  const std::string& Expr() const { return expr_; }

 private:
  struct Impl;
  std::string expr_;
  std::unique_ptr<Impl> impl_;
};

// Base addresses of the agreement links (settings).
inline constexpr std::string_view kProductWebsite = "https://vellumar.app";
inline constexpr std::string_view kAppleDeveloperSite = "https://developer.apple.com";

extern const std::vector<screenshotTarget> screenshotTargets;
// The twelve rows in detection order; the map is keyed by display type.
extern const std::vector<screenshotDisplaySpec> screenshotDisplaySpecRows;
extern const std::map<std::string, screenshotDisplaySpec, std::less<>> screenshotDisplaySpecs;
extern const std::vector<agreementLink> agreementLinks;
extern const pattern teamIDPattern;
extern const pattern artworkSizePattern;
extern const pattern bundleIDPattern;
extern const pattern previewTimeCodePattern;
extern const std::vector<territory> territoryList;
extern const std::map<std::string, std::string, std::less<>> territoryAliases;

}  // namespace vellumar::engine
