// The App Review screenshot of a purchase: the form part it takes, the
// three-step upload to App Store Connect and the local copy.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "certutil/certutil_testutil.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_testutil.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "testutil/images.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// The Content-Type header in the fixture's upload call and the delimiters in the body both take
// this text. The two must agree, or the server finds no part.
constexpr std::string_view kBoundary = "----vellumarTestBoundary7MA4YWxkTrZu0gW";

// One form part; fileName nullptr leaves the filename parameter out.
std::string part(std::string_view name, const char* fileName, std::string_view data,
                 std::string_view type = "image/png") {
  // The line break after the data belongs to the next delimiter, not to the file, which is why the
  // reported size can be compared with data.size() exactly.
  std::string out = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  // The name goes in unescaped, so a case that wants escaped backslashes must write them itself.
  // An empty name still sends filename="", which is a different form from leaving the parameter
  // out.
  if (fileName) out += "; filename=\"" + std::string(fileName) + "\"";
  out += "\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(data) + "\r\n";
  return out;
}
// Parts keep the order given, and the closing delimiter carries two extra dashes at its end. An
// empty list yields just that closing line.
std::string form(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

model::IAP storedIAP(std::string id, std::string appID) {
  model::IAP p;
  p.ID = std::move(id);
  p.AppID = std::move(appID);
  // Built from p.ID because id has already been moved from. "iap_local1" gives "com.x.iap_local1".
  p.ProductID = "com.x." + p.ID;
  p.ReferenceName = "Ref";
  p.Type = "CONSUMABLE";
  return p;
}

// App 200 exists but owns no purchase, so a request through it tests the pairing of app and
// purchase. live adds just the account; the apps and purchases are the same either way.
store::State withPurchases(bool live) {
  store::State st;
  if (live) addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
  model::App a, b;
  a.ID = "100";
  a.BundleID = "com.a";
  b.ID = "200";
  b.BundleID = "com.b";
  st.Apps = {a, b};
  // Tests read these by position: IAPs[0] is the local purchase and IAPs[1] the one with an App
  // Store Connect id.
  st.IAPs = {storedIAP("iap_local1", "100"), storedIAP("6450000001", "100")};
  return st;
}

// Runs uploads in demo mode, where the handler skips the App Store Connect steps and the file
// keeps its local "iapshot_" id.
class ReviewShotDemo : public ::testing::Test {
 protected:
  ReviewShotDemo() : ts(withPurchases(false)), h({.store = ts.get(), .demo = true}) {}
  Reply upload(const std::string& body, const std::string& path = "/api/account/apps/100/iaps/iap_local1/screenshot") {
    return h.call("POST", path, {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}}, body);
  }
  // A copy that cannot be read comes back as "<missing>", so the comparison fails with a readable
  // value instead of dereferencing an error.
  std::string copyOf(const std::string& id, const std::string& ext) {
    auto data = base::ReadFile(ts.dir() + "/screenshots/" + id + ext);
    return data.ok() ? *data : std::string("<missing>");
  }
  // Must stay above h: members are built in declaration order, and h's initialiser takes ts.get().
  // In reverse, the harness is destroyed before its store.
  TestStore ts;
  Harness h;
};

