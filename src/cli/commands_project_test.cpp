// init and doctor against a fake engine; the exported archives are made
// with Python's zipfile, as an independent writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/commands_testutil.h"
#include "cli/project.h"
#include "cli/store_util.h"
#include "testutil/shell.h"
#include "testutil/posix_only.h"

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a ZIP with Python's zipfile; script lines use the archive `z`.
void pythonZip(const std::string& path, const std::string& body) {
  std::string script = "import zipfile, stat\nz = zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED)\n" +
                       body + "z.close()\n";
  std::ofstream("mkzip.py") << script;
  ASSERT_EQ(std::system("python3 mkzip.py"), 0);
}

constexpr const char* kCraftedMembers =
    "z.writestr('metadata/en-US/name.txt', 'Shop')\n"
    "z.writestr('metadata/en-US/../../../escaped.txt', 'out')\n"
    "z.writestr('/abs/metadata/x.txt', 'abs')\n"
    "z.writestr('metadata\\\\..\\\\..\\\\back.txt', 'back')\n"
    "z.writestr('iaps/com.x/name.txt', 'iap')\n"
    "z.writestr('metadata/', '')\n"
    "i = zipfile.ZipInfo('metadata/evil')\n"
    "i.create_system = 3\n"
    "i.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
    "z.writestr(i, '../../outside')\n"
    "z.writestr('metadata/evil/pwn.txt', 'through the link?')\n"
    "z.writestr('metadata/en-US/existing.txt', 'new')\n"
    "z.writestr('screenshots/en-US/APP_IPHONE_67/1.png', 'png')\n";

class InitCommand : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    fs::create_directories("work/proj");
    ASSERT_EQ(::chdir("work/proj"), 0);
    fake.reply("GET /api/account/apps", 200,
               R"({"data":[{"id":"A1","name":"Shop","bundle_id":"com.example.shop","sku":"SHOP","primary_locale":"en-GB",)"
               R"("platform":"IOS","versions":[{"id":"V1","version_string":"2.0","build_number":"9"}]}]})");
    fake.reply("GET /api/account/versions/V1/localizations", 200, R"({"data":[]})");
  }
  void serveExport(const std::string& zipPath) {
    std::string bytes = readFile(zipPath);
    fake.on("GET /api/account/versions/V1/metadata/export",
            [bytes](const httplib::Request&) { return Reply{200, bytes, {{"Content-Type", "application/zip"}}}; });
  }
};

TEST_F(InitCommand, FromAppWritesRegularFilesOnlyInsideTheProject) {
  SKIP_ON_WINDOWS("makes a symbolic link, checks POSIX modes and writes its archive with Python");
  pythonZip("../export.zip", kCraftedMembers);
  serveExport("../export.zip");
  // A link the user already has at a target is replaced, not written through.
  fs::create_directories("metadata/en-US");
  std::ofstream("../keep.txt") << "keep";
  fs::create_symlink("../../../keep.txt", "metadata/en-US/existing.txt");

  auto r = run({"--json", "init", "--from-app"});
  ASSERT_FALSE(r.err) << r.err.message() << r.err_text;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ(textOf(*v, "version_id"), "V1");
  std::vector<std::string> files;
  for (const auto& f : *v->find("exported_files")->asArray()) files.push_back(f.stringOr(""));
  EXPECT_EQ(files, (std::vector<std::string>{"metadata/en-US/name.txt", "metadata/evil/pwn.txt",
                                             "metadata/en-US/existing.txt",
                                             "screenshots/en-US/APP_IPHONE_67/1.png"}));
  const json::Value& cfg = *v->find("config");
  EXPECT_EQ(textOf(cfg, "app_id"), "A1");
  EXPECT_EQ(textOf(cfg, "bundle_id"), "com.example.shop");
  EXPECT_EQ(textOf(cfg, "version"), "2.0");
  EXPECT_EQ(textOf(cfg, "build"), "9");
  EXPECT_EQ(textOf(cfg, "screenshots_dir"), "screenshots");
  EXPECT_EQ(textOf(cfg, "primary_locale"), "en-GB");

  EXPECT_EQ(readFile("metadata/en-US/name.txt"), "Shop");
  EXPECT_FALSE(fs::exists("../escaped.txt"));
  EXPECT_FALSE(fs::exists("../../escaped.txt"));
  EXPECT_FALSE(fs::exists("../back.txt"));
  EXPECT_FALSE(fs::exists("abs"));
  EXPECT_FALSE(fs::exists("iaps"));
  EXPECT_FALSE(fs::exists("../../outside"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("metadata/evil")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("metadata/en-US/existing.txt")));
  EXPECT_EQ(readFile("metadata/en-US/existing.txt"), "new");
  EXPECT_EQ(readFile("../keep.txt"), "keep");
  struct stat st{};
  ASSERT_EQ(::stat("metadata/en-US/name.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(readFile("vellumar.yaml").find("A1"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(".vellumar"));
  // The temporary archive is gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vellumar-init-export-") &&
                 fs::last_write_time(e) > fs::file_time_type::clock::now() - std::chrono::seconds(60))
        << e.path();
  }

  // Again without --force: refused, nothing rewritten.
  auto again = run({"init"});
  EXPECT_EQ(again.exit, 2);
  EXPECT_TRUE(again.err.message().ends_with("vellumar.yaml 已存在；使用 --force 覆盖")) << again.err.message();
}

