#include "model/ids.h"

#include "base/strings.h"
#include "base/uuid.h"

namespace vellumar::model {

base::Result<std::string> NewID(std::string_view prefix) { return base::NewLocalID(prefix); }

bool HasLocalPrefix(std::string_view id, std::string_view prefix) {
  return id.size() > prefix.size() && base::HasPrefix(id, prefix) && id[prefix.size()] == '_';
}

bool IsLocalBuildID(std::string_view id) {
  return base::HasPrefix(id, kPlaceholderBuildPrefix) || base::HasPrefix(id, kLocalBuildPrefix);
}

bool IsLocalGameCenterItemID(std::string_view id) {
  return id.empty() || HasLocalPrefix(id, kPrefixLeaderboard) ||
         HasLocalPrefix(id, kPrefixAchievement);
}

}  // namespace vellumar::model
