// Custom product pages of an app (custom_pages.cpp,
// custom_pages_versions.cpp): the handler family. The pieces both files
// share are in custom_pages_internal.h; the page version other families
// need is in engagement_services.h.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// The pages (list with the remote refresh, create, change, delete), pages
// made from a version and a page's localizations. The latter rows sit
// among the listing extensions: registerVersionRoutes adds them at their
// place in the table.
class CustomPageHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);
  void registerVersionRoutes(RouteTable& t);

 private:
  void handleCustomPages(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageCreate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageUpdate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageDelete(net::ResponseWriter& w, net::Request& r);
  // The "custom_pages:" refresh: App Store Connect's list replaces the app's
  // stored pages (one Mutate).
  base::Error syncCustomPagesRemote(const base::Context& ctx, const std::string& appID);

  void handleCustomPageFromVersion(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationsList(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationCreate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationUpdate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
