// The user's settings (settings.cpp): network summary, outgoing proxy and
// its reachability test, agreements, advanced settings and the mode switch.
// What the device-delivery routes share of it is in settings.h.
#pragma once

#include "engine/core/context.h"
#include "json/value.h"

namespace vellumar::engine {

class SettingsHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  json::Object networkInfo() const;
  void handleSettingsNetwork(net::ResponseWriter& w, net::Request& r);
  void handleSettingsProxy(net::ResponseWriter& w, net::Request& r);
  void handleSettingsProxyTest(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAgreements(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAgreementsUpdate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAdvanced(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAdvancedUpdate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsMode(net::ResponseWriter& w, net::Request& r);
  void handleSettingsModeUpdate(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