TEST_F(InitCommand, AnOversizedMemberIsAnErrorAndNeverWrittenShort) {
  SKIP_WITHOUT_POSIX_SHELL();
  pythonZip("../big.zip",
            "z.writestr('metadata/en-US/name.txt', 'Shop')\n"
            "z.writestr('screenshots/en-US/huge.png', b'\\0' * (32 * 1024 * 1024 + 1))\n");
  serveExport("../big.zip");
  auto r = run({"init", "--app", "COM.EXAMPLE.SHOP"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.message().find("超过 32 MiB"), std::string::npos) << r.err.message();
  EXPECT_FALSE(fs::exists("screenshots/en-US/huge.png"));
  EXPECT_FALSE(fs::exists("vellumar.yaml"));

  // Exactly 32 MiB is still a whole member.
  pythonZip("../edge.zip", "z.writestr('screenshots/en-US/edge.png', b'\\1' * (32 * 1024 * 1024))\n");
  serveExport("../edge.zip");
  auto ok = run({"init", "--from-app"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(fs::file_size("screenshots/en-US/edge.png"), 32u << 20);
}

TEST_F(InitCommand, ChoosingTheApp) {
  struct Case {
    const char* name;
    Args args;
    std::string apps;
    int exit;
    std::string appID, version;
  };
  const std::string two =
      R"({"data":[{"id":"A1","bundle_id":"com.a","versions":[]},{"id":"A2","bundle_id":"com.example.app","versions":[]}]})";
  const std::vector<Case> cases = {
      {"bundle id in any case", {"init", "--app", "com.Example.App"}, two, 0, "A2", ""},
      {"app ID exactly", {"init", "--from-app", "A1"}, two, 0, "A1", ""},
      {"app IDs keep their case", {"init", "--app", "a1"}, two, 3, "", ""},
      {"two apps and no selector", {"init", "--from-app"}, two, 3, "", ""},
      {"no apps", {"init", "--from-app"}, R"({"data":[]})", 3, "", ""},
      {"a version that is not there", {"init", "--from-app", "--version", "9.9"},
       R"({"data":[{"id":"A1","bundle_id":"com.a","versions":[{"id":"V1","version_string":"1.0"}]}]})", 0, "A1",
       "9.9"},
  };
  for (const auto& c : cases) {
    fs::remove("vellumar.yaml");
    fake.reply("GET /api/account/apps", 200, c.apps);
    fake.reply("GET /api/account/apps/A1/versions", 200, R"({"data":[]})");
    fake.reply("GET /api/account/apps/A2/versions", 200, R"({"data":[]})");
    Args args = c.args;
    args.insert(args.begin(), "--json");
    auto r = run(args);
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err.message();
    if (c.exit != 0) {
      EXPECT_FALSE(fs::exists("vellumar.yaml")) << c.name;
      continue;
    }
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v.ok()) << c.name << r.out;
    EXPECT_EQ(textOf(*v->find("config"), "app_id"), c.appID) << c.name;
    EXPECT_EQ(textOf(*v->find("config"), "version"), c.version) << c.name;
    EXPECT_EQ(v->find("exported_files"), nullptr) << c.name;
  }
  EXPECT_EQ(count("GET /api/account/versions/V1/metadata/export"), 0);
}

TEST_F(InitCommand, WithoutAnAppWritesTheCommandLine) {
  auto r = run({"--json", "init", "--name", "Demo", "--bundle", "com.d", "--bundle-id", "com.e", "--ipa", "x.ipa",
                "--account", "dev@example.com", "--team", "T9"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.ok());
  const json::Value& cfg = *v->find("config");
  EXPECT_EQ(textOf(cfg, "bundle_id"), "com.e");
  EXPECT_EQ(textOf(cfg, "project"), "Demo");
  EXPECT_EQ(textOf(cfg, "account"), "dev@example.com");
  EXPECT_EQ(textOf(cfg, "team"), "T9");
  EXPECT_EQ(textOf(cfg, "engine"), fake.url());
  EXPECT_EQ(*json::Write(*cfg.find("release")->find("steps")),
            R"(["doctor","upload","signing","metadata","attach","submit"])");
  EXPECT_TRUE(fake.requests().empty());

  // Below a project: the upward search finds it; --force rewrites that file.
  fs::create_directories("sub");
  ASSERT_EQ(::chdir("sub"), 0);
  auto refused = run({"init"});
  EXPECT_EQ(refused.exit, 2);
  auto forced = run({"init", "--force", "--name", "Again"});
  ASSERT_FALSE(forced.err) << forced.err.message();
  EXPECT_NE(readFile("../vellumar.yaml").find("Again"), std::string::npos);
  EXPECT_FALSE(fs::exists("vellumar.yaml"));
}

TEST(UnpackMetadataZip, AnArchiveThatIsNoZipIsAClearError) {
  auto dir = testutil::NewTestDir("unpack");
  std::ofstream(dir + "/bad.zip") << "not a zip";
  auto r = unpackMetadataZip(dir + "/bad.zip", dir);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("解压元数据 ZIP 失败: ")) << r.error().message();
}

// --- doctor ------------------------------------------------------------------------

class DoctorCommand : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
    fake.reply("GET /api/vellumar/version", 200, R"({"data":{"version":"t"}})");
    fake.reply("GET /api/upload/limits", 200, R"({"data":{"max_mb":2048}})");
    fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true,"live":false}})");
    fake.reply("GET /api/account/apple/status", 200,
               R"({"data":{"logged_in":true,"team_id":"T1","has_api_key":true,"has_portal_session":true}})");
    fake.reply("GET /api/account/certs", 200,
               R"({"data":[{"id":"C1","type":"IOS_DISTRIBUTION","platform":"IOS","status":"ACTIVE","expires_at":"2099-01-01T00:00:00Z"}]})");
    fake.reply("GET /api/account/profiles", 200,
               R"({"data":[{"id":"P1","bundle_id":"com.example.shop","type":"IOS_APP_STORE","status":"active"}]})");
    fake.reply("GET /api/account/bundles", 200, R"({"data":[{"id":"B1","identifier":"com.example.shop"}]})");
    std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nipa: Shop.ipa\n";
    std::ofstream("Shop.ipa") << "PK\x03\x04rest";
    fs::create_directories("metadata/en-US");
    std::ofstream("metadata/en-US/name.txt") << "Shop";
  }
  json::Value report(const testing::RunResult& r) {
    auto lines = base::Split(r.out, "\n}\n");
    auto v = json::Parse(lines[0] + "\n}\n");
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : json::Value();
  }
};

