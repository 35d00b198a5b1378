#include "engine/delivery/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "install/install_testutil.h"
#include "install/local_ca.h"
#include "testutil/port.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;

const char kBoundary[] = "XyZBoundary42";

struct part {
  std::string name, fileName, data;
};

std::string multipart(const std::vector<part>& parts, bool close = true) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.fileName.empty()) out += "; filename=\"" + p.fileName + "\"";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  if (close) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class FileStore : public ::testing::Test {
 protected:
  explicit FileStore(bool demo = true) : h({.store = ts.get(), .demo = demo}) {}
  Reply upload(const std::string& body, const std::string& query = "") {
    return h.call("POST", "/api/files" + query,
                  {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, body);
  }
  std::string filesDir() const { return ts->FilesDir(); }
  TestStore ts;
  Harness h;
};

TEST(FileStoreLimits, OverTheCapIsRefusedAndLeavesNothingExactSizeIsKept) {
  EnvGuard env({{"VELLUMAR_UPLOAD_MAX_MB", "1"}});
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  ASSERT_EQ(h.eng->UploadMax, 1048576);
  auto send = [&](size_t n) {
    return h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                  multipart({{"file", "big.bin", std::string(n, 'a')}}));
  };
  auto big = send(3 << 20);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.message(), "file exceeds max upload size (1 MB)");
  EXPECT_TRUE(filesIn(ts->FilesDir()).empty());
  EXPECT_TRUE(ts.snapshot().Files.empty());
  auto oneMore = send(1048577);
  EXPECT_EQ(oneMore.status, 400);
  EXPECT_TRUE(filesIn(ts->FilesDir()).empty());
  auto exact = send(1048576);
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(exact.data()["file"]["size"].asInt64(), 1048576);
  EXPECT_EQ(filesIn(ts->FilesDir()).size(), 1u);
}

