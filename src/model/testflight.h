// TestFlight groups and testers, custom product pages, product-page
// experiments, Game Center configuration and customer reviews; each list of
// the state names its app by AppID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace vellumar::model {

// The two texts meant for BetaGroup::Type. That member is a plain string that starts empty, so
// code comparing it must allow for a value that is neither.
inline constexpr std::string_view kBetaGroupInternal = "INTERNAL";
inline constexpr std::string_view kBetaGroupExternal = "EXTERNAL";

// A tester of a beta group.
struct BetaTester {
  // A tester holds no group or app id; it belongs to whichever BetaGroup::Testers list contains
  // it. Someone in two groups is therefore two separate copies, and a change to one copy does not
  // reach the other.
  std::string ID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string State;
  base::Time AddedAt;

  // Compares member by member, in declaration order. A new member joins the comparison without
  // further work, but it needs its own Field line below to take part in the JSON form.
  bool operator==(const BetaTester&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // Each Field pairs a literal JSON key with a member pointer, so renaming a member leaves the
    // documents unchanged, while changing a key breaks the match with documents already written.
    // The names are marked OmitEmpty, so a tester known only by email is written without
    // "first_name" and "last_name".
    return std::tuple{
        Field("id", &BetaTester::ID),
        Field("email", &BetaTester::Email),
        Field("first_name", &BetaTester::FirstName, OmitEmpty),
        Field("last_name", &BetaTester::LastName, OmitEmpty),
        Field("state", &BetaTester::State),
        Field("added_at", &BetaTester::AddedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(BetaTester);

// A TestFlight group.
struct BetaGroup {
  std::string ID;
  std::string AppID;
  std::string Name;
  std::string Type;
  std::string PublicLink;
  // Separate from PublicLink: a group can carry a link text while the link is switched off, so
  // test this flag and not whether the text is empty.
  bool PublicLinkEnabled = false;
  int64_t PublicLinkLimit = 0;  // 0: no limit set
  bool FeedbackEnabled = false;
  // Ids only, not build records; a reader has to look the builds up elsewhere.
  std::vector<std::string> DistributedBuildIDs;
  // Held by value, so copying a group copies its testers, and removing a group from its list drops
  // them too.
  std::vector<BetaTester> Testers;
  base::Time CreatedAt;

  // The two lists are compared element by element, so order counts: a group with testers A, B
  // differs from one with B, A.
  bool operator==(const BetaGroup&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // A limit of 0 and an empty build list are left out, and both read back as the member
    // defaults. "testers" has no such mark, so the key is present even for a group without
    // testers.
    return std::tuple{
        Field("id", &BetaGroup::ID),
        Field("app_id", &BetaGroup::AppID),
        Field("name", &BetaGroup::Name),
        Field("type", &BetaGroup::Type),
        Field("public_link", &BetaGroup::PublicLink),
        Field("public_link_enabled", &BetaGroup::PublicLinkEnabled),
        Field("public_link_limit", &BetaGroup::PublicLinkLimit, OmitEmpty),
        Field("feedback_enabled", &BetaGroup::FeedbackEnabled),
        Field("distributed_build_ids", &BetaGroup::DistributedBuildIDs, OmitEmpty),
        Field("testers", &BetaGroup::Testers),
        Field("created_at", &BetaGroup::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(BetaGroup);

// Promotional text of a custom product page in one locale.
struct CustomProductPageLocalization {
  std::string ID;
  std::string Locale;
  // Marked OmitEmpty below, so a locale without promotional text still appears as an entry with
  // its id and locale.
  std::string PromotionalText;

  bool operator==(const CustomProductPageLocalization&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &CustomProductPageLocalization::ID),
        Field("locale", &CustomProductPageLocalization::Locale),
        Field("promotional_text", &CustomProductPageLocalization::PromotionalText, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(CustomProductPageLocalization);

// The query that, with the page id, turns an app's store-page address into
// a custom product page's public address.
inline constexpr std::string_view kCustomPageQuery = "?ppid=";

// A custom product page.
struct CustomProductPage {
  std::string ID;
  std::string AppID;
  std::string Name;
  std::string URL;
  bool Visible = false;
  std::string State;
  std::string Locale;
  std::string Notes;
  std::string VersionID;
  std::string FromVersionID;
  // The entries carry no page id; their place in this list is the only link to the page.
  std::vector<CustomProductPageLocalization> Localizations;
  base::Time CreatedAt;

  bool operator==(const CustomProductPage&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // The keys without OmitEmpty form the part found in each written page. The marked ones, from
    // "locale" to "localizations", may be missing, and a reader must treat a missing key like an
    // empty value.
    return std::tuple{
        Field("id", &CustomProductPage::ID),
        Field("app_id", &CustomProductPage::AppID),
        Field("name", &CustomProductPage::Name),
        Field("url", &CustomProductPage::URL),
        Field("visible", &CustomProductPage::Visible),
        Field("state", &CustomProductPage::State),
        Field("locale", &CustomProductPage::Locale, OmitEmpty),
        Field("notes", &CustomProductPage::Notes, OmitEmpty),
        Field("version_id", &CustomProductPage::VersionID, OmitEmpty),
        Field("from_version_id", &CustomProductPage::FromVersionID, OmitEmpty),
        Field("localizations", &CustomProductPage::Localizations, OmitEmpty),
        Field("created_at", &CustomProductPage::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(CustomProductPage);

// One treatment of a product-page experiment.
struct ExperimentTreatment {
  std::string ID;
  // Marked OmitEmpty because it can be blank: a treatment sits inside AppExperiment::Treatments,
  // which already tells its experiment. Code that handles a treatment on its own should not count
  // on this id.
  std::string ExperimentID;
  std::string Name;
  std::string AppIconName;
  // A string and not a base::Time, which lets an unset date be empty and drop out of the JSON
  // form; a time would be written even when zero.
  std::string PromotedDate;

  bool operator==(const ExperimentTreatment&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &ExperimentTreatment::ID),
        Field("experiment_id", &ExperimentTreatment::ExperimentID, OmitEmpty),
        Field("name", &ExperimentTreatment::Name),
        Field("app_icon_name", &ExperimentTreatment::AppIconName, OmitEmpty),
        Field("promoted_date", &ExperimentTreatment::PromotedDate, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(ExperimentTreatment);

// A product-page optimisation test.
struct AppExperiment {
  std::string ID;
  std::string AppID;
  std::string Name;
  std::string Platform;
  int64_t TrafficPct = 0;  // stored as "traffic_proportion"
  std::string State;
  // Stored beside the list and not computed from it. The count is written even when 0, while an
  // empty Treatments is left out, so a document may say 3 treatments and list none. Code that adds
  // or removes treatments has to update this number itself.
  int64_t TreatmentsCount = 0;
  std::vector<ExperimentTreatment> Treatments;
  // Start and end are strings, so a test that has not started or ended can leave them empty and
  // unwritten. CreatedAt is a time and is written regardless.
  std::string StartDate;
  std::string EndDate;
  base::Time CreatedAt;

  bool operator==(const AppExperiment&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &AppExperiment::ID),
        Field("app_id", &AppExperiment::AppID),
        Field("name", &AppExperiment::Name),
        Field("platform", &AppExperiment::Platform),
        Field("traffic_proportion", &AppExperiment::TrafficPct),
        Field("state", &AppExperiment::State),
        Field("treatments_count", &AppExperiment::TreatmentsCount),
        Field("treatments", &AppExperiment::Treatments, OmitEmpty),
        Field("start_date", &AppExperiment::StartDate, OmitEmpty),
        Field("end_date", &AppExperiment::EndDate, OmitEmpty),
        Field("created_at", &AppExperiment::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(AppExperiment);

// The texts of a leaderboard or achievement in one locale.
struct GameCenterLocalization {
  // Unlike the "id" of the other records here, this one is marked OmitEmpty, so a text without an
  // id is written with no "id" key.
  std::string ID;
  std::string Locale;
  std::string Name;
  // One record serves both kinds of item: the formatter members concern how a leaderboard shows
  // its scores, the two earned descriptions belong to achievements. The ones that do not apply
  // stay empty and are left out of the JSON form.
  std::string FormatterOverride;
  std::string FormatterSuffix;
  std::string BeforeEarnedDescription;
  std::string AfterEarnedDescription;

  bool operator==(const GameCenterLocalization&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &GameCenterLocalization::ID, OmitEmpty),
        Field("locale", &GameCenterLocalization::Locale),
        Field("name", &GameCenterLocalization::Name),
        Field("formatter_override", &GameCenterLocalization::FormatterOverride, OmitEmpty),
        Field("formatter_suffix", &GameCenterLocalization::FormatterSuffix, OmitEmpty),
        Field("before_earned_description", &GameCenterLocalization::BeforeEarnedDescription,
              OmitEmpty),
        Field("after_earned_description", &GameCenterLocalization::AfterEarnedDescription,
              OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(GameCenterLocalization);

// Texts for GameCenterItem::SortOrder. With HIGH_TO_LOW a score of 900 ranks above 500; with
// LOW_TO_HIGH, which suits lap times, 500 ranks first.
inline constexpr std::string_view kSortHighToLow = "HIGH_TO_LOW";
inline constexpr std::string_view kSortLowToHigh = "LOW_TO_HIGH";

// One leaderboard or achievement. An item whose id is empty or carries the
// "lb" or "ach" prefix is not yet on App Store Connect
// (IsLocalGameCenterItemID).
struct GameCenterItem {
  // Written even when empty, because an empty id has a meaning here and the key carries no
  // OmitEmpty mark.
  std::string ID;
  std::string Name;
  std::string Reference;
  // Points matter to achievements and SortOrder to leaderboards. The record has no member naming
  // its kind; that follows from which list of GameCenterConfig holds it, so keep that knowledge
  // when passing an item around alone.
  int64_t Points = 0;
  std::string SortOrder;
  std::vector<GameCenterLocalization> Localizations;

  bool operator==(const GameCenterItem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &GameCenterItem::ID),
        Field("name", &GameCenterItem::Name),
        Field("reference", &GameCenterItem::Reference),
        Field("points", &GameCenterItem::Points, OmitEmpty),
        Field("sort_order", &GameCenterItem::SortOrder, OmitEmpty),
        Field("localizations", &GameCenterItem::Localizations, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(GameCenterItem);

// The Game Center settings of an app, one per app.
struct GameCenterConfig {
  // Serves as the record's key, as there is no id of its own; two configs with the same AppID
  // would break the rule of one per app.
  std::string AppID;
  bool Enabled = false;
  bool Challenges = false;
  std::vector<GameCenterItem> Leaderboards;
  std::vector<GameCenterItem> Achievements;
  base::Time UpdatedAt;

  bool operator==(const GameCenterConfig&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    // No key is marked OmitEmpty, so both lists and both switches are written even for an app with
    // Game Center off and no items.
    return std::tuple{
        Field("app_id", &GameCenterConfig::AppID),
        Field("enabled", &GameCenterConfig::Enabled),
        Field("challenges", &GameCenterConfig::Challenges),
        Field("leaderboards", &GameCenterConfig::Leaderboards),
        Field("achievements", &GameCenterConfig::Achievements),
        Field("updated_at", &GameCenterConfig::UpdatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(GameCenterConfig);

// The developer's response to a customer review.
struct CustomerReviewResponse {
  std::string ID;
  std::string ResponseBody;
  std::string State;
  // Always written (times are never omitted), the zero time when unknown.
  base::Time LastModifiedDate;

  bool operator==(const CustomerReviewResponse&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &CustomerReviewResponse::ID),
        Field("response_body", &CustomerReviewResponse::ResponseBody),
        Field("state", &CustomerReviewResponse::State, OmitEmpty),
        Field("last_modified_date", &CustomerReviewResponse::LastModifiedDate),
    };
  }
};
VELLUMAR_JSON_DECLARE(CustomerReviewResponse);

// A customer review with the developer's response. The demo reviews carry
// ids "rev_demo_" + number + "_" + app id.
struct CustomerReview {
  std::string ID;
  std::string AppID;
  // The default 0 lies outside the range and means that no rating has been filled in; leave such a
  // record out of an average, since 5, 4 and 0 would give 3 instead of 4.5.
  int64_t Rating = 0;  // 1 to 5 stars
  std::string Title;
  std::string Body;
  std::string ReviewerNickname;
  std::string Territory;
  base::Time CreatedDate;
  // Empty when the developer has not answered, which differs from an answer with blank members:
  // the two compare unequal. Check that it holds a value before reading it. An empty one is left
  // out of the JSON form, so a missing "response" key means no answer.
  std::optional<CustomerReviewResponse> Response;

  bool operator==(const CustomerReview&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // Title, body, nickname and territory may be missing from a written review, while id, app,
    // rating and creation date are there each time.
    return std::tuple{
        Field("id", &CustomerReview::ID),
        Field("app_id", &CustomerReview::AppID),
        Field("rating", &CustomerReview::Rating),
        Field("title", &CustomerReview::Title, OmitEmpty),
        Field("body", &CustomerReview::Body, OmitEmpty),
        Field("reviewer_nickname", &CustomerReview::ReviewerNickname, OmitEmpty),
        Field("territory", &CustomerReview::Territory, OmitEmpty),
        Field("created_date", &CustomerReview::CreatedDate),
        Field("response", &CustomerReview::Response, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(CustomerReview);

}  // namespace vellumar::model
