// The attributes the engine reads of each App Store Connect resource, one
// struct a resource (read by ASCResource::Attrs, see apple/asc_attrs.h).
// A struct lists what its readers use, not every attribute the resource has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "apple/asc_attrs.h"
#include "json/record.h"

namespace vellumar::apple {

// --- any localization --------------------------------------------------------

struct LocalizationAttrs {
  // The locale is the single entry, so this struct fits a resource of whatever kind that carries a
  // locale attribute. Code that also needs the texts takes one of the fuller localization structs
  // further down.
  std::string Locale;
  // Each entry ties a JSON key to a pointer to member. Such a pointer names a place in the type
  // and not in one object, so the table can be static and constexpr and serve all instances. A
  // tuple holds the entries because members of different types give entries of different types.
  // The compiler checks the member's name but cannot know whether the key is spelled as App Store
  // Connect spells it.
  static constexpr auto JsonFields() { return std::tuple{json::Field("locale", &LocalizationAttrs::Locale)}; }
};

// --- TestFlight ----------------------------------------------------------------

// betaTesters
struct BetaTesterAttrs {
  // State stays text and not an enum, so a state name this code has not met can still be held.
  // Code that branches on it needs a fallback for unknown and empty text.
  std::string Email, FirstName, LastName, State;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &BetaTesterAttrs::Email), json::Field("firstName", &BetaTesterAttrs::FirstName),
                      json::Field("lastName", &BetaTesterAttrs::LastName), json::Field("state", &BetaTesterAttrs::State)};
  }
};

// betaGroups
struct BetaGroupAttrs {
  std::string Name;
  // A plain bool has no third value, so a flag left at its default looks the same as one sent as
  // false. Where that difference matters, use std::optional<bool>, as CustomProductPageAttrs does
  // for its visible flag.
  bool IsInternalGroup = false, PublicLinkEnabled = false, FeedbackEnabled = false;
  std::string PublicLink;
  // The initializer is needed: a std::string starts empty by itself, but an int64_t or bool
  // without one would be indeterminate in a default-initialized struct. A 0 here cannot be told
  // from a limit that was not filled in.
  int64_t PublicLinkLimit = 0;
  // Dates are held as text throughout these structs. Text order equals time order only when the
  // format and the UTC offset agree: on the same date 01:00+02:00 is an hour before 00:00+00:00,
  // yet it sorts after it. Parse before comparing mixed offsets.
  std::string CreatedDate;
  // Entries are bound by pointer and not by position, so their order need not follow the members'.
  // A new member also needs an entry here: without one it still compiles, but code that walks this
  // table does not know of it and the member keeps its default.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &BetaGroupAttrs::Name),
                      json::Field("isInternalGroup", &BetaGroupAttrs::IsInternalGroup),
                      json::Field("publicLinkEnabled", &BetaGroupAttrs::PublicLinkEnabled),
                      json::Field("feedbackEnabled", &BetaGroupAttrs::FeedbackEnabled),
                      json::Field("publicLink", &BetaGroupAttrs::PublicLink),
                      json::Field("publicLinkLimit", &BetaGroupAttrs::PublicLinkLimit),
                      json::Field("createdDate", &BetaGroupAttrs::CreatedDate)};
  }
};

// betaBuildLocalizations
struct BetaBuildLocalizationAttrs {
  // Both keys also appear in VersionLocalizationTextAttrs, but that one describes an App Store
  // version's localization and this one a beta build's. Reading one resource through the other's
  // struct would compile and mix the two texts up.
  std::string Locale, WhatsNew;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &BetaBuildLocalizationAttrs::Locale),
                      json::Field("whatsNew", &BetaBuildLocalizationAttrs::WhatsNew)};
  }
};

// betaAppReviewSubmissions
struct BetaAppReviewSubmissionAttrs {
  // This is the state of the beta review, kept apart from a build's own ProcessingState: a build
  // can be fully processed and still wait for its review.
  std::string BetaReviewState;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("betaReviewState", &BetaAppReviewSubmissionAttrs::BetaReviewState)};
  }
};

// --- customer reviews ------------------------------------------------------------

