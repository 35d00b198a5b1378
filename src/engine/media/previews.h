// App previews (previews.cpp): the media routes' handler family (preview
// sets, upload, deletion, stored files, and the order of screenshot and
// preview sets, media_order.cpp), what an upload's name, declared type,
// display type and frame time code come to, and the stored files of an id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/core/context.h"

namespace vellumar::engine {

// The data folder's folder of preview files.
inline constexpr std::string_view kPreviewsDir = "previews";

struct previewUploadMeta {
  std::string displayType;  // local normal form
  std::string mimeType;     // "video/mp4" or "video/quicktime"
  std::string timeCode;     // trimmed; may be empty
  std::string ext;          // ".mp4", ".mov" or ".m4v"
};

// Tests in order: extension, declared type, emptiness, size against limit
// (when above 0), display type, time code.
base::Result<previewUploadMeta> validatePreviewUploadMeta(std::string_view fileName, std::string_view contentType,
                                                          std::string_view displayType, std::string_view timeCode,
                                                          int64_t size, int64_t limit);

// The names in dir of the preview id's files ("<id>." + anything), in name
// order; an id that is not a plain name (separators, "..", wildcards) has
// none.
std::vector<std::string> previewFiles(const std::string& dir, std::string_view id);

// The largest preview video: uploadMax when it lies in 1 .. 500 MiB - 1,
// else 500 MiB.
int64_t previewUploadLimit(int64_t uploadMax);

// The media routes: preview sets, upload, deletion and the stored preview
// files (previews.cpp), and the order of screenshot and preview sets
// (media_order.cpp).
class MediaHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handlePreviewSets(net::ResponseWriter& w, net::Request& r);
  void handlePreviewUpload(net::ResponseWriter& w, net::Request& r);
  void handlePreviewDelete(net::ResponseWriter& w, net::Request& r);
  void handlePreviewFile(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotReorder(net::ResponseWriter& w, net::Request& r);
  void handlePreviewReorder(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
