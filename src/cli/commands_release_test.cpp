// The release driver against a fake engine: which steps run, what the
// checkpoint keeps between runs, and the events a script reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "cli/store_util.h"
#include "cli/release.h"
#include "cli/release_plan.h"
#include "crypto/crypto.h"
#include "testutil/images.h"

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

// The fixture package's content and its SHA-256, the target's last part.
constexpr const char* kShopPackage = "PK\x03\x04 not really an archive";
constexpr const char* kShopDigest = "6a1a74414592fb40b63669682e27d50396ec1e1c9fc0d6eca314ec5344f076ce";

class ReleaseDriver : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    writeFile("vellumar.yaml", kProject);
    writeFile("build/Shop.ipa", kShopPackage);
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
  // The result event of a --json run: its last event.
  json::Value result(const std::string& out) {
    auto evs = events(out);
    if (evs.empty() || textOf(evs.back(), "event") != "result") {
      ADD_FAILURE() << "no result event: " << out;
      return json::Value();
    }
    return evs.back();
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
  EXPECT_EQ(st.Target, std::string("com.example.shop||2.1||build/Shop.ipa|") + kShopDigest);
  EXPECT_EQ(st.AppID, "A1");
  EXPECT_EQ(st.VersionID, "V1");
  EXPECT_EQ(st.FileID, "F1");
  EXPECT_EQ(st.BuildID, "42");
  ASSERT_EQ(st.Steps.size(), 6u);
  EXPECT_EQ(st.Steps["upload"].Detail, "file F1");
  EXPECT_EQ(st.Steps["submit"].Detail, "submitted V1");
  struct stat sb{};
  ASSERT_EQ(::stat(".vellumar/release-state.json", &sb), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
#endif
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
  EXPECT_EQ(textOf(*cached.back().find("state"), "target"),
            std::string("com.example.shop|A1|2.1||build/Shop.ipa|") + kShopDigest);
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

// The metadata step checks the local tree before anything is sent: a
// broken file fails the step with the error envelope, and the run after the
// fix resumes there without uploading the package again.
TEST_F(ReleaseDriver, BrokenMetadataFailsThenResumesAfterTheFix) {
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"2.1\"\nipa: build/Shop.ipa\nmetadata_dir: metadata\n"
            "release:\n  steps: [upload, metadata, attach]\n");
  writeFile("metadata/en-US/name.txt", " \n");
  writeFile("metadata/en-US/description.txt", "A shop.");
  fake.reply("POST /api/account/versions/V1/metadata/import", 200, R"({"data":{"imported":1}})");
  auto broken = run({"--json", "release"});
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(walk(broken.out), (std::vector<std::string>{"upload:started", "upload:done", "metadata:started",
                                                         "metadata:failed"}));
  auto evs = events(broken.out);
  ASSERT_GE(evs.size(), 2u);
  const auto& failed = evs[evs.size() - 2];
  EXPECT_EQ(textOf(failed, "error"), "metadata 校验失败: en-US/name.txt 为空");
  for (const char* k : {"code", "exit_code", "retryable", "next_action"}) EXPECT_NE(failed.find(k), nullptr) << k;
  EXPECT_EQ(static_cast<int>(failed.find("exit_code")->numberOr(-1)), broken.exit);
  EXPECT_EQ(broken.exit, 2) << "content to mend, as metadata validate says";
  EXPECT_EQ(textOf(evs.back(), "failed_step"), "metadata");
  EXPECT_EQ(count("POST /api/account/versions/V1/metadata/import"), 0);
  EXPECT_EQ(saved().Steps["metadata"].Status, "failed");

  writeFile("metadata/en-US/name.txt", "Shop");
  auto fixed = run({"--json", "release"});
  ASSERT_FALSE(fixed.err) << fixed.err.message();
  EXPECT_EQ(walk(fixed.out), (std::vector<std::string>{"upload:cached", "metadata:started", "metadata:done",
                                                        "attach:started", "attach:done"}));
  EXPECT_EQ(count("POST /api/files"), 1);
  EXPECT_EQ(count("POST /api/account/versions/V1/metadata/import"), 1);

  // --from metadata: the upload is passed over silently.
  auto from = run({"--json", "release", "--from", "metadata"});
  ASSERT_FALSE(from.err) << from.err.message();
  EXPECT_EQ(walk(from.out), (std::vector<std::string>{"metadata:started", "metadata:done", "attach:started",
                                                       "attach:done"}));
  EXPECT_EQ(count("POST /api/files"), 1);

  // --dry-run --reset --all-steps: nineteen plans, nothing sent but reads,
  // and the checkpoint is gone.
  size_t before = fake.requests().size();
  auto dry = run({"--json", "release", "--dry-run", "--reset", "--all-steps"});
  // Steps this fake cannot carry are blocked: the plan fails the job.
  EXPECT_EQ(dry.exit, dry.out.find("\"action\":\"blocked\"") != std::string::npos ? 2 : 0) << dry.out;
  auto w = walk(dry.out);
  ASSERT_EQ(w.size(), 19u) << dry.out;
  for (const auto& s : w) EXPECT_TRUE(s.ends_with(":dry-run")) << s;
  auto all = fake.requests();
  for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].method, "GET") << all[i].path;
  EXPECT_FALSE(fs::exists(".vellumar/release-state.json"));
  auto dryEvents = events(dry.out);
  const auto& result = dryEvents.back();
  EXPECT_TRUE(result.find("dry_run")->boolOr(false));
  EXPECT_EQ(result.find("plan")->asArray()->size(), 19u);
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
      {"only misspelt", kProject, {"--only", "doctor,metdata"}, 2,
       "--only 指定的步骤 \"metdata\" 不在流程中（doctor,upload,app,version,attach,submit）"},
      {"skip misspelt", kProject, {"--skip", "uplaod"}, 2, "--skip 指定的步骤 \"uplaod\" 不在流程中"},
      {"skip outside the list", kProject, {"--skip", "metadata"}, 2, "--skip 指定的步骤 \"metadata\""},
      {"no package", "bundle_id: x\nrelease:\n  steps: [upload]\n", {}, 2,
       "release 需要 --ipa 或在 vellumar.yaml 配置 ipa"},
      {"step name case matters", "release:\n  steps: [Doctor]\n", {}, 2,
       "release.steps 含未知步骤 \"Doctor\"（步骤名区分大小写，可用: preflight,"},
      {"typo after a writing step", "bundle_id: x\nipa: a.ipa\nrelease:\n  steps: [doctor, upload, metdata, submit]\n",
       {}, 2, "release.steps 含未知步骤 \"metdata\""},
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

