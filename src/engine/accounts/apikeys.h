// App Store Connect API keys (apikeys.cpp): import with its live check,
// list, export, deletion and creation for the active account. What sign-in
// shares of it (the import, the live checks, team discovery) is in
// account_services.h.
#pragma once

#include "engine/accounts/account_services.h"
#include "engine/core/context.h"

namespace vellumar::engine {

class APIKeyHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAPIKeyList(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyCreate(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyImport(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyExport(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