TEST_F(FileStore, FieldsAroundTheFileAndASecondFilePart) {
  auto rep = upload(multipart({{"platform", "", "IOS"},
                               {"file", "C:\\builds\\sub/My App.ipa", "PK\x03\x04 not really a zip"},
                               {"file", "other.ipa", "second"},
                               {"local_only", "", "1"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["file"]["name"].stringOr(""), "My App.ipa");
  EXPECT_EQ(d["file"]["kind"].stringOr(""), "ipa");
  EXPECT_EQ(d["file"].find("path"), nullptr) << "the stored path stays secret";
  EXPECT_FALSE(d["upload_logs"].asArray()->empty());
  EXPECT_NE((*d["upload_logs"].asArray())[0].stringOr("").find("已接收文件: My App.ipa (21 字节, kind=ipa)"),
            std::string::npos);
  std::string id = d["file"]["id"].stringOr("");
  EXPECT_EQ(d["install_url"].stringOr("").find("/" + id + ".plist") != std::string::npos, true);
  auto files = ts.snapshot().Files;
  ASSERT_EQ(files.size(), 1u);
  auto bytes = base::ReadFile(files[0].Path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "PK\x03\x04 not really a zip") << "the second file part does not replace the first";
  struct stat st{};
  ASSERT_EQ(::stat(files[0].Path.c_str(), &st), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(FileStore, BadBodiesGetClearErrorsAndLeaveNothing) {
  struct Case {
    std::string contentType, body, want;
  } cases[] = {
      {"multipart/form-data", multipart({{"file", "a.ipa", "x"}}), "parse upload: no multipart boundary param in Content-Type"},
      {"application/json", "{}", "parse upload: "},
      {std::string("multipart/form-data; boundary=") + kBoundary, multipart({{"file", "a.ipa", "abc"}}, false).substr(0, 90),
       "parse upload: "},
      {std::string("multipart/form-data; boundary=") + kBoundary, multipart({{"note", "", "x"}}), "file field is required"},
      {std::string("multipart/form-data; boundary=") + kBoundary, multipart({{"file", "dir/", "x"}}), "invalid file name"},
  };
  for (const auto& c : cases) {
    auto rep = h.call("POST", "/api/files", {{"Content-Type", c.contentType}}, c.body);
    EXPECT_EQ(rep.status, 400) << c.body;
    EXPECT_EQ(rep.message().substr(0, c.want.size()), c.want) << rep.body;
  }
  EXPECT_TRUE(filesIn(filesDir()).empty());
  EXPECT_TRUE(ts.snapshot().Files.empty());
}

TEST_F(FileStore, HugeFieldIsCappedNotFatal) {
  auto rep = upload(multipart({{"note", "", std::string(2 << 20, 'n')}, {"file", "a.cer", "x"}}));
  EXPECT_EQ(rep.status, 200) << rep.message();
}

// A files folder that takes nothing: the refusal says which upload and
// where, with no path of this machine, and what was stored before stays.
TEST_F(FileStore, AnUploadTheFilesFolderCannotTakeIsRefusedByNameAndTheRestStays) {
  auto kept = upload(multipart({{"file", "kept.cer", "kept bytes"}}));
  ASSERT_EQ(kept.status, 200) << kept.body;
  std::string id = kept.data()["file"]["id"].stringOr("");
  std::string away = filesDir() + ".away";
  ASSERT_EQ(base::RenamePath(filesDir(), away), 0);
  ASSERT_FALSE(base::WriteFile(filesDir(), "not a folder", 0600));
  auto refused = upload(multipart({{"file", "new one.cer", "new bytes"}}));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(base::HasPrefix(refused.message(), "store upload \"new one.cer\" in the data folder's files folder: "))
      << refused.message();
  EXPECT_EQ(refused.message().find(ts->Dir()), std::string::npos) << refused.message();
  ASSERT_EQ(base::RemoveFile(filesDir()), 0);
  ASSERT_EQ(base::RenamePath(away, filesDir()), 0);
  ASSERT_EQ(ts.snapshot().Files.size(), 1u);
  auto dl = h.get("/api/files/" + id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "kept bytes");
}

TEST_F(FileStore, DownloadQuotesTheNameAndDeleteRemovesTheBytes) {
  auto rep = upload(multipart({{"file", "we\\\"ird.plist", "<plist/>"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = rep.data()["file"]["id"].stringOr("");
  EXPECT_EQ(rep.data()["file"]["name"].stringOr(""), "we\"ird.plist");
  auto dl = h.get("/api/files/" + id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "<plist/>");
  EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"we\\\"ird.plist\"");
  std::string path = ts.snapshot().Files[0].Path;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto gone = h.get("/api/files/" + id + "/download");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message(), "file payload is missing on disk");
  EXPECT_EQ(h.call("DELETE", "/api/files/" + id).status, 200);
  EXPECT_EQ(h.call("DELETE", "/api/files/" + id).status, 404);
  EXPECT_EQ(h.get("/api/files").body, "{\"data\":[]}\n");
}

// Names as browsers and scripts send them, hostile ones among them: the
// base name is shown, the bytes are stored under a safe name of their own,
// and both survive a restart of the engine; a delete removes the bytes.
TEST(FileStoreNames, HostileNamesAreKeptShownAndSurviveARestart) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "应";
  struct Case {
    std::string sent, shown;
  } cases[] = {
      {"C:\\Users\\x\\evil.ipa", "evil.ipa"},
      {"C:\\a\\b.ipa", "b.ipa"},
      {"a/b/c.ipa", "c.ipa"},
      {"..\\x.ipa", "x.ipa"},
      {"\xff\xfe" "app\x80.ipa", "\xef\xbf\xbd\xef\xbf\xbd" "app\xef\xbf\xbd.ipa"},
      {std::string(296, 'a') + ".ipa", std::string(296, 'a') + ".ipa"},
      {cjk + ".ipa", cjk + ".ipa"},
      {std::string(10000, 'n') + ".plist", std::string(10000, 'n') + ".plist"},
  };
  std::string dir = tempDir("engine-restart");
  writeFile(dir + "/state.json", "{}");
  std::vector<std::pair<std::string, std::string>> ids;  // id, content
  std::string filesDir;
  {
    auto first = store::Open(dir);
    ASSERT_TRUE(first.ok()) << first.error().message();
    filesDir = (*first)->FilesDir();
    Harness h({.store = first->get(), .demo = true});
    int n = 0;
    for (const auto& tc : cases) {
      std::string content = "bytes of upload " + std::to_string(n++);
      auto rep = h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                        multipart({{"file", tc.sent, content}}));
      ASSERT_EQ(rep.status, 200) << tc.sent.substr(0, 40) << ": " << rep.body.substr(0, 300);
      EXPECT_EQ(rep.data()["file"]["name"].stringOr(""), tc.shown);
      EXPECT_EQ(rep.body.find(dir), std::string::npos);
      ids.emplace_back(rep.data()["file"]["id"].stringOr(""), content);
    }
  }
  for (const std::string& f : filesIn(filesDir)) {
    EXPECT_LE(f.size(), 14 + kStoredNameMax) << f;
    EXPECT_TRUE(base::ValidUTF8(f)) << f;
    EXPECT_EQ(f.find('\\'), std::string::npos) << f;
  }
  // The engine restarted: a store opened afresh from the same folder.
  auto reopened = store::Open(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  Harness h({.store = reopened->get(), .demo = true});
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& [id, content] = ids[i];
    auto dl = h.get("/api/files/" + id + "/download");
    EXPECT_EQ(dl.status, 200) << cases[i].shown.substr(0, 40);
    EXPECT_EQ(dl.body, content);
    EXPECT_EQ(h.call("DELETE", "/api/files/" + id).status, 200);
  }
  EXPECT_TRUE(filesIn(filesDir).empty());
  reopened->reset();
  (void)base::RemoveAll(dir);
}

// A record written before stored names were made safe names its bytes by
// the shown name; it is still found, served and deleted.
TEST(FileStoreNames, RecordsOfEarlierVersionsAreStillServed) {
  store::State st;
  model::FileRecord f;
  f.ID = "file_0ld0ld00";
  f.Name = "Old App.ipa";
  f.Kind = "ipa";
  f.Size = 3;
  st.Files.push_back(f);
  TestStore ts(st);
  writeFile(ts->FilesDir() + "/file_0ld0ld00_Old App.ipa", "old");
  Harness h({.store = ts.get(), .demo = true});
  auto dl = h.get("/api/files/file_0ld0ld00/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "old");
  EXPECT_EQ(h.call("DELETE", "/api/files/file_0ld0ld00").status, 200);
  EXPECT_TRUE(filesIn(ts->FilesDir()).empty());
}

TEST(FileHelpers, StoredNamesAreSafeAndShort) {
  EXPECT_EQ(storedFileName("file_1", "App.ipa"), "file_1_App.ipa");
  EXPECT_EQ(storedFileName("file_1", "a:b*c?\"<>|\x01.ipa"), "file_1_a_b_c______.ipa");
  EXPECT_EQ(storedFileName("file_1", "\xef\xbf\xbdx"), "file_1__x");
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "应";
  std::string got = storedFileName("file_1", cjk + ".ipa");
  EXPECT_LE(got.size(), 7 + kStoredNameMax);
  EXPECT_TRUE(base::HasSuffix(got, "应.ipa")) << got;
  EXPECT_TRUE(base::ValidUTF8(got));
}

TEST(FileHelpers, DuplicateBuildSearch) {
  auto res = [](std::string type, std::string id, json::Object attrs, std::map<std::string, std::string> rel = {}) {
    apple::ASCResource r;
    r.Type = std::move(type);
    r.ID = std::move(id);
    r.Attributes = std::move(attrs);
    for (auto& [k, v] : rel) {
      auto parsed = json::Parse(R"({"data":{"type":"x","id":")" + v + "\"}}");
      r.Relationships[k] = *parsed;
    }
    return r;
  };
  std::vector<apple::ASCResource> builds = {
      res("builds", "B1", {{"version", json::Value("42")}}, {{"preReleaseVersion", "P1"}}),
      res("builds", "B2", {{"version", json::Value("42")}}, {{"preReleaseVersion", "P2"}}),
      res("builds", "B3", {{"cfBundleVersion", json::Value(" 7 ")}}),
  };
  std::vector<apple::ASCResource> included = {
      res("preReleaseVersions", "P1", {{"version", json::Value("2.0")}, {"platform", json::Value("IOS")}}),
      res("preReleaseVersions", "P2", {{"version", json::Value("1.0")}, {"platform", json::Value("MAC_OS")}}),
  };
  EXPECT_EQ(findDuplicateRemoteBuild(builds, included, "2.0", "42", "ios"), "B1");
  EXPECT_EQ(findDuplicateRemoteBuild(builds, included, "1.0", "42", "IOS"), "") << "other platform";
  EXPECT_EQ(findDuplicateRemoteBuild(builds, included, "3.0", "42", "IOS"), "") << "other version";
  EXPECT_EQ(findDuplicateRemoteBuild(builds, included, "9.9", "7", "IOS"), "B3") << "no facts to contradict";
  EXPECT_EQ(findDuplicateRemoteBuild(builds, included, "2.0", " ", "IOS"), "");
}

TEST(FileHelpers, NumbersAndPlatforms) {
  struct {
    json::Value v;
    int64_t want;
  } cases[] = {{json::Value(8.9), 8}, {json::Value(-3), -3}, {json::Value(" 12abc"), 12}, {json::Value("abc"), 0},
               {json::Value(true), 0}, {json::Value(), 0}};
  for (const auto& c : cases) EXPECT_EQ(intFromAny(&c.v), c.want);
  EXPECT_EQ(detectPackagePlatform("pkg", "", nullptr), "MAC_OS");
  EXPECT_EQ(detectPackagePlatform("ipa", "", nullptr), "IOS");
  inspect::Result r;
  r.Info["supported_platforms"] = json::Value(json::Array{json::Value(""), json::Value("MacOSX")});
  EXPECT_EQ(detectPackagePlatform("ipa", " ", &r), apple::NormalizeBuildPlatform("MacOSX"));
  EXPECT_EQ(uploadedName(std::string("a/b\\c\0d.ipa", 11)), "cd.ipa");
}

// Nothing processes a package in demo mode: it stands for a build of its
// app that is ready at once, made once however often it is uploaded.
TEST(DemoUpload, APackageOfAStoredAppIsAReadyBuild) {
  SKIP_WITHOUT_POSIX_SHELL();
  store::State initial;
  model::App app;
  app.ID = "app_demo1";
  app.BundleID = "com.example.demo";
  initial.Apps.push_back(app);
  TestStore ts(initial);
  Harness h({.store = ts.get(), .demo = true});
  auto send = [&](const std::string& bundle) {
    std::string ipa = base::JoinPath(ts.dir(), bundle + ".ipa");
    install::testing::writePythonIPA(ipa, bundle, "42", "Demo");
    return h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                  multipart({{"file", "demo.ipa", base::ReadFile(ipa).value_or("")}}));
  };
  ASSERT_EQ(send("com.example.demo").status, 200);
  ASSERT_EQ(send("com.example.demo").status, 200);
  ASSERT_EQ(send("com.example.other").status, 200);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Builds.size(), 1u);
  EXPECT_EQ(st.Builds[0].AppID, "app_demo1");
  EXPECT_EQ(st.Builds[0].BuildNumber, "42");
  EXPECT_EQ(st.Builds[0].Version, "1.0");
  EXPECT_EQ(st.Builds[0].ProcessingState, "VALID");
  EXPECT_EQ(st.Builds[0].ID.rfind("build_", 0), 0u) << st.Builds[0].ID;
  EXPECT_EQ(st.Builds[0].FileID, st.Files.back().ID) << "the first upload's file";
  auto listed = h.get("/api/account/apps/app_demo1/builds");
  EXPECT_NE(listed.body.find("\"processing_state\":\"VALID\""), std::string::npos) << listed.body;
}

// A live engine with an App Store Connect key and the fake service.
class LiveUpload : public ::testing::Test {
 protected:
  static store::State keyState() {
    store::State st;
    addActiveAccount(st, "acct1", "apikey");
    model::App app;
    app.ID = "app_local1";
    app.BundleID = "COM.Example.Demo";
    st.Apps.push_back(app);
    return st;
  }
  LiveUpload() : ts(keyState()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    ipa = base::JoinPath(ts.dir(), "demo.ipa");
#ifndef _WIN32  // the package is written by python3; the cases skip on Windows
    install::testing::writePythonIPA(ipa, "com.example.demo", "42", "Demo");
#endif
    asc.On("GET", "/v1/apps", [](const fakes::RecordedRequest&) {
      return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("apps", "ASC9", R"({"bundleId":"com.example.demo"})")}));
    });
    asc.On("GET", "/v1/builds", [](const fakes::RecordedRequest&) {
      return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("builds", "B77", R"({"version":"42"})")}));
    });
    asc.EnableBuildUploads(1 << 20);
  }
  Reply upload(const std::string& query) {
    auto bytes = base::ReadFile(ipa);
    return h.call("POST", "/api/files" + query,
                  {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                  multipart({{"file", "demo.ipa", *bytes}}));
  }
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
  std::string ipa;
};

