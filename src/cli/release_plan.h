// The dry run of `release`: what each step would do, worked out from
// read-only look-ups gathered once before the walk.
#pragma once

#include <string>
#include <vector>

#include "cli/client.h"
#include "cli/config.h"
#include "cli/release.h"
#include "json/value.h"

namespace vellumar::cli {

struct dryRunStepPlan {
  std::string Step, Action, Detail;
};

struct DryRunContext {
  bool engineOK = false;
  std::string engineErr;
  bool liveMode = false, loggedIn = false, hasAPIKey = false;
  std::string accountNote;
  std::string bundleIDFound;
  json::Array certs, profiles;
  std::string appID;
  bool willCreateApp = false;
  std::string versionID;
  bool willCreateVer = false;
  json::Array builds;
  bool hasIPAFile = false;
  size_t betaGroups = 0;
  json::Array betaGroupItems, customPages, iaps;
  // What stops the release before its first write (the preflight's words).
  std::vector<releaseBlocker> blockers;
  // The version as App Store Connect lists it (state, attached build).
  releaseVersionFacts version;
};

// Never fails: a look-up that does not answer leaves its member empty.
DryRunContext gatherDryRunContext(const Client& c, const ProjectConfig& cfg, const std::vector<std::string>& steps,
                                  const std::string& ipa, const std::string& appID, const std::string& versionID);
// Marks ctx when "app" or "version" would create what later steps need.
dryRunStepPlan planDryRunStep(DryRunContext& ctx, const std::string& step, const std::vector<std::string>& steps,
                              const ProjectConfig& cfg, const std::string& ipa, const releaseState& state);

// Whether the project configures each section step.
bool hasReviewInfoConfigured(const ProjectConfig& cfg);
bool gameCenterConfigured(const ProjectConfig& cfg);
bool pricingConfigured(const ProjectConfig& cfg);
bool privacyConfigured(const ProjectConfig& cfg);
// The first group whose id equals wanted (trimmed) or whose name equals it
// in any letter case; empty when none.
std::string findBetaGroupID(const json::Array& groups, const std::string& wanted);

}  // namespace vellumar::cli