// customerReviews
struct CustomerReviewAttrs {
  // App Store ratings run from 1 to 5, so 0 can only mean that no rating was filled in. Leave such
  // a row out of an average: 5, 4 and 0 would give 3, while the two real ratings give 4.5.
  int64_t Rating = 0;
  std::string Title, Body, ReviewerNickname, Territory, CreatedDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("rating", &CustomerReviewAttrs::Rating), json::Field("title", &CustomerReviewAttrs::Title),
                      json::Field("body", &CustomerReviewAttrs::Body),
                      json::Field("reviewerNickname", &CustomerReviewAttrs::ReviewerNickname),
                      json::Field("territory", &CustomerReviewAttrs::Territory),
                      json::Field("createdDate", &CustomerReviewAttrs::CreatedDate)};
  }
};

// customerReviewResponses
struct CustomerReviewResponseAttrs {
  // The text and its state are separate facts. A response can have a body before it is published,
  // so a non-empty ResponseBody does not show that customers can see it; State has to be looked at
  // too.
  std::string ResponseBody, State, LastModifiedDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("responseBody", &CustomerReviewResponseAttrs::ResponseBody),
                      json::Field("state", &CustomerReviewResponseAttrs::State),
                      json::Field("lastModifiedDate", &CustomerReviewResponseAttrs::LastModifiedDate)};
  }
};

// --- product page experiments ----------------------------------------------------

// appStoreVersionExperiments
struct AppExperimentAttrs {
  std::string Name, Platform;
  // A share of 0 is a real setting, so a plain int64_t could not tell a sent 0 from no value at
  // all; the ASCSent wrapper keeps the two apart. The number is whole: 25 fits, a fraction such as
  // 0.25 does not.
  ASCSent<int64_t> TrafficProportion;
  // A date that was not filled in is the empty string, for instance when an experiment has no end
  // yet. Test for empty before parsing.
  std::string State, StartDate, EndDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &AppExperimentAttrs::Name), json::Field("platform", &AppExperimentAttrs::Platform),
                      json::Field("trafficProportion", &AppExperimentAttrs::TrafficProportion),
                      json::Field("state", &AppExperimentAttrs::State),
                      json::Field("startDate", &AppExperimentAttrs::StartDate),
                      json::Field("endDate", &AppExperimentAttrs::EndDate)};
  }
};

// appStoreVersionExperimentTreatments
struct ExperimentTreatmentAttrs {
  std::string Name;
  // Wrapped, unlike Name beside it, so that a treatment for which no icon name was sent differs
  // from one whose icon name is empty text.
  ASCSent<std::string> AppIconName;
  std::string PromotedDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &ExperimentTreatmentAttrs::Name),
                      json::Field("appIconName", &ExperimentTreatmentAttrs::AppIconName),
                      json::Field("promotedDate", &ExperimentTreatmentAttrs::PromotedDate)};
  }
};

// appStoreVersions: the two states the experiment's version choice reads.
struct AppStoreVersionStateAttrs {
  // The two attributes use partly different words for the same situation: a version on sale is
  // READY_FOR_SALE in appStoreState and READY_FOR_DISTRIBUTION in appVersionState. Compare each
  // member with the names of its own set, or a match is missed.
  std::string AppStoreState, AppVersionState;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("appStoreState", &AppStoreVersionStateAttrs::AppStoreState),
                      json::Field("appVersionState", &AppStoreVersionStateAttrs::AppVersionState)};
  }
};

// appStoreVersionLocalizations: the promotional text custom pages start from.
struct VersionPromotionalTextAttrs {
  // CustomProductPageLocalizationAttrs is an alias of this type and not a copy. A member or key
  // changed here changes how both resources are read, and the two names cannot be told apart by an
  // overload or a template specialization.
  std::string Locale, PromotionalText;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &VersionPromotionalTextAttrs::Locale),
                      json::Field("promotionalText", &VersionPromotionalTextAttrs::PromotionalText)};
  }
};

// --- custom product pages ------------------------------------------------------------

// appCustomProductPages
struct CustomProductPageAttrs {
  std::string Name, URL;
  // There are three cases: no value, false and true. Take care with a bare test: if (Visible) asks
  // whether a value is present, so it is true for a page that was sent as false. Use *Visible
  // after that test, or value_or with a chosen default.
  std::optional<bool> Visible;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &CustomProductPageAttrs::Name), json::Field("url", &CustomProductPageAttrs::URL),
                      json::Field("visible", &CustomProductPageAttrs::Visible)};
  }
};

// appCustomProductPageLocalizations share VersionPromotionalTextAttrs'
// shape: a locale and its promotional text.
using CustomProductPageLocalizationAttrs = VersionPromotionalTextAttrs;

// --- Game Center ---------------------------------------------------------------------

