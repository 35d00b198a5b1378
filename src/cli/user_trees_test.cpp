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
#include "testutil/images.h"
#include "testutil/posix_only.h"

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is written out before the
// next command reads it. An existing file is emptied first. The open follows links and waits on a
// FIFO, so a hostile entry must be removed before its path is written again.
void put(const std::string& path, const std::string& text) {
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

// A 6.7-inch screenshot as an independent encoder writes it.
std::string shotPNG() { return testutil::PythonPNG(1290, 2796); }

// One hostile entry, made inside a sound tree at rel.
struct Hostile {
  // Labels the round in a failure trace. The screenshots test also skips "oversized file" by this
  // text, so the two spellings must agree.
  const char* name;
  // Needs rel's parent folder to exist and rel itself to be free, since symlink and mkfifo fail on
  // a taken name. A failed assertion inside leaves only this function; the calling test goes on.
  std::function<void(const std::string& root, const std::string& rel)> make;
  const char* says;  // part of the refusal
};

// Built on first use and shared by the tests that loop over it. On Windows only the oversized file
// is left in the list.
const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> all = {
#ifndef _WIN32  // Windows makes none of these without privileges
      {"link to a file outside",
       [](const std::string& root, const std::string& rel) {
         // The callers pass dir + "/metadata" or dir + "/screenshots" as root, so the target lies
         // in a folder beside the tree. It exists and holds text, so a command that followed the
         // link would find something to send.
         put(root + "/../outside/secret.txt", "root:x:0:0\n");
         ASSERT_EQ(::symlink((root + "/../outside/secret.txt").c_str(), (root + "/" + rel).c_str()), 0);
       },
       "符号链接"},
      {"link inside the tree",
       [](const std::string& root, const std::string& rel) {
         // The link text is resolved from the link's own folder. In the metadata tree it leads to
         // the sound sibling name.txt, in the screenshot set to nothing, so the refusal has to
         // rest on the link and not on its target.
         ASSERT_EQ(::symlink("name.txt", (root + "/" + rel).c_str()), 0);
       },
       "符号链接"},
      {"FIFO",
       [](const std::string& root, const std::string& rel) {
         // Nobody opens the other end, so a command that opened this for reading in the ordinary
         // blocking way would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo((root + "/" + rel).c_str(), 0644), 0);
       },
       "不是普通文件"},
      {"device",
       [](const std::string& root, const std::string& rel) {
         // Making a device node needs privileges. The skip returns from this lambda only, which is
         // why the tests ask IsSkipped() after calling make.
         if (::mknod((root + "/" + rel).c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
           GTEST_SKIP() << "mknod not permitted";
         }
       },
       "不是普通文件"},
#endif
      {"oversized file",
       [](const std::string& root, const std::string& rel) {
         // 2u << 20 is 2097152, so the file has 2097153 bytes, one more than 2 MiB.
         std::ofstream out(root + "/" + rel, std::ios::binary);
         out << std::string((2u << 20) + 1, 'x');
       },
       "file larger than"},
  };
  return all;
}

class UserTrees : public testing::EngineCommandTest {
 protected:
  // The base class is set up first: the files below go to relative paths and the replies to its
  // fake.
  void SetUp() override {
    EngineCommandTest::SetUp();
    put("metadata/en-US/name.txt", "Shop");
    put("metadata/en-US/description.txt", "A shop.");
    put("screenshots/en-US/APP_IPHONE_67/1.png", shotPNG());
    put("vellumar.yaml",
        "project: Shop\nbundle_id: com.example.shop\nversion: \"2.1\"\nmetadata_dir: metadata\n"
        "screenshots_dir: screenshots\nrelease:\n  steps: [metadata, screenshots]\n");
    // The replies form a chain: bundle_id com.example.shop from vellumar.yaml is app A1, its
    // version 2.1 is V1, and V1 stands in the import path that imports() counts. Changing one of
    // these values means changing the others.
    fake.reply("GET /api/health", 200, R"({"data":{"status":"ok"}})");
    fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})");
    fake.reply("GET /api/account/apps/A1/versions", 200, R"({"data":[{"id":"V1","version_string":"2.1"}]})");
    fake.reply("POST /api/account/versions/V1/metadata/import", 200, R"({"data":{"imported_locales":["en-US"]}})");
  }
  // Counts from the start of the test, not since the last call. A test with several rounds
  // therefore expects zero throughout or compares with a count taken before the round.
  int imports() { return count("POST /api/account/versions/V1/metadata/import"); }
};

