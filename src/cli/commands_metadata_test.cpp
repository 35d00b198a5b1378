// The local metadata tree: checks, packing, and the metadata commands.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "cli/metadata.h"
#include "testutil/shell.h"

namespace vellumar::cli {
namespace {

using testing::Reply;

// Checks the metadata tree from two sides: the validation and packing functions called directly,
// and the metadata commands run through the fixture against a fake server. The tests write small
// trees into the fixture's folder, then look at issue lists, output, exit codes and recorded
// requests. Python's zipfile acts as an independent second party, building archives for the code
// to read and listing archives the code wrote. Relative paths work only because the current
// directory is the fixture's dir, so "ready.zip" and dir + "/ready.zip" name one file.
void put(const std::string& path, std::string_view text) {
  // An error converts to true when it is set, so ASSERT_FALSE means the call worked. ASSERT in a
  // helper returns from the helper alone; the calling test runs on with the failure recorded.
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_FALSE(base::WriteFile(path, text, 0644));
}

// n counts units, not bytes: repeat("汉", 30) is 30 characters but 90 bytes in UTF-8, which lets
// the tests tell a character limit from a byte limit.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Python's zipfile packs a folder the way a zip tool does.
void pythonZip(const std::string& folder, const std::string& out) {
  // The cd makes entry names relative to the folder, such as metadata/en-US/name.txt. It also
  // means out has to be absolute, or the archive would land inside the tree being packed. Folders
  // are written with a trailing slash, so empty ones get an entry too. Both paths go into the
  // shell unquoted and must hold no spaces.
  std::string cmd = "cd " + folder +
                    " && python3 -c 'import os,sys,zipfile\n"
                    "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
                    "for r,ds,fs in os.walk(\".\"):\n"
                    "  for d in ds: z.write(os.path.join(r,d),os.path.relpath(os.path.join(r,d))+\"/\")\n"
                    "  for f in fs: z.write(os.path.join(r,f),os.path.relpath(os.path.join(r,f)))\n"
                    "z.close()' " +
                    out;
  // The && chain gives 0 only when both the cd and the Python script succeed.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

class MetadataTree : public testing::EngineCommandTest {};

// Every tree is checked as a project folder, as the metadata folder itself and as an archive, and
// all three must give the identical list of issues.
TEST_F(MetadataTree, ValidationIssues) {
  SKIP_WITHOUT_POSIX_SHELL();
  const std::string cjk30 = repeat("汉", 30);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the project folder
    // Compared as a whole, so order counts: issues are expected in path order, whatever the order
    // in files.
    std::vector<std::string> issues;
  };
  // The valid tree pins down what is let through: trailing line breaks do not count towards 30, an
  // upper-case scheme and an empty address pass, and NAME.TXT and notes.txt have no length limit.
  // In the second case a trailing space does count, 30 + 1 = 31. A text in a deeper folder is held
  // to its field's limit and reported as fr-FR/keywords, whereas the UTF-8 check covers notes.txt
  // as well and reports the full path.
  std::vector<Case> cases = {
      {"valid tree",
       {{"metadata/zh-Hans/name.txt", cjk30 + "\r\n"},
        {"metadata/en-US/name.txt", repeat("a", 30) + "\n\n"},
        {"metadata/en-US/support_url.txt", "HTTPS://example.com/help\n"},
        {"metadata/de-DE/support_url.txt", ""},
        {"metadata/en-US/NAME.TXT", repeat("a", 99)},
        {"metadata/en-US/notes.txt", repeat("a", 9999)},
        {"metadata/version.json", "{\"copyright\":\"2026\"}"}},
       {}},
      {"limits and addresses",
       {{"metadata/zh-Hans/name.txt", cjk30 + "汉"},
        {"metadata/en-US/subtitle.txt", repeat("b", 30) + " "},
        {"metadata/en-US/support_url.txt", "ftp://example.com"},
        {"metadata/fr-FR/support_url.txt", "example.com/help"},
        {"metadata/fr-FR/deeper/keywords.txt", repeat("k", 101)}},
       {"en-US/subtitle 超过 30 字符（当前 31）", "en-US/support_url 不是合法 http(s) URL",
        "fr-FR/keywords 超过 100 字符（当前 101）", "fr-FR/support_url 不是合法 http(s) URL",
        "zh-Hans/name 超过 30 字符（当前 31）"}},
      {"blank name", {{"metadata/ja/name.txt", "  \n"}, {"metadata/ko/subtitle.txt", "x"}}, {"ja/name.txt 为空"}},
      // Latin-1 or cut-off bytes would reach the store page as replacement
      // characters.
      {"not UTF-8",
       {{"metadata/fr-FR/name.txt", "Caf\xe9"},
        {"metadata/de-DE/description.txt", "gut \xe6\xb1"},
        {"metadata/de-DE/deeper/notes.txt", "\xff"},
        {"metadata/en-US/name.txt", "Caf\xc3\xa9"}},
       {"de-DE/deeper/notes.txt 不是 UTF-8 文本", "de-DE/description.txt 不是 UTF-8 文本",
        "fr-FR/name.txt 不是 UTF-8 文本"}},
      {"no locale", {{"metadata/version.json", "{}"}}, {"metadata 下没有语言目录"}},
      {"nothing", {{"metadata/.keep/", ""}}, {"未找到 metadata 目录内容"}},
  };
  // Each case gets its own folder, p0, p1 and so on, so no file of one case shows up in the next.
  int n = 0;
  for (const auto& c : cases) {
    std::string project = dir + "/p" + std::to_string(n++);
    ASSERT_FALSE(base::MkdirAll(project + "/metadata", 0755));
    for (const auto& [rel, text] : c.files) {
      // A trailing slash asks for an empty folder instead of a file; the "nothing" case needs one
      // to have a tree without any text.
      if (base::HasSuffix(rel, "/")) ASSERT_FALSE(base::MkdirAll(project + "/" + rel, 0755));
      else put(project + "/" + rel, text);
    }
    EXPECT_EQ(validateMetadataDir(project), c.issues) << c.name << " (project folder)";
    EXPECT_EQ(validateMetadataDir(project + "/metadata"), c.issues) << c.name << " (metadata folder)";
    // The archive is written beside the project, not in it, so it cannot pack itself.
    pythonZip(project, project + ".zip");
    EXPECT_EQ(validateMetadataDir(project + ".zip"), c.issues) << c.name << " (archive)";
  }
  // A path that does not exist comes back as an issue in the list, in the same form as a bad text.
  EXPECT_EQ(validateMetadataDir(dir + "/none"), std::vector<std::string>{"找不到 " + dir + "/none"});
  put(dir + "/junk.zip", "not a zip");
  auto junk = validateMetadataDir(dir + "/junk.zip");
  ASSERT_EQ(junk.size(), 1u);
  // Only the prefix is compared, as the rest of the message depends on the reason the archive
  // could not be opened.
  EXPECT_TRUE(base::HasPrefix(junk[0], "打开的 ZIP 无效: ")) << junk[0];
}

TEST_F(MetadataTree, ValidateCommandOutput) {
  // One character over the limit of 30; together with the mailto address and the empty name this
  // gives the three problems counted below.
  put("metadata/zh-Hans/name.txt", repeat("汉", 31));
  put("metadata/zh-Hans/support_url.txt", "mailto:x@example.com");
  put("metadata/en-US/name.txt", "");
  auto bad = run({"metadata", "validate"});
  // Without a project file the tree is looked for as the project's default.
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err.message(), "metadata 校验失败：3 个问题");
  // The issues go to standard output one per line, while the error carries just their number.
  EXPECT_EQ(bad.out, "✗ en-US/name.txt 为空\n✗ zh-Hans/name 超过 30 字符（当前 31）\n✗ zh-Hans/support_url 不是合法 http(s) URL\n");

