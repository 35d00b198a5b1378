/*
 * Defines the JSON support that testflight.h declares for its records, one line per record; a new
 * record needs its line in both files.
 */
#include "model/testflight.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(BetaTester)
VELLUMAR_JSON_DEFINE(BetaGroup)
VELLUMAR_JSON_DEFINE(CustomProductPageLocalization)
VELLUMAR_JSON_DEFINE(CustomProductPage)
VELLUMAR_JSON_DEFINE(ExperimentTreatment)
VELLUMAR_JSON_DEFINE(AppExperiment)
VELLUMAR_JSON_DEFINE(GameCenterLocalization)
VELLUMAR_JSON_DEFINE(GameCenterItem)
VELLUMAR_JSON_DEFINE(GameCenterConfig)
VELLUMAR_JSON_DEFINE(CustomerReviewResponse)
VELLUMAR_JSON_DEFINE(CustomerReview)

}  // namespace vellumar::model
