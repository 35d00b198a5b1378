// The project file (vellumar.yaml): the record, how the file is found and
// loaded with its alias keys, and the value helpers other commands share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "cli/yaml.h"
#include "json/record.h"

namespace vellumar::cli {

using json::Field;
using json::OmitEmpty;
using OptBool = std::optional<bool>;
using StringList = std::vector<std::string>;

// A run's release choices. The three flags are std::optional, so a key that was left out stays
// distinct from an explicit false: nullopt means nobody chose, false means somebody said no. Plain
// bool members would merge the two.
struct ReleaseConfig {
  StringList Steps;
  OptBool BuildWait, Submit, TestFlight;
  std::string Notes;
  // The table pairs each JSON key with a pointer to its member, and it is kept by hand. A member
  // added to the struct but not here has no key in this table. The same pattern holds for every
  // record below, so change the struct and its table together.
  static constexpr auto JsonFields() {
    // Steps is the one field here without OmitEmpty; the optional settings after it carry the
    // marker.
    return std::tuple{Field("steps", &ReleaseConfig::Steps),
                      Field("build_wait", &ReleaseConfig::BuildWait, OmitEmpty),
                      Field("submit", &ReleaseConfig::Submit, OmitEmpty),
                      Field("testflight", &ReleaseConfig::TestFlight, OmitEmpty),
                      Field("notes", &ReleaseConfig::Notes, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(ReleaseConfig);

// The encryption answer is an OptBool, so an unanswered question can be told from an answer of
// false. State is free text as far as this type goes; nothing here limits its values.
struct ComplianceCfg {
  OptBool UsesNonExemptEncryption;
  std::string State;
  static constexpr auto JsonFields() {
    return std::tuple{Field("uses_non_exempt_encryption", &ComplianceCfg::UsesNonExemptEncryption, OmitEmpty),
                      Field("state", &ComplianceCfg::State, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(ComplianceCfg);

// One group of files for one locale, group and slot. All four fields carry OmitEmpty, and the type
// itself demands none of them, so code that needs a locale or a slot has to check for an empty
// string.
struct AssetPlacementYAMLConfig {
  std::string Locale, Group, SlotType;
  StringList Files;
  static constexpr auto JsonFields() {
    return std::tuple{Field("locale", &AssetPlacementYAMLConfig::Locale, OmitEmpty),
                      Field("group", &AssetPlacementYAMLConfig::Group, OmitEmpty),
                      Field("slot_type", &AssetPlacementYAMLConfig::SlotType, OmitEmpty),
                      Field("files", &AssetPlacementYAMLConfig::Files, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(AssetPlacementYAMLConfig);

// Header is a single path while Duo and Search are lists, so a second header has no place here.
// Placements holds the finer form, where each entry brings its own locale, group and slot beside
// its files.
struct AssetsYAMLConfig {
  StringList Duo;
  std::string Header;
  StringList Search;
  std::vector<AssetPlacementYAMLConfig> Placements;
  static constexpr auto JsonFields() {
    return std::tuple{Field("duo", &AssetsYAMLConfig::Duo, OmitEmpty),
                      Field("header", &AssetsYAMLConfig::Header, OmitEmpty),
                      Field("search", &AssetsYAMLConfig::Search, OmitEmpty),
                      Field("placements", &AssetsYAMLConfig::Placements, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(AssetsYAMLConfig);

// One locale's texts and images for a custom page. Header, Search, Screenshots and Previews have
// the same names and types as the page's own members, so a change to one set usually needs the
// same change in CustomPageConfig.
struct CustomPageLocConfig {
  std::string Locale, PromotionalText, Header;
  StringList Search, Screenshots, Previews;
  static constexpr auto JsonFields() {
    return std::tuple{Field("locale", &CustomPageLocConfig::Locale),
                      Field("promotional_text", &CustomPageLocConfig::PromotionalText, OmitEmpty),
                      Field("header", &CustomPageLocConfig::Header, OmitEmpty),
                      Field("search", &CustomPageLocConfig::Search, OmitEmpty),
                      Field("screenshots", &CustomPageLocConfig::Screenshots, OmitEmpty),
                      Field("previews", &CustomPageLocConfig::Previews, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(CustomPageLocConfig);

// A page can be described in two ways that may both be present: flat, with Locale and the image
// lists on the page itself, or nested, with one entry per locale in Localizations. The type
// doesn't choose between them, so readers must handle both.
struct CustomPageConfig {
  std::string Name, FromVersion, DeepLink, URL, Locale;
  OptBool Visible;
  std::string Notes, Header;
  StringList Search, Screenshots, Previews;
  std::vector<CustomPageLocConfig> Localizations;
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &CustomPageConfig::Name),
                      Field("from_version", &CustomPageConfig::FromVersion, OmitEmpty),
                      Field("deep_link", &CustomPageConfig::DeepLink, OmitEmpty),
                      Field("url", &CustomPageConfig::URL, OmitEmpty),
                      Field("locale", &CustomPageConfig::Locale, OmitEmpty),
                      Field("visible", &CustomPageConfig::Visible, OmitEmpty),
                      Field("notes", &CustomPageConfig::Notes, OmitEmpty),
                      Field("header", &CustomPageConfig::Header, OmitEmpty),
                      Field("search", &CustomPageConfig::Search, OmitEmpty),
                      Field("screenshots", &CustomPageConfig::Screenshots, OmitEmpty),
                      Field("previews", &CustomPageConfig::Previews, OmitEmpty),
                      Field("localizations", &CustomPageConfig::Localizations, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(CustomPageConfig);

// Texts for one locale of a leaderboard or an achievement. The formatter fields and the earned
// descriptions sit side by side because both kinds of item share this record.
struct GameCenterLocConfig {
  std::string Locale, Name, FormatterOverride, FormatterSuffix, BeforeEarnedDescription, AfterEarnedDescription;
  static constexpr auto JsonFields() {
    return std::tuple{Field("locale", &GameCenterLocConfig::Locale), Field("name", &GameCenterLocConfig::Name),
                      Field("formatter_override", &GameCenterLocConfig::FormatterOverride, OmitEmpty),
                      Field("formatter_suffix", &GameCenterLocConfig::FormatterSuffix, OmitEmpty),
                      Field("before_earned_description", &GameCenterLocConfig::BeforeEarnedDescription, OmitEmpty),
                      Field("after_earned_description", &GameCenterLocConfig::AfterEarnedDescription, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(GameCenterLocConfig);

// Shared by leaderboards and achievements; nothing in the record says which kind it is, only the
// list that holds it does. Points is a plain integer starting at 0, so a written 0 and a missing
// value look the same once stored.
struct GameCenterItemConfig {
  std::string Name, Reference;
  int64_t Points = 0;
  std::string SortOrder;
  std::vector<GameCenterLocConfig> Localizations;
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &GameCenterItemConfig::Name),
                      Field("reference", &GameCenterItemConfig::Reference, OmitEmpty),
                      Field("points", &GameCenterItemConfig::Points, OmitEmpty),
                      Field("sort_order", &GameCenterItemConfig::SortOrder, OmitEmpty),
                      Field("localizations", &GameCenterItemConfig::Localizations, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(GameCenterItemConfig);

// Both lists have the same element type, so the compiler won't catch an achievement pushed into
// Leaderboards.
struct GameCenterYAMLConfig {
  OptBool Enabled, Challenges;
  std::vector<GameCenterItemConfig> Leaderboards, Achievements;
  static constexpr auto JsonFields() {
    return std::tuple{Field("enabled", &GameCenterYAMLConfig::Enabled, OmitEmpty),
                      Field("challenges", &GameCenterYAMLConfig::Challenges, OmitEmpty),
                      Field("leaderboards", &GameCenterYAMLConfig::Leaderboards, OmitEmpty),
                      Field("achievements", &GameCenterYAMLConfig::Achievements, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(GameCenterYAMLConfig);

struct IAPLocConfig {
  std::string Locale, Name, Description;
  static constexpr auto JsonFields() {
    return std::tuple{Field("locale", &IAPLocConfig::Locale), Field("name", &IAPLocConfig::Name),
                      Field("description", &IAPLocConfig::Description, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IAPLocConfig);

// Price is text, so an amount such as 4.99 is not rounded to a binary fraction in this record.
// DisplayName and Description stand beside Localizations, which carries a name and description per
// locale.
struct IAPProductConfig {
  std::string ProductID, ReferenceName, DisplayName, Description, Type, Price, Territory, Screenshot;
  std::vector<IAPLocConfig> Localizations;
  static constexpr auto JsonFields() {
    return std::tuple{Field("product_id", &IAPProductConfig::ProductID),
                      Field("reference_name", &IAPProductConfig::ReferenceName, OmitEmpty),
                      Field("display_name", &IAPProductConfig::DisplayName, OmitEmpty),
                      Field("description", &IAPProductConfig::Description, OmitEmpty),
                      Field("type", &IAPProductConfig::Type, OmitEmpty),
                      Field("price", &IAPProductConfig::Price, OmitEmpty),
                      Field("territory", &IAPProductConfig::Territory, OmitEmpty),
                      Field("screenshot", &IAPProductConfig::Screenshot, OmitEmpty),
                      Field("localizations", &IAPProductConfig::Localizations, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IAPProductConfig);

// The groups are bare strings and the products are records. No member of a product names its
// group, so this type alone can't tell which subscription belongs to which group.
struct IAPYAMLConfig {
  StringList SubscriptionGroups;
  std::vector<IAPProductConfig> Products;
  static constexpr auto JsonFields() {
    return std::tuple{Field("subscription_groups", &IAPYAMLConfig::SubscriptionGroups, OmitEmpty),
                      Field("products", &IAPYAMLConfig::Products, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(IAPYAMLConfig);

// Price and PricePoint are separate members, and so are Territory, BaseTerritory and the
// Territories list; the type allows any mix of them. ReleaseDate is unparsed text, so its format
// isn't checked by storing it here.
struct PricingConfig {
  std::string Price, PricePoint, Currency, Territory, BaseTerritory;
  OptBool Available, AvailableInNewTerritories;
  StringList Territories;
  OptBool PreOrder;
  std::string ReleaseDate;
  static constexpr auto JsonFields() {
    return std::tuple{Field("price", &PricingConfig::Price, OmitEmpty),
                      Field("price_point", &PricingConfig::PricePoint, OmitEmpty),
                      Field("currency", &PricingConfig::Currency, OmitEmpty),
                      Field("territory", &PricingConfig::Territory, OmitEmpty),
                      Field("base_territory", &PricingConfig::BaseTerritory, OmitEmpty),
                      Field("available", &PricingConfig::Available, OmitEmpty),
                      Field("available_in_new_territories", &PricingConfig::AvailableInNewTerritories, OmitEmpty),
                      Field("territories", &PricingConfig::Territories, OmitEmpty),
                      Field("pre_order", &PricingConfig::PreOrder, OmitEmpty),
                      Field("release_date", &PricingConfig::ReleaseDate, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(PricingConfig);

// The two flags are plain bools, unlike the OptBool members of the section around them. An item
// that leaves a flag out therefore reads as false, with no trace that it was never stated.
struct PrivacyItemConfig {
  std::string Category;
  StringList Purposes;
  bool LinkedToUser = false, UsedForTracking = false;
  static constexpr auto JsonFields() {
    return std::tuple{Field("category", &PrivacyItemConfig::Category),
                      Field("purposes", &PrivacyItemConfig::Purposes, OmitEmpty),
                      Field("linked_to_user", &PrivacyItemConfig::LinkedToUser, OmitEmpty),
                      Field("used_for_tracking", &PrivacyItemConfig::UsedForTracking, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(PrivacyItemConfig);

// The section's own answers are three-state: Collected set to false is a statement, while nullopt
// means no statement was made. Keep that difference when copying or testing them.
struct PrivacyConfig {
  OptBool Collected, Tracking, Publish;
  std::vector<PrivacyItemConfig> Items;
  static constexpr auto JsonFields() {
    return std::tuple{Field("collected", &PrivacyConfig::Collected, OmitEmpty),
                      Field("tracking", &PrivacyConfig::Tracking, OmitEmpty),
                      Field("publish", &PrivacyConfig::Publish, OmitEmpty),
                      Field("items", &PrivacyConfig::Items, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(PrivacyConfig);

struct ReviewInfoConfig {
  std::string ContactEmail, ContactPhone, ContactFirstName, ContactLastName, DemoUser;
  // Kept out of the JSON form on purpose: a password is never printed.
  std::string DemoPass;
  OptBool DemoRequired;
  std::string Notes;
  StringList Attachments;
  static constexpr auto JsonFields() {
    return std::tuple{Field("contact_email", &ReviewInfoConfig::ContactEmail, OmitEmpty),
                      Field("contact_phone", &ReviewInfoConfig::ContactPhone, OmitEmpty),
                      Field("contact_first_name", &ReviewInfoConfig::ContactFirstName, OmitEmpty),
                      Field("contact_last_name", &ReviewInfoConfig::ContactLastName, OmitEmpty),
                      Field("demo_user", &ReviewInfoConfig::DemoUser, OmitEmpty),
                      Field("demo_required", &ReviewInfoConfig::DemoRequired, OmitEmpty),
                      Field("notes", &ReviewInfoConfig::Notes, OmitEmpty),
                      Field("attachments", &ReviewInfoConfig::Attachments, OmitEmpty)};
  }
  // Names the one member deliberately missing from JsonFields. A new secret member belongs in this
  // tuple and not in that table. A record rebuilt through the table alone would come back with an
  // empty DemoPass.
  static constexpr auto JsonKeptOut() { return std::tuple{&ReviewInfoConfig::DemoPass}; }
};
VELLUMAR_JSON_DECLARE(ReviewInfoConfig);

// Not to be confused with ReleaseConfig::TestFlight, which is a single flag. The key "testflight"
// appears in both places: as a flag inside "release" and as this whole section at the top level.
struct TestFlightConfig {
  OptBool Enabled;
  StringList Groups;
  std::string WhatsNew, Locale;
  OptBool SubmitBeta;
  static constexpr auto JsonFields() {
    return std::tuple{Field("enabled", &TestFlightConfig::Enabled, OmitEmpty),
                      Field("groups", &TestFlightConfig::Groups, OmitEmpty),
                      Field("whats_new", &TestFlightConfig::WhatsNew, OmitEmpty),
                      Field("locale", &TestFlightConfig::Locale, OmitEmpty),
                      Field("submit_beta", &TestFlightConfig::SubmitBeta, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(TestFlightConfig);

// The whole project file as one record. Sections are held by value, so their types must be
// complete and stay defined above this struct. ProjectConfig{} has SchemaVersion 1 and empty
// strings; start from defaultProjectConfig() when the defaults are wanted.
struct ProjectConfig {
  int64_t SchemaVersion = 1;
  // Version and Build are text, not numbers: as a number 1.10 would equal 1.1, which are two
  // different versions.
  std::string Project, Engine, Account, FallbackAccount, Team, Platform, PrimaryLocale, BundleID, SKU, AppID,
      Version, Build, IPA, MetadataDir, ScreenshotsDir, OutputDir, ProfileType, CertType;
  ReleaseConfig Release;
  ComplianceCfg Compliance;
  AssetsYAMLConfig Assets;
  // The only section that is a list, and the only one whose key below carries OmitEmpty.
  std::vector<CustomPageConfig> CustomPages;
  GameCenterYAMLConfig GameCenter;
  IAPYAMLConfig IAP;
  PricingConfig Pricing;
  PrivacyConfig Privacy;
  ReviewInfoConfig ReviewInfo;
  TestFlightConfig TestFlight;
  static constexpr auto JsonFields() {
    using P = ProjectConfig;
    // Project, platform, metadata_dir and output_dir lack OmitEmpty, as do the sections other than
    // custom_pages. Adding or dropping the marker changes the printed form that readers of the
    // JSON may depend on.
    return std::tuple{Field("schema_version", &P::SchemaVersion, OmitEmpty), Field("project", &P::Project),
                      Field("engine", &P::Engine, OmitEmpty), Field("account", &P::Account, OmitEmpty),
                      Field("fallback_account", &P::FallbackAccount, OmitEmpty), Field("team", &P::Team, OmitEmpty),
                      Field("platform", &P::Platform), Field("primary_locale", &P::PrimaryLocale, OmitEmpty),
                      Field("bundle_id", &P::BundleID, OmitEmpty), Field("sku", &P::SKU, OmitEmpty),
                      Field("app_id", &P::AppID, OmitEmpty), Field("version", &P::Version, OmitEmpty),
                      Field("build", &P::Build, OmitEmpty), Field("ipa", &P::IPA, OmitEmpty),
                      Field("metadata_dir", &P::MetadataDir), Field("screenshots_dir", &P::ScreenshotsDir, OmitEmpty),
                      Field("output_dir", &P::OutputDir), Field("profile_type", &P::ProfileType, OmitEmpty),
                      Field("cert_type", &P::CertType, OmitEmpty), Field("release", &P::Release),
                      Field("compliance", &P::Compliance), Field("assets", &P::Assets),
                      Field("custom_pages", &P::CustomPages, OmitEmpty), Field("game_center", &P::GameCenter),
                      Field("iap", &P::IAP), Field("pricing", &P::Pricing), Field("privacy", &P::Privacy),
                      Field("review_info", &P::ReviewInfo), Field("testflight", &P::TestFlight)};
  }
};
VELLUMAR_JSON_DECLARE(ProjectConfig);

// The six steps run when the project names none, and the full list "all".
const StringList& defaultReleaseSteps();
// Both lists come back as const references, so copy one into a StringList of your own before
// changing it.
const StringList& allReleaseSteps();

// Returned by value, so each caller may overwrite its copy without touching anybody else's
// defaults.
ProjectConfig defaultProjectConfig();
// The project file to use: --config, else --project, else the first one
// found from the working folder upwards, else "vellumar.yaml".
std::string projectFile();
std::string findConfigInDir(const std::string& dir);
// Project files are small; a larger file is refused, not read.
inline constexpr size_t kMaxProjectFileBytes = 1u << 20;
// The record always holds at least the defaults, also beside an error. Only
// a regular file is read: a FIFO, a device or a folder at the path is a read
// error (reading one would block or never end).
std::pair<ProjectConfig, base::Error> LoadProject(const std::string& path);
// The record from the file's text; path names the file in errors.
std::pair<ProjectConfig, base::Error> parseProjectText(const std::string& path, std::string_view text);
// Writes the subset that `init` creates (mode 0644, parent folder 0755).
base::Error SaveProject(const std::string& path, const ProjectConfig& cfg);

// The result has three states, so test it with care: an optional that holds false is still true in
// an if, because the condition asks whether a value is present. Check for presence first, then
// read the value.
std::optional<bool> parseConfigBool(std::string_view text);
std::string normalizeConfigProfileType(std::string_view text);
std::string normalizeConfigCertType(std::string_view text);
// The view is only borrowed for the call, while the returned strings own their text and can
// outlive it.
StringList splitList(std::string_view text);

// Gives a raw pointer in the form that the as helpers and section decoders below accept, so a
// lookup can be passed straight on. Treat it as valid only while the tree lives, and don't pass a
// temporary tree.
const YamlValue* lookupTreePath(const YamlValue& tree, std::string_view path);
// A plain string can't say whether the value was missing or just empty; a caller who needs to know
// must look at the node itself.
std::string asString(const YamlValue* v);
// Despite the name it returns an optional by value, so there is no pointer to free. It is the form
// the OptBool members store, keeping unset apart from false.
OptBool asBoolPtr(const YamlValue* v);
// An int64_t has no spare state for a missing value, unlike the result of asBoolPtr.
int64_t asInt(const YamlValue* v);
StringList asStringSlice(const YamlValue* v);
// Takes several spellings of one key, so a field with aliases needs a single call. The map is a
// reference here, so a pointer from lookupTreePath must be checked before it is dereferenced for
// this call. The key list lives only as long as the call and must not be stored.
std::string mapStr(const YamlValue& m, std::initializer_list<const char*> keys);
OptBool mapBoolPtr(const YamlValue& m, std::initializer_list<const char*> keys);

// The only section decoder that also gets the whole tree, so it can reach keys outside the assets
// node. Like the decoders below, it returns just the record, with no error beside it, so it has no
// direct way to report a malformed section to its caller.
AssetsYAMLConfig decodeAssetsSection(const YamlValue* assets, const YamlValue& tree);
std::vector<CustomPageConfig> decodeCustomPagesSection(const YamlValue* v);
GameCenterYAMLConfig decodeGameCenterSection(const YamlValue* v);
IAPYAMLConfig decodeIAPSection(const YamlValue* v);
PricingConfig decodePricingSection(const YamlValue* v);
PrivacyConfig decodePrivacySection(const YamlValue* v);
ReviewInfoConfig decodeReviewInfoSection(const YamlValue* v);
TestFlightConfig decodeTestFlightSection(const YamlValue* v);

}  // namespace vellumar::cli
