/*
 * Drives metadata export, metadata import and screenshot copy through the engine's HTTP routes,
 * then checks the reply, the stored state and the files in the screenshots folder. The demo tests
 * start from one seeded store, while the live ones use a fixture that ties a store to a fake App
 * Store Connect and compare the two sides by screenshot id. Archives are built and read by outside
 * tools such as Python's zipfile, so the engine's ZIP code is not merely checked against itself. A
 * typical test takes a snapshot, sends its request and compares a second snapshot with the first,
 * so the first must be taken before the request goes out.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/listing_testutil.h"
#include "engine/engine_testutil.h"
#include "engine/media/metadata_archive.h"
#include "store/seed.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "testutil/images.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using testing::Harness;
using testing::TestStore;
using testutil::RunShell;
using testutil::ShellQuote;

// The demo seed with two screenshots of the English localization of
// ver_100 on disk (one PNG without a file name, upper-case extension) and
// an in-app purchase without localizations.
store::State seededState() {
  // The tests reach into this state by position: Versions[0] is ver_100, its Localizations[0] is
  // en-US (loc_en) and Localizations[1] is zh-Hans (loc_zh). A change of order in the seed would
  // break them.
  store::State st = store::seed();
  auto& loc = st.Apps[0].Versions[0].Localizations[0];
  // The sizes 6 and 4 are the byte counts of "PNGone" and "PNG2", the contents writeShots() puts
  // on disk for these two ids. Change one together with the other.
  loc.ScreenshotSets[0].Screenshots = {
      model::Screenshot{"shot_a1", "home.png", 6, "COMPLETE", "/api/account/screenshots/shot_a1/file", 0, 0, {}},
      model::Screenshot{"shot_a2", "", 4, "COMPLETE", "/api/account/screenshots/shot_a2/file", 0, 0, {}},
  };
  // Only on the engine's own address: left out of the archive.
  loc.ScreenshotSets[1].Screenshots = {
      model::Screenshot{"shot_gone", "gone.png", 4, "COMPLETE", "/api/account/screenshots/shot_gone/file", 0, 0, {}}};
  // The purchase holds its texts in DisplayName and Description and has no localization. The
  // export tests expect these two under en-US, as name.txt and description.txt.
  model::IAP iap;
  iap.ID = "iap_local1";
  iap.AppID = "app_demo";
  iap.ProductID = "com.example.demo.coins";
  iap.ReferenceName = "Coins";
  iap.DisplayName = "100 Coins";
  iap.Description = "A pile of coins";
  st.IAPs = {iap};
  return st;
}

// Files are named by screenshot id plus extension, which is how the engine finds them; the
// record's FileName plays no part. No file is written for shot_gone, so the export has nothing to
// pack for it. The ASSERT macros need a void function and end only this helper on failure: the
// calling test would go on.
void writeShots(const TestStore& ts) {
  ASSERT_FALSE(base::MkdirAll(ts.dir() + "/screenshots", 0700));
  ASSERT_FALSE(base::WriteFile(ts.dir() + "/screenshots/shot_a1.png", "PNGone", 0600));
  ASSERT_FALSE(base::WriteFile(ts.dir() + "/screenshots/shot_a2.PNG", "PNG2", 0600));
}

// Returns the path even when the write failed. The failure is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string saveTo(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  EXPECT_FALSE(base::WriteFile(path, bytes, 0600));
  return path;
}

// Checks the archive's bytes with two independent readers, down to compression method, flags and
// dates. testzip() reads each member and compares its CRC, so a wrong checksum or length fails
// before the listing is printed.
TEST(MetadataExport, ReadByZipinfoAndPython) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(seededState());
  writeShots(ts);
  Harness h({.store = ts.get()});
  auto rep = h.get("/api/account/versions/ver_100/metadata/export");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(rep.header.Get("Content-Disposition"), "attachment; filename=\"Demo_App_1.0.0_metadata.zip\"");
  std::string path = saveTo(ts.dir(), "export.zip", rep.body);

  // name, method, DOS date (zero for texts), data-descriptor and UTF-8 flags.
  auto py = RunShell("python3 -c " + ShellQuote(
                         "import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "for i in z.infolist():\n"
                         "  dated = i.date_time[0] > 1980\n"
                         "  print(i.filename, i.compress_type, 'dated' if dated else 'zero', hex(i.flag_bits & 0x808))\n") +
                     " " + ShellQuote(path));
  // Stops here when Python failed, since its traceback would otherwise be compared with the member
  // list below.
  ASSERT_EQ(py.code, 0) << py.out;
  // The order of the members is part of the check: version.json, then each locale's texts followed
  // by its screenshots, then the purchases. In the columns 8 is deflate and 0 is stored, and 0x808
  // is 0x800 (UTF-8 names) plus 0x008 (data descriptor). shot_a2 has no file name, so its id and
  // the extension on disk, upper case included, make up its name. shot_gone is absent.
  EXPECT_EQ(py.out,
            "metadata/version.json 8 zero 0x808\n"
            "metadata/en-US/name.txt 8 zero 0x808\n"
            "metadata/en-US/subtitle.txt 8 zero 0x808\n"
            "metadata/en-US/description.txt 8 zero 0x808\n"
            "metadata/en-US/keywords.txt 8 zero 0x808\n"
            "metadata/en-US/promotional_text.txt 8 zero 0x808\n"
            "metadata/en-US/release_notes.txt 8 zero 0x808\n"
            "metadata/en-US/support_url.txt 8 zero 0x808\n"
            "screenshots/en-US/IPHONE_6_7/home.png 0 dated 0x808\n"
            "screenshots/en-US/IPHONE_6_7/shot_a2.PNG 0 dated 0x808\n"
            "metadata/zh-Hans/name.txt 8 zero 0x808\n"
            "metadata/zh-Hans/subtitle.txt 8 zero 0x808\n"
            "metadata/zh-Hans/description.txt 8 zero 0x808\n"
            "metadata/zh-Hans/keywords.txt 8 zero 0x808\n"
            "metadata/zh-Hans/promotional_text.txt 8 zero 0x808\n"
            "metadata/zh-Hans/release_notes.txt 8 zero 0x808\n"
            "metadata/zh-Hans/support_url.txt 8 zero 0x808\n"
            "iaps/com.example.demo.coins/en-US/name.txt 8 zero 0x808\n"
            "iaps/com.example.demo.coins/en-US/description.txt 8 zero 0x808\n");
  auto content = RunShell("python3 -c " + ShellQuote(
                              "import zipfile,sys\n"
                              "z=zipfile.ZipFile(sys.argv[1])\n"
                              "sys.stdout.write(z.read('metadata/version.json').decode()+'|'+"
                              "z.read('screenshots/en-US/IPHONE_6_7/shot_a2.PNG').decode()+'|'+"
                              "z.read('iaps/com.example.demo.coins/en-US/name.txt').decode())\n") +
                          " " + ShellQuote(path));
  ASSERT_EQ(content.code, 0) << content.out;
  // Keys come in alphabetical order, unset fields are written as empty strings and the build
  // number is a string. That last point matters to the import, which ignores a build_number given
  // as a JSON number. There is no newline after the closing brace.
  EXPECT_EQ(content.out,
            "{\n  \"build_number\": \"100\",\n  \"copyright\": \"\",\n  \"phased_release\": \"\",\n"
            "  \"platform\": \"IOS\",\n  \"release_type\": \"AFTER_APPROVAL\",\n  \"review_detail\": \"\",\n"
            "  \"version_string\": \"1.0.0\"\n}|PNG2|100 Coins");
  // zipinfo: stored images ("stor"), deflated texts ("defN"), and the
  // texts' zero time as 1980's first date.
  auto zi = RunShell("zipinfo " + ShellQuote(path));
  ASSERT_EQ(zi.code, 0) << zi.out;
  EXPECT_TRUE(base::Contains(zi.out, "stor")) << zi.out;
  EXPECT_TRUE(base::Contains(zi.out, "defN")) << zi.out;
  // The count adds up from the list above: 1 version.json, 7 texts for each of the 2 locales, 2
  // screenshots and 2 purchase texts, so 1 + 14 + 2 + 2 = 19.
  EXPECT_TRUE(base::Contains(zi.out, "19 files")) << zi.out;
}

// An unknown version must be answered as an error before any download header is set. An app name
// of blanks only leaves nothing for the download's name, and "App" takes its place.
TEST(MetadataExport, UnknownVersionAndFileName) {
  store::State st = seededState();
  st.Apps[0].Name = "  ";
  TestStore ts(st);
  Harness h({.store = ts.get()});
  auto missing = h.get("/api/account/versions/ver_nope/metadata/export");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "version not found");
  EXPECT_EQ(missing.header.Get("Content-Disposition"), "");
  auto rep = h.get("/api/account/versions/ver_110/metadata/export");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.header.Get("Content-Disposition"), "attachment; filename=\"App_1.1.0_metadata.zip\"");
}

// The import's reply data, or a failure.
json::Value importZip(Harness& h, const std::string& version, const std::string& bytes, int want = 200) {
  // On the wanted 200 the caller gets the reply's data part; on another wanted status it gets the
  // whole JSON, so that it can read "message". A wrong status is recorded but does not stop the
  // test, so the checks after the call still run on whatever came back.
  auto rep = h.call("POST", "/api/account/versions/" + version + "/metadata/import",
                    {{"Content-Type", "application/zip"}}, bytes);
  EXPECT_EQ(rep.status, want) << rep.body;
  return want == 200 ? rep.data() : rep.json();
}

// The boundary is fixed to XyZ, so the request's Content-Type has to name the same one, and the
// bytes must not contain a line that starts with --XyZ.
std::string multipart(const std::string& field, const std::string& fileName, const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
}

// Exports the version, spoils the store, imports the archive as a form upload and expects the old
// texts back. The screenshots stay in place throughout, so the same import also shows that images
// already in their set are reported instead of being added twice.
TEST(MetadataImport, RoundTripRestoresTexts) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(seededState());
  writeShots(ts);
  Harness h({.store = ts.get()});
  auto exported = h.get("/api/account/versions/ver_100/metadata/export");
  ASSERT_EQ(exported.status, 200);
  const store::State before = ts.snapshot();

  // Changes the fields the import has to restore. WhatsNew is not touched here, so its comparison
  // further down shows that the import leaves a text alone when the archive holds the same value.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto& v = st.Apps[0].Versions[0];
    v.BuildNumber = "999";
    for (auto& l : v.Localizations) {
      l.Name = "changed";
      l.Description = "changed";
    }
    st.IAPs[0].Localizations.clear();
    return base::Error();
  }));
  auto rep = h.call("POST", "/api/account/versions/ver_100/metadata/import",
                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                    multipart("file", "m.zip", exported.body));
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto data = rep.data();
  EXPECT_EQ(data["mode"].stringOr(""), "demo");
  EXPECT_EQ(data["imported_screenshots"].asInt64(), 0) << "every exported screenshot is in its set already";
  EXPECT_EQ(data["imported_iaps"].asInt64(), 1);
  ASSERT_TRUE(data["left_out"].asArray());
  // Two entries, for home.png and shot_a2. shot_gone never got into the archive, so the import
  // knows nothing of it and does not report it.
  ASSERT_EQ(data["left_out"].asArray()->size(), 2u);
  for (auto e : *data["left_out"].asArray()) {
    EXPECT_EQ(e["reason"].stringOr(""), "already_in_set");
    EXPECT_EQ(e["locale"].stringOr(""), "en-US");
    EXPECT_EQ(e["display_type"].stringOr(""), "IPHONE_6_7");
    EXPECT_EQ(e["set_id"].stringOr(""), "set_en_iphone");
  }
  // Entries follow the order of the archive, where home.png comes before shot_a2.PNG.
  EXPECT_EQ((*data["left_out"].asArray())[0]["file_name"].stringOr(""), "home.png");
  ASSERT_TRUE(data["imported_locales"].asArray());
  EXPECT_EQ(data["imported_locales"].asArray()->size(), 2u);

  auto after = ts.snapshot();
  const auto& v0 = before.Apps[0].Versions[0];
  const auto& v1 = after.Apps[0].Versions[0];
  EXPECT_EQ(v1.BuildNumber, v0.BuildNumber);
  for (size_t i = 0; i < v0.Localizations.size(); ++i) {
    EXPECT_EQ(v1.Localizations[i].Name, v0.Localizations[i].Name);
    EXPECT_EQ(v1.Localizations[i].Description, v0.Localizations[i].Description);
    EXPECT_EQ(v1.Localizations[i].WhatsNew, v0.Localizations[i].WhatsNew);
  }
  // The sets are as they were, and so is the screenshots folder (no spool
  // file left either).
  EXPECT_EQ(v1.Localizations[0].ScreenshotSets, v0.Localizations[0].ScreenshotSets);
  EXPECT_EQ(RunShell("ls -A " + ShellQuote(ts.dir() + "/screenshots")).out, "shot_a1.png\nshot_a2.PNG\n");
  // The original store had no localization for this purchase. The export wrote its DisplayName as
  // an en-US text, and the import turns that text into a real localization, so here the round trip
  // adds a record instead of restoring one.
  ASSERT_EQ(after.IAPs[0].Localizations.size(), 1u);
  EXPECT_EQ(after.IAPs[0].Localizations[0].Name, "100 Coins");
  EXPECT_EQ(after.IAPs[0].Localizations[0].Locale, "en-US");
}

// The same tree packed by the zip tool and by Python's zipfile imports the
// same way.
TEST(MetadataImport, ZipToolAndPythonArchivesImportAlike) {
  // The tree is made of irregular but accepted input: a folder named APP_IPHONE_67 for the set
  // IPHONE_6_7, whats_new.txt for the release notes, a file name in mixed case, line ends of both
  // kinds and a JSON number where a text belongs. Each has its own check below.
  SKIP_WITHOUT_POSIX_SHELL();
  std::string tree = testutil::NewTestDir("metatree");
  ASSERT_FALSE(base::MkdirAll(tree + "/metadata/en-US", 0700));
  ASSERT_FALSE(base::MkdirAll(tree + "/metadata/de-DE", 0700));
  ASSERT_FALSE(base::MkdirAll(tree + "/screenshots/de-DE/APP_IPHONE_67", 0700));
  ASSERT_FALSE(base::WriteFile(tree + "/metadata/en-US/name.txt", "Tool Name\n", 0600));
  ASSERT_FALSE(base::WriteFile(tree + "/metadata/en-US/whats_new.txt", "Fixes\r\n", 0600));
  ASSERT_FALSE(base::WriteFile(tree + "/metadata/de-DE/Subtitle.TXT", "Untertitel", 0600));
  ASSERT_FALSE(base::WriteFile(tree + "/metadata/version.json", "{\"copyright\": \"2026 Example\", \"build_number\": 42}", 0600));
  ASSERT_FALSE(base::WriteFile(tree + "/screenshots/de-DE/APP_IPHONE_67/a.PNG", "imgA", 0600));
  // Both this call and the Python one below also write entries for the folders themselves, so the
  // import has to pass over members that are not files.
  auto z = RunShell("cd " + ShellQuote(tree) + " && zip -qr tool.zip metadata screenshots");
  ASSERT_EQ(z.code, 0) << z.out;
  auto p = RunShell("cd " + ShellQuote(tree) + " && python3 -c " +
                    ShellQuote("import zipfile,os\n"
                               "with zipfile.ZipFile('py.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                               "  for d in ('metadata','screenshots'):\n"
                               "    for root,dirs,files in sorted(os.walk(d)):\n"
                               "      z.write(root)\n"
                               "      for f in sorted(files): z.write(os.path.join(root,f))\n"));
  ASSERT_EQ(p.code, 0) << p.out;

  std::vector<store::State> results;
  for (const char* name : {"tool.zip", "py.zip"}) {
    SCOPED_TRACE(name);
    // Each archive gets a fresh store. With a shared one the second import would find de-DE and
    // a.PNG already there, and the counts would differ.
    TestStore ts(seededState());
    Harness h({.store = ts.get()});
    auto bytes = base::ReadFile(tree + "/" + name);
    ASSERT_TRUE(bytes.ok());
    auto data = importZip(h, "ver_100", *bytes);
    EXPECT_EQ(data["imported_screenshots"].asInt64(), 1);
    auto st = ts.snapshot();
    const auto& v = st.Apps[0].Versions[0];
    EXPECT_EQ(v.Localizations[0].Name, "Tool Name");
    // The file held "Fixes" with a CR LF after it; the trailing line end is cut off, as is the
    // plain LF after "Tool Name".
    EXPECT_EQ(v.Localizations[0].WhatsNew, "Fixes");
    EXPECT_EQ(v.Copyright, "2026 Example");
    EXPECT_EQ(v.BuildNumber, "100");  // a number is not a text: unchanged
    // The seed has en-US and zh-Hans. The new locale is appended behind them, hence index 2 below.
    ASSERT_EQ(v.Localizations.size(), 3u);  // de-DE created
    const auto& de = v.Localizations[2];
    EXPECT_EQ(de.Locale, "de-DE");
    EXPECT_EQ(de.Subtitle, "Untertitel");
    EXPECT_TRUE(base::HasPrefix(de.ID, "loc_"));
    ASSERT_EQ(de.ScreenshotSets.size(), 1u);
    EXPECT_EQ(de.ScreenshotSets[0].DisplayType, "IPHONE_6_7");
    EXPECT_EQ(de.ScreenshotSets[0].Screenshots[0].FileName, "a.PNG");
    results.push_back(st);
  }
  // Alike apart from the new local ids.
  ASSERT_EQ(results.size(), 2u);
  // Takes the state by value, so the results stay as they were. Local ids are new on each import,
  // and a screenshot's URL contains its id, so both are blanked. Each screenshot is rebuilt from
  // file name, size and state alone; the remaining fields are reset and therefore not compared.
  auto withoutIDs = [](store::State st) {
    auto& locs = st.Apps[0].Versions[0].Localizations;
    for (auto& l : locs) {
      if (l.Locale == "de-DE") l.ID.clear();
      for (auto& set : l.ScreenshotSets) {
        set.ID.clear();
        for (auto& shot : set.Screenshots) shot = {"", shot.FileName, shot.Size, shot.State, "", 0, 0, {}};
      }
    }
    return locs;
  };
  EXPECT_EQ(withoutIDs(results[0]), withoutIDs(results[1]));
  (void)base::RemoveAll(tree);
}

// All refusals run against one store, and a single comparison at the end covers them together.
// Several archives carry a valid name.txt beside the bad member, so an import that applied members
// one by one as it read them would show up there.
TEST(MetadataImport, RefusalsChangeNothing) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(seededState());
  Harness h({.store = ts.get()});
  const store::State before = ts.snapshot();
  std::string dir = testutil::NewTestDir("metarefuse");
  // The archives, each made by its script, all in one run of the tool.
  const std::vector<std::string> scripts = {
      "z.writestr('metadata/en-US/name.txt','New')\nz.writestr('metadata/en-US/notes.md','a'*3145728)",
      "z.writestr('readme.txt','x')\nz.writestr('metadata/version.json','{}')",
      "z.writestr('metadata/en-US/name.txt','New')\nz.writestr('metadata/xx-NOPE/name.txt','Nope')",
      "z.writestr('metadata/\\x01\\x7f/description.txt','D')",
      "z.writestr('metadata/ en-US/name.txt','New')",
      "z.writestr('iaps/com.example.demo.coins/zz/name.txt','Coins')",
      "z.writestr('screenshots/en_US/APP_IPHONE_67/1.png', b'\\x89PNG\\r\\n\\x1a\\n' + b'\\0'*64)",
      "z.writestr('metadata/en-US/name.txt','x')",
  };
  std::string program = "import zipfile\n";
  // Archive number i comes from scripts[i] and is fetched by zip(i) in the table below, so a
  // script added in the middle shifts the numbers of those after it. Script 0 packs 3145728 bytes,
  // which is 3 MB of one letter: it deflates to very little, so the request body is small and the
  // refusal comes from the member's unpacked size, above 2 MB.
  for (size_t i = 0; i < scripts.size(); i++)
    program += "z=zipfile.ZipFile('x" + std::to_string(i) + ".zip','w',zipfile.ZIP_DEFLATED)\n" + scripts[i] +
               "\nz.close()\n";
  auto made = RunShell("cd " + ShellQuote(dir) + " && python3 -c " + ShellQuote(program));
  ASSERT_EQ(made.code, 0) << made.out;
  // A file that could not be read becomes an empty body, which then fails the case's message check
  // instead of stopping the test here.
  auto zip = [&](size_t i) { return base::ReadFile(dir + "/x" + std::to_string(i) + ".zip").value_or(""); };
  struct Case {
    std::string what, body, contentType;
    int status;
    std::string message;
  } cases[] = {
      {"not a zip", "hello", "application/octet-stream", 400, ""},
      {"oversized member after a good one", zip(0), "application/zip", 400,
       "ZIP 条目 metadata/en-US/notes.md 超过单文件大小上限 (2MB)"},
      {"nothing importable", zip(1), "application/zip", 400, "metadata/、screenshots/ 或 iaps/ 目录中没有可导入的文件"},
      {"form without file", "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--XyZ--\r\n",
       "multipart/form-data; boundary=XyZ", 400, "file field is required"},
      // A folder that is no store locale would become a localization (and
      // a folder of the next export); the good members beside it wait too.
      {"made-up locale beside a good one", zip(2), "application/zip", 400, "不支持的语言代码 \"xx-NOPE\""},
      {"control bytes as locale", zip(3), "application/zip", 400, "不支持的语言代码 \"\\x01\\x7f\""},
      {"locale with spaces kept", zip(4), "application/zip", 400, "不支持的语言代码 \" en-US\""},
      {"purchase text of a made-up locale", zip(5), "application/zip", 400, "不支持的语言代码 \"zz\""},
      {"screenshot of a made-up locale", zip(6), "application/zip", 400, "不支持的语言代码 \"en_US\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rep = h.call("POST", "/api/account/versions/ver_100/metadata/import", {{"Content-Type", c.contentType}}, c.body);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    // An empty message in the table means that only the beginning of the reply's text is checked,
    // because the rest depends on what the ZIP reader found wrong.
    if (!c.message.empty()) EXPECT_EQ(rep.message(), c.message);
    else EXPECT_TRUE(base::HasPrefix(rep.message(), "ZIP 解析失败：")) << rep.message();
  }
  // The archive itself is a good one here, so the 404 can come only from the version.
  auto missing = importZip(h, "ver_nope", zip(7), 404);
  EXPECT_EQ(missing["message"].stringOr(""), "version not found");
  EXPECT_EQ(ts.snapshot(), before);
  (void)base::RemoveAll(dir);
}

// Covers how targets are chosen, what a copied screenshot looks like, that a second copy adds
// nothing, and which requests are refused. The later requests build on the first one's result, so
// their order matters.
TEST(ScreenshotCopy, DemoCopiesBesideExistingOnes) {
  TestStore ts(seededState());
  writeShots(ts);
  Harness h({.store = ts.get()});
  const std::string path = "/api/account/version-localizations/loc_en/screenshots/copy";
  // Named by locale in another case and by id at once: copied to once; the
  // source is never a target; the filter's other form selects IPHONE_6_7.
  auto rep = h.send("POST", path,
                    "{\"target_locales\":[\"ZH-hans\",\"en-US\"],\"target_locale_ids\":[\"loc_zh\",\"loc_en\"],"
                    "\"display_types\":[\"APP_IPHONE_67\"]}");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto data = rep.data();
  // Two screenshots went to one target. Had zh-Hans been counted once by locale and again by id,
  // the number or the target list would show it.
  EXPECT_EQ(data["copied"].asInt64(), 2);
  EXPECT_EQ(json::Write(data["targets"]).value(), "[\"zh-Hans\"]");
  EXPECT_EQ(data["source_locale"].stringOr(""), "en-US");
  auto st = ts.snapshot();
  const auto& zh = st.Apps[0].Versions[0].Localizations[1];
  ASSERT_EQ(zh.ScreenshotSets.size(), 1u);
  EXPECT_EQ(zh.ScreenshotSets[0].DisplayType, "IPHONE_6_7");
  EXPECT_TRUE(base::HasPrefix(zh.ScreenshotSets[0].ID, "set_"));
  ASSERT_EQ(zh.ScreenshotSets[0].Screenshots.size(), 2u);
  // The second copy comes from shot_a2, the record without a file name. It stays without one, so
  // the extension of the copied file has to come from the source file on disk.
  const auto& copy = zh.ScreenshotSets[0].Screenshots[1];
  EXPECT_EQ(copy.FileName, "");
  EXPECT_EQ(copy.Size, 4);
  EXPECT_EQ(copy.URL, "/api/account/screenshots/" + copy.ID + "/file");
  // A copy has an id of its own and a file of its own under that id; it does not point at the
  // source's file.
  EXPECT_EQ(base::ReadFile(ts.dir() + "/screenshots/" + copy.ID + ".PNG").value_or(""), "PNG2");
  // Twice adds nothing more: the target shows those images already.
  auto again = h.send("POST", path, "{\"target_locales\":[\"zh-Hans\"],\"display_types\":[\"IPHONE_6_7\"]}");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["copied"].asInt64(), 0);
  ASSERT_EQ(again.data()["left_out"].asArray()->size(), 2u);
  EXPECT_EQ((*again.data()["left_out"].asArray())[0]["reason"].stringOr(""), "already_in_set");
  EXPECT_EQ((*again.data()["left_out"].asArray())[0]["set_id"].stringOr(""), zh.ScreenshotSets[0].ID);
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[1].ScreenshotSets[0].Screenshots.size(), 2u);
  // A filter that leaves nothing to copy is a success with a count of 0, not an error.
  auto none = h.send("POST", path, "{\"target_locales\":[\"zh-Hans\"],\"display_types\":[\"IPAD_PRO_3GEN_129\"]}");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.data()["copied"].asInt64(), 0);

  // In the last case both targets drop out: en-US is the source itself and the id belongs to no
  // localization of this version. That is answered differently from an empty request, which names
  // no target at all.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"loc_nope", "{\"target_locales\":[\"zh-Hans\"]}", 404, "localization not found"},
      {"loc_en", "{}", 400, "target_locale_ids or target_locales is required"},
      {"loc_en", "{\"target_locales\":[\"en-US\"],\"target_locale_ids\":[\"loc_other_version\"]}", 400,
       "当前版本中没有找到可复制的目标语言"},
  };
  for (const auto& c : cases) {
    auto r = h.send("POST", "/api/account/version-localizations/" + c.path + "/screenshots/copy", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.message(), c.message);
  }
}

// Screenshots of distinct content (each a real PNG of its own size) as
// files of the screenshots folder and records of one set.
std::vector<model::Screenshot> distinctShots(const TestStore& ts, const std::string& prefix, int n, int firstWidth) {
  EXPECT_FALSE(base::MkdirAll(ts.dir() + "/screenshots", 0700));
  std::vector<model::Screenshot> out;
  for (int i = 0; i < n; ++i) {
    std::string png = testutil::PythonPNG(firstWidth + i, 40);
    model::Screenshot s;
    // The id ties three things together: the record, the address in URL and the file's name on
    // disk. All three must use the same one or the engine cannot read the image.
    s.ID = "shot_" + prefix + std::to_string(i);
    s.FileName = prefix + std::to_string(i) + ".png";
    s.Size = static_cast<int64_t>(png.size());
    s.State = "COMPLETE";
    s.URL = "/api/account/screenshots/" + s.ID + "/file";
    s.Width = firstWidth + i;
    s.Height = 40;
    EXPECT_FALSE(base::WriteFile(ts.dir() + "/screenshots/" + s.ID + ".png", png, 0600));
    out.push_back(s);
  }
  return out;
}

// A set holds ten screenshots at most: a copy fills the target set up to
// that, leaves the rest out and names the set and each screenshot left
// out; a second copy adds nothing. Copies keep their pixel size.
TEST(ScreenshotCopy, StopsAtTheSetsMaximumAndNamesWhatIsLeftOut) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(seededState());
  // Widths run from 100 to 107 for the source and from 200 to 204 for the target, so no image of
  // one is equal to an image of the other. With an overlap some would be left out as
  // already_in_set and the counts below would not hold.
  auto source = distinctShots(ts, "src", 8, 100);
  auto present = distinctShots(ts, "zh", 5, 200);
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    auto& v = st.Apps[0].Versions[0];
    // The whole list of sets is replaced in both localizations, so the seed's own screenshots take
    // no part in the counts.
    v.Localizations[0].ScreenshotSets = {model::ScreenshotSet{"set_en_iphone", "IPHONE_6_7", source}};
    v.Localizations[1].ScreenshotSets = {model::ScreenshotSet{"set_zh_iphone", "IPHONE_6_7", present}};
    return base::Error();
  }));
  Harness h({.store = ts.get()});
  const std::string path = "/api/account/version-localizations/loc_en/screenshots/copy";
  auto rep = h.send("POST", path, R"({"target_locales":["zh-Hans"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The target starts with 5 of its 10 places taken, so the first 5 of the 8 source images fit and
  // 3 stay out.
  EXPECT_EQ(rep.data()["copied"].asInt64(), 5);
  auto left = *rep.data()["left_out"].asArray();
  ASSERT_EQ(left.size(), 3u);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i]["reason"].stringOr(""), "set_full");
    EXPECT_EQ(left[i]["set_id"].stringOr(""), "set_zh_iphone");
    EXPECT_EQ(left[i]["display_type"].stringOr(""), "IPHONE_6_7");
    EXPECT_EQ(left[i]["locale"].stringOr(""), "zh-Hans");
    EXPECT_EQ(left[i]["max"].asInt64(), 10);
    // The places go to the source images in order, so those left out are the last three: i = 0
    // gives src5.png and i = 2 gives src7.png.
    EXPECT_EQ(left[i]["file_name"].stringOr(""), "src" + std::to_string(5 + i) + ".png");
  }
  auto st = ts.snapshot();
  const auto& zh = st.Apps[0].Versions[0].Localizations[1].ScreenshotSets;
  ASSERT_EQ(zh.size(), 1u);
  ASSERT_EQ(zh[0].Screenshots.size(), 10u);
  // Copies are appended behind the 5 images already there. Index 5 is therefore src0, 100 pixels
  // wide, and index 9 is src4, whose file must equal the PNG of width 104.
  EXPECT_EQ(zh[0].Screenshots[5].Width, 100);
  EXPECT_EQ(zh[0].Screenshots[5].Height, 40);
  EXPECT_EQ(base::ReadFile(ts.dir() + "/screenshots/" + zh[0].Screenshots[9].ID + ".png").value_or(""),
            testutil::PythonPNG(104, 40));

  auto again = h.send("POST", path, R"({"target_locales":["zh-Hans"]})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["copied"].asInt64(), 0);
  std::multiset<std::string> reasons;
  auto againLeft = *again.data()["left_out"].asArray();
  for (auto& e : againLeft) reasons.insert(e["reason"].stringOr(""));
  // The check for an image already present comes before the one for a full set. The 5 images
  // copied the first time are named as present even though the set is now full, and only the other
  // 3 are blamed on the maximum.
  EXPECT_EQ(reasons.count("already_in_set"), 5u);
  EXPECT_EQ(reasons.count("set_full"), 3u);
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[1].ScreenshotSets, zh);
  // 8 source files, 5 that were in the target and 5 copies make 18. The second copy left no file
  // behind.
  EXPECT_EQ(RunShell("ls -A " + ShellQuote(ts.dir() + "/screenshots") + " | wc -l").out, "18\n");
}

// The same rule for an import: twelve images for one set store ten, with
// their pixel sizes; the two left out are named and their files are gone.
TEST(MetadataImport, StopsAtTheSetsMaximum) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(seededState());
  Harness h({.store = ts.get()});
  std::string dir = testutil::NewTestDir("metamax");
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
  // Names are padded to two digits, so 00.png to 11.png have the same order by name as by number.
  // Each image is one pixel wider than the one before, which keeps the contents distinct and lets
  // a stored image be traced back to its number.
  for (int i = 0; i < 12; ++i) {
    std::string png = dir + "/" + std::to_string(i) + ".png";
    ASSERT_FALSE(base::WriteFile(png, testutil::PythonPNG(300 + i, 600), 0600));
    script += "z.write('" + png + "', 'screenshots/fr-FR/IPHONE_6_7/" + (i < 10 ? "0" : "") + std::to_string(i) +
              ".png')\n";
  }
  ASSERT_EQ(RunShell("python3 -c " + ShellQuote(script + "z.close()\n") + " " + ShellQuote(dir + "/x.zip")).code, 0);
  auto data = importZip(h, "ver_100", base::ReadFile(dir + "/x.zip").value_or(""));
  EXPECT_EQ(data["imported_screenshots"].asInt64(), 10);
  auto left = *data["left_out"].asArray();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["file_name"].stringOr(""), "10.png");
  EXPECT_EQ(left[1]["file_name"].stringOr(""), "11.png");
  EXPECT_EQ(left[0]["reason"].stringOr(""), "set_full");
  auto st = ts.snapshot();
  // fr-FR is not in the seed, so the import creates it at the end of the list.
  const auto& fr = st.Apps[0].Versions[0].Localizations.back();
  ASSERT_EQ(fr.Locale, "fr-FR");
  ASSERT_EQ(fr.ScreenshotSets.size(), 1u);
  EXPECT_EQ(left[0]["set_id"].stringOr(""), "") << "the set did not exist when the import was planned";
  ASSERT_EQ(fr.ScreenshotSets[0].Screenshots.size(), 10u);
  // The fourth image is number 3, so its width is 300 + 3. The size was read from the image, since
  // the archive states none.
  EXPECT_EQ(fr.ScreenshotSets[0].Screenshots[3].Width, 303);
  EXPECT_EQ(fr.ScreenshotSets[0].Screenshots[3].Height, 600);
  // This test puts no screenshots on disk itself, so the folder holds what the import kept: ten
  // files for ten records.
  EXPECT_EQ(RunShell("ls -A " + ShellQuote(ts.dir() + "/screenshots") + " | wc -l").out, "10\n");
  (void)base::RemoveAll(dir);
}

// A save that fails (the file size limit stands in for a full disk) is
// answered 500 with the store's error, without the data folder's path;
// nothing is stored and no screenshot file stays.
TEST(MetadataImport, AFailedSaveAnswers500AndLeavesNoFile) {
  SKIP_WITHOUT_POSIX_SHELL();
#ifndef _WIN32
  // The store and the harness are set up before the limit is lowered, so their own files are
  // written without it. Only the request in between runs under the small limit.
  TestStore ts(seededState());
  Harness h({.store = ts.get()});
  std::string dir = testutil::NewTestDir("metasave");
  std::string png = dir + "/a.png";
  ASSERT_FALSE(base::WriteFile(png, testutil::PythonPNG(1290, 2796), 0600));
  // The description is 400000 bytes of one letter. It deflates to almost nothing, so the archive
  // stays small, but the saved state has to hold it in full and so passes 262144 bytes.
  ASSERT_EQ(RunShell("python3 -c " +
                     ShellQuote("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                "z.writestr('metadata/en-US/description.txt','d'*400000)\n"
                                "z.write(sys.argv[2],'screenshots/en-US/IPHONE_6_7/new.png')\nz.close()\n") +
                     " " + ShellQuote(dir + "/x.zip") + " " + ShellQuote(png))
                .code,
            0);
  auto bytes = base::ReadFile(dir + "/x.zip").value_or("");
  const store::State before = ts.snapshot();
  struct rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the write
  // fails with an error instead, which is what the store has to handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Only the soft limit is lowered. The hard one stays as it was, so the old value can be set
  // again without privileges. 256 << 10 is 262144 bytes.
  small.rlim_cur = 256 << 10;  // the image and the archive fit, the grown state does not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto rep = h.call("POST", "/api/account/versions/ver_100/metadata/import", {{"Content-Type", "application/zip"}},
                    bytes);
  ::setrlimit(RLIMIT_FSIZE, &was);
  // Limit and signal handler belong to the whole process, so both are put back before the checks.
  // Otherwise every later test in this run would write under the small limit.
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(rep.status, 500) << rep.body;
  EXPECT_TRUE(base::Contains(rep.message(), "file too large")) << rep.message();
  EXPECT_FALSE(base::Contains(rep.body, ts.dir())) << rep.body;
  EXPECT_EQ(ts.snapshot(), before);
  // The image fitted under the limit and could be written before the save failed, so an empty
  // folder shows that it was removed again.
  EXPECT_EQ(RunShell("ls -A " + ShellQuote(ts.dir() + "/screenshots") + " | wc -l").out, "0\n");
  (void)base::RemoveAll(dir);
#endif
}

// Screenshots placed from the asset library keep the asset's address; the
// export carries them and the copy copies them, from the asset's bytes.
TEST(MetadataExport, CarriesScreenshotsPlacedFromTheAssetLibrary) {
  SKIP_WITHOUT_POSIX_SHELL();
  store::State initial;
  testing::addListingApp(initial);
  // A second localization without screenshots, used further down as the target of the copy.
  initial.Apps[0].Versions[0].Localizations.push_back(testing::storedLocalization("loc_1de", "de-DE"));
  TestStore ts(initial);
  Harness h({.store = ts.get()});
  std::string png = testutil::PythonPNG(1290, 2796);
  // Goes the way a user would: upload the file to the app's library, then place the returned asset
  // id in a localization. The placed record then points at the asset instead of a file in the
  // screenshots folder.
  auto up = h.call("POST", "/api/account/apps/100/assets/upload", testing::formHeaders(),
                   testing::multipartForm({{"file", "hero.png", png}}));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string assetID = up.data()["asset"]["id"].stringOr("");
  auto placed = h.send("POST", "/api/account/apps/100/assets/place",
                       R"({"version_id":"ver_1","locale":"en-US","asset_ids":[")" + assetID + R"("]})");
  ASSERT_EQ(placed.status, 200) << placed.body;
  auto st = ts.snapshot();
  const auto& sets = st.Apps[0].Versions[0].Localizations[0].ScreenshotSets;
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].Screenshots.size(), 1u);
  EXPECT_TRUE(base::Contains(sets[0].Screenshots[0].URL, "/assets/")) << sets[0].Screenshots[0].URL;

  auto exported = h.get("/api/account/versions/ver_1/metadata/export");
  ASSERT_EQ(exported.status, 200);
  std::string zip = saveTo(ts.dir(), "placed.zip", exported.body);
  // The image is compared by its SHA-256, since PNG bytes cannot be printed as a line of text. The
  // display type in the expected name is taken from the stored set, so the test does not fix which
  // set this pixel size belongs to.
  auto py = RunShell("python3 -c " +
                     ShellQuote("import zipfile,sys,hashlib\nz=zipfile.ZipFile(sys.argv[1])\n"
                                "for i in z.infolist():\n"
                                "  if i.filename.startswith('screenshots/'): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())\n") +
                     " " + ShellQuote(zip));
  ASSERT_EQ(py.code, 0) << py.out;
  std::string pngPath = saveTo(ts.dir(), "hero-copy.png", png);
  // sha256sum prints the digest and then the path; the first 64 characters are the digest in hex.
  std::string sum = RunShell("sha256sum " + ShellQuote(pngPath)).out.substr(0, 64);
  EXPECT_EQ(py.out, "screenshots/en-US/" + sets[0].DisplayType + "/hero.png " + sum + "\n");

  auto copied = h.send("POST", "/api/account/version-localizations/loc_1/screenshots/copy",
                       R"({"target_locale_ids":["loc_1de"]})");
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.data()["copied"].asInt64(), 1);
  auto after = ts.snapshot();
  const auto& de = after.Apps[0].Versions[0].Localizations[1].ScreenshotSets;
  ASSERT_EQ(de.size(), 1u);
  ASSERT_EQ(de[0].Screenshots.size(), 1u);
  EXPECT_EQ(de[0].Screenshots[0].Width, 1290);
  // The copy is served from the address of an ordinary screenshot, with the same bytes as the
  // upload, so it no longer depends on the asset's address.
  EXPECT_EQ(h.get("/api/account/screenshots/" + de[0].Screenshots[0].ID + "/file").body, png);
  // And the export read back changes no set.
  auto back = importZip(h, "ver_1", exported.body);
  // The archive was made before the copy, so it holds just the en-US image, and that one is still
  // in its set.
  EXPECT_EQ(back["imported_screenshots"].asInt64(), 0);
}

// The import's body is capped before it is read, and an import to no
// version reads none of it: curl, asking for "100 Continue" before a
// declared 100 MB body, sends nothing in either case.
TEST(MetadataImport, BodyCapAndMissingVersionSendNothing) {
  SKIP_WITHOUT_POSIX_SHELL();
  if (RunShell("command -v curl").out.empty()) GTEST_SKIP() << "curl is not installed";
  TestStore ts(seededState());
  // curl needs a real address to connect to, so this harness listens on a socket and has to be
  // started.
  Harness h({.socket = true, .store = ts.get()});
  h.start();
  std::string dir = testutil::NewTestDir("metacap");
  std::string big = dir + "/big.bin";
  ASSERT_EQ(RunShell("truncate -s 100000000 " + ShellQuote(big)).code, 0);  // sparse: no disk used
  // The wanted text is what curl prints: the status, a blank and the bytes it uploaded. The first
  // body is over the cap as well, so 404 instead of 413 shows that the version is looked up before
  // the size is judged.
  struct Case {
    std::string version, contentType;
    std::string want;  // status and bytes sent
  } cases[] = {
      {"ver_nope", "application/zip", "404 0"},
      {"ver_100", "application/zip", "413 0"},
      {"ver_100", "multipart/form-data; boundary=XyZ", "413 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.contentType);
    // By default curl waits about a second for "100 Continue" and then sends the body anyway. The
    // 30 seconds keep a slow machine from turning that into a false failure. Proxies are switched
    // off so that the request reaches the local address whatever the environment says.
    auto r = RunShell("curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_upload}' --expect100-timeout 30 "
                      "-H 'Expect: 100-continue' -H " +
                      ShellQuote("Content-Type: " + c.contentType) + " -X POST -T " + ShellQuote(big) +
                      " http://" + h.hostport() + "/api/account/versions/" + c.version + "/metadata/import");
    EXPECT_EQ(r.out, c.want);
  }
  // The folder may not exist at all. ls then prints nothing once its error is dropped, and wc
  // still answers 0.
  EXPECT_EQ(RunShell("ls -A " + ShellQuote(ts.dir() + "/screenshots") + " 2>/dev/null | wc -l").out, "0\n");
  (void)base::RemoveAll(dir);
}

// An API-key account whose App Store Connect is the fake: app 100 with
// version 1.2 both here and there, the local version with one English
// localization.
struct LiveFixture {
  // The order of the members matters. They are built from top to bottom, and the harness is given
  // the store; on the way out the harness goes first, while the store and the fake are still
  // there.
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
  explicit LiveFixture(const std::function<void(store::State&)>& more = nullptr)
      : ts(initial(more)), h({.store = ts.get(), .demo = false}) {
    // Runs after all three members exist. The fake receives the same app() the store was filled
    // from, with asv1 as the version's id there; tests that add records to the fake refer to that
    // id.
    testing::connectLive(ts, h, asc);
    testing::putLiveApp(asc, app(), "asv1");
  }
  // One description serves both sides, so the local app and the one on the fake cannot drift
  // apart. It is static because the store's initial state is built from it while the fixture is
  // still under construction.
  static testing::liveAppSpec app() {
    model::Localization en;
    en.ID = "loc_en";
    en.Locale = "en-US";
    en.Name = "Old";
    return {.name = "Batch", .bundleID = "com.example.batch", .primaryLocale = "en-US",
            .versions = {testing::liveAppVersion("ver_12ab34cd", "1.2", {en})}};
  }
  static store::State initial(const std::function<void(store::State&)>& more) {
    store::State st = testing::liveAppState(app());
    // Changes made here reach the local store alone. What a test adds this way is unknown to the
    // fake until the test puts it there too.
    if (more) more(st);
    return st;
  }
};

// Live export: the in-app purchase texts are read again from App Store
// Connect (not for a purchase known only here, and a failed read keeps the
// stored texts); screenshots come from the data folder or their address, and
// one that cannot be fetched is left out. Nothing is stored.
TEST(MetadataExportLive, RefreshesPurchaseTextsAndFetchesScreenshots) {
  SKIP_WITHOUT_POSIX_SHELL();
  LiveFixture f([](store::State& st) {
    // Three screenshots for three sources: shot_here from the data folder, shot_web from an
    // address that answers, and shot_gone from one that does not. The last two get their addresses
    // later, because the fake's port is known only once the fixture exists.
    auto& set = st.Apps[0].Versions[0].Localizations[0].ScreenshotSets.emplace_back();
    set.ID = "set_1";
    set.DisplayType = "IPHONE_6_7";
    set.Screenshots = {
        model::Screenshot{"shot_here", "here.png", 4, "COMPLETE", "/api/account/screenshots/shot_here/file", 0, 0, {}},
        model::Screenshot{"shot_web", "", 3, "COMPLETE", "", 0, 0, {}},
        model::Screenshot{"shot_gone", "gone.png", 3, "COMPLETE", "", 0, 0, {}},
    };
    // The four purchases take the four ways a text can come about: from DisplayName for one known
    // only here, from a fresh read, from the store after a failed read, and from a subscription's
    // own localizations.
    auto iap = [&](std::string id, std::string product, std::string name,
                   std::vector<model::IAPLocalization> locs) {
      model::IAP p;
      p.ID = std::move(id);
      p.AppID = "100";
      p.ProductID = std::move(product);
      p.DisplayName = std::move(name);
      p.Localizations = std::move(locs);
      st.IAPs.push_back(std::move(p));
    };
    iap("iap_local1", "com.example.batch.coins", "Local Coins", {});
    iap("6400001", "com.example.batch.gems", "Gems", {{"iaploc_old", "en-US", "Old gems", "Old"}});
    iap("6400002", "com.example.batch.pass", "Pass", {{"iaploc_pass", "en-US", "Stored pass", ""}});
    iap("6400003", "com.example.batch.pro", "Pro", {{"iaploc_pro", "en-US", "Stored pro", ""}});
    // back() is the purchase pushed on the line before, so the type has to be set right after that
    // call.
    st.IAPs.back().Type = std::string(model::kIAPTypeAutoRenewableSubscription);
  });
  // The two web addresses live on the fake's own port.
  ASSERT_FALSE(f.ts->Mutate([&](store::State& st) {
    auto& shots = st.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots;
    shots[1].URL = f.asc.BaseURL() + "/shots/web";
    shots[2].URL = f.asc.BaseURL() + "/shots/gone";
    return base::Error();
  }));
  ASSERT_FALSE(base::MkdirAll(f.ts.dir() + "/screenshots", 0700));
  ASSERT_FALSE(base::WriteFile(f.ts.dir() + "/screenshots/shot_here.png", "HERE", 0600));
  // Neither the record nor the address has a file extension, yet the member is expected as
  // shot_web.jpg. Its name is the screenshot's id.
  f.asc.On("GET", "/shots/web", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply{200, "JPG", "image/jpeg", {}};
  });
  f.asc.On("GET", "/shots/gone", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(404, "{}"); });
  // The German description is the number 7 and not a text. It is skipped while the name beside it
  // is still used, so the list below has name.txt for de-DE but no description.txt.
  f.asc.On("GET", "/v2/inAppPurchases/6400001/inAppPurchaseLocalizations", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("inAppPurchaseLocalizations", "l-en",
                                                   R"({"locale":"en-US","name":"Gems","description":"Shiny"})"),
                               fakes::ResourceJSON("inAppPurchaseLocalizations", "l-de",
                                                   R"({"locale":"de-DE","name":"Edelsteine","description":7})")}));
  });
  // With this read refused, the export has to fall back to the stored "Stored pass" and still
  // answer 200.
  f.asc.Fail("GET", "/v2/inAppPurchases/6400002/inAppPurchaseLocalizations", 500, "", -1);
  // A subscription's texts come from its own localizations.
  f.asc.On("GET", "/v1/subscriptions/6400003/subscriptionLocalizations", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("subscriptionLocalizations", "s-en",
                                                   R"({"locale":"en-US","name":"Pro Monthly","description":"All features"})")}));
  });
  const store::State before = f.ts.snapshot();

  auto rep = f.h.get("/api/account/versions/ver_12ab34cd/metadata/export");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("Content-Disposition"), "attachment; filename=\"Batch_1.2_metadata.zip\"");
  std::string path = saveTo(f.ts.dir(), "live.zip", rep.body);
  auto py = RunShell("python3 -c " + ShellQuote(
                         "import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "for i in z.infolist(): print(i.filename, z.read(i).decode().replace('\\n',' ')[:40])\n") +
                     " " + ShellQuote(path));
  ASSERT_EQ(py.code, 0) << py.out;
  std::string members = py.out.substr(py.out.find('\n') + 1);  // after version.json
  // "Old gems" must not appear, since the fresh texts replace the stored ones entirely. Empty
  // texts get no member: the pass has an empty description and the en-US localization holds
  // nothing but a name.
  EXPECT_EQ(members,
            "metadata/en-US/name.txt Old\n"
            "screenshots/en-US/IPHONE_6_7/here.png HERE\n"
            "screenshots/en-US/IPHONE_6_7/shot_web.jpg JPG\n"
            "iaps/com.example.batch.coins/en-US/name.txt Local Coins\n"
            "iaps/com.example.batch.gems/en-US/name.txt Gems\n"
            "iaps/com.example.batch.gems/en-US/description.txt Shiny\n"
            "iaps/com.example.batch.gems/de-DE/name.txt Edelsteine\n"
            "iaps/com.example.batch.pass/en-US/name.txt Stored pass\n"
            "iaps/com.example.batch.pro/en-US/name.txt Pro Monthly\n"
            "iaps/com.example.batch.pro/en-US/description.txt All features\n");
  // The counts show where the texts were asked for. A subscription is not looked up as an ordinary
  // purchase, and a local id is not sent to App Store Connect, which could not know it.
  EXPECT_EQ(f.asc.Count("GET", "/v2/inAppPurchases/6400003/inAppPurchaseLocalizations"), 0u);
  EXPECT_EQ(f.asc.Count("GET", "/v2/inAppPurchases/iap_local1/inAppPurchaseLocalizations"), 0u);
  EXPECT_EQ(f.asc.Count("GET", "/v1/inAppPurchaseLocalizations"), 0u);
  EXPECT_EQ(f.asc.Count("GET", "/v2/inAppPurchases/6400001/inAppPurchaseLocalizations"), 1u);
  // One request: an image that cannot be fetched is not tried again within the export.
  EXPECT_EQ(f.asc.Count("GET", "/shots/gone"), 1u);
  // The texts read afresh went into the archive only, so the stored purchases still have their old
  // ones.
  EXPECT_EQ(f.ts.snapshot(), before);
}

// Live mode against the App Store Connect fake: ten screenshots, the third
// upload failing. Four uploads are in flight at once and no more, those not
// started never reach App Store Connect, the reply carries the screenshot
// phase's prefix, and nothing changes locally.
// A failed upload in the screenshots phase: the texts App Store Connect
// took and the screenshots that completed there are stored, nothing else,
// and it keeps no reservation of those that did not.
TEST(MetadataImportLive, FailedUploadStoresWhatReachedAppStoreConnect) {
  SKIP_WITHOUT_POSIX_SHELL();
  LiveFixture f;
  auto& asc = f.asc;
  auto& ts = f.ts;
  auto& h = f.h;
  asc.EnableAssetUploads("appScreenshots", 1 << 20);
  // The first four reservations are held until all four are in flight.
  asc.GateAPI("POST", "/v1/appScreenshots", 4, std::chrono::seconds(10));
  // Lets two reservations through and refuses the next. The text of the refusal is looked for in
  // the reply, which shows that App Store Connect's own reason reaches the user.
  asc.FailAfter("POST", "/v1/appScreenshots", 2, 500,
                fakes::FakeASC::ErrorBody(500, "UNEXPECTED_ERROR", "upload refused"), 1);

  std::string dir = testutil::NewTestDir("metalive");
  auto made = RunShell("cd " + ShellQuote(dir) + " && python3 -c " +
                       ShellQuote("import zipfile\n"
                                  "with zipfile.ZipFile('x.zip','w') as z:\n"
                                  "  z.writestr('metadata/en-US/name.txt','New name')\n"
                                  "  for i in range(10): z.writestr('screenshots/en-US/APP_IPHONE_67/%02d.png' % i, b'img%d' % i)\n"));
  ASSERT_EQ(made.code, 0) << made.out;
  auto bytes = base::ReadFile(dir + "/x.zip");
  ASSERT_TRUE(bytes.ok());
  const store::State before = ts.snapshot();
  auto rep = h.call("POST", "/api/account/versions/ver_12ab34cd/metadata/import", {{"Content-Type", "application/zip"}},
                    *bytes);
  // 502 and not 500: the failure lies with App Store Connect and not with the engine's own store.
  EXPECT_EQ(rep.status, 502) << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 导入截图失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.message(), "upload refused")) << rep.message();
  EXPECT_EQ(asc.MaxInFlight("POST", "/v1/appScreenshots"), 4);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 4u) << "uploads not yet started were dropped";
  // The texts went out first (phase 4 ends before any upload starts).
  EXPECT_GE(asc.Count("POST", "/v1/appStoreVersionLocalizations") + asc.Count("PATCH", "/v1/appStoreVersionLocalizations/*"), 1u);
  const store::State after = ts.snapshot();
  EXPECT_EQ(after.Apps[0].Versions[0].Localizations[0].Name, "New name");
  // Compares the two sides by id, which works because a screenshot stored in live mode carries App
  // Store Connect's id. Equality covers both directions: nothing stored here that is missing
  // there, and nothing left there that the store does not know.
  std::set<std::string> stored, remote;
  for (const auto& set : after.Apps[0].Versions[0].Localizations[0].ScreenshotSets)
    for (const auto& shot : set.Screenshots) stored.insert(shot.ID);
  for (auto r : asc.All("appScreenshots")) {
    EXPECT_EQ(r.attributes["assetDeliveryState"]["state"].stringOr(""), "COMPLETE") << r.id;
    remote.insert(r.id);
  }
  EXPECT_EQ(stored, remote);
  // Four reservations were made and one was refused, so at most three can have completed. How many
  // did depends on timing, hence a bound instead of a number.
  EXPECT_LT(stored.size(), 4u);
  // Each stored screenshot has its file and no spool file of the others is left, so the folder's
  // count equals the number of records.
  auto left = RunShell("ls " + ShellQuote(ts.dir() + "/screenshots") + " | wc -l");
  EXPECT_EQ(base::TrimSpace(left.out), std::to_string(stored.size()));
  (void)before;
  (void)base::RemoveAll(dir);
}

// Live, against the stateful fake: an export read back and a copy made
// twice change no set, here or on App Store Connect, and reach it only for
// what is new. After every reply the fake's screenshots are the stored ones.
TEST(MetadataImportLive, RoundTripAndRepeatedCopyAddNothing) {
  LiveFixture f([](store::State& st) {
    model::Localization de;
    de.ID = "loc_de";
    de.Locale = "de-DE";
    st.Apps[0].Versions[0].Localizations.push_back(de);
  });
  f.asc.EnableAssetUploads("appScreenshots", 1 << 20);
  // Two pixel sizes give two different images. Both end up in the same set, as the check of the
  // copied set at the end shows.
  for (auto [w, h] : {std::pair{1290, 2796}, {1320, 2868}}) {
    auto rep = f.h.call("POST", "/api/account/version-localizations/loc_en/screenshots", testing::formHeaders(),
                        testing::multipartForm({{"file", std::to_string(w) + ".png", testutil::PythonPNG(w, h)}}));
    ASSERT_EQ(rep.status, 200) << rep.body;
  }
  // Returns the number of stored screenshots, so one ASSERT_EQ(agree(), n) checks both that the
  // two sides match and how many there are.
  auto agree = [&] {
    std::set<std::string> stored, remote;
    const store::State st = f.ts.snapshot();
    for (const auto& l : st.Apps[0].Versions[0].Localizations)
      for (const auto& set : l.ScreenshotSets)
        for (const auto& s : set.Screenshots) stored.insert(s.ID);
    for (const auto& r : f.asc.All("appScreenshots")) remote.insert(r.id);
    EXPECT_EQ(stored, remote);
    return stored.size();
  };
  ASSERT_EQ(agree(), 2u);

  auto exported = f.h.get("/api/account/versions/ver_12ab34cd/metadata/export");
  ASSERT_EQ(exported.status, 200);
  auto data = importZip(f.h, "ver_12ab34cd", exported.body);
  EXPECT_EQ(data["imported_screenshots"].asInt64(), 0);
  EXPECT_EQ(data["left_out"].asArray()->size(), 2u);
  EXPECT_EQ(data["mode"].stringOr(""), "live");
  EXPECT_EQ(f.asc.Count("POST", "/v1/appScreenshots"), 2u) << "the two uploads before, none from the import";
  EXPECT_EQ(agree(), 2u);

  const std::string copy = "/api/account/version-localizations/loc_en/screenshots/copy";
  auto first = f.h.send("POST", copy, R"({"target_locale_ids":["loc_de"]})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.data()["copied"].asInt64(), 2);
  // The two uploads at the start and the two copies: a copy in live mode has to send each image to
  // the target's set as an upload of its own.
  EXPECT_EQ(f.asc.Count("POST", "/v1/appScreenshots"), 4u);
  EXPECT_EQ(agree(), 4u);
  auto second = f.h.send("POST", copy, R"({"target_locale_ids":["loc_de"]})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.data()["copied"].asInt64(), 0);
  EXPECT_EQ(second.data()["left_out"].asArray()->size(), 2u);
  EXPECT_EQ(f.asc.Count("POST", "/v1/appScreenshots"), 4u) << "nothing uploaded twice";
  EXPECT_EQ(agree(), 4u);
  auto st = f.ts.snapshot();
  const auto& de = st.Apps[0].Versions[0].Localizations[1];
  ASSERT_EQ(de.ScreenshotSets.size(), 1u);
  EXPECT_EQ(de.ScreenshotSets[0].Screenshots.size(), 2u);
}

// Live, the second of three uploads fails: App Store Connect keeps no
// reservation of it, the engine stores the texts and exactly the
// screenshots that went up (with App Store Connect's checksum), and the
// same archive sent again uploads only what is missing.
TEST(MetadataImportLive, AFailedUploadLeavesTheStoreAsAppStoreConnect) {
  SKIP_WITHOUT_POSIX_SHELL();
  LiveFixture f;
  // Gives the fake an en-US localization for the version, so the text push meets one that already
  // exists there.
  f.asc.Put("appStoreVersionLocalizations", "asvl1", {{"locale", "en-US"}},
            {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  f.asc.EnableAssetUploads("appScreenshots", 1 << 20);
  // Answers attempt 1 with 500 and does not interfere with the others, so the import sent a second
  // time below is expected to go through.
  f.asc.ChunkStatus = [](int, int attempt) { return attempt == 1 ? 500 : 0; };
  std::string dir = testutil::NewTestDir("metahalf");
  std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                       "z.writestr('metadata/en-US/description.txt','Half way')\n";
  for (int i = 0; i < 3; ++i) {
    std::string png = dir + "/" + std::to_string(i) + ".png";
    ASSERT_FALSE(base::WriteFile(png, testutil::PythonPNG(1290 + i, 2796), 0600));
    script += "z.write('" + png + "', 'screenshots/en-US/IPHONE_6_7/" + std::to_string(i) + ".png')\n";
  }
  ASSERT_EQ(RunShell("python3 -c " + ShellQuote(script + "z.close()\n") + " " + ShellQuote(dir + "/x.zip")).code, 0);
  const std::string archive = base::ReadFile(dir + "/x.zip").value_or("");
  // Compares id and checksum together, so a stored screenshot with a wrong or missing checksum
  // fails even when the ids match. The 32 characters are the length of an MD5 in hex. It also
  // checks that the image file of each stored screenshot is on disk.
  auto agree = [&] {
    std::map<std::string, std::string> stored, remote;
    const store::State st = f.ts.snapshot();
    for (const auto& l : st.Apps[0].Versions[0].Localizations)
      for (const auto& set : l.ScreenshotSets)
        for (const auto& s : set.Screenshots) stored[s.ID] = s.SourceFileChecksum;
    for (const auto& r : f.asc.All("appScreenshots")) {
      // A missing checksum counts as an empty one. If both sides lacked it the maps would still be
      // equal, and the length check below would catch it.
      auto sum = r.attributes.find("sourceFileChecksum");
      remote[r.id] = sum == r.attributes.end() ? "" : sum->second.stringOr("");
    }
    EXPECT_EQ(stored, remote);
    for (const auto& [id, sum] : stored) {
      EXPECT_EQ(sum.size(), 32u) << id;
      EXPECT_TRUE(base::FileExists(f.ts.dir() + "/screenshots/" + id + ".png")) << id;
    }
    return stored.size();
  };

  auto failed = importZip(f.h, "ver_12ab34cd", archive, 502);
  EXPECT_TRUE(base::Contains(failed["message"].stringOr(""), "App Store Connect 导入截图失败")) << failed["message"].stringOr("");
  // How many uploads finish beside the failing one depends on timing. The test therefore reads the
  // number once and derives the later expectations from it.
  const size_t landed = agree();
  EXPECT_LT(landed, 3u);
  // Each reservation ended in one of two ways: it completed, or it was deleted again. With three
  // reservations and two completed, exactly one delete has to be seen.
  EXPECT_EQ(f.asc.Count("DELETE", "/v1/appScreenshots/*") + landed, f.asc.Count("POST", "/v1/appScreenshots"));
  EXPECT_EQ(f.ts.snapshot().Apps[0].Versions[0].Localizations[0].Description, "Half way")
      << "the texts App Store Connect took are stored";

  // Taken between the two imports, so that the difference counts the uploads of the second one
  // alone.
  const size_t posts = f.asc.Count("POST", "/v1/appScreenshots");
  auto again = importZip(f.h, "ver_12ab34cd", archive);
  // The second import skips what is already in the set. If two images landed the first time, it
  // imports 3 - 2 = 1 and makes one reservation for it.
  EXPECT_EQ(again["imported_screenshots"].asInt64(), static_cast<int64_t>(3 - landed));
  EXPECT_EQ(f.asc.Count("POST", "/v1/appScreenshots") - posts, 3 - landed);
  EXPECT_EQ(agree(), 3u);
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vellumar::engine
