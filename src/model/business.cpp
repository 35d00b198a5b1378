/*
 * Defines the JSON side of the records in business.h, builds a fresh age rating and checks
 * purchase type names.
 */
#include "model/business.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(AgeRating)
VELLUMAR_JSON_DEFINE(AppInfo)
VELLUMAR_JSON_DEFINE(AppPrice)
VELLUMAR_JSON_DEFINE(AppAvailability)
VELLUMAR_JSON_DEFINE(DataUsageItem)
VELLUMAR_JSON_DEFINE(AppPrivacy)
VELLUMAR_JSON_DEFINE(AppAsset)
VELLUMAR_JSON_DEFINE(IAPLocalization)
VELLUMAR_JSON_DEFINE(IAP)
VELLUMAR_JSON_DEFINE(SubscriptionGroup)

AgeRating NewAgeRating() {
  const std::string none(kAgeRatingLevelNone);
  AgeRating r;
  // The list names each level member by hand, so a new level must be added here or it starts
  // empty. KidsAgeBand stays empty and is therefore omitted from the JSON.
  for (std::string* level :
       {&r.AlcoholTobaccoOrDrugUse, &r.Contests, &r.GamblingSimulated, &r.HorrorOrFearThemes,
        &r.MatureOrSuggestiveThemes, &r.MedicalOrTreatmentInfo, &r.ProfanityOrCrudeHumor,
        &r.SexualContentGraphicAndNudity, &r.SexualContentOrNudity, &r.ViolenceCartoonOrFantasy,
        &r.ViolenceRealistic, &r.ViolenceRealisticProlongedOrSadistic}) {
    *level = none;
  }
  return r;
}

bool IsIAPType(std::string_view type) {
  // The match is exact: "consumable" and an empty type both give false.
  return type == kIAPTypeConsumable || type == kIAPTypeNonConsumable ||
         type == kIAPTypeNonRenewingSubscription || type == kIAPTypeAutoRenewableSubscription;
}

}  // namespace vellumar::model