// gameCenterDetails
struct GameCenterDetailAttrs {
  // No value means the detail said nothing about challenges, which is not the same as having them
  // switched off. Calling value_or(false) merges the two, so do that only where the difference has
  // no effect.
  std::optional<bool> ChallengeEnabled;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("challengeEnabled", &GameCenterDetailAttrs::ChallengeEnabled)};
  }
};

// gameCenterLeaderboards and gameCenterAchievements: the points are an
// achievement's, the sort and submission types a leaderboard's.
struct GameCenterItemAttrs {
  // Nothing in this struct records whether the row was a leaderboard or an achievement. The caller
  // has to know that from the resource it asked for, and should not infer it from which members
  // are empty.
  std::string ReferenceName, VendorIdentifier;
  // A leaderboard row has no points. With a plain number it would look like an achievement worth 0
  // points; the wrapper lets the reader see that none were sent.
  ASCSent<int64_t> Points;
  std::string ScoreSortType, SubmissionType;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("referenceName", &GameCenterItemAttrs::ReferenceName),
                      json::Field("vendorIdentifier", &GameCenterItemAttrs::VendorIdentifier),
                      json::Field("points", &GameCenterItemAttrs::Points),
                      json::Field("scoreSortType", &GameCenterItemAttrs::ScoreSortType),
                      json::Field("submissionType", &GameCenterItemAttrs::SubmissionType)};
  }
};

// gameCenterLeaderboardLocalizations
struct GameCenterLeaderboardLocalizationAttrs {
  // The formatter members are plain strings, so an override or suffix that was not sent looks the
  // same as an empty one.
  std::string Locale, Name, FormatterOverride, FormatterSuffix;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &GameCenterLeaderboardLocalizationAttrs::Locale),
                      json::Field("name", &GameCenterLeaderboardLocalizationAttrs::Name),
                      json::Field("formatterOverride", &GameCenterLeaderboardLocalizationAttrs::FormatterOverride),
                      json::Field("formatterSuffix", &GameCenterLeaderboardLocalizationAttrs::FormatterSuffix)};
  }
};

// gameCenterAchievementLocalizations
struct GameCenterAchievementLocalizationAttrs {
  // An achievement has two texts in each locale, one for before and one for after it is earned.
  // Their keys differ in one word, and swapping the member pointers would compile without
  // complaint.
  std::string Locale, Name, BeforeEarnedDescription, AfterEarnedDescription;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("locale", &GameCenterAchievementLocalizationAttrs::Locale),
        json::Field("name", &GameCenterAchievementLocalizationAttrs::Name),
        json::Field("beforeEarnedDescription", &GameCenterAchievementLocalizationAttrs::BeforeEarnedDescription),
        json::Field("afterEarnedDescription", &GameCenterAchievementLocalizationAttrs::AfterEarnedDescription)};
  }
};

// --- prices and availability -------------------------------------------------------------

// appPricePoints and inAppPurchasePricePoints
struct PricePointAttrs {
  // Amounts stay decimal text because a binary double cannot hold a value such as 0.99 exactly. Do
  // not compare them as strings: "10.99" sorts before "9.99". The currency is not here but in
  // TerritoryAttrs, and when converting to minor units remember that not all currencies have two
  // decimals; the yen has none.
  std::string CustomerPrice, Proceeds;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("customerPrice", &PricePointAttrs::CustomerPrice),
                      json::Field("proceeds", &PricePointAttrs::Proceeds)};
  }
};

// appPrices (a schedule's manual prices)
struct AppPriceAttrs {
  // The amount is not part of this struct; PricePointAttrs holds it, and this gives the interval.
  // An empty string means that side has no date. It sorts before all other text, so a check such
  // as EndDate < today would take an open-ended price for one that is over unless empty is handled
  // first.
  std::string StartDate, EndDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("startDate", &AppPriceAttrs::StartDate), json::Field("endDate", &AppPriceAttrs::EndDate)};
  }
};

// territories
struct TerritoryAttrs {
  // The territory's own code is its resource id in App Store Connect. An id stands outside the
  // attributes, so it has no entry in this table.
  std::string Currency;
  static constexpr auto JsonFields() { return std::tuple{json::Field("currency", &TerritoryAttrs::Currency)}; }
};

// appAvailabilities
struct AppAvailabilityAttrs {
  // Kept optional so that an unknown setting is not taken for a refusal to sell in territories
  // added later.
  std::optional<bool> AvailableInNewTerritories;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("availableInNewTerritories", &AppAvailabilityAttrs::AvailableInNewTerritories)};
  }
};