TEST_F(UserTrees, EveryCommandRefusesAHostileMetadataEntry) {
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    const std::string rel = "en-US/description.txt";
    // The sound file has to go first, or the link, FIFO or device could not be made under its
    // name.
    fs::remove("metadata/" + rel);
    h.make(dir + "/metadata", rel);
    if (::testing::Test::IsSkipped()) return;
    const std::string named = "metadata/" + rel;

    // Validation reports on standard output, while import and release hand back an error. That is
    // why the checks look in out here and in err below.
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

    // A dry run puts the refusal into its printed plan, as a blocked action, and still ends with
    // exit code 2.
    auto dry = run({"release", "--dry-run", "--only", "metadata", "--json"});
    EXPECT_EQ(dry.exit, 2) << dry.out;
    EXPECT_NE(dry.out.find("\"action\":\"blocked\""), std::string::npos) << dry.out;

    EXPECT_EQ(imports(), 0);
    // Removing comes before writing: put would otherwise write through the link into its target,
    // or wait on the FIFO for a reader.
    fs::remove("metadata/" + rel);
    put("metadata/" + rel, "A shop.");
  }
  // The sound tree goes through.
  auto ok = run({"metadata", "validate", "--dir", "metadata"});
  // Success on the restored tree shows that the refusals above came from the planted entry and not
  // from some other flaw in the tree.
  EXPECT_EQ(ok.exit, 0) << ok.out;
}

TEST_F(UserTrees, ScreenshotsStepRefusesAHostileEntryBeforeSending) {
  SKIP_ON_WINDOWS("its hostile entries are symbolic links, a FIFO and a device node");
  for (const auto& h : hostiles()) {
    SCOPED_TRACE(h.name);
    // A screenshot of 2 MiB is no oversized image.
    if (std::string(h.name) == "oversized file") continue;
    // Stands beside the sound 1.png, so the step must refuse the set as a whole and not send the
    // good screenshot first.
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
  // The byte 0xFF occurs in no UTF-8 text. The hex escape ends at the dot, which is no hex digit.
  put(std::string("metadata/en-US/bad\xff.txt"), "x");
  auto validate = run({"metadata", "validate", "--dir", "metadata"});
  EXPECT_EQ(validate.exit, 2);
  EXPECT_NE(validate.out.find("UTF-8"), std::string::npos) << validate.out;
  // Copying the raw byte into the message would make the whole output invalid UTF-8, so this check
  // fails unless the name is escaped.
  EXPECT_TRUE(base::ValidUTF8(validate.out)) << "the name is printed escaped";
  auto import = run({"metadata", "import", "--version", "V1", "--dir", "metadata"});
  EXPECT_EQ(import.exit, 2);
  EXPECT_EQ(imports(), 0);
}

TEST_F(UserTrees, DoctorFailsTheMetadataAndScreenshotRows) {
  SKIP_ON_WINDOWS("makes a symbolic link and a FIFO");
  fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true}})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true}})");
  // Both trees are spoiled before the single run, so a doctor that stopped at its first finding
  // would miss one of the two rows.
  ASSERT_EQ(::symlink("/etc/passwd", "metadata/en-US/keywords.txt"), 0);
  ASSERT_EQ(::mkfifo("screenshots/en-US/APP_IPHONE_67/3.png", 0644), 0);
  auto d = run({"doctor", "--for-release", "--json"});
  EXPECT_EQ(d.exit, 2);
  auto report = json::Parse(d.out);
  ASSERT_TRUE(report.ok()) << "one JSON document on standard output: " << d.out;
  EXPECT_NE(json::Write((*report)["metadata"]).value_or("").find("metadata/en-US/keywords.txt"), std::string::npos)
      << d.out;
  EXPECT_NE(json::Write((*report)["screenshots"]).value_or("").find("3.png"), std::string::npos) << d.out;
  // The error is emitted under a capture of its own, so its two streams can be told apart.
  // Anything written to standard output here would follow the report and spoil the single JSON
  // document.
  CaptureIO io;
  EmitError(d.err);
  EXPECT_EQ(io.out, "");
  EXPECT_NE(io.err.find("\"exit_code\":2"), std::string::npos) << "the error object goes to standard error";
}

