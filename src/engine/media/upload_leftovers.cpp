// The clean-up of the media uploads an earlier run left half-received.
#include "base/file.h"
#include "engine/core/spooled_form.h"
#include "engine/media/asset_library.h"
#include "engine/media/media_services.h"
#include "engine/media/previews.h"

namespace vellumar::engine {

void removeUploadLeftovers(const std::string& dataDir) {
  removeSpoolLeftovers(base::JoinPath(dataDir, kAssetBytesDir), kSpoolPrefix);
  removeSpoolLeftovers(base::JoinPath(dataDir, kPreviewsDir), kSpoolPrefix);
}

}  // namespace vellumar::engine
