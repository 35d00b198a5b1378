// Behaviour of the file, install, build-wait, version and list-reading
// commands against the fake engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <zip.h>
#else
#include <sys/sysmacros.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "cli/store_util.h"
#include "testutil/posix_only.h"

namespace vellumar::cli {
namespace {

using testing::Reply;
using namespace std::chrono_literals;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An app package as a zip tool writes it: Payload/<name>.app with its
// Info.plist, built by Python's zipfile and plistlib (under wine, which has
// no python3, the same members as plistlib writes them, zipped by libzip).
void makeIPA(const std::string& path) {
#ifdef _WIN32
  static const std::string info =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.demo</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
      "\t<key>CFBundleVersion</key>\n\t<string>7</string>\n"
      "</dict>\n</plist>\n";
  static std::string exe;
  exe.clear();
  for (int i = 0; i < 64; ++i) exe += "\xcf\xfa\xed\xfe";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (auto [name, bytes] : {std::pair<const char*, const std::string*>{"Payload/Demo.app/Info.plist", &info},
                             {"Payload/Demo.app/Demo", &exe}}) {
    zip_int64_t i = zip_file_add(z, name, zip_source_buffer(z, bytes->data(), bytes->size(), 0), ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  return;
#endif
  std::string cmd =
      "python3 -c 'import sys,zipfile,plistlib\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
      "z.writestr(\"Payload/Demo.app/Info.plist\",plistlib.dumps({\"CFBundleIdentifier\":\"com.example.demo\","
      "\"CFBundleShortVersionString\":\"1.0\",\"CFBundleVersion\":\"7\"}))\n"
      "z.writestr(\"Payload/Demo.app/Demo\",b\"\\xcf\\xfa\\xed\\xfe\"*64)\n"
      "z.close()' " +
      path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Time of the build wait without waiting: every pause is recorded and
// moves the clock on.
struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<base::Duration> sleeps;
  WaitClock clock{[this] { return t; },
                  [this](base::Duration d) {
                    sleeps.push_back(d);
                    t += d;
                  }};
};

class FileCommands : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    setWaitClock(&fc.clock);
  }
  void TearDown() override {
    setWaitClock(nullptr);
    EngineCommandTest::TearDown();
  }
  // The builds of app1 answered by a script of replies, the last one
  // repeated.
  void scriptBuilds(const std::string& route, std::vector<Reply> replies) {
    auto n = std::make_shared<size_t>(0);
    fake.on("GET " + route, [n, replies](const httplib::Request&) {
      return replies[std::min((*n)++, replies.size() - 1)];
    });
  }
  FakeClock fc;
};

const Reply kFail{500, R"({"code":"UPSTREAM_ERROR","error":"asc down","message":"asc down"})"};
Reply builds(const std::string& list) { return Reply{200, R"({"data":)" + list + "}"}; }

TEST_F(FileCommands, UploadWaitBacksOffUntilTheDeadline) {
  std::string ipa = dir + "/Demo.ipa";
  makeIPA(ipa);
  auto sent = std::make_shared<std::string>();
  fake.on("POST /api/files", [sent](const httplib::Request& req) {
    if (req.has_file("file")) {
      auto f = req.get_file_value("file");
      *sent = f.filename + ":" + f.content;
    }
    return Reply{200, R"({"data":{"file":{"id":"f1","name":"Demo.ipa","kind":"ipa"},"bundle_id":"com.example.demo",)"
                      R"("build":"7","asc_upload_id":"U1"}})"};
  });
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"other","bundle_id":"x"},{"id":"app1","bundle_id":"com.example.demo"}]})");
  scriptBuilds("/api/account/apps/app1/builds",
               {builds(R"([{"id":"upload_U1","build_number":"7","processing_state":"PROCESSING"}])")});

  auto r = run({"--json", "upload", ipa, "--wait"});
  EXPECT_EQ(r.exit, 14);
  EXPECT_EQ(r.err.message(), "等待构建处理超时 (15m0s)");
  EXPECT_EQ(BuildErrorEnvelope(r.err).Detail.ExitCode, 14);
  auto reqs = fake.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /api/files");
  EXPECT_TRUE(base::HasPrefix(*sent, "Demo.ipa:PK\x03\x04")) << *sent;
  EXPECT_EQ(sent->size(), std::string("Demo.ipa:").size() + readAll(ipa).size());
  EXPECT_EQ(reqs[2].target, "/api/account/apps/app1/builds");
  EXPECT_EQ(reqs[3].target, "/api/account/apps/app1/builds?refresh=1");
  std::vector<double> want = {2, 3, 4.5, 6.75, 10.125, 15.1875, 22.78125, 30, 30};
  ASSERT_GT(fc.sleeps.size(), want.size());
  for (size_t i = 0; i < fc.sleeps.size(); ++i) {
    double got = std::chrono::duration<double>(fc.sleeps[i]).count();
    EXPECT_DOUBLE_EQ(got, i < want.size() ? want[i] : 30.0) << i;
  }
}

