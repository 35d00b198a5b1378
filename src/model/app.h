// The App Store catalogue: apps with their versions nested inside, each
// version's store texts per locale with screenshot and preview sets, the App
// Review information of a version, and the uploaded builds (kept beside the
// apps, naming their app by AppID).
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

inline constexpr std::string_view kReleaseTypeManual = "MANUAL";
inline constexpr std::string_view kReleaseTypeAfterApproval = "AFTER_APPROVAL";

inline constexpr std::string_view kPhasedReleaseInactive = "INACTIVE";
inline constexpr std::string_view kPhasedReleaseActive = "ACTIVE";
inline constexpr std::string_view kPhasedReleasePaused = "PAUSED";
inline constexpr std::string_view kPhasedReleaseComplete = "COMPLETE";

// Delivery state of a screenshot or preview file stored locally.
inline constexpr std::string_view kAssetStateComplete = "COMPLETE";
// App Store Connect's states of an asset whose bytes never arrived: a
// reservation waiting for its upload, or one whose processing failed.
inline constexpr std::string_view kAssetStateAwaitingUpload = "AWAITING_UPLOAD";
inline constexpr std::string_view kAssetStateFailed = "FAILED";
// Engine routes that serve locally stored screenshot and preview files:
// prefix + id + "/file".
inline constexpr std::string_view kScreenshotRoutePrefix = "/api/account/screenshots/";
inline constexpr std::string_view kPreviewRoutePrefix = "/api/account/previews/";

// The processing state a just-uploaded placeholder build starts in.
inline constexpr std::string_view kBuildStateProcessing = "PROCESSING";

// One screenshot or app-preview file (previews use the same record).
struct Screenshot {
  std::string ID;
  std::string FileName;
  int64_t Size = 0;
  std::string State;
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
  base::Time CreatedAt;
  // MD5 of the image bytes in lower-case hex, as App Store Connect keeps it
  // (sourceFileChecksum): what tells that a file is already in its set.
  std::string SourceFileChecksum;

  bool operator==(const Screenshot&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Screenshot::ID),
        Field("file_name", &Screenshot::FileName),
        Field("size", &Screenshot::Size),
        Field("state", &Screenshot::State),
        Field("url", &Screenshot::URL, OmitEmpty),
        Field("width", &Screenshot::Width, OmitEmpty),
        Field("height", &Screenshot::Height, OmitEmpty),
        Field("created_at", &Screenshot::CreatedAt),
        Field("source_file_checksum", &Screenshot::SourceFileChecksum, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(Screenshot);

// The screenshots of one display type, in display order.
struct ScreenshotSet {
  std::string ID;
  std::string DisplayType;
  std::vector<Screenshot> Screenshots;

  bool operator==(const ScreenshotSet&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &ScreenshotSet::ID),
        Field("display_type", &ScreenshotSet::DisplayType),
        Field("screenshots", &ScreenshotSet::Screenshots),
    };
  }
};
VELLUMAR_JSON_DECLARE(ScreenshotSet);

// The app previews of one preview display type, in display order.
struct PreviewSet {
  std::string ID;
  std::string DisplayType;
  std::vector<Screenshot> Previews;

  bool operator==(const PreviewSet&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &PreviewSet::ID),
        Field("display_type", &PreviewSet::DisplayType),
        Field("previews", &PreviewSet::Previews),
    };
  }
};
VELLUMAR_JSON_DECLARE(PreviewSet);

// The store texts of one version in one locale. Every text is always
// written, also when empty.
struct Localization {
  std::string ID;
  std::string Locale;
  std::string Name;
  std::string Subtitle;
  std::string Description;
  std::string Keywords;
  std::string PromotionalText;
  std::string WhatsNew;
  std::string SupportURL;
  std::vector<ScreenshotSet> ScreenshotSets;
  std::vector<PreviewSet> PreviewSets;

