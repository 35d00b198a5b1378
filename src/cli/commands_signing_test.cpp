/*
 * Runs the signing commands against a fake engine and checks three things: the printed text, the
 * exit code or message, and the requests the engine received. A test registers replies by method
 * and path, calls run() with a command line, then reads the request log. Registering a route again
 * replaces its reply, which is how tests move from one engine state to the next, so the order of
 * statements inside a test matters. Two tests need no engine: one puts isValidReusableCert through
 * a table of records, the other checks the command overview against the command table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/time.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"

namespace vellumar::cli {
namespace {

using testing::Reply;
using namespace std::chrono_literals;

// Opened in binary so that the bytes compare exactly. A file that cannot be opened gives "", which
// fails a comparison with the expected content.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counted from the current time, so the expiry cases do not go stale as the calendar moves on.
std::string inDays(int days) {
  return base::Time::Now().Add(std::chrono::hours(24 * days)).Format();
}

// Takes the inside of a JSON object and adds the braces. Text that does not parse fails the test
// and gives an empty value, so the remaining cases still run.
json::Value cert(std::string fields) {
  auto v = json::Parse("{" + fields + "}");
  EXPECT_TRUE(v.ok()) << fields;
  return v.ok() ? *v : json::Value();
}

TEST(ReusableCert, Table) {
  // One day either side of the 30-day margin, so the time the test takes to run cannot tip a case
  // over the limit.
  std::string d31 = "\"expires_at\":\"" + inDays(31) + "\"";
  std::string d29 = "\"expires_at\":\"" + inDays(29) + "\"";
  struct Case {
    const char* name;
    std::string fields;
    const char* platform;
    bool want;
  };
  // Rows that should fail are meant to do so for the reason in their name. "expired status", for
  // instance, has 31 days left and asks for no platform, so the status alone rules it out. The
  // far-off 2999 dates check the accepted date formats without depending on today.
  std::vector<Case> cases = {
      {"31 days, active in lower case, universal", "\"has_p12\":true,\"status\":\"active\",\"platform\":\"UNIVERSAL\"," + d31,
       "IOS", true},
      {"29 days", "\"has_p12\":true,\"platform\":\"IOS\"," + d29, "IOS", false},
      {"revoked in mixed case", "\"has_p12\":true,\"status\":\"ReVoKeD\",\"platform\":\"IOS\"," + d31, "IOS", false},
      {"expired status", "\"has_p12\":true,\"status\":\"expired\"," + d31, "", false},
      {"has_p12 missing", "\"platform\":\"IOS\"," + d31, "IOS", false},
      {"has_p12 as text", "\"has_p12\":\"true\"," + d31, "IOS", false},
      {"other platform", "\"has_p12\":true,\"platform\":\"MAC_OS\"," + d31, "ios", false},
      {"platform in other case", "\"has_p12\":true,\"platform\":\"ios\"," + d31, "IOS", true},
      {"no platform asked", "\"has_p12\":true,\"platform\":\"MAC_OS\"," + d31, "", true},
      {"date alone", "\"has_p12\":true,\"expires_at\":\"2999-01-02\"", "", true},
      {"date and time with a blank", "\"has_p12\":true,\"expires_at\":\"2999-01-02 03:04:05\"", "", true},
      {"unreadable expiry", "\"has_p12\":true,\"expires_at\":\"soon\"", "", false},
      {"no expiry", "\"has_p12\":true", "", false},
      {"expiry not text", "\"has_p12\":true,\"expires_at\":4102444800", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidReusableCert(cert(c.fields), c.platform, 30 * 24h), c.want) << c.name;
  }
  // The release plan asks with no margin.
  EXPECT_TRUE(isValidReusableCert(cert("\"has_p12\":true," + d29), "", 0s));
}

// Adds nothing to the base fixture except the name under which these tests are grouped.
class SigningCommands : public testing::EngineCommandTest {};

TEST_F(SigningCommands, CertCreateReusesOrCreates) {
  // The first certificate has 10 days left and must be passed over; the second has 31 and suits
  // every platform, so the scan has to go beyond the first item to find it.
  std::string listed = R"({"data":[{"id":"c_old","has_p12":true,"expires_at":")" + inDays(10) +
                       R"("},{"id":"c_ok","has_p12":true,"platform":"UNIVERSAL","expires_at":")" + inDays(31) +
                       R"("}]})";
  fake.reply("GET /api/account/certs", 200, listed);
  fake.reply("POST /api/account/certs", 200, R"({"data":{"id":"c_new"}})");

  // Reused, printed even under --quiet; nothing is created.
  auto reused = run({"--quiet", "certificates", "create", "--type", "IOS DEV&X"});
  ASSERT_FALSE(reused.err) << reused.err.message();
  // A position of 0 means the output begins with this text, so nothing is printed ahead of the
  // object.
  EXPECT_EQ(reused.out.find("{\n  \"cert\": {\n"), 0u) << reused.out;
  EXPECT_NE(reused.out.find("\"id\": \"c_ok\""), std::string::npos);
  EXPECT_NE(reused.out.find("\"created\": false\n}\n"), std::string::npos);
  EXPECT_EQ(fakeRequests().back().target, "/api/account/certs?type=IOS+DEV%26X");
  EXPECT_EQ(count("POST /api/account/certs"), 0);

  // The look-up is skipped by either flag; the defaults are sent.
  for (Args a : {Args{"cert", "create", "--no-reuse"}, Args{"cert", "create", "--reuse=false"},
                 Args{"cert", "create", "--reuse", "--no-reuse"}}) {
    // The log still holds the list request from the reuse case above, so the count is compared
    // before and after instead of with zero.
    size_t lists = static_cast<size_t>(count("GET /api/account/certs"));
    auto made = run(a);
    ASSERT_FALSE(made.err) << made.err.message();
    EXPECT_EQ(static_cast<size_t>(count("GET /api/account/certs")), lists);
    // The whole body is compared, which pins the defaults, including the password used when
    // neither a flag nor a setting supplies one. Keys come out in alphabetical order, not in the
    // order the command sets them.
    EXPECT_EQ(fakeRequests().back().body,
              R"({"cloud_backup":false,"name":"","password":"quorbend","platform":"IOS","type":"IOS_DISTRIBUTION","years":1})");
    EXPECT_EQ(made.out, "{\n  \"id\": \"c_new\"\n}\n");
  }
  // A created certificate prints nothing under --quiet; the password comes
  // from the global password, then the setting.
  env.Set("CLI_TEST_PW", "pw1");
  // --password-env names the variable to read, so the body must carry "pw1", the variable's value,
  // and not its name.
  auto quiet = run({"-q", "--password-env", "CLI_TEST_PW", "cert", "create", "--no-reuse", "--platform", "MAC_OS", "--years", "3"});
  ASSERT_FALSE(quiet.err);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(fakeRequests().back().body,
            R"({"cloud_backup":false,"name":"","password":"pw1","platform":"MAC_OS","type":"IOS_DISTRIBUTION","years":3})");
  env.Set("VELLUMAR_P12_PASSWORD", "configured");
  // The setting is already in place here, so this shows that the flag beats it; the next run,
  // without the flag, falls back to the setting.
  ASSERT_FALSE(run({"cert", "create", "--no-reuse", "--password", "flag-pw"}).err);
  EXPECT_NE(fakeRequests().back().body.find("\"password\":\"flag-pw\""), std::string::npos);
  ASSERT_FALSE(run({"cert", "create", "--no-reuse"}).err);
  EXPECT_NE(fakeRequests().back().body.find("\"password\":\"configured\""), std::string::npos);
}

TEST_F(SigningCommands, CertListDownloadRevoke) {
  fake.reply("GET /api/account/certs", 200, R"({"data":[{"id":"c1"}]})");
  // No action word is given, and the command lists.
  auto bare = run({"cert"});
  ASSERT_FALSE(bare.err);
  EXPECT_EQ(bare.out, "[\n  {\n    \"id\": \"c1\"\n  }\n]\n");

  // Registered under both the escaped and the plain path, so the reply is found whichever form the
  // fake matches on. The target check further down settles what was really sent.
  fake.on("GET /api/account/certs/c%201/download", [](const httplib::Request&) {
    return Reply{200, "P12BYTES", {{"X-P12-Password", "pw"}}};
  });
  fake.on("GET /api/account/certs/c 1/download", [](const httplib::Request&) {
    return Reply{200, "P12BYTES", {{"X-P12-Password", "pw"}}};
  });
  auto dl = run({"cert", "download", "c 1"});
  ASSERT_FALSE(dl.err) << dl.err.message();
  EXPECT_EQ(dl.out, "saved c 1.p12 (password: pw)\n");
  EXPECT_EQ(readAll(dir + "/c 1.p12"), "P12BYTES");
  EXPECT_EQ(fakeRequests().back().target, "/api/account/certs/c%201/download");
  // The flags stand on both sides of the ID, so this also checks that parsing does not stop at the
  // first positional argument.
  auto dlJSON = run({"cert", "download", "-o", "out/x.p12", "c 1", "--json"});
  ASSERT_FALSE(dlJSON.err);
  EXPECT_EQ(dlJSON.out, "{\n  \"password\": \"pw\",\n  \"path\": \"out/x.p12\"\n}\n");
  // Without an ID the error is the usage text itself, and no download is attempted.
  auto noID = run({"cert", "download"});
  EXPECT_EQ(noID.err.message(), "用法: certs download <id> -o file.p12");

  // Revoking asks first; without a terminal and without --yes nothing is sent.
  auto refused = run({"cert", "revoke", "c1"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.err.message(), "非交互环境执行「吊销证书 c1」必须显式传入 --yes");
  EXPECT_EQ(count("DELETE /api/account/certs/c1"), 0);
  fake.reply("DELETE /api/account/certs/c1", 200, R"({"data":{"revoked":"c1"}})");
  // Here the question is answered with "y". The count of 1 is exact because the refused attempt
  // above sent nothing.
  auto yes = run({"cert", "revoke", "c1"}, "y\n", true);
  ASSERT_FALSE(yes.err);
  EXPECT_EQ(count("DELETE /api/account/certs/c1"), 1);
  auto frob = run({"certs", "frob"});
  EXPECT_EQ(frob.err.message(), "unknown certs action \"frob\"");
  auto help = run({"cert", "help"});
  EXPECT_EQ(help.out, "用法: vellumar cert list|create|download|revoke [flags]\n");
}

TEST_F(SigningCommands, Profiles) {
  fake.reply("GET /api/account/profiles", 200, R"({"data":[]})");
  // Three spellings reach the same list: the bare command, the plural and "provisioning". An empty
  // list prints as [] and not as nothing.
  for (Args a : {Args{"profile"}, Args{"profiles", "list"}, Args{"provisioning", "list"}}) {
    auto r = run(a);
    ASSERT_FALSE(r.err) << a[0];
    EXPECT_EQ(r.out, "[]\n");
  }
  // d1 counts through its boolean, d2 through its lower-case status although enabled is false, and
  // d3 through neither. The request must therefore carry d1 and d2, in list order.
  fake.reply("GET /api/account/devices", 200,
             R"({"data":[{"id":"d1","enabled":true},{"id":"d2","enabled":false,"status":"enabled"},
                         {"id":"d3","enabled":false,"status":"DISABLED"}]})");
  fake.reply("POST /api/account/profiles", 200, R"({"data":{"id":"p1"}})");
  ASSERT_FALSE(run({"profile", "create", "--bundle", "com.x", "--all-devices", "--type", "IOS_APP_ADHOC"}).err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"bundle_id":"com.x","bundle_id_id":"","device_ids":["d1","d2"],"name":"","platform":"IOS","type":"IOS_APP_ADHOC"})");
  // Without --all-devices the body has no device_ids key at all, and the devices are not needed.
  ASSERT_FALSE(run({"profile", "create", "--bundle-id", "B1"}).err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"bundle_id":"","bundle_id_id":"B1","name":"","platform":"IOS","type":"IOS_APP_STORE"})");

  // Turned away before any request, as a usage error with exit code 2.
  auto noBundle = run({"profile", "ensure"});
  EXPECT_EQ(noBundle.exit, 2);
  EXPECT_EQ(noBundle.err.message(), "profile ensure 需要 --bundle 或 --bundle-id");
  fake.reply("POST /api/account/profiles/ensure", 200, R"({"data":{"created":false,"profile":{"id":"p1"}}})");
  auto ensure = run({"profile", "ensure", "--bundle", "com.x", "--name", "N"});
  ASSERT_FALSE(ensure.err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"bundle_id":"com.x","bundle_id_id":"","name":"N","platform":"IOS","type":"IOS_APP_STORE"})");
  // The engine's own "created" field is passed through; the command does not add one here.
  EXPECT_EQ(ensure.out, "{\n  \"created\": false,\n  \"profile\": {\n    \"id\": \"p1\"\n  }\n}\n");

  // A dry run asks nothing; a real one asks.
  fake.reply("POST /api/account/profiles/cleanup", 200, R"({"data":{"dry_run":true,"checked":0}})");
  // Uses the long spelling "cleanup", while the runs below use "clean", so both words are covered.
  ASSERT_FALSE(run({"profile", "cleanup", "--dry-run"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"dry_run":true,"rebuild":false})");
  auto refused = run({"profile", "clean", "--rebuild"});
  EXPECT_EQ(refused.err.message(), "非交互环境执行「清理并重建描述文件」必须显式传入 --yes");
  // With -y the same command goes through, and both booleans are sent even when one is false.
  ASSERT_FALSE(run({"profile", "clean", "--rebuild", "-y"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"dry_run":false,"rebuild":true})");

  fake.on("GET /api/account/profiles/p1/download", [](const httplib::Request&) {
    // The length is given because the content holds a zero byte; built from the literal alone, the
    // string would end there. Comparing all 9 bytes shows that the download is not handled as C
    // text.
    return Reply{200, std::string("\x30\x82\x00\x01plist", 9), {}};
  });
  auto dl = run({"profile", "download", "p1"});
  ASSERT_FALSE(dl.err) << dl.err.message();
  EXPECT_EQ(dl.out, "saved p1.mobileprovision\n");
  EXPECT_EQ(readAll(dir + "/p1.mobileprovision"), std::string("\x30\x82\x00\x01plist", 9));
  EXPECT_EQ(run({"profile", "frob"}).err.message(), "unknown profiles action \"frob\"");
}

TEST_F(SigningCommands, DeviceAddLooksUpFirstAndRecoversFromConflict) {
  fake.reply("GET /api/account/devices", 200, R"({"data":[{"id":"d1","udid":"0000AAAA"}]})");
  // The UDID differs from the listed one in blanks, hyphen and letter case, yet must be
  // recognized. The record is printed in spite of -q.
  auto known = run({"-q", "device", "add", "--udid", " 0000-aaaa "});
  ASSERT_FALSE(known.err);
  EXPECT_EQ(known.out, "{\n  \"created\": false,\n  \"device\": {\n    \"id\": \"d1\",\n    \"udid\": \"0000AAAA\"\n  }\n}\n");
  EXPECT_EQ(count("POST /api/account/devices"), 0);

  // Registered by someone else between the look-up and the registration.
  int lists = 0;
  fake.on("GET /api/account/devices", [&](const httplib::Request&) {
    return ++lists == 1 ? Reply{200, R"({"data":[]})", {}}
                        : Reply{200, R"({"data":[{"id":"d2","udid":"00008101-000A"}]})", {}};
  });
  fake.reply("POST /api/account/devices", 409, R"({"code":"CONFLICT","error":"device already registered: X"})");
  // The UDID is given as a positional argument in lower case and listed in upper case, so the
  // second look-up also depends on the normalized comparison.
  auto raced = run({"device", "add", "00008101-000a", "--name", "Phone"});
  ASSERT_FALSE(raced.err) << raced.err.message();
  EXPECT_NE(raced.out.find("\"created\": false"), std::string::npos);
  EXPECT_EQ(bodyOf("POST /api/account/devices").find("name")->stringOr(""), "Phone");
  // The UDID reaches the engine as typed, with its lower-case "a" and its hyphen.
  EXPECT_EQ(bodyOf("POST /api/account/devices").find("udid")->stringOr(""), "00008101-000a");

  // Not found on the second look-up either: the conflict stands (exit 4).
  fake.reply("GET /api/account/devices", 200, R"({"data":[]})");
  auto conflict = run({"device", "add", "--udid", "FFFF"});
  EXPECT_EQ(conflict.exit, 4);
  EXPECT_EQ(conflict.out, "");

  // A failing list counts as not found; the registration decides.
  fake.reply("GET /api/account/devices", 502, R"({"error":"Apple 设备列表同步失败：x"})");
  fake.reply("POST /api/account/devices", 200, R"({"data":{"id":"d3"}})");
  // The 502 from the list must not surface: the command succeeds and prints the new device.
  auto made = run({"devices", "add", "--udid", "EEEE"});
  ASSERT_FALSE(made.err) << made.err.message();
  EXPECT_EQ(made.out, "{\n  \"id\": \"d3\"\n}\n");
  EXPECT_EQ(run({"device", "add"}).err.message(), "用法: devices add --udid <udid> [--name <name>]");
}

TEST_F(SigningCommands, DeviceImportDeleteAndList) {
  std::string csv = "Device ID,Device Name\n00008101-000A,Phone\n";
  // The stream is a temporary, closed at the end of this statement, so the file is fully written
  // before the import reads it.
  std::ofstream(dir + "/devices.csv") << csv;
  std::string got;
  fake.on("POST /api/account/devices/import", [&](const httplib::Request& req) {
    got = req.has_file("file") ? req.get_file_value("file").content : "<no file part>";
    return Reply{200, R"({"data":{"created":[],"failed":[],"total":1}})", {}};
  });
  auto imp = run({"device", "import", "devices.csv"});
  ASSERT_FALSE(imp.err) << imp.err.message();
  EXPECT_EQ(got, csv);
  EXPECT_EQ(run({"device", "import"}).err.message(), "用法: devices import <file.csv>");
  // The file does not exist. Only failure is checked, not the message or the exact code.
  auto missing = run({"device", "import", "nope.csv"});
  EXPECT_NE(missing.exit, 0);
  fake.reply("DELETE /api/account/devices/d1", 200, R"({"data":{"deleted":"d1"}})");
  // --yes stands before the command word here, as a global flag; the profile test gives -y after
  // it.
  ASSERT_FALSE(run({"--yes", "device", "delete", "d1"}).err);
  fake.reply("GET /api/account/devices", 200, R"({"data":[]})");
  EXPECT_EQ(run({"devices"}).out, "[]\n");
  EXPECT_EQ(run({"device", "frob"}).err.message(), "unknown devices action \"frob\"");
}

TEST_F(SigningCommands, BundleCreate) {
  // The listed identifier has blanks around it and the argument differs in letter case, so a match
  // needs both trimming and case folding.
  fake.reply("GET /api/account/bundles", 200, R"({"data":[{"id":"b1","identifier":" com.example.app "}]})");
  auto known = run({"bundle", "create", "COM.Example.App"});
  ASSERT_FALSE(known.err);
  EXPECT_NE(known.out.find("\"id\": \"b1\""), std::string::npos);
  EXPECT_EQ(count("POST /api/account/bundles"), 0);

  fake.reply("GET /api/account/bundles", 200, R"({"data":[]})");
  fake.reply("POST /api/account/bundles", 200, R"({"data":{"id":"b2"}})");
  // The input mixes blank entries with padded names; exactly two trimmed capabilities must remain,
  // in their original order.
  ASSERT_FALSE(run({"bundles", "create", "--identifier", "com.x.y", "--capabilities", " ,PUSH_NOTIFICATIONS, , ,ICLOUD "}).err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"capabilities":["PUSH_NOTIFICATIONS","ICLOUD"],"identifier":"com.x.y","name":""})");
  // With no --capabilities the key is present as null. The identifier comes from the positional
  // argument and the command from the alias "bundle-ids".
  ASSERT_FALSE(run({"bundle-ids", "create", "com.z", "--name", "Z"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"capabilities":null,"identifier":"com.z","name":"Z"})");

  int lists = 0;
  // The same race as in the device test: absent in the first list, a 409 on creation, present in
  // the second list. "COM.X" must then match "com.x".
  fake.on("GET /api/account/bundles", [&](const httplib::Request&) {
    return ++lists == 1 ? Reply{200, R"({"data":[]})", {}}
                        : Reply{200, R"({"data":[{"id":"b3","identifier":"com.x"}]})", {}};
  });
  fake.reply("POST /api/account/bundles", 409, R"({"code":"CONFLICT","error":"bundle identifier already exists: com.x"})");
  auto raced = run({"bundle", "create", "COM.X"});
  ASSERT_FALSE(raced.err) << raced.err.message();
  EXPECT_NE(raced.out.find("\"id\": \"b3\""), std::string::npos);
  EXPECT_EQ(run({"bundle", "create"}).err.message(),
            "用法: bundles create --identifier <com.example.app> [--name <name>]");
  EXPECT_EQ(run({"bundle", "delete"}).err.message(), "用法: bundles delete <id>");
}

TEST_F(SigningCommands, MalformedRepliesAndEngineFlag) {
  // A list that is not the envelope is an error, and nothing is printed.
  fake.reply("GET /api/account/certs", 200, "{\"data\":[");
  auto bad = run({"cert", "list"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.out, "");
  // The sub-command's --engine wins over the global address.
  testing::FakeEngine other;
  // The reply exists only on the second engine, so output that contains its item shows where the
  // request went. The item is a bare string, which the list prints as it stands.
  other.reply("GET /api/account/bundles", 200, R"({"data":["from other"]})");
  auto r = run({"bundle", "list", "--engine", other.url()});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "[\n  \"from other\"\n]\n");
}

TEST(CommandTable, OverviewListsWhatRunsAndNothingElse) {
  std::string o = commandOverview();
  // The match includes the group heading, the padding and the line ends, so a change in column
  // width or row order fails here as well as a change in wording.
  EXPECT_NE(o.find("证书与描述文件\n  cert               证书：list|create|download|revoke\n"), std::string::npos) << o;
  EXPECT_NE(o.find("兼容别名: certs/profiles/devices/bundles/apps/versions/apikey/agreements/builds\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("项目与诊断\n  init               "), std::string::npos) << o;
  EXPECT_NE(o.find("\n  doctor             连通性检查"), std::string::npos) << o;
  EXPECT_NE(o.find("应用、构建与发布\n  app                应用："), std::string::npos) << o;
  EXPECT_NE(o.find("  files|inspect      "), std::string::npos) << o;
  EXPECT_NE(o.find("  install <file_id>  局域网 OTA 安装链接（--preflight、--usb --udid）\n  signing            "),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("\n  release            可断点续跑的 19 步发布流水线"), std::string::npos) << o;
  // Every listed word runs: its help answers without an error.
  for (const auto& c : commandTable()) {
    // Rows without a group are passed over, as are three words that this loop does not run.
    if (c.group.empty() || c.word == "web" || c.word == "skill" || c.word == "version") continue;
    // Options are global and outlive a run; without the reset, flags left by one command would
    // affect the next.
    opts = Options{};
    // A new capture for each turn, so the check for output below cannot be met by text from an
    // earlier command.
    CaptureIO io;
    EXPECT_FALSE(cli::Run({std::string(c.word), "--help"})) << c.word;
    EXPECT_FALSE(io.out.empty()) << c.word;
  }
}

}  // namespace
}  // namespace vellumar::cli
