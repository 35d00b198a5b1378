#include "cli/selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cli/cli.h"
#include "cli/env_testutil.h"
#include "cli/fake_engine_testutil.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {
namespace {

using testing::FakeEngine;

const char* kAccounts = R"({"data":{"active_account_id":"acct_2","accounts":[
  {"id":"acct_1","mode":"app","apple_id":"Dev@Example.com","display_name":"Dev","team_id":"T1","team_name":"Alpha Team"},
  {"id":"acct_2","mode":"apikey","key_id":"KEY2","has_api_key":true,"team_id":"T2","team_name":"Beta"},
  {"id":"acct_3","mode":"web","apple_id":"web@example.com","has_portal_session":true,"team_name":"Alpha Team"}
]}})";

const char* kTeams = R"({"data":{"active_team_id":"T1","teams":[{"id":"T1","name":"Alpha"},{"id":"T9","name":"Gamma Co"}]}})";

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = Options{};
    testing::ClearProgramEnv(env_);
    fake.reply("GET /api/accounts", 200, kAccounts);
    fake.reply("GET /api/account/teams", 200, kTeams);
    for (auto p : {"POST /api/accounts/acct_1/activate", "POST /api/accounts/acct_2/activate",
                   "POST /api/accounts/acct_3/activate", "POST /api/account/teams/T9/activate",
                   "POST /api/account/teams/T1/activate"}) {
      fake.reply(p, 200, R"({"data":{}})");
    }
    fake.reply("POST /api/login", 200, R"({"data":{"account":{"id":"acct_new"}}})");
  }
  Client client() { return newClient(fake.url(), ""); }
  testutil::EnvGuard env_;
  FakeEngine fake;
};

TEST_F(SelectionTest, AccountAndTeamMatching) {
  struct Case {
    const char* name;
    std::string account, team;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"apple id in another case", "dev@example.COM", "",
       {"GET /api/accounts", "POST /api/accounts/acct_1/activate"}},
      {"team name selects the first account of it", "alpha team", "",
       {"GET /api/accounts", "POST /api/accounts/acct_1/activate"}},
      {"already active: no activation", "KEY2", "", {"GET /api/accounts"}},
      {"team by name in another case", "", "GAMMA co",
       {"GET /api/account/teams", "POST /api/account/teams/T9/activate"}},
      {"active team not activated again", "", "t1", {"GET /api/account/teams"}},
      {"nothing wanted: nothing sent", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts = Options{};
    opts.Account = c.account;
    opts.Team = c.team;
    size_t before = fake.requests().size();
    ASSERT_FALSE(applyGlobalSelection(client()));
    auto lines = fake.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.want);
  }
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[1].body, "{}");  // activation carries an empty object
}

TEST_F(SelectionTest, NotFound) {
  opts.Account = "nobody";
  auto err = applyGlobalSelection(client());
  EXPECT_EQ(ExitCode(err), 3);
  EXPECT_EQ(err.message(), "未找到账号 \"nobody\"，请先 login 或在 vellumar.yaml 中修正 account");
  EXPECT_EQ(BuildErrorEnvelope(err).Detail.NextAction, "vellumar login --api-key-file <AuthKey.json>");
  opts = Options{};
  opts.Team = "Zeta";
  err = applyGlobalSelection(client());
  EXPECT_EQ(ExitCode(err), 3);
  EXPECT_EQ(err.message(), "当前账号下未找到团队 \"Zeta\"");
}

TEST_F(SelectionTest, EnvKeyMatchesSavedAccountOrLogsIn) {
  ::setenv("VELLUMAR_KEY_ID", "key2", 1);
  ::setenv("VELLUMAR_ISSUER_ID", "iss", 1);
  ::setenv("VELLUMAR_P8", "-----BEGIN PRIVATE KEY-----", 1);
  ASSERT_TRUE(hasEnvCredentials());
  ASSERT_FALSE(applyGlobalSelection(client()));
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"GET /api/accounts"}));  // acct_2 is active already

  ::setenv("VELLUMAR_KEY_ID", "OTHER", 1);
  opts.Team = "T9";
  ASSERT_FALSE(applyGlobalSelection(client()));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST /api/login");
  auto body = json::Parse(reqs[2].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find("mode")->stringOr(""), "apikey");
  EXPECT_EQ(body->find("key_id")->stringOr(""), "OTHER");
  EXPECT_EQ(body->find("p8")->stringOr(""), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(body->find("team_id")->stringOr(""), "T9");
  // No account activation after a sign-in; the team step follows.
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "GET /api/account/teams");
  EXPECT_EQ(reqs[4].path, "/api/account/teams/T9/activate");
}

