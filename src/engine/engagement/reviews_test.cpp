/*
 * Checks the review summary as a pure function, then the review routes end to end, in demo mode
 * and in live mode against a fake App Store Connect. The route tests send a request through the
 * harness, read the reply and then look at a snapshot of the store, because a correct reply alone
 * does not show what was kept. The modes differ on purpose: demo filters the stored reviews and
 * summarizes them all, while live passes the filters on and stores the result only when there is
 * no filter. Several checks address stored reviews by index, so they depend on the order set up by
 * the seeding or by SetUp.
 */
#include "engine/engagement/reviews.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/commerce/app_ops_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// Sets only the rating, in the order given; the other fields keep their defaults, as the summary
// cases need nothing else.
std::vector<model::CustomerReview> rated(std::vector<int64_t> ratings) {
  std::vector<model::CustomerReview> out;
  for (auto r : ratings) {
    out.emplace_back();
    out.back().Rating = r;
  }
  return out;
}

// The divisor is the number of reviews, valid rating or not: {5, 5, 0} gives 10 / 3 = 3.33, not 5.
// The eight-review case sums to 33, and 33 / 8 = 4.125 is an exact half that must become 4.13;
// rounding to even would give 4.12. {6, -1} counts two reviews but adds nothing to the sum, and
// the empty list must give 0 rather than divide by zero.
TEST(ReviewSummary, AveragesOverEveryReviewToTwoDecimalsHalvesAwayFromZero) {
  struct Case {
    std::vector<int64_t> ratings;
    double average;
    std::string breakdown;
  } cases[] = {
      {{5, 4, 3}, 4, R"({"1":0,"2":0,"3":1,"4":1,"5":1})"},
      {{5, 5, 0}, 3.33, R"({"1":0,"2":0,"3":0,"4":0,"5":2})"},
      {{4, 5}, 4.5, R"({"1":0,"2":0,"3":0,"4":1,"5":1})"},
      {{1, 1, 2}, 1.33, R"({"1":2,"2":1,"3":0,"4":0,"5":0})"},
      {{1, 2, 2}, 1.67, R"({"1":1,"2":2,"3":0,"4":0,"5":0})"},
      {{5, 5, 5, 5, 4, 4, 3, 2}, 4.13, R"({"1":0,"2":1,"3":1,"4":2,"5":4})"},
      {{6, -1}, 0, R"({"1":0,"2":0,"3":0,"4":0,"5":0})"},
      {{}, 0, R"({"1":0,"2":0,"3":0,"4":0,"5":0})"},
  };
  for (const auto& c : cases) {
    auto s = summarizeReviews(rated(c.ratings));
    EXPECT_EQ(s.Total, static_cast<int64_t>(c.ratings.size()));
    // The tolerance is a few units in the last place, so an unrounded 3.3333 would fail against
    // 3.33.
    EXPECT_DOUBLE_EQ(s.AverageRating, c.average) << c.breakdown;
    auto text = json::Marshal(s);
    ASSERT_TRUE(text.ok());
    // Matching the JSON text also proves that ratings without a review appear with 0 and that the
    // keys run from "1" to "5".
    EXPECT_TRUE(base::Contains(*text, c.breakdown)) << *text;
  }
  // Pins the full output once, field names and order included.
  EXPECT_EQ(*json::Marshal(summarizeReviews(rated({5, 5, 0}))),
            R"({"total":3,"average_rating":3.33,"breakdown":{"1":0,"2":0,"3":0,"4":0,"5":2}})");
}

using ReviewsDemo = DemoAppOps;

// The first request finds no reviews and creates them; the later ones must work on the same three.
// Their average of 4 means the ratings sum to 12.
TEST_F(ReviewsDemo, FirstListSeedsThreeReviewsAndFiltersLeaveTheSummaryWhole) {
  auto rep = h.get("/api/account/apps/100/reviews");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto reviews = rep.data()["reviews"];
  ASSERT_EQ(reviews.asArray()->size(), 3u);
  EXPECT_EQ(item(reviews, 0)["id"].stringOr(""), "rev_demo_1_100");
  EXPECT_EQ(item(reviews, 1)["territory"].stringOr(""), "CHN");
  EXPECT_FALSE(item(reviews, 2)["reviewer_nickname"].stringOr("").empty());
  EXPECT_EQ(rep.data()["summary"]["average_rating"].numberOr(0), 4);
  EXPECT_EQ(ts.snapshot().CustomerReviews.size(), 3u);

  // Spaces around a rating are dropped, but "04" does not match 4, and a rating of 9 gives an
  // empty list, not an error. Territories match in any case and by two-letter code too, so cn
  // finds CHN; ALL filters nothing; two filters must both match.
  struct Case {
    const char* query;
    size_t count;
  } cases[] = {{"rating=4", 1}, {"rating=04", 0}, {"rating=%204%20", 1}, {"rating=9", 0},
               {"territory=cn", 1}, {"territory=jpn", 1}, {"territory=ALL", 3}, {"rating=5&territory=USA", 1},
               {"rating=5&territory=JPN", 0}};
  for (const auto& c : cases) {
    rep = h.get(std::string("/api/account/apps/100/reviews?") + c.query);
    ASSERT_EQ(rep.status, 200) << c.query;
    EXPECT_EQ(rep.data()["reviews"].asArray()->size(), c.count) << c.query;
    // Stays 3 even where the filtered list is empty, since the demo summary is taken over the
    // unfiltered reviews.
    EXPECT_EQ(rep.data()["summary"]["total"].numberOr(0), 3) << c.query;
  }
  EXPECT_EQ(ts.snapshot().CustomerReviews.size(), 3u);
  EXPECT_EQ(h.get("/api/account/apps/nope/reviews").status, 404);
}

