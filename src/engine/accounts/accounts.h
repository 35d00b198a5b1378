// Who is signed in (accounts.cpp): the identity of the active account, the
// saved accounts with switching and deletion, and sign-out.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

class AccountHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleIdentity(net::ResponseWriter& w, net::Request& r);
  void handleAccount(net::ResponseWriter& w, net::Request& r);
  void handleAccounts(net::ResponseWriter& w, net::Request& r);
  void handleAccountActivate(net::ResponseWriter& w, net::Request& r);
  void handleAccountDelete(net::ResponseWriter& w, net::Request& r);
  void handleLogout(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
