/*
 * Checks the name helpers on plain strings and the reader on real ZIP files. PyZip runs a short
 * Python script to build an archive, and its bytes go through readMetadataArchive with a spool
 * folder beside it. Caps are tested at the exact limit and just beyond it, and refusals by their
 * message text. Spool files live as long as the import set that owns them, so what the folder
 * holds at a given point shows whether cleanup worked. Tests that need a shell skip themselves
 * where there is none.
 */
#include "engine/media/metadata_archive.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "base/file.h"
#include "base/strings.h"
#include "testutil/images.h"
#include "testutil/shell.h"
#include "testutil/temp_dir.h"

namespace vellumar::engine {
namespace {

using testutil::RunShell;
using testutil::ShellQuote;

// Gives an empty list for a folder that does not exist as well, so an empty result does not show
// that the folder was made. The order is whatever readdir yields.
std::vector<std::string> filesInDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(MetadataArchive, SafePathPart) {
  // The case with a NUL passes its length explicitly; built from the bare literal, the string
  // would end at the NUL and hold just "a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  en/US\\x:y  ", "en_US_x_y"},
      {"   ", ""},
      {"", ""},
      {std::string("a\0b", 3), "ab"},
      {"Größe 1.2", "Größe 1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(safePathPart(c.in), c.want) << c.in;
}

TEST(MetadataArchive, CleanMemberName) {
  // Leading ".." components are expected to survive, since the reader recognises names that climb
  // out by them. Under a leading "/" they vanish instead, and a backslash separates nothing.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"metadata//en-US/./name.txt", "metadata/en-US/name.txt"},
      {"metadata/x/../en-US/name.txt", "metadata/en-US/name.txt"},
      {"../../etc/passwd", "../../etc/passwd"},
      {"metadata/../../x", "../x"},
      {"screenshots/en-US/", "screenshots/en-US"},
      {"/metadata/a", "/metadata/a"},
      {"/../a", "/a"},
      {"a\\..\\b", "a\\..\\b"},
      {"", "."},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanMemberName(c.in), c.want) << c.in;
}

// Builds an archive with Python's zipfile: each member (name, size in
// bytes of 'a', or literal content) deflated unless it is an image.
class PyZip {
 public:
  PyZip() : dir_(testutil::NewTestDir("metaarch")) {}
  // Takes the spool folder along. An import set declared after the PyZip is destroyed before it,
  // so its files are removed first.
  ~PyZip() { (void)base::RemoveAll(dir_); }
  // script: Python lines using `z` (an open ZipFile) and `zipfile`.
  std::string build(const std::string& script) {
    // Numbered, so that several archives built by one test do not overwrite each other.
    std::string path = dir_ + "/a" + std::to_string(n_++) + ".zip";
    // The script lands between opening and closing the archive; close is what writes the ZIP's
    // central directory, without which the file could not be read.
    std::string py = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n" + script +
                     "\nz.close()\n";
    auto r = RunShell("python3 -c " + ShellQuote(py) + " " + ShellQuote(path));
    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.code, 0) << r.out;
    auto data = base::ReadFile(path);
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : std::string();
  }
  const std::string& dir() const { return dir_; }
  // Where the reader inflates screenshots.
  std::string spool() const { return dir_ + "/spool"; }

