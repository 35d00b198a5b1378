/*
 * Checks the TestFlight, customer review and review detail calls against a fake server, both by
 * the requests they send and by the results they return. Calls that send a single request sit in
 * one table and share one canned answer. The upserts have tests of their own with scripted
 * replies, because they read first and choose between PATCH and POST from what they read. The
 * fixture gives each test a new fake, client and context, so replies and recorded requests carry
 * over only between the steps of one test.
 */
#include "apple/asc.h"
#include "apple/asc_testutil.h"

namespace vellumar::apple {
namespace {

using fakes::FakeReply;

using TestFlight = ASCTest;

// Each row holds a call that runs later, inside ExpectShapes, with the exact request it must
// produce. Bodies are compared as text, so the order of the keys and the escaping of characters
// count too.
TEST_F(TestFlight, RequestShapes) {
  // Has to come before the calls, which would otherwise have no answer. Reads get an empty list,
  // so a listing ends after its one request, and writes get a resource.
  AnswerEverything(fake);
  std::vector<Shape> shapes = {
      {"ListBetaGroups", CALL(c.ListBetaGroups(ctx, "A 1")), "GET",
       "/v1/betaGroups?filter[app]=A+1&limit=200&include=betaTesters,builds&limit[betaTesters]=50&limit[builds]=50",
       ""},
      {"CreateBetaGroup internal", CALL(c.CreateBetaGroup(ctx, "A1", " QA ", true, true, 25, false)), "POST",
       "/v1/betaGroups",
       R"({"data":{"attributes":{"feedbackEnabled":false,"hasAccessToAllBuilds":true,"isInternalGroup":true,"name":" QA "},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"betaGroups"}})"},
      {"CreateBetaGroup external link no limit", CALL(c.CreateBetaGroup(ctx, "A1", "Ext", false, true, 0, true)), "POST",
       "/v1/betaGroups",
       R"({"data":{"attributes":{"feedbackEnabled":true,"isInternalGroup":false,"name":"Ext","publicLinkEnabled":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"betaGroups"}})"},
      {"CreateBetaGroup external limit 25", CALL(c.CreateBetaGroup(ctx, "A1", "Ext", false, true, 25, true)), "POST",
       "/v1/betaGroups",
       R"({"data":{"attributes":{"feedbackEnabled":true,"isInternalGroup":false,"name":"Ext","publicLinkEnabled":true,"publicLinkLimit":25,"publicLinkLimitEnabled":true},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"betaGroups"}})"},
      {"CreateBetaGroup external no link", CALL(c.CreateBetaGroup(ctx, "A1", "Ext", false, false, 25, false)), "POST",
       "/v1/betaGroups",
       R"({"data":{"attributes":{"feedbackEnabled":false,"isInternalGroup":false,"name":"Ext","publicLinkEnabled":false},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"betaGroups"}})"},
      {"DeleteBetaGroup", CALL(c.DeleteBetaGroup(ctx, "G1")), "DELETE", "/v1/betaGroups/G1", ""},
      {"AddBetaTester", CALL(c.AddBetaTester(ctx, "G1", " a@b.c", "   ", " Doe ")), "POST", "/v1/betaTesters",
       R"({"data":{"attributes":{"email":" a@b.c","lastName":"Doe"},"relationships":{"betaGroups":{"data":[{"id":"G1","type":"betaGroups"}]}},"type":"betaTesters"}})"},
      // A DELETE with a JSON body.
      {"RemoveBetaTesterFromGroup", CALL(c.RemoveBetaTesterFromGroup(ctx, "G1", "T1")), "DELETE",
       "/v1/betaGroups/G1/relationships/betaTesters", R"({"data":[{"id":"T1","type":"betaTesters"}]})"},
      {"AddBuildToBetaGroup", CALL(c.AddBuildToBetaGroup(ctx, "G1", "B1")), "POST",
       "/v1/betaGroups/G1/relationships/builds", R"({"data":[{"id":"B1","type":"builds"}]})"},
      {"ListBetaBuildLocalizations", CALL(c.ListBetaBuildLocalizations(ctx, "B1")), "GET",
       "/v1/builds/B1/betaBuildLocalizations?limit=50", ""},
      {"SubmitBetaAppReview", CALL(c.SubmitBetaAppReview(ctx, "B1")), "POST", "/v1/betaAppReviewSubmissions",
       R"({"data":{"relationships":{"build":{"data":{"id":"B1","type":"builds"}}},"type":"betaAppReviewSubmissions"}})"},
      {"ListCustomerReviews rating", CALL(c.ListCustomerReviews(ctx, "A1", " 5 ", "all")), "GET",
       "/v1/apps/A1/customerReviews?limit=200&include=response&sort=-createdDate&filter[rating]=5", ""},
      {"ListCustomerReviews territory", CALL(c.ListCustomerReviews(ctx, "A1", "  ", " jpn ")), "GET",
       "/v1/apps/A1/customerReviews?limit=200&include=response&sort=-createdDate&filter[territory]=JPN", ""},
      {"RespondCustomerReview", CALL(c.RespondCustomerReview(ctx, "R1", " Thanks & <3 ")), "POST",
       "/v1/customerReviewResponses",
       R"({"data":{"attributes":{"responseBody":" Thanks \u0026 \u003c3 "},"relationships":{"review":{"data":{"id":"R1","type":"customerReviews"}}},"type":"customerReviewResponses"}})"},
      {"ListReviewAttachments", CALL(c.ListReviewAttachments(ctx, "RD1")), "GET",
       "/v1/appStoreReviewDetails/RD1/appStoreReviewAttachments?limit=50", ""},
  };
  // A row that sends no request, or more than one, stops the run there, and the rows after it are
  // not tried.
  ExpectShapes(fake, client, ctx, shapes);
}

TEST_F(TestFlight, CustomerReviewsComeWithTheirResponses) {
  // The reply includes the response RR1 twice, with the same type and id, and the listing must
  // keep one of them.
  fake.Script("GET", "/v1/apps/A1/customerReviews",
              {FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("customerReviews", "R1")}, "",
                                                     {fakes::ResourceJSON("customerReviewResponses", "RR1"),
                                                      fakes::ResourceJSON("customerReviewResponses", "RR1")}))});
  // Empty rating and territory must add no filter; the query check at the end of the test relies
  // on that.
  auto got = client.ListCustomerReviews(ctx, "A1", "", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Data.size(), 1u);
  ASSERT_EQ(got->Included.size(), 1u) << "included resources are de-duplicated";
  EXPECT_EQ(fake.Requests("GET", "/v1/apps/A1/customerReviews").at(0).query,
            "limit=200&include=response&sort=-createdDate");
}

