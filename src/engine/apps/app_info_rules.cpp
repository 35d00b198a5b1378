// The pure rules of app information: defaults, the age-rating merge, the
// choice of the edited App Store Connect app-info record and the age-rating
// declaration's attribute names in both directions.
#include <algorithm>
#include <array>

#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/apps/app_info.h"

namespace vellumar::engine {

using apple::ASCResource;
using model::AgeRating;

namespace {

// A content level: its member, the names it is read from (first holding a
// text wins) and the one name it is written as (the first).
struct levelName {
  // A pointer to member, so that one loop over kLevels can read or write the level on whichever
  // AgeRating it is given, as r.*l.member.
  std::string AgeRating::*member;
  std::array<std::string_view, 3> names;
};

// Unfilled name slots are empty views, and mapAgeRatingFromASC stops at the first of them, so a
// row must not leave a gap between names. The first name is the one ageRatingAttributes sends;
// putting another in front changes what is written as well as what is read first.
const std::array<levelName, 12> kLevels{{
    {&AgeRating::AlcoholTobaccoOrDrugUse,
     {"alcoholTobaccoOrDrugUseOrReferences", "alcoholTobaccoOrDrugUseOrControlledSubstances",
      "alcoholTobaccoOrDrugUse"}},
    {&AgeRating::Contests, {"contests"}},
    {&AgeRating::GamblingSimulated, {"gamblingSimulated"}},
    {&AgeRating::HorrorOrFearThemes, {"horrorOrFearThemes"}},
    {&AgeRating::MatureOrSuggestiveThemes, {"matureOrSuggestiveThemes"}},
    {&AgeRating::MedicalOrTreatmentInfo, {"medicalOrTreatmentInformation", "medicalOrTreatmentInfo"}},
    {&AgeRating::ProfanityOrCrudeHumor, {"profanityOrCrudeHumor"}},
    {&AgeRating::SexualContentGraphicAndNudity, {"sexualContentGraphicAndNudity"}},
    {&AgeRating::SexualContentOrNudity, {"sexualContentOrNudity"}},
    {&AgeRating::ViolenceCartoonOrFantasy, {"violenceCartoonOrFantasy"}},
    {&AgeRating::ViolenceRealistic, {"violenceRealistic"}},
    {&AgeRating::ViolenceRealisticProlongedOrSadistic, {"violenceRealisticProlongedGraphicOrSadistic"}},
}};

// The editable states of an app-info record.
bool editableAppInfoState(std::string_view s) {
  // The match is exact and in capitals; pickAppInfoResource runs the state through upperTrim
  // first, so " rejected " counts as REJECTED.
  return s == "PREPARE_FOR_SUBMISSION" || s == "DEVELOPER_REJECTED" || s == "WAITING_FOR_REVIEW" ||
         s == "METADATA_REJECTED" || s == "REJECTED" || s == "INVALID_BINARY" || s == "READY_FOR_REVIEW";
}

std::string upperTrim(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

}  // namespace

AgeRating defaultAgeRating() {
  AgeRating r;
  for (const auto& l : kLevels) r.*l.member = "NONE";
  return r;
}

model::AppInfo defaultAppInfo(const model::App& app) {
  model::AppInfo info;
  info.AppID = app.ID;
  info.Name = app.Name;
  info.BundleID = app.BundleID;
  info.SKU = app.SKU;
  info.PrimaryLocale = base::IsBlank(app.PrimaryLocale) ? std::string("en-US") : app.PrimaryLocale;
  info.PrimaryCategory = "UTILITIES";
  info.ContentRights = "DOES_NOT_USE_THIRD_PARTY_CONTENT";
  info.AgeRating = defaultAgeRating();
  // Takes the app's creation time rather than now, so a default built twice from the same app is
  // equal both times.
  info.UpdatedAt = app.CreatedAt;
  return info;
}

AgeRating mergeAgeRating(const AgeRating& stored, const AgeRating& incoming) {
  AgeRating out = stored;
  for (const auto& l : kLevels)
    if (!base::IsBlank(incoming.*l.member)) out.*l.member = incoming.*l.member;
  // These four have no form here for "not given": an incoming false or empty band replaces the
  // stored value, so a caller that wants a stored one kept must put it into incoming.
  out.Gambling = incoming.Gambling;
  out.UnrestrictedWebAccess = incoming.UnrestrictedWebAccess;
  out.KidsAgeBand = incoming.KidsAgeBand;
  out.SeventeenPlus = incoming.SeventeenPlus;
  return out;
}

std::optional<ASCResource> pickAppInfoResource(const std::vector<ASCResource>& infos) {
  if (infos.empty()) return std::nullopt;
  for (const auto& info : infos)
    if (auto a = info.Attrs<apple::AppInfoStateAttrs>();
        editableAppInfoState(upperTrim(base::FirstNonEmpty({a.AppStoreState, a.State}))))
      return info;
  // No record is editable, so the first in the list stands in; the empty list has returned above,
  // which makes front() valid.
  return infos.front();
}

std::vector<ASCResource> filterAppInfoLocalizations(const ASCResource& appInfo, const std::vector<ASCResource>& resources) {
  // An empty id list switches the id test below off, and the type alone decides.
  auto ids = appInfo.RelIDs("appInfoLocalizations");
  std::vector<ASCResource> out;
  for (const auto& r : resources) {
    if (r.Type != "appInfoLocalizations") continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), r.ID) == ids.end()) continue;
    out.push_back(r);
  }
  return out;
}