// Follows each accepted file through the reply, the copy on disk, the file route and the stored
// record; for a refused one the status and the message are checked.
TEST_F(ReviewShotDemo, NamesAndPartsTable) {
  std::string png = testutil::PythonPNG(12, 8);
  ASSERT_FALSE(png.empty());
  // fileName is the name expected back, not the one sent: folders are cut at either kind of slash,
  // and "upload.png" stands in when nothing is left. ext is lower-cased, so "Shot.PNG" is stored
  // as ".png". Just the name decides the type, so plain text called "notes.png" is accepted.
  struct Case {
    std::string body;
    int status;
    std::string fileName, ext, message;
  } cases[] = {
      {form({part("note", nullptr, "x", "text/plain"), part("file", "Shot.PNG", png)}), 200, "Shot.PNG", ".png", ""},
      {form({part("file", nullptr, png)}), 200, "upload.png", ".png", ""},
      {form({part("file", "", png)}), 200, "upload.png", ".png", ""},
      {form({part("file", "C:\\\\Users\\\\me\\\\review.JPEG", png, "image/jpeg")}), 200, "review.JPEG", ".jpeg", ""},
      {form({part("file", "../shots/r.jpg", png, "image/jpeg")}), 200, "r.jpg", ".jpg", ""},
      {form({part("file", "notes.png", "plain text, not an image", "text/plain")}), 200, "notes.png", ".png", ""},
      {form({part("file", "anim.gif", png)}), 400, "", "", "review screenshot must be PNG or JPEG"},
      {form({part("file", "dir/", png)}), 200, "upload.png", ".png", ""},
      {form({part("image", "a.png", png)}), 400, "", "", "file field is required"},
      {form({part("file", "a.png", "")}), 400, "", "", "uploaded file is empty"},
  };
  // The cases share one store and one purchase. Each accepted upload overwrites the purchase's
  // address, so the record checked below is the latest one.
  for (const auto& c : cases) {
    auto rep = upload(c.body);
    ASSERT_EQ(rep.status, c.status) << c.fileName << c.message << rep.body;
    if (c.status != 200) {
      EXPECT_EQ(rep.message(), c.message);
      continue;
    }
    auto d = rep.data();
    std::string id = d["screenshot_id"].stringOr("");
    EXPECT_TRUE(base::HasPrefix(id, "iapshot_")) << id;
    EXPECT_EQ(d["file_name"].stringOr(""), c.fileName);
    EXPECT_EQ(d["iap"]["review_screenshot"].stringOr(""), "/api/account/screenshots/" + id + "/file");
    // "notes.png" is the one accepted case whose bytes are not the image; a new case with other
    // data needs its own branch here.
    std::string sent = c.fileName == "notes.png" ? "plain text, not an image" : png;
    // A missing size becomes -1, which no real length can equal.
    EXPECT_EQ(d["size"].asInt64().value_or(-1), static_cast<int64_t>(sent.size()));
    EXPECT_EQ(copyOf(id, c.ext), sent) << c.fileName;
    // The recorded address has no extension, so this also shows that the route finds the stored
    // file from the id alone.
    auto served = h.get(d["iap"]["review_screenshot"].stringOr(""));
    EXPECT_EQ(served.status, 200) << c.fileName;
    EXPECT_EQ(served.body, sent) << "served back as uploaded: " << c.fileName;
    EXPECT_EQ(ts.snapshot().IAPs[0].ReviewScreenshot, "/api/account/screenshots/" + id + "/file");
  }
}

