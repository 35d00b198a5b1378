// Release readiness: how far one app is from a submission, judged on the
// stored state only (never Apple), in both modes.
#include "engine/apps/readiness.h"

#include <algorithm>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "store/store.h"

namespace vellumar::engine {

// Builds a scored checklist from the store's state. The handler takes one timestamp and calls
// evaluateReadiness inside a store View; that picks an app, then a version through chosenVersion,
// runs the checks and derives the score from those that passed. The helpers return or use pointers
// into the state, so they are valid only during the View, while the report owns its strings and
// can be written afterwards.
VELLUMAR_JSON_DEFINE(readinessCheck);
VELLUMAR_JSON_DEFINE(readinessReport);

namespace {

// The first version in one of these three states wins, wherever it stands in the list; otherwise
// the first version is taken. Null is returned only for an app without versions.
const model::Version* chosenVersion(const model::App& app) {
  for (const auto& v : app.Versions)
    if (v.State == "PREPARE_FOR_SUBMISSION" || v.State == "DEVELOPER_REJECTED" || v.State == "MISSING_METADATA")
      return &v;
  return app.Versions.empty() ? nullptr : &app.Versions.front();
}

// Needs a chosen version that names a build by id or number. The id matches on its own, whereas a
// number also needs the same app, since different apps can reuse a build number.
bool buildReady(const store::State& st, const model::App& app, const model::Version* ver) {
  if (!ver || (ver->BuildID.empty() && ver->BuildNumber.empty())) return false;
  auto it = std::find_if(st.Builds.begin(), st.Builds.end(), [&](const model::Build& b) {
    return (!ver->BuildID.empty() && b.ID == ver->BuildID) || (b.AppID == app.ID && b.BuildNumber == ver->BuildNumber);
  });
  // A build the state does not hold yet is not held against the app.
  if (it == st.Builds.end()) return true;
  // An empty processing state counts as processed; a nonempty one must be VALID.
  bool processed = it->ProcessingState.empty() || it->ProcessingState == "VALID";
  // Whether an encryption answer exists is what counts, not its value: false satisfies this as
  // well as true. Without an answer, a compliance state other than empty or PENDING is enough.
  bool compliant = it->UsesNonExemptEncryption.has_value() ||
                   (!it->ComplianceState.empty() && it->ComplianceState != "PENDING");
  return processed && compliant;
}

}  // namespace

readinessReport evaluateReadiness(const store::State& st, const std::string& appID, base::Time now) {
  readinessReport rep;
  const model::App* app = nullptr;
  if (appID.empty()) {
    if (!st.Apps.empty()) app = &st.Apps.front();
  } else {
    for (const auto& a : st.Apps)
      if (a.ID == appID) {
        app = &a;
        break;
      }
  }
  // An unknown id, or a state without apps, gives the default report: no app name, score 0 and no
  // checks.
  if (!app) return rep;
  // A zero time means no known expiry and passes. The comparison is strict, so something expiring
  // exactly at now is already invalid.
  auto valid = [&](base::Time t) { return t.IsZero() || t.After(now); };
  const model::Version* ver = chosenVersion(*app);

  bool bundle = std::any_of(st.Bundles.begin(), st.Bundles.end(),
                            [&](const model::Bundle& b) { return b.Identifier == app->BundleID; });
  bool certs = std::any_of(st.Certificates.begin(), st.Certificates.end(), [&](const model::Certificate& c) {
    // Only REVOKED is refused, in any letter case, while the profile check below accepts just an
    // empty status or an exact ACTIVE.
    return !base::EqualFold(c.Status, "REVOKED") && valid(c.ExpiresAt);
  });
  bool profiles = std::any_of(st.Profiles.begin(), st.Profiles.end(), [&](const model::Profile& p) {
    return p.BundleID == app->BundleID && (p.Status.empty() || p.Status == "ACTIVE") && valid(p.ExpiresAt);
  });
  bool locs = false, shots = false;
  if (ver) {
    for (const auto& l : ver->Localizations) {
      // Description and support URL must be filled in the same localization; the screenshots may
      // come from a different one.
      if (!base::IsBlank(l.Description) && !base::IsBlank(l.SupportURL)) locs = true;
      for (const auto& set : l.ScreenshotSets)
        if (!set.Screenshots.empty()) shots = true;
    }
  }
  bool privacy = std::any_of(st.AppInfos.begin(), st.AppInfos.end(), [&](const model::AppInfo& i) {
    return i.AppID == app->ID && !base::IsBlank(i.PrivacyPolicyURL);
  });

  rep.App = app->Name;
  rep.Checks = {
      {"bundle", "Bundle ID registered", bundle, "Register the bundle identifier first."},
      {"certs", "Active signing certificate", certs, "Create or sync an active distribution certificate."},
      {"profiles", "Active provisioning profile", profiles, "Generate or sync an active App Store profile."},
      {"version", "Editable App Store version", ver != nullptr, "Create or select a version to submit."},
      {"build", "Valid build & export compliance", buildReady(st, *app, ver),
       "Attach a processed build and complete export compliance."},
      {"localizations", "Metadata description & support URL", locs,
       "Fill Description and Support URL in at least one localization."},
      {"screenshots", "App Store screenshots", shots, "Upload screenshots for at least one display size."},
      {"privacy", "Privacy policy URL", privacy, "Set Privacy Policy URL under App Info."},
  };
  int passed = static_cast<int>(std::count_if(rep.Checks.begin(), rep.Checks.end(), [](const auto& c) { return c.OK; }));
  // Integer division rounds down: 7 of 8 passed gives 700 / 8 = 87. The divisor can't be zero, as
  // the list above is fixed.
  rep.Score = passed * 100 / static_cast<int>(rep.Checks.size());
  return rep;
}

void ReadinessHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/readiness", this, &ReadinessHandlers::handleReadiness);
}

void ReadinessHandlers::handleReadiness(net::ResponseWriter& w, net::Request& r) {
  readinessReport rep;
  // An empty app_id makes evaluateReadiness choose the first stored app.
  std::string appID = r.QueryValue("app_id");
  base::Time now = base::Time::Now().UTC();
  // Without a store the default report is still answered with a 200, as it is for an unknown app.
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      rep = evaluateReadiness(st, appID, now);
      return base::Error();
    });
  }
  writeData(w, 200, rep);
}

}  // namespace vellumar::engine