// Live uploads: the upload's ID is no build reference. The wait finds the
// processed build by the package's number within its version (passing the
// upload's placeholder and the same number of another version), the
// checkpoint keeps that build's ID, and compliance and submission name it.
TEST_F(ReleaseDriver, TheWaitFindsTheProcessedBuildAndLaterStepsNameIt) {
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"2.1\"\nipa: build/Shop.ipa\n"
            "compliance:\n  uses_non_exempt_encryption: false\n"
            "release:\n  steps: [upload, build-wait, compliance, submit]\n");
  fake.reply("POST /api/files", 200,
             R"({"data":{"file":{"id":"F1","name":"Shop.ipa"},"build":"42","version":"2.1",)"
             R"("bundle_id":"com.example.shop","asc_upload_id":"buildUploads-9"}})");
  auto polls = std::make_shared<int>(0);
  fake.on("GET /api/account/apps/A1/builds", [polls](const httplib::Request&) {
    std::string old = R"({"id":"B-old","build_number":"42","version":"2.0","processing_state":"VALID"})";
    std::string placeholder = R"({"id":"upload_buildUploads-9","build_number":"42","version":"2.1","processing_state":"PROCESSING"})";
    if (++*polls < 3) return Reply{200, "{\"data\":[" + placeholder + "," + old + "]}"};
    return Reply{200, R"({"data":[{"id":"B-new","build_number":"42","version":"2.1","processing_state":"VALID"},)" + old + "]}"};
  });
  fake.reply("POST /api/account/apps/A1/builds/B-new/compliance", 200, R"({"data":{}})");
  fake.reply("GET /api/account/versions/V1", 200, R"({"data":{"id":"V1"}})");
  WaitClock clock{[] { return std::chrono::steady_clock::now(); }, [](base::Duration) {}};
  setWaitClock(&clock);
  auto r = run({"--json", "--yes", "release"});
  setWaitClock(nullptr);
  ASSERT_FALSE(r.err) << r.err.message() << r.out;
  EXPECT_EQ(*polls, 4) << "three waits, and compliance reading the build afresh";
  auto st = saved();
  EXPECT_EQ(st.BuildID, "B-new");
  EXPECT_EQ(st.BuildNumber, "42");
  EXPECT_EQ(st.BuildVersion, "2.1");
  EXPECT_EQ(st.Steps["build-wait"].Detail, "build ready B-new");
  EXPECT_EQ(count("POST /api/account/apps/A1/builds/B-new/compliance"), 1);
  EXPECT_EQ(textOf(bodyOf("POST /api/account/versions/V1/build"), "build_id"), "B-new");
  for (const auto& q : fake.requests()) EXPECT_EQ(q.path.find("buildUploads"), std::string::npos) << q.path;
  // Progress reached the event stream: the first poll and the last (the
  // polls between came within 30 s, off a terminal).
  std::vector<std::string> progress;
  for (const auto& e : events(r.out))
    if (textOf(e, "event") == "progress" && textOf(e, "step") == "build-wait") {
      progress.push_back(textOf(e, "step") + ":" + textOf(e, "state"));
    }
  // The placeholder and the other version's build 42 are not the one.
  EXPECT_EQ(progress, (std::vector<std::string>{"build-wait:NOT_LISTED", "build-wait:VALID"})) << r.out;

  // A project build number that the stored build_id does not stand for
  // wins over the checkpoint.
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"2.1\"\nbuild: \"43\"\nipa: build/Shop.ipa\n"
            "compliance:\n  uses_non_exempt_encryption: false\n"
            "release:\n  steps: [upload, build-wait, compliance, submit]\n");
  fake.reply("POST /api/account/apps/A1/builds/43/compliance", 200, R"({"data":{}})");
  auto again = run({"--json", "--yes", "release", "--only", "compliance"});
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(count("POST /api/account/apps/A1/builds/43/compliance"), 1);

  // A build App Store Connect holds with the answer already is left alone.
  fake.reply("GET /api/account/apps/A1/builds", 200,
             R"({"data":[{"id":"43","build_number":"43","version":"2.1","uses_non_exempt_encryption":false}]})");
  auto inPlace = run({"--json", "--yes", "release", "--only", "compliance"});
  ASSERT_FALSE(inPlace.err) << inPlace.err.message();
  EXPECT_EQ(count("POST /api/account/apps/A1/builds/43/compliance"), 1);
  EXPECT_EQ(saved().Steps["compliance"].Detail, "compliance already in place (build 43)");
}

