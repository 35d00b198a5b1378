// The end of a review (publication.cpp): the handler family of the manual
// release of an approved version and of the withdrawal from review.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/core/handler_family.h"
#include "model/app.h"

namespace vellumar::engine {

class PublicationHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleVersionPublish(net::ResponseWriter& w, net::Request& r);
  void handleVersionCancelReview(net::ResponseWriter& w, net::Request& r);
  // Stores the version's new state; in demo mode only from a state allowed
  // accepts, else the refusal (a format of the state) is the error.
  base::Result<model::Version> moveVersionState(std::string_view id, bool demo, std::string_view to,
                                                bool (*allowed)(std::string_view), std::string_view refusal);
};

}  // namespace vellumar::engine