  bool operator==(const Localization&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Localization::ID),
        Field("locale", &Localization::Locale),
        Field("name", &Localization::Name),
        Field("subtitle", &Localization::Subtitle),
        Field("description", &Localization::Description),
        Field("keywords", &Localization::Keywords),
        Field("promotional_text", &Localization::PromotionalText),
        Field("whats_new", &Localization::WhatsNew),
        Field("support_url", &Localization::SupportURL),
        Field("screenshot_sets", &Localization::ScreenshotSets, OmitEmpty),
        Field("preview_sets", &Localization::PreviewSets, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(Localization);

// A file attached to the App Review information.
struct ReviewAttachment {
  std::string ID;
  std::string FileName;
  int64_t Size = 0;
  std::string State;
  base::Time CreatedAt;

  bool operator==(const ReviewAttachment&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &ReviewAttachment::ID),
        Field("file_name", &ReviewAttachment::FileName),
        Field("size", &ReviewAttachment::Size),
        Field("state", &ReviewAttachment::State),
        Field("created_at", &ReviewAttachment::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(ReviewAttachment);

// The App Review information of a version: contact, demo account for the
// reviewers, notes and attachments.
struct ReviewDetailInfo {
  std::string ID;
  std::string ContactFirstName;
  std::string ContactLastName;
  std::string ContactPhone;
  std::string ContactEmail;
  std::string DemoAccountName;
  // Secret: never written into the record's JSON (the state document keeps
  // it in its review_secrets side map); read only from documents written
  // before that map existed.
  std::string DemoAccountPassword;
  bool DemoAccountRequired = false;
  std::string Notes;
  std::vector<ReviewAttachment> Attachments;

  bool operator==(const ReviewDetailInfo&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &ReviewDetailInfo::ID, OmitEmpty),
        Field("contact_first_name", &ReviewDetailInfo::ContactFirstName, OmitEmpty),
        Field("contact_last_name", &ReviewDetailInfo::ContactLastName, OmitEmpty),
        Field("contact_phone", &ReviewDetailInfo::ContactPhone, OmitEmpty),
        Field("contact_email", &ReviewDetailInfo::ContactEmail, OmitEmpty),
        Field("demo_account_name", &ReviewDetailInfo::DemoAccountName, OmitEmpty),
        Field("demo_account_password", &ReviewDetailInfo::DemoAccountPassword, json::ReadOnly),
        Field("demo_account_required", &ReviewDetailInfo::DemoAccountRequired),
        Field("notes", &ReviewDetailInfo::Notes, OmitEmpty),
        Field("attachments", &ReviewDetailInfo::Attachments, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(ReviewDetailInfo);

// One App Store version of an app.
struct Version {
  std::string ID;
  std::string AppID;
  std::string VersionString;
  std::string BuildNumber;
  std::string Platform;
  std::string State;
  std::string ReleaseType;
  std::string Copyright;
  base::Time CreatedAt;
  std::vector<Localization> Localizations;
  std::string ReviewDetail;
  std::optional<ReviewDetailInfo> ReviewInfo;
  std::string BuildID;
  std::string PhasedRelease;

  bool operator==(const Version&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Version::ID),
        Field("app_id", &Version::AppID),
        Field("version_string", &Version::VersionString),
        Field("build_number", &Version::BuildNumber, OmitEmpty),
        Field("platform", &Version::Platform),
        Field("state", &Version::State),
        Field("release_type", &Version::ReleaseType),
        Field("copyright", &Version::Copyright, OmitEmpty),
        Field("created_at", &Version::CreatedAt),
        Field("localizations", &Version::Localizations, OmitEmpty),
        Field("review_detail", &Version::ReviewDetail, OmitEmpty),
        Field("review_info", &Version::ReviewInfo, OmitEmpty),
        Field("build_id", &Version::BuildID, OmitEmpty),
        Field("phased_release", &Version::PhasedRelease, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(Version);

// An App Store app with its versions. An app whose id still begins with
// "app_" exists only locally and is looked up by its bundle identifier.
struct App {
  std::string ID;
  std::string Name;
  std::string BundleID;
  std::string SKU;
  std::string PrimaryLocale;
  std::string Platform;
  std::string Status;
  std::string IconURL;
  // Always written (times are never omitted); the zero time when the icon
  // was never looked up.
  base::Time IconCheckedAt;
  base::Time CreatedAt;
  std::vector<Version> Versions;

  bool operator==(const App&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &App::ID),
        Field("name", &App::Name),
        Field("bundle_id", &App::BundleID),
        Field("sku", &App::SKU),
        Field("primary_locale", &App::PrimaryLocale),
        Field("platform", &App::Platform),
        Field("status", &App::Status),
        Field("icon_url", &App::IconURL, OmitEmpty),
        Field("icon_checked_at", &App::IconCheckedAt),
        Field("created_at", &App::CreatedAt),
        Field("versions", &App::Versions, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(App);

// An uploaded build. A build uploaded from a local file and not yet known to
// App Store Connect has the id "upload_" + file id and state "PROCESSING".
struct Build {
  std::string ID;
  std::string AppID;
  std::string Version;
  std::string BuildNumber;
  std::string Platform;
  std::string ProcessingState;
  // The export-compliance answer; absent while unanswered.
  std::optional<bool> UsesNonExemptEncryption;
  std::string ComplianceState;
  std::string ComplianceNotes;
  std::string MinOSVersion;
  std::string IconURL;
  std::string FileID;
  // Locale code to the TestFlight "what to test" notes.
  std::map<std::string, std::string> BetaNotes;
  std::string BetaReviewState;
  base::Time UploadedAt;
  base::Time ExpiresAt;

  bool operator==(const Build&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Build::ID),
        Field("app_id", &Build::AppID),
        Field("version", &Build::Version),
        Field("build_number", &Build::BuildNumber),
        Field("platform", &Build::Platform),
        Field("processing_state", &Build::ProcessingState),
        Field("uses_non_exempt_encryption", &Build::UsesNonExemptEncryption, OmitEmpty),
        Field("compliance_state", &Build::ComplianceState, OmitEmpty),
        Field("compliance_notes", &Build::ComplianceNotes, OmitEmpty),
        Field("min_os_version", &Build::MinOSVersion, OmitEmpty),
        Field("icon_url", &Build::IconURL, OmitEmpty),
        Field("file_id", &Build::FileID, OmitEmpty),
        Field("beta_notes", &Build::BetaNotes, OmitEmpty),
        Field("beta_review_state", &Build::BetaReviewState, OmitEmpty),
        Field("uploaded_at", &Build::UploadedAt),
        Field("expires_at", &Build::ExpiresAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(Build);

}  // namespace vellumar::model