// On a shared engine the newest package may be another app's.
TEST_F(ReleaseDriver, AttachTakesOnlyAPackageOfTheProjectsBundle) {
  fake.reply("GET /api/files", 200,
             R"({"data":[{"id":"Fx","name":"Other.ipa","kind":"ipa"},{"id":"Fs","name":"Shop.ipa","kind":"ipa"}]})");
  fake.reply("GET /api/files/Fx/inspect", 200, R"({"data":{"info":{"bundle_id":"com.other.app"}}})");
  fake.reply("GET /api/files/Fs/inspect", 200, R"({"data":{"info":{"bundle_id":"com.example.shop"}}})");
  auto r = run({"--yes", "release", "--only", "attach"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(textOf(bodyOf("POST /api/account/versions/V1/build"), "file_id"), "Fs");

  fake.reply("GET /api/files", 200, R"({"data":[{"id":"Fx","name":"Other.ipa","kind":"ipa"}]})");
  fs::remove_all(".vellumar");
  auto none = run({"--yes", "release", "--only", "attach"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_NE(none.err.message().find("Other.ipa (com.other.app)"), std::string::npos) << none.err.message();
  EXPECT_EQ(count("POST /api/account/versions/V1/build"), 1);
  EXPECT_EQ(saved().FileID, "");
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
  // Bundle, app, version, build number, package path and content.
  EXPECT_EQ(saved().Target, std::string("com.example.shop|A1|2.0||build/Shop.ipa|") + kShopDigest);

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
  EXPECT_EQ(dry.exit, dry.out.find("\"action\":\"blocked\"") != std::string::npos ? 2 : 0) << dry.out;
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
  EXPECT_EQ(r.exit, 2) << "bad input, not an internal error";
  EXPECT_EQ(count("POST /api/account/versions/V1/submit"), 0);
  EXPECT_EQ(saved().Steps["submit"].Status, "failed");
}

// A re-run after the build reached App Store Connect (the job was killed
// after the commit): the engine finds the same file there and says it
// adopted it, and the run goes on with that build, saying it was already in
// place. Another file under the number is refused (409, or App Store
// Connect's own 409): the run stops at the upload, exit 4, naming the
// refusal, and nothing after it is sent.
TEST_F(ReleaseDriver, AnUploadIsAdoptedOnlyWhenTheEngineSaysItIsTheSameFile) {
  writeFile("vellumar.yaml", std::string(kProject) + "build: \"42\"\n");
  struct Case {
    const char* name;
    int status;
    std::string reply;
    int exit;
    std::string detail;  // of the upload step, when it is done
  };
  const std::string conflict =
      R"j({"code":"CONFLICT","error":"App Store Connect 已有构建号 42（版本 2.1）的另一个安装包：同一构建号不能再上传另一个文件，请递增构建号（CFBundleVersion）后重新打包上传"})j";
  const std::string appleConflict =
      R"({"code":"UPSTREAM_ERROR","error":"refused","apple_status":409,"apple_code":"ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE"})";
  const std::vector<Case> cases = {
      {"the same file, adopted", 200,
       R"({"data":{"file":{"id":"F2","name":"Shop.ipa"},"build":"42","version":"2.1","adopted":true}})", 0,
       "already in place: build 42 (2.1) on App Store Connect, file F2"},
      {"sent", 200, R"({"data":{"file":{"id":"F3","name":"Shop.ipa"},"build":"42","version":"2.1"}})", 0, "file F3"},
      {"another file under the number", 409, conflict, 4, ""},
      {"App Store Connect's refusal", 502, appleConflict, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(".vellumar");
    fake.reply("POST /api/files", c.status, c.reply);
    const int attaches = count("POST /api/account/versions/V1/build");
    auto r = run({"--json", "--yes", "release"});
    EXPECT_EQ(r.exit, c.exit) << r.err.message() << r.out;
    auto st = saved();
    if (c.exit == 0) {
      EXPECT_EQ(st.Steps["upload"].Detail, c.detail);
      EXPECT_EQ(st.BuildNumber, "42");
      EXPECT_EQ(st.Steps["submit"].Status, "done");
      continue;
    }
    EXPECT_EQ(st.Steps["upload"].Status, "failed");
    EXPECT_EQ(st.Steps.count("attach"), 0u);
    EXPECT_EQ(count("POST /api/account/versions/V1/build"), attaches) << "nothing after the refusal";
    auto evs = events(r.out);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(textOf(evs.back(), "failed_step"), "upload");
    EXPECT_FALSE(evs.back().find("retryable")->boolOr(true));
  }
}

// A new package, or a new build number, is another release: the run says
// so and starts afresh instead of reporting the old one's steps as done.
TEST_F(ReleaseDriver, ANewBuildOrPackageStartsANewRunAndSaysSo) {
  writeFile("vellumar.yaml", std::string(kProject) + "build: \"100\"\n");
  ASSERT_FALSE(run({"--yes", "release"}).err);
  int uploads = count("POST /api/files");
  struct Case {
    const char* name;
    std::string build;
    std::string package;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"bumped build number", "101", kShopPackage, "构建号 100 → 101"},
      {"rebuilt package", "101", std::string(kShopPackage) + " rebuilt", "安装包内容已变化"},
      {"both", "102", "another package", "构建号 101 → 102，安装包内容已变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("vellumar.yaml", std::string(kProject) + "build: \"" + c.build + "\"\n");
    writeFile("build/Shop.ipa", c.package);
    auto r = run({"--json", "--yes", "release"});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(count("POST /api/files"), ++uploads);
    EXPECT_EQ(walk(r.out).size(), 12u) << "every step ran: " << r.out;
    auto evs = events(r.out);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(textOf(evs.front(), "event"), "restart") << r.out;
    EXPECT_NE(textOf(evs.front(), "reason").find(c.said), std::string::npos) << r.out;
    EXPECT_NE(r.err_text.find("发布目标已变化（" + c.said), std::string::npos) << r.err_text;
  }
  // The same package and build again: everything cached, nothing said.
  auto same = run({"--json", "--yes", "release"});
  ASSERT_FALSE(same.err);
  EXPECT_EQ(count("POST /api/files"), uploads);
  EXPECT_EQ(same.err_text.find("发布目标已变化"), std::string::npos);
}

// The checkpoint's folder must take the checkpoint before anything is sent.
TEST_F(ReleaseDriver, AnOutputFolderThatCannotHoldTheCheckpointFailsFirst) {
  writeFile("vellumar.yaml", std::string(kProject) + "output_dir: vellumar.yaml/out\n");
  auto r = run({"--json", "--yes", "release"});
  EXPECT_EQ(r.exit, 2) << r.err.message();
  EXPECT_NE(r.err.message().find("无法写入发布断点"), std::string::npos) << r.err.message();
  EXPECT_NE(r.err.message().find("output_dir"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

// What a CI log shows: text mode ends with one summary line (counts and
// the IDs), a failing --json run leaves its events alone on standard
// output with the result once, and the error object on standard error.
TEST_F(ReleaseDriver, TheLogEndsWithASummaryAndAFailingJSONRunWithOneOutcome) {
  auto ok = run({"--yes", "release"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_NE(ok.out.find("发布完成: 完成 6，缓存 0，跳过 0，失败 0; app_id=A1 version_id=V1 build_id=42 file_id=F1\n"),
            std::string::npos)
      << ok.out;
  auto cached = run({"--yes", "release"});
  EXPECT_NE(cached.out.find("发布完成: 完成 0，缓存 6，跳过 0，失败 0;"), std::string::npos) << cached.out;

  fake.reply("POST /api/account/versions/V1/build", 500, R"({"code":"INTERNAL","error":"boom","message":"boom"})");
  auto text = run({"--yes", "release", "--reset"});
  ASSERT_TRUE(text.err);
  EXPECT_NE(text.out.find("发布未完成: 失败于 attach；完成 4，缓存 0，跳过 0，失败 1;"), std::string::npos) << text.out;

  CaptureIO io;
  auto err = cli::Run({"--engine", fake.url(), "--json", "--yes", "release", "--reset"});
  ASSERT_TRUE(err);
  EmitError(err);
  size_t results = 0;
  for (const auto& line : base::Split(io.out, "\n")) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    EXPECT_NE(v->find("event"), nullptr) << "only events on standard output: " << line;
    results += textOf(*v, "event") == "result";
  }
  EXPECT_EQ(results, 1u) << io.out;
  EXPECT_NE(io.err.find("\"exit_code\":1"), std::string::npos) << io.err;
  EXPECT_NE(io.err.find("boom"), std::string::npos) << io.err;
}

// A version the pipeline edits, which none of its steps creates and App
// Store Connect does not have, stops the run at its check, before the
// upload; doctor --for-release reports it.
TEST_F(ReleaseDriver, AVersionNoStepCreatesIsFoundMissingBeforeTheUpload) {
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"3.0\"\nipa: build/Shop.ipa\n"
            "release:\n  steps: [doctor, upload, attach, submit]\n");
  auto r = run({"--json", "--yes", "release"});
  EXPECT_EQ(r.exit, 3) << r.err.message();
  EXPECT_NE(r.err.message().find("版本 3.0 不存在（App A1），流程中也没有创建它的步骤"), std::string::npos)
      << r.err.message();
  EXPECT_EQ(count("POST /api/files"), 0);
  // Found before the walk: no step ran, and the result says why.
  EXPECT_EQ(saved().Steps.count("doctor"), 0u);
  EXPECT_TRUE(walk(r.out).empty()) << r.out;
  auto evs = events(r.out);
  ASSERT_EQ(evs.size(), 1u) << r.out;
  EXPECT_EQ(textOf(evs[0], "event"), "result");
  EXPECT_FALSE(evs[0].find("ok")->boolOr(true));
  EXPECT_EQ(evs[0].find("exit_code")->numberOr(0), 3);
  EXPECT_NE(textOf(evs[0], "next_action").find("vellumar version create --app A1 --version 3.0"), std::string::npos)
      << r.out;

  auto d = run({"doctor", "--for-release"});
  EXPECT_EQ(d.exit, 2);
  EXPECT_NE(d.out.find("version            FAIL     版本 3.0 不存在"), std::string::npos) << d.out;

  // With a step that creates it, or with the version there, the run goes on.
  for (const std::string& project :
       {std::string("bundle_id: com.example.shop\nversion: \"3.0\"\nipa: build/Shop.ipa\n"
                    "release:\n  steps: [doctor, upload, version, attach]\n"),
        std::string("bundle_id: com.example.shop\nversion: \"2.1\"\nipa: build/Shop.ipa\n"
                    "release:\n  steps: [doctor, upload, attach]\n")}) {
    writeFile("vellumar.yaml", project);
    fs::remove_all(".vellumar");
    fake.reply("POST /api/account/apps/A1/versions", 200, R"({"data":{"id":"V3"}})");
    fake.reply("POST /api/account/versions/V3/build", 200, R"({"data":{}})");
    auto ok = run({"--json", "--yes", "release"});
    EXPECT_FALSE(ok.err) << project << ok.err.message();
    EXPECT_EQ(saved().Steps["doctor"].Status, "done") << project;
  }
}

// A version App Store Connect no longer lets be edited stops the release
// before its first write when the run would change it (another build),
// and doctor and the dry run say the same; a version open to edits, or one
// already holding the build the run would attach, lets the run go on.
TEST_F(ReleaseDriver, AVersionThatCannotBeEditedStopsTheRunBeforeItsFirstWrite) {
  struct Case {
    const char* state;
    const char* build;  // the build App Store Connect has on the version
    int exit;
    const char* next;   // in the refusal's next action
  };
  const std::vector<Case> cases = {
      {"WAITING_FOR_REVIEW", "100", 4, "vellumar version cancel-review V1 --yes"},
      {"IN_REVIEW", "", 4, "vellumar version cancel-review V1 --yes"},
      {"PENDING_DEVELOPER_RELEASE", "100", 4, "vellumar version publish V1 --yes"},
      {"READY_FOR_SALE", "100", 4, "在 vellumar.yaml 中提高 version"},
      {"REJECTED", "100", 4, "Resolution Center"},
      {"PREPARE_FOR_SUBMISSION", "100", 0, ""},
      {"DEVELOPER_REJECTED", "100", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    writeFile("vellumar.yaml", std::string(kProject) + "build: \"101\"\n");
    fs::remove_all(".vellumar");
    fake.reply("GET /api/account/apps/A1/versions", 200,
               fmt::format(R"({{"data":[{{"id":"V1","version_string":"2.1","state":"{}","build_number":"{}"}}]}})",
                           c.state, c.build));
    size_t before = fake.requests().size();
    auto r = run({"--json", "--yes", "release"});
    EXPECT_EQ(r.exit, c.exit) << r.err.message() << r.out;
    if (c.exit == 0) {
      EXPECT_EQ(saved().Steps["submit"].Status, "done");
      continue;
    }
    // Nothing was written: only reads reached the engine.
    auto reqs = fake.requests();
    for (size_t i = before; i < reqs.size(); ++i)
      EXPECT_EQ(reqs[i].method, "GET") << reqs[i].method << " " << reqs[i].path;
    EXPECT_NE(r.err.message().find(std::string("版本 2.1 在 App Store Connect 的状态为 ") + c.state), std::string::npos)
        << r.err.message();
    EXPECT_NE(r.err.message().find("构建"), std::string::npos) << r.err.message();
    auto res = result(r.out);
    EXPECT_EQ(res["exit_code"].numberOr(0), 4);
    EXPECT_NE(textOf(res, "next_action").find(c.next), std::string::npos) << r.out;

    auto d = run({"doctor", "--for-release"});
    EXPECT_EQ(d.exit, 2) << d.out;
    EXPECT_NE(d.out.find(std::string("version            FAIL     版本 2.1 在 App Store Connect 的状态为 ") + c.state),
              std::string::npos)
        << d.out;

    auto dry = run({"--json", "release", "--dry-run"});
    EXPECT_EQ(dry.exit, 2) << dry.out;
    std::map<std::string, std::string> plan;
    for (const auto& e : events(dry.out))
      if (textOf(e, "event") == "step") plan[textOf(e, "step")] = textOf(e, "action");
    for (const char* step : {"upload", "attach", "submit"}) EXPECT_EQ(plan[step], "blocked") << step << dry.out;
  }

  // The version in review already holds the run's build: a finished release
  // run again has nothing to change, and its steps say so.
  writeFile("vellumar.yaml", std::string(kProject) + "build: \"101\"\n");
  fs::remove_all(".vellumar");
  fake.reply("GET /api/account/apps/A1/versions", 200,
             R"({"data":[{"id":"V1","version_string":"2.1","state":"WAITING_FOR_REVIEW","build_number":"101","build_id":"B1"}]})");
  fake.reply("GET /api/account/versions/V1", 200,
             R"({"data":{"id":"V1","build_id":"B1","build_number":"101","state":"WAITING_FOR_REVIEW"}})");
  fake.reply("POST /api/files", 200,
             R"({"data":{"file":{"id":"F1","name":"Shop.ipa"},"build":101,"bundle_id":"com.example.shop"}})");
  int submits = count("POST /api/account/versions/V1/submit");
  auto again = run({"--json", "--yes", "release"});
  EXPECT_EQ(again.exit, 0) << again.err.message() << again.out;
  EXPECT_EQ(count("POST /api/account/versions/V1/submit"), submits);
  EXPECT_NE(saved().Steps["submit"].Detail.find("already in place"), std::string::npos) << saved().Steps["submit"].Detail;
}

// A package over the engine's upload limit is refused before anything is
// sent, naming the variable that raises the limit; doctor fails its row.
TEST_F(ReleaseDriver, APackageOverTheUploadLimitIsRefusedBeforeTheFirstWrite) {
  fake.reply("GET /api/upload/limits", 200, R"({"data":{"max_bytes":16,"max_mb":0}})");
  auto r = run({"--json", "--yes", "release"});
  EXPECT_EQ(r.exit, 2) << r.err.message();
  EXPECT_NE(r.err.message().find("安装包 build/Shop.ipa 为 26 字节，超过引擎的上传上限 16 字节"), std::string::npos)
      << r.err.message();
  EXPECT_NE(textOf(result(r.out), "next_action").find("VELLUMAR_UPLOAD_MAX_MB=1"), std::string::npos) << r.out;
  for (const auto& q : fake.requests()) EXPECT_EQ(q.method, "GET") << q.path;

  auto d = run({"doctor", "--for-release"});
  EXPECT_EQ(d.exit, 2) << d.out;
  EXPECT_NE(d.out.find("超过引擎的上传上限 16 字节"), std::string::npos) << d.out;

  fake.reply("GET /api/upload/limits", 200, R"({"data":{"max_bytes":1073741824,"max_mb":1024}})");
  auto ok = run({"--json", "--yes", "release"});
  EXPECT_EQ(ok.exit, 0) << ok.err.message();
}

// One run of a folder at a time: while another holds the checkpoint, a run
// waits the configured time, then stops naming the holder, before reading
// or changing anything; a run after it is gone goes on.
TEST_F(ReleaseDriver, ARunWhileAnotherHoldsTheFolderWaitsThenNamesIt) {
  fs::create_directories(".vellumar");
  int fd = ::open(".vellumar/release.lock", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string holder = "pid 4242，主机 runner-7，开始于 2025-01-01T10:00:00+00:00";
  ASSERT_EQ(::write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
  env.Set("VELLUMAR_RELEASE_LOCK_WAIT", "150ms");
  auto r = run({"--json", "--yes", "release"});
  EXPECT_EQ(r.exit, 4) << r.err.message();
  EXPECT_NE(r.err.message().find("同一目录的另一次发布正在进行（" + holder + "）"), std::string::npos)
      << r.err.message();
  auto evs = events(r.out);
  ASSERT_EQ(evs.size(), 2u) << r.out;
  EXPECT_EQ(textOf(evs[0], "event"), "waiting");
  EXPECT_EQ(textOf(evs[0], "holder"), holder);
  EXPECT_EQ(textOf(evs[1], "event"), "result");
  EXPECT_TRUE(evs[1].find("retryable")->boolOr(false));
  EXPECT_EQ(textOf(evs[1], "next_action"), "wait for the other release to finish, then re-run the command");
  EXPECT_TRUE(fake.requests().empty()) << fake.lines().size();
  EXPECT_FALSE(fs::exists(".vellumar/release-state.json"));
  // A dry run only reads the checkpoint and is not held up.
  EXPECT_NE(run({"--json", "release", "--dry-run"}).exit, 4);

  ::close(fd);
  auto ok = run({"--json", "--yes", "release"});
  EXPECT_EQ(ok.exit, 0) << ok.err.message();
  EXPECT_NE(readFile(".vellumar/release.lock").find("pid " + std::to_string(::getpid())), std::string::npos);
}

// A checkpoint restored beside a new engine: IDs the engine does not know
// are found again by the project's bundle ID and version and the run goes
// on, saying so; one that cannot be found again makes the checkpoint
// stale, naming --reset.
TEST_F(ReleaseDriver, ARestoredCheckpointsUnknownIDsAreFoundAgainOrNamedStale) {
  auto first = run({"--json", "--yes", "release", "--to", "version"});
  ASSERT_EQ(first.exit, 0) << first.err.message();
  ASSERT_EQ(saved().VersionID, "V1");
  // The new engine knows the app and the version by other IDs.
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A9","bundle_id":"com.example.shop"}]})");
  fake.reply("GET /api/account/apps/A9/versions", 200, R"({"data":[{"id":"V9","version_string":"2.1"}]})");
  fake.reply("POST /api/account/versions/V9/build", 200, R"({"data":{}})");
  fake.reply("GET /api/account/versions/V9", 200, R"({"data":{"id":"V9","build_id":"B1"}})");
  fake.reply("POST /api/account/versions/V9/submit", 200, R"({"data":{"state":"WAITING_FOR_REVIEW"}})");
  fake.reply("GET /api/files", 200, R"({"data":[]})");
  auto r = run({"--json", "--yes", "release"});
  ASSERT_EQ(r.exit, 0) << r.err.message() << r.out;
  std::vector<std::string> found;
  for (const auto& e : events(r.out))
    if (textOf(e, "event") == "checkpoint") found.push_back(textOf(e, "member") + ":" + textOf(e, "was") + ">" + textOf(e, "now"));
  EXPECT_EQ(found, (std::vector<std::string>{"app_id:A1>A9", "version_id:V1>V9", "file_id:F1>"})) << r.out;
  EXPECT_NE(r.err_text.find("断点中的 version_id V1 在引擎中不存在，已按项目重新找到 V9"), std::string::npos)
      << r.err_text;
  EXPECT_EQ(saved().VersionID, "V9");
  EXPECT_EQ(saved().Target, std::string("com.example.shop|A9|2.1||build/Shop.ipa|") + kShopDigest);
  EXPECT_EQ(count("POST /api/account/versions/V9/submit"), 1);
  EXPECT_EQ(count("POST /api/account/versions/V1/submit"), 0);

  // A version neither the checkpoint's ID nor the version string finds.
  auto st = saved();
  st.VersionID = "V7";
  st.Steps.erase("submit");
  ASSERT_FALSE(saveReleaseState(".vellumar/release-state.json", st));
  fake.reply("GET /api/account/apps/A9/versions", 200, R"({"data":[{"id":"V8","version_string":"2.0"}]})");
  int before = static_cast<int>(fake.requests().size());
  auto stale = run({"--json", "--yes", "release"});
  EXPECT_EQ(stale.exit, 3) << stale.err.message();
  EXPECT_NE(stale.err.message().find("发布断点已过期：版本 V7 不存在，按版本号 2.1 也未找到"), std::string::npos)
      << stale.err.message();
  auto res = result(stale.out);
  EXPECT_EQ(textOf(res, "next_action"), "vellumar release --reset");
  EXPECT_FALSE(res["retryable"].boolOr(true));
  auto reqs = fake.requests();
  for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].method, "GET") << reqs[i].path;
  EXPECT_EQ(saved().VersionID, "V7");  // the checkpoint is kept for the user to look at
}

// On a fresh engine with only the key variables set, the dry run signs in
// as the run would, so it plans with the apps and beta groups that account
// sees: an app that exists is reused, not created, and the groups named
// are checked.
TEST_F(ReleaseDriver, TheDryRunOnAFreshEngineSeesWhatTheRunWill) {
  auto signedIn = std::make_shared<std::atomic<bool>>(false);
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":[]}})");
  fake.on("POST /api/login", [signedIn](const httplib::Request&) {
    *signedIn = true;
    return Reply{200, R"({"data":{"ok":true}})"};
  });
  fake.on("GET /api/account/apps", [signedIn](const httplib::Request&) {
    return *signedIn ? Reply{200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})"}
                     : Reply{200, R"({"data":[]})"};
  });
  fake.reply("GET /api/account/apps/A1/beta-groups", 200, R"({"data":[{"id":"G1","name":"QA"}]})");
  writeFile("AuthKey.p8", "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n");
  env.Set("VELLUMAR_KEY_ID", "ENVKEY0001");
  env.Set("VELLUMAR_ISSUER_ID", "issuer");
  env.Set("VELLUMAR_P8_PATH", (dir + "/AuthKey.p8").c_str());
  struct Case {
    const char* groups;
    std::vector<std::string> plan;  // "step:action:detail"
    int exit;
  };
  const std::vector<Case> cases = {
      {"[QA]", {"app:reuse:app A1", "testflight:update:would distribute to beta group(s): QA"}, 0},
      {"[QA, Beta]", {"app:reuse:app A1", "testflight:blocked:beta group not found: Beta"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    writeFile("vellumar.yaml", std::string("bundle_id: com.example.shop\nsku: SHOP1\nversion: \"2.1\"\n") +
                                   "testflight:\n  groups: " + c.groups + "\nrelease:\n  steps: [app, testflight]\n");
    auto r = run({"--json", "release", "--dry-run"});
    EXPECT_EQ(r.exit, c.exit) << r.out;
    std::vector<std::string> plan;
    for (const auto& e : events(r.out)) {
      if (textOf(e, "event") == "step") plan.push_back(textOf(e, "step") + ":" + textOf(e, "action") + ":" + textOf(e, "detail"));
    }
    EXPECT_EQ(plan, c.plan) << r.out;
  }
  EXPECT_EQ(count("POST /api/account/apps"), 0);
}

TEST(ReleaseTarget, AnEmptyAppPartMatches) {
  struct Case {
    const char* stored;
    const char* current;
    bool same;
  };
  std::vector<Case> cases = {
      {"b||2.1|100|x.ipa|d1", "b|A1|2.1|100|x.ipa|d1", true},
      {"b|A1|2.1|100|x.ipa|d1", "b||2.1|100|x.ipa|d1", true},
      {"b|A1|2.1|100|x.ipa|d1", "b|A1|2.1|100|x.ipa|d1", true},
      {"b|A1|2.1|100|x.ipa|d1", "b|A2|2.1|100|x.ipa|d1", false},
      {"b||2.1|100|x.ipa|d1", "b||2.2|100|x.ipa|d1", false},
      {"b||2.1|100|x.ipa|d1", "c||2.1|100|x.ipa|d1", false},
      // A bumped build number or a rebuilt package is another release.
      {"b|A1|2.1|100|x.ipa|d1", "b|A1|2.1|101|x.ipa|d1", false},
      {"b|A1|2.1|100|x.ipa|d1", "b|A1|2.1|100|x.ipa|d2", false},
      {"b|A1|2.1||x.ipa|d1", "b|A1|2.1||x.ipa|", false},
      // A path holding "|", and the older form without build and content.
      {"b||2.1|1|x|y.ipa|d", "b|A|2.1|1|x|y.ipa|d", false},
      {"b|A1|2.1|x.ipa", "b|A1|2.1||x.ipa|d1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameReleaseTarget(c.stored, c.current), c.same) << c.stored << " vs " << c.current;
  }
  EXPECT_EQ(releaseTargetChange("b|A1|2.1|100|x.ipa|d1", "b|A1|2.1|101|x.ipa|d1"), "构建号 100 → 101");
  EXPECT_EQ(releaseTargetChange("b|A1|2.1|x.ipa", "b|A1|2.1||x.ipa|d1"), "断点来自较早的格式");
  EXPECT_EQ(releaseTargetChange("b||2.1|1|x.ipa|d", "b|A1|2.1|1|x.ipa|d"), "");
}

}  // namespace
}  // namespace vellumar::cli

namespace vellumar::cli {
namespace {

class ReleaseSteps : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    fake.otherwise([](const httplib::Request&) { return Reply{200, R"({"data":{}})"}; });
  }
  std::vector<std::string> requestsSince(size_t from) {
    auto all = fake.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
  }
};

TEST_F(ReleaseSteps, BundleReusesARegistrationInAnyLetterCase) {
  std::ofstream("vellumar.yaml") << "project: Shop\nbundle_id: com.Example.Shop\nrelease:\n  steps: [bundle]\n";
  struct Case {
    const char* name;
    std::string list;
    int postStatus;
    std::string detail;
    std::vector<std::string> requests;
  };
  // The check before the first write looks for the app first (this engine
  // lists none it can read).
  const std::vector<Case> cases = {
      {"exact", R"({"data":[{"id":"B9","identifier":"com.Example.Shop"}]})", 200, "bundle reused B9",
       {"GET /api/account/apps", "GET /api/account/bundles"}},
      {"other case", R"({"data":[{"id":"B7","identifier":"com.example.shop"}]})", 200, "bundle reused B7",
       {"GET /api/account/apps", "GET /api/account/bundles"}},
      {"absent", R"({"data":[]})", 200, "bundle created com.Example.Shop",
       {"GET /api/account/apps", "GET /api/account/bundles", "POST /api/account/bundles"}},
  };
  for (const auto& c : cases) {
    fake.reply("GET /api/account/bundles", 200, c.list);
    fs::remove_all(".vellumar");
    size_t before = fake.lines().size();
    auto r = run({"--json", "release"});
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["bundle"].Detail, c.detail) << c.name;
    EXPECT_EQ(requestsSince(before), c.requests) << c.name;
  }
  EXPECT_EQ(*json::Write(bodyOf("POST /api/account/bundles")), R"({"identifier":"com.Example.Shop","name":"Shop"})");

  // The list missed it but the engine says it exists: the second look-up
  // finds it.
  int lists = 0;
  fake.on("GET /api/account/bundles", [&lists](const httplib::Request&) {
    return ++lists == 1 ? Reply{200, R"({"data":[]})"}
                        : Reply{200, R"({"data":[{"id":"B5","identifier":"COM.EXAMPLE.SHOP"}]})"};
  });
  fake.reply("POST /api/account/bundles", 409, R"({"code":"CONFLICT","error":"exists","message":"bundle exists"})");
  fs::remove_all(".vellumar");
  auto r = run({"release"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["bundle"].Detail, "bundle reused B5");
}

TEST_F(ReleaseSteps, AppAndVersionCreateOnlyAfterANotFoundAnswer) {
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nsku: SHOP1\nversion: \"3.0\"\nbuild: \"7\"\n"
                                    "release:\n  steps: [app, version]\n";
  // Transport or engine failures of the look-ups fail the step; nothing is made.
  fake.reply("GET /api/account/apps", 502, R"({"code":"UPSTREAM","error":"bad gateway","message":"bad gateway"})");
  auto failed = run({"release"});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(count("POST /api/account/apps"), 0);
  EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["app"].Status, "failed");

  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"X","bundle_id":"com.other"}]})");
  fake.reply("POST /api/account/apps", 200, R"({"data":{"id":"A5"}})");
  fake.reply("GET /api/account/apps/A5/versions", 500, R"({"code":"INTERNAL","error":"db","message":"db down"})");
  auto verFail = run({"release"});
  ASSERT_TRUE(verFail.err);
  EXPECT_EQ(verFail.exit, ExitCode(classifyRemote(makeAPIError({500, "INTERNAL", "db"}))));
  EXPECT_EQ(count("POST /api/account/apps/A5/versions"), 0);
  EXPECT_EQ(*json::Write(bodyOf("POST /api/account/apps")),
            R"({"bundle_id":"com.example.shop","name":"com.example.shop","platform":"IOS","primary_locale":"en-US","sku":"SHOP1"})");

  // The app made by the run before is listed now.
  fake.reply("GET /api/account/apps", 200,
             R"({"data":[{"id":"X","bundle_id":"com.other"},{"id":"A5","bundle_id":"com.example.shop"}]})");
  fake.reply("GET /api/account/apps/A5/versions", 200, R"({"data":[{"id":"V2","version_string":"2.0"}]})");
  fake.reply("POST /api/account/apps/A5/versions", 200, R"({"data":{"id":"V3"}})");
  auto ok = run({"release"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  auto st = loadReleaseState(".vellumar/release-state.json");
  EXPECT_EQ(st.Steps["app"].Detail, "app created A5");
  EXPECT_EQ(st.Steps["version"].Detail, "version created V3");
  EXPECT_EQ(st.VersionID, "V3");
  EXPECT_EQ(*json::Write(bodyOf("POST /api/account/apps/A5/versions")),
            R"({"build_number":"7","platform":"IOS","version_string":"3.0"})");
}

TEST_F(ReleaseSteps, DryRunWithTheEngineStopped) {
  std::ofstream("vellumar.yaml") << "version: \"1.0\"\nmetadata_dir: meta\ncompliance:\n"
                                    "  uses_non_exempt_encryption: false\nrelease:\n  steps: [all]\n";
  fs::create_directories("meta/en-US");
  std::ofstream("meta/en-US/name.txt") << "Shop";
  std::ofstream("empty.ipa");
  Args argv = {"--engine", "http://127.0.0.1:" + std::to_string(testing::freePort()), "--json", "release",
               "--dry-run", "--ipa", "empty.ipa"};
  CaptureIO io;
  auto err = cli::Run(argv);
  EXPECT_EQ(ExitCode(err), 9) << "a plan made without the engine looked at nothing";
  std::map<std::string, std::pair<std::string, std::string>> plans;
  json::Value result;
  for (const auto& line : base::Split(io.out, "\n")) {
    auto v = json::Parse(line);
    if (!v.ok()) continue;
    if (textOf(*v, "event") == "step") plans[textOf(*v, "step")] = {textOf(*v, "action"), textOf(*v, "detail")};
    if (textOf(*v, "event") == "result") result = *v;
  }
  ASSERT_EQ(plans.size(), 19u);
  EXPECT_EQ(plans["preflight"].first, "blocked");
  EXPECT_EQ(plans["preflight"].second.rfind("engine unreachable: ", 0), 0u);
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"bundle", "skip", "no bundle_id configured"},
      {"certs", "blocked", "certs requires bundle_id"},
      {"app", "blocked", "engine unreachable"},
      {"upload", "blocked", "ipa is empty or a directory"},
      {"metadata", "blocked", "no target version resolved"},
      {"compliance", "update", "would submit export compliance"},
      {"iap", "skip", "iap not configured"},
  };
  for (const auto& [step, action, detail] : want) {
    EXPECT_EQ(plans[step].first, action) << step;
    EXPECT_EQ(plans[step].second, detail) << step;
  }
  EXPECT_FALSE(result.find("ok")->boolOr(true));
  EXPECT_TRUE(result.find("dry_run")->boolOr(false));
  ASSERT_TRUE(result.find("plan")->isArray());
  EXPECT_EQ(result.find("plan")->asArray()->size(), 19u);
  EXPECT_FALSE(fs::exists(".vellumar/release-state.json"));
}

TEST_F(ReleaseSteps, DryRunSeesWhatEarlierStepsWouldCreate) {
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nsku: S\nversion: \"1.0\"\nmetadata_dir: meta\n"
                                    "release:\n  steps: [app, version, metadata, bundle, Doctor]\n";
  fs::create_directories("meta/en-US");
  std::ofstream("meta/en-US/name.txt") << "Shop";
  fake.reply("GET /api/health", 200, R"({"data":{}})");
  fake.reply("GET /api/account/apps", 200, R"({"data":[]})");
  fake.reply("GET /api/account/bundles", 200, R"({"data":[{"id":"B1","identifier":"COM.example.shop"}]})");
  auto r = run({"release", "--dry-run"});
  EXPECT_EQ(r.exit, 2) << "the unknown step is blocked: " << r.err.message();
  EXPECT_NE(r.out.find("[dry-run] app          create   would create app for com.example.shop\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[dry-run] version      create   would create version 1.0\n"), std::string::npos);
  EXPECT_NE(r.out.find("[dry-run] metadata     update   would import metadata from meta\n"), std::string::npos);
  EXPECT_NE(r.out.find("[dry-run] bundle       reuse    bundle exists: B1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[dry-run] Doctor       blocked  unknown step Doctor\n"), std::string::npos);
  for (const auto& l : fake.lines()) EXPECT_EQ(l.rfind("GET ", 0), 0u) << l;
}

}  // namespace
}  // namespace vellumar::cli