TEST_F(DoctorCommand, AGoodProjectPasses) {
  auto r = run({"--json", "doctor", "--for-release"});
  ASSERT_FALSE(r.err) << r.err.message() << r.out;
  auto v = report(r);
  EXPECT_TRUE(v.find("ok")->boolOr(false));
  EXPECT_EQ(textOf(v, "mode"), "release");
  EXPECT_TRUE(v.find("read_only")->boolOr(false));
  EXPECT_EQ(textOf(v, "metadata"), "ok");
  EXPECT_TRUE(v.find("bundle_registered")->boolOr(false));
  EXPECT_EQ(*json::Write(*v.find("ipa")), R"({"path":"Shop.ipa","readable":true,"size":8})");
  EXPECT_EQ(*json::Write(*v.find("certs")), R"({"expired":0,"expiring_soon":0,"total":1,"valid":1})");
  EXPECT_EQ(textOf(*v.find("config"), "bundle_id"), "com.example.shop");
  // Only reads.
  for (const auto& q : fake.requests()) EXPECT_EQ(q.method, "GET") << q.path;

  auto table = run({"doctor", "--for-release"});
  ASSERT_FALSE(table.err);
  EXPECT_TRUE(table.out.starts_with(std::string("CHECK              STATUS   DETAIL\n") + std::string(18, '-') + " " + std::string(8, '-') +
                " " + std::string(32, '-') + "\nhealth             PASS     ok\n"))
      << table.out;
  EXPECT_NE(table.out.find("\nhybrid_auth        PASS     hybrid ready (fallback=self)\n"), std::string::npos)
      << table.out;
  EXPECT_TRUE(table.out.ends_with("\nRESULT: OK\n")) << table.out;

  // Without --for-release: exactly the three basic rows.
  auto basic = run({"doctor"});
  ASSERT_FALSE(basic.err);
  EXPECT_EQ(base::Split(basic.out, "\n").size(), 8u) << basic.out;
}

