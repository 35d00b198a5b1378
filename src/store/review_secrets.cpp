/*
 * Copies review passwords from app versions into a map keyed by version id, and from such a map
 * back into the versions.
 */
#include "store/state.h"

namespace vellumar::store {

void collectReviewSecrets(persisted& doc) { collectReviewSecrets(doc, doc.ReviewSecrets); }

// Rebuilds out from scratch, so ids of deleted versions drop out too.
void collectReviewSecrets(const State& st, std::map<std::string, std::string>& out) {
  out.clear();
  for (const auto& app : st.Apps)
    for (const auto& v : app.Versions)
      if (v.ReviewInfo && !v.ReviewInfo->DemoAccountPassword.empty())
        out.insert_or_assign(v.ID, v.ReviewInfo->DemoAccountPassword);
}

void applyReviewSecrets(State& st, const std::map<std::string, std::string>& secrets) {
  if (secrets.empty()) return;
  for (auto& app : st.Apps)
    for (auto& v : app.Versions) applyReviewSecret(v, secrets);
}

// An id not in the map changes nothing, and a password already in the record wins over the map's.
void applyReviewSecret(model::Version& v, const std::map<std::string, std::string>& secrets) {
  auto it = secrets.find(v.ID);
  if (it == secrets.end()) return;
  if (!v.ReviewInfo) v.ReviewInfo.emplace();
  if (v.ReviewInfo->DemoAccountPassword.empty()) v.ReviewInfo->DemoAccountPassword = it->second;
}

}  // namespace vellumar::store
