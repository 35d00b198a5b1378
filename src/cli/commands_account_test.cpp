#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/commands.h"
#include "cli/commands_testutil.h"

namespace vellumar::cli {
namespace {

using testing::Reply;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string str(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? *m->asString() : "<absent or not text>";
}

const char* kAccounts = R"({"data":{"active_account_id":"a1","accounts":[
  {"id":"a1","apple_id":"one@example.com"},{"id":"a2","apple_id":"two@example.com","display_name":"Two"},
  {"id":"a3","apple_id":"three@example.com"}]}})";

class AccountCommands : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    fake.reply("POST /api/login", 200, R"({"data":{"account":{"id":"a9"},"requires_2fa":false,"mode":"demo"}})");
    fake.reply("GET /api/accounts", 200, kAccounts);
  }
  void challenge() {
    fake.reply("POST /api/login", 200,
               R"({"data":{"account":null,"requires_2fa":true,"session_id":"sess-7","mode":"live"}})");
    fake.reply("POST /api/2fa/submit", 200, R"({"data":{"account":{"id":"a9"},"ok":true}})");
  }
};

TEST_F(AccountCommands, LoginBodies) {
  writeText(dir + "/k.p8", "\n  -----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----  \n");
  writeText(dir + "/AuthKey.JSON", "not braces but json by name");
  writeText(dir + "/auth.txt", R"(  {"key_id":"K1"} )");
  env.Set("VELLUMAR_APPLE_ID", "env@example.com");
  env.Set("CLI_TEST_PW", "s3cret");
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> want;  // text members
    bool remember = true;
  };
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----";
  std::vector<Case> cases = {
      {"app with global password and Apple ID from the environment",
       {"--password-env", "CLI_TEST_PW", "login"},
       {{"mode", "app"}, {"apple_id", "env@example.com"}, {"password", "s3cret"}, {"app_specific", "s3cret"},
        {"api_key_file", ""}, {"p8", ""}, {"api_key_json", ""}}},
      {"apikey mode takes no Apple ID from the environment",
       {"login", "--mode=apikey", "--key-id", "K", "--issuer-id", "I"},
       {{"mode", "apikey"}, {"apple_id", ""}, {"key_id", "K"}, {"issuer_id", "I"}, {"password", ""}}},
      {"p8 key file", {"login", "--api-key-file", "k.p8"},
       {{"mode", "apikey"}, {"p8", pem}, {"api_key_json", ""}, {"api_key_file", "k.p8"},
        {"apple_id", "env@example.com"}}},
      {"explicit mode stays", {"login", "--mode", "app", "--api-key-file", "k.p8"},
       {{"mode", "app"}, {"p8", pem}}},
      {"a .json name makes JSON whatever the content", {"login", "--api-key-file", "AuthKey.JSON"},
       {{"api_key_json", "not braces but json by name"}, {"p8", ""}}},
      {"content in braces is JSON; the global flag counts", {"--api-key-file", "auth.txt", "login"},
       {{"api_key_json", R"({"key_id":"K1"})"}, {"api_key_file", "auth.txt"}, {"mode", "apikey"}}},
      {"a given p8 wins over the file", {"login", "--p8", "X", "--api-key-file", "k.p8"},
       {{"p8", "X"}, {"api_key_json", ""}}},
      {"name, cookies and remember", {"login", "--apple-id", "me@x.y", "--name", "Me", "--portal-cookies", "c=1",
                                      "--remember=false"},
       {{"apple_id", "me@x.y"}, {"display_name", "Me"}, {"portal_cookies", "c=1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    ASSERT_FALSE(r.err) << r.err.message();
    json::Value body = bodyOf("POST /api/login");
    ASSERT_TRUE(body.isObject());
    EXPECT_EQ(body.asObject()->size(), 12u);
    for (const char* k : {"mode", "apple_id", "display_name", "remember", "app_specific", "password", "key_id",
                          "issuer_id", "p8", "api_key_json", "api_key_file", "portal_cookies"}) {
      EXPECT_NE(body.find(k), nullptr) << k;
    }
    for (const auto& [k, v] : c.want) EXPECT_EQ(str(body, k.c_str()), v) << k;
    EXPECT_EQ(body.find("remember")->boolOr(!c.remember), c.remember);
    EXPECT_EQ(r.err_text, "登录成功\n");
    EXPECT_NE(r.out.find("\"id\": \"a9\""), std::string::npos) << r.out;
  }
}

TEST_F(AccountCommands, LoginFailuresBeforeAnyRequest) {
  auto r = run({"login", "--api-key-file", "missing.p8"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.message(), "读取 --api-key-file 失败: open missing.p8: no such file or directory");
  auto bad = run({"login", "--bogus"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err.message(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(r.out + bad.out, "");
}

TEST_F(AccountCommands, PasswordFlagWarns) {
  auto r = run({"login", "--apple-id", "a@b.c", "--password", "pw"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err_text, "warning: --password 明文参数已弃用，请改用 --password-env 或 --password-stdin\n登录成功\n");
  EXPECT_EQ(str(bodyOf("POST /api/login"), "app_specific"), "pw");
}

TEST_F(AccountCommands, TwoFactorFromFlagAndTerminal) {
  challenge();
  auto r = run({"login", "--apple-id", "a@b.c", "--name", "N", "--portal-cookies", "c", "--2fa-code", " 123456 "});
  ASSERT_FALSE(r.err) << r.err.message();
  json::Value submit = bodyOf("POST /api/2fa/submit");
  EXPECT_EQ(str(submit, "session_id"), "sess-7");
  EXPECT_EQ(str(submit, "code"), "123456");
  EXPECT_EQ(str(submit, "apple_id"), "a@b.c");
  EXPECT_EQ(str(submit, "mode"), "app");
  EXPECT_EQ(str(submit, "display_name"), "N");
  EXPECT_EQ(submit.find("portal_cookies"), nullptr);
  // Only the submit reply is printed.
  EXPECT_EQ(r.out, "{\n  \"account\": {\n    \"id\": \"a9\"\n  },\n  \"ok\": true\n}\n");

  auto tty = run({"login", "--apple-id", "a@b.c"}, "654321\n", true);
  ASSERT_FALSE(tty.err) << tty.err.message();
  EXPECT_EQ(str(bodyOf("POST /api/2fa/submit"), "code"), "654321");
  EXPECT_EQ(tty.err_text.rfind("请输入 6 位双重认证（2FA）验证码: ", 0), 0u);
}

TEST_F(AccountCommands, TwoFactorWithoutAnyCodeExits10AndPrintsNothing) {
  challenge();
  auto r = run({"login", "--apple-id", "a@b.c"});
  EXPECT_EQ(r.exit, 10);
  EXPECT_EQ(r.err.message(),
            "需要完成双重认证（2FA），请使用 --2fa-code 或 --2fa-from-file 提交 6 位验证码（session_id=sess-7）");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(count("POST /api/2fa/submit"), 0);
}

TEST_F(AccountCommands, TwoFactorCodeFileAppearingLaterIsPickedUpPromptly) {
  challenge();
  std::string file = dir + "/code.txt";
  std::chrono::steady_clock::time_point written;
  std::thread writer([&] {
    // The login is waiting on the file by then (it polls from the start).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    writeText(file + ".tmp", "Your code: 246810\n");
    written = std::chrono::steady_clock::now();
    std::rename((file + ".tmp").c_str(), file.c_str());
  });
  auto r = run({"login", "--apple-id", "a@b.c", "--2fa-from-file", file});
  auto done = std::chrono::steady_clock::now();
  writer.join();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(str(bodyOf("POST /api/2fa/submit"), "code"), "246810");
  EXPECT_EQ(r.err_text.rfind("正在从 " + file + " 等待 6 位 2FA 验证码...\n", 0), 0u) << r.err_text;
  // Read every 250 ms: about that long after the file appeared at most.
  EXPECT_LT(done - written, std::chrono::milliseconds(900));
}

TEST_F(AccountCommands, CodeFileMatchingAndTimeout) {
  std::string file = dir + "/codes.txt";
  writeText(file, "1234567 is seven digits\n");
  auto none = read2FACodeFromFile(file, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ExitCode(none.error()), 14);
  EXPECT_EQ(none.error().message(), "等待 2FA 验证码文件 " + file + " 超时（300ms）");
  writeText(file, "code: 135790\nlater 999999\n");
  auto got = read2FACodeFromFile(file, std::chrono::seconds(1), std::chrono::milliseconds(50));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "135790");
  auto limit = read2FACodeFromFile(dir + "/never", std::chrono::seconds(0), std::chrono::milliseconds(1));
  ASSERT_FALSE(limit.ok());
  EXPECT_NE(limit.error().message().find("超时（0s）"), std::string::npos);
}

TEST_F(AccountCommands, LogoutAndLogoutAll) {
  fake.reply("POST /api/logout", 200, R"({"data":{"logged_out":true,"previous_account_id":"a1"}})");
  auto plain = run({"logout"});
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.out, "已退出登录\n");
  EXPECT_EQ(fakeRequests().back().body, "{}");

  // Without --yes and without a terminal nothing is sent.
  size_t before = fake.requests().size();
  auto refused = run({"logout", "--all"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(fake.requests().size(), before);

  // The first failing delete ends it; earlier ones stand, later ones are not sent.
  fake.reply("DELETE /api/accounts/a1", 200, R"({"data":{"deleted":"a1"}})");
  fake.reply("DELETE /api/accounts/a2", 500, R"({"code":"INTERNAL_ERROR","error":"disk full"})");
  auto all = run({"logout", "--all", "--yes"});
  EXPECT_EQ(all.exit, 1);
  EXPECT_EQ(all.err.message(), "disk full");
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(count("DELETE /api/accounts/a1"), 1);
  EXPECT_EQ(count("DELETE /api/accounts/a3"), 0);

  fake.reply("DELETE /api/accounts/a2", 200, R"({"data":{"deleted":"a2"}})");
  fake.reply("DELETE /api/accounts/a3", 200, R"({"data":{"deleted":"a3"}})");
  auto ok = run({"logout", "--all", "-y", "--json"});
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.out, "{\n  \"deleted_accounts\": 3,\n  \"logged_out\": true\n}\n");
}

TEST_F(AccountCommands, AccountSubcommands) {
  fake.reply("GET /api/account", 200, R"({"data":{"account":{"id":"a1"}}})");
  fake.reply("GET /api/account/apple/status", 500, R"({"error":"boom"})");
  for (Args a : {Args{"account"}, Args{"account", "status"}, Args{"account", "show"}}) {
    auto r = run(a);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, "{\n  \"account\": {\n    \"account\": {\n      \"id\": \"a1\"\n    }\n  },\n"
                     "  \"apple_status\": null\n}\n");
  }
  // An unknown sub-command is refused before any request.
  size_t before = fake.requests().size();
  auto frob = run({"account", "frob"});
  EXPECT_EQ(frob.exit, 2);
  EXPECT_EQ(frob.err.message(), "account 支持 show|list|activate|fallback|remove");
  EXPECT_EQ(fake.requests().size(), before);
  auto help = run({"account", "--help"});
  EXPECT_FALSE(help.err);
  EXPECT_EQ(help.out, "用法: vellumar account show|list|activate|fallback|remove [flags]\n");

  fake.reply("POST /api/accounts/a2/activate", 200, R"({"data":{"account":{"id":"a2"}}})");
  auto use = run({"account", "use", "TWO"});
  ASSERT_FALSE(use.err) << use.err.message();
  EXPECT_EQ(use.out, "已切换账号: TWO\n");
  EXPECT_EQ(count("POST /api/accounts/a2/activate"), 1);
  auto missing = run({"account", "activate"});
  EXPECT_EQ(missing.err.message(), "用法: account activate <account_id|apple_id>");

  fake.reply("DELETE /api/accounts/a3", 200, R"({"data":{"deleted":"a3"}})");
  auto del = run({"account", "delete", "a3", "--yes"});
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.out, "{\n  \"deleted\": \"a3\"\n}\n");
}

TEST_F(AccountCommands, FallbackBinding) {
  fake.reply("POST /api/account/fallback", 200, R"({"data":{"fallback_account_id":"a2","global":true}})");
  ASSERT_FALSE(run({"account", "fallback", "two@EXAMPLE.com", "--global=false"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"fallback_account_id":"a2","global":false})");
  // The global fallback account is the target without an argument; an
  // unknown target is sent as it stands.
  ASSERT_FALSE(run({"--fallback-account", "nobody", "account", "fallback"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"fallback_account_id":"nobody","global":true})");
  size_t lists = count("GET /api/accounts");
  ASSERT_FALSE(run({"account", "fallback", "--clear"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"fallback_account_id":"","global":true})");
  EXPECT_EQ(count("GET /api/accounts"), lists);
  auto none = run({"account", "fallback"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.err.message(), "用法: account fallback <account_id|apple_id> [--global] [--clear]");
}

TEST_F(AccountCommands, TeamsAndWhoami) {
  fake.reply("GET /api/account/teams", 200, R"({"data":{"active_team_id":"T1","teams":[{"id":"T1","name":"A"},{"id":"T2","name":"Beta Co"}]}})");
  fake.reply("POST /api/account/teams/T2/activate", 200, R"({"data":{}})");
  fake.reply("GET /api/identity", 200, R"({"data":{"account":null,"mode":"demo","teams":[]}})");
  auto use = run({"team", "activate", "beta co", "--json"});
  ASSERT_FALSE(use.err) << use.err.message();
  EXPECT_EQ(use.out, "{\n  \"active_team_id\": \"beta co\"\n}\n");
  EXPECT_EQ(count("POST /api/account/teams/T2/activate"), 1);
  auto who = run({"--team", "T2", "whoami"});
  ASSERT_FALSE(who.err) << who.err.message();
  EXPECT_EQ(who.out, "{\n  \"account\": null,\n  \"mode\": \"demo\",\n  \"teams\": []\n}\n");
  auto unknown = run({"--team", "T404", "whoami"});
  EXPECT_EQ(unknown.exit, 3);
  EXPECT_EQ(unknown.out, "");
}

TEST_F(AccountCommands, APIKeyCreateAndImportBodies) {
  fake.reply("POST /api/account/apikeys/create", 200, R"({"data":{"key_id":"K"}})");
  // --team selects the team before the command runs.
  fake.reply("GET /api/account/teams", 200, R"({"data":{"active_team_id":"T7","teams":[{"id":"T7"}]}})");
  ASSERT_FALSE(run({"api-key", "create", "--name", "   ", "--roles", ""}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"all_apps":true})");
  ASSERT_FALSE(run({"--team", "T7", "apikey", "create", "--name", " CI ", "--roles", "[ADMIN, 'APP_MANAGER']",
                    "--all-apps=false"})
                   .err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"all_apps":false,"nickname":"CI","roles":["ADMIN","APP_MANAGER"],"team_id":"T7"})");

  fake.reply("POST /api/account/apikeys/import", 200, R"({"data":{"validated":true}})");
  writeText(dir + "/AuthKey_K.p8", "  PEM  \n");
  ASSERT_FALSE(run({"api-key", "import", "AuthKey_K.p8", "--key-id", "K", "--issuer-id", "I"}).err);
  EXPECT_EQ(fakeRequests().back().body,
            R"({"display_name":"","file_name":"AuthKey_K.p8","issuer_id":"I","key_id":"K","p8":"PEM"})");
  writeText(dir + "/key.json", R"({"key_id":"K"})");
  ASSERT_FALSE(run({"api-key", "import", "--p8-file", "key.json", "--name", "N", "ignored.p8"}).err);
  EXPECT_EQ(str(bodyOf("POST /api/account/apikeys/import"), "json"), R"({"key_id":"K"})");
  EXPECT_EQ(str(bodyOf("POST /api/account/apikeys/import"), "file_name"), "key.json");

  size_t before = fake.requests().size();
  auto none = run({"api-key", "import"});
  EXPECT_EQ(none.err.message(), "api-key import 需要 --file <AuthKey.json|.p8>");
  auto unreadable = run({"api-key", "import", "--file", "gone.p8"});
  EXPECT_EQ(unreadable.exit, 2);
  EXPECT_EQ(unreadable.err.message(), "读取密钥文件失败: open gone.p8: no such file or directory");
  auto frob = run({"api-key", "frob"});
  EXPECT_EQ(frob.err.message(), "api-key 支持 list|create|import|export|revoke");
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(AccountCommands, APIKeyExportByteForByte) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGT\tAg==\n-----END PRIVATE KEY-----";  // no line end
  fake.on("GET /api/account/apikeys/export", [&](const httplib::Request& req) {
    if (req.get_param_value("format") == "json") {
      return Reply{200, "{\n  \"key_id\": \"K\"\n}", {}};
    }
    return Reply{200, pem, {}};
  });
  auto raw = run({"api-key", "export", "--format", "p8", "--quiet"});
  ASSERT_FALSE(raw.err) << raw.err.message();
  EXPECT_EQ(raw.out, pem);
  EXPECT_EQ(fakeRequests().back().target, "/api/account/apikeys/export?format=p8");

  auto js = run({"api-key", "export", "--json"});
  ASSERT_FALSE(js.err);
  EXPECT_EQ(js.out, "{\n  \"content\": \"{\\n  \\\"key_id\\\": \\\"K\\\"\\n}\",\n  \"data\": {\n    \"key_id\": \"K\"\n  },\n"
                    "  \"format\": \"json\"\n}\n");
  auto pemJSON = run({"api-key", "export", "--format", "p8", "--json"});
  EXPECT_EQ(pemJSON.out.find("\"data\""), std::string::npos);

  auto saved = run({"api-key", "export", "--format", "p8", "-o", "keys/AuthKey.p8"});
  ASSERT_FALSE(saved.err) << saved.err.message();
  EXPECT_EQ(saved.out, "已导出 API Key: keys/AuthKey.p8\n");
  EXPECT_EQ(readAll(dir + "/keys/AuthKey.p8"), pem);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/keys/AuthKey.p8").c_str(), &st), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  fake.reply("GET /api/account/apikeys/export", 404, R"({"code":"NOT_FOUND","error":"请先登录账号"})");
  auto failed = run({"api-key", "export", "-o", "other.json"});
  EXPECT_EQ(failed.exit, 3);
  EXPECT_EQ(::stat((dir + "/other.json").c_str(), &st), -1);
  auto failedRaw = run({"api-key", "export"});
  EXPECT_EQ(failedRaw.exit, 3);
  EXPECT_EQ(failedRaw.out, "");
}

TEST_F(AccountCommands, AgreementsAcceptEveryListedID) {
  fake.reply("GET /api/settings/agreements", 200,
             R"({"data":[{"id":"terms"},{"id":""},{"title":"no id"},{"id":"privacy"}]})");
  fake.reply("PUT /api/settings/agreements", 200, R"({"data":[]})");
  ASSERT_FALSE(run({"agreement", "accept"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"ids":["terms","privacy"]})");
  ASSERT_FALSE(run({"agreements", "accept", "--ids", "a, b"}).err);
  EXPECT_EQ(fakeRequests().back().body, R"({"ids":["a","b"]})");
  EXPECT_EQ(count("GET /api/settings/agreements"), 1);
}

TEST_F(AccountCommands, EngineFailureClasses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int exit;
  };
  std::vector<Case> cases = {
      {"bad credentials", 401, R"({"code":"BAD_CREDENTIALS","error":"invalid password"})", 11},
      {"session expired", 401, R"({"code":"UNAUTHORIZED","error":"请先登录"})", 12},
      {"forbidden", 403, R"({"code":"FORBIDDEN","error":"no"})", 6},
      {"rate limited", 429, R"({"error":"slow down"})", 8},
      {"upstream", 502, R"({"code":"UPSTREAM_ERROR","error":"Apple down"})", 9},
      {"validation", 422, R"({"error":"Apple ID is required"})", 2},
      {"not found", 404, R"({"code":"NOT_FOUND","error":"account not found"})", 3},
      {"conflict", 409, R"({"code":"CONFLICT","error":"exists"})", 4},
      {"unsupported", 501, R"({"error":"not here"})", 5},
      {"agreement", 403, R"({"code":"AGREEMENT_REQUIRED","error":"请先同意协议"})", 7},
      {"team", 400, R"({"error":"请选择团队"})", 15},
      {"gateway time-out", 504, R"({"error":"slow"})", 14},
      {"malformed error reply", 500, "<html>oops</html>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply("POST /api/login", c.status, c.body);
    auto r = run({"login", "--apple-id", "a@b.c"});
    EXPECT_EQ(r.exit, c.exit) << r.err.message();
    EXPECT_EQ(r.out, "");
  }
  // A success reply that is not the envelope.
  fake.reply("POST /api/login", 200, "not json");
  auto malformed = run({"login", "--apple-id", "a@b.c"});
  EXPECT_EQ(malformed.exit, 1);
  EXPECT_EQ(malformed.err.message(), "HTTP 200: not json");
  EXPECT_EQ(malformed.out, "");
}

TEST(AccountCommandsOffline, EngineThatIsGoneIsUpstream) {
  opts = Options{};
  CaptureIO io;
  auto err = cli::Run({"--engine", "http://127.0.0.1:" + std::to_string(testing::freePort()), "whoami"});
  EXPECT_EQ(ExitCode(err), 9);
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
  EXPECT_EQ(io.out, "");
}

}  // namespace
}  // namespace vellumar::cli