// territoryAvailabilities
struct TerritoryAvailabilityAttrs {
  // Both start false, so a territory whose flags were not filled in counts as not available and
  // not on pre-order. The optional flag in AppAvailabilityAttrs, by contrast, can show that
  // nothing was sent.
  bool Available = false, PreOrderEnabled = false;
  std::string ReleaseDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("available", &TerritoryAvailabilityAttrs::Available),
                      json::Field("preOrderEnabled", &TerritoryAvailabilityAttrs::PreOrderEnabled),
                      json::Field("releaseDate", &TerritoryAvailabilityAttrs::ReleaseDate)};
  }
};

// --- in-app purchases ------------------------------------------------------------------

// inAppPurchases and subscriptions (a subscription has no purchase type)
struct InAppPurchaseAttrs {
  // InAppPurchaseType is empty for a subscription, so a switch on the type needs a branch for
  // empty text and must not treat it as an error. The key is productId with a small d, while the
  // member is ProductID; keys follow the JSON and not the C++ spelling.
  std::string ProductID, Name, ReviewNote, InAppPurchaseType, State;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("productId", &InAppPurchaseAttrs::ProductID), json::Field("name", &InAppPurchaseAttrs::Name),
                      json::Field("reviewNote", &InAppPurchaseAttrs::ReviewNote),
                      json::Field("inAppPurchaseType", &InAppPurchaseAttrs::InAppPurchaseType),
                      json::Field("state", &InAppPurchaseAttrs::State)};
  }
};

// inAppPurchaseLocalizations
struct InAppPurchaseLocalizationAttrs {
  std::string Locale, Name, Description;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &InAppPurchaseLocalizationAttrs::Locale),
                      json::Field("name", &InAppPurchaseLocalizationAttrs::Name),
                      json::Field("description", &InAppPurchaseLocalizationAttrs::Description)};
  }
};

// subscriptionGroups
struct SubscriptionGroupAttrs {
  // The reference name is the developer's own label for the group and not the name customers see,
  // so it should not be used as display text.
  std::string ReferenceName;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("referenceName", &SubscriptionGroupAttrs::ReferenceName)};
  }
};

// An uploaded asset's delivery state.
struct AssetDeliveryStateAttrs {
  // This describes a nested object and not a resource's whole attribute set. Having its own
  // JsonFields gives the inner object the same kind of table as the outer ones, which lets the
  // struct serve as a member's type below.
  std::string State;
  static constexpr auto JsonFields() { return std::tuple{json::Field("state", &AssetDeliveryStateAttrs::State)}; }
};

// inAppPurchaseAppStoreReviewScreenshots
struct IAPReviewScreenshotAttrs {
  std::string FileName, SourceFileChecksum;
  // The JSON holds an object under this key, so the state lies one level deeper:
  // {"assetDeliveryState": {"state": "COMPLETE"}} puts COMPLETE in AssetDeliveryState.State. The
  // member is held by value, so AssetDeliveryStateAttrs has to be defined above this struct.
  AssetDeliveryStateAttrs AssetDeliveryState;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fileName", &IAPReviewScreenshotAttrs::FileName),
                      json::Field("sourceFileChecksum", &IAPReviewScreenshotAttrs::SourceFileChecksum),
                      json::Field("assetDeliveryState", &IAPReviewScreenshotAttrs::AssetDeliveryState)};
  }
};

// --- signing -------------------------------------------------------------------

// certificates
struct CertificateAttrs {
  // CertificateContent is the certificate in base64 and has to be decoded before use as DER.
  // SerialNumber stays text because X.509 serials can be up to 20 bytes long, far beyond an
  // int64_t, and because a number would lose leading zeros.
  std::string CertificateType, DisplayName, Name, CertificateContent, SerialNumber, ExpirationDate, Platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("certificateType", &CertificateAttrs::CertificateType),
                      json::Field("displayName", &CertificateAttrs::DisplayName),
                      json::Field("name", &CertificateAttrs::Name),
                      json::Field("certificateContent", &CertificateAttrs::CertificateContent),
                      json::Field("serialNumber", &CertificateAttrs::SerialNumber),
                      json::Field("expirationDate", &CertificateAttrs::ExpirationDate),
                      json::Field("platform", &CertificateAttrs::Platform)};
  }
};

