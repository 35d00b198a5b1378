// The user's metadata and screenshot trees, package paths and key files
// as hostile input: links, FIFOs, devices, oversized files and names that
// are no UTF-8 are refused with the file named, before anything is sent,
// and nothing waits on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/commands_testutil.h"
#include "cli/metadata.h"
#include "cli/release.h"
#include "cli/store_util.h"
#include "testutil/posix_only.h"

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

// A PNG header is all the packer looks at.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');

// One hostile entry, made inside a sound tree at rel.
struct Hostile {
  const char* name;
  std::function<void(const std::string& root, const std::string& rel)> make;
  const char* says;  // part of the refusal
};

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> all = {
#ifndef _WIN32  // Windows makes none of these without privileges
      {"link to a file outside",
       [](const std::string& root, const std::string& rel) {
         put(root + "/../outside/secret.txt", "root:x:0:0\n");
         ASSERT_EQ(::symlink((root + "/../outside/secret.txt").c_str(), (root + "/" + rel).c_str()), 0);
       },
       "符号链接"},
      {"link inside the tree",
       [](const std::string& root, const std::string& rel) {
         ASSERT_EQ(::symlink("name.txt", (root + "/" + rel).c_str()), 0);
       },
       "符号链接"},
      {"FIFO",
       [](const std::string& root, const std::string& rel) {
         ASSERT_EQ(::mkfifo((root + "/" + rel).c_str(), 0644), 0);
       },
       "不是普通文件"},
      {"device",
       [](const std::string& root, const std::string& rel) {
         if (::mknod((root + "/" + rel).c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
           GTEST_SKIP() << "mknod not permitted";
         }
       },
       "不是普通文件"},
#endif
      {"oversized file",
       [](const std::string& root, const std::string& rel) {
         std::ofstream out(root + "/" + rel, std::ios::binary);
         out << std::string((2u << 20) + 1, 'x');
       },
       "file larger than"},
  };
  return all;
}

class UserTrees : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    put("metadata/en-US/name.txt", "Shop");
    put("metadata/en-US/description.txt", "A shop.");
    put("screenshots/en-US/APP_IPHONE_67/1.png", kPNG);
    put("vellumar.yaml",
        "project: Shop\nbundle_id: com.example.shop\nversion: \"2.1\"\nmetadata_dir: metadata\n"
        "screenshots_dir: screenshots\nrelease:\n  steps: [metadata, screenshots]\n");
    fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
    fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})");
    fake.reply("GET /api/account/apps/A1/versions", 200, R"({"data":[{"id":"V1","version_string":"2.1"}]})");
    fake.reply("POST /api/account/versions/V1/metadata/import", 200, R"({"data":{"imported_locales":["en-US"]}})");
  }
  int imports() { return count("POST /api/account/versions/V1/metadata/import"); }
};

TEST_F(UserTrees, EveryCommandRefusesAHostileMetadataEntry) {
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    const std::string rel = "en-US/description.txt";
    fs::remove("metadata/" + rel);
    h.make(dir + "/metadata", rel);
    if (::testing::Test::IsSkipped()) return;
    const std::string named = "metadata/" + rel;

    auto validate = run({"metadata", "validate", "--dir", "metadata"});
    EXPECT_EQ(validate.exit, 2);
    EXPECT_NE(validate.out.find(named), std::string::npos) << validate.out;
    EXPECT_NE(validate.out.find(h.says), std::string::npos) << validate.out;

    auto import = run({"metadata", "import", "--version", "V1", "--dir", "metadata"});
    EXPECT_EQ(import.exit, 2) << import.err.message();
    EXPECT_NE(import.err.message().find(named), std::string::npos) << import.err.message();

    auto step = run({"release", "--only", "metadata", "--json"});
    EXPECT_EQ(step.exit, 2) << step.err.message();
    EXPECT_NE(step.err.message().find(named), std::string::npos) << step.err.message();

    auto dry = run({"release", "--dry-run", "--only", "metadata", "--json"});
    EXPECT_EQ(dry.exit, 2) << dry.out;
    EXPECT_NE(dry.out.find("\"action\":\"blocked\""), std::string::npos) << dry.out;

    EXPECT_EQ(imports(), 0);
    fs::remove("metadata/" + rel);
    put("metadata/" + rel, "A shop.");
  }
  // The sound tree goes through.
  auto ok = run({"metadata", "validate", "--dir", "metadata"});
  EXPECT_EQ(ok.exit, 0) << ok.out;
}