// The upload's ID names no build App Store Connect lists: the wait finds
// the processed build by the package's number within its version, and
// tells standard error how long it has waited (at most every 30 s off a
// terminal).
TEST_F(FileCommands, UploadWaitFindsTheBuildByNumberAndVersionAndReportsProgress) {
  std::string ipa = dir + "/Demo.ipa";
  makeIPA(ipa);
  fake.reply("POST /api/files", 200,
             R"({"data":{"file":{"id":"f1","kind":"ipa"},"bundle_id":"com.example.demo","build":"7","version":"1.0",)"
             R"("asc_upload_id":"buildUploads-1"}})");
  Reply pending = builds(R"([{"id":"upload_buildUploads-1","build_number":"7","version":"1.0","processing_state":"PROCESSING"},)"
                         R"({"id":"b-0.9","build_number":"7","version":"0.9","processing_state":"VALID"}])");
  std::vector<Reply> script(8, pending);
  script.push_back(builds(R"([{"id":"b-1.0","build_number":"7","version":"1.0","processing_state":"VALID"}])"));
  scriptBuilds("/api/account/apps/A1/builds", script);
  auto r = run({"--json", "upload", ipa, "--wait", "--app", "A1"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("\"id\": \"b-1.0\""), std::string::npos) << r.out;
  ASSERT_TRUE(json::Parse(r.out).ok()) << "one document on standard output";
  // Nine polls over 2+3+4.5+6.75+10.125+15.1875+22.78125+30 s: progress at
  // the first poll and then once 30 s have passed since the last report.
  // (The hand-off's own progress comes first, as events without polls.)
  std::vector<std::string> lines;
  for (const auto& l : base::Split(r.err_text, "\n"))
    if (!l.empty() && base::Contains(l, "\"polls\"")) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << r.err_text;
  EXPECT_LT(lines.size(), 9u) << r.err_text;
  auto first = json::Parse(lines.front());
  ASSERT_TRUE(first.ok()) << lines.front();
  EXPECT_EQ(textOf(*first, "event"), "progress");
  // Neither the placeholder nor the other version's build is the one.
  EXPECT_EQ(textOf(*first, "state"), "NOT_LISTED");
  EXPECT_EQ(textOf(json::Parse(lines.back()).value_or(json::Value()), "state"), "VALID");

  // Text mode: a line naming the time waited and the state.
  auto text = run({"upload", ipa, "--wait", "--app", "A1"});
  ASSERT_FALSE(text.err) << text.err.message();
  EXPECT_NE(text.err_text.find("已等待"), std::string::npos) << text.err_text;
}

TEST_F(FileCommands, UploadWaitToleratesThreeFailuresInARow) {
  std::string ipa = dir + "/Demo.ipa";
  makeIPA(ipa);
  fake.reply("POST /api/files", 200, R"({"data":{"file":{"id":"f1"},"build":"7"}})");
  fake.reply("GET /api/files/f1/inspect", 200, R"({"data":{"kind":"ipa"}})");
  Reply processing = builds(R"([{"id":"b1","build_number":"7","processing_state":"PROCESSING"}])");
  scriptBuilds("/api/account/apps/A1/builds",
               {kFail, kFail, kFail, processing, kFail, kFail, kFail,
                builds(R"([{"id":"b0","build_number":"6","state":"FAILED"},{"id":"b1","build_number":"7","state":"valid"}])")});
  auto r = run({"upload", ipa, "--wait", "--inspect", "--app", "A1", "--quiet", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("\"build\": {\n    \"build_number\": \"7\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"inspect\": {\n    \"kind\": \"ipa\""), std::string::npos) << r.out;
  EXPECT_EQ(count("GET /api/account/apps/A1/builds"), 8);

  // --quiet alone prints nothing.
  auto quiet = run({"upload", ipa, "--wait", "--app", "A1", "--quiet"});
  ASSERT_FALSE(quiet.err) << quiet.err.message();
  EXPECT_EQ(quiet.out, "");
}

TEST_F(FileCommands, UploadWaitWithoutAnAppFailsAfterTheUpload) {
  std::string ipa = dir + "/Demo.ipa";
  makeIPA(ipa);
  fake.reply("POST /api/files", 200, R"({"data":{"file":{"id":"f1"},"bundle_id":"com.example.demo"}})");
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"app9","bundle_id":"com.other"}]})");
  auto r = run({"upload", ipa, "--wait"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.message(), "upload --wait 需要 --app 或已匹配 Bundle ID 的应用");
  EXPECT_EQ(count("POST /api/files"), 1);

  // A reply without a file ID is printed, and nothing is waited on.
  fake.reply("POST /api/files", 200, R"({"data":{"note":"kept"}})");
  auto plain = run({"upload", ipa, "--wait", "--inspect"});
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_EQ(plain.out, "{\n  \"note\": \"kept\"\n}\n");

  // The engine's duplicate-build refusal ends with the conflict code.
  fake.reply("POST /api/files", 409,
             R"({"code":"CONFLICT","error":"App Store Connect 已存在构建版本 1.0 (7)，请递增构建号或传入 ?force=1 强制上传","message":"App Store Connect 已存在构建版本 1.0 (7)，请递增构建号或传入 ?force=1 强制上传"})");
  auto dup = run({"upload", ipa});
  EXPECT_EQ(dup.exit, 4);
  EXPECT_NE(dup.err.message().find("已存在构建版本 1.0 (7)"), std::string::npos);
  for (const auto& q : fake.requests()) EXPECT_EQ(q.target.find("force"), std::string::npos);

  // A file that cannot be read sends nothing.
  size_t before = fake.requests().size();
  auto missing = run({"upload", dir + "/nope.ipa"});
  EXPECT_NE(missing.exit, 0);
  EXPECT_EQ(fake.requests().size(), before);
}

