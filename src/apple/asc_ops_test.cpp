/*
 * Runs the App Store Connect client against a fake HTTP server and checks both what it sends and
 * what it makes of the replies. One large table pins the method, path and body of the requests,
 * and the tests after it cover behavior that a single request cannot show: ids taken from replies,
 * certificate decoding, fallbacks, paging and calls that send nothing. The fixture supplies the
 * shared fake, client and ctx; replies have to be registered on the fake before the client is
 * called. The icon and platform tables need no server, and the last test builds its own fake and
 * client.
 */
#include <gtest/gtest.h>

#include <functional>

#include "apple/asc.h"
#include "apple/asc_testutil.h"
#include "base/encoding.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::apple {
namespace {

using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;

using ASCOps = ASCTest;

// A complete single-resource reply with one attribute, used to check that a created version comes
// back with both its id and its attributes.
const char* kVer = R"({"data":{"attributes":{"versionString":"1"},"id":"V1","type":"appStoreVersions"}})";

// Pins the exact wire form of the calls. Each row gives a name, the call, the expected method, the
// path with its query and the body, which is "" for the GET and DELETE rows. Attributes and
// relationships appear in alphabetical key order in the expected bodies, whatever order the code
// adds them in.
TEST_F(ASCOps, RequestShapes) {
  // Replies: GETs answer a list (or a single resource for the paths that
  // read one), writes answer one resource.
  for (const char* m : {"POST", "PATCH", "DELETE"})
    fake.On(m, "*", [](const RecordedRequest&) {
      // One reply serves all the writes. certificateContent is there for CreateCertificate, which
      // reports an error without it; "AAEC" is valid base64, so that row passes.
      return FakeReply::JSON(200, R"({"data":{"type":"t","id":"R1","attributes":{"certificateContent":"AAEC"}}})");
    });
  // A path that reads one resource needs an object under "data" and a listing needs an array, so
  // this handler chooses the reply by the path's form.
  fake.On("GET", "*", [](const RecordedRequest& r) {
    // rfind(prefix, 0) == 0 is a starts-with test. The trailing slash in "/v1/profiles/" keeps the
    // plain listing "/v1/profiles" out. Counting slashes tells an app from its sub-listings:
    // "/v1/apps/A1" has 3 and is single, "/v1/apps/A1/appInfos" has 4 and is a list.
    bool single = r.path.rfind("/v1/profiles/", 0) == 0 || r.path.find("/appStoreReviewDetail") != std::string::npos ||
                  (r.path.rfind("/v1/apps/", 0) == 0 && std::count(r.path.begin(), r.path.end(), '/') == 3);
    return FakeReply::JSON(200, single ? R"({"data":{"type":"t","id":"R1"}})" : R"({"data":[]})");
  });
  json::Object attrs{{"description", "D<&>"}, {"keywords", "k"}};
  // Rows with a qualifier in their name cover the branches: a limit of 0 or 500 sent as 200, tvOS
  // registered as IOS, a blank phased release state sent as INACTIVE, devices left out when there
  // are none, and a blank secondary category sent as null. A new operation needs a row here, and a
  // new branch needs one of its own.
  std::vector<Shape> shapes = {
      // apps, builds, review submissions
      {"ListApps", CALL(c.ListApps(ctx)), "GET", "/v1/apps?limit=200&fields[apps]=name,bundleId,sku,primaryLocale", ""},
      {"ListBuildsWithIncluded all", CALL(c.ListBuildsWithIncluded(ctx, "")), "GET",
       "/v1/builds?limit=200&sort=-uploadedDate&include=preReleaseVersion,appStoreVersion", ""},
      {"ListBuilds one app", CALL(c.ListBuilds(ctx, "A 1&2")), "GET",
       "/v1/builds?limit=200&sort=-uploadedDate&include=preReleaseVersion,appStoreVersion&filter[app]=A+1%262", ""},
      {"ListRecentBuildsWithApp 20", CALL(c.ListRecentBuildsWithApp(ctx, 20)), "GET",
       "/v1/builds?limit=20&sort=-uploadedDate&include=app&fields[builds]=iconAssetToken,app&fields[apps]=bundleId", ""},
      {"ListRecentBuildsWithApp 0", CALL(c.ListRecentBuildsWithApp(ctx, 0)), "GET",
       "/v1/builds?limit=200&sort=-uploadedDate&include=app&fields[builds]=iconAssetToken,app&fields[apps]=bundleId", ""},
      {"ListRecentBuildsWithApp 500", CALL(c.ListRecentBuildsWithApp(ctx, 500)), "GET",
       "/v1/builds?limit=200&sort=-uploadedDate&include=app&fields[builds]=iconAssetToken,app&fields[apps]=bundleId", ""},
      {"CreateReviewSubmission", CALL(c.CreateReviewSubmission(ctx, "A1", "ios")), "POST", "/v1/reviewSubmissions",
       R"({"data":{"attributes":{"platform":"IOS"},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"reviewSubmissions"}})"},
      {"ListReviewSubmissionItems", CALL(c.ListReviewSubmissionItems(ctx, "S1")), "GET",
       "/v1/reviewSubmissions/S1/items?limit=50", ""},
      {"AddReviewSubmissionItem", CALL(c.AddReviewSubmissionItem(ctx, "S1", "V1")), "POST", "/v1/reviewSubmissionItems",
       R"({"data":{"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}},"reviewSubmission":{"data":{"id":"S1","type":"reviewSubmissions"}}},"type":"reviewSubmissionItems"}})"},
      {"SubmitReview", CALL(c.SubmitReview(ctx, "S1")), "PATCH", "/v1/reviewSubmissions/S1",
       R"({"data":{"attributes":{"submitted":true},"id":"S1","type":"reviewSubmissions"}})"},
      // signing resources
      {"CreateCertificate", [](const ASC& c, const base::Context& ctx) { return c.CreateCertificate(ctx, "CSR", "DISTRIBUTION").Err; },
       "POST", "/v1/certificates",
       R"({"data":{"attributes":{"certificateType":"DISTRIBUTION","csrContent":"CSR"},"type":"certificates"}})"},
      {"ListCertificates", CALL(c.ListCertificates(ctx)), "GET", "/v1/certificates?limit=200", ""},
      {"RevokeCertificate", CALL(c.RevokeCertificate(ctx, "C/1")), "DELETE", "/v1/certificates/C%2F1", ""},
      {"ListDevices", CALL(c.ListDevices(ctx)), "GET", "/v1/devices?limit=200", ""},
      {"RegisterDevice mac", CALL(c.RegisterDevice(ctx, " My Mac ", "UDID", "macos")), "POST", "/v1/devices",
       R"({"data":{"attributes":{"name":" My Mac ","platform":"MAC_OS","udid":"UDID"},"type":"devices"}})"},
      {"RegisterDevice tvos", CALL(c.RegisterDevice(ctx, "TV", "U2", "tvOS")), "POST", "/v1/devices",
       R"({"data":{"attributes":{"name":"TV","platform":"IOS","udid":"U2"},"type":"devices"}})"},
      {"UpdateDevice status only", CALL(c.UpdateDevice(ctx, "D1", "", "DISABLED")), "PATCH", "/v1/devices/D1",
       R"({"data":{"attributes":{"status":"DISABLED"},"id":"D1","type":"devices"}})"},
      {"UpdateDevice both", CALL(c.UpdateDevice(ctx, "D1", "N", "ENABLED")), "PATCH", "/v1/devices/D1",
       R"({"data":{"attributes":{"name":"N","status":"ENABLED"},"id":"D1","type":"devices"}})"},
      {"ListBundleIDs", CALL(c.ListBundleIDs(ctx)), "GET", "/v1/bundleIds?limit=200", ""},
      {"ListBundleIDsWithIncluded", CALL(c.ListBundleIDsWithIncluded(ctx)), "GET",
       "/v1/bundleIds?limit=200&include=bundleIdCapabilities&limit[bundleIdCapabilities]=50", ""},
      {"CreateBundleID universal", CALL(c.CreateBundleID(ctx, "N", "com.x", "universal")), "POST", "/v1/bundleIds",
       R"({"data":{"attributes":{"identifier":"com.x","name":"N","platform":"UNIVERSAL"},"type":"bundleIds"}})"},
      {"CreateBundleID other", CALL(c.CreateBundleID(ctx, "N", "com.x", "visionOS")), "POST", "/v1/bundleIds",
       R"({"data":{"attributes":{"identifier":"com.x","name":"N","platform":"IOS"},"type":"bundleIds"}})"},
      {"UpdateBundleID", CALL(c.UpdateBundleID(ctx, "B1", "New")), "PATCH", "/v1/bundleIds/B1",
       R"({"data":{"attributes":{"name":"New"},"id":"B1","type":"bundleIds"}})"},
      {"DeleteBundleID", CALL(c.DeleteBundleID(ctx, "B1")), "DELETE", "/v1/bundleIds/B1", ""},
      {"ListBundleIDCapabilities", CALL(c.ListBundleIDCapabilities(ctx, "B1")), "GET",
       "/v1/bundleIds/B1/bundleIdCapabilities?limit=200", ""},
      {"EnableBundleIDCapability", CALL(c.EnableBundleIDCapability(ctx, "B1", " push_notifications ")), "POST",
       "/v1/bundleIdCapabilities",
       R"({"data":{"attributes":{"capabilityType":"PUSH_NOTIFICATIONS"},"relationships":{"bundleId":{"data":{"id":"B1","type":"bundleIds"}}},"type":"bundleIdCapabilities"}})"},
      {"DisableBundleIDCapability", CALL(c.DisableBundleIDCapability(ctx, "CAP1")), "DELETE",
       "/v1/bundleIdCapabilities/CAP1", ""},
      {"GetProfile", CALL(c.GetProfile(ctx, "P1")), "GET", "/v1/profiles/P1?include=bundleId,certificates,devices", ""},
      {"ListProfiles", CALL(c.ListProfiles(ctx)), "GET",
       "/v1/profiles?limit=200&include=bundleId,certificates,devices&fields[bundleIds]=identifier&fields[certificates]="
       "serialNumber&fields[devices]=udid&limit[certificates]=50&limit[devices]=50",
       ""},
      {"CreateProfile no devices", CALL(c.CreateProfile(ctx, "P", "IOS_APP_STORE", "B1", {"C1", "C2"}, {})), "POST",
       "/v1/profiles",
       R"({"data":{"attributes":{"name":"P","profileType":"IOS_APP_STORE"},"relationships":{"bundleId":{"data":{"id":"B1","type":"bundleIds"}},"certificates":{"data":[{"id":"C1","type":"certificates"},{"id":"C2","type":"certificates"}]}},"type":"profiles"}})"},
      {"CreateProfile no certificates", CALL(c.CreateProfile(ctx, "P", "IOS_APP_DEVELOPMENT", "B1", {}, {"D1"})), "POST",
       "/v1/profiles",
       R"({"data":{"attributes":{"name":"P","profileType":"IOS_APP_DEVELOPMENT"},"relationships":{"bundleId":{"data":{"id":"B1","type":"bundleIds"}},"certificates":{"data":[]},"devices":{"data":[{"id":"D1","type":"devices"}]}},"type":"profiles"}})"},
      {"DeleteProfile", CALL(c.DeleteProfile(ctx, "P1")), "DELETE", "/v1/profiles/P1", ""},
      // versions
      {"ListAppStoreVersions", CALL(c.ListAppStoreVersions(ctx, "A1")), "GET", "/v1/apps/A1/appStoreVersions?limit=200", ""},
      {"ListAppStoreVersionsDetailed", CALL(c.ListAppStoreVersionsDetailed(ctx, "A1")), "GET",
       "/v1/apps/A1/appStoreVersions?limit=200&include=build,appStoreVersionPhasedRelease,appStoreReviewDetail", ""},
      {"CreateAppStoreVersion", CALL(c.CreateAppStoreVersion(ctx, "A1", "2.0", "macos", "")), "POST",
       "/v1/appStoreVersions",
       R"({"data":{"attributes":{"platform":"MAC_OS","releaseType":"","versionString":"2.0"},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appStoreVersions"}})"},
      {"UpdateAppStoreVersion", CALL(c.UpdateAppStoreVersion(ctx, "V1", json::Object{{"releaseType", "MANUAL"}})), "PATCH",
       "/v1/appStoreVersions/V1", R"({"data":{"attributes":{"releaseType":"MANUAL"},"id":"V1","type":"appStoreVersions"}})"},
      {"AttachBuildToVersion", CALL(c.AttachBuildToVersion(ctx, "V1", "B9")), "PATCH",
       "/v1/appStoreVersions/V1/relationships/build", R"({"data":{"id":"B9","type":"builds"}})"},
      {"UpdateBuildCompliance", CALL(c.UpdateBuildCompliance(ctx, "B9", false)), "PATCH", "/v1/builds/B9",
       R"({"data":{"attributes":{"usesNonExemptEncryption":false},"id":"B9","type":"builds"}})"},
      {"CreatePhasedRelease blank", CALL(c.CreatePhasedRelease(ctx, "V1", "  ")), "POST", "/v1/appStoreVersionPhasedReleases",
       R"({"data":{"attributes":{"phasedReleaseState":"INACTIVE"},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreVersionPhasedReleases"}})"},
      {"CreatePhasedRelease active", CALL(c.CreatePhasedRelease(ctx, "V1", "ACTIVE")), "POST",
       "/v1/appStoreVersionPhasedReleases",
       R"({"data":{"attributes":{"phasedReleaseState":"ACTIVE"},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreVersionPhasedReleases"}})"},
      {"UpdatePhasedRelease", CALL(c.UpdatePhasedRelease(ctx, "PR1", "PAUSED")), "PATCH",
       "/v1/appStoreVersionPhasedReleases/PR1",
       R"({"data":{"attributes":{"phasedReleaseState":"PAUSED"},"id":"PR1","type":"appStoreVersionPhasedReleases"}})"},
      {"DeletePhasedRelease", CALL(c.DeletePhasedRelease(ctx, "PR1")), "DELETE", "/v1/appStoreVersionPhasedReleases/PR1", ""},
      {"GetAppStoreVersionReviewDetail", CALL(c.GetAppStoreVersionReviewDetail(ctx, "V1")), "GET",
       "/v1/appStoreVersions/V1/appStoreReviewDetail", ""},
      {"ListAppStoreVersionLocalizations", CALL(c.ListAppStoreVersionLocalizations(ctx, "V1")), "GET",
       "/v1/appStoreVersions/V1/appStoreVersionLocalizations?limit=200", ""},
      {"CreateAppStoreVersionLocalization no map", CALL(c.CreateAppStoreVersionLocalization(ctx, "V1", "de-DE", nullptr)),
       "POST", "/v1/appStoreVersionLocalizations",
       R"({"data":{"attributes":{"locale":"de-DE"},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreVersionLocalizations"}})"},
      {"CreateAppStoreVersionLocalization map",
       [](const ASC& c, const base::Context& ctx) {
         // The map deliberately brings a different locale, "xx"; the expected body has "fr-FR",
         // which shows that the argument wins. The map is local to the lambda, so its address
         // stays valid for the length of the call.
         json::Object m{{"locale", "xx"}, {"whatsNew", "fixes"}};
         return errOf(c.CreateAppStoreVersionLocalization(ctx, "V1", "fr-FR", &m));
       },
       "POST", "/v1/appStoreVersionLocalizations",
       R"({"data":{"attributes":{"locale":"fr-FR","whatsNew":"fixes"},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreVersionLocalizations"}})"},
      {"UpdateAppStoreVersionLocalization",
       [attrs](const ASC& c, const base::Context& ctx) { return c.UpdateAppStoreVersionLocalization(ctx, "L1", attrs); },
       "PATCH", "/v1/appStoreVersionLocalizations/L1",
       R"({"data":{"attributes":{"description":"D\u003c\u0026\u003e","keywords":"k"},"id":"L1","type":"appStoreVersionLocalizations"}})"},
      // apps, app infos, release requests
      {"GetApp", CALL(c.GetApp(ctx, "A1")), "GET", "/v1/apps/A1", ""},
      {"UpdateApp", CALL(c.UpdateApp(ctx, "A1", json::Object{{"primaryLocale", "en-US"}})), "PATCH", "/v1/apps/A1",
       R"({"data":{"attributes":{"primaryLocale":"en-US"},"id":"A1","type":"apps"}})"},
      {"ListAppInfos", CALL(c.ListAppInfos(ctx, "A1")), "GET",
       "/v1/apps/A1/appInfos?limit=10&include=primaryCategory,secondaryCategory,appInfoLocalizations,ageRatingDeclaration&limit[appInfoLocalizations]=50",
       ""},
      {"UpdateAppInfoCategories primary only", CALL(c.UpdateAppInfoCategories(ctx, " AI1 ", " GAMES ", "  ")), "PATCH",
       "/v1/appInfos/%20AI1%20",
       R"({"data":{"id":" AI1 ","relationships":{"primaryCategory":{"data":{"id":"GAMES","type":"appCategories"}},"secondaryCategory":{"data":null}},"type":"appInfos"}})"},
      {"UpdateAppInfoCategories both blank", CALL(c.UpdateAppInfoCategories(ctx, "AI1", "", "")), "PATCH",
       "/v1/appInfos/AI1", R"({"data":{"id":"AI1","relationships":{"secondaryCategory":{"data":null}},"type":"appInfos"}})"},
      {"UpdateAppInfoCategories both", CALL(c.UpdateAppInfoCategories(ctx, "AI1", "A", "B")), "PATCH", "/v1/appInfos/AI1",
       R"({"data":{"id":"AI1","relationships":{"primaryCategory":{"data":{"id":"A","type":"appCategories"}},"secondaryCategory":{"data":{"id":"B","type":"appCategories"}}},"type":"appInfos"}})"},
      {"CreateAppInfoLocalization", CALL(c.CreateAppInfoLocalization(ctx, "AI1", "ja", nullptr)), "POST",
       "/v1/appInfoLocalizations",
       R"({"data":{"attributes":{"locale":"ja"},"relationships":{"appInfo":{"data":{"id":"AI1","type":"appInfos"}}},"type":"appInfoLocalizations"}})"},
      {"UpdateAppInfoLocalization", CALL(c.UpdateAppInfoLocalization(ctx, "L1", json::Object{{"subtitle", "S"}})), "PATCH",
       "/v1/appInfoLocalizations/L1", R"({"data":{"attributes":{"subtitle":"S"},"id":"L1","type":"appInfoLocalizations"}})"},
      {"UpdateAgeRatingDeclaration", CALL(c.UpdateAgeRatingDeclaration(ctx, "AR1", json::Object{{"gambling", false}})),
       "PATCH", "/v1/ageRatingDeclarations/AR1",
       R"({"data":{"attributes":{"gambling":false},"id":"AR1","type":"ageRatingDeclarations"}})"},
      {"CreateVersionReleaseRequest", CALL(c.CreateVersionReleaseRequest(ctx, "V1")), "POST",
       "/v1/appStoreVersionReleaseRequests",
       R"({"data":{"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreVersionReleaseRequests"}})"},
      {"ListReviewSubmissions", CALL(c.ListReviewSubmissions(ctx, "A1")), "GET", "/v1/apps/A1/reviewSubmissions?limit=50", ""},
      {"CancelReviewSubmission", CALL(c.CancelReviewSubmission(ctx, "S1")), "PATCH", "/v1/reviewSubmissions/S1",
       R"({"data":{"attributes":{"canceled":true},"id":"S1","type":"reviewSubmissions"}})"},
  };
  // Nothing has been sent up to this point: the rows hold callables, which run here with the
  // handlers from the top of the test in place.
  ExpectShapes(fake, client, ctx, shapes);
}