// The words of a refusal as JSON writes them inside a text.
std::string inJSON(const std::string& words) {
  // Writing the words as a JSON string adds escapes and a quote mark at both ends. The marks are
  // cut off, so the result can be sought in the middle of a longer JSON text.
  std::string quoted = json::Write(json::Value(words)).value_or("");
  return quoted.substr(1, quoted.size() - 2);
}

// A screenshot that cannot go, made inside the sound tree, refuses the
// tree in every command that judges or sends it, in the same words:
// validation, doctor, the plan, metadata import --dir and the release's
// screenshots step; nothing of it is sent.
TEST_F(UserTrees, EveryCommandRefusesTheSameScreenshotsInTheSameWords) {
  fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true}})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true}})");
  fake.reply("GET /api/account/versions/V1/localizations", 200, R"({"data":{"localizations":[]}})");
  // Screenshots go out by the same import route as metadata, so imports() counts them too.
  fake.reply("POST /api/account/versions/V1/metadata/import", 200, R"({"data":{"imported_screenshots":1}})");
  const std::string set = "screenshots/en-US/APP_IPHONE_67/";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string file;  // the file refused
    const char* says;  // part of the words
  };
  // The lambdas hold set by reference and run only when the loop calls make, after the sound tree
  // has been rebuilt.
  const std::vector<Case> cases = {
      {"wrong size", [&] { put(set + "2.png", testutil::PythonPNG(1000, 1000)); }, set + "2.png",
       "screenshot dimensions 1000x1000 do not match IPHONE_6_7 (expected 1290x2796/2796x1290"},
      {"eight bytes of a PNG", [&] { put(set + "2.png", std::string("\x89PNG\r\n\x1a\n", 8)); }, set + "2.png",
       "unreadable image"},
      {"no image", [&] { put(set + "2.png", "not an image"); }, set + "2.png", "invalid PNG/JPEG screenshot data"},
      {"4 GiB, sparse", [&] {
         // The file begins as a sound PNG and is then stretched to 4294967296 bytes without
         // writing them. Its size is thus the reason for the refusal, and a command that read it
         // whole before judging would have to take in 4 GiB.
         put(set + "2.png", shotPNG());
         fs::resize_file(set + "2.png", 4ull << 30);
       },
       set + "2.png", "file larger than 16777216 bytes"},
      {"unknown display type", [&] { put("screenshots/en-US/IPHONE_99/2.png", shotPNG()); },
       "screenshots/en-US/IPHONE_99/2.png", "unsupported display_type"},
      {"eleventh of a set",
       [&] {
         // With the sound 1.png these make eleven. In name order 1.png comes before x01.png, so
         // x10.png is the eleventh and the one refused.
         for (int i = 1; i <= 10; ++i) put(set + fmt::format("x{:02}.png", i), shotPNG());
       },
       set + "x10.png", "screenshot set IPHONE_6_7 holds at most 10 screenshots"},
#ifndef _WIN32
      {"link", [&] { ASSERT_EQ(::symlink("1.png", (set + "2.png").c_str()), 0); }, set + "2.png", "是符号链接"},
#endif
  };
  const std::string sound = set + "1.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole tree is rebuilt because the cases leave files under different names, such as
    // x01.png to x10.png or the IPHONE_99 folder, which would spoil the next round.
    fs::remove_all("screenshots");
    put(sound, shotPNG());
    c.make();
    const int importsBefore = imports();

    auto validate = run({"metadata", "validate", "--dir", "metadata"});
    EXPECT_EQ(validate.exit, 2);
    std::string words;
    // Validation's own line, without its mark, becomes the yardstick for the other commands.
    // Should several lines contain the expected part, the last one counts.
    for (const auto& line : base::Split(validate.out, "\n"))
      if (base::Contains(line, c.says)) words = std::string(base::TrimPrefix(line, "✗ "));
    ASSERT_FALSE(words.empty()) << validate.out;
    // The file must stand at the very front of the words, followed by a colon, and not just
    // somewhere in the line.
    EXPECT_TRUE(base::HasPrefix(words, c.file + ": ")) << words;

    auto doctor = run({"--json", "doctor", "--for-release"});
    auto report = json::Parse(doctor.out);
    ASSERT_TRUE(report.ok()) << doctor.out;
    // The report is searched as JSON text, so the words are sought in escaped form. The import and
    // step messages further down are plain text and are searched for the words as they are.
    EXPECT_NE(json::Write((*report)["screenshots"]).value_or("").find(inJSON(words)), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.exit, 2);

    auto dry = run({"release", "--dry-run", "--only", "screenshots", "--json"});
    EXPECT_NE(dry.out.find(inJSON(words)), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("\"action\":\"blocked\""), std::string::npos) << dry.out;

    auto import = run({"metadata", "import", "--version", "V1", "--dir", "metadata", "--screenshots", "screenshots"});
    EXPECT_EQ(import.exit, 2);
    EXPECT_NE(import.err.message().find(words), std::string::npos) << import.err.message();

    auto step = run({"release", "--only", "screenshots", "--json", "--reset"});
    EXPECT_EQ(step.exit, 2);
    EXPECT_NE(step.err.message().find(words), std::string::npos) << step.err.message();
    EXPECT_EQ(imports(), importsBefore) << "nothing of a refused tree is sent";
  }
}