  // With --json the same issues form an array and path repeats the argument as typed; the exit
  // code stays 2.
  auto badJSON = run({"--json", "metadata", "validate", "--dir", "metadata"});
  EXPECT_EQ(badJSON.exit, 2);
  EXPECT_EQ(badJSON.out,
            "{\n  \"issues\": [\n    \"en-US/name.txt 为空\",\n    \"zh-Hans/name 超过 30 字符（当前 31）\",\n    \"zh-Hans/support_url 不是合法 http(s) URL\"\n"
            "  ],\n  \"ok\": false,\n  \"path\": \"metadata\"\n}\n");

  // The same three files are overwritten with texts that pass, the name now at exactly 30
  // characters.
  put("metadata/zh-Hans/name.txt", repeat("汉", 30));
  put("metadata/zh-Hans/support_url.txt", "https://example.com");
  put("metadata/en-US/name.txt", "Demo");
  // --quiet does not silence the verdict line.
  auto good = run({"--quiet", "metadata", "validate", "."});
  ASSERT_FALSE(good.err) << good.err.message();
  EXPECT_EQ(good.out, "校验通过: .\n");
  auto goodJSON = run({"--json", "metadata", "validate", "."});
  // No issues prints as null, not as an empty array, so readers of this output have to accept both
  // shapes.
  EXPECT_EQ(goodJSON.out, "{\n  \"issues\": null,\n  \"ok\": true,\n  \"path\": \".\"\n}\n");
}

// Entry names, methods and sizes of each archive as Python's zipfile reads
// them (one interpreter for all).
std::vector<std::string> pythonList(const std::vector<std::string>& zips) {
  // testzip reads every entry and returns None when all checksums match. Each line of the listing
  // is name, method and size, where method 8 is deflated and 0 is stored. infolist keeps the
  // archive's own order, so the comparisons also fix the order of entries, and join leaves no line
  // break at the end.
  std::string cmd = "python3 -c 'import sys,zipfile\n"
                    "for p in sys.argv[1:]:\n"
                    "  z=zipfile.ZipFile(p)\n"
                    "  assert z.testzip() is None\n"
                    "  open(p+\".list\",\"w\").write(\"\\n\".join(\"%s %d %d\"%(i.filename,i.compress_type,i.file_size) for i in z.infolist()))'";
  for (const auto& z : zips) cmd += " " + z;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> out;
  for (const auto& z : zips) {
    auto text = base::ReadFile(z + ".list");
    // A list that cannot be read becomes an empty string, which keeps one result per archive;
    // indexing stays in range and the failure shows up as a mismatch.
    out.push_back(text.ok() ? *text : std::string());
  }
  return out;
}

TEST_F(MetadataTree, PackingKeepsTheFirstFileAndOnlyImages) {
  SKIP_WITHOUT_POSIX_SHELL();
  put("proj/metadata/en-US/name.txt", "Demo");
  put("proj/metadata/en-US/description.txt", repeat("d", 500));
  put("proj/metadata/version.json", "{}");
  // This image and its sibling under proj/screenshots end up with the same entry name. Their sizes
  // differ, 18 bytes here and 19 there, so the listing shows which one was kept.
  put("proj/metadata/screenshots/en-US/IPHONE_67/1.png", "\x89PNG-from-metadata");
  put("proj/metadata/screenshots/en-US/IPHONE_67/readme.txt", "skip me");
  put("proj/screenshots/en-US/IPHONE_67/1.png", "\x89PNG-sibling-longer");
  put("proj/screenshots/en-US/IPHONE_67/2.JPG", "\xff\xd8\xff");
  put("proj/screenshots/notes.md", "skip me too");
  // The last two arguments choose metadata and screenshots. The calls cover both together,
  // metadata alone from the metadata folder itself, and screenshots alone from a root given as
  // second argument.
  ASSERT_FALSE(zipBundleInternal("proj", "", "both.zip", true, true));
  ASSERT_FALSE(zipBundleInternal("proj/metadata", "", "meta.zip", true, false));
  ASSERT_FALSE(zipBundleInternal("", "proj", "shots.zip", false, true));
  put("lonely/metadata/en-US/name.txt", "Demo");
  // Asking for screenshots where there are none is no error; the archive just holds the texts.
  ASSERT_FALSE(zipBundleInternal("lonely", "", "lonely.zip", true, true));
  auto lists = pythonList({"both.zip", "meta.zip", "shots.zip", "lonely.zip"});
  // The metadata walk comes first, so its 18-byte 1.png wins over the sibling and moves to the
  // top-level screenshots folder, at the place where the walk met it. 2.JPG follows from the
  // sibling folder, which shows that the extension is matched in either case. Texts are deflated,
  // images stored, and readme.txt and notes.md are left out.
  EXPECT_EQ(lists[0],
            "metadata/en-US/description.txt 8 500\n"
            "metadata/en-US/name.txt 8 4\n"
            "screenshots/en-US/IPHONE_67/1.png 0 18\n"
            "metadata/version.json 8 2\n"
            "screenshots/en-US/IPHONE_67/2.JPG 0 3");

  // Packing from inside the metadata folder still yields names that begin with metadata/, and the
  // image below it is left out.
  EXPECT_EQ(lists[1],
            "metadata/en-US/description.txt 8 500\nmetadata/en-US/name.txt 8 4\nmetadata/version.json 8 2");
  // Here 1.png has 19 bytes: with screenshots alone, the copy inside metadata is not looked at.
  EXPECT_EQ(lists[2], "screenshots/en-US/IPHONE_67/1.png 0 19\nscreenshots/en-US/IPHONE_67/2.JPG 0 3");
  EXPECT_EQ(lists[3], "metadata/en-US/name.txt 8 4");
  // What was packed reads back the same.
  EXPECT_TRUE(validateMetadataDir("both.zip").empty());

  EXPECT_TRUE(zipBundleInternal("nowhere", "", "x.zip", true, true));
}

TEST_F(MetadataTree, ImportExportAndTranslate) {
  SKIP_WITHOUT_POSIX_SHELL();
  // Temporary files now go to the test's own folder, where the scan after the import can find an
  // archive left behind.
  env.Set("TMPDIR", dir.c_str());
  // Shared ownership keeps the buffer alive for as long as the handler exists, which is longer
  // than this test body, since the fixture owns the fake server.
  auto uploaded = std::make_shared<std::string>();
  fake.on("POST /api/account/versions/V/metadata/import", [uploaded](const httplib::Request& req) {
    if (req.has_file("file")) *uploaded = req.get_file_value("file").content;
    return Reply{200, R"({"data":{"imported":["en-US"]}})"};
  });
  put("proj/metadata/en-US/name.txt", "Demo");
  auto packed = run({"metadata", "import", "--version", "V", "proj"});
  ASSERT_FALSE(packed.err) << packed.err.message();
  // PK 03 04 opens the first entry of a ZIP file, so the folder was packed before it was sent.
  EXPECT_TRUE(base::HasPrefix(*uploaded, "PK\x03\x04"));
  EXPECT_NE(packed.out.find("\"imported\""), std::string::npos);
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) EXPECT_FALSE(base::HasPrefix(e->d_name, "vellumar-metadata-")) << e->d_name;
  ::closedir(d);

