// The release driver against a fake engine: which steps run, what the
// checkpoint keeps between runs, and the events a script reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "cli/store_util.h"
#include "cli/release.h"
#include "cli/release_plan.h"

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kProject =
    "project: Shop\n"
    "bundle_id: com.example.shop\n"
    "version: \"2.1\"\n"
    "ipa: build/Shop.ipa\n"
    "release:\n"
    "  steps: [doctor, upload, app, version, attach, submit]\n";

class ReleaseDriver : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    writeFile("vellumar.yaml", kProject);
    writeFile("build/Shop.ipa", "PK\x03\x04 not really an archive");
    fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
    fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true,"live":false}})");
    fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true,"has_api_key":false}})");
    fake.reply("POST /api/files", 200,
               R"({"data":{"file":{"id":"F1","name":"Shop.ipa"},"build":42,"bundle_id":"com.example.shop"}})");
    fake.reply("GET /api/account/apps", 200,
               R"({"data":[{"id":"A0","bundle_id":"com.other"},{"id":"A1","bundle_id":"com.example.shop"}]})");
    fake.reply("GET /api/account/apps/A1/versions", 200,
               R"({"data":[{"id":"V0","version_string":"2.0"},{"id":"V1","version_string":"2.1"}]})");
    fake.reply("POST /api/account/versions/V1/build", 200, R"({"data":{}})");
    fake.reply("GET /api/account/versions/V1", 200, R"({"data":{"id":"V1","build_id":"B1"}})");
    fake.reply("POST /api/account/versions/V1/submit", 200, R"({"data":{"state":"WAITING_FOR_REVIEW"}})");
  }
  // The events of a --json run, one parsed object per line.
  std::vector<json::Value> events(const std::string& out) {
    std::vector<json::Value> evs;
    for (const auto& line : base::Split(out, "\n")) {
      if (line.empty() || line[0] != '{') continue;
      auto v = json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok() && v->find("event")) evs.push_back(*v);
    }
    return evs;
  }
  // "step:status" of every step event, in order.
  std::vector<std::string> walk(const std::string& out) {
    std::vector<std::string> w;
    for (const auto& e : events(out)) {
      if (textOf(e, "event") == "step") w.push_back(textOf(e, "step") + ":" + textOf(e, "status"));
    }
    return w;
  }
  releaseState saved() { return loadReleaseState(".vellumar/release-state.json"); }
};