TEST_F(UserTrees, ScreenshotsStepRefusesAHostileEntryBeforeSending) {
  SKIP_ON_WINDOWS("its hostile entries are symbolic links, a FIFO and a device node");
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    // A screenshot of 2 MiB is no oversized image.
    if (std::string(h.name) == "oversized file") continue;
    const std::string rel = "en-US/APP_IPHONE_67/2.png";
    h.make(dir + "/screenshots", rel);
    if (::testing::Test::IsSkipped()) return;
    auto step = run({"release", "--only", "screenshots", "--json"});
    EXPECT_EQ(step.exit, 2) << step.err.message();
    EXPECT_NE(step.err.message().find("screenshots/" + rel), std::string::npos) << step.err.message();
    EXPECT_EQ(imports(), 0);
    fs::remove("screenshots/" + rel);
  }
}

TEST_F(UserTrees, ANameThatIsNoUTF8IsRefusedAndNamedEscaped) {
  SKIP_ON_WINDOWS("Windows names are UTF-16: a name that is no UTF-8 cannot be made");
  put(std::string("metadata/en-US/bad\xff.txt"), "x");
  auto validate = run({"metadata", "validate", "--dir", "metadata"});
  EXPECT_EQ(validate.exit, 2);
  EXPECT_NE(validate.out.find("UTF-8"), std::string::npos) << validate.out;
  EXPECT_TRUE(base::ValidUTF8(validate.out)) << "the name is printed escaped";
  auto import = run({"metadata", "import", "--version", "V1", "--dir", "metadata"});
  EXPECT_EQ(import.exit, 2);
  EXPECT_EQ(imports(), 0);
}

TEST_F(UserTrees, DoctorFailsTheMetadataAndScreenshotRows) {
  SKIP_ON_WINDOWS("makes a symbolic link and a FIFO");
  fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true}})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true}})");
  ASSERT_EQ(::symlink("/etc/passwd", "metadata/en-US/keywords.txt"), 0);
  ASSERT_EQ(::mkfifo("screenshots/en-US/APP_IPHONE_67/3.png", 0644), 0);
  auto d = run({"doctor", "--for-release", "--json"});
  EXPECT_EQ(d.exit, 2);
  auto report = json::Parse(d.out);
  ASSERT_TRUE(report.ok()) << "one JSON document on standard output: " << d.out;
  EXPECT_NE(json::Write((*report)["metadata"]).value_or("").find("metadata/en-US/keywords.txt"), std::string::npos)
      << d.out;
  EXPECT_NE(json::Write((*report)["screenshots"]).value_or("").find("3.png"), std::string::npos) << d.out;
  CaptureIO io;
  EmitError(d.err);
  EXPECT_EQ(io.out, "");
  EXPECT_NE(io.err.find("\"exit_code\":2"), std::string::npos) << "the error object goes to standard error";
}

// Files named by arguments and variables: a FIFO or a device fails at once
// and names the file; nothing is sent.
TEST_F(UserTrees, AFIFOAsPackageAttachmentOrKeyFailsAtOnce) {
  SKIP_ON_WINDOWS("makes a FIFO and reads /dev/zero");
  ASSERT_EQ(::mkfifo("pipe.ipa", 0644), 0);
  auto up = run({"upload", "pipe.ipa"});
  EXPECT_EQ(up.exit, 2) << up.err.message();
  EXPECT_NE(up.err.message().find("pipe.ipa"), std::string::npos);

  auto rel = run({"release", "--only", "upload", "--ipa", "pipe.ipa"});
  EXPECT_EQ(rel.exit, 2) << rel.err.message();

  auto att = run({"review", "attachment", "--version", "V1", "--file", "pipe.ipa"});
  EXPECT_EQ(att.exit, 2) << att.err.message();

  auto dev = run({"upload", "/dev/zero"});
  EXPECT_EQ(dev.exit, 2) << dev.err.message();
  EXPECT_EQ(count("POST /api/files"), 0);

  env.Set("VELLUMAR_KEY_ID", "KEY1");
  env.Set("VELLUMAR_ISSUER_ID", "issuer");
  env.Set("VELLUMAR_P8_PATH", (dir + "/pipe.ipa").c_str());
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":[]}})");
  auto key = run({"release", "--only", "metadata"});
  EXPECT_EQ(key.exit, 2) << key.err.message();
  EXPECT_NE(key.err.message().find("pipe.ipa"), std::string::npos) << key.err.message();
  EXPECT_EQ(count("POST /api/login"), 0);
}

}  // namespace
}  // namespace vellumar::cli
