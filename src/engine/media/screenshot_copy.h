// Screenshots of one version localization copied into other localizations
// of the same version, beside what the targets already hold
// (screenshot_copy.cpp): the handler family of the copy route.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

class ScreenshotCopyHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleScreenshotCopy(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