// A CI log (no terminal) follows the engine's hand-off of the package to
// App Store Connect line by line; with --json standard output keeps the
// one reply document and standard error gets the same progress as event
// lines.
TEST_F(FileCommands, UploadInACILogShowsTheHandOff) {
  std::string ipa = dir + "/Demo.ipa";
  makeIPA(ipa);
  fake.reply("POST /api/files", 200,
             R"({"event":"package","bundle_id":"com.example.demo","version":"1.0","build":"7"})" "\n"
             R"({"event":"progress","stage":"prepare"})" "\n"
             R"({"event":"progress","stage":"upload","sent":512,"total":1024})" "\n"
             R"({"event":"heartbeat","stage":"upload"})" "\n"
             R"({"event":"reply","status":200,"reply":{"data":{"file":{"id":"f1"},"build":"7"}}})" "\n");
  auto text = run({"upload", ipa});
  ASSERT_FALSE(text.err) << text.err.message();
  EXPECT_NE(text.err_text.find("… upload 准备上传到 App Store Connect"), std::string::npos) << text.err_text;
  EXPECT_NE(text.err_text.find("… upload 上传到 App Store Connect 50% (0.0 / 0.0 MiB)"), std::string::npos)
      << text.err_text;
  EXPECT_NE(text.out.find("\"id\": \"f1\""), std::string::npos) << text.out;

  auto doc = run({"--json", "upload", ipa});
  ASSERT_FALSE(doc.err) << doc.err.message();
  std::vector<std::string> stages;
  for (const auto& line : base::Split(doc.err_text, "\n")) {
    if (line.empty()) continue;
    auto ev = json::Parse(line);
    ASSERT_TRUE(ev.ok()) << "every line an event: " << line;
    EXPECT_EQ(textOf(*ev, "event"), "progress") << line;
    EXPECT_EQ(textOf(*ev, "step"), "upload") << line;
    stages.push_back(textOf(*ev, "stage"));
  }
  EXPECT_NE(std::find(stages.begin(), stages.end(), "prepare"), stages.end()) << doc.err_text;
  EXPECT_NE(std::find(stages.begin(), stages.end(), "upload"), stages.end()) << doc.err_text;
  auto parsed = json::Parse(doc.out);
  ASSERT_TRUE(parsed.ok()) << doc.out;
  EXPECT_EQ(textOf((*parsed)["file"], "id"), "f1") << doc.out;
}