// Checks what the creating calls hand back, which the shape table does not look at.
TEST_F(ASCOps, ResultsOfCreations) {
  // The reply holds only type and id, which is all that CreateReviewSubmission needs, as it
  // returns the bare id.
  fake.Script("POST", "/v1/reviewSubmissions", {FakeReply::JSON(201, R"({"data":{"type":"reviewSubmissions","id":"SUB9"}})")});
  EXPECT_EQ(client.CreateReviewSubmission(ctx, "A", "ios").value(), "SUB9");
  // A 201 without any body: the call must succeed and give an empty id instead of a decoding
  // error.
  fake.Script("POST", "/v1/appStoreVersionReleaseRequests", {FakeReply::Status(201, "")});
  auto rr = client.CreateVersionReleaseRequest(ctx, "V1");
  ASSERT_TRUE(rr.ok());
  EXPECT_EQ(*rr, "") << "an empty reply gives an empty id";
  fake.Script("POST", "/v1/appStoreVersions", {FakeReply::JSON(201, kVer)});
  auto v = client.CreateAppStoreVersion(ctx, "A1", "1", "ios", "MANUAL");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->ID, "V1");
  // Shows that the whole resource is returned and not just its id. The value comes from the reply,
  // kVer, and not from the arguments of the call.
  EXPECT_EQ(v->AttrString("versionString"), "1");

  // The caller's map gets the locale set in place.
  fake.Script("POST", "/v1/appInfoLocalizations", {FakeReply::JSON(201, R"({"data":{"type":"appInfoLocalizations","id":"L1"}})")});
  // Starts with another locale, so the test can tell replacing from adding: "de-DE" must have
  // become "fr-FR" both in this map and in the body that was sent.
  json::Object m{{"locale", "de-DE"}, {"name", "N"}};
  ASSERT_TRUE(client.CreateAppInfoLocalization(ctx, "AI1", "fr-FR", &m).ok());
  EXPECT_EQ(m["locale"], json::Value("fr-FR"));
  EXPECT_NE(fake.Requests("POST", "/v1/appInfoLocalizations").at(0).body.find(R"("locale":"fr-FR")"), std::string::npos);
}

