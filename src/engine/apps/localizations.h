// A version's store texts, one record per locale (localizations.cpp): the
// handler family of the list and the upsert of one locale.
#pragma once

#include "engine/core/handler_family.h"

namespace vellumar::engine {

// The list (with the locales and display types the console offers; live,
// refreshed from App Store Connect first) and the upsert of one locale,
// which sends only the texts it names and stores what App Store Connect
// then holds.
class LocalizationHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleLocalizationList(net::ResponseWriter& w, net::Request& r);
  void handleLocalizationUpsert(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