TEST_F(FileCommands, BuildWaitChoosesTheBuildAndReadsItsState) {
  struct Case {
    const char* name;
    Args argv;
    std::string list;
    int exit;
    std::string out;  // a part of standard output, or of the error
  };
  std::vector<Case> cases = {
      {"number matches while the id differs", {"build", "wait", "A", "42"},
       R"([{"id":"x","build_number":"41","processing_state":"PROCESSING"},{"id":"y","build_number":"42","processing_state":" processed "}])",
       0, "\"id\": \"y\""},
      {"empty reference follows the first build", {"wait-build", "--app", "A"},
       R"([{"id":"first","build_number":"1","processing_state":"ACTIVE"},{"id":"second","processing_state":"PROCESSING"}])",
       0, "\"id\": \"first\""},
      {"failed processing", {"build", "wait", "--app", "A", "--build", "b1"},
       R"([{"id":"b1","processing_state":" failed "}])", 2, "构建处理失败 (FAILED)：App Store Connect 未能处理构建 b1"},
      {"an invalid build", {"build", "wait", "--app", "A", "--build", "42"},
       R"([{"id":"b9","build_number":"42","processing_state":"INVALID"}])", 2,
       "构建处理失败 (INVALID)：App Store Connect 未能处理构建 42"},
      {"state is only read from text", {"build", "wait", "--app", "A", "--timeout", "5s"},
       R"([{"id":"b1","processing_state":1,"state":"PROCESSING"}])", 14, "等待构建处理超时 (5s)"},
  };
  for (const auto& c : cases) {
    fake.reply("GET /api/account/apps/A/builds", 200, R"({"data":)" + c.list + "}");
    auto r = run(c.argv);
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err.message();
    std::string text = c.exit == 0 ? r.out : r.err.message();
    EXPECT_NE(text.find(c.out), std::string::npos) << c.name << ": " << text;
  }

  // What to do next names the build and the processing failure, not the
  // flags.
  fake.reply("GET /api/account/apps/A/builds", 200,
             R"({"data":[{"id":"b9","build_number":"42","processing_state":"INVALID"}]})");
  auto invalid = run({"build", "wait", "--app", "A", "--build", "42"});
  auto env = BuildErrorEnvelope(invalid.err);
  EXPECT_EQ(env.Detail.NextAction,
            "read App Store Connect's message about build 42 (its e-mail, or the build's page), fix the package, "
            "raise the build number and upload again");
  EXPECT_FALSE(env.Detail.Retryable);

  // An interval above the cap stays as it is.
  fc.sleeps.clear();
  fake.reply("GET /api/account/apps/A/builds", 200, R"({"data":[{"id":"b1","processing_state":"PROCESSING"}]})");
  auto slow = run({"build", "wait", "--app", "A", "--interval", "60s", "--timeout", "3m"});
  EXPECT_EQ(slow.exit, 14);
  EXPECT_EQ(slow.err.message(), "等待构建处理超时 (3m0s)");
  ASSERT_GE(fc.sleeps.size(), 3u);
  for (auto d : fc.sleeps) EXPECT_EQ(d, 60s);

  // Four failures in a row end the wait with the fourth, classified as the
  // engine's 404.
  auto gone = run({"build", "wait", "--app", "nope"});
  EXPECT_EQ(gone.exit, 3);
  EXPECT_EQ(count("GET /api/account/apps/nope/builds"), 4);

  // An unreadable list ends at once.
  fake.reply("GET /api/account/apps/A/builds", 200, R"({"data":{"not":"a list"}})");
  size_t before = fake.requests().size();
  auto bad = run({"build", "wait", "--app", "A"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(fake.requests().size(), before + 1);
}

TEST_F(FileCommands, InstallPreflightAndUSB) {
  fake.reply("POST /api/files/f1/install-preflight", 200, R"({"data":{"ok":false,"checks":[{"key":"udid_format","ok":false}]}})");
  auto failed = run({"install", "f1", "--preflight", "--usb", "--udid", "X"});
  EXPECT_EQ(failed.exit, 2);
  EXPECT_EQ(failed.err.message(), "安装预检未通过");
  EXPECT_NE(failed.out.find("\"udid_format\""), std::string::npos);
  EXPECT_EQ(count("POST /api/files/f1/install-usb"), 0);
  EXPECT_EQ(bodyOf("POST /api/files/f1/install-preflight"), *json::Parse(R"({"udid":"X","password":""})"));

  fake.reply("POST /api/files/f1/install-preflight", 200, R"({"data":{"ok":true}})");
  auto noUDID = run({"install", "f1", "--preflight", "--usb"});
  EXPECT_EQ(noUDID.exit, 2);
  EXPECT_EQ(noUDID.err.message(), "install --usb 需要 --udid <udid>");
  EXPECT_EQ(count("POST /api/files/f1/install-preflight"), 2);

  fake.reply("POST /api/files/f1/install-usb", 200,
             R"({"data":{"ok":false,"error":"device is locked","udid":"X","transport":"usbmux"}})");
  auto usb = run({"install", "f1", "--usb", "--udid", "X"});
  EXPECT_EQ(usb.exit, 1);
  EXPECT_EQ(usb.err.message(), "device is locked");
  EXPECT_NE(usb.out.find("\"transport\": \"usbmux\""), std::string::npos);

  fake.reply("POST /api/files/f1/install-usb", 200, R"({"data":{"ok":false,"error":"  "}})");
  auto blank = run({"install", "f1", "--usb", "--udid", "X"});
  EXPECT_EQ(blank.exit, 1);
  EXPECT_EQ(blank.err.message(), "USB 安装失败");

  fake.reply("POST /api/files/f1/install-usb", 200, R"({"data":{"ok":true,"udid":"X"}})");
  auto both = run({"--json", "install", "f1", "--preflight", "--usb", "--udid", "X"});
  ASSERT_FALSE(both.err) << both.err.message();
  EXPECT_EQ(both.out, "{\n  \"preflight\": {\n    \"ok\": true\n  },\n  \"usb\": {\n    \"ok\": true,\n    \"udid\": \"X\"\n  }\n}\n");
  auto onlyUSB = run({"install", "f1", "--preflight", "--usb", "--udid", "X"});
  EXPECT_EQ(onlyUSB.out, "{\n  \"ok\": true,\n  \"udid\": \"X\"\n}\n");
}

TEST_F(FileCommands, KeyExportAndDownloadsWriteFiles) {
  SKIP_ON_WINDOWS("checks POSIX modes, symbolic links, a FIFO and a device node");
#ifndef _WIN32
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  fake.reply("POST /api/files/p1/export-key", 200,
             R"({"data":{"file_id":"p1","kind":"private","filename":"dist.key.pem","pem":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"}})");
  auto toFile = run({"inspect", "p1", "--export-priv", "--out", "keys/dist.pem"});
  ASSERT_FALSE(toFile.err) << toFile.err.message();
  EXPECT_EQ(toFile.out, "saved keys/dist.pem\n");
  EXPECT_EQ(readAll("keys/dist.pem"), pem);
  struct stat st{};
  ASSERT_EQ(::stat("keys/dist.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file already there with a looser mode is replaced, not reused.
  ASSERT_FALSE(base::WriteFile("old.pem", "old", 0644));
  ASSERT_EQ(::chmod("old.pem", 0644), 0);
  ASSERT_FALSE(run({"inspect", "p1", "--export-priv", "--out", "old.pem"}).err);
  ASSERT_EQ(::stat("old.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll("old.pem"), pem);

  // Whatever else is at the target is handled as a download's target: a
  // link keeps pointing at the key, a dangling link gets its file, and a
  // FIFO or a device is written into, never replaced by a plain file.
  ASSERT_FALSE(base::WriteFile("real.pem", "old", 0600));
  ASSERT_EQ(::symlink("real.pem", "link.pem"), 0);
  ASSERT_EQ(::symlink("made.pem", "dangling.pem"), 0);
  for (const char* target : {"link.pem", "dangling.pem"}) {
    ASSERT_FALSE(run({"inspect", "p1", "--export-priv", "-o", target}).err) << target;
    struct stat lst{};
    ASSERT_EQ(::lstat(target, &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << target << " is still a link";
  }
  EXPECT_EQ(readAll("real.pem"), pem);
  EXPECT_EQ(readAll("made.pem"), pem);
  ASSERT_EQ(::stat("made.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::mkfifo("key.fifo", 0600), 0);
  int reader = ::open("key.fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(run({"inspect", "p1", "--export-priv", "-o", "key.fifo"}).err);
  char buf[256];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), pem);
  struct stat fst{};
  ASSERT_EQ(::lstat("key.fifo", &fst), 0);
  EXPECT_TRUE(S_ISFIFO(fst.st_mode));
  if (::mknod("null.dev", S_IFCHR | 0666, makedev(1, 3)) == 0) {
    ASSERT_FALSE(run({"inspect", "p1", "--export-priv", "-o", "null.dev"}).err);
    struct stat dst{};
    ASSERT_EQ(::lstat("null.dev", &dst), 0);
    EXPECT_TRUE(S_ISCHR(dst.st_mode)) << "the device stays a device";
  }

  auto toOut = run({"inspect", "p1", "--export-priv"});
  ASSERT_FALSE(toOut.err) << toOut.err.message();
  EXPECT_EQ(toOut.out, pem);

  auto asJSON = run({"--json", "inspect", "p1", "--export-priv", "-o", "k.pem"});
  ASSERT_FALSE(asJSON.err) << asJSON.err.message();
  EXPECT_NE(asJSON.out.find("\"path\": \"k.pem\""), std::string::npos) << asJSON.out;

  fake.reply("GET /api/files/abc/download", 200, "PK\x03\x04 payload");
  auto dl = run({"files", "download", "abc"});
  ASSERT_FALSE(dl.err) << dl.err.message();
  EXPECT_EQ(dl.out, "saved download-abc\n");
  EXPECT_EQ(readAll("download-abc"), "PK\x03\x04 payload");
#endif
}

TEST_F(FileCommands, VersionCreateIsIdempotent) {
  fake.reply("GET /api/account/apps/A/versions", 200,
             R"({"data":[{"id":"v0","version_string":"1.0","platform":"MAC_OS"},{"id":"v1","version_string":"1.0","platform":"ios"}]})");
  auto existing = run({"--quiet", "version", "create", "A", "1.0"});
  ASSERT_FALSE(existing.err) << existing.err.message();
  EXPECT_NE(existing.out.find("\"created\": false"), std::string::npos) << existing.out;
  EXPECT_NE(existing.out.find("\"id\": \"v1\""), std::string::npos) << existing.out;
  EXPECT_EQ(count("POST /api/account/apps/A/versions"), 0);

  // A conflict on create turns into success when the version is found then.
  auto n = std::make_shared<int>(0);
  fake.on("GET /api/account/apps/A/versions", [n](const httplib::Request&) {
    return (*n)++ == 0 ? Reply{200, R"({"data":[]})"}
                       : Reply{200, R"({"data":[{"id":"v2","version_string":"2.0"}]})"};
  });
  fake.reply("POST /api/account/apps/A/versions", 409, R"({"code":"CONFLICT","error":"exists","message":"exists"})");
  auto raced = run({"version", "create", "--app", "A", "--version", "2.0"});
  ASSERT_FALSE(raced.err) << raced.err.message();
  EXPECT_NE(raced.out.find("\"id\": \"v2\""), std::string::npos);
  EXPECT_EQ(bodyOf("POST /api/account/apps/A/versions"),
            *json::Parse(R"({"version_string":"2.0","build_number":"","platform":"IOS","release_type":"MANUAL","copy_from":""})"));

  // Any other failure is reported.
  fake.reply("POST /api/account/apps/A/versions", 502, R"({"code":"UPSTREAM_ERROR","error":"asc","message":"asc"})");
  auto failed = run({"version", "create", "A", "3.0"});
  EXPECT_EQ(failed.exit, 9);
}

TEST_F(FileCommands, VersionPublishResolvesItsTarget) {
  fake.reply("GET /api/account/apps", 200,
             R"({"data":[{"id":"a1","versions":[{"id":"v1","version_string":"2.0"}]},{"id":"a2","versions":[]}]})");
  fake.reply("GET /api/account/apps/a2/versions", 200, R"({"data":[{"id":"v9","version_string":"2.0"},{"id":"v8","version_string":"1.5"}]})");
  auto twice = run({"version", "publish", "2.0", "--yes"});
  EXPECT_EQ(twice.exit, 2);
  EXPECT_EQ(twice.err.message(), "多个 App 存在版本 2.0，请通过 --app <app_id> 指定");

  auto missing = run({"version", "publish", "3.0", "--yes"});
  EXPECT_EQ(missing.exit, 3);
  EXPECT_EQ(missing.err.message(), "未找到版本 \"3.0\"");

  fake.reply("POST /api/account/versions/v8/publish", 200, R"({"data":{"state":"PROCESSING_FOR_DISTRIBUTION"}})");
  fake.reply("POST /api/account/versions/v1/publish", 200, R"({"data":{}})");
  fake.reply("POST /api/account/versions/ver_x/publish", 200, R"({"data":{}})");
  auto one = run({"version", "publish", "1.5", "--yes"});
  ASSERT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(count("POST /api/account/versions/v8/publish"), 1);

  fake.reply("GET /api/account/apps/a1/versions", 200, R"({"data":[{"id":"v1","version_string":"2.0"}]})");
  auto named = run({"review", "publish", "--app", "a1", "2.0", "--yes"});
  ASSERT_FALSE(named.err) << named.err.message();
  EXPECT_EQ(count("POST /api/account/versions/v1/publish"), 1);

  // A version ID the engine knows is taken as it stands.
  fake.reply("GET /api/account/versions/ver_x", 200, R"({"data":{"id":"ver_x"}})");
  auto byID = run({"version", "publish", "--version", "ver_x", "--app", "a1", "--yes"});
  ASSERT_FALSE(byID.err) << byID.err.message();
  EXPECT_EQ(count("POST /api/account/versions/ver_x/publish"), 1);
}

TEST_F(FileCommands, ListReadersFillInWhatIsMissing) {
  fake.reply("GET /api/account/apps/A/beta-groups", 200,
             R"({"data":[{"id":"g1","name":"Beta","testers":[{"id":"t1","email":"a@x","group_id":"mine"}]},{"id":"g2","name":"Other","testers":[{"id":"t2"}]}]})");
  auto testers = run({"testflight", "testers", "A", "--group", "beta"});
  ASSERT_FALSE(testers.err) << testers.err.message();
  EXPECT_EQ(testers.out,
            "[\n  {\n    \"group_id\": \"mine\",\n    \"group_name\": \"Beta\",\n    \"email\": \"a@x\",\n    \"id\": \"t1\"\n  }\n]\n");
  auto none = run({"testflight", "testers", "A", "--group", "nobody"});
  EXPECT_EQ(none.out, "[]\n");

  fake.reply("GET /api/account/apps/A/builds", 200, R"({"data":[{"id":"b1"},{"id":"b2"}]})");
  fake.reply("POST /api/account/apps/A/beta-groups/g1/distribute", 200, R"({"data":{}})");
  fake.reply("PUT /api/account/apps/A/game-center", 200, R"({"data":{}})");
  auto dist = run({"testflight", "distribute", "--app", "A"});
  ASSERT_FALSE(dist.err) << dist.err.message();
  EXPECT_EQ(bodyOf("POST /api/account/apps/A/beta-groups/g1/distribute"), *json::Parse(R"({"build_id":"b1"})"));

  fake.reply("GET /api/account/apps/B/beta-groups", 200, R"({"data":[]})");
  fake.reply("GET /api/account/apps/B/builds", 200, R"({"data":[{"id":"b1"}]})");
  auto noGroup = run({"testflight", "submit", "B"});
  EXPECT_EQ(noGroup.exit, 2);
  EXPECT_EQ(noGroup.err.message(), "testflight submit 需要 --app --group --build（当前未找到可用分组或构建）");

  fake.reply("GET /api/account/apps/A/versions", 200, R"({"data":[{"id":"v7"}]})");
  fake.reply("GET /api/account/versions/v7/localizations", 200,
             R"({"data":{"localizations":[{"locale":"de-DE","whats_new":"neu"},{"locale":"EN-us","whats_new":"new"}]}})");
  auto wn = run({"testflight", "whats-new", "--app", "A"});
  ASSERT_FALSE(wn.err) << wn.err.message();
  EXPECT_EQ(wn.out, "{\n  \"version_id\": \"v7\",\n  \"locale\": \"EN-us\",\n  \"whats_new\": \"new\"\n}\n");

  fake.reply("GET /api/account/apps/A/game-center", 200,
             R"({"data":{"enabled":false,"leaderboards":[{"id":"l1","name":"Old","reference":"old"}]}})");
  auto created = run({"game-center", "leaderboards", "--app", "A", "--name", " Top Score "});
  ASSERT_FALSE(created.err) << created.err.message();
  EXPECT_EQ(bodyOf("PUT /api/account/apps/A/game-center"),
            *json::Parse(R"({"enabled":true,"leaderboards":[{"id":"l1","name":"Old","reference":"old"},)"
                         R"({"name":" Top Score ","reference":"top_score","sort_order":"LARGER_IS_BETTER"}]})"));
  auto listed = run({"--quiet", "game-center", "achievements", "A"});
  EXPECT_EQ(listed.out, "[]\n");

  fake.reply("GET /api/account/apps/A/builds", 200,
             R"({"data":[{"id":"b1","build_number":"41"},{"id":"b2","build_number":"42"}]})");
  auto got = run({"--quiet", "build", "get", "A", "42"});
  EXPECT_NE(got.out.find("\"id\": \"b2\""), std::string::npos);
  auto gone = run({"build", "get", "--app", "A", "43"});
  EXPECT_EQ(gone.exit, 3);
  EXPECT_EQ(gone.err.message(), "未找到构建 43");
}

TEST_F(FileCommands, DeviceUSBRegistersWhatIsNew) {
  fake.reply("GET /api/local/idevices", 200,
             R"({"data":{"count":4,"usb_ready":true,"devices":[{"udid":"00008120-000A1","name":"Phone"},)"
             R"({"udid":"00008120000b2","product_type":"iPad13,1"},{"udid":"  "},{"udid":"00008120-000C3"},)"
             R"({"udid":"00008120-000a1"}]}})");
  fake.reply("GET /api/account/devices", 200, R"({"data":[{"id":"d0","udid":"00008120-000B2"}]})");
  auto n = std::make_shared<int>(0);
  fake.on("POST /api/account/devices", [n](const httplib::Request& req) {
    if (++*n == 2) return Reply{409, R"({"code":"CONFLICT","error":"exists","message":"exists"})"};
    return Reply{200, R"({"data":{"id":"new)" + std::to_string(*n) + R"(","body":)" + req.body + "}}"};
  });
  auto probe = run({"device", "usb", "list"});
  ASSERT_FALSE(probe.err) << probe.err.message();
  EXPECT_NE(probe.out.find("\"usb_ready\": true"), std::string::npos);
  EXPECT_EQ(count("POST /api/account/devices"), 0);

  auto r = run({"--quiet", "devices", "usb", "--add-all"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  const auto& added = *v->find("added")->asArray();
  ASSERT_EQ(added.size(), 1u) << r.out;
  EXPECT_EQ(*added[0].find("body"), *json::Parse(R"({"name":"Phone","udid":"00008120-000A1"})"));
  // Known, refused as a conflict, and probed twice: skipped, as probed.
  EXPECT_EQ(*v->find("skipped"), *json::Parse(R"(["00008120000b2","00008120-000C3","00008120-000a1"])")) << r.out;
  EXPECT_EQ(count("POST /api/account/devices"), 2);

  fake.reply("POST /api/account/devices", 500, R"({"code":"INTERNAL_ERROR","error":"disk","message":"disk"})");
  auto failed = run({"device", "usb", "--add-all"});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_EQ(failed.out, "");
}

TEST_F(FileCommands, ReviewDetailThenAttachment) {
  ASSERT_FALSE(base::WriteFile("notes.pdf", "%PDF-1.4\n%%EOF\n", 0644));
  fake.reply("POST /api/account/versions/V/review-detail", 200, R"({"data":{"notes":"see pdf"}})");
  fake.reply("POST /api/account/versions/V/review-attachments", 200, R"({"data":{"id":"att1","file_name":"notes.pdf"}})");
  auto both = run({"review", "info", "V", "--notes", "hi", "--file", "notes.pdf"});
  ASSERT_FALSE(both.err) << both.err.message();
  EXPECT_EQ(both.out.rfind("{\n  \"review_info\": {\n    \"notes\": \"see pdf\"\n  },\n  \"attachment\": {", 0), 0u) << both.out;

  auto attach = run({"review", "attachment", "V", "notes.pdf", "--notes", "  read me  "});
  ASSERT_FALSE(attach.err) << attach.err.message();
  EXPECT_EQ(bodyOf("POST /api/account/versions/V/review-detail"), *json::Parse(R"({"notes":"read me"})"));
  EXPECT_EQ(attach.out, "{\n  \"file_name\": \"notes.pdf\",\n  \"id\": \"att1\"\n}\n");
  auto lines = fake.lines();
  EXPECT_EQ(lines[lines.size() - 2], "POST /api/account/versions/V/review-detail");
  EXPECT_EQ(lines.back(), "POST /api/account/versions/V/review-attachments");

  // A file that cannot be opened fails after the detail was saved, and
  // uploads nothing.
  size_t uploads = count("POST /api/account/versions/V/review-attachments");
  auto missing = run({"review", "info", "V", "--demo-user", "demo", "--attachment", "gone.pdf"});
  EXPECT_NE(missing.exit, 0);
  EXPECT_EQ(count("POST /api/account/versions/V/review-attachments"), uploads);
}

TEST_F(FileCommands, EngineDownGivesTheTransportError) {
  opts = Options{};
  CaptureIO io;
  auto err = cli::Run({"--json", "--engine", "http://127.0.0.1:1", "app", "list"});
  ASSERT_TRUE(err);
  EXPECT_NE(ExitCode(err), 0);
  EmitError(err);
  EXPECT_NE(io.out.find("\"ok\":false"), std::string::npos) << io.out;
  EXPECT_NE(io.out.find("\"retryable\":true"), std::string::npos) << io.out;
}

}  // namespace
}  // namespace vellumar::cli
