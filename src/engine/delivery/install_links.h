// Install addresses of a stored .ipa (install_links.cpp): the handler
// family of the install link and the install options. The addresses and
// options other handlers put in their replies are in delivery_services.h.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

// The OTA install link and the install options of one stored .ipa.
class InstallLinkHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleFileInstall(net::ResponseWriter& w, net::Request& r);
  void handleFileInstallOptions(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