TEST_F(LiveUpload, DuplicateIsAConflictWithLogsAndForceUploads) {
  SKIP_WITHOUT_POSIX_SHELL();
  auto dup = upload("");
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(dup.json()["code"].stringOr(""), "CONFLICT");
  EXPECT_NE(dup.message().find("App Store Connect 已存在构建版本 1.0 (42)"), std::string::npos) << dup.body;
  ASSERT_NE(dup.json().find("logs"), nullptr);
  EXPECT_TRUE(filesIn(ts->FilesDir()).empty());
  EXPECT_TRUE(ts.snapshot().Files.empty());

  auto forced = upload("?force=1");
  ASSERT_EQ(forced.status, 200) << forced.body;
  auto d = forced.data();
  EXPECT_EQ(d["bundle_id"].stringOr(""), "com.example.demo");
  std::string uploadID = d["asc_upload_id"].stringOr("");
  ASSERT_FALSE(uploadID.empty());
  auto st = ts.snapshot();
  ASSERT_FALSE(st.Builds.empty());
  EXPECT_EQ(st.Builds[0].ID, "upload_" + uploadID);
  EXPECT_EQ(st.Builds[0].ProcessingState, "PROCESSING");
  EXPECT_EQ(st.Builds[0].AppID, "app_local1") << "tied to the local app of the bundle id";
  EXPECT_EQ(st.Files.size(), 1u);
}