TEST_F(ReviewShotDemo, RefusalsStoreNothing) {
  std::string png = testutil::PythonPNG(4, 4);
  auto before = ts.snapshot().IAPs;
  // The purchase exists, but under app 100. App 200 exists too, so it is the mismatch that is
  // refused.
  EXPECT_EQ(upload(form({part("file", "a.png", png)}), "/api/account/apps/200/iaps/iap_local1/screenshot").message(),
            "iap not found");
  EXPECT_EQ(upload(form({part("file", "a.png", png)}), "/api/account/apps/100/iaps/iap_nope/screenshot").status, 404);
  // The body is read before the purchase is looked up, so a request that is not a form gets 400
  // here.
  auto plain = h.call("POST", "/api/account/apps/100/iaps/iap_local1/screenshot",
                      {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(plain.status, 400);
  auto cut = upload(form({part("file", "a.png", png)}).substr(0, 120));
  EXPECT_EQ(cut.status, 400) << "a body that ends inside the form";

  // One byte over the cap is refused whole, never stored cut short.
  std::string big(static_cast<size_t>(kMaxImageUpload) + 1, 'x');
  // Replaces as many bytes as it inserts, so the file starts like a PNG and stays one byte over
  // the cap.
  big.replace(0, png.size(), png);
  auto over = upload(form({part("file", "big.png", big)}));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.message(), "uploaded file is larger than 32 MiB");
  // Covers all the refusals above, so it has to run before the accepted upload below, which
  // changes both the record and the folder.
  EXPECT_EQ(ts.snapshot().IAPs, before);
  EXPECT_TRUE(filesIn(ts.dir() + "/screenshots").empty()) << "no copy and no spool file of a refused upload";

  // Exactly at the cap is taken.
  big.pop_back();
  // The request body is larger than the cap because of the form's own lines; the limit counts the
  // file's bytes alone.
  auto at = upload(form({part("file", "big.png", big)}));
  ASSERT_EQ(at.status, 200) << at.body;
  EXPECT_EQ(at.data()["size"].asInt64().value_or(0), kMaxImageUpload);
}

// An upload whose record cannot be saved keeps no file: neither the spooled
// bytes nor the copy that no record names.
TEST_F(ReviewShotDemo, AFailedSaveKeepsNoFile) {
  std::string png = testutil::PythonPNG(4, 4);
  auto before = ts.snapshot().IAPs;
  // The handler puts the copy in place before it saves the record, so this failure reaches the
  // branch that removes the copy again. Saves are restored straight after the one upload.
  ts.breakSaves(true);
  auto rep = upload(form({part("file", "a.png", png)}));
  ts.breakSaves(false);
  EXPECT_EQ(rep.status, 500) << rep.body;
  // The reply may report the failure but must not reveal where the data folder lies.
  EXPECT_FALSE(base::Contains(rep.body, ts.dir())) << rep.body;
  EXPECT_EQ(ts.snapshot().IAPs, before);
  EXPECT_TRUE(filesIn(ts.dir() + "/screenshots").empty());
}

// Runs uploads against a fake App Store Connect. A real socket is needed because curl is a
// separate process.
class ReviewShotLive : public ::testing::Test {
 protected:
  ReviewShotLive() : ts(withPurchases(true)), h({.socket = true, .store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    h.start();
    // The 32 is the size in bytes of each upload range; the chunk count expected in the first test
    // depends on it.
    asc.EnableAssetUploads("inAppPurchaseAppStoreReviewScreenshots", 32);
  }
  // curl as the browser would send it: its own multipart writer.
  certutil::testing::CommandResult curlUpload(const std::string& file, const std::string& iap) {
    // Without -f, curl exits with 0 on an HTTP error too, so callers must read the reply to tell
    // success from failure. --noproxy keeps a proxy set in the environment out of the way, and the
    // quotes let a file name contain spaces.
    return certutil::testing::RunCommand("curl -sS --noproxy '*' -F 'file=@" + file + ";type=image/png' http://" +
                                         h.hostport() + "/api/account/apps/100/iaps/" + iap + "/screenshot");
  }
  // Declared first so that it is destroyed last, after the harness that talks to it.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(ReviewShotLive, ThreeStepUploadFromCurlIsKeptByteExact) {
  SKIP_WITHOUT_POSIX_SHELL();
  std::string png = testutil::PythonPNG(90, 40);
  // More than 96 bytes means at least four ranges, so joining them in the right order is really
  // tested.
  ASSERT_GT(png.size(), 3 * 32u) << "several upload operations";
  std::string file = ts.dir() + "/Review Shot.png";
  ASSERT_FALSE(base::WriteFile(file, png, 0600));

  auto run = curlUpload(file, "6450000001");
  ASSERT_EQ(run.status, 0) << run.output;
  auto reply = json::Parse(run.output);
  ASSERT_TRUE(reply.ok()) << run.output;
  auto d = (*reply)["data"];
  std::string id = d["screenshot_id"].stringOr("");
  // The id assigned at App Store Connect has replaced the local "iapshot_" one, and it names the
  // copy and the address from here on.
  EXPECT_TRUE(base::HasPrefix(id, "inAppPurchaseAppStoreReviewScreenshots-")) << run.output;
  EXPECT_EQ(d["file_name"].stringOr(""), "Review Shot.png");

  auto reserve = asc.Requests("POST", "/v1/inAppPurchaseAppStoreReviewScreenshots");
  ASSERT_EQ(reserve.size(), 1u);
  auto rb = json::Parse(reserve[0].body);
  EXPECT_EQ((*rb)["data"]["attributes"]["fileSize"].asInt64().value_or(0), static_cast<int64_t>(png.size()));
  EXPECT_EQ((*rb)["data"]["attributes"]["fileName"].stringOr(""), "Review Shot.png");
  EXPECT_EQ((*rb)["data"]["relationships"]["inAppPurchaseV2"]["data"]["id"].stringOr(""), "6450000001");
  EXPECT_EQ((*rb)["data"]["relationships"]["inAppPurchaseV2"]["data"]["type"].stringOr(""), "inAppPurchases");
  // Rounds up so that a short last range counts: 100 bytes would give 131 / 32 = 4.
  EXPECT_EQ(asc.ChunksAccepted(), static_cast<int>((png.size() + 31) / 32));
  EXPECT_EQ(asc.Uploaded(id), png) << "the ranges put together are the file";
  auto commit = asc.Requests("PATCH", "/v1/inAppPurchaseAppStoreReviewScreenshots/" + id);
  ASSERT_EQ(commit.size(), 1u);
  auto cb = json::Parse(commit[0].body);
  EXPECT_TRUE((*cb)["data"]["attributes"]["uploaded"].boolOr(false));
  // The checksum comes from an outside tool, independent of the engine's own. md5sum prints the
  // file name after the 32 hex digits, hence the substr.
  auto md5 = certutil::testing::RunCommand("md5sum '" + file + "'");
  EXPECT_EQ((*cb)["data"]["attributes"]["sourceFileChecksum"].stringOr(""), md5.output.substr(0, 32));

  auto copy = base::ReadFile(ts.dir() + "/screenshots/" + id + ".png");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, png);
  EXPECT_EQ(ts.snapshot().IAPs[1].ReviewScreenshot, "/api/account/screenshots/" + id + "/file");
  // Written to a file with -o, so the image bytes do not pass through the captured command output.
  auto served = certutil::testing::RunCommand("curl -sS --noproxy '*' -o '" + ts.dir() + "/served.png' http://" +
                                              h.hostport() + "/api/account/screenshots/" + id + "/file");
  ASSERT_EQ(served.status, 0) << served.output;
  EXPECT_EQ(*base::ReadFile(ts.dir() + "/served.png"), png) << "served back byte-exact";

  // A local purchase is never sent.
  asc.ClearRequests();
  auto local = curlUpload(file, "iap_local1");
  ASSERT_EQ(local.status, 0) << local.output;
  EXPECT_TRUE(base::Contains(local.output, "\"screenshot_id\":\"iapshot_")) << local.output;
  EXPECT_TRUE(asc.Requests().empty());
}

// The committed id names the local copy only when it is a plain name.
TEST_F(ReviewShotLive, AnIDThatIsAPathWritesNoCopy) {
  SKIP_WITHOUT_POSIX_SHELL();
  // The commit's reply names another id than the reservation did. The upload prefers the committed
  // id, so this one reaches the reply and the record, but it is refused as a file name.
  asc.On("PATCH", "/v1/inAppPurchaseAppStoreReviewScreenshots/*", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, R"({"data":{"type":"inAppPurchaseAppStoreReviewScreenshots","id":"../../escape"}})");
  });
  std::string file = ts.dir() + "/shot.png";
  ASSERT_FALSE(base::WriteFile(file, testutil::PythonPNG(8, 8), 0600));
  auto run = curlUpload(file, "6450000001");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(base::Contains(run.output, R"("screenshot_id":"../../escape")")) << run.output;
  EXPECT_FALSE(base::FileExists(ts.dir() + "/escape.png"));
  // Joined to the screenshots folder, "../../escape.png" would land here, beside the data folder;
  // the check above covers the data folder itself.
  EXPECT_FALSE(base::FileExists(base::DirName(ts.dir()) + "/escape.png"));
}