// devices
struct DeviceAttrs {
  // Names are free text and two devices can share one, so match a device by its UDID. Status says
  // whether the device is enabled, and being listed is not proof of that.
  std::string Name, UDID, Platform, Status, Model, AddedDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &DeviceAttrs::Name),         json::Field("udid", &DeviceAttrs::UDID),
                      json::Field("platform", &DeviceAttrs::Platform), json::Field("status", &DeviceAttrs::Status),
                      json::Field("model", &DeviceAttrs::Model),       json::Field("addedDate", &DeviceAttrs::AddedDate)};
  }
};

// profiles
struct ProfileAttrs {
  // ProfileContent is the whole provisioning profile in base64, so it is much larger than its
  // neighbours; avoid copying the struct where a reference will do. ProfileState and
  // ExpirationDate are separate checks, because a profile can become invalid before its date, for
  // example when its certificate is revoked.
  std::string Name, ProfileType, Platform, ProfileState, UUID, ExpirationDate, CreatedDate, ProfileContent;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &ProfileAttrs::Name),
                      json::Field("profileType", &ProfileAttrs::ProfileType),
                      json::Field("platform", &ProfileAttrs::Platform),
                      json::Field("profileState", &ProfileAttrs::ProfileState),
                      json::Field("uuid", &ProfileAttrs::UUID),
                      json::Field("expirationDate", &ProfileAttrs::ExpirationDate),
                      json::Field("createdDate", &ProfileAttrs::CreatedDate),
                      json::Field("profileContent", &ProfileAttrs::ProfileContent)};
  }
};

// bundleIds
struct BundleIDAttrs {
  // Identifier is the reverse-domain text that an app carries as BundleID in AppAttrs. It is not
  // the resource id that requests refer to, so the two must not be swapped.
  std::string Identifier, Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("identifier", &BundleIDAttrs::Identifier), json::Field("name", &BundleIDAttrs::Name)};
  }
};

// bundleIdCapabilities
struct BundleIDCapabilityAttrs {
  std::string CapabilityType;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("capabilityType", &BundleIDCapabilityAttrs::CapabilityType)};
  }
};

// --- versions, builds and apps ---------------------------------------------------

// apps
struct AppAttrs {
  // BundleID here comes from the key bundleId and is a plain string. The resource of nearly the
  // same name is read through BundleIDAttrs, where that text is called Identifier.
  std::string Name, BundleID, SKU, PrimaryLocale;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &AppAttrs::Name), json::Field("bundleId", &AppAttrs::BundleID),
                      json::Field("sku", &AppAttrs::SKU), json::Field("primaryLocale", &AppAttrs::PrimaryLocale)};
  }
};

// builds
struct BuildAttrs {
  // For a build, App Store Connect's version is the build number, not the version customers see.
  // These are dotted texts and not numbers: as strings "1.10" sorts before "1.9", so ordering them
  // means comparing component by component as integers.
  std::string Version, CFBundleVersion, CFBundleShortVersionString, Platform, ProcessingState;
  // For encryption, no value means the export question is still open, which differs from a false
  // answer. Turning it into false would make an unanswered build look settled.
  std::optional<bool> UsesNonExemptEncryption, Expired;
  std::string MinOSVersion, UploadedDate, ExpirationDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &BuildAttrs::Version),
                      json::Field("cfBundleVersion", &BuildAttrs::CFBundleVersion),
                      json::Field("cfBundleShortVersionString", &BuildAttrs::CFBundleShortVersionString),
                      json::Field("platform", &BuildAttrs::Platform),
                      json::Field("processingState", &BuildAttrs::ProcessingState),
                      json::Field("usesNonExemptEncryption", &BuildAttrs::UsesNonExemptEncryption),
                      json::Field("expired", &BuildAttrs::Expired),
                      json::Field("minOsVersion", &BuildAttrs::MinOSVersion),
                      json::Field("uploadedDate", &BuildAttrs::UploadedDate),
                      json::Field("expirationDate", &BuildAttrs::ExpirationDate)};
  }
};

// buildUploads
struct BuildUploadAttrs {
  // The key names match the two CFBundle entries of BuildAttrs, but there is no plain version key
  // here. Code that handles both an upload and a build has to take the build number from the
  // member that each struct fills.
  std::string CFBundleShortVersionString, CFBundleVersion, Platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cfBundleShortVersionString", &BuildUploadAttrs::CFBundleShortVersionString),
                      json::Field("cfBundleVersion", &BuildUploadAttrs::CFBundleVersion),
                      json::Field("platform", &BuildUploadAttrs::Platform)};
  }
};