namespace vellumar::cli {
namespace {

TEST(ReleaseUploadStep, BuildReferenceAndBundleFromTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string project;
    std::string buildID, bundleID;
  };
  const std::vector<Case> cases = {
      // App Store Connect lists the processed build under its own ID, never
      // the upload's: the package's number is the reference.
      {"package number, not the upload id",
       R"({"data":{"file":{"id":"F"},"asc_upload_id":"U1","build":"9","bundle_id":"c.r"}})", "build: \"3\"\n", "9",
       "c.r"},
      {"numeric build", R"({"data":{"file":{"id":"F"},"build":12}})", "build: \"3\"\n", "12", ""},
      {"project build last", R"({"data":{"file":{"id":"F"},"build":null,"asc_upload_id":"  "}})",
       "build: \"3\"\nbundle_id: c.p\n", "3", "c.p"},
  };
  for (const auto& c : cases) {
    testing::FakeEngine fake;
    fake.reply("POST /api/files", 200, c.reply);
    auto dir = testutil::NewTestDir("release_upload");
    std::ofstream(dir + "/Shop.ipa") << "PK\x03\x04";
    auto [cfg, err] = parseProjectText("vellumar.yaml", c.project);
    ASSERT_FALSE(err) << c.name;
    Client client = newClient(fake.url(), "");
    std::vector<std::string> steps = {"upload"};
    std::string app, version;
    releaseState st;
    ReleaseRun run{client, steps, cfg, dir + "/Shop.ipa", app, version, st};
    auto detail = runReleaseStep(run, "upload");
    ASSERT_TRUE(detail.ok()) << c.name << ": " << detail.error().message();
    EXPECT_EQ(*detail, "file F") << c.name;
    EXPECT_EQ(st.FileID, "F") << c.name;
    EXPECT_EQ(st.BuildID, c.buildID) << c.name;
    EXPECT_EQ(cfg.BundleID, c.bundleID) << c.name;
  }
  testing::FakeEngine fake;
  fake.reply("POST /api/files", 200, R"({"data":{"file":{"name":"x"}}})");
  auto dir = testutil::NewTestDir("release_upload");
  std::ofstream(dir + "/Shop.ipa") << "PK";
  ProjectConfig cfg = defaultProjectConfig();
  Client client = newClient(fake.url(), "");
  std::vector<std::string> steps = {"upload"};
  std::string app, version;
  releaseState st;
  ReleaseRun run{client, steps, cfg, dir + "/Shop.ipa", app, version, st};
  auto detail = runReleaseStep(run, "upload");
  ASSERT_FALSE(detail.ok());
  EXPECT_EQ(detail.error().message(), "上传响应缺少 file.id");
}

}  // namespace
}  // namespace vellumar::cli