// current comes by value and is the fallback: what the declaration lacks leaves its level, flag or
// band as passed in.
AgeRating mapAgeRatingFromASC(const ASCResource& declaration, AgeRating current) {
  for (const auto& l : kLevels) {
    for (std::string_view name : l.names) {
      if (name.empty()) break;
      if (std::string v = declaration.AttrString(name); !v.empty()) {
        current.*l.member = v;
        break;
      }
    }
  }
  auto a = declaration.Attrs<apple::AgeRatingDeclarationAttrs>();
  if (a.Gambling) current.Gambling = *a.Gambling;
  if (a.UnrestrictedWebAccess) current.UnrestrictedWebAccess = *a.UnrestrictedWebAccess;
  // The first filled source decides and the later ones are not consulted. With an override of NONE
  // and a V2 of EIGHTEEN_PLUS the flag becomes false; with a blank override the same V2 makes it
  // true.
  if (!base::IsBlank(a.AgeRatingOverride)) {
    current.SeventeenPlus = upperTrim(a.AgeRatingOverride) == "SEVENTEEN_PLUS";
  } else if (!base::IsBlank(a.AgeRatingOverrideV2)) {
    std::string u = upperTrim(a.AgeRatingOverrideV2);
    current.SeventeenPlus = u == "EIGHTEEN_PLUS" || u == "SEVENTEEN_PLUS";
  } else if (a.SeventeenPlus) {
    current.SeventeenPlus = *a.SeventeenPlus;
  }
  if (!a.KidsAgeBand.empty()) current.KidsAgeBand = a.KidsAgeBand;
  return current;
}

json::Object ageRatingAttributes(const AgeRating& rating) {
  json::Object attrs{
      {"gambling", rating.Gambling},
      {"unrestrictedWebAccess", rating.UnrestrictedWebAccess},
      {"ageRatingOverride", std::string(rating.SeventeenPlus ? "SEVENTEEN_PLUS" : "NONE")},
  };
  // A blank level is left out of the object instead of being sent as an empty text.
  for (const auto& l : kLevels)
    if (auto v = base::TrimSpace(rating.*l.member); !v.empty()) attrs[std::string(l.names[0])] = std::string(v);
  auto band = base::TrimSpace(rating.KidsAgeBand);
  // The band, unlike a level, is present even when blank: it then goes out as an explicit null.
  attrs["kidsAgeBand"] = band.empty() ? json::Value() : json::Value(std::string(band));
  return attrs;
}

}  // namespace vellumar::engine