// preReleaseVersions
struct PreReleaseVersionAttrs {
  // The same key means something else than in BuildAttrs: here version is the marketing version,
  // such as 1.2, and there it is the build number, such as 57. One version can exist on several
  // platforms, so match on Version and Platform together.
  std::string Version, Platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &PreReleaseVersionAttrs::Version),
                      json::Field("platform", &PreReleaseVersionAttrs::Platform)};
  }
};

// appStoreVersions
struct AppStoreVersionAttrs {
  // The fuller view of a version; the smaller structs for the same resource list just what one
  // task reads. Platform is a plain string here, so one that was not sent is merely empty, while
  // AppStoreVersionMatchAttrs keeps that case apart.
  std::string VersionString, Platform, AppStoreState, AppVersionState, ReleaseType, Copyright, CreatedDate;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("versionString", &AppStoreVersionAttrs::VersionString),
                      json::Field("platform", &AppStoreVersionAttrs::Platform),
                      json::Field("appStoreState", &AppStoreVersionAttrs::AppStoreState),
                      json::Field("appVersionState", &AppStoreVersionAttrs::AppVersionState),
                      json::Field("releaseType", &AppStoreVersionAttrs::ReleaseType),
                      json::Field("copyright", &AppStoreVersionAttrs::Copyright),
                      json::Field("createdDate", &AppStoreVersionAttrs::CreatedDate)};
  }
};

// appStoreVersionPhasedReleases
struct PhasedReleaseAttrs {
  std::string PhasedReleaseState;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("phasedReleaseState", &PhasedReleaseAttrs::PhasedReleaseState)};
  }
};

// appStoreReviewDetails
struct ReviewDetailAttrs {
  // DemoAccountPassword is held as readable text next to personal contact data, so do not log or
  // print this struct whole.
  std::string ContactFirstName, ContactLastName, ContactPhone, ContactEmail, DemoAccountName, DemoAccountPassword;
  // The flag is independent of the account members: false does not mean that DemoAccountName is
  // empty, and a filled name does not mean that a login is required.
  bool DemoAccountRequired = false;
  std::string Notes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("contactFirstName", &ReviewDetailAttrs::ContactFirstName),
                      json::Field("contactLastName", &ReviewDetailAttrs::ContactLastName),
                      json::Field("contactPhone", &ReviewDetailAttrs::ContactPhone),
                      json::Field("contactEmail", &ReviewDetailAttrs::ContactEmail),
                      json::Field("demoAccountName", &ReviewDetailAttrs::DemoAccountName),
                      json::Field("demoAccountPassword", &ReviewDetailAttrs::DemoAccountPassword),
                      json::Field("demoAccountRequired", &ReviewDetailAttrs::DemoAccountRequired),
                      json::Field("notes", &ReviewDetailAttrs::Notes)};
  }
};

// appStoreReviewAttachments
struct ReviewAttachmentAttrs {
  std::string FileName;
  // 64 bits hold sizes past 4 GiB, where a 32-bit count would wrap. A size of 0 may just mean that
  // none was filled in.
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fileName", &ReviewAttachmentAttrs::FileName),
                      json::Field("fileSize", &ReviewAttachmentAttrs::FileSize)};
  }
};

// reviewSubmissions
struct ReviewSubmissionAttrs {
  std::string Platform, State;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("platform", &ReviewSubmissionAttrs::Platform),
                      json::Field("state", &ReviewSubmissionAttrs::State)};
  }
};

// appInfoLocalizations: the name and subtitle a version's texts carry over.
struct AppInfoLocalizationNameAttrs {
  // The privacy addresses of the same resource are left out and are listed in
  // AppInfoLocalizationAttrs. Code holding this struct knows nothing about them and must not
  // conclude that they are empty.
  std::string Locale, Name, Subtitle;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &AppInfoLocalizationNameAttrs::Locale),
                      json::Field("name", &AppInfoLocalizationNameAttrs::Name),
                      json::Field("subtitle", &AppInfoLocalizationNameAttrs::Subtitle)};
  }
};

// --- media, gateway, keys and apple clients ---

// appCreativeAssetSets
struct CreativeAssetSetAttrs {
  std::string CreativeAssetType;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("creativeAssetType", &CreativeAssetSetAttrs::CreativeAssetType)};
  }
};

// appScreenshotSets and appPreviewSets: a screenshot set's display type, a
// preview set's preview type.
struct MediaSetTypeAttrs {
  // A row fills one of the two and leaves the other empty, depending on the kind of set. Their
  // values are not interchangeable: a screenshot set says APP_IPHONE_67 where a preview set says
  // IPHONE_67, so comparing one with the other finds no match.
  std::string ScreenshotDisplayType, PreviewType;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("screenshotDisplayType", &MediaSetTypeAttrs::ScreenshotDisplayType),
                      json::Field("previewType", &MediaSetTypeAttrs::PreviewType)};
  }
};