  pythonZip("proj", dir + "/ready.zip");
  // --dir accepts folders only: an existing archive is refused there, but taken as a positional
  // argument below.
  auto dirZip = run({"metadata", "import", "--version", "V", "--dir", "ready.zip"});
  EXPECT_EQ(dirZip.exit, 2);
  EXPECT_EQ(dirZip.err.message(), "metadata 目录不存在: ready.zip");
  auto ready = run({"metadata", "import", "--version", "V", "ready.zip"});
  ASSERT_FALSE(ready.err) << ready.err.message();
  // A ready archive is uploaded byte for byte, not packed again.
  EXPECT_EQ(*uploaded, *base::ReadFile(dir + "/ready.zip"));
  auto gone = run({"metadata", "import", "--version", "V", "gone.zip"});
  EXPECT_EQ(gone.exit, 2);
  EXPECT_EQ(gone.err.message(), "找不到 metadata ZIP: gone.zip");

  // The smallest valid archive: an end record of 4 signature bytes and 18 zero bytes, 22 in all.
  fake.reply("GET /api/account/versions/V/metadata/export", 200, "PK\x05\x06" + std::string(18, '\0'));
  // Nothing in this test creates out/, so the export has to make the folder itself.
  auto exported = run({"metadata", "export", "--version", "V", "-o", "out/m.zip"});
  ASSERT_FALSE(exported.err) << exported.err.message();
  EXPECT_EQ(exported.out, "已导出 out/m.zip\n");
  EXPECT_EQ(base::ReadFile("out/m.zip")->size(), 22u);
  fake.reply("GET /api/account/versions/W/metadata/export", 404, R"({"code":"NOT_FOUND","error":"version not found","message":"version not found"})");
  auto missing = run({"--json", "metadata", "export", "--version", "W"});
  // A 404 from the server becomes exit code 3, apart from the 2 used for bad input.
  EXPECT_EQ(missing.exit, 3);