TEST_F(ReviewShotLive, AFailedChunkStoresNothing) {
  SKIP_WITHOUT_POSIX_SHELL();
  // The image has the same dimensions as in the first live test, so it spans at least four chunks
  // and index 2 is reached after others were accepted.
  asc.ChunkStatus = [](int index, int) { return index == 2 ? 500 : 0; };
  std::string png = testutil::PythonPNG(90, 40);
  std::string file = ts.dir() + "/shot.png";
  ASSERT_FALSE(base::WriteFile(file, png, 0600));
  auto before = ts.snapshot().IAPs;
  auto run = curlUpload(file, "6450000001");
  ASSERT_EQ(run.status, 0) << run.output;
  auto reply = json::Parse(run.output);
  ASSERT_TRUE(reply.ok()) << run.output;
  // The prefix is the text the handler gave its remoteWrite, so the failure was reported through
  // the kit.
  EXPECT_TRUE(base::HasPrefix((*reply)["message"].stringOr(""), "App Store Connect 上传内购审核截图失败：")) << run.output;
  EXPECT_EQ(ts.snapshot().IAPs, before);
  // The handler returns before it makes the local copy, and the spooled upload must be gone as
  // well.
  EXPECT_TRUE(filesIn(ts.dir() + "/screenshots").empty()) << "no copy and no spool file";
}

}  // namespace
}  // namespace vellumar::engine