// Covers the ways in which issuing a certificate can end: readable content, missing content,
// content that is not base64, and a refused request.
TEST_F(ASCOps, CreateCertificateDecodesTheIssuedCertificate) {
  struct Case {
    // An empty wantErr marks the case that should succeed. Its expected DER is built with an
    // explicit length of 4, because the bytes start with a NUL and a plain C string would end
    // there.
    std::string reply, wantErr, wantDER;
  } cases[] = {
      {R"({"data":{"type":"certificates","id":"C1","attributes":{"certificateContent":"AAEC/w=="}}})", "",
       std::string("\x00\x01\x02\xff", 4)},
      {R"({"data":{"type":"certificates","id":"C1","attributes":{}}})",
       "asc: certificate response missing certificateContent", ""},
      {R"({"data":{"type":"certificates","id":"C1","attributes":{"certificateContent":"!!notbase64"}}})",
       "asc: decode certificateContent: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Scripted anew for each case, so every call gets the reply of its own row.
    fake.Script("POST", "/v1/certificates", {FakeReply::JSON(201, c.reply)});
    auto r = client.CreateCertificate(ctx, "CSR", "DISTRIBUTION");
    // Checked before the error, for all three rows: the certificate was issued, so its id must be
    // returned even when its content is missing or unreadable.
    EXPECT_EQ(r.ID, "C1") << "the id is given also with a content error";
    if (c.wantErr.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_EQ(r.DER, c.wantDER);
    } else {
      ASSERT_TRUE(r.Err);
      // Compares only the start of the message, as the text after "asc: decode certificateContent:
      // " comes from the base64 decoder.
      EXPECT_EQ(r.Err.message().substr(0, c.wantErr.size()), c.wantErr);
    }
  }
  // Here the POST itself fails, so nothing was issued and the id must be empty, in contrast to the
  // content errors above. The message carries the method, path, status and reply body.
  fake.Script("POST", "/v1/certificates", {FakeReply::JSON(409, "dup")});
  auto refused = client.CreateCertificate(ctx, "CSR", "DISTRIBUTION");
  EXPECT_EQ(refused.ID, "");
  EXPECT_EQ(refused.Err.message(), "asc POST /v1/certificates: HTTP 409: dup");
}

// With both name and status empty the call must succeed without any traffic. The empty Type shows
// that the result is a local stub and not a resource read from the server.
TEST_F(ASCOps, UpdateDeviceWithNothingSendsNothing) {
  auto r = client.UpdateDevice(ctx, "D7", "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, "D7");
  EXPECT_EQ(r->Type, "");
  EXPECT_TRUE(fake.Requests().empty());
}

// Each case scripts one answer to the lookup and checks which write follows, if any. The lookup
// decides between a POST to the collection, a PATCH to the existing id, and stopping with the
// error.
TEST_F(ASCOps, ReviewDetailIsCreatedOnlyWhenThereIsNone) {
  const std::string lookup = "/v1/appStoreVersions/V1/appStoreReviewDetail";
  struct Case {
    std::string name;
    // wantMethod and wantPath stay empty in the row that expects an error, since no write may
    // follow there. The "no id" row is a 200 with null data, which has to be handled like a 404.
    FakeReply reply;
    std::string wantMethod, wantPath, wantErr;
  } cases[] = {
      {"missing", FakeReply::JSON(404, "{}"), "POST", "/v1/appStoreReviewDetails", ""},
      {"no id", FakeReply::JSON(200, R"({"data":null})"), "POST", "/v1/appStoreReviewDetails", ""},
      {"exists", FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewDetails","id":"RD5"}})"), "PATCH",
       "/v1/appStoreReviewDetails/RD5", ""},
      {"lookup fails otherwise", FakeReply::JSON(500, "down"), "", "",
       "asc GET /v1/appStoreVersions/V1/appStoreReviewDetail: HTTP 500: down"},
  };
  // The replies to the writes are empty objects without an id, which is enough because
  // CreateOrUpdateReviewDetail reports only an error.
  fake.On("POST", "/v1/appStoreReviewDetails", [](const RecordedRequest&) { return FakeReply::JSON(201, "{}"); });
  fake.On("PATCH", "/v1/appStoreReviewDetails/*", [](const RecordedRequest&) { return FakeReply::JSON(200, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log must be emptied for each case, because the checks below rely on position: got[0] is
    // the lookup and got[1] the write.
    fake.ClearRequests();
    fake.Script("GET", lookup, {c.reply});
    auto e = client.CreateOrUpdateReviewDetail(ctx, "V1", "Notes");
    auto got = fake.Requests();
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.wantErr);
      // A count of 1 means that only the lookup was sent. A POST after a 500 could add a detail to
      // a version that already has one.
      EXPECT_EQ(got.size(), 1u) << "no second detail on a failed lookup";
      continue;
    }
    EXPECT_FALSE(e) << e.message();
    // ASSERT and not EXPECT, since got[1] is read next and would be out of range if the write had
    // not been sent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.wantMethod);
    EXPECT_EQ(got[1].path, c.wantPath);
    // The two bodies differ in how they name their target: a create links to version V1, while an
    // update carries the detail's own id, RD5, and no relationship.
    if (c.wantMethod == "POST")
      EXPECT_EQ(got[1].body, R"({"data":{"attributes":{"notes":"Notes"},"relationships":{"appStoreVersion":{"data":{"id":"V1","type":"appStoreVersions"}}},"type":"appStoreReviewDetails"}})");
    else
      EXPECT_EQ(got[1].body, R"({"data":{"attributes":{"notes":"Notes"},"id":"RD5","type":"appStoreReviewDetails"}})");
  }
}

// Serves 450 profiles as pages of 200, 200 and 50 and checks that the client follows the next
// links to the end, keeps the order and joins the included resources.
TEST_F(ASCOps, ProfilesAcrossThreePages) {
  fake.On("GET", "/v1/profiles", [this](const RecordedRequest& r) {
    // The first request has no cursor and counts as page 0; later ones carry the number after
    // "cursor=", which is 7 characters long. The client's own query parameters need not be
    // repeated, because the next link is followed as given.
    int pageNo = r.query.find("cursor=") == std::string::npos ? 0 : std::stoi(r.query.substr(r.query.find("cursor=") + 7));
    int n = pageNo < 2 ? 200 : 50;
    json::Array data;
    // Ids run on across the pages, as pageNo * 200 + i: the last entry of page 2 is 2 * 200 + 49,
    // which is the "p449" checked below.
    for (int i = 0; i < n; i++)
      data.push_back(json::Object{{"type", "profiles"}, {"id", "p" + std::to_string(pageNo * 200 + i)}, {"attributes", json::Object{}}});
    // Every page includes the same device d1, so the joined result must hold it once and not three
    // times.
    json::Array inc{json::Object{{"type", "devices"}, {"id", "d1"}, {"attributes", json::Object{{"udid", "U1"}}}}};
    // The link is absolute and points back to the fake. On the last page it is an empty string,
    // which the client must take as the end of the listing.
    std::string next = pageNo < 2 ? fake.BaseURL() + "/v1/profiles?cursor=" + std::to_string(pageNo + 1) : "";
    json::Value v = json::Object{{"data", data}, {"included", inc}, {"links", json::Object{{"next", next}}}};
    return FakeReply::JSON(200, json::Write(v).value());
  });
  auto all = client.ListProfilesWithIncluded(ctx);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->Data.size(), 450u);
  EXPECT_EQ(all->Data.back().ID, "p449");
  ASSERT_EQ(all->Included.size(), 1u);
  EXPECT_EQ(all->Included[0].AttrString("udid"), "U1");
  // Exactly one request per page: none repeated, and none sent after the empty next link.
  EXPECT_EQ(fake.Count("GET", "/v1/profiles"), 3u);
}

