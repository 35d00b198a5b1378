// Customer ratings and reviews of an app with a rating summary, and the
// developer's response to one review. Live lists come from App Store
// Connect on every request (an unfiltered one replaces the stored reviews);
// demo mode answers the stored reviews, seeding three once per app.
#include "engine/engagement/reviews.h"

#include <algorithm>
#include <cmath>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/apps/catalogues.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/remote_time.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "engine/engagement/remote_rows_internal.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

using model::CustomerReview;
using model::CustomerReviewResponse;

VELLUMAR_JSON_DEFINE(reviewSummary);

namespace {

// Two accepted spellings of the same text. The handler prefers response_body and falls back to
// body when the first is blank.
struct reviewResponseBody {
  std::string ResponseBody, Body;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("response_body", &reviewResponseBody::ResponseBody),
                      Field("body", &reviewResponseBody::Body)};
  }
};
VELLUMAR_JSON_DECLARE(reviewResponseBody);
VELLUMAR_JSON_DEFINE(reviewResponseBody);

// Returns copies in stored order, so the result stays usable after the store callback that called
// it has ended.
std::vector<CustomerReview> appReviews(const store::State& st, std::string_view appID) {
  std::vector<CustomerReview> out;
  for (const auto& rv : st.CustomerReviews)
    if (rv.AppID == appID) out.push_back(rv);
  return out;
}

// The demo reviews of an app, or the stored ones when another request
// seeded them first; the seed is written at most once per app.
std::vector<CustomerReview> seededDemoReviews(store::Store* s, const std::string& appID) {
  std::vector<CustomerReview> seed = demoReviewsSeed(appID);
  if (!s) return seed;
  std::vector<CustomerReview> already;
  // Best effort: a failed save still answers the seed.
  (void)s->Mutate([&](store::State& st) -> base::Error {
    // Looking and inserting happen in the same Mutate. If the look came earlier, two first
    // requests could both find nothing and seed the app twice.
    already = appReviews(st, appID);
    if (!already.empty()) return store::ErrNoStateChange;
    st.CustomerReviews.insert(st.CustomerReviews.end(), seed.begin(), seed.end());
    return {};
  });
  return already.empty() ? seed : already;
}

// An empty filter lets everything through, and so does the territory "ALL". The rating is compared
// as text, so "5" matches a rating of 5 while "05" matches nothing.
std::vector<CustomerReview> filterReviews(const std::vector<CustomerReview>& in, std::string_view rating,
                                          std::string_view territory) {
  std::vector<CustomerReview> out;
  for (const auto& rv : in) {
    if (!rating.empty() && std::to_string(rv.Rating) != rating) continue;
    if (!territory.empty() && territory != "ALL" && !base::EqualFold(rv.Territory, territory)) continue;
    out.push_back(rv);
  }
  return out;
}

std::vector<CustomerReview> reviewsFromRemote(const apple::ASCListResult& listed, const std::string& appID) {
  // Built before the reviews are walked, so that each review can pick up its response by a
  // look-up. A response is filed under its own id and, when it names its review, under that id as
  // well.
  std::map<std::string, CustomerReviewResponse> responses;
  for (const auto& inc : listed.Included) {
    if (inc.Type != "customerReviewResponses") continue;
    CustomerReviewResponse resp;
    auto a = inc.Attrs<apple::CustomerReviewResponseAttrs>();
    resp.ID = inc.ID;
    resp.ResponseBody = a.ResponseBody;
    resp.State = a.State;
    resp.LastModifiedDate = parseRemoteTime(a.LastModifiedDate);
    responses[inc.ID] = resp;
    if (std::string rid = inc.RelID("review"); !rid.empty()) responses[rid] = resp;
  }
  std::vector<CustomerReview> out;
  out.reserve(listed.Data.size());
  for (const auto& res : listed.Data) {
    CustomerReview rv;
    rv.ID = res.ID;
    // The caller's app id is stored, not the remote one, because stored reviews are later found by
    // this id.
    rv.AppID = appID;
    auto a = res.Attrs<apple::CustomerReviewAttrs>();
    rv.Rating = a.Rating;
    rv.Title = a.Title;
    rv.Body = a.Body;
    rv.ReviewerNickname = a.ReviewerNickname;
    rv.Territory = normalizeTerritoryCode(a.Territory);
    rv.CreatedDate = parseRemoteTime(a.CreatedDate);
    std::string respID = res.RelID("response");
    // The link may be given from either side. A review that names response X is looked up under X.
    // One that names none is looked up under its own id, which hits if the response named the
    // review. With no hit, Response stays unset.
    if (auto it = responses.find(respID.empty() ? res.ID : respID); it != responses.end()) rv.Response = it->second;
    out.push_back(std::move(rv));
  }
  return out;
}

