// App information and age rating: the default record of an app that has
// none yet, the merge of an incoming age rating, and the App Store Connect
// side (which app-info record is edited, its localizations, the age-rating
// declaration's attributes), pure; and the handler family of app
// information (app_info.cpp). The remote refresh and update
// (app_info_remote.cpp) are services of app_services.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "model/app.h"
#include "engine/core/context.h"
#include "json/record.h"
#include "model/business.h"
#include "net/http.h"

namespace vellumar::engine {

// The members of an app-info change, each absent when not given.
struct appInfoChange {
  std::optional<std::string> Name, Subtitle, PrimaryLocale, PrimaryCategory, SecondaryCategory, ContentRights,
      PrivacyPolicyURL, PrivacyChoicesURL, Copyright;
  std::optional<model::AgeRating> AgeRating;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &appInfoChange::Name),
                      Field("subtitle", &appInfoChange::Subtitle),
                      Field("primary_locale", &appInfoChange::PrimaryLocale),
                      Field("primary_category", &appInfoChange::PrimaryCategory),
                      Field("secondary_category", &appInfoChange::SecondaryCategory),
                      Field("content_rights", &appInfoChange::ContentRights),
                      Field("privacy_policy_url", &appInfoChange::PrivacyPolicyURL),
                      Field("privacy_choices_url", &appInfoChange::PrivacyChoicesURL),
                      Field("copyright", &appInfoChange::Copyright),
                      Field("age_rating", &appInfoChange::AgeRating)};
  }
};
VELLUMAR_JSON_DECLARE(appInfoChange);

// The record that stands in for an app without stored app info.
model::AppInfo defaultAppInfo(const model::App& app);
model::AgeRating defaultAgeRating();
// Incoming content levels win when not blank; the flags and the kids age
// band always come from the incoming record.
model::AgeRating mergeAgeRating(const model::AgeRating& stored, const model::AgeRating& incoming);

// The app-info record that is edited: the first in an editable state, else
// the first; nullopt for an empty list.
std::optional<apple::ASCResource> pickAppInfoResource(const std::vector<apple::ASCResource>& infos);
// The app info's localizations among resources (usually a listing's
// included list), in list order; every "appInfoLocalizations" resource when
// the app info names none.
std::vector<apple::ASCResource> filterAppInfoLocalizations(const apple::ASCResource& appInfo,
                                                           const std::vector<apple::ASCResource>& resources);
// current with every member the declaration gives a value for replaced.
model::AgeRating mapAgeRatingFromASC(const apple::ASCResource& declaration, model::AgeRating current);
// The declaration's attributes for an update: the levels that are not
// blank, the flags, the override and the kids age band (null when blank).
json::Object ageRatingAttributes(const model::AgeRating& rating);

// App information and age rating: read and change.
class AppInfoHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAppInfoGet(net::ResponseWriter& w, net::Request& r);
  void handleAppInfoUpdate(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
