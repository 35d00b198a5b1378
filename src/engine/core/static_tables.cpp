/*
 * Builds the engine's constant lookup data during static initialisation and wraps RE2 behind the
 * small pattern class. One territory table feeds both the territory list and the alpha-2 to
 * alpha-3 map, and the display spec map is derived from the row vector, so a change to a source
 * table reaches what is built from it. Objects here are constructed in definition order, which the
 * spec map depends on. Across source files that order is not fixed, so another file's static
 * initialisers must not read these objects.
 */
#include "engine/core/static_tables.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace vellumar::engine {

// These pair with the VELLUMAR_JSON_DECLARE lines in the header; the display spec types have no
// JsonFields and so no entry here.
VELLUMAR_JSON_DEFINE(screenshotTarget);
VELLUMAR_JSON_DEFINE(agreementLink);
VELLUMAR_JSON_DEFINE(territory);

// Kept out of the header so that its users need not include RE2. RE2 copies the expression text,
// so the view only has to live through construction. Quiet stops RE2 logging a bad expression
// itself, as the pattern constructor prints the error.
struct pattern::Impl {
  explicit Impl(std::string_view e) : re(re2::StringPiece(e.data(), e.size()), RE2::Quiet) {}
  RE2 re;
};

// The patterns below are namespace-scope objects, so a bad expression ends the process during
// start-up and not at the first Match.
pattern::pattern(std::string_view expr) : expr_(expr), impl_(std::make_unique<Impl>(expr)) {
  if (!impl_->re.ok()) {
    // The table's patterns are fixed; one that does not compile is a build fault.
    std::fprintf(stderr, "engine: pattern %s does not compile: %s\n", expr_.c_str(), impl_->re.error().c_str());
    std::abort();
  }
}

// Deleting through unique_ptr needs the complete Impl, so the destructor is defined here and not
// in the header.
pattern::~pattern() = default;

// PartialMatch searches unanchored, so an expression that is to test the whole string must carry
// both ^ and $ itself.
bool pattern::Match(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), impl_->re);
}

namespace {

// Rows are copied, and emplace keeps the first one if a DisplayType repeats. The map sorts by key,
// so list order survives only in the vector.
std::map<std::string, screenshotDisplaySpec, std::less<>> specMap(const std::vector<screenshotDisplaySpec>& rows) {
  std::map<std::string, screenshotDisplaySpec, std::less<>> m;
  for (const auto& r : rows) m.emplace(r.DisplayType, r);
  return m;
}

// Alpha-2, alpha-3 and English name of the 72 territories, in list order.
struct TerritoryRow {
  const char* a2;
  const char* a3;
  const char* name;
};
// Each row yields one list entry and one region key, so a territory added here appears in both.
const TerritoryRow kTerritories[] = {
    {"US", "USA", "United States"},   {"CN", "CHN", "China mainland"},  {"HK", "HKG", "Hong Kong"},
    {"TW", "TWN", "Taiwan"},          {"JP", "JPN", "Japan"},           {"KR", "KOR", "Korea, Republic of"},
    {"SG", "SGP", "Singapore"},       {"MY", "MYS", "Malaysia"},        {"TH", "THA", "Thailand"},
    {"VN", "VNM", "Vietnam"},         {"ID", "IDN", "Indonesia"},       {"PH", "PHL", "Philippines"},
    {"IN", "IND", "India"},           {"AU", "AUS", "Australia"},       {"NZ", "NZL", "New Zealand"},
    {"CA", "CAN", "Canada"},          {"MX", "MEX", "Mexico"},          {"BR", "BRA", "Brazil"},
    {"AR", "ARG", "Argentina"},       {"CL", "CHL", "Chile"},           {"CO", "COL", "Colombia"},
    {"PE", "PER", "Peru"},            {"GB", "GBR", "United Kingdom"},  {"IE", "IRL", "Ireland"},
    {"FR", "FRA", "France"},          {"DE", "DEU", "Germany"},         {"IT", "ITA", "Italy"},
    {"ES", "ESP", "Spain"},           {"PT", "PRT", "Portugal"},        {"NL", "NLD", "Netherlands"},
    {"BE", "BEL", "Belgium"},         {"LU", "LUX", "Luxembourg"},      {"CH", "CHE", "Switzerland"},
    {"AT", "AUT", "Austria"},         {"SE", "SWE", "Sweden"},          {"NO", "NOR", "Norway"},
    {"DK", "DNK", "Denmark"},         {"FI", "FIN", "Finland"},         {"IS", "ISL", "Iceland"},
    {"PL", "POL", "Poland"},          {"CZ", "CZE", "Czechia"},         {"SK", "SVK", "Slovakia"},
    {"HU", "HUN", "Hungary"},         {"RO", "ROU", "Romania"},         {"BG", "BGR", "Bulgaria"},
    {"GR", "GRC", "Greece"},          {"HR", "HRV", "Croatia"},         {"SI", "SVN", "Slovenia"},
    {"RS", "SRB", "Serbia"},          {"UA", "UKR", "Ukraine"},         {"RU", "RUS", "Russia"},
    {"TR", "TUR", "Turkey"},         {"IL", "ISR", "Israel"},          {"SA", "SAU", "Saudi Arabia"},
    {"AE", "ARE", "United Arab Emirates"}, {"QA", "QAT", "Qatar"},      {"KW", "KWT", "Kuwait"},
    {"EG", "EGY", "Egypt"},           {"ZA", "ZAF", "South Africa"},    {"NG", "NGA", "Nigeria"},
    {"KE", "KEN", "Kenya"},           {"MA", "MAR", "Morocco"},         {"PK", "PAK", "Pakistan"},
    {"BD", "BGD", "Bangladesh"},      {"LK", "LKA", "Sri Lanka"},       {"NP", "NPL", "Nepal"},
    {"KH", "KHM", "Cambodia"},        {"LA", "LAO", "Lao People's Democratic Republic"},            {"MM", "MMR", "Myanmar"},
    {"MN", "MNG", "Mongolia"},        {"KZ", "KAZ", "Kazakhstan"},      {"UZ", "UZB", "Uzbekistan"},
};

// ALL is put first and is not a table row, so the region map has no key for it. Codes are alpha-3,
// for example USA.
std::vector<territory> buildTerritoryList() {
  std::vector<territory> out{{"ALL", "All territories"}};
  for (const auto& t : kTerritories) out.push_back({t.a3, t.name});
  return out;
}

// Keys are upper-case alpha-2 codes and lookups are case-sensitive: US gives USA, us finds
// nothing. UK is added by hand as a second key beside GB, both giving GBR.
std::map<std::string, std::string, std::less<>> buildRegionMap() {
  std::map<std::string, std::string, std::less<>> m;
  for (const auto& t : kTerritories) m.emplace(t.a2, t.a3);
  m.emplace("UK", "GBR");
  return m;
}

}  // namespace

