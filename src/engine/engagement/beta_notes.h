// TestFlight test notes of a build and its submission to beta app review
// (beta_notes.cpp): the handler family.
#pragma once

#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// A build's "what to test" notes (read, upsert) and its beta review
// submission. The rows sit among the listing extensions, after the App
// Review details.
class BetaNoteHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleBetaBuildNotesGet(net::ResponseWriter& w, net::Request& r);
  void handleBetaBuildNotesUpsert(net::ResponseWriter& w, net::Request& r);
  void handleBetaBuildSubmit(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
