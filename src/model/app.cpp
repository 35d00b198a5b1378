/*
 * Pairs every VELLUMAR_JSON_DECLARE in app.h with its VELLUMAR_JSON_DEFINE; the two lists must
 * stay in step.
 */
#include "model/app.h"

namespace vellumar::model {

VELLUMAR_JSON_DEFINE(Screenshot)
VELLUMAR_JSON_DEFINE(ScreenshotSet)
VELLUMAR_JSON_DEFINE(PreviewSet)
VELLUMAR_JSON_DEFINE(Localization)
VELLUMAR_JSON_DEFINE(ReviewAttachment)
VELLUMAR_JSON_DEFINE(ReviewDetailInfo)
VELLUMAR_JSON_DEFINE(Version)
VELLUMAR_JSON_DEFINE(App)
VELLUMAR_JSON_DEFINE(Build)

}  // namespace vellumar::model