 private:
  std::string dir_;
  int n_ = 0;
};

TEST(MetadataArchive, NamesAndLimits) {
  SKIP_WITHOUT_POSIX_SHELL();
  PyZip py;
  struct Case {
    std::string what, script;
    std::string wantErr;  // empty: success
    std::function<void(const metadataImportSet&)> check;
  };
  // The size cases come in pairs around a cap: 2097152 bytes pass and 2097153 fail, 16777216 pass
  // and 16777217 fail. An unknown file under metadata/ is still read and so can fail, whereas a
  // .gif is skipped by its extension before it is opened, which is why 20000000 bytes do no harm.
  const std::vector<Case> cases = {
      {"text of exactly 2 MiB", "z.writestr('metadata/en-US/description.txt', 'a'*2097152)", "",
       [](const metadataImportSet& s) { EXPECT_EQ(s.patches.at("en-US").fields.at("description").size(), 2097152u); }},
      {"text one byte over", "z.writestr('metadata/en-US/description.txt', 'a'*2097153)",
       "ZIP 条目 metadata/en-US/description.txt 超过单文件大小上限 (2MB)", nullptr},
      {"ignored 3 MiB metadata file", "z.writestr('metadata/en-US/notes.md', 'a'*3145728)",
       "ZIP 条目 metadata/en-US/notes.md 超过单文件大小上限 (2MB)", nullptr},
      {"image of exactly 16 MiB", "z.writestr('screenshots/en-US/APP_IPHONE_67/a.PNG', b'\\0'*16777216)", "",
       [](const metadataImportSet& s) {
         // Fatal, because the next lines index the first screenshot.
         ASSERT_EQ(s.patches.at("en-US").shots.size(), 1u);
         EXPECT_EQ(s.patches.at("en-US").shots[0].fileName, "a.PNG");
         EXPECT_EQ(s.patches.at("en-US").shots[0].size, 16777216);
         // Read while the set is alive; its file is gone once the set is destroyed.
         EXPECT_EQ(base::ReadFile(s.patches.at("en-US").shots[0].path).value_or("").size(), 16777216u);
       }},
      {"image one byte over (a zip bomb's ratio)", "z.writestr('screenshots/en-US/APP_IPHONE_67/a.png', b'\\0'*16777217)",
       "截图 screenshots/en-US/APP_IPHONE_67/a.png 超过单文件大小上限 (16MB)", nullptr},
      {"gif of any size is ignored", "z.writestr('screenshots/en-US/APP_IPHONE_67/big.gif', b'\\0'*20000000)", "",
       [](const metadataImportSet& s) { EXPECT_TRUE(s.nothingToImport()); }},
      {"names by case and shape",
       "z.writestr('metadata/en-US/Name.TXT','N\\r\\n')\n"
       "z.writestr('Metadata/en-US/subtitle.txt','x')\n"
       "z.writestr('metadata/en-US/extra/keywords.txt','x')\n"
       "z.writestr('screenshots/en-US/a.png','x')\n"
       "z.writestr('iaps/ pro.one /de-DE/NAME.txt','Name\\n\\n')\n"
       "z.writestr('iaps/pro.one/de-DE/other.txt','x')\n",
       "",
       [](const metadataImportSet& s) {
         // One patch, from Name.TXT. File names match in any case but the top folder does not, so
         // "Metadata/" is ignored; "extra/keywords.txt" is one level too deep and "en-US/a.png"
         // lacks the display type folder.
         ASSERT_EQ(s.patches.size(), 1u);
         // The line end is still there: listing texts are trimmed when they are applied, not when
         // they are read.
         EXPECT_EQ(s.patches.at("en-US").fields, (std::map<std::string, std::string>{{"name", "N\r\n"}}));
         EXPECT_TRUE(s.patches.at("en-US").shots.empty());
         // The product folder " pro.one " was trimmed to its key, and both trailing line feeds of
         // the text were cut on reading.
         EXPECT_EQ(s.iaps.at("pro.one").at("de-DE").name, "Name");
       }},
      {"a later member wins; whats_new and release_notes are one field",
       "z.writestr('metadata/en-US/release_notes.txt','first')\n"
       "z.writestr('metadata/en-US/whats_new.txt','second')\n"
       "z.writestr('metadata/en-US/name.txt','one')\n"
       "z.writestr('metadata/en-US/name.txt','two')\n"
       "z.writestr('screenshots/en-US/D/a.png','1')\n"
       "z.writestr('screenshots/en-US/D/a.png','2')\n",
       "",
       [](const metadataImportSet& s) {
         const auto& p = s.patches.at("en-US");
         EXPECT_EQ(p.fields.at("whats_new"), "second");
         EXPECT_EQ(p.fields.at("name"), "two");
         // Screenshots do not replace each other as texts do: two members of the same name give
         // two files, in archive order.
         ASSERT_EQ(p.shots.size(), 2u);
         EXPECT_EQ(base::ReadFile(p.shots[1].path).value_or(""), "2");
       }},
      {"traversal, deep and absolute names are skipped",
       "z.writestr('../../metadata/en-US/name.txt','x')\n"
       "z.writestr('/metadata/en-US/name.txt','x')\n"
       "z.writestr('screenshots/../../../tmp/a.png','x')\n"
       "z.writestr('metadata/' + 'd/'*3000 + 'name.txt','x')\n"
       "z.writestr('metadata/x/../fr-FR/name.txt','Nom')\n",
       "",
       [](const metadataImportSet& s) {
         // "metadata/x/../fr-FR/name.txt" cleans to a valid name and is the one that counts. The
         // others still start with ".." or "/" after cleaning, or split into 3001 parts where two
         // are wanted.
         ASSERT_EQ(s.patches.size(), 1u);
         EXPECT_EQ(s.patches.at("fr-FR").fields.at("name"), "Nom");
       }},
      {"symbolic links are skipped",
       "i=zipfile.ZipInfo('screenshots/en-US/D/link.png')\n"
       "i.create_system=3\n"
       "i.external_attr=(0o120777<<16)\n"
       "z.writestr(i,'/etc/passwd')\n"
       "z.writestr('metadata/en-US/name.txt','n')\n",
       "",
       [](const metadataImportSet& s) { EXPECT_TRUE(s.patches.at("en-US").shots.empty()); }},
      {"version.json: a non-object contributes nothing", "z.writestr('metadata/version.json','[1,2]')", "",
       [](const metadataImportSet& s) { EXPECT_TRUE(s.nothingToImport()); }},
      {"version.json: an empty object is nothing to import", "z.writestr('metadata/version.json','{}')", "",
       [](const metadataImportSet& s) {
         // The object was read, so the field is present; nothingToImport treats an empty one like
         // an absent one.
         EXPECT_TRUE(s.versionFields.has_value());
         EXPECT_TRUE(s.nothingToImport());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is local to the loop body, so its spool files go at the end of each round. The
    // check after the loop relies on that.
    auto got = readMetadataArchive(py.build(c.script), py.spool());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (c.check) c.check(*got);
  }
  EXPECT_TRUE(filesInDir(py.spool()).empty()) << "every inflated screenshot goes with its import set";
}

// The archive-wide caps, shown with small ones: the member count is
// refused before anything is read, the inflated total while inflating.
TEST(MetadataArchive, ArchiveWideCaps) {
  SKIP_WITHOUT_POSIX_SHELL();
  PyZip py;
  metadataArchiveLimits small;
  small.members = 50;
  // 3 << 20 is 3145728 bytes, exactly twice the 1572864 of the images used below.
  small.inflated = 3 << 20;
  // The 51 members are empty and in no known folder, yet they count, as the directory's length is
  // compared before any name is looked at.
  auto many = readMetadataArchive(py.build("for i in range(51): z.writestr('junk/%d' % i, '')"), py.spool(), small);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "ZIP 条目过多：51 个，上限 50 个");
  auto fifty = readMetadataArchive(py.build("for i in range(50): z.writestr('metadata/l%d/name.txt' % i, 'n')"), py.spool(),
                                   small);
  ASSERT_TRUE(fifty.ok());
  EXPECT_EQ(fifty->patches.size(), 50u);
  // Two images of 1.5 MiB fit exactly; a third byte beyond fails, and the
  // ignored members count nothing.
  auto exact = readMetadataArchive(
      py.build("z.writestr('readme.bin', b'\\0'*9000000)\n"
               "for i in range(2): z.writestr('screenshots/en-US/D/%d.png' % i, b'\\0'*1572864)"),
      py.spool(), small);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  // The two images use up the whole total, so a single byte of text is refused, with the archive's
  // message because the budget left is below the text's own cap.
  auto over = readMetadataArchive(
      py.build("for i in range(2): z.writestr('screenshots/en-US/D/%d.png' % i, b'\\0'*1572864)\n"
               "z.writestr('metadata/en-US/name.txt', 'x')"),
      py.spool(), small);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "ZIP 解压后总大小超过上限 (3MB)");
  // Here exact is still in scope and keeps its two files. The failed read had inflated two as
  // well, and they went with its set when the function returned.
  EXPECT_EQ(filesInDir(py.spool()).size(), 2u) << "the earlier read's two; the failed read left none";
  // The texts kept in memory, all together: a later text of the same field
  // gives its bytes back, one more field past the total fails.
  metadataArchiveLimits texts;
  // Three descriptions of 2 MiB pass under 3 MiB because each replaces the one before: the first
  // leaves 1 MiB, the next two change nothing. In the second archive the texts belong to different
  // fields, so another 2 MiB meets 1 MiB left and fails. Each text is exactly at its own cap,
  // which therefore stays out of play.
  texts.texts = 3 << 20;
  auto replaced = readMetadataArchive(
      py.build("for i in range(3): z.writestr('metadata/en-US/description.txt', 'a'*2097152)"), py.spool(), texts);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  auto tooMany = readMetadataArchive(
      py.build("z.writestr('metadata/en-US/description.txt', 'a'*2097152)\n"
               "z.writestr('iaps/p/en-US/description.txt', 'a'*2097152)"),
      py.spool(), texts);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message(), "ZIP 文本条目合计超过上限 (3MB)");
  // The shipped caps.
  EXPECT_EQ(metadataArchiveLimits{}.members, 10000u);
  EXPECT_EQ(metadataArchiveLimits{}.inflated, 268435456);
  EXPECT_EQ(metadataArchiveLimits{}.texts, 16777216);
}

