#include "store/state.h"

namespace vellumar::store {

VELLUMAR_JSON_DEFINE(State)
VELLUMAR_JSON_DEFINE(persisted)

// Every record is a plain value type (strings, vectors, maps, optionals and
// free-form values that own their content), so the copy constructors copy
// at every depth and keep an empty list empty; no pass through JSON.
void ClearRemoteCaches(State& st) {
  st.Teams.clear();
  st.Certificates.clear();
  st.Profiles.clear();
  st.Devices.clear();
  st.Bundles.clear();
  st.Apps.clear();
  st.Builds.clear();
  st.AppInfos.clear();
  st.AppPrices.clear();
  st.Availabilities.clear();
  st.BetaGroups.clear();
  st.CustomPages.clear();
  st.Experiments.clear();
  st.GameCenters.clear();
  st.IAPs.clear();
}

State cloneState(const State& s) { return s; }
model::App cloneApp(const model::App& a) { return a; }
model::Version cloneVersion(const model::Version& v) { return v; }
json::Object cloneAnyMap(const json::Object& m) { return m; }
json::Value cloneAnyValue(const json::Value& v) { return v; }

}  // namespace vellumar::store