// Runs the upsert through each outcome of its first read: a detail, no detail, a 404 and two other
// errors. Each case checks which write follows, if there is one.
TEST_F(TestFlight, ReviewDetailUpsert) {
  const std::string read = "/v1/appStoreVersions/V1/appStoreReviewDetail";
  json::Object attrs{{"contactEmail", "a@b.c"}, {"demoAccountRequired", false}};
  const std::string created = R"({"data":{"type":"appStoreReviewDetails","id":"RD9"}})";
  // An empty wantErr means the call must succeed, and an empty wantBody means the body is not
  // compared, not that it must be empty. The failing cases leave method, path and id empty because
  // those are not looked at.
  struct Case {
    std::string name;
    FakeReply readReply;
    FakeReply writeReply;
    std::string wantMethod, wantPath, wantBody, wantID, wantErr;
  } cases[] = {
      {"existing detail is patched", FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewDetails","id":"RD1","attributes":{"notes":"old"}}})"),
       FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewDetails","id":"RD1","attributes":{"notes":"new"}}})"),
       "PATCH", "/v1/appStoreReviewDetails/RD1",
       R"({"data":{"attributes":{"contactEmail":"a@b.c","demoAccountRequired":false},"id":"RD1","type":"appStoreReviewDetails"}})",
       "RD1", ""},
      {"empty patch reply keeps the read detail",
       FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewDetails","id":"RD1","attributes":{"notes":"old"}}})"),
       FakeReply::Status(204), "PATCH", "/v1/appStoreReviewDetails/RD1", "", "RD1", ""},
      {"no detail yet", FakeReply::JSON(200, R"({"data":null})"), FakeReply::JSON(201, created), "POST",
       "/v1/appStoreReviewDetails",
       R"({"data":{"attributes":{"contactEmail":"a@b.c","demoAccountRequired":false},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreReviewDetails"}})",
       "RD9", ""},
      {"read 404", FakeReply::JSON(404, "{}"), FakeReply::JSON(201, created), "POST", "/v1/appStoreReviewDetails", "",
       "RD9", ""},
      {"read 401 ends it", FakeReply::JSON(401, "no"), FakeReply::JSON(201, created), "", "", "", "",
       "asc GET /v1/appStoreVersions/V1/appStoreReviewDetail: HTTP 401: no"},
      {"read 500 ends it", FakeReply::JSON(500, "boom"), FakeReply::JSON(201, created), "", "", "", "",
       "asc GET /v1/appStoreVersions/V1/appStoreReviewDetail: HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases. Without this the requests of earlier cases would still be
    // in the log, and the count of two and the index of the write below would be wrong.
    fake.ClearRequests();
    fake.Script("GET", read, {c.readReply});
    // Both writes are scripted with the same reply, though a case uses one at most. A wrong choice
    // then shows up as a wrong method or path and not as an unanswered request.
    fake.Script("PATCH", "/v1/appStoreReviewDetails/*", {c.writeReply});
    fake.Script("POST", "/v1/appStoreReviewDetails", {c.writeReply});
    auto got = client.UpsertReviewDetailFull(ctx, "V1", attrs);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      // (a 401 to the cached token is asked once more with a new one)
      EXPECT_EQ(fake.Count("PATCH", "/*") + fake.Count("POST", "/*"), 0u) << "nothing is written";
      // The number of reads is not checked for a failing case, because the 401 is read twice; what
      // matters is that no write followed.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ID, c.wantID);
    auto all = fake.Requests();
    // One read and then one write. This has to be an ASSERT because the second request is indexed
    // right below.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].method, c.wantMethod);
    EXPECT_EQ(all[1].path, c.wantPath);
    if (!c.wantBody.empty()) EXPECT_EQ(all[1].body, c.wantBody);
  }
  // The read detail comes back whole when the patch answers without a body.
  fake.Script("GET", read, {FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewDetails","id":"RD1","attributes":{"notes":"old"}}})")});
  fake.Script("PATCH", "/v1/appStoreReviewDetails/*", {FakeReply::Status(204)});
  auto kept = client.UpsertReviewDetailFull(ctx, "V1", attrs);
  ASSERT_TRUE(kept.ok());
  // The patch sets no notes, so "old" can only come from the detail that was read first. The loop
  // above compares ids only and would not notice lost attributes.
  EXPECT_EQ(kept->AttrString("notes"), "old");
}

