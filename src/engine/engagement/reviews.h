// Customer reviews: the rating summary of a list and the demo reviews.
// The handlers are methods of Server (server.h, block
// "engagement/reviews.cpp").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.h"
#include "model/testflight.h"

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

}  // namespace vellumar::engine
