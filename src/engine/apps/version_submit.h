// Moving a version toward release (version_submit.cpp): the handler family
// of the submission for App Review and the attachment of a build.
#pragma once

#include "engine/core/handler_family.h"

namespace vellumar::engine {

// Submission (a review submission on App Store Connect when live) and the
// attachment of a build, by its App Store Connect id or from an uploaded
// package.
class VersionSubmitHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleVersionSubmit(net::ResponseWriter& w, net::Request& r);
  void handleVersionAttachBuild(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