TEST_F(DoctorCommand, BrokenProjectsFailWithExit2) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeEngine&)> breakIt;
    std::string check, detail;
  };
  const std::vector<Case> cases = {
      {"bad name.txt", [](auto&) { std::ofstream("metadata/en-US/name.txt") << " \n"; }, "metadata",
       "en-US/name.txt 为空"},
      {"ipa is a folder", [](auto&) { fs::remove("Shop.ipa"); fs::create_directory("Shop.ipa"); }, "ipa",
       "path is a directory"},
      {"ipa empty", [](auto&) { std::ofstream("Shop.ipa", std::ios::trunc); }, "ipa", "file is empty"},
      {"bundle not registered", [](auto& f) { f.reply("GET /api/account/bundles", 200, R"({"data":[]})"); },
       "bundle", "com.example.shop not registered"},
      {"all certs expired",
       [](auto& f) {
         f.reply("GET /api/account/certs", 200,
                 R"({"data":[{"id":"C9","type":"IOS_DISTRIBUTION","status":"EXPIRED"},{"id":"C8","status":"REVOKED"}]})");
       },
       "certs", "all matching certs expired (C9)"},
      {"profile invalid",
       [](auto& f) {
         f.reply("GET /api/account/profiles", 200,
                 R"({"data":[{"id":"P9","bundle_id":"com.example.shop","status":"INVALID"}]})");
       },
       "profiles", "invalid/expired profile(s): P9"},
      {"not signed in",
       [](auto& f) { f.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":false}})"); }, "account",
       "not logged in"},
      {"live without a key",
       [](auto& f) {
         f.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true,"live":true}})");
       },
       "live_api_key", "missing ASC API key in live mode"},
      {"malformed project file", [](auto&) { std::ofstream("vellumar.yaml") << "bundle_id com.example.shop\n"; }, "config",
       ""},
  };
  for (const auto& c : cases) {
    SetUp();
    c.breakIt(fake);
    auto r = run({"doctor", "--for-release"});
    EXPECT_EQ(r.exit, 2) << c.name << r.out;
    EXPECT_EQ(r.err.message(), "预检未通过") << c.name;
    std::string row = fmt::format("\n{:<18} FAIL     {}", c.check, c.detail);
    EXPECT_NE(r.out.find(row), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("RESULT: FAILED\n")) << c.name;
    auto j = run({"--json", "doctor", "--for-release"});
    EXPECT_EQ(j.exit, 2) << c.name;
    EXPECT_FALSE(report(j).find("ok")->boolOr(true)) << c.name;
    TearDown();
  }
}