// More files than one import reads: validation, the preflight, the plan
// and the release refuse the tree in the same words, and nothing is sent.
TEST_F(UserTrees, MoreFilesThanTheImportReadsAreRefusedByEveryCommand) {
  SKIP_ON_WINDOWS("ten thousand files are slow to make under wine");
  fake.reply("GET /api/settings/mode", 200, R"({"data":{"mode":"demo","demo_mode":true}})");
  fake.reply("GET /api/account/apple/status", 200, R"({"data":{"logged_in":true}})");
  fs::remove_all("screenshots");
  // Made once here because the loop opens its files directly instead of through put, which would
  // look for the parent folder ten thousand times.
  fs::create_directories("metadata/en-US/notes");
  for (int i = 0; i < 10000; ++i) std::ofstream(fmt::format("metadata/en-US/notes/{:05}.txt", i)) << "n";
  // The 10000 notes plus name.txt and description.txt from SetUp make 10002. The screenshots were
  // removed, so they add nothing to the number.
  const std::string says = "10002 files, more than the 10000 an import reads";
  auto validate = run({"metadata", "validate", "--dir", "metadata"});
  EXPECT_EQ(validate.exit, 2);
  EXPECT_NE(validate.out.find(says), std::string::npos) << validate.out.substr(0, 400);
  auto doctor = run({"--json", "doctor", "--for-release"});
  EXPECT_NE(doctor.out.find(says), std::string::npos) << doctor.out.substr(0, 400);
  EXPECT_EQ(doctor.exit, 2);
  auto dry = run({"release", "--dry-run", "--only", "metadata", "--json"});
  EXPECT_NE(dry.out.find(says), std::string::npos) << dry.out.substr(0, 400);
  EXPECT_NE(dry.out.find("\"action\":\"blocked\""), std::string::npos);
  auto step = run({"release", "--only", "metadata", "--json"});
  EXPECT_EQ(step.exit, 2);
  EXPECT_NE(step.err.message().find(says), std::string::npos) << step.err.message().substr(0, 400);
  EXPECT_EQ(imports(), 0);
}

