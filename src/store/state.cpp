#include "store/state.h"

#include <algorithm>

#include "base/strings.h"

namespace vellumar::store {

VELLUMAR_JSON_DEFINE(State)
VELLUMAR_JSON_DEFINE(persisted)

// Every record is a plain value type (strings, vectors, maps, optionals and
// free-form values that own their content), so the copy constructors copy
// at every depth and keep an empty list empty; no pass through JSON.
void ArchiveCertificateKey(State& st, const model::Certificate& c) {
  if (c.P12Base64.empty() && c.PendingKeyPEM.empty()) return;
  model::ArchivedKey k;
  k.CertID = c.ID;
  k.SerialNo = base::ToUpper(c.SerialNo);
  k.P12Base64 = c.P12Base64;
  k.Password = c.Password;
  k.PendingKeyPEM = c.PendingKeyPEM;
  k.BundleID = c.BundleID;
  k.CloudBackedUp = c.CloudBackedUp;
  k.CreatedAt = c.CreatedAt;
  auto same = [&](const model::ArchivedKey& e) {
    return (!e.CertID.empty() && e.CertID == k.CertID) || (!k.SerialNo.empty() && e.SerialNo == k.SerialNo);
  };
  auto it = std::find_if(st.KeyArchive.begin(), st.KeyArchive.end(), same);
  if (it == st.KeyArchive.end()) st.KeyArchive.push_back(std::move(k));
  else *it = std::move(k);
}

void ClearRemoteCaches(State& st) {
  // Apple keeps no copy of a private key: the list goes, the keys stay.
  for (const auto& c : st.Certificates) ArchiveCertificateKey(st, c);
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
