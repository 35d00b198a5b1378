// The translation handler family: a version's localizations translated
// through the configured service (translate.cpp) and the service's settings
// page (translate_settings.cpp). The settings' rules and the service call
// are translate.h.
#pragma once

#include "engine/core/context.h"
#include "json/value.h"

namespace vellumar::engine {

class TranslateHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  // The translate route, beside the metadata archive's.
  void registerRoutes(RouteTable& t);
  // The settings rows, after the listing extensions.
  void registerSettingsRoutes(RouteTable& t);

 private:
  void handleLocalizationTranslate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsTranslateGet(net::ResponseWriter& w, net::Request& r);
  void handleSettingsTranslateUpdate(net::ResponseWriter& w, net::Request& r);
  // The settings page's object from a snapshot and the environment.
  json::Value translateConfigSnapshot();
};

}  // namespace vellumar::engine