json::Value listReply(const std::vector<CustomerReview>& reviews, const reviewSummary& summary) {
  json::Object o{{"reviews", valueOf(reviews)}, {"summary", valueOf(summary)}};
  // An empty list is [] (valueOf of an empty vector already is), never null.
  return json::Value(std::move(o));
}

}  // namespace

// The ids depend only on the number and the app, for example rev_demo_1_6400000123, so repeated
// calls name the same reviews. The creation times are counted back from one reading of the clock.
std::vector<CustomerReview> demoReviewsSeed(const std::string& appID) {
  base::Time now = base::Time::Now().UTC();
  auto make = [&](int n, int64_t rating, const char* title, const char* body, const char* territory,
                  const char* nickname, int hoursAgo) {
    CustomerReview rv;
    rv.ID = fmt::format("rev_demo_{}_{}", n, appID);
    rv.AppID = appID;
    rv.Rating = rating;
    rv.Title = title;
    rv.Body = body;
    rv.Territory = territory;
    rv.ReviewerNickname = nickname;
    rv.CreatedDate = now.Add(-std::chrono::hours(hoursAgo));
    return rv;
  };
  return {make(1, 5, "Smooth workflow", "Uploads and TestFlight distribution work effortlessly.", "USA",
               "shipit_sam", 48),
          make(2, 4, "Great utility", "Very helpful for release management, would love dark mode charts.", "CHN",
               "release_lin", 24),
          make(3, 3, "Needs localization sync", "Looking forward to IAP localization export.", "JPN", "kenji_dev", 6)};
}

// Works on the list it is handed, so the caller decides whether the summary covers all reviews or
// a filtered set. Ratings 5, 4 and 4 give 13 / 3, rounded to 4.33. An empty list skips the
// division.
reviewSummary summarizeReviews(const std::vector<CustomerReview>& reviews) {
  reviewSummary s;
  s.Total = static_cast<int64_t>(reviews.size());
  // All five keys are set first, so a star value nobody gave shows as 0 instead of being absent.
  for (int k = 1; k <= 5; ++k) s.Breakdown[std::to_string(k)] = 0;
  int64_t sum = 0;
  for (const auto& rv : reviews) {
    // Such a review still counts in Total. Ratings 5, 4 and 0 give a sum of 9 over 3 reviews, an
    // average of 3.
    if (rv.Rating < 1 || rv.Rating > 5) continue;
    ++s.Breakdown[std::to_string(rv.Rating)];
    sum += rv.Rating;
  }
  // Over every review, rated 1 to 5 or not; two decimals, halves away from
  // zero (4.125 is 4.13).
  if (s.Total > 0) s.AverageRating = std::round(static_cast<double>(sum) / static_cast<double>(s.Total) * 100) / 100;
  return s;
}

// The names in braces are the ones the handlers read with PathValue, so both have to change
// together.
void ReviewHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/reviews", this, &ReviewHandlers::handleCustomerReviewsList);
  t.route("POST /api/account/apps/{id}/reviews/{rid}/response", this, &ReviewHandlers::handleCustomerReviewResponse);
}

void ReviewHandlers::handleCustomerReviewsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  std::string rating(base::TrimSpace(r.QueryValue("rating")));
  std::string territory = normalizeTerritoryCode(r.QueryValue("territory"));
  // Checked ahead of the demo branch, so an unknown app gets 404 in either mode and is not given
  // demo reviews.
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  if (eng_.IsDemo()) {
    std::vector<CustomerReview> all;
    if (eng_.Store) (void)eng_.Store->View([&](const store::State& st) { return all = appReviews(st, appID), base::Error(); });
    // Seeds only when the app has no stored reviews, so responses saved on the demo reviews are
    // kept on later reads.
    if (all.empty()) all = seededDemoReviews(eng_.Store, appID);
    // The list is filtered but the summary covers all the app's reviews. With the three seeded
    // ones and rating=5, the reply holds one review beside a total of 3 and an average of 4.
    return writeData(w, 200, listReply(filterReviews(all, rating, territory), summarizeReviews(all)));
  }
  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  // The record itself is needed here to resolve the remote id. The app may have been removed since
  // the first check, hence the second 404.
  auto app = appRecordInState(eng_.Store, appID);
  if (!app) return writeErr(w, 404, "app not found");
  auto remoteID = eng_.resolveRemoteAppID(r.Ctx, *api.client, *app);
  if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
  // The filters are passed along with the listing call, so in live mode the summary further down
  // covers only what this listing returned.
  auto listed = api.client->ListCustomerReviews(r.Ctx, *remoteID, rating, territory);
  if (!listed.ok()) return writeAppleErrWithLogs(w, "App Store Connect 获取用户评分评论失败：", listed.error(), {});
  std::vector<CustomerReview> reviews = reviewsFromRemote(*listed, appID);
  // "ALL" counts as no filter. Only an unfiltered listing may replace the stored reviews: saving
  // the result of rating=5 would drop the app's other ones.
  bool filtered = !rating.empty() || (!territory.empty() && territory != "ALL");
  if (!filtered && eng_.Store) {
    // Best effort: the reply is the listing whatever the save does.
    (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
      std::erase_if(st.CustomerReviews, [&](const CustomerReview& rv) { return rv.AppID == appID; });
      // The reviews are copied, not moved, because the reply below still needs them.
      st.CustomerReviews.insert(st.CustomerReviews.end(), reviews.begin(), reviews.end());
      return {};
    });
  }
  writeData(w, 200, listReply(reviews, summarizeReviews(reviews)));
}