// appAssets: what tells an uploaded file again.
struct AppAssetAttrs {
  // Equal digests show that the content is the same; an equal name and size only suggest it. Two
  // empty digests also compare equal, so check for empty before relying on a match. This is a
  // SHA-256, not the SourceFileChecksum of the screenshot and preview structs.
  std::string SHA256, FileName;
  int64_t FileSize = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("sha256", &AppAssetAttrs::SHA256), json::Field("fileName", &AppAssetAttrs::FileName),
                      json::Field("fileSize", &AppAssetAttrs::FileSize)};
  }
};

// appStoreVersions: the version string and platform a version is matched
// by (a platform that is not sent matches any).
struct AppStoreVersionMatchAttrs {
  std::string VersionString;
  // The wrapper is what makes the matching rule possible. When looking for 1.2 on IOS, a 1.2 row
  // with no platform matches and a 1.2 row marked MAC_OS does not. With a plain string the first
  // row would hold "", which differs from IOS, and would be passed over.
  ASCSent<std::string> Platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("versionString", &AppStoreVersionMatchAttrs::VersionString),
                      json::Field("platform", &AppStoreVersionMatchAttrs::Platform)};
  }
};

// bundleIds: the team's seed.
struct BundleIDSeedAttrs {
  // The seed is the prefix that stands before the bundle identifier in an app's full application
  // identifier. It is read on its own here, since BundleIDAttrs does not carry it.
  std::string SeedID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("seedId", &BundleIDSeedAttrs::SeedID)}; }
};

// A live asset specification row: the attributes read by name.
struct AssetSpecRowAttrs {
  std::string AspectRatio, Notes;
  // With no value the row says nothing about rotation, so the caller has to choose what to assume
  // and should not read it as a ban.
  std::optional<bool> AllowRotated;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("aspectRatio", &AssetSpecRowAttrs::AspectRatio),
                      json::Field("notes", &AssetSpecRowAttrs::Notes),
                      json::Field("allowRotated", &AssetSpecRowAttrs::AllowRotated)};
  }
};

// appScreenshots: the file name and direct address of the image.
struct ScreenshotURLAttrs {
  // The key is plain url, while previews use videoUrl and build icons iconUrl. That is why each of
  // the three has its own struct: with a shared key, two of them would find no address.
  std::string FileName, URL;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fileName", &ScreenshotURLAttrs::FileName),
                      json::Field("url", &ScreenshotURLAttrs::URL)};
  }
};

// appPreviews: the video's address.
struct PreviewURLAttrs {
  std::string VideoURL;
  static constexpr auto JsonFields() { return std::tuple{json::Field("videoUrl", &PreviewURLAttrs::VideoURL)}; }
};

// builds: the icon's direct address.
struct BuildIconAttrs {
  std::string IconURL;
  static constexpr auto JsonFields() { return std::tuple{json::Field("iconUrl", &BuildIconAttrs::IconURL)}; }
};

// --- app information, localizations and media sets ----------------------------

// apps: what the app information starts from.
struct AppInfoAppAttrs {
  // The content rights declaration is what this view adds to the name and locale that AppAttrs
  // also lists. Empty text means no declaration was read, which is not a statement that the app
  // has no third-party content.
  std::string Name, PrimaryLocale, ContentRightsDeclaration;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &AppInfoAppAttrs::Name),
                      json::Field("primaryLocale", &AppInfoAppAttrs::PrimaryLocale),
                      json::Field("contentRightsDeclaration", &AppInfoAppAttrs::ContentRightsDeclaration)};
  }
};

// appStoreVersions: the copyright, and what its update picks a version by.
struct AppInfoVersionAttrs {
  std::string Copyright, VersionString, AppStoreState, AppVersionState;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("copyright", &AppInfoVersionAttrs::Copyright),
                      json::Field("versionString", &AppInfoVersionAttrs::VersionString),
                      json::Field("appStoreState", &AppInfoVersionAttrs::AppStoreState),
                      json::Field("appVersionState", &AppInfoVersionAttrs::AppVersionState)};
  }
};