TEST_F(LiveUpload, LocalOnlyMakesNoCall) {
  SKIP_WITHOUT_POSIX_SHELL();
  auto rep = upload("?upload_asc=0");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data().find("asc_upload_id"), nullptr);
  EXPECT_EQ(rep.data().find("asc_skipped_reason"), nullptr);
  EXPECT_TRUE(asc.Requests("GET", "/v1/apps").empty());
}

// An upload cut by a kill leaves its bytes in the files folder without a
// record; the next start removes them, and nothing a record names or that
// an upload did not write.
TEST(FileLeftovers, AStartingEngineRemovesPayloadsNoRecordNames) {
  TestStore ts;
  const std::string dir = ts->FilesDir();
  const std::string moved = "/nowhere/old-data/files/file_bbbb2222_Moved.ipa";
  ASSERT_FALSE(ts->Mutate([&](store::State& st) -> base::Error {
    st.Files.push_back({.ID = "file_aaaa1111", .Name = "App.ipa", .Path = dir + "/file_aaaa1111_App.ipa"});
    // The data folder was moved since: the record still names the file.
    st.Files.push_back({.ID = "file_bbbb2222", .Name = "Moved.ipa", .Path = moved});
    return {};
  }));
  const char* recorded[] = {"file_aaaa1111_App.ipa", "file_bbbb2222_Moved.ipa"};
  const char* orphans[] = {"file_cccc3333_Cut.ipa", "file_dddd4444_half.zip", "file_aaaa1111_App.ipa.old"};
  const char* others[] = {"notes.txt", "file_", ".file_eeee5555_x"};
  for (const char* f : recorded) writeFile(dir + "/" + f, "payload");
  for (const char* f : orphans) writeFile(dir + "/" + f, std::string(4096, 'x'));
  for (const char* f : others) writeFile(dir + "/" + f, "keep");
  ASSERT_EQ(::mkdir((dir + "/file_ffff6666_folder").c_str(), 0700), 0);
#ifndef _WIN32  // links need privileges on Windows
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/file_9999aaaa_link").c_str()), 0);
#endif

  auto eng = Server::New(ts.get(), true, "127.0.0.1:0", "");
  for (const char* f : orphans) EXPECT_NE(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  for (const char* f : recorded) EXPECT_EQ(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  for (const char* f : others) EXPECT_EQ(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/file_ffff6666_folder").c_str(), &st), 0) << "a folder is not ours to remove";
#ifndef _WIN32
  EXPECT_EQ(::lstat((dir + "/file_9999aaaa_link").c_str(), &st), 0) << "nor a link";
#endif
}

// A file uploaded through the route is still served after a restart that
// swept a cut upload's bytes beside it.
TEST_F(FileStore, AnUploadedFileOutlivesTheSweepOfACutOne) {
  auto up = upload(multipart({{"file", "Kept.zip", "PK-bytes"}}), "?local_only=1");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = up.data()["file"]["id"].stringOr("");
  ASSERT_FALSE(id.empty());
  writeFile(filesDir() + "/file_0000cccc_Cut.zip", "half");
  h.eng = Server::New(ts.get(), true, "127.0.0.1:0", "");
  EXPECT_NE(::access((filesDir() + "/file_0000cccc_Cut.zip").c_str(), F_OK), 0);
  auto got = h.call("GET", "/api/files/" + id + "/download", {}, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "PK-bytes");
}

// The lines of a streamed reply, each parsed.
std::vector<json::Value> eventLines(const std::string& body) {
  std::vector<json::Value> out;
  for (const auto& line : base::Split(body, "\n")) {
    if (base::IsBlank(line)) continue;
    auto v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

// Asked to, the engine reports its own work on the package while the
// client waits (what it read of the package first, progress, heartbeats),
// and its usual reply comes last as one line.
TEST_F(LiveUpload, StreamedReplyTellsThePackageProgressAndEndsWithTheReply) {
  SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* query;
    int status;         // of the reply line
    const char* code;   // the reply's error code ("" on success)
  };
  std::vector<Case> cases = {
      {"?progress=1&heartbeat_ms=1", 409, "CONFLICT"},  // the fake lists build 42 already
      {"?force=1&progress=1&heartbeat_ms=50", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rep = upload(c.query);
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.header.Get("Content-Type").find("application/x-ndjson"), std::string::npos);
    auto evs = eventLines(rep.body);
    ASSERT_GE(evs.size(), 2u) << rep.body;
    EXPECT_EQ(evs.front()["event"].stringOr(""), "package");
    EXPECT_EQ(evs.front()["bundle_id"].stringOr(""), "com.example.demo");
    EXPECT_EQ(evs.front()["build"].stringOr(""), "42");
    EXPECT_EQ(evs.front()["version"].stringOr(""), "1.0");
    json::Value last = evs.back();
    EXPECT_EQ(last["event"].stringOr(""), "reply");
    EXPECT_EQ(last["status"].numberOr(0), c.status);
    if (c.status == 200) {
      EXPECT_FALSE(last["reply"]["data"]["asc_upload_id"].stringOr("").empty()) << rep.body;
      bool uploadStage = false;
      for (size_t i = 1; i + 1 < evs.size(); ++i) {
        std::string kind = evs[i]["event"].stringOr("");
        EXPECT_TRUE(kind == "progress" || kind == "heartbeat") << kind;
        if (evs[i]["stage"].stringOr("") == "upload") {
          uploadStage = true;
          EXPECT_LE(evs[i]["sent"].numberOr(-1), evs[i]["total"].numberOr(0));
        }
      }
      EXPECT_TRUE(uploadStage) << rep.body;
    } else {
      EXPECT_EQ(last["reply"]["code"].stringOr(""), c.code) << rep.body;
      EXPECT_NE(last["reply"].find("logs"), nullptr);
    }
  }
}

// What App Store Connect holds of a build number decides the next upload
// of it, whatever this engine remembers: the same file (by checksum) is
// taken as it is, another file is refused naming the number, and an upload
// whose file never arrived is deleted before the package goes again.
TEST(LiveUploadAgain, TheBuildUploadsAtAppStoreConnectDecide) {
  SKIP_WITHOUT_POSIX_SHELL();
  const std::string key = fakes::GenerateECPKCS8();
  TestStore made;
  std::string first = base::JoinPath(made.dir(), "first.ipa"), other = base::JoinPath(made.dir(), "other.ipa");
#ifndef _WIN32  // the packages are written by python3; the case skips on Windows
  install::testing::writePythonIPA(first, "com.example.demo", "42", "Demo");
  install::testing::writePythonIPA(other, "com.example.demo", "42", "Demo", 512);
#endif
  struct Case {
    std::string name;
    bool freshEngine;       // the second request reaches a new engine (a new CI runner)
    bool firstFileArrives;  // the first upload's file reached App Store Connect
    std::string againPath;  // the package sent the second time
    int status;             // of the second reply
    bool adopted;           // the second reply takes the first upload
    size_t uploadsCreated;  // POST /v1/buildUploads over both requests
    size_t uploadsLeft;     // build uploads App Store Connect holds at the end
  };
  const std::vector<Case> cases = {
      {"same file, same engine", false, true, first, 200, true, 1, 1},
      {"same file, fresh engine", true, true, first, 200, true, 1, 1},
      {"another file under the number", false, true, other, 409, false, 1, 1},
      {"another file, fresh engine", true, true, other, 409, false, 1, 1},
      {"first file never arrived", true, false, first, 200, false, 2, 1},
      {"first file never arrived, another file", true, false, other, 200, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeASC asc;
    asc.EnableState();
    asc.Put("apps", "ASC9", {{"bundleId", "com.example.demo"}, {"name", "Demo"}, {"sku", "D"}, {"primaryLocale", "en-US"}});
    asc.EnableBuildUploads(1 << 12, false);
    auto engine = [&](TestStore& ts) {
      ts.setSecret("acct1", key, "");
      auto h = std::make_unique<Harness>(HarnessOptions{.store = ts.get(), .demo = false});
      h->eng->ASCBaseURL = asc.BaseURL();
      return h;
    };
    auto state = [] {
      store::State st;
      addActiveAccount(st, "acct1", "apikey");
      return st;
    };
    auto send = [](Harness& h, const std::string& path) {
      return h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                    multipart({{"file", "demo.ipa", base::ReadFile(path).value_or("")}}));
    };
    TestStore ts1(state()), ts2(state());
    auto h1 = engine(ts1);
    // The first file's bytes are cut off on the way: its upload waits at
    // App Store Connect for a file that never comes.
    if (!c.firstFileArrives) asc.ChunkStatus = [](int, int) { return 400; };
    auto one = send(*h1, first);
    asc.ChunkStatus = nullptr;
    if (c.firstFileArrives) {
      ASSERT_EQ(one.status, 200) << one.body;
    } else {
      ASSERT_GE(one.status, 400) << one.body;
    }
    std::unique_ptr<Harness> h2;
    Harness& again = c.freshEngine ? *(h2 = engine(ts2)) : *h1;
    TestStore& againStore = c.freshEngine ? ts2 : ts1;
    const size_t filesBefore = againStore.snapshot().Files.size();
    const size_t chunksBefore = static_cast<size_t>(asc.ChunksAccepted());
    auto two = send(again, c.againPath);
    EXPECT_EQ(two.status, c.status) << two.body;
    EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), c.uploadsCreated) << two.body;
    EXPECT_EQ(asc.All("buildUploads").size(), c.uploadsLeft);
    if (c.status == 200) {
      EXPECT_EQ(two.data()["adopted"].boolOr(false), c.adopted) << two.body;
      if (c.adopted) {
        EXPECT_EQ(two.data()["asc_upload_id"], one.data()["asc_upload_id"]) << two.body;
        EXPECT_EQ(static_cast<size_t>(asc.ChunksAccepted()), chunksBefore) << "no byte is sent again";
      }
      EXPECT_EQ(againStore.snapshot().Files.size(), filesBefore + 1) << "the package is kept";
    } else {
      // The refusal names the number and what to do; nothing of the
      // package went, and nothing stored before is lost.
      EXPECT_EQ(two.json()["code"].stringOr(""), "CONFLICT") << two.body;
      EXPECT_NE(two.message().find("构建号 42"), std::string::npos) << two.body;
      EXPECT_NE(two.message().find("递增构建号"), std::string::npos) << two.body;
      EXPECT_EQ(static_cast<size_t>(asc.ChunksAccepted()), chunksBefore);
      EXPECT_EQ(againStore.snapshot().Files.size(), filesBefore);
    }
  }
}

// Forced, a build is sent again even when App Store Connect holds it.
TEST_F(LiveUpload, ForcedTheSameBuildIsSentAgain) {
  SKIP_WITHOUT_POSIX_SHELL();
  auto first = upload("?force=1");
  ASSERT_EQ(first.status, 200) << first.body;
  auto forced = upload("?force=1");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 2u);
  EXPECT_EQ(forced.data().find("adopted"), nullptr) << forced.body;
}

// A client that hangs up while its package goes to App Store Connect (a
// CI job killed) does not stop the upload: the engine sends every part,
// commits and keeps the record.
TEST(LiveUploadHangUp, TheEngineFinishesAndCommitsWithoutTheClient) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts([] {
    store::State st;
    addActiveAccount(st, "acct1", "apikey");
    return st;
  }());
  ts.setSecret("acct1", fakes::GenerateECPKCS8(), "");
  fakes::FakeASC asc;
  asc.EnableBuildUploads(256, false);
  asc.On("GET", "/v1/apps", [](const fakes::RecordedRequest&) {
    return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("apps", "ASC9", R"({"bundleId":"com.example.demo"})")}));
  });
  asc.On("GET", "/v1/builds", [](const fakes::RecordedRequest&) { return FakeReply::JSON(200, fakes::ListReply({})); });
  asc.ChunkStatus = [](int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  };
  std::string ipa = base::JoinPath(ts.dir(), "demo.ipa");