TEST(MetadataArchive, NonUTF8NamesAreSkipped) {
  SKIP_WITHOUT_POSIX_SHELL();
  // The zip tool stores the shell's bytes as they are (no UTF-8 flag).
  PyZip py;
  // The byte 0xff occurs nowhere in valid UTF-8, so the first folder's name cannot pass the check,
  // while its neighbour shows that the rest of the archive is still read.
  std::string dir = py.dir() + "/tree";
  ASSERT_FALSE(base::MkdirAll(dir + "/metadata/en-\xff", 0700));
  ASSERT_FALSE(base::MkdirAll(dir + "/metadata/de-DE", 0700));
  ASSERT_FALSE(base::WriteFile(dir + "/metadata/en-\xff/name.txt", "bad", 0600));
  ASSERT_FALSE(base::WriteFile(dir + "/metadata/de-DE/name.txt", "gut", 0600));
  // Run from inside the tree so that member names begin with "metadata/". The folders zip adds as
  // members of their own are skipped by the reader.
  auto r = RunShell("cd " + ShellQuote(dir) + " && zip -qr ../t.zip metadata");
  ASSERT_EQ(r.code, 0) << r.out;
  auto bytes = base::ReadFile(py.dir() + "/t.zip");
  ASSERT_TRUE(bytes.ok());
  auto got = readMetadataArchive(*bytes, py.spool());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->patches.size(), 1u);
  EXPECT_EQ(got->patches.at("de-DE").fields.at("name"), "gut");
}