// Walks LatestBuildIconForApp through its outcomes: an icon found only on a version's build, no
// icon anywhere, and a blank app id.
TEST_F(ASCOps, LatestBuildIconFallsBackToVersionBuilds) {
  fake.On("GET", "/v1/builds", [](const RecordedRequest& r) {
    // The space in "A 1" is a plus sign in this query but "%20" in the path of the second request,
    // so both kinds of escaping are checked.
    EXPECT_EQ(r.query, "filter[app]=A+1&limit=5&sort=-uploadedDate");
    // The build has an icon token, but its template is empty. That counts as no icon, so the
    // client has to go on to the versions.
    return FakeReply::JSON(200, R"({"data":[{"type":"builds","id":"b1","attributes":{"iconAssetToken":{"templateUrl":""}}}]})");
  });
  fake.On("GET", "/v1/apps/A%201/appStoreVersions", [](const RecordedRequest&) {
    return FakeReply::JSON(200, R"({"data":[],"included":[
      {"type":"appStoreVersions","id":"v","attributes":{"iconUrl":"http://x"}},
      {"type":"builds","id":"b2","attributes":{"iconAssetToken":{"templateUrl":"http://is1.example/{w}x{h}.{f}","width":1024,"height":120}}}]})");
  });
  auto u = client.LatestBuildIconForApp(ctx, "A 1");
  ASSERT_TRUE(u.ok()) << u.error().message();
  // Width 1024 is over the limit and becomes 256, height 120 is kept, "{f}" becomes png, and the
  // "is" host is moved to https.
  EXPECT_EQ(*u, "https://is1.example/256x120.png");

  // Registering the same path again takes the place of the handler above. The builds handler
  // stays, so neither request offers an icon now.
  fake.On("GET", "/v1/apps/A%201/appStoreVersions", [](const RecordedRequest&) { return FakeReply::JSON(200, R"({"data":[]})"); });
  auto none = client.LatestBuildIconForApp(ctx, "A 1");
  ASSERT_TRUE(none.ok());
  // Finding no icon is a success with an empty string, not an error.
  EXPECT_EQ(*none, "");
  // Cleared so that the last check counts only what the blank id sends, which must be nothing.
  fake.ClearRequests();
  EXPECT_EQ(client.LatestBuildIconForApp(ctx, "  ").value(), "");
  EXPECT_TRUE(fake.Requests().empty());
}

