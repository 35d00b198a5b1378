// The App Review information of a version (review_details.cpp): the
// handler family of the detail (contact, demo account, notes) and its
// attachments. Its rows sit among the listing-extension routes.
#pragma once

#include "engine/core/handler_family.h"

namespace vellumar::engine {

class ReviewDetailHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleVersionReviewDetailGet(net::ResponseWriter& w, net::Request& r);
  void handleVersionReviewDetailUpsert(net::ResponseWriter& w, net::Request& r);
  void handleVersionReviewAttachmentUpload(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