TEST_F(ReviewsDemo, TenConcurrentFirstListsSeedOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock or
  // reallocation is involved.
  std::vector<int> statuses(10);
  std::vector<size_t> counts(10);
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] {
      auto rep = h.get("/api/account/apps/100/reviews");
      statuses[i] = rep.status;
      // Kept in a named local so that the pointer from asArray stays valid while the size is read.
      json::Value reviews = rep.data()["reviews"];
      const auto* list = reviews.asArray();
      counts[i] = list ? list->size() : 0;
    });
  }
  // Results may be read only after the joins; until then the threads could still be writing them.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(statuses[i], 200);
    EXPECT_EQ(counts[i], 3u);
  }
  EXPECT_EQ(ts.snapshot().CustomerReviews.size(), 3u);
}

TEST_F(ReviewsDemo, Responses) {
  // Listing first creates the demo reviews; rev_demo_2_100 then sits at index 1, where the
  // snapshot check below expects it.
  ASSERT_EQ(h.get("/api/account/apps/100/reviews").status, 200);
  const std::string path = "/api/account/apps/100/reviews/rev_demo_2_100/response";
  // A response_body of only spaces counts as missing, so body is used instead. Trimming serves
  // this test alone: the text keeps its outer spaces.
  auto rep = h.send("POST", path, R"({"response_body":"  ","body":" Dark mode is coming "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["review_id"].stringOr(""), "rev_demo_2_100");
  auto resp = rep.data()["response"];
  EXPECT_TRUE(base::HasPrefix(resp["id"].stringOr(""), "crr_"));
  EXPECT_EQ(resp["response_body"].stringOr(""), " Dark mode is coming ") << "used untrimmed";
  EXPECT_EQ(resp["state"].stringOr(""), "PUBLISHED");
  EXPECT_EQ(rep.data()["review"]["response"]["id"].stringOr(""), resp["id"].stringOr(""));
  ASSERT_EQ(h.send("POST", path, R"({"response_body":"second"})").status, 200);
  EXPECT_EQ(ts.snapshot().CustomerReviews[1].Response->ResponseBody, "second") << "replaces the earlier one";

  // With both fields blank nothing is left to fall back on, and the request is refused.
  rep = h.send("POST", path, R"({"response_body":" ","body":""})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "response_body is required");
  rep = h.send("POST", "/api/account/apps/100/reviews/rev_unknown/response", R"({"body":"x"})");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.message(), "review not found");
  // A number in place of the text is a bad request; it is not converted to "5".
  EXPECT_EQ(h.send("POST", path, R"({"body":5})").status, 400);
}

// A file that cannot be opened yields an empty string, not an error, so the caller has to check
// for that.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts with one stored review for each of two apps, which lets the tests tell replacing app
// 100's reviews from wiping the whole list. old-review is at index 0 until a list replaces it.
class ReviewsLive : public LiveAppOps {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ts->Mutate([](store::State& st) {
      model::CustomerReview mine, other;
      mine.ID = "old-review";
      mine.AppID = "100";
      other.ID = "other-app-review";
      other.AppID = "200";
      st.CustomerReviews = {mine, other};
      return base::Error();
    }));
    std::string page = fixture("customer_reviews_page.json");
    ASSERT_FALSE(page.empty());
    // The page is captured by value because the handler runs after SetUp has returned. It is
    // served whatever the query says, so filters can be checked only in the recorded request.
    asc.On("GET", "/v1/apps/100/customerReviews", [page](const RecordedRequest&) { return FakeReply::JSON(200, page); });
  }
};

// Four stored reviews are the other app's one plus the three fetched; old-review is gone. The kept
// review moves to index 0 and the fetched ones follow in page order.
TEST_F(ReviewsLive, UnfilteredListReplacesTheAppsReviewsWithResponsesAttached) {
  auto rep = h.get("/api/account/apps/100/reviews");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto reqs = asc.Requests("GET", "/v1/apps/100/customerReviews");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "limit=200&include=response&sort=-createdDate");
  auto st = ts.snapshot();
  ASSERT_EQ(st.CustomerReviews.size(), 4u);
  EXPECT_EQ(st.CustomerReviews[0].ID, "other-app-review");
  const auto& first = st.CustomerReviews[1];
  EXPECT_EQ(first.Rating, 5);
  EXPECT_EQ(first.CreatedDate.Format(), "2026-12-01T16:30:00Z");
  ASSERT_TRUE(first.Response.has_value());
  EXPECT_EQ(first.Response->State, "PUBLISHED");
  EXPECT_EQ(first.Response->LastModifiedDate.Format(), "2026-12-02T18:00:00Z");
  ASSERT_TRUE(st.CustomerReviews[2].Response.has_value()) << "found through the response's own review link";
  EXPECT_EQ(st.CustomerReviews[2].Response->State, "PENDING_PUBLISH");
  EXPECT_FALSE(st.CustomerReviews[3].Response.has_value());
  EXPECT_TRUE(st.CustomerReviews[3].Title.empty());
  // Three reviews with a sum of 11: 11 / 3 = 3.67 after rounding.
  EXPECT_EQ(rep.data()["summary"]["average_rating"].numberOr(0), 3.67);
  EXPECT_EQ(item(rep.data()["reviews"], 0)["response"]["response_body"].stringOr(""),
            "Thank you! More languages are coming.");
}

