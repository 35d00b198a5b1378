// The screenshots of one version localization (screenshots.cpp): the
// handler family of the sets, the upload, the deletion and the stored image
// files.
#pragma once

#include "engine/core/handler_family.h"

namespace vellumar::engine {

// The sets by display type, the upload (to App Store Connect first when
// live), the deletion and the image files of the data folder.
class ScreenshotHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleScreenshotSets(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotUpload(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotDelete(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotFile(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
