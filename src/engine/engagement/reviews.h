// Customer reviews (reviews.cpp): the handler family and its pure parts,
// the rating summary of a list and the demo reviews.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/handler_family.h"
#include "json/record.h"
#include "model/testflight.h"
#include "net/http.h"

namespace vellumar::engine {

// "summary" of the review list: every review counts in total and in the
// average's divisor, only ratings 1 to 5 in the breakdown and the sum.
struct reviewSummary {
  int64_t Total = 0;
  double AverageRating = 0;
  std::map<std::string, int64_t> Breakdown;  // "1" to "5", always all five
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("total", &reviewSummary::Total), Field("average_rating", &reviewSummary::AverageRating),
                      Field("breakdown", &reviewSummary::Breakdown)};
  }
};
VELLUMAR_JSON_DECLARE(reviewSummary);

reviewSummary summarizeReviews(const std::vector<model::CustomerReview>& reviews);

// The three fixed demo reviews of an app, dated from now (UTC).
std::vector<model::CustomerReview> demoReviewsSeed(const std::string& appID);

// An app's reviews with their summary (fetched from App Store Connect on
// every live request) and the developer's response to one review. The rows
// sit among the listing extensions, before the App Review details.
class ReviewHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleCustomerReviewsList(net::ResponseWriter& w, net::Request& r);
  void handleCustomerReviewResponse(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