// appInfos: the two states the editable record is picked by.
struct AppInfoStateAttrs {
  // The key is state here and not appVersionState as on a version. Using AppStoreVersionStateAttrs
  // for this resource would therefore leave the second state empty.
  std::string AppStoreState, State;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("appStoreState", &AppInfoStateAttrs::AppStoreState),
                      json::Field("state", &AppInfoStateAttrs::State)};
  }
};

// appInfoLocalizations
struct AppInfoLocalizationAttrs {
  // The keys end in Url and the members in URL. JSON keys are case-sensitive, so changing the
  // strings to match the C++ names would stop them from matching.
  std::string Locale, Name, Subtitle, PrivacyPolicyURL, PrivacyChoicesURL;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &AppInfoLocalizationAttrs::Locale),
                      json::Field("name", &AppInfoLocalizationAttrs::Name),
                      json::Field("subtitle", &AppInfoLocalizationAttrs::Subtitle),
                      json::Field("privacyPolicyUrl", &AppInfoLocalizationAttrs::PrivacyPolicyURL),
                      json::Field("privacyChoicesUrl", &AppInfoLocalizationAttrs::PrivacyChoicesURL)};
  }
};

// ageRatingDeclarations: all but the content levels (those are read by the
// names a level has had).
struct AgeRatingDeclarationAttrs {
  // Each is a yes or no answer in a declaration, so no value means unanswered. Filling in false
  // before sending the answers back would declare something nobody had stated.
  std::optional<bool> Gambling, UnrestrictedWebAccess, SeventeenPlus;
  // The two overrides have separate keys and are kept in separate members, so a value under one
  // does not overwrite the other. A reader has to decide which one counts when both are filled.
  std::string AgeRatingOverride, AgeRatingOverrideV2, KidsAgeBand;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("gambling", &AgeRatingDeclarationAttrs::Gambling),
                      json::Field("unrestrictedWebAccess", &AgeRatingDeclarationAttrs::UnrestrictedWebAccess),
                      json::Field("seventeenPlus", &AgeRatingDeclarationAttrs::SeventeenPlus),
                      json::Field("ageRatingOverride", &AgeRatingDeclarationAttrs::AgeRatingOverride),
                      json::Field("ageRatingOverrideV2", &AgeRatingDeclarationAttrs::AgeRatingOverrideV2),
                      json::Field("kidsAgeBand", &AgeRatingDeclarationAttrs::KidsAgeBand)};
  }
};

// appStoreVersionLocalizations: the texts a stored localization holds.
struct VersionLocalizationTextAttrs {
  // Keywords is one comma-separated string and not a list, so split it before comparing single
  // words. WhatsNew can rightly be empty, since an app's first version has no release notes.
  std::string Locale, Description, Keywords, PromotionalText, WhatsNew, SupportURL;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("locale", &VersionLocalizationTextAttrs::Locale),
                      json::Field("description", &VersionLocalizationTextAttrs::Description),
                      json::Field("keywords", &VersionLocalizationTextAttrs::Keywords),
                      json::Field("promotionalText", &VersionLocalizationTextAttrs::PromotionalText),
                      json::Field("whatsNew", &VersionLocalizationTextAttrs::WhatsNew),
                      json::Field("supportUrl", &VersionLocalizationTextAttrs::SupportURL)};
  }
};

// appScreenshotSets
struct ScreenshotSetTypeAttrs {
  // Listing just this key suits code that already knows it has screenshot sets; MediaSetTypeAttrs
  // is the one to use when both kinds of set go through the same path.
  std::string ScreenshotDisplayType;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("screenshotDisplayType", &ScreenshotSetTypeAttrs::ScreenshotDisplayType)};
  }
};

// appPreviewSets
struct PreviewSetTypeAttrs {
  std::string PreviewType;
  static constexpr auto JsonFields() { return std::tuple{json::Field("previewType", &PreviewSetTypeAttrs::PreviewType)}; }
};

// appScreenshots and appPreviews: the file an item holds.
struct MediaItemFileAttrs {
  // Name, size and checksum together let an item be compared with a local file. Comparing the size
  // first is cheap and can rule a file out before its checksum has to be computed.
  std::string FileName;
  int64_t FileSize = 0;
  // Compare it with a checksum made by the same algorithm, and treat empty text as unknown: an
  // item without a checksum has not been shown to differ from the local file, nor to equal it.
  std::string SourceFileChecksum;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fileName", &MediaItemFileAttrs::FileName),
                      json::Field("fileSize", &MediaItemFileAttrs::FileSize),
                      json::Field("sourceFileChecksum", &MediaItemFileAttrs::SourceFileChecksum)};
  }
};

}  // namespace vellumar::apple
