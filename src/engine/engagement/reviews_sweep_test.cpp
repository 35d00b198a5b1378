// The rows of the write sweep (write_sweep_testutil.h) for responses to
// customer reviews, a build's TestFlight notes and its beta review
// submission.
#include <gtest/gtest.h>

#include <map>

#include "engine/engagement/engagement_sweep_testutil.h"
#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// The resource type names used at the fake below. The childrenOf calls take the child type first,
// then the parent type and the parent's id.
constexpr const char* kReviewType = "customerReviews";
constexpr const char* kResponseType = "customerReviewResponses";
constexpr const char* kNotesType = "betaBuildLocalizations";
constexpr const char* kSubmissionType = "betaAppReviewSubmissions";

// The map iterates in key order, so equal maps give equal text: two locales print as
// {en-US=Old,fr-FR=Nouveau}, and an empty map as {}.
std::string describe(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += (s.empty() ? "" : ",") + k + "=" + v;
  return "{" + s + "}";
}

// Appends one line to out per difference and leaves it untouched when both sides agree. It walks
// the stored reviews, so a response to R2, which starts outside the store, has to be checked by
// the row that sends it.
void compareReviews(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  for (const auto& rv : st.CustomerReviews) {
    if (rv.AppID != "100") continue;
    auto responses = childrenOf(asc, kResponseType, kReviewType, rv.ID);
    if (responses.size() > 1) out.push_back(fmt::format("review {} has {} responses at App Store Connect", rv.ID, responses.size()));
    // The id and the text are joined so that a right text kept under a stale id is reported too. A
    // review without a response gives "none" on both sides. State and dates are not compared.
    std::string mine = rv.Response ? rv.Response->ID + "=" + rv.Response->ResponseBody : "none";
    // With several responses only the first is compared here; the surplus has already been
    // reported by the count above.
    std::string theirs = responses.empty() ? "none" : responses[0].id + "=" + textOf(responses[0], "responseBody");
    if (mine != theirs) out.push_back(fmt::format("review {} response: stored {}, at App Store Connect {}", rv.ID, mine, theirs));
  }
}

// Compares notes and beta review submissions of app 100's stored builds. App 200's build is
// skipped, so the row that aims at B9 checks the fake itself.
void compareBuilds(const store::State& st, const FakeASC& asc, std::vector<std::string>& out) {
  for (const auto& b : st.Builds) {
    if (b.AppID != "100") continue;
    // A second note of the same locale would overwrite the first in this map and go unseen, so the
    // locales are also collected in a list, where duplicates survive.
    std::map<std::string, std::string> theirs;
    std::vector<std::string> locales;
    for (const auto& l : childrenOf(asc, kNotesType, "builds", b.ID)) {
      theirs[textOf(l, "locale")] = textOf(l, "whatsNew");
      // Lower-cased for the duplicate check, so en-US and en-us count as one locale. The map keeps
      // the spelling as it is.
      locales.push_back(base::ToLower(textOf(l, "locale")));
    }
    noteDuplicates(locales, "notes locale", "of build " + b.ID + " at App Store Connect", out);
    // Whole maps are compared: a locale missing from the store counts as a difference just as much
    // as a differing text does.
    if (theirs != b.BetaNotes)
      out.push_back(fmt::format("build {} notes: stored {}, at App Store Connect {}", b.ID, describe(b.BetaNotes), describe(theirs)));
    auto subs = childrenOf(asc, kSubmissionType, "builds", b.ID);
    if (subs.size() > 1) out.push_back(fmt::format("build {} submitted {} times", b.ID, subs.size()));
    // Only presence is matched: a non-empty stored state needs at least one submission, an empty
    // one needs none. The value of the state is not examined.
    if (subs.empty() != b.BetaReviewState.empty())
      out.push_back(fmt::format("build {}: beta review state stored '{}', {} submissions at App Store Connect", b.ID,
                                b.BetaReviewState, subs.size()));
  }
}

// Both comparisons append to the same list, reviews first; an empty result means the store and the
// fake agree.
std::vector<std::string> compareReviewsAndBuilds(const store::State& st, const FakeASC& asc) {
  std::vector<std::string> out;
  compareReviews(st, asc, out);
  compareBuilds(st, asc, out);
  return out;
}

model::CustomerReview review(std::string id, std::string appID) {
  model::CustomerReview rv;
  rv.ID = std::move(id);
  rv.AppID = std::move(appID);
  rv.Rating = 5;
  rv.Body = "Great";
  return rv;
}

model::Build build(std::string id, std::string appID) {
  model::Build b;
  b.ID = std::move(id);
  b.AppID = std::move(appID);
  b.Version = "1.0";
  b.BuildNumber = "7";
  b.Platform = "IOS";
  b.ProcessingState = "VALID";
  return b;
}

// Review R1 of app 100 without a response (R2, not yet listed, is at App
// Store Connect only); build B1 with English notes. App 200 with its review
// R9 and build B9.
store::State reviewsState() {
  store::State st = twoAppsState();
  // R1 has to stay first: the setup of the replacing row reaches it as CustomerReviews[0].
  st.CustomerReviews = {review("R1", "100"), review("R9", "200")};
  auto b1 = build("B1", "100");
  b1.BetaNotes = {{"en-US", "Old"}};
  st.Builds = {b1, build("B9", "200")};
  return st;
}

