// In-app purchases and subscription groups of an app: the handler family.
// Its rows sit at two places of the route table: the purchase list and its
// changes (iaps.cpp), and among the listing extensions the purchase extras
// (iap_localizations.cpp, iap_prices.cpp, iap_screenshot.cpp) and the
// subscription groups (subscription_groups.cpp). What other families use
// of purchases is in commerce_services.h.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

class IAPHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  // The list, creation, update and deletion.
  void registerRoutes(RouteTable& t);
  // Localizations, price points and price, the App Review screenshot, and
  // subscription groups.
  void registerExtensionRoutes(RouteTable& t);

 private:
  // iaps.cpp
  void handleIAPList(net::ResponseWriter& w, net::Request& r);
  void handleIAPCreate(net::ResponseWriter& w, net::Request& r);
  void handleIAPUpdate(net::ResponseWriter& w, net::Request& r);
  void handleIAPDelete(net::ResponseWriter& w, net::Request& r);
  // iap_localizations.cpp: purchase names and descriptions
  void handleIAPLocalizationsGet(net::ResponseWriter& w, net::Request& r);
  void handleIAPLocalizationsUpsert(net::ResponseWriter& w, net::Request& r);
  // iap_prices.cpp: purchase price points and price
  void handleIAPPricePoints(net::ResponseWriter& w, net::Request& r);
  void handleIAPPriceUpdate(net::ResponseWriter& w, net::Request& r);
  // iap_screenshot.cpp: the App Review screenshot of a purchase
  void handleIAPReviewScreenshotUpload(net::ResponseWriter& w, net::Request& r);
  // subscription_groups.cpp
  void handleSubscriptionGroupsList(net::ResponseWriter& w, net::Request& r);
  void handleSubscriptionGroupCreate(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