// The archive's totals count what is sent: a screenshot left out takes no
// room, so a tree just at a bound passes and one byte or file more is
// refused as a whole.
TEST(ListingRules, TotalsCountOnlyWhatIsSent) {
  std::string root = testutil::NewTestDir("listing_totals");
  put(root + "/a.txt", "123456");
  put(root + "/b.txt", "123456");
  put(root + "/1.png", shotPNG());
  // The PNG signature alone, with no header to read dimensions from. It is listed but refused in
  // each case below, so it must not count towards a total.
  put(root + "/2.png", std::string("\x89PNG\r\n\x1a\n", 8));
  // Pairs the name inside the archive with the path on disk. The rules are called directly, with
  // no command and no server in between.
  const std::vector<engine::listingFile> files = {{"metadata/en-US/a.txt", root + "/a.txt"},
                                                  {"metadata/en-US/b.txt", root + "/b.txt"},
                                                  {"screenshots/en-US/IPHONE_6_7/1.png", root + "/1.png"},
                                                  {"screenshots/en-US/IPHONE_6_7/2.png", root + "/2.png"}};
  // The two texts give 6 + 6 = 12 bytes, the sound screenshot the rest; the eight bytes of 2.png
  // are left out. This relies on shotPNG giving the same size at each call.
  const int64_t sent = 12 + static_cast<int64_t>(shotPNG().size());
  auto limits = [](auto change) {
    // Starts from the type's defaults and changes one bound, so a case can trip only the bound it
    // names.
    engine::listingLimits l;
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    engine::listingLimits limits;
    std::vector<std::string> codes;  // besides the unreadable 2.png
  };
  // Four files are listed but three are sent, so a bound of 3 passes and 2 fails. In the same way,
  // one screenshot a set passes although two are listed. A text bound of 5 refuses both six-byte
  // texts, one refusal for each.
  const std::vector<Case> cases = {
      {"the import's own bounds", engine::kListingLimits, {}},
      {"three files for three", limits([](auto& l) { l.files = 3; }), {}},
      {"three files for two", limits([](auto& l) { l.files = 2; }), {"too_many_files"}},
      {"twelve bytes of text for twelve", limits([](auto& l) { l.textsBytes = 12; }), {}},
      {"twelve bytes of text for eleven", limits([](auto& l) { l.textsBytes = 11; }), {"texts_too_large"}},
      {"an archive at its bound", limits([&](auto& l) { l.archiveBytes = sent; }), {}},
      {"an archive one byte over", limits([&](auto& l) { l.archiveBytes = sent - 1; }), {"archive_too_large"}},
      {"one screenshot a set", limits([](auto& l) { l.shotsPerSet = 1; }), {}},
      {"a text larger than a text may be", limits([](auto& l) { l.textBytes = 5; }),
       {"text_too_large", "text_too_large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> codes;
    for (const auto& r : engine::checkListingFiles(files, c.limits)) {
      // This refusal is expected in all the cases. It is checked and set aside here, so codes
      // holds only what the bounds caused.
      if (r.name == "screenshots/en-US/IPHONE_6_7/2.png") {
        EXPECT_EQ(r.rule().code, "unreadable_image");
        continue;
      }
      EXPECT_EQ(r.wholeTree(), true) << r.message;
      codes.push_back(std::string(r.rule().code));
    }
    // Comparing the vectors checks order and repeats too: a text refused twice, or a bound
    // reported twice, would show.
    EXPECT_EQ(codes, c.codes);
  }
}

// Files named by arguments and variables: a FIFO or a device fails at once
// and names the file; nothing is sent.
TEST_F(UserTrees, AFIFOAsPackageAttachmentOrKeyFailsAtOnce) {
  SKIP_ON_WINDOWS("makes a FIFO and reads /dev/zero");
  // No writer ever opens this FIFO, so a plain blocking open in one of the commands below would
  // wait without end.
  ASSERT_EQ(::mkfifo("pipe.ipa", 0644), 0);
  auto up = run({"upload", "pipe.ipa"});
  EXPECT_EQ(up.exit, 2) << up.err.message();
  EXPECT_NE(up.err.message().find("pipe.ipa"), std::string::npos);

  auto rel = run({"release", "--only", "upload", "--ipa", "pipe.ipa"});
  EXPECT_EQ(rel.exit, 2) << rel.err.message();

  auto att = run({"review", "attachment", "--version", "V1", "--file", "pipe.ipa"});
  EXPECT_EQ(att.exit, 2) << att.err.message();

  // The device opens at once but never reaches an end, so reading it to the end would not finish
  // either. It has to be refused before its content is read.
  auto dev = run({"upload", "/dev/zero"});
  EXPECT_EQ(dev.exit, 2) << dev.err.message();
  // The count covers the four commands above together.
  EXPECT_EQ(count("POST /api/files"), 0);

  env.Set("VELLUMAR_KEY_ID", "KEY1");
  env.Set("VELLUMAR_ISSUER_ID", "issuer");
  // The key file is named by a variable here and not by an argument, and the path is absolute. The
  // refusal must still name pipe.ipa, and it must come before a login is sent.
  env.Set("VELLUMAR_P8_PATH", (dir + "/pipe.ipa").c_str());
  fake.reply("GET /api/accounts", 200, R"({"data":{"accounts":[]}})");
  auto key = run({"release", "--only", "metadata"});
  EXPECT_EQ(key.exit, 2) << key.err.message();
  EXPECT_NE(key.err.message().find("pipe.ipa"), std::string::npos) << key.err.message();
  EXPECT_EQ(count("POST /api/login"), 0);
}

}  // namespace
}  // namespace vellumar::cli