// The filters are normalized before they are sent: " 5 " becomes 5 and us becomes USA. A filtered
// result is only part of the app's reviews, so storing it as a replacement would drop the others.
TEST_F(ReviewsLive, FilteredListIsAskedOfAppStoreConnectAndNotStored) {
  auto before = ts.snapshot().CustomerReviews;
  auto rep = h.get("/api/account/apps/100/reviews?rating=%205%20&territory=us");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto q = asc.Requests("GET", "/v1/apps/100/customerReviews")[0].query;
  EXPECT_TRUE(base::Contains(q, "filter[rating]=5")) << q;
  EXPECT_TRUE(base::Contains(q, "filter[territory]=USA")) << q;
  EXPECT_EQ(rep.data()["summary"]["total"].numberOr(0), 3) << "the summary covers what was listed";
  EXPECT_EQ(ts.snapshot().CustomerReviews, before);

  // Cleared so that Requests()[0] below is the ALL request and not the filtered one before it.
  asc.ClearRequests();
  ASSERT_EQ(h.get("/api/account/apps/100/reviews?territory=ALL").status, 200);
  EXPECT_FALSE(base::Contains(asc.Requests()[0].query, "filter[territory]"));
  EXPECT_EQ(ts.snapshot().CustomerReviews.size(), 4u) << "ALL is no filter: the list replaces";
}

// Both statuses reach the client as 502, so a 404 from App Store Connect is not passed on as one.
// The equal snapshot shows that old reviews are not removed ahead of a successful fetch.
TEST_F(ReviewsLive, FailuresLeaveTheStoredReviews) {
  auto before = ts.snapshot().CustomerReviews;
  for (int status : {404, 500}) {
    asc.Fail("GET", "/v1/apps/100/customerReviews", status);
    auto rep = h.get("/api/account/apps/100/reviews");
    EXPECT_EQ(rep.status, 502);
    EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 获取用户评分评论失败：")) << rep.message();
  }
  EXPECT_EQ(ts.snapshot().CustomerReviews, before);
}

// Id, state and date come from the answer. The answer carries no text, so the stored "Thanks"
// checked at the end comes from the request.
TEST_F(ReviewsLive, ResponseTakesWhatAppStoreConnectAnswers) {
  asc.On("POST", "/v1/customerReviewResponses", [](const RecordedRequest&) {
    return ascSingle(ascResource("customerReviewResponses", "resp-9",
                                 R"({"state":"PENDING_PUBLISH","lastModifiedDate":"2026-12-03T12:00:00Z"})"),
                     201);
  });
  auto rep = h.send("POST", "/api/account/apps/100/reviews/old-review/response", R"({"response_body":"Thanks"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["response"]["id"].stringOr(""), "resp-9");
  EXPECT_EQ(rep.data()["response"]["state"].stringOr(""), "PENDING_PUBLISH");
  EXPECT_EQ(rep.data()["response"]["last_modified_date"].stringOr(""), "2026-12-03T12:00:00Z");
  auto body = sentBody(asc, "POST", "/v1/customerReviewResponses");
  EXPECT_EQ(body["data"]["attributes"]["responseBody"].stringOr(""), "Thanks");
  EXPECT_EQ(body["data"]["relationships"]["review"]["data"]["id"].stringOr(""), "old-review");
  EXPECT_EQ(ts.snapshot().CustomerReviews[0].Response->ID, "resp-9");

  // Live mode sends the response on even for a review the store does not have, and the reply then
  // has a null review. Demo mode answers 404 for an unknown id.
  rep = h.send("POST", "/api/account/apps/100/reviews/not-stored/response", R"({"response_body":"Hi"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["review"].isNull());

  // Failing after an earlier success shows that the stored response survives: it must still read
  // "Thanks", not "again".
  asc.Fail("POST", "/v1/customerReviewResponses", 409,
           fakes::FakeASC::ErrorBody(409, "ENTITY_ERROR", "a response already exists"));
  rep = h.send("POST", "/api/account/apps/100/reviews/old-review/response", R"({"response_body":"again"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 回复评论失败：")) << rep.message();
  EXPECT_EQ(ts.snapshot().CustomerReviews[0].Response->ResponseBody, "Thanks");
}

}  // namespace
}  // namespace vellumar::engine