TEST_F(SelectionTest, APIKeyJSONFileIsLookedUpByItsKeyID) {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  std::string path = std::string(t && *t ? t : "/tmp") + "/cli_sel_" + std::to_string(::getpid()) + "_AuthKey.JSON";
  std::ofstream(path) << R"(  {"key_id":"KEY2","issuer_id":"i","private_key":"pk"}  )";
  opts.APIPasswordFile = path;
  // acct_2 holds KEY2 but let another be active so the activation shows.
  fake.reply("GET /api/accounts", 200, std::string(kAccounts).replace(std::string(kAccounts).find("acct_2"), 6, "acct_1"));
  ASSERT_FALSE(applyGlobalSelection(client()));
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"GET /api/accounts", "POST /api/accounts/acct_2/activate"}));

  auto ec = envCredentialLoginPayload();
  ASSERT_TRUE(ec.ok());
  EXPECT_EQ(ec->keyID, "KEY2");
  EXPECT_EQ(ec->payload["api_key_json"], json::Value(R"({"key_id":"KEY2","issuer_id":"i","private_key":"pk"})"));
  EXPECT_EQ(ec->payload["key_id"], json::Value(""));
  EXPECT_EQ(ec->payload.count("p8"), 0u);

  opts.APIPasswordFile = path + ".missing";
  auto bad = applyGlobalSelection(client());
  EXPECT_EQ(ExitCode(bad), 2);
  EXPECT_EQ(bad.message().rfind("读取 API Key 文件失败: ", 0), 0u) << bad.message();
}

TEST_F(SelectionTest, PortalCookies) {
  ::setenv("VELLUMAR_PORTAL_COOKIES", "myacinfo=abc", 1);
  ASSERT_FALSE(applyGlobalSelection(client()));
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"GET /api/accounts", "POST /api/accounts/acct_3/activate"}));

  // No saved account with a session: a web sign-in with the placeholder.
  fake.reply("GET /api/accounts", 200, R"({"data":{"active_account_id":"","accounts":[]}})");
  ASSERT_FALSE(applyGlobalSelection(client()));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.back().path, "/api/login");
  auto body = json::Parse(reqs.back().body);
  EXPECT_EQ(body->find("mode")->stringOr(""), "web");
  EXPECT_EQ(body->find("apple_id")->stringOr(""), kPlaceholderAppleID);
  EXPECT_EQ(body->find("portal_cookies")->stringOr(""), "myacinfo=abc");
}

TEST_F(SelectionTest, UnmatchedAccountWithCredentialsTakesTheCredentialPath) {
  ::setenv("VELLUMAR_PORTAL_COOKIES", "c=1", 1);
  opts.Account = "web@EXAMPLE.com.invalid";
  ASSERT_FALSE(applyGlobalSelection(client()));
  auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "POST /api/login");  // no saved web account with that Apple ID
  auto body = json::Parse(fake.requests().back().body);
  EXPECT_EQ(body->find("apple_id")->stringOr(""), "web@EXAMPLE.com.invalid");
}

TEST_F(SelectionTest, EngineFailuresAreClassified) {
  fake.reply("POST /api/login", 401, R"({"code":"BAD_CREDENTIALS","error":"invalid password"})");
  ::setenv("VELLUMAR_PORTAL_COOKIES", "c=1", 1);
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":[]}})");
  EXPECT_EQ(ExitCode(applyGlobalSelection(client())), 11);
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":"nope"}})");
  EXPECT_EQ(ExitCode(applyGlobalSelection(client())), 1);
  opts.Account = "x";
  auto down = newClient("http://127.0.0.1:" + std::to_string(testing::freePort()), "");
  EXPECT_EQ(ExitCode(applyGlobalSelection(down)), 9);
}

TEST_F(SelectionTest, RunSelectsBeforeBoundCommandsOnly) {
  // skill is not account-bound: nothing is sent even with --account.
  CaptureIO io;
  ASSERT_FALSE(cli::Run({"--engine", fake.url(), "--account", "Dev", "skill", "--format", "agents"}));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vellumar::cli