#ifndef _WIN32  // the package is written by python3; the case skips on Windows
  install::testing::writePythonIPA(ipa, "com.example.demo", "42", "Demo");
#endif
  Harness h({.socket = true, .store = ts.get(), .demo = false});
  h.eng->ASCBaseURL = asc.BaseURL();
  h.start();
  {
    std::string body = multipart({{"file", "demo.ipa", base::ReadFile(ipa).value_or("")}});
    net::testing::RawConn c(h.port());
    ASSERT_TRUE(c.connected());
    std::string req = "POST /api/files?progress=1&heartbeat_ms=50 HTTP/1.1\r\nHost: " + h.hostport() +
                      "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(c.send(req));
    // Gone once the first part is on its way.
    for (int i = 0; i < 500 && asc.ChunksAccepted() == 0 && asc.Attempts(1) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool committed = false;
  for (int i = 0; i < 1000 && !committed; ++i) {
    committed = !ts.snapshot().Files.empty();
    if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(committed) << "the record is stored";
  EXPECT_EQ(asc.Count("PATCH", "/v1/buildUploadFiles/*"), 1u) << "committed";
  EXPECT_GT(asc.ChunksAccepted(), 1);
  auto st = ts.snapshot();
  ASSERT_FALSE(st.Builds.empty());
  EXPECT_TRUE(base::HasPrefix(st.Builds[0].ID, "upload_"));
}

// Each call of the upload exchange meets each way App Store Connect fails
// (refusals, a reset before the change, a reply lost after it, a reply
// that stalls and never comes), then the job runs again. The first reply
// tells what App Store Connect answered, or that the outcome is unknown;
// the runs after it send the package or take the upload already made, and
// App Store Connect ends with exactly one build either way.
TEST(LiveUploadFaults, EveryFaultAtEachCallEndsWithOneBuild) {
  SKIP_WITHOUT_POSIX_SHELL();
  using Fault = fakes::FakeASC::Fault;
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"POST", "/v1/buildUploads"}, {"POST", "/v1/buildUploadFiles"}, {"PATCH", "/v1/buildUploadFiles/*"}};
  std::vector<Fault> faults = fakes::FakeASC::EveryFault();
  for (auto& f : faults) f.stall = std::chrono::milliseconds(200);  // held that long, then cut off
  const std::string key = fakes::GenerateECPKCS8();
  std::string body;
  {
    TestStore made;
    std::string ipa = base::JoinPath(made.dir(), "demo.ipa");
#ifndef _WIN32  // the package is written by python3; the case skips on Windows
    install::testing::writePythonIPA(ipa, "com.example.demo", "42", "Demo");
#endif
    body = multipart({{"file", "demo.ipa", base::ReadFile(ipa).value_or("")}});
  }
  for (const auto& [method, path] : calls) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(method + " " + path + ": " + fault.Name());
      // The CI job's engine and its store live through all three runs.
      TestStore ts([] {
        store::State st;
        addActiveAccount(st, "acct1", "apikey");
        return st;
      }());
      ts.setSecret("acct1", key, "");
      fakes::FakeASC asc;
      asc.EnableState();
      asc.Put("apps", "ASC9", {{"bundleId", "com.example.demo"}, {"name", "Demo"}, {"sku", "D"}, {"primaryLocale", "en-US"}});
      asc.EnableBuildUploads(1 << 12, false);
      Harness h({.store = ts.get(), .demo = false});
      h.eng->ASCBaseURL = asc.BaseURL();
      auto send = [&] {
        return h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                      body);
      };
      asc.InjectFault(method, path, 1, fault);
      auto first = send();
      if (fault.kind == Fault::Kind::Answer) {
        EXPECT_GE(first.status, 400) << first.body;
        EXPECT_EQ(first.json()["apple_status"].numberOr(0), fault.status) << first.body;
        if (fault.retryAfter >= 0) {
          EXPECT_EQ(first.json()["retry_after"].numberOr(-1), fault.retryAfter) << first.body;
        }
      } else {
        // Sent and no reply: App Store Connect is asked at once what it
        // holds. The upload whose file it took is the one made; one whose
        // file never came is deleted and the package sent once more.
        EXPECT_EQ(first.status, 200) << first.body;
      }
      asc.ClearFaults();
      auto again = send();
      if (again.status != 409) {
        EXPECT_EQ(again.status, 200) << again.body;
      }
      // Once more, as a job run a third time: the committed build is not sent again.
      auto third = send();
      if (third.status == 200) {
        EXPECT_EQ(third.data()["asc_upload_id"], again.data()["asc_upload_id"]) << third.body;
      } else {
        EXPECT_EQ(third.status, 409) << third.body;
      }
      // A listing shows what App Store Connect holds now.
      net::testing::RawConn c(asc.Port());
      ASSERT_TRUE(c.send("GET /v1/builds HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(c.read().status, 200);
      EXPECT_EQ(asc.All("builds").size(), 1u) << "first: " << first.body << "\nagain: " << again.body;
      EXPECT_EQ(asc.All("buildUploads").size(), 1u) << "first: " << first.body << "\nagain: " << again.body;
    }
  }
}

