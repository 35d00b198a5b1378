// Test support for command tests: a fake engine, empty options, an
// environment without the program's settings, a working folder of its own,
// and one call that runs a command line against the fake.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cli/cli.h"
#include "cli/env_testutil.h"
#include "cli/errors.h"
#include "cli/fake_engine_testutil.h"
#include "cli/io.h"
#include "cli/options.h"
#include "json/value.h"
#include "testutil/temp_dir.h"

namespace vellumar::cli::testing {

struct RunResult {
  base::Error err;
  int exit = 0;
  std::string out, err_text;
};

class EngineCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts = Options{};
    ClearProgramEnv(env);
    env.Set("VELLUMAR_P12_PASSWORD", nullptr);
    env.Set("BRINDLECART_P12_PASSWORD", nullptr);
    dir = testutil::NewTestDir("cli_cmd");
    ASSERT_TRUE(::getcwd(oldCwd, sizeof oldCwd));
    ASSERT_EQ(::chdir(dir.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd), 0); }

  // Runs one command line against the fake engine (standard input: in).
  RunResult run(Args args, const std::string& in = "", bool tty = false) {
    args.insert(args.begin(), {"--engine", fake.url()});
    CaptureIO io(in, tty);
    RunResult r;
    r.err = cli::Run(args);
    r.exit = ExitCode(r.err);
    r.out = io.out;
    r.err_text = io.err;
    return r;
  }
  // The JSON body of the last request to methodPath.
  json::Value bodyOf(const std::string& methodPath) {
    const auto& all = fakeRequests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method + " " + it->path == methodPath) {
        auto v = json::Parse(it->body);
        EXPECT_TRUE(v.ok()) << it->body;
        return v.ok() ? *v : json::Value();
      }
    }
    ADD_FAILURE() << "no request " << methodPath;
    return json::Value();
  }
  const std::vector<Recorded>& fakeRequests() {
    recorded_ = fake.requests();
    return recorded_;
  }
  int count(const std::string& methodPath) {
    int n = 0;
    for (const auto& l : fake.lines()) n += l == methodPath;
    return n;
  }

  FakeEngine fake;
  testutil::EnvGuard env;
  std::string dir;
  char oldCwd[4096];

 private:
  std::vector<Recorded> recorded_;
};

}  // namespace vellumar::cli::testing