namespace vellumar::cli {
namespace {

struct StoredShot {
  std::string id;
  int file;  // 1..3: the local file it shows
  std::string state = "COMPLETE";
  bool checksum = true;  // false: stored before checksums were kept
  bool sameBytes = true;  // false: a reservation, which has no checksum
};

// The screenshots step compares the tree with what the set shows before it
// sends anything, removes what failed uploads of the files to send left in
// the set first, and orders the set as the tree once the import is done.
TEST_F(ReleaseDriver, ScreenshotsStepSendsOnlyWhatTheSetLacks) {
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"2.1\"\nscreenshots_dir: screenshots\n"
            "release:\n  steps: [screenshots]\n");
  // Three 6.7-inch screenshots of the three sizes the type takes, and the
  // MD5 App Store Connect keeps of each.
  std::vector<std::string> sums;
  std::vector<int64_t> sizes;
  const std::pair<int, int> dims[] = {{1290, 2796}, {1320, 2868}, {1260, 2736}};
  for (int i = 1; i <= 3; ++i) {
    std::string path = "screenshots/en-US/IPHONE_6_7/" + std::to_string(i) + ".png";
    std::string bytes = testutil::PythonPNG(dims[i - 1].first, dims[i - 1].second);
    ASSERT_FALSE(bytes.empty());
    writeFile(path, bytes);
    sizes.push_back(static_cast<int64_t>(bytes.size()));
    sums.push_back(base::HexEncode(crypto::Digest(crypto::Hash::MD5, bytes)));
  }
  auto listing = [&](const std::vector<StoredShot>& shots) {
    json::Array list;
    for (const auto& s : shots) {
      json::Object o{{"id", s.id}, {"file_name", std::to_string(s.file) + ".png"}, {"state", s.state},
                     {"size", sizes[static_cast<size_t>(s.file - 1)]}};
      if (s.checksum && s.sameBytes) o["source_file_checksum"] = sums[static_cast<size_t>(s.file - 1)];
      list.push_back(json::Value(std::move(o)));
    }
    json::Object set{{"id", "S1"}, {"display_type", "IPHONE_6_7"}, {"screenshots", json::Value(std::move(list))}};
    json::Object loc{{"id", "L1"}, {"locale", "en-US"}, {"screenshot_sets", json::Array{json::Value(std::move(set))}}};
    json::Object data{{"localizations", json::Array{json::Value(std::move(loc))}}};
    return json::Write(json::Value(json::Object{{"data", json::Value(std::move(data))}})).value_or("");
  };
  struct Case {
    const char* name;
    std::vector<StoredShot> before;
    std::vector<StoredShot> afterImport;  // empty: no import expected
    std::vector<int> sent;                // the files the archive carries
    std::vector<std::string> deleted;
    std::vector<std::string> reorder;  // empty: no reorder request
    const char* detail;
  };
  const StoredShot s1{"s1", 1}, s2{"s2", 2}, s3{"s3", 3}, n2{"n2", 2};
  const std::vector<Case> cases = {
      {"all three in place", {s1, s2, s3}, {}, {}, {}, {}, "screenshots already in place (3 from screenshots)"},
      {"stored before checksums, same names and sizes",
       {{"o1", 1, "COMPLETE", false}, {"o2", 2, "COMPLETE", false}, {"o3", 3, "COMPLETE", false}},
       {}, {}, {}, {}, "screenshots already in place (3 from screenshots)"},
      {"the second missing", {s1, s3}, {s1, s3, n2}, {2}, {}, {"s1", "n2", "s3"}, "(1 accepted, 2 already in place)"},
      {"a reservation of the second",
       {s1, {"r2", 2, "AWAITING_UPLOAD", true, false}, s3}, {s1, s3, n2}, {2}, {"r2"}, {"s1", "n2", "s3"},
       "(1 accepted, 2 already in place)"},
      {"a failed copy of the second", {s1, {"f2", 2, "FAILED"}, s3}, {s1, s3, n2}, {2}, {"f2"}, {"s1", "n2", "s3"},
       "(1 accepted, 2 already in place)"},
      {"all there, out of order", {s2, s1, s3}, {}, {}, {}, {"s1", "s2", "s3"},
       "screenshots already in place (3 from screenshots)"},
      {"nothing yet", {}, {{"a1", 1}, {"a2", 2}, {"a3", 3}}, {1, 2, 3}, {}, {}, "(3 accepted, 0 already in place)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> imported{false};
    const std::string before = listing(c.before), after = listing(c.afterImport.empty() ? c.before : c.afterImport);
    fake.on("GET /api/account/versions/V1/localizations",
            [&](const httplib::Request&) { return Reply{200, imported ? after : before}; });
    std::string archive;
    fake.on("POST /api/account/versions/V1/metadata/import", [&](const httplib::Request& req) {
      for (const auto& [field, file] : req.files)
        if (field == "file") archive = file.content;
      imported = true;
      return Reply{200, "{\"data\":{\"imported_screenshots\":" + std::to_string(c.sent.size()) + "}}"};
    });
    fake.otherwise([](const httplib::Request& r) {
      if (r.method == "DELETE" || r.method == "PUT") return Reply{200, R"({"data":{}})"};
      return Reply{404, R"({"code":"NOT_FOUND","error":"no route","message":"no route"})"};
    });
    const size_t from = fake.requests().size();
    auto r = run({"--json", "--yes", "release", "--reset"});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_NE(saved().Steps["screenshots"].Detail.find(c.detail), std::string::npos) << saved().Steps["screenshots"].Detail;
    auto reqs = fake.requests();
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(from));
    std::vector<std::string> deleted, reordered;
    int imports = 0;
    size_t importAt = reqs.size(), lastDelete = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
      const auto& q = reqs[i];
      if (q.method == "DELETE") {
        EXPECT_EQ(q.path.rfind("/api/account/version-localizations/L1/screenshots/", 0), 0u) << q.path;
        deleted.push_back(q.path.substr(q.path.rfind('/') + 1));
        lastDelete = i;
      } else if (q.method == "POST" && q.path == "/api/account/versions/V1/metadata/import") {
        ++imports;
        importAt = i;
        for (int f = 1; f <= 3; ++f) {
          bool carried = archive.find("screenshots/en-US/IPHONE_6_7/" + std::to_string(f) + ".png") != std::string::npos;
          bool want = std::find(c.sent.begin(), c.sent.end(), f) != c.sent.end();
          EXPECT_EQ(carried, want) << f << ".png";
        }
      } else if (q.method == "PUT") {
        EXPECT_EQ(q.path, "/api/account/version-localizations/L1/screenshots/reorder");
        auto body = json::Parse(q.body);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(textOf(*body, "set_id"), "S1");
        for (const auto& id : *body->find("screenshot_ids")->asArray()) reordered.push_back(id.stringOr(""));
      }
    }
    EXPECT_EQ(imports, c.sent.empty() ? 0 : 1);
    EXPECT_EQ(deleted, c.deleted);
    if (!deleted.empty()) EXPECT_LT(lastDelete, importAt) << "leftovers go before the new copy";
    EXPECT_EQ(reordered, c.reorder);
  }
}

