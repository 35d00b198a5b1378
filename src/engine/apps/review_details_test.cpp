#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/listing_testutil.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// The raw text of state.json rather than a snapshot, so the tests see what was really written to
// disk. An unreadable file gives empty text.
std::string stateText(const TestStore& ts) { return base::ReadFile(ts.dir() + "/state.json").value_or(""); }

// The harness receives the store's pointer, so ts must be declared before h: members are built in
// declaration order and destroyed in reverse.
class ReviewDetails : public ::testing::Test {
 protected:
  ReviewDetails() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  // Static because it runs in the constructor's initializer list, before the members exist.
  static store::State initial() {
    store::State st;
    addListingApp(st);
    // Versions[1] is ver_2. It gets only the plain notes text and no ReviewInfo, which is the
    // state the fallback checks on ver_2 need.
    st.Apps[0].Versions[1].ReviewDetail = "stored notes";
    return st;
  }
  Reply change(const std::string& body, const std::string& ver = "ver_1") {
    return h.send("POST", "/api/account/versions/" + ver + "/review-detail", body);
  }
  TestStore ts;
  Harness h;
};

TEST_F(ReviewDetails, KeysAliasesAndTypes) {
  EXPECT_EQ(change("{}").message(), "at least one review detail field is required");
  // A value of the wrong type and an unknown key both count as not sent, so this body is refused
  // with the same message as an empty object.
  EXPECT_EQ(change(R"({"contact_phone": 5, "other": "x"})").message(), "at least one review detail field is required");
  EXPECT_EQ(change("[1]").status, 400);
  EXPECT_EQ(change("{").status, 400);
  EXPECT_EQ(change(R"({"notes":"n"})", "ver_404").message(), "version not found");

  // Each pair tests one rule of choosing between the two spellings. With two texts the snake case
  // key wins, while a number or a null is passed over for the other key. review_detail is a
  // further name for notes.
  auto rep = change(R"({"contact_phone":" 555 ","contactPhone":"666","contact_email":7,"contactEmail":"a@b.c",
                        "demoAccountRequired":false,"review_detail":"  see notes  ","contactFirstName":null,
                        "contact_first_name":"Ann"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["contact_phone"].stringOr(""), "555") << "snake case first, trimmed";
  EXPECT_EQ(d["contact_email"].stringOr(""), "a@b.c") << "a number is no text: the other key counts";
  EXPECT_EQ(d["contact_first_name"].stringOr(""), "Ann");
  EXPECT_EQ(d["notes"].stringOr(""), "see notes");
  // The fallback is the opposite of the expected value, so a missing key fails the check instead
  // of passing as false.
  EXPECT_EQ(d["demo_account_required"].boolOr(true), false);
  EXPECT_TRUE(base::HasPrefix(d["id"].stringOr(""), "rev_"));
  auto st = ts.snapshot();
  // The notes are held twice, as the version's plain text and inside its review information. A
  // change has to write both.
  EXPECT_EQ(st.Apps[0].Versions[0].ReviewDetail, "see notes");
  EXPECT_EQ(st.Apps[0].Versions[0].ReviewInfo->Notes, "see notes");

  // Blanks clear a field; the id stays.
  auto cleared = change(R"({"contactPhone":"   "})");
  // A cleared field is left out of the reply altogether, not sent as an empty string.
  EXPECT_TRUE(cleared.data().find("contact_phone") == nullptr);
  EXPECT_EQ(cleared.data()["id"], d["id"]);

  // A version without review information starts from its notes.
  auto get = h.get("/api/account/versions/ver_2/review-detail");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.data()["notes"].stringOr(""), "stored notes");
  EXPECT_EQ(get.data()["demo_account_password_set"].boolOr(true), false);
}