// A data folder deep enough that every path in it passes Windows' old
// 260-character limit, and an upload with a long name of its own: the file
// is stored, served back, inspected for its install options, made an
// install manifest of, and removed; the local CA is made in that folder, so
// the links go over HTTPS. On Windows through the wide calls with the
// long-path form; nothing is accepted that cannot be read back.
TEST(FileStoreLongPaths, EveryStepWorksInADataFolderOver300Characters) {
  std::string top = tempDir("long");
  std::string dir = base::JoinPath(base::JoinPath(base::JoinPath(top, std::string(120, 'a')), std::string(120, 'b')),
                                   std::string(70, 'c') + " 数据");
  ASSERT_GT(dir.size(), 300u);
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  ASSERT_FALSE(base::WriteFile(base::JoinPath(dir, "state.json"), "{}", 0600));
  EnvGuard env({{"VELLUMAR_INSTALL_PORT", std::to_string(testutil::FreeLoopbackPort()).c_str()},
                {"VELLUMAR_INSTALL_HTTPS_PORT", std::to_string(testutil::FreeLoopbackPort()).c_str()},
                {"VELLUMAR_LAN_HOST", "192.168.1.20"}});
  std::string ipa = base::JoinPath(top, "demo.ipa");
  install::testing::writePythonIPA(ipa, "com.example.demo", "42", "Demo & <Co>");
  auto bytes = base::ReadFile(ipa);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  {
    auto opened = store::Open(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> st = std::move(opened).value();
    Harness h({.socket = true, .store = st.get(), .demo = true});
    h.start();
    for (const char* f : {install::kCACertFile, install::kCAKeyFile, install::kLeafCertFile, install::kLeafKeyFile})
      EXPECT_TRUE(base::FileExists(base::JoinPath(dir, f))) << f << " not made";
    EXPECT_GT(h.eng->installHTTPSPort(), 0) << "the install links fell back to http://";

    const std::string name = "Release-" + std::string(118, 'x') + ".ipa";
    auto up = h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                     multipart({{"file", name, *bytes}}));
    ASSERT_EQ(up.status, 200) << up.body;
    std::string id = up.data()["file"]["id"].stringOr("");
    EXPECT_EQ(up.data()["bundle_id"].stringOr(""), "com.example.demo") << "the stored package was not inspected";
    std::string stored = st->Snapshot().Files.at(0).Path;
    EXPECT_GT(stored.size(), 400u);
    EXPECT_EQ(base::ReadFile(stored).value_or(""), *bytes);

    auto down = h.get("/api/files/" + id + "/download");
    ASSERT_EQ(down.status, 200) << down.body;
    EXPECT_EQ(down.body, *bytes);

    auto opts = h.get("/api/files/" + id + "/install-options");
    ASSERT_EQ(opts.status, 200) << opts.body;
    EXPECT_EQ(opts.data()["bundle_id"].stringOr(""), "com.example.demo");
    EXPECT_TRUE(opts.data()["https_enabled"].boolOr(false));
    EXPECT_TRUE(base::HasPrefix(opts.data()["manifest_url"].stringOr(""), "https://192.168.1.20:"))
        << opts.data()["manifest_url"].stringOr("");
    auto manifest = h.get("/install/" + id + ".plist");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_NE(manifest.body.find("<string>com.example.demo</string>"), std::string::npos) << manifest.body;
    auto package = h.get("/install/" + id + ".ipa");
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body, *bytes);

    auto del = h.call("DELETE", "/api/files/" + id);
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(base::FileExists(stored)) << "deleted while the file stays on disk";
    EXPECT_EQ(h.get("/api/files/" + id + "/download").status, 404);
  }
  EXPECT_FALSE(base::RemoveAll(top));
  EXPECT_FALSE(base::FileExists(top));
}

