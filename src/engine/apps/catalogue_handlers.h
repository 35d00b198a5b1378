// The handler family of the fixed catalogues (catalogues.cpp): territories,
// app price tiers and data-usage types, the same answers in both modes.
#pragma once

#include "engine/core/context.h"
#include "net/http.h"

namespace vellumar::engine {

class CatalogueHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleTerritories(net::ResponseWriter& w, net::Request& r);
  void handleAppPricePoints(net::ResponseWriter& w, net::Request& r);
  void handleDataUsageCatalog(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
