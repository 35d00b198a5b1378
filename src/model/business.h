// Per-app business records beside the catalogue: app information with its
// age rating, price schedule, availability, privacy labels, local artwork
// assets, in-app purchases and subscription groups. AppInfo, AppPrice,
// AppAvailability and AppPrivacy hold at most one record per app and have no
// id of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace vellumar::model {

// The content level of a fresh age-rating declaration.
inline constexpr std::string_view kAgeRatingLevelNone = "NONE";
// The primary locale of an AppInfo whose locale is unknown.
inline constexpr std::string_view kDefaultPrimaryLocale = "en-US";

// The age-rating declaration inside AppInfo; always written whole.
struct AgeRating {
  std::string AlcoholTobaccoOrDrugUse;
  std::string Contests;
  std::string GamblingSimulated;
  std::string HorrorOrFearThemes;
  std::string MatureOrSuggestiveThemes;
  std::string MedicalOrTreatmentInfo;
  std::string ProfanityOrCrudeHumor;
  std::string SexualContentGraphicAndNudity;
  std::string SexualContentOrNudity;
  std::string ViolenceCartoonOrFantasy;
  std::string ViolenceRealistic;
  std::string ViolenceRealisticProlongedOrSadistic;
  bool Gambling = false;
  bool UnrestrictedWebAccess = false;
  std::string KidsAgeBand;
  bool SeventeenPlus = false;

  bool operator==(const AgeRating&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("alcohol_tobacco_or_drug_use", &AgeRating::AlcoholTobaccoOrDrugUse),
        Field("contests", &AgeRating::Contests),
        Field("gambling_simulated", &AgeRating::GamblingSimulated),
        Field("horror_or_fear_themes", &AgeRating::HorrorOrFearThemes),
        Field("mature_or_suggestive_themes", &AgeRating::MatureOrSuggestiveThemes),
        Field("medical_or_treatment_info", &AgeRating::MedicalOrTreatmentInfo),
        Field("profanity_or_crude_humor", &AgeRating::ProfanityOrCrudeHumor),
        Field("sexual_content_graphic_and_nudity", &AgeRating::SexualContentGraphicAndNudity),
        Field("sexual_content_or_nudity", &AgeRating::SexualContentOrNudity),
        Field("violence_cartoon_or_fantasy", &AgeRating::ViolenceCartoonOrFantasy),
        Field("violence_realistic", &AgeRating::ViolenceRealistic),
        // The stored key does not follow the member name; kept exactly so.
        Field("violence_realistic_prolonged_graphic_or_sadistic",
              &AgeRating::ViolenceRealisticProlongedOrSadistic),
        Field("gambling", &AgeRating::Gambling),
        Field("unrestricted_web_access", &AgeRating::UnrestrictedWebAccess),
        Field("kids_age_band", &AgeRating::KidsAgeBand, OmitEmpty),
        Field("seventeen_plus", &AgeRating::SeventeenPlus),
    };
  }
};
VELLUMAR_JSON_DECLARE(AgeRating);

// A declaration with every content level at "NONE" and no flag set.
AgeRating NewAgeRating();

// App-level store information, one per app.
struct AppInfo {
  std::string AppID;
  std::string Name;
  std::string Subtitle;
  std::string BundleID;
  std::string SKU;
  std::string PrimaryLocale;
  std::string PrimaryCategory;
  std::string SecondaryCategory;
  std::string ContentRights;
  std::string PrivacyPolicyURL;
  std::string PrivacyChoicesURL;
  std::string Copyright;
  model::AgeRating AgeRating;
  base::Time UpdatedAt;

