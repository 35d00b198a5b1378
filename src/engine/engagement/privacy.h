// An app's privacy labels (privacy.cpp): the handler family. The stored
// declaration is the only source; Apple's copy is written through the web
// session and never read back.
#pragma once

#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// The declaration's read and update, and the local published mark.
class PrivacyHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleDataUsages(net::ResponseWriter& w, net::Request& r);
  void handleDataUsagesUpdate(net::ResponseWriter& w, net::Request& r);
  void handlePrivacyPublish(net::ResponseWriter& w, net::Request& r);
  void handlePrivacyUnpublish(net::ResponseWriter& w, net::Request& r);
  void setPrivacyPublished(net::ResponseWriter& w, net::Request& r, bool published);
};

}  // namespace vellumar::engine