// Install options name the USB tool the device list would start: found
// along the search path as the system splits it (on Windows a quoted
// folder holding ";", with an extension Windows starts).
TEST(FileStoreTools, InstallOptionsFindTheUSBToolOnThePath) {
  TestStore ts;
  std::string tools = base::JoinPath(ts.dir(), "tools; v2");
  ASSERT_FALSE(base::MkdirAll(tools, 0700));
#ifdef _WIN32
  std::string tool = tools + "\\ideviceinstaller.exe";
  auto stub = base::ReadFile(VELLUMAR_TOOL_STUB);
  ASSERT_TRUE(stub.ok()) << stub.error().message();
  ASSERT_FALSE(base::WriteFile(tool, *stub, 0700));
  std::string path = "C:\\no\\such\\folder;\"" + tools + "\";C:\\windows\\system32";
#else
  std::string tool = tools + "/ideviceinstaller";
  ASSERT_FALSE(base::WriteFile(tool, "#!/bin/sh\nexit 0\n", 0700));
  std::string path = "/no/such/folder:" + tools + ":/usr/bin:/bin";
#endif
  EnvGuard env({{"PATH", path.c_str()}, {"PATHEXT", ".COM;.EXE;.BAT"}, {"VELLUMAR_USBMUXD_ADDR", "127.0.0.1:1"}});
  std::string ipa = base::JoinPath(ts.dir(), "demo.ipa");
  install::testing::writePythonIPA(ipa, "com.example.demo", "42", "Demo & <Co>");
  Harness h({.store = ts.get(), .demo = true});
  auto up = h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                   multipart({{"file", "demo.ipa", base::ReadFile(ipa).value_or("")}}));
  ASSERT_EQ(up.status, 200) << up.body;
  auto opts = h.get("/api/files/" + up.data()["file"]["id"].stringOr("") + "/install-options");
  ASSERT_EQ(opts.status, 200) << opts.body;
  json::Value usb = opts.data()["usb"];
  EXPECT_TRUE(usb["libimobiledevice"].boolOr(false)) << opts.body;
  EXPECT_TRUE(usb["supported"].boolOr(false));
  EXPECT_EQ(base::ToLower(usb["binary"].stringOr("")), base::ToLower(tool));
}

}  // namespace
}  // namespace vellumar::engine