  bool operator==(const AppInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("app_id", &AppInfo::AppID),
        Field("name", &AppInfo::Name),
        Field("subtitle", &AppInfo::Subtitle),
        Field("bundle_id", &AppInfo::BundleID),
        Field("sku", &AppInfo::SKU),
        Field("primary_locale", &AppInfo::PrimaryLocale),
        Field("primary_category", &AppInfo::PrimaryCategory),
        Field("secondary_category", &AppInfo::SecondaryCategory, OmitEmpty),
        Field("content_rights", &AppInfo::ContentRights),
        Field("privacy_policy_url", &AppInfo::PrivacyPolicyURL),
        Field("privacy_choices_url", &AppInfo::PrivacyChoicesURL, OmitEmpty),
        Field("copyright", &AppInfo::Copyright, OmitEmpty),
        Field("age_rating", &AppInfo::AgeRating),
        Field("updated_at", &AppInfo::UpdatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppInfo);

// The price schedule of an app, one per app.
struct AppPrice {
  std::string AppID;
  std::string Currency;
  std::string PricePoint;
  std::string BaseTerritory;
  double CustomerPrice = 0;
  double Proceeds = 0;
  // Territory code to a manually set price.
  std::map<std::string, double> ManualPrices;
  base::Time UpdatedAt;

  bool operator==(const AppPrice&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("app_id", &AppPrice::AppID),
        Field("currency", &AppPrice::Currency),
        Field("price_point", &AppPrice::PricePoint),
        Field("base_territory", &AppPrice::BaseTerritory),
        Field("customer_price", &AppPrice::CustomerPrice),
        Field("proceeds", &AppPrice::Proceeds),
        Field("manual_prices", &AppPrice::ManualPrices, OmitEmpty),
        Field("updated_at", &AppPrice::UpdatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppPrice);

// Where an app is sold, one per app.
struct AppAvailability {
  std::string AppID;
  bool Available = false;
  bool AvailableInNewTerritories = false;
  std::vector<std::string> Territories;  // three-letter codes
  bool PreOrder = false;
  std::string ReleaseDate;  // YYYY-MM-DD of a pre-order
  base::Time UpdatedAt;

  bool operator==(const AppAvailability&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("app_id", &AppAvailability::AppID),
        Field("available", &AppAvailability::Available),
        Field("available_in_new_territories", &AppAvailability::AvailableInNewTerritories),
        Field("territories", &AppAvailability::Territories),
        Field("pre_order", &AppAvailability::PreOrder),
        Field("release_date", &AppAvailability::ReleaseDate),
        Field("updated_at", &AppAvailability::UpdatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppAvailability);

// One declared data use, in the shape the web services take.
struct DataUsageItem {
  std::string Category;
  std::vector<std::string> Purposes;
  bool LinkedToUser = false;
  bool UsedForTracking = false;

  bool operator==(const DataUsageItem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("category", &DataUsageItem::Category),
        Field("purposes", &DataUsageItem::Purposes),
        Field("linked_to_user", &DataUsageItem::LinkedToUser),
        Field("used_for_tracking", &DataUsageItem::UsedForTracking),
    };
  }
};
VELLUMAR_JSON_DECLARE(DataUsageItem);

// The privacy labels of an app, one per app.
struct AppPrivacy {
  std::string AppID;
  bool Collected = false;
  bool Tracking = false;
  bool Published = false;
  std::optional<base::Time> PublishedAt;  // absent until published
  std::vector<DataUsageItem> Items;
  base::Time UpdatedAt;

  bool operator==(const AppPrivacy&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("app_id", &AppPrivacy::AppID),
        Field("collected", &AppPrivacy::Collected),
        Field("tracking", &AppPrivacy::Tracking),
        Field("published", &AppPrivacy::Published),
        Field("published_at", &AppPrivacy::PublishedAt, OmitEmpty),
        Field("items", &AppPrivacy::Items),
        Field("updated_at", &AppPrivacy::UpdatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppPrivacy);

// The kind of an asset added without one.
inline constexpr std::string_view kAppAssetKindIcon = "ICON";

// An artwork or video asset kept locally for an app; never sent to App
// Store Connect.
struct AppAsset {
  std::string ID;
  std::string AppID;
  std::string Name;
  std::string Kind;
  std::string Locale;
  int64_t Size = 0;
  std::string Dimensions;
  std::string URL;
  base::Time CreatedAt;

  bool operator==(const AppAsset&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &AppAsset::ID),
        Field("app_id", &AppAsset::AppID),
        Field("name", &AppAsset::Name),
        Field("kind", &AppAsset::Kind),
        Field("locale", &AppAsset::Locale, OmitEmpty),
        Field("size", &AppAsset::Size),
        Field("dimensions", &AppAsset::Dimensions, OmitEmpty),
        Field("url", &AppAsset::URL, OmitEmpty),
        Field("created_at", &AppAsset::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppAsset);

inline constexpr std::string_view kIAPTypeConsumable = "CONSUMABLE";
inline constexpr std::string_view kIAPTypeNonConsumable = "NON_CONSUMABLE";
inline constexpr std::string_view kIAPTypeNonRenewingSubscription = "NON_RENEWING_SUBSCRIPTION";
inline constexpr std::string_view kIAPTypeAutoRenewableSubscription = "AUTO_RENEWABLE_SUBSCRIPTION";

// True for the four in-app purchase types.
bool IsIAPType(std::string_view type);

// Name and description of a purchase in one locale.
struct IAPLocalization {
  std::string ID;
  std::string Locale;
  std::string Name;
  std::string Description;

  bool operator==(const IAPLocalization&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &IAPLocalization::ID, OmitEmpty),
        Field("locale", &IAPLocalization::Locale),
        Field("name", &IAPLocalization::Name),
        Field("description", &IAPLocalization::Description, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(IAPLocalization);

// An in-app purchase.
struct IAP {
  std::string ID;
  std::string AppID;
  std::string ProductID;
  std::string ReferenceName;
  std::string DisplayName;
  std::string Description;
  std::string Type;
  std::string State;
  std::string PricePoint;
  std::string Territory;
  std::vector<IAPLocalization> Localizations;
  std::string ReviewScreenshot;
  base::Time CreatedAt;

  bool operator==(const IAP&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &IAP::ID),
        Field("app_id", &IAP::AppID),
        Field("product_id", &IAP::ProductID),
        Field("reference_name", &IAP::ReferenceName),
        Field("display_name", &IAP::DisplayName, OmitEmpty),
        Field("description", &IAP::Description, OmitEmpty),
        Field("type", &IAP::Type),
        Field("state", &IAP::State),
        Field("price_point", &IAP::PricePoint, OmitEmpty),
        Field("territory", &IAP::Territory, OmitEmpty),
        Field("localizations", &IAP::Localizations, OmitEmpty),
        Field("review_screenshot", &IAP::ReviewScreenshot, OmitEmpty),
        Field("created_at", &IAP::CreatedAt),
    };
  }
  // A refresh from App Store Connect's lists: what they give (the
  // localizations and review screenshot are theirs, read on their own
  // routes, so a refresh starts them afresh), and what only this machine
  // knows of a purchase, kept across it.
  static constexpr auto JsonRemote() {
    return std::tuple{&IAP::ID,   &IAP::AppID, &IAP::ProductID,     &IAP::ReferenceName,   &IAP::DisplayName,
                      &IAP::Description, &IAP::Type, &IAP::State, &IAP::Localizations, &IAP::ReviewScreenshot};
  }
  static constexpr auto JsonLocal() { return std::tuple{&IAP::PricePoint, &IAP::Territory, &IAP::CreatedAt}; }
};
VELLUMAR_JSON_DECLARE(IAP);

// A subscription group of an app.
struct SubscriptionGroup {
  std::string ID;
  std::string AppID;
  std::string ReferenceName;
  base::Time CreatedAt;

  bool operator==(const SubscriptionGroup&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &SubscriptionGroup::ID),
        Field("app_id", &SubscriptionGroup::AppID),
        Field("reference_name", &SubscriptionGroup::ReferenceName),
        Field("created_at", &SubscriptionGroup::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(SubscriptionGroup);

}  // namespace vellumar::model