// Each row is a build's attributes as JSON and the URL expected from them, covering size limits,
// the order of the sources and the change of scheme.
TEST(ResolveBuildIconURL, Table) {
  struct Case {
    std::string attrs, want;
  } cases[] = {
      {R"({"iconAssetToken":{"templateUrl":"https://a/{w}x{h}bb.{f}","width":1024,"height":1024}})", "https://a/256x256bb.png"},
      {R"({"iconAssetToken":{"templateUrl":"https://a/{w}x{h}.{f}{f}","width":120,"height":120.7}})", "https://a/120x120.pngpng"},
      {R"({"iconAssetToken":{"templateUrl":"https://a/{w}x{h}.{f}"}})", "https://a/256x256.png"},
      {R"({"iconAssetToken":{"templateUrl":"http://is5.example/{w}.{f}","width":0}})", "https://is5.example/256.png"},
      {R"({"iconAssetToken":{"templateUrl":"http://cdn.example/{w}.{f}","width":"64"}})", "http://cdn.example/256.png"},
      {R"({"iconAssetToken":{"templateUrl":""},"imageAsset":{"templateUrl":"https://img/{w}","width":64}})", "https://img/64"},
      {R"({"iconAssetToken":"x","iconUrl":"  http://is2.example/i.png "})", "https://is2.example/i.png"},
      {R"({"iconUrl":"http://is"})", "https://is"},
      {R"({"iconUrl":"http://i"})", "http://i"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto attrs = json::Parse(c.attrs);
    ASSERT_TRUE(attrs.ok());
    ASCResource r;
    // Dereferencing asObject() needs a JSON object at the top level, so every row's attrs has to
    // be one; "{}" gives the build without attributes.
    r.Attributes = *attrs->asObject();
    EXPECT_EQ(ResolveBuildIconURL(r), c.want) << c.attrs;
  }
}

// Runs each input through both functions, as the bundle result is not just a copy of the build
// result.
TEST(NormalizePlatforms, Table) {
  struct Case {
    std::string in, build, bundle;
  } cases[] = {
      {" macos ", "MAC_OS", "MAC_OS"}, {"appletvsimulator", "TV_OS", "IOS"}, {"xros", "VISION_OS", "IOS"},
      {"", "IOS", "IOS"},              {"watchos", "WATCHOS", "IOS"},       {"universal", "UNIVERSAL", "UNIVERSAL"},
      {"osx", "MAC_OS", "MAC_OS"},     {"tvOS", "TV_OS", "IOS"},            {"iPhoneSimulator", "IOS", "IOS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeBuildPlatform(c.in), c.build) << c.in;
    EXPECT_EQ(NormalizeBundlePlatform(c.in), c.bundle) << c.in;
  }
}

}  // namespace
}  // namespace vellumar::apple

namespace vellumar::apple {
namespace {

// Checks the reply builders of the fakes themselves, by having the real client decode what
// ListReply, SingleReply and ResourceJSON produce. If it fails, tests that rely on those helpers
// cannot be trusted either.
TEST(FakeReplies, BuildDecodableJSONAPI) {
  fakes::FakeASC fake;
  // The client is built here without the fixture, with a freshly generated EC key, since requests
  // to App Store Connect are signed with one.
  ASC c = NewASC("K", "I", fakes::GenerateECPKCS8());
  // Has to be set before the first call, so that the requests go to the fake and not to the real
  // service.
  c.BaseURL = fake.BaseURL();
  // Two replies to the same path, used up in order. The first names a next page and also includes
  // a build; the second has no next link and so ends the listing.
  fake.Script("GET", "/v1/apps",
              {fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("apps", "1", R"({"name":"One"})")},
                                                            "/v1/apps?cursor=2",
                                                            {fakes::ResourceJSON("builds", "b")})),
               fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("apps", "2")}))});
  fake.Script("GET", "/v1/apps/1", {fakes::FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("apps", "1")))});
  auto all = c.ListApps(base::Context::Background());
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Two apps, one from each reply, prove that the next link written by ListReply was followed. The
  // included build must not be counted among them.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].AttrString("name"), "One");
  auto one = c.GetApp(base::Context::Background(), "1");
  ASSERT_TRUE(one.ok());
  // The type is read from the reply, which shows that SingleReply wraps the resource in the form
  // GetApp expects.
  EXPECT_EQ(one->Type, "apps");
}

}  // namespace
}  // namespace vellumar::apple