// Mirrors reviewsState at the fake. Ids, locale and note text must match what is stored there, or
// the comparison would report differences that no request caused.
void seedReviews(FakeASC& asc) {
  asc.Alias(kReviewType, "response", kResponseType, true);
  seedOtherApp(asc);
  // The first pair is spelled out because it fixes the element type for the braced pairs after it.
  for (auto [id, app] : {std::pair{"R1", "100"}, {"R2", "100"}, {"R9", "200"}})
    asc.Put(kReviewType, id, json::Object{{"rating", int64_t{5}}, {"body", "Great"}},
            json::Object{{"app", FakeASC::To("apps", app)}});
  for (auto [id, app] : {std::pair{"B1", "100"}, {"B9", "200"}})
    asc.Put("builds", id, json::Object{{"version", "7"}, {"processingState", "VALID"}},
            json::Object{{"app", FakeASC::To("apps", app)}});
  // Same locale and text as B1's stored notes, so the two sides start out equal.
  asc.Put(kNotesType, "BL1", json::Object{{"locale", "en-US"}, {"whatsNew", "Old"}},
          json::Object{{"build", FakeASC::To("builds", "B1")}});
}

// The size is tested first, which guards r[0] and also fails when a new response was added beside
// an old one instead of replacing it.
bool respondedOnce(const FakeASC& asc, const std::string& rid, std::string_view text) {
  auto r = childrenOf(asc, kResponseType, kReviewType, rid);
  return r.size() == 1 && textOf(r[0], "responseBody") == text;
}

// Looks at build B1 only. The count is needed besides the text, since a duplicate of the locale
// could hide behind a first match that reads correctly.
bool notesSay(const FakeASC& asc, std::string_view locale, std::string_view text) {
  auto l = childWith(asc, kNotesType, "builds", "B1", "locale", locale, true);
  return l && textOf(*l, "whatsNew") == text && countWith(asc, kNotesType, "builds", "B1", "locale", locale, true) == 1;
}

// Each row gives a name, the request and a check on the fake afterwards. Some add a setup that
// changes the world before the request; the refused ones end with the expected status 404 and
// check that the other app's item gained nothing.
sweepFamily reviewsFamily() {
  sweepFamily f;
  f.name = "reviews and build notes";
  f.state = reviewsState;
  f.seed = seedReviews;
  f.compare = compareReviewsAndBuilds;
  const std::string base = "/api/account/apps/100";
  f.routes = {
      {"review response", "POST", base + "/reviews/R1/response", R"({"response_body":"Thanks!"})",
       [](const FakeASC& asc) { return respondedOnce(asc, "R1", "Thanks!"); }},
      // Answered on the website before: the new text takes its place.
      {"review response replacing an earlier one", "POST", base + "/reviews/R1/response",
       R"({"response_body":"Thanks again"})", [](const FakeASC& asc) { return respondedOnce(asc, "R1", "Thanks again"); },
       [](sweepWorld& w) {
         // The earlier response goes into the fake and, below, into the store under the same id
         // RR1, so both sides agree before the new text is sent.
         w.asc.Put(kResponseType, "RR1", json::Object{{"responseBody", "Old thanks"}, {"state", "PUBLISHED"}},
                   json::Object{{"review", FakeASC::To(kReviewType, "R1")}});
         // Mutate returns an error value; an empty one means the change went through, hence
         // EXPECT_FALSE.
         EXPECT_FALSE(w.ts->Mutate([](store::State& st) {
           model::CustomerReviewResponse old;
           old.ID = "RR1";
           old.ResponseBody = "Old thanks";
           old.State = "PUBLISHED";
           st.CustomerReviews[0].Response = old;
           return base::Error();
         }));
       }},
      {"review response to a review not listed yet", "POST", base + "/reviews/R2/response", R"({"response_body":"Hi"})",
       [](const FakeASC& asc) { return respondedOnce(asc, "R2", "Hi"); }},
      // Another app's review under this app's path: refused, nothing sent.
      {"review response to another app's review", "POST", base + "/reviews/R9/response", R"({"response_body":"Hi"})",
       [](const FakeASC& asc) { return childrenOf(asc, kResponseType, kReviewType, "R9").empty(); }, nullptr, 0, 404},
      {"build notes of a new locale", "PUT", base + "/builds/B1/beta-notes", R"({"locale":"fr-FR","whats_new":"Nouveau"})",
       [](const FakeASC& asc) { return notesSay(asc, "fr-FR", "Nouveau") && notesSay(asc, "en-US", "Old"); }},
      {"build notes of a stored locale", "PUT", base + "/builds/B1/beta-notes", R"({"locale":"en-US","whats_new":"New"})",
       [](const FakeASC& asc) { return notesSay(asc, "en-US", "New"); }},
      // A locale added on the website stays, and the store learns it.
      {"build notes after a locale added on the website", "PUT", base + "/builds/B1/beta-notes",
       R"({"locale":"en-US","whats_new":"New"})",
       [](const FakeASC& asc) { return notesSay(asc, "en-US", "New") && notesSay(asc, "de-DE", "Web"); },
       [](sweepWorld& w) {
         // Put at the fake only. The store still has just en-US, so the comparison holds only if
         // the request also brings de-DE into the stored notes.
         w.asc.Put(kNotesType, "BL2", json::Object{{"locale", "de-DE"}, {"whatsNew", "Web"}},
                   json::Object{{"build", FakeASC::To("builds", "B1")}});
       }},
      {"build notes of another app's build", "PUT", base + "/builds/B9/beta-notes", R"({"whats_new":"Mine"})",
       [](const FakeASC& asc) { return childrenOf(asc, kNotesType, "builds", "B9").empty(); }, nullptr, 0, 404},
      {"beta review submission", "POST", base + "/builds/B1/beta-submit", "",
       [](const FakeASC& asc) { return childrenOf(asc, kSubmissionType, "builds", "B1").size() == 1; }},
  };
  return f;
}

TEST(WriteSweep, ReviewsAndBuildNotes) { expectAllHeld(runSweep(reviewsFamily())); }

}  // namespace
}  // namespace vellumar::engine