  // Valid JSON of the wrong shape, a number where a text belongs, is reported differently from a
  // file that cannot be read.
  put("tr-bad.json", R"({"de-DE":{"name":1}})");
  auto bad = run({"metadata", "translate", "--version", "V", "--to", "de-DE", "--translations", "tr-bad.json"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err.message(), "译文文件格式错误（应为 {locale:{field:value}}）: ")) << bad.err.message();
  auto unreadable = run({"metadata", "translate", "--version", "V", "--to", "de-DE", "--translations", "none.json"});
  EXPECT_EQ(unreadable.exit, 2);
  EXPECT_TRUE(base::HasPrefix(unreadable.err.message(), "读取译文文件失败: ")) << unreadable.err.message();
  put("tr.json", R"({"de-DE":{"name":"Demo DE"}})");
  fake.reply("POST /api/account/versions/V/localizations/translate", 200, R"({"data":{"translated":1}})");
  auto ok = run({"metadata", "translate", "--version", "V", "--to", "de-DE", "--translations", "tr.json", "--overwrite"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  // Without further flags the source locale is sent empty and all six text fields are listed.
  EXPECT_EQ(bodyOf("POST /api/account/versions/V/localizations/translate"),
            *json::Parse(R"({"source_locale":"","target_locales":["de-DE"],"fields":["name","subtitle","description","keywords","promotional_text","whats_new"],"overwrite":true,"translations":{"de-DE":{"name":"Demo DE"}}})"));
}

// metadata import refuses the texts validate refuses, from a folder and
// from an archive alike, in validate's words, and sends nothing; what
// validate takes goes.
TEST_F(MetadataTree, ImportRefusesTheTreesValidateRefuses) {
  SKIP_WITHOUT_POSIX_SHELL();
  env.Set("TMPDIR", dir.c_str());
  fake.reply("POST /api/account/versions/V/metadata/import", 200, R"({"data":{"imported":["en-US"]}})");
  struct Case {
    const char* name;
    std::string file, text;  // under metadata/en-US/
    std::string says;        // validate's words; empty: sound
  };
  // The names of 31 and 30 characters sit on either side of the limit, so the last case proves
  // that the refusals come from the texts and not from the setup.
  const std::vector<Case> cases = {
      {"a 31-character name", "name.txt", repeat("x", 31), "en-US/name 超过 30 字符（当前 31）"},
      {"a subtitle that is not UTF-8", "subtitle.txt", "CI \xff\xfe Shop", "en-US/subtitle.txt 不是 UTF-8 文本"},
      {"an empty name", "name.txt", " \n", "en-US/name.txt 为空"},
      {"a 30-character name", "name.txt", repeat("x", 30), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty tree matters: the bad subtitle of the second case would otherwise
    // make the later ones fail too.
    ASSERT_FALSE(base::RemoveAll(dir + "/tree"));
    // A sound name comes first, so a case about another file has one issue only; a name.txt case
    // overwrites it.
    put("tree/metadata/en-US/name.txt", "CI Shop");
    put("tree/metadata/en-US/" + c.file, c.text);
    pythonZip("tree", dir + "/tree.zip");
    auto validate = run({"metadata", "validate", "--dir", "tree/metadata"});
    EXPECT_EQ(validate.exit, c.says.empty() ? 0 : 2) << validate.out;
    if (!c.says.empty()) EXPECT_NE(validate.out.find(c.says), std::string::npos) << validate.out;
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--dir", "tree/metadata"}, std::vector<std::string>{"tree.zip"}}) {
      SCOPED_TRACE(how[0]);
      // The count runs on across cases, so each import is measured against the value just before
      // it: one more for a sound tree, no change for a refused one.
      const int before = count("POST /api/account/versions/V/metadata/import");
      Args args = {"metadata", "import", "--version", "V"};
      args.insert(args.end(), how.begin(), how.end());
      auto r = run(args);
      if (c.says.empty()) {
        EXPECT_FALSE(r.err) << r.err.message();
        EXPECT_EQ(count("POST /api/account/versions/V/metadata/import"), before + 1);
        continue;
      }
      EXPECT_EQ(r.exit, 2) << r.err.message();
      EXPECT_NE(r.err.message().find(c.says), std::string::npos) << r.err.message();
      EXPECT_EQ(count("POST /api/account/versions/V/metadata/import"), before) << "nothing is sent";
    }
    ASSERT_FALSE(base::RemoveAll(dir + "/tree.zip"));
  }
}

}  // namespace
}  // namespace vellumar::cli