TEST_F(ReviewDetails, ThePasswordStaysInTheSecretMapOnly) {
  const std::string password = "Hunter2-sekrit";
  // The raw string is split around the password, so the same constant is sent here and searched
  // for below.
  auto rep = change(R"({"demo_account_name":"demo","demoAccountPassword":")" + password + R"("})");
  ASSERT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.data()["demo_account_password_set"].boolOr(false));
  auto later = change(R"({"notes":"again"})");
  EXPECT_TRUE(later.data()["demo_account_password_set"].boolOr(false)) << "kept without being sent again";
  auto get = h.get("/api/account/versions/ver_1/review-detail");
  // Covers the reply that set the password, a later change that did not send it, and a plain read.
  for (const Reply* r : {&rep, &later, &get}) {
    EXPECT_FALSE(base::Contains(r->body, password)) << r->body;
    // The closing quote is part of the search text: without it the permitted key
    // demo_account_password_set would match too.
    EXPECT_FALSE(base::Contains(r->body, "\"demo_account_password\"")) << r->body;
  }
  std::string text = stateText(ts);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.ok());
  // The secret map is keyed by version id and sits beside apps at the top level of the document.
  EXPECT_EQ((*doc)["review_secrets"]["ver_1"].stringOr(""), password);
  std::string apps = json::Marshal((*doc)["apps"]).value_or("");
  EXPECT_FALSE(base::Contains(apps, password));
  // Searched without quotes, so neither the password's key nor the derived
  // demo_account_password_set may appear in the stored app records.
  EXPECT_FALSE(base::Contains(apps, "demo_account_password"));
  for (const auto& entry : h.eng->logsCopy()) EXPECT_FALSE(base::Contains(entry.Message, password));
}

TEST(ReviewDetailsLegacy, APasswordInsideTheRecordMovesToTheSecretMap) {
  std::string dir = tempDir("review-legacy");
  store::State st;
  addListingApp(st);
  auto text = json::Marshal(st);
  ASSERT_TRUE(text.ok());
  // A document written before the side map existed: the password sits in
  // the version's review_info.
  std::string legacy = base::ReplaceAll(*text, R"("id":"ver_1",)",
                                        R"("id":"ver_1","review_info":{"id":"rev_old","demo_account_password":"old-pass","demo_account_required":true},)");
  // Guards the setup: if the marshalled text no longer held the id in exactly this form, nothing
  // would be replaced and the test would run on a document without the old password.
  ASSERT_NE(legacy, *text);
  writeFile(dir + "/state.json", legacy);
  {
    // The block ends the harness first and then the store, so the file is read and the folder
    // removed only after both are gone.
    auto s = store::Open(dir);
    ASSERT_TRUE(s.ok()) << s.error().message();
    Harness h({.store = s->get(), .demo = true});
    auto get = h.get("/api/account/versions/ver_1/review-detail");
    ASSERT_EQ(get.status, 200);
    EXPECT_TRUE(get.data()["demo_account_password_set"].boolOr(false));
    EXPECT_FALSE(base::Contains(get.body, "old-pass"));
    // Changes only the notes, so the id and the password checked afterwards must come from the old
    // record.
    auto rep = h.send("POST", "/api/account/versions/ver_1/review-detail", R"({"notes":"n"})");
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.data()["id"].stringOr(""), "rev_old");
  }
  std::string saved = base::ReadFile(dir + "/state.json").value_or("");
  auto doc = json::Parse(saved);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["review_secrets"]["ver_1"].stringOr(""), "old-pass");
  EXPECT_FALSE(base::Contains(json::Marshal((*doc)["apps"]).value_or(""), "old-pass"));
  (void)base::RemoveAll(dir);
}