// Screenshots that cannot go refuse the tree, as validate and doctor
// refuse it: the step fails before anything is sent, naming each file and
// its reason, and exits 2 (content to mend).
TEST_F(ReleaseDriver, UnreadableAndOversizedScreenshotsRefuseTheTreeByName) {
  writeFile("vellumar.yaml",
            "bundle_id: com.example.shop\nversion: \"2.1\"\nscreenshots_dir: screenshots\n"
            "release:\n  steps: [screenshots]\n");
  writeFile("screenshots/en-US/IPHONE_6_7/1.png", std::string("\x89PNG\r\n\x1a\n", 8));
  fs::create_directories("screenshots/en-US/IPHONE_6_7/2.png");
  // A folder named like an image is walked into, not read. A file larger
  // than the import takes is refused unread.
  {
    std::ofstream big("screenshots/en-US/IPHONE_6_7/3.png", std::ios::binary);
    big.seekp((64 << 20) + 1);
    big.put('\0');
  }
  auto r = run({"--json", "--yes", "release"});
  EXPECT_EQ(r.exit, 2) << r.err.message();
  EXPECT_EQ(count("POST /api/account/versions/V1/metadata/import"), 0);
  EXPECT_EQ(saved().Steps["screenshots"].Status, "failed");
  for (const char* part : {"截图校验失败: ", "screenshots/en-US/IPHONE_6_7/1.png: unreadable image",
                           "screenshots/en-US/IPHONE_6_7/3.png: file larger than"})
    EXPECT_NE(r.err.message().find(part), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.message().find("2.png"), std::string::npos) << r.err.message();
}

}  // namespace
}  // namespace vellumar::cli