TEST_F(DoctorCommand, WarningsAndNamedSelections) {
  fake.reply("GET /api/account/certs", 200,
             R"({"data":[{"id":"C1","expires_at":"2000-01-01T00:00:00Z"},{"id":"C2"},)"
             R"({"id":"C3","status":"EXPIRED","expires_at":")" +
                 base::Time::Now().Add(std::chrono::hours(240)).Format() + R"("}]})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true,"has_api_key":true}})");
  fake.reply("GET /api/accounts", 200,
             R"({"data":{"active_account_id":"acc1","accounts":[{"id":"acc1","apple_id":"dev@example.com",)"
             R"("has_api_key":true},{"id":"acc2","apple_id":"web@example.com","has_portal_session":false}]}})");
  fake.reply("GET /api/account/teams", 200,
             R"({"data":{"active_team_id":"T2","teams":[{"id":"T1","name":"One"},{"id":"T2","name":"Two"}]}})");
  auto r = run({"--json", "--account", "dev@example.com", "--fallback-account", "web@example.com", "--team", " two ",
                "doctor", "--for-release"});
  EXPECT_EQ(r.exit, 2) << r.out;
  auto v = report(r);
  EXPECT_EQ(*json::Write(*v.find("selected_account")),
            R"({"active":true,"found":true,"id":"acc1","requested":"dev@example.com"})");
  EXPECT_EQ(*json::Write(*v.find("fallback_account")),
            R"({"found":true,"has_portal_session":false,"id":"acc2","requested":"web@example.com"})");
  EXPECT_EQ(*json::Write(*v.find("selected_team")), R"({"active":true,"found":true,"id":"T2","requested":" two "})");
  EXPECT_EQ(*json::Write(*v.find("certs")),
            R"({"expired":2,"expired_ids":["C1","C3"],"expiring_soon":1,"total":3,"valid":1})");
  EXPECT_EQ(*json::Write(*v.find("warnings")), R"(["API Key only; bind Apple ID fallback for Iris/Portal operations","2 expired cert(s): C1,C3"])");
  EXPECT_EQ(count("GET /api/accounts"), 1);
}

TEST_F(DoctorCommand, EngineDownExits9AndAnHTTPErrorDoesNot) {
  auto down = run({"--json", "--engine", "http://127.0.0.1:" + std::to_string(testing::freePort()), "doctor",
                   "--for-release"});
  EXPECT_EQ(down.exit, 9);
  EXPECT_TRUE(down.err.message().starts_with("引擎不可达: http://127.0.0.1:")) << down.err.message();
  auto v = report(down);
  EXPECT_EQ(textOf(v, "mode"), "standard");
  EXPECT_EQ(v.find("version"), nullptr);
  EXPECT_TRUE(textOf(v, "health").starts_with("error: "));

  fake.reply("GET /api/health", 503, R"({"code":"X","error":"busy","message":"busy"})");
  auto busy = run({"doctor"});
  EXPECT_EQ(busy.exit, 2);
  EXPECT_NE(busy.out.find("\nversion            PASS     ok\n"), std::string::npos) << busy.out;

  // --quiet alone prints nothing; --json --quiet still prints the report.
  auto quiet = run({"--quiet", "doctor"});
  EXPECT_TRUE(quiet.out.empty());
  auto jq = run({"--json", "--quiet", "doctor"});
  EXPECT_FALSE(jq.out.empty());
}

// The release's steps need an app; doctor fails the row when there is
// none it could resolve or create.
TEST_F(DoctorCommand, AProjectWithoutAnAppFails) {
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A9","bundle_id":"com.other"}]})");
  auto none = run({"--json", "doctor", "--for-release"});
  EXPECT_EQ(none.exit, 2);
  auto v = json::Parse(none.out);
  ASSERT_TRUE(v.ok()) << "one JSON document: " << none.out;
  EXPECT_FALSE(v->find("ok")->boolOr(true));
  EXPECT_TRUE(v->find("app_id")->isNull());
  {
    // The error object goes to standard error: standard output keeps the
    // report alone.
    CaptureIO io;
    EmitError(none.err);
    EXPECT_EQ(io.out, "");
    EXPECT_NE(io.err.find("预检未通过"), std::string::npos) << io.err;
  }

  auto table = run({"doctor", "--for-release"});
  EXPECT_EQ(table.exit, 2);
  EXPECT_NE(table.out.find("app                FAIL"), std::string::npos) << table.out;

  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})");
  auto found = run({"--json", "doctor", "--for-release"});
  EXPECT_EQ(found.exit, 0) << found.out;
  EXPECT_EQ(textOf(json::Parse(found.out).value_or(json::Value()), "app_id"), "A1");
}