TEST_F(ReviewDetails, DemoAttachmentKeepsASafeCopy) {
  // The name carries a path and characters that the file on disk does not keep. The record drops
  // the path and holds "notes:v1?.pdf", while the disk name also turns ":" and "?" into "_",
  // giving the id followed by "_notes_v1_.pdf".
  auto rep = h.call("POST", "/api/account/versions/ver_2/review-attachments", formHeaders(),
                    multipartForm({{"file", "../../notes:v1?.pdf", "PDF-BYTES"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto att = rep.data()["attachment"];
  std::string id = att["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "revatt_"));
  EXPECT_EQ(att["file_name"].stringOr(""), "notes:v1?.pdf") << "the record keeps the name";
  // "PDF-BYTES" is 9 bytes long.
  EXPECT_EQ(att["size"].asInt64(), 9);
  auto info = rep.data()["review_info"];
  EXPECT_TRUE(info.find("id") == nullptr) << "no detail id in demo mode";
  EXPECT_EQ(info["notes"].stringOr(""), "stored notes");
  std::string dir = reviewAttachmentsDir(ts->Dir());
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{id + "_notes_v1_.pdf"});
  EXPECT_EQ(base::ReadFile(base::JoinPath(dir, id + "_notes_v1_.pdf")).value_or(""), "PDF-BYTES");

  struct {
    std::string body;
    std::string message;
  } bad[] = {{multipartForm({{"note", "", "x"}}), "file field is required"},
             {multipartForm({{"file", "a.png", ""}}), "uploaded file is empty"}};
  for (const auto& b : bad) {
    auto r = h.call("POST", "/api/account/versions/ver_2/review-attachments", formHeaders(), b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message(), b.message);
  }
  auto missing = h.call("POST", "/api/account/versions/nope/review-attachments", formHeaders(),
                        multipartForm({{"file", "", "x"}}));
  EXPECT_EQ(missing.message(), "version not found");
  // Still the one file of the first upload: none of the refused requests added another.
  EXPECT_EQ(filesIn(dir).size(), 1u);
}

// Attachments go to disk as they arrive: whatever ends the upload early
// leaves no file in the folder, and the copy is the spooled file itself.
TEST_F(ReviewDetails, AttachmentSpoolLeavesNothingBehindAFailure) {
  const std::string dir = reviewAttachmentsDir(ts->Dir());
  const std::string path = "/api/account/versions/ver_2/review-attachments";
  // One byte more than the cap, the smallest size that must be refused.
  std::string big(static_cast<size_t>(kMaxImageUpload) + 1, 'x');
  struct {
    const char* name;
    std::string body;
    int status;
  } bad[] = {{"no file part", multipartForm({{"note", "", "x"}}), 400},
             {"empty file", multipartForm({{"file", "a.png", ""}}), 400},
             {"one byte over the cap", multipartForm({{"file", "big.bin", big}}), 400},
             {"body cut inside the file", multipartForm({{"file", "a.bin", std::string(4096, 'z')}}).substr(0, 2000), 400},
             {"unknown version", multipartForm({{"file", "a.bin", "abc"}}), 404}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // The name is compared as a std::string because comparing two const char pointers would
    // compare addresses, not text.
    auto r = h.call("POST", b.name == std::string("unknown version") ? "/api/account/versions/nope/review-attachments" : path,
                    formHeaders(), b.body);
    EXPECT_EQ(r.status, b.status) << r.body;
    // Checked after each case, so a leftover is reported under the case that caused it.
    EXPECT_TRUE(filesIn(dir).empty());
  }
  const std::string file = stateText(ts);
  // Here the upload itself is good and only saving the state fails. The attachment must then leave
  // the folder again, the state file must stay as it was, and the reply must not reveal the data
  // folder's path.
  ts.breakSaves(true);
  auto failed = h.call("POST", path, formHeaders(), multipartForm({{"file", "a.bin", "abc"}}));
  ts.breakSaves(false);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_FALSE(base::Contains(failed.body, ts.dir())) << failed.body;
  EXPECT_TRUE(filesIn(dir).empty());
  EXPECT_EQ(stateText(ts), file);

  // The same request succeeds once saves work again, so the 500 above came from the failed save
  // and not from the form.
  auto ok = h.call("POST", path, formHeaders(), multipartForm({{"file", "a.bin", "abc"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = ok.data()["attachment"]["id"].stringOr("");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{id + "_a.bin"});
}

TEST_F(LiveListing, AttachmentCreatesTheDetailThenUploadsInRanges) {
  asc.EnableAssetUploads("appStoreReviewAttachments", 4);
  // The text hardly repeats itself, so a lost or swapped range would show when the uploaded bytes
  // are compared with it.
  std::string file = "0123456789ABCDEFGHIJ-attachment";
  auto rep = h.call("POST", "/api/account/versions/ver_1/review-attachments", formHeaders(),
                    multipartForm({{"file", "demo.txt", file}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto details = asc.All("appStoreReviewDetails");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].attributes["notes"].stringOr(""), "Review attachment");
  std::string attID = rep.data()["attachment"]["id"].stringOr("");
  EXPECT_FALSE(base::HasPrefix(attID, "revatt_")) << "the committed id";
  EXPECT_EQ(rep.data()["review_info"]["id"].stringOr(""), details[0].id);
  EXPECT_EQ(asc.Uploaded(attID), file);
  auto reqs = asc.Requests();
  // Positions count from 1, so 0 means the request was never seen. For the chunks the first match
  // is kept, for the other three the last.
  size_t create = 0, reserve = 0, firstChunk = 0, commit = 0;
  for (size_t i = 0; i < reqs.size(); i++) {
    if (reqs[i].method == "POST" && reqs[i].path == "/v1/appStoreReviewDetails") create = i + 1;
    if (reqs[i].method == "POST" && reqs[i].path == "/v1/appStoreReviewAttachments") reserve = i + 1;
    if (!firstChunk && base::HasPrefix(reqs[i].path, "/upload/")) firstChunk = i + 1;
    if (reqs[i].method == "PATCH" && base::HasPrefix(reqs[i].path, "/v1/appStoreReviewAttachments/")) commit = i + 1;
  }
  // Must stop the test when a request is missing: commit - 1 is used as an index below, and with
  // commit at 0 it would wrap around.
  ASSERT_TRUE(create && reserve && firstChunk && commit);
  EXPECT_LT(create, reserve);
  EXPECT_LT(reserve, firstChunk);
  EXPECT_LT(firstChunk, commit);
  auto body = json::Parse(reqs[commit - 1].body);
  // The commit carries the MD5 of the whole file, not of a single range.
  EXPECT_EQ((*body)["data"]["attributes"]["sourceFileChecksum"].stringOr(""), md5sumOf(file));
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].ReviewInfo->Attachments.size(), 1u);

  // Live change: the password goes to App Store Connect and nowhere else.
  auto change = h.send("POST", "/api/account/versions/ver_1/review-detail", R"({"demoAccountPassword":"pw-live-1"})");
  ASSERT_EQ(change.status, 200) << change.body;
  // Looked up by the id of the detail that the attachment upload created, so the change has to
  // update that record.
  EXPECT_EQ(asc.Find("appStoreReviewDetails", details[0].id)->attributes["demoAccountPassword"].stringOr(""),
            "pw-live-1");
  EXPECT_FALSE(base::Contains(change.body, "pw-live-1"));
  auto read = h.get("/api/account/versions/ver_1/review-detail");
  EXPECT_TRUE(read.data()["demo_account_password_set"].boolOr(false));
  EXPECT_EQ(read.data()["attachments"].asArray()->size(), 1u);
  EXPECT_FALSE(base::Contains(read.body, "pw-live-1"));
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// The contact fields are limited in characters and the notes in bytes. The message uses the snake
// case name whichever key was sent: contactEmail is reported as contact_email, and review_detail
// as notes.
TEST_F(ReviewDetails, TextsOverTheirCapsAreRefusedNamingTheField) {
  std::string before = stateFile(ts);
  struct {
    std::string body, message;
  } cases[] = {
      {R"({"contact_first_name":")" + std::string(257, 'a') + R"("})",
       "contact_first_name is too long: 257 characters, at most 256"},
      {R"({"contactEmail":")" + std::string(300, 'e') + R"("})", "contact_email is too long: 300 characters, at most 256"},
      {R"({"notes":")" + std::string(200000, 'n') + R"("})", "notes is too long: 200000 bytes, at most 65536"},
      {R"({"review_detail":")" + std::string(65537, 'n') + R"("})", "notes is too long: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    auto rep = change(c.body);
    EXPECT_EQ(rep.status, 400) << c.message;
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_EQ(stateFile(ts), before);
  // Blanks around a text do not count: it is stored trimmed.
  auto ok = change(R"({"notes":")" + std::string(65536, 'n') + R"(   "})");
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
}

}  // namespace
}  // namespace vellumar::engine
