// An app's asset records (app_assets.cpp): the handler family of their
// list, creation and deletion, on the stored state alone in both modes.
#pragma once

#include "engine/core/context.h"
#include "net/http.h"

namespace vellumar::engine {

class AppAssetHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAssetsList(net::ResponseWriter& w, net::Request& r);
  void handleAssetCreate(net::ResponseWriter& w, net::Request& r);
  void handleAssetDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