// Built in the order the rest of start-up expects: targets, region map,
// territory list, artwork pattern, bundle-ID and time-code patterns,
// display specs, agreement links (definition order within this file).
const std::vector<screenshotTarget> screenshotTargets = {
    {"IPHONE_6_7", "iPhone 6.7\"/6.9\"", 1290, 2796},
    {"IPHONE_6_5", "iPhone 6.5\"", 1284, 2778},
    {"IPHONE_5_5", "iPhone 5.5\"", 1242, 2208},
    {"IPAD_PRO_3GEN_129", "iPad Pro 12.9\"/13\"", 2048, 2732},
    {"IPAD_10_5", "iPad Pro 10.5\"", 1668, 2388},
    {"DESKTOP", "Mac Desktop", 1280, 800},
    {"APPLE_TV", "Apple TV", 1920, 1080},
    {"WATCH_ULTRA", "Apple Watch Ultra", 410, 502},
};

const std::map<std::string, std::string, std::less<>> territoryAliases = buildRegionMap();
const std::vector<territory> territoryList = buildTerritoryList();

const pattern teamIDPattern("^[A-Z0-9]{10}$");
// Tests only the tail, such as /100x100bb.jpg; anything after the extension, like a query string,
// prevents a match.
const pattern artworkSizePattern(R"(/\d+x\d+bb\.[A-Za-z0-9]+$)");
// The first and last classes each take one character, so the shortest match has two, and a leading
// or trailing dot or hyphen is refused.
const pattern bundleIDPattern("^[A-Za-z0-9][A-Za-z0-9.-]*[A-Za-z0-9]$");
// Two to four colon-separated groups: 0:05 and 00:00:05:00 match, 5 does not. Only the shape is
// tested, so 99:99 matches too.
const pattern previewTimeCodePattern(R"(^\d{1,2}(:\d{2}){1,3}$)");

// Order matters because 2048x2732 stands in two rows: a scan that stops at the first hit yields
// IPAD_PRO_3GEN_129, not IPAD_PRO_12_9. The first size of a row equals the size in
// screenshotTargets where that type is listed there.
const std::vector<screenshotDisplaySpec> screenshotDisplaySpecRows = {
    {"IPHONE_6_7", true, {{1290, 2796}, {1320, 2868}, {1260, 2736}}},
    {"IPHONE_6_5", true, {{1284, 2778}, {1242, 2688}}},
    {"IPHONE_6_1", true, {{1179, 2556}, {1170, 2532}, {1206, 2622}, {1080, 2340}}},
    {"IPHONE_5_8", true, {{1125, 2436}}},
    {"IPHONE_5_5", true, {{1242, 2208}}},
    {"IPHONE_4_7", true, {{750, 1334}}},
    {"IPAD_PRO_3GEN_129", true, {{2048, 2732}, {2064, 2752}}},
    {"IPAD_PRO_12_9", true, {{2048, 2732}}},
    {"IPAD_10_5", true, {{1668, 2388}, {1668, 2224}, {1640, 2360}, {1488, 2266}, {1668, 2420}}},
    {"DESKTOP", false, {{1280, 800}, {1440, 900}, {2560, 1600}, {2880, 1800}}},
    {"APPLE_TV", false, {{1920, 1080}, {3840, 2160}}},
    {"WATCH_ULTRA", false, {{410, 502}, {422, 514}, {416, 496}, {396, 484}, {368, 448}, {312, 390}}},
};
// Must stay below the rows; placed above them it would read the vector before its construction.
const std::map<std::string, screenshotDisplaySpec, std::less<>> screenshotDisplaySpecs =
    specMap(screenshotDisplaySpecRows);

// The base addresses have no trailing slash, so each path begins with one.
const std::vector<agreementLink> agreementLinks = {
    {"terms", "用户服务协议", std::string(kProductWebsite) + "/terms.html"},
    {"privacy", "隐私政策", std::string(kProductWebsite) + "/privacy.html"},
    {"apple-developer", "Apple Developer Program License Agreement",
     std::string(kAppleDeveloperSite) + "/support/terms/"},
    {"app-store-review", "App Store Review Guidelines",
     std::string(kAppleDeveloperSite) + "/app-store/review/guidelines/"},
};

}  // namespace vellumar::engine