TEST_F(ReleaseDriver, FullRunThenEverythingCached) {
  auto r = run({"--json", "--yes", "release"});
  ASSERT_FALSE(r.err) << r.err.message() << r.out;
  EXPECT_EQ(walk(r.out), (std::vector<std::string>{"doctor:started", "doctor:done", "upload:started", "upload:done",
                                                    "app:started", "app:done", "version:started", "version:done",
                                                    "attach:started", "attach:done", "submit:started",
                                                    "submit:done"}));
  auto evs = events(r.out);
  ASSERT_FALSE(evs.empty());
  const auto& result = evs.back();
  EXPECT_EQ(textOf(result, "event"), "result");
  EXPECT_TRUE(result.find("ok")->boolOr(false));
  EXPECT_FALSE(result.find("dry_run")->boolOr(true));
  // Lines for people go to standard error with --json.
  EXPECT_NE(r.err_text.find("✓ upload file F1"), std::string::npos);
  EXPECT_NE(r.err_text.find("▶ doctor"), std::string::npos);

  auto st = saved();
  // The target was fixed before the app step found the app.
  EXPECT_EQ(st.Target, "com.example.shop||2.1|build/Shop.ipa");
  EXPECT_EQ(st.AppID, "A1");
  EXPECT_EQ(st.VersionID, "V1");
  EXPECT_EQ(st.FileID, "F1");
  EXPECT_EQ(st.BuildID, "42");
  ASSERT_EQ(st.Steps.size(), 6u);
  EXPECT_EQ(st.Steps["upload"].Detail, "file F1");
  EXPECT_EQ(st.Steps["submit"].Detail, "submitted V1");
  struct stat sb{};
  ASSERT_EQ(::stat(".vellumar/release-state.json", &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_NE(readFile(".vellumar/release-state.json").find("\n  \"started_at\""), std::string::npos);

  // The stored target had no app part; the run that found A1 resumes anyway.
  int uploads = count("POST /api/files");
  auto again = run({"--json", "--yes", "release"});
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(walk(again.out), (std::vector<std::string>{"doctor:cached", "upload:cached", "app:cached",
                                                        "version:cached", "attach:cached", "submit:cached"}));
  EXPECT_EQ(count("POST /api/files"), uploads);
  EXPECT_EQ(count("POST /api/account/versions/V1/submit"), 1);
  auto cached = events(again.out);
  EXPECT_EQ(textOf(cached[1], "detail"), "file F1");
  EXPECT_EQ(textOf(cached[1], "action"), "skip");
  // Nothing ran, so nothing was saved; the run itself took the full identity.
  EXPECT_EQ(textOf(*cached.back().find("state"), "target"), "com.example.shop|A1|2.1|build/Shop.ipa");
}

TEST_F(ReleaseDriver, FailureIsStoredAndTheNextRunResumesThere) {
  fake.reply("POST /api/account/versions/V1/build", 500, R"({"code":"INTERNAL","error":"boom","message":"boom"})");
  auto r = run({"--json", "--yes", "release"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.exit, 0);
  auto evs = events(r.out);
  // failed event, result event, then the error object of the run.
  ASSERT_GE(evs.size(), 2u);
  const auto& failed = evs[evs.size() - 2];
  EXPECT_EQ(textOf(failed, "status"), "failed");
  EXPECT_EQ(textOf(failed, "step"), "attach");
  EXPECT_EQ(textOf(failed, "error"), "boom");
  ASSERT_NE(failed.find("exit_code"), nullptr);
  ASSERT_NE(failed.find("retryable"), nullptr);
  const auto& result = evs.back();
  EXPECT_EQ(textOf(result, "event"), "result");
  EXPECT_EQ(textOf(result, "failed_step"), "attach");
  EXPECT_FALSE(result.find("ok")->boolOr(true));
  auto st = saved();
  EXPECT_EQ(st.Steps["attach"].Status, "failed");
  EXPECT_EQ(st.Steps["attach"].Detail, "boom");
  EXPECT_EQ(st.Steps["version"].Status, "done");

  fake.reply("POST /api/account/versions/V1/build", 200, R"({"data":{}})");
  auto again = run({"--json", "--yes", "release"});
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(walk(again.out), (std::vector<std::string>{"doctor:cached", "upload:cached", "app:cached",
                                                        "version:cached", "attach:started", "attach:done",
                                                        "submit:started", "submit:done"}));
  EXPECT_EQ(count("POST /api/files"), 1);
}

struct WalkCase {
  const char* name;
  Args flags;
  std::vector<std::string> walk;  // after a first complete run
};

TEST_F(ReleaseDriver, WalkEdgeCasesAfterACompleteRun) {
  ASSERT_FALSE(run({"--yes", "release"}).err);
  const std::vector<WalkCase> cases = {
      {"from forces the rest", {"--from", " version "},
       {"version:started", "version:done", "attach:started", "attach:done", "submit:started", "submit:done"}},
      {"only runs done steps", {"--only", "attach, submit,"},
       {"attach:started", "attach:done", "submit:started", "submit:done"}},
      {"to ends the walk", {"--to", "app"}, {"doctor:cached", "upload:cached", "app:cached"}},
      {"to outside only does not end it", {"--only", "submit", "--to", "attach"}, {"submit:started", "submit:done"}},
      {"no-submit reports the skip", {"--no-submit"},
       {"doctor:cached", "upload:cached", "app:cached", "version:cached", "attach:cached", "submit:skipped"}},
      {"skip wins over the checkpoint", {"--skip", "upload,app"},
       {"doctor:cached", "upload:skipped", "app:skipped", "version:cached", "attach:cached", "submit:cached"}},
  };
  for (const auto& c : cases) {
    Args argv = {"--json", "--yes", "release"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = run(argv);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(walk(r.out), c.walk) << c.name;
  }
}

TEST_F(ReleaseDriver, StepNamesAndPackageChecks) {
  struct Case {
    const char* name;
    std::string project;
    Args flags;
    int exit;
    std::string message;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"from unknown", kProject, {"--from", "Upload"}, 2,
       "--from 指定的步骤 \"Upload\" 不在流程中（doctor,upload,app,version,attach,submit）"},
      {"to unknown", kProject, {"--to", "nope"}, 2, "--to 指定的步骤 \"nope\" 不在流程中"},
      {"no package", "bundle_id: x\nrelease:\n  steps: [upload]\n", {}, 2,
       "release 需要 --ipa 或在 vellumar.yaml 配置 ipa"},
      {"step name case matters", "release:\n  steps: [Doctor]\n", {}, 1, "未知步骤 \"Doctor\""},
      {"malformed project", "release: [\n", {}, 2, ""},
  };
  for (const auto& c : cases) {
    writeFile("vellumar.yaml", c.project);
    fs::remove_all(".vellumar");
    size_t before = fake.requests().size();
    Args argv = {"--yes", "release"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = run(argv);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err.message();
    EXPECT_NE(r.err.message().find(c.message), std::string::npos) << c.name << ": " << r.err.message();
    if (c.exit == 2) {
      EXPECT_EQ(fake.requests().size(), before) << c.name << " sent a request";
      EXPECT_FALSE(fs::exists(".vellumar/release-state.json")) << c.name;
    }
  }
  // Skipping the upload or naming other steps needs no package.
  writeFile("vellumar.yaml", "release:\n  steps: [upload, doctor]\n");
  EXPECT_FALSE(run({"release", "--skip", "upload"}).err);
  EXPECT_FALSE(run({"release", "--only", "doctor"}).err);
}

TEST_F(ReleaseDriver, CheckpointOfAnotherTargetOrUnreadableStartsFresh) {
  ASSERT_FALSE(run({"--yes", "release"}).err);
  int uploads = count("POST /api/files");
  // Another version of the project is another target: everything runs.
  std::string p = kProject;
  writeFile("vellumar.yaml", base::ReplaceAll(p, "\"2.1\"", "\"2.0\""));
  fake.reply("GET /api/account/versions/V0", 200, R"({"data":{"id":"V0","build_id":"B1"}})");
  fake.otherwise([](const httplib::Request&) { return Reply{200, R"({"data":{}})"}; });
  auto r = run({"--json", "--yes", "release"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(count("POST /api/files"), uploads + 1);
  EXPECT_EQ(saved().Target, "com.example.shop|A1|2.0|build/Shop.ipa");

  for (std::string broken : {"not json at all", R"({"steps":{"doctor":{"status":"Done"}}})", "null", ""}) {
    writeFile(".vellumar/release-state.json", broken);
    size_t before = fake.requests().size();
    auto again = run({"--json", "--yes", "release", "--only", "doctor"});
    ASSERT_FALSE(again.err) << broken;
    EXPECT_EQ(walk(again.out), (std::vector<std::string>{"doctor:started", "doctor:done"})) << broken;
    EXPECT_GT(fake.requests().size(), before);
    EXPECT_EQ(saved().Steps["doctor"].Status, "done") << broken;
  }
}

TEST_F(ReleaseDriver, ResetDeletesTheCheckpointAndAStoredDoneIsExact) {
  ASSERT_FALSE(run({"--yes", "release"}).err);
  auto r = run({"--json", "--yes", "release", "--reset", "--to", "doctor"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(walk(r.out), (std::vector<std::string>{"doctor:started", "doctor:done"}));
  EXPECT_EQ(saved().Steps.size(), 1u);
  auto dry = run({"--json", "release", "--dry-run", "--restart"});
  ASSERT_FALSE(dry.err);
  EXPECT_FALSE(fs::exists(".vellumar/release-state.json"));
}

TEST_F(ReleaseDriver, QuietJsonPrintsOnlyEvents) {
  auto r = run({"--json", "--quiet", "--yes", "release"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err_text, "");
  for (const auto& line : base::Split(r.out, "\n")) {
    if (line.empty()) continue;
    EXPECT_EQ(line[0], '{') << line;
    EXPECT_EQ(line.find("\n"), std::string::npos);
  }
  // Without --json no event is written; the lines go to standard output.
  auto plain = run({"--yes", "release", "--reset"});
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.out.find("{\"event\""), std::string::npos);
  EXPECT_NE(plain.out.find("✓ submit submitted V1\n"), std::string::npos);
}

TEST_F(ReleaseDriver, SubmitFromAScriptNeedsYes) {
  auto r = run({"release", "--only", "submit"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "非交互环境提交审核需要 --yes");
  EXPECT_EQ(count("POST /api/account/versions/V1/submit"), 0);
  EXPECT_EQ(saved().Steps["submit"].Status, "failed");
}

TEST(ReleaseTarget, AnEmptyAppPartMatches) {
  EXPECT_TRUE(sameReleaseTarget("b||2.1|x.ipa", "b|A1|2.1|x.ipa"));
  EXPECT_TRUE(sameReleaseTarget("b|A1|2.1|x.ipa", "b||2.1|x.ipa"));
  EXPECT_TRUE(sameReleaseTarget("b|A1|2.1|x.ipa", "b|A1|2.1|x.ipa"));
  EXPECT_FALSE(sameReleaseTarget("b|A1|2.1|x.ipa", "b|A2|2.1|x.ipa"));
  EXPECT_FALSE(sameReleaseTarget("b||2.1|x.ipa", "b||2.2|x.ipa"));
  EXPECT_FALSE(sameReleaseTarget("b||2.1|x.ipa", "c||2.1|x.ipa"));
  EXPECT_FALSE(sameReleaseTarget("b||2.1|x|y.ipa", "b|A|2.1|x|y.ipa"));
}

}  // namespace
}  // namespace vellumar::cli