TEST_F(TestFlight, BetaNotesUpsert) {
  const std::string list = "/v1/builds/B1/betaBuildLocalizations";
  // The build has an en-US localization and no other, so the first upsert below finds its locale
  // and the second does not.
  fake.Script("GET", list,
              {FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("betaBuildLocalizations", "BL1", R"({"locale":"en-US"})")}))});
  fake.Script("PATCH", "/v1/betaBuildLocalizations/BL1", {FakeReply::Status(204)});
  fake.Script("POST", "/v1/betaBuildLocalizations", {FakeReply::JSON(201, R"({"data":{"type":"betaBuildLocalizations","id":"BL2"}})")});
  // The locale differs from the listed one in letter case only and must still match, or the call
  // would create a second English text. The empty text must reach the service and not be taken for
  // nothing to do.
  auto up = client.UpsertBetaBuildLocalization(ctx, "B1", "en-us", "");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->ID, "BL1");
  EXPECT_EQ(up->AttrString("locale"), "en-US") << "an empty reply gives the listed localization";
  // The patch carries whatsNew alone, present although empty. The locale is not among the
  // attributes.
  EXPECT_EQ(fake.Requests("PATCH", "/v1/betaBuildLocalizations/BL1").at(0).body,
            R"({"data":{"attributes":{"whatsNew":""},"id":"BL1","type":"betaBuildLocalizations"}})");
  // "ja" is not in the list, so this call creates a localization, and its id is the one from the
  // POST reply.
  auto made = client.UpsertBetaBuildLocalization(ctx, "B1", "ja", "バグ修正");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->ID, "BL2");
  // A creation carries the locale and the build as well. The Japanese text stays plain UTF-8 in
  // the body, unlike "&" and "<", which are sent as escapes.
  EXPECT_EQ(fake.Requests("POST", "/v1/betaBuildLocalizations").at(0).body,
            R"({"data":{"attributes":{"locale":"ja","whatsNew":"バグ修正"},"relationships":{"build":{"data":{"id":"B1","type":"builds"}}},"type":"betaBuildLocalizations"}})");
}

}  // namespace
}  // namespace vellumar::apple