// With only the key variables set, the release signs in from them: the
// preflight rows judge that account without signing in, and the dry run
// signs in as the run would, so that it sees the apps that account has.
TEST_F(DoctorCommand, EnvironmentKeyCountsAsTheReleasesAccount) {
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})");
  fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"live","demo_mode":false,"live":true}})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":false,"has_api_key":false}})");
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":[]}})");
  std::ofstream("AuthKey.p8") << "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
  auto before = run({"--json", "doctor", "--for-release"});
  EXPECT_EQ(before.exit, 2) << "not logged in without the variables";

  env.Set("VELLUMAR_KEY_ID", "ENVKEY0001");
  env.Set("VELLUMAR_ISSUER_ID", "issuer");
  env.Set("VELLUMAR_P8_PATH", (dir + "/AuthKey.p8").c_str());
  // The engine has no account (a fresh CI runner): doctor signs in with the
  // key as the release would, so its checks see what the release will; a
  // key the engine refuses fails the report.
  fake.reply("POST /api/login", 401, R"({"code":"BAD_CREDENTIALS","error":"key refused"})");
  auto badKey = run({"--json", "doctor", "--for-release"});
  EXPECT_EQ(badKey.exit, 2) << badKey.out;
  EXPECT_NE(badKey.out.find("key refused"), std::string::npos) << badKey.out;
  EXPECT_EQ(count("POST /api/login"), 1);
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nrelease:\n  steps: [preflight]\n";
  auto refused = run({"--json", "release", "--dry-run"});
  EXPECT_EQ(refused.exit, 2) << "a sign-in the engine refuses blocks the plan";
  EXPECT_NE(refused.out.find(R"("action":"blocked")"), std::string::npos) << refused.out;
  fake.reply("POST /api/login", 200, R"({"data":{"ok":true}})");
  auto d = run({"--json", "doctor", "--for-release"});
  EXPECT_EQ(d.exit, 0) << d.out;
  EXPECT_EQ(d.out.find("MIGH"), std::string::npos) << "no key in the report";
  auto dry = run({"--json", "release", "--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.out;
  EXPECT_NE(dry.out.find("engine and account ready"), std::string::npos) << dry.out;
  EXPECT_EQ(count("POST /api/login"), 4);
  // An engine signed in already is only reported on: doctor switches nothing.
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true,"has_api_key":true}})");
  EXPECT_EQ(run({"--json", "doctor", "--for-release"}).exit, 0);
  EXPECT_EQ(count("POST /api/login"), 4);
}

TEST_F(InitCommand, WritesTheEngineOnlyWhenGivenOne) {
  env.Set("VELLUMAR_ENGINE", "http://127.0.0.1:9");
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"init", "--bundle-id", "com.example.env"}));
  }
  std::ifstream in("vellumar.yaml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("engine:"), std::string::npos) << text;
  EXPECT_EQ(text.find("docs/"), std::string::npos) << text;
  {
    CaptureIO io;
    ASSERT_FALSE(cli::Run({"init", "--force", "--engine", "http://127.0.0.1:7"}));
  }
  std::ifstream again("vellumar.yaml");
  std::string written((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(written.find("engine: \"http://127.0.0.1:7\""), std::string::npos) << written;
}

// "help" after a command without sub-commands prints its usage and does
// nothing else.
TEST_F(InitCommand, HelpWordRunsNothing) {
  for (const char* cmd : {"init", "web", "doctor", "release", "signing", "upload"}) {
    auto r = run({cmd, "help"});
    EXPECT_EQ(r.exit, 0) << cmd << ": " << r.err.message();
    EXPECT_FALSE(fs::exists("vellumar.yaml")) << cmd;
    EXPECT_TRUE(fake.requests().empty()) << cmd;
  }
}

TEST_F(InitCommand, WebRefusesANonLoopbackAddressWithoutTheOptIn) {
  for (const char* addr : {":8480", "0.0.0.0:8480", "192.168.1.5:8480", "127.example.com:8480", "[::]:8480"}) {
    auto r = run({"web", "--addr", addr, "--no-open"});
    EXPECT_EQ(r.exit, 2) << addr;
    EXPECT_NE(r.err.message().find("--allow-remote"), std::string::npos) << r.err.message();
  }
  // With the opt-in the address is taken (this test program hosts no
  // engine, so it ends there) and the warning names the flag.
  auto allowed = run({"web", "--addr", "127.0.0.1:" + std::to_string(testing::freePort()), "--no-open"});
  EXPECT_EQ(allowed.exit, 9);
  auto remote = run({"web", "--addr", "0.0.0.0:" + std::to_string(testing::freePort()), "--no-open", "--allow-remote"});
  EXPECT_EQ(remote.exit, 9) << remote.err.message();
  EXPECT_NE(remote.err_text.find("--allow-remote"), std::string::npos) << remote.err_text;
}

}  // namespace
}  // namespace vellumar::cli
