// The order of a screenshot or preview set (media_order.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "model/app.h"

namespace vellumar::engine {

// Body of both reorder routes.
struct reorderRequest {
  std::string DisplayType;
  std::string SetID;
  std::vector<std::string> ScreenshotIDs;
  std::vector<std::string> PreviewIDs;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("display_type", &reorderRequest::DisplayType), Field("set_id", &reorderRequest::SetID),
                      Field("screenshot_ids", &reorderRequest::ScreenshotIDs),
                      Field("preview_ids", &reorderRequest::PreviewIDs)};
  }
};
VELLUMAR_JSON_DECLARE(reorderRequest);

// The items in the order of ids (each trimmed), or the first failure in
// list order; kind is "screenshot" or "preview".
base::Result<std::vector<model::Screenshot>> validateReorderIDs(const std::vector<std::string>& ids,
                                                                const std::vector<model::Screenshot>& items,
                                                                std::string_view kind);

}  // namespace vellumar::engine