void ReviewHandlers::handleCustomerReviewResponse(net::ResponseWriter& w, net::Request& r) {
  reviewResponseBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Blank means whitespace too, so a response_body of spaces falls back to body. The chosen text
  // is sent and stored untrimmed.
  std::string text = !base::IsBlank(body.ResponseBody) ? body.ResponseBody : body.Body;
  if (base::IsBlank(text)) return writeErr(w, 400, "response_body is required");
  if (auto bad = longTextTooLong("response_body", text); !bad.empty()) return writeErr(w, 400, bad);
  std::string appID = r.PathValue("id"), rid = r.PathValue("rid");
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  // A review stored under another app: nothing is sent. One not listed yet
  // is App Store Connect's to judge.
  if (findInState<CustomerReview>(eng_.Store, &store::State::CustomerReviews,
                                  [&](const CustomerReview& rv) { return rv.ID == rid && rv.AppID != appID; }))
    return writeErr(w, 404, "review not found");
  // A provisional id. It stays in demo mode, or when App Store Connect returns a blank one.
  auto local = base::NewLocalID(model::kPrefixReviewResponse);
  if (!local.ok()) return writeErr(w, 500, local.error().message());
  CustomerReviewResponse resp;
  resp.ID = *local;
  resp.ResponseBody = text;
  // State and time start as local values, and in live mode each is replaced only if App Store
  // Connect returned a usable one.
  resp.State = "PUBLISHED";
  resp.LastModifiedDate = base::Time::Now().UTC();
  bool demo = eng_.IsDemo();
  // Made in demo mode as well, because the save at the end goes through the kit in both modes.
  remoteWrite kit(eng_, w, r, "App Store Connect 回复评论失败：");
  if (!demo) {
    if (!kit.connect()) return;
    // A review holds one response. One of this text is adopted (a lost
    // reply, a retry); another text is replaced by the new response.
    std::string responsePath = "/v1/customerReviews/" + base::PathEscape(rid) + "/response";
    // The key holds the review id, so racing responses to one review are serialised while other
    // reviews are not held up.
    auto sent = kit.createOnce(
        "review_response:" + rid,
        [&]() -> base::Result<std::optional<apple::ASCResource>> {
          auto there = TRY(rows::readResource(kit, responsePath));
          // The whole text has to match exactly. Anything else is reported as "not there", which
          // makes createOnce send the new response.
          if (!there || there->ID.empty() || there->Attrs<apple::CustomerReviewResponseAttrs>().ResponseBody != text)
            return std::optional<apple::ASCResource>();
          return there;
        },
        apple::writes::RespondCustomerReview(rid, text));
    if (!sent.ok()) return kit.fail(sent.error());
    if (!base::IsBlank(sent->ID)) resp.ID = sent->ID;
    auto a = sent->Attrs<apple::CustomerReviewResponseAttrs>();
    if (!base::IsBlank(a.State)) resp.State = a.State;
    if (base::Time t = parseRemoteTime(a.LastModifiedDate); !t.IsZero()) resp.LastModifiedDate = t;
    kit.did("responded to review " + rid);
  }
  // Stays empty if the store holds no such review, and the reply then carries a null review.
  std::optional<CustomerReview> after;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            for (auto& rv : st.CustomerReviews) {
              if (rv.AppID != appID || rv.ID != rid) continue;
              rv.Response = resp;
              // The row belongs to the store's state, while the reply is built after this callback
              // has ended, so it takes its own copy.
              after = store::Clone(rv);
              return {};
            }
            // In demo mode the store is the only source, so a missing review is a 404. Live, the
            // response has already been accepted remotely, and a review not stored yet just means
            // there is nothing to save.
            return demo ? errNotFound : store::ErrNoStateChange;
          },
          "review not found"))
    return;
  json::Object out{{"review_id", rid}, {"response", valueOf(resp)},
                   {"review", after ? valueOf(*after) : json::Value()}};
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
