// The release steps of the project's store sections.
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/release.h"
#include "cli/release_plan.h"

namespace vellumar::cli {

base::Result<std::string> runReleaseSectionStep(ReleaseRun& r, const std::string& step) {
  bool configured = false;
  if (step == "review-info") configured = hasReviewInfoConfigured(r.cfg);
  else if (step == "testflight") configured = r.cfg.Release.TestFlight != false && r.cfg.TestFlight.Enabled != false;
  else if (step == "gamecenter") configured = gameCenterConfigured(r.cfg);
  else if (step == "iap") configured = !r.cfg.IAP.SubscriptionGroups.empty() || !r.cfg.IAP.Products.empty();
  else if (step == "pricing") configured = pricingConfigured(r.cfg);
  else if (step == "privacy") configured = privacyConfigured(r.cfg);
  else if (step == "custom-pages") configured = !r.cfg.CustomPages.empty();
  if (!configured) return std::string(step == "testflight" ? "skipped" : "skipped (not configured)");
  return ExitErrorf(1, "release 步骤 " + step + " 暂不支持，请用对应命令单独执行");
}

}  // namespace vellumar::cli