// A text member that is not UTF-8 fails the archive, naming the member:
// none of its texts is stored with characters replaced.
TEST(MetadataArchive, TextThatIsNotUTF8IsRefused) {
  SKIP_WITHOUT_POSIX_SHELL();
  PyZip py;
  struct Case {
    std::string script;
    std::string member;  // named by the refusal; empty when the archive reads
  };
  // E2 80 94 is a complete three-byte character and must come through unchanged. FF and FE can
  // begin no character, and a lone C3 lacks the byte that has to follow it. The second archive
  // also holds a valid text, which does not save it.
  const std::vector<Case> cases = {
      {"z.writestr('metadata/en-US/subtitle.txt',b'CI \\xe2\\x80\\x94 Shop')", ""},
      {"z.writestr('metadata/en-US/name.txt','ok')\nz.writestr('metadata/en-US/subtitle.txt',b'CI \\xff\\xfe Shop')",
       "metadata/en-US/subtitle.txt"},
      {"z.writestr('iaps/coins/en-US/name.txt',b'\\xc3')", "iaps/coins/en-US/name.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = readMetadataArchive(py.build(c.script), py.spool());
    if (c.member.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->patches.at("en-US").fields.at("subtitle"), "CI \xe2\x80\x94 Shop");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Compares the beginning only, so the test does not depend on what the message says after it.
    EXPECT_TRUE(base::HasPrefix(got.error().message(), c.member + " 不是 UTF-8 文本")) << got.error().message();
  }
}

TEST(MetadataArchive, BrokenArchivesFail) {
  SKIP_WITHOUT_POSIX_SHELL();
  PyZip py;
  std::string good = py.build("z.writestr('metadata/en-US/name.txt','a'*1000)");
  // A ZIP's directory stands at its end, so the first half of the file has none.
  auto cut = readMetadataArchive(good.substr(0, good.size() / 2), py.spool());
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(base::HasPrefix(cut.error().message(), "ZIP 解析失败：")) << cut.error().message();
  auto notZip = readMetadataArchive("{\"not\": \"a zip\"}", py.spool());
  ASSERT_FALSE(notZip.ok());
  EXPECT_TRUE(base::HasPrefix(notZip.error().message(), "ZIP 解析失败："));

  // A member whose headers claim 10 bytes but which inflates to 3 MiB: the
  // cap is enforced on the inflated bytes, not on the claim.
  std::string bomb = py.build("z.writestr('metadata/en-US/description.txt', 'a'*3145728)");
  // Writes v as four bytes, lowest first, the byte order of ZIP headers. The offsets used below
  // are counted from the start of a header, and the first local header is at 0.
  auto patch32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bomb[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Both copies of the size are changed, so the two headers agree on the false claim and the
  // reader has nothing but the inflated bytes to go by.
  patch32(22, 10);  // local header: uncompressed size
  // The signature that opens a central directory entry; with one member there is one such entry to
  // patch.
  size_t cd = bomb.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  patch32(cd + 24, 10);  // central directory: uncompressed size
  auto lied = readMetadataArchive(bomb, py.spool());
  ASSERT_FALSE(lied.ok());
  EXPECT_EQ(lied.error().message(), "ZIP 条目 metadata/en-US/description.txt 超过单文件大小上限 (2MB)");
}


// An inflated screenshot carries what the import needs without reading it
// again: its size, its SHA-256 (as sha256sum prints it) and the pixel size
// its header states.
TEST(MetadataArchive, InflatedScreenshotsCarryChecksumAndSize) {
  SKIP_WITHOUT_POSIX_SHELL();
  PyZip py;
  std::string png = testutil::PythonPNG(1290, 2796);
  ASSERT_FALSE(png.empty());
  std::string pngPath = py.dir() + "/shot.png";
  ASSERT_FALSE(base::WriteFile(pngPath, png, 0600));
  // The second member has an image's name but not its content, to show that the extension decides
  // what is spooled and the header only supplies the pixel size.
  auto got = readMetadataArchive(py.build("z.write(" + ShellQuote(pngPath) + ", 'screenshots/en-US/IPHONE_6_7/a.png')\n"
                                          "z.writestr('screenshots/en-US/IPHONE_6_7/b.png', 'not an image')"),
                                 py.spool());
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& shots = got->patches.at("en-US").shots;
  ASSERT_EQ(shots.size(), 2u);
  auto sum = RunShell("sha256sum " + ShellQuote(pngPath));
  ASSERT_EQ(sum.code, 0) << sum.out;
  // sha256sum prints 64 hex digits followed by the file name, so the digits are cut off the front.
  EXPECT_EQ(shots[0].sha256, sum.out.substr(0, 64));
  EXPECT_EQ(shots[0].size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(shots[0].width, 1290);
  EXPECT_EQ(shots[0].height, 2796);
  EXPECT_EQ(base::ReadFile(shots[0].path).value_or(""), png);
  EXPECT_EQ(shots[1].width, 0) << "no header, no size";
  // The checksum is taken from the bytes as they are inflated, so it does not need a readable
  // image.
  EXPECT_EQ(shots[1].sha256.size(), 64u);
  // Spool files never look like a stored screenshot ("<id>.<ext>").
  for (const auto& name : filesInDir(py.spool())) EXPECT_EQ(name.find('.', 1), std::string::npos) << name;
}

}  // namespace
}  // namespace vellumar::engine
