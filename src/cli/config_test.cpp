/*
 * Exercises how project files are found, read and written, from the single-line YAML helpers up
 * through parseYAMLTree and LoadProject to SaveProject and back. Parser tests pass text straight
 * in, while project tests mostly write it below one shared temporary root and load it by path, so
 * they stay apart through their subfolder names. The tests that look for a file from the working
 * folder lean on process-wide state: they reset the global opts first and put the old working
 * folder back afterwards. Parse errors are compared as Chinese text with lines counted from 1, so
 * rewording one in the reader means changing it here too.
 */
#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/yaml.h"
#include "testutil/posix_only.h"
#include "testutil/temp_dir.h"

namespace vellumar::cli {
namespace {

// The function-local static gives every caller in this process the same root, so two tests that
// pick the same subfolder would see each other's files.
std::string tmpRoot() {
  // Fresh each run (see NewTestDir), made on first use.
  static const std::string root = testutil::NewTestDir("cli_config");
  return root;
}

// A failed ASSERT leaves only this helper, not the test that called it. Binary mode keeps line
// endings and odd bytes exactly as given on every platform.
void writeFile(const std::string& path, const std::string& text) {
  ASSERT_FALSE(ensureParent(path));
  std::ofstream(path, std::ios::binary) << text;
}

ProjectConfig load(const std::string& text) {
  // The counter gives each call its own folder, load1, load2 and so on, so no text overwrites an
  // earlier one.
  static int n = 0;
  std::string p = tmpRoot() + "/load" + std::to_string(++n) + "/vellumar.yaml";
  writeFile(p, text);
  auto [cfg, err] = LoadProject(p);
  // ASSERT macros need a void function, so a failed load is only recorded here and the config
  // still goes back to the caller.
  EXPECT_FALSE(err) << err.message();
  return cfg;
}

// --- reader ------------------------------------------------------------------

TEST(Yaml, LineFunctions) {
  // A hash opens a comment only after a space and outside quotes, which is why b#c in the next
  // check survives whole.
  EXPECT_EQ(stripInlineYAMLComment("a: b # c"), "a: b");
  EXPECT_EQ(stripInlineYAMLComment("a: b#c"), "a: b#c");
  EXPECT_EQ(stripInlineYAMLComment("a: \"b # c\""), "a: \"b # c\"");
  // A backslash escapes nothing inside single quotes, so the quote after it closes the string and
  // the hash that follows is a real comment.
  EXPECT_EQ(stripInlineYAMLComment("a: 'x \\' # c"), "a: 'x \\'");
  // Nothing stands before this hash, so the function leaves it; lines that are comments as a whole
  // are dropped by parseYAMLTree instead.
  EXPECT_EQ(stripInlineYAMLComment("#x"), "#x");

  // The separator is a colon followed by a space or the end of the line. The colons inside the
  // address therefore stay in the value, and key:value has no separator at all.
  auto kv = splitYAMLKeyValue("engine: http://127.0.0.1:8480");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.key, "engine");
  EXPECT_EQ(kv.value, "http://127.0.0.1:8480");
  EXPECT_FALSE(splitYAMLKeyValue("key:value").found);
  // A colon inside a quoted key does not split, and the quotes come off the key.
  kv = splitYAMLKeyValue("\"a: b\": c");
  EXPECT_EQ(kv.key, "a: b");
  EXPECT_EQ(kv.value, "c");
  kv = splitYAMLKeyValue("k:");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.value, "");

  EXPECT_EQ(unquoteYAMLScalar("\"a\\nb\\\"c\\x41\\101\\u00e9\""), "a\nb\"cAA\xc3\xa9");
  // One unknown escape does not fail the read: the outer quotes go and the backslash stays as
  // written.
  EXPECT_EQ(unquoteYAMLScalar("\"bad \\q escape\""), "bad \\q escape");
  // Single quotes lose only their outer pair. The doubled quotes inside remain here, whereas
  // splitList drops them (see ValueFunctions).
  EXPECT_EQ(unquoteYAMLScalar("'keep \\n and ''x'''"), "keep \\n and ''x''");
  // A lone quote has no partner to pair with, so it is plain text.
  EXPECT_EQ(unquoteYAMLScalar("\""), "\"");
  EXPECT_EQ(unquoteYAMLScalar(" plain "), "plain");
}

TEST(Yaml, TreeShapes) {
  // Every line ends in CRLF, so a carriage return left on a value would show up in the text
  // comparisons below.
  const char* text =
      "# comment\r\n"
      "---\r\n"
      "name: demo # trailing\r\n"
      "tags: [a, \"b, c\", , 'd']\r\n"
      "empty_list: []\r\n"
      "list_same_indent:\r\n"
      "- x\r\n"
      "- y\r\n"
      "nested:\r\n"
      "  deep:\r\n"
      "      - 1\r\n"
      "  block: |\r\n"
      "      line one\r\n"
      "        line two\r\n"
      "  folded: >\r\n"
      "    a\r\n"
      "    b\r\n"
      "  strip: |-\r\n"
      "items:\r\n"
      "  - name: first\r\n"
      "    ref: r1\r\n"
      "  - name: second\r\n"
      "      lost: yes\r\n"
      "  -\r\n"
      "    - inner\r\n"
      "  - [p, q]\r\n";
  auto tree = parseYAMLTree(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const YamlValue& t = *tree;
  EXPECT_EQ(t.get("name")->text, "demo");
  ASSERT_TRUE(t.get("tags")->isList());
  // Four slots are written but the blank one between commas is dropped, and the comma inside the
  // quotes does not split, leaving a, "b, c" and d.
  ASSERT_EQ(t.get("tags")->list.size(), 3u);
  EXPECT_EQ(t.get("tags")->list[1].text, "b, c");
  EXPECT_TRUE(t.get("empty_list")->isList());
  EXPECT_TRUE(t.get("empty_list")->list.empty());
  ASSERT_TRUE(t.get("list_same_indent")->isList());
  // A dash in the same column as its key still belongs to that key.
  EXPECT_EQ(t.get("list_same_indent")->list.size(), 2u);
  const YamlValue* nested = t.get("nested");
  ASSERT_TRUE(nested && nested->isMap());
  EXPECT_TRUE(nested->get("deep")->isList());
  // The second line is indented two columns further, yet those spaces are gone: each line loses
  // its whole indentation, not just the part the block shares. The final newline is dropped as
  // well.
  EXPECT_EQ(nested->get("block")->text, "line one\nline two");
  EXPECT_EQ(nested->get("folded")->text, "a b");
  // Only the bare | and > are seen opening a block here; |- is kept as ordinary text.
  EXPECT_EQ(nested->get("strip")->text, "|-");
  const YamlValue* items = t.get("items");
  ASSERT_TRUE(items && items->isList());
  ASSERT_EQ(items->list.size(), 4u);
  EXPECT_EQ(items->list[0].get("ref")->text, "r1");
  EXPECT_EQ(items->list[1].get("name")->text, "second");
  // This key sits deeper than name, which already has a value, so it has no parent to join. It is
  // skipped without an error.
  EXPECT_EQ(items->list[1].get("lost"), nullptr);
  ASSERT_TRUE(items->list[2].isList());
  EXPECT_EQ(items->list[2].list[0].text, "inner");
  EXPECT_TRUE(items->list[3].isList());

  auto flat = flattenYAMLTree(t);
  // Flattening does not put quotes back around "b, c", so the three items can no longer be told
  // from four.
  EXPECT_EQ(flat["tags"], "[a, b, c, d]");
  EXPECT_EQ(flat["nested.folded"], "a b");
  EXPECT_EQ(flat.count("items"), 1u);  // the text items of the list
  // An empty list leaves no flat key, so a reader of the flat map cannot tell it from a key that
  // was never written.
  EXPECT_EQ(flat.count("empty_list"), 0u);
}

TEST(Yaml, ErrorsAndEdges) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view carries its length, so the case with an embedded NUL reaches the parser whole;
    // a char pointer would end at that byte.
    std::string_view text;
    const char* err;
  };
  // Blank and comment lines count: the broken line in the second case is the fifth because a
  // comment, a blank, app and id come before it. The text quoted in the message has lost its
  // indentation and trailing comment. The encoding check covers comments too, as the last case
  // shows.
  std::vector<Case> cases = {
      {"a: 1\nbundle_id:com.x\n", "第 2 行无法解析: bundle_id:com.x"},
      {"# c\n\napp:\n  id: 1\n  broken line # note\n", "第 5 行无法解析: broken line # note"},
      {"items:\n  - a: 1\n    oops\n", "第 3 行无法解析: oops"},
      // What a reader would otherwise mangle in silence, refused where it stands.
      {"a: 1\na: 2\n", "第 2 行键 a 重复（同一层已有这个键）"},
      {"app:\n  id: 1\n  sku: s\n  id: 2\n", "第 4 行键 id 重复（同一层已有这个键）"},
      {"items:\n  - name: x\n    name: y\n", "第 3 行键 name 重复（同一层已有这个键）"},
      {"app:\n\tid: 1\n", "第 2 行用制表符缩进（只能用空格）: id: 1"},
      {"app:\n  \tid: 1\n", "第 2 行用制表符缩进（只能用空格）: id: 1"},
      {"a: 1\nb: x\0y\n"sv, "第 2 行含有 NUL 字节"},
      {"a: 1\n\nname: caf\xe9\n", "第 3 行不是 UTF-8 文本"},
      {"# \xff\xfe\na: 1\n", "第 1 行不是 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    auto r = parseYAMLTree(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto empty = parseYAMLTree("# only\n\n---\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->isMap() && empty->map.empty());
  // A document that opens with a list gives an empty mapping rather than an error, and the key
  // after the list is lost with it.
  auto listFirst = parseYAMLTree("- a\nb: c\n");
  ASSERT_TRUE(listFirst.ok());
  EXPECT_TRUE(listFirst->map.empty());
  // The first key sets the top level's column, here 2. The line at column 0 ends that block, so c
  // is left out and two keys remain.
  auto indented = parseYAMLTree("  a: 1\n  b: 2\nc: 3\n");
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(indented->map.size(), 2u);
  // A tab inside a value, a key repeated in another mapping and a leading
  // byte-order mark are all fine.
  auto fine = parseYAMLTree("\xEF\xBB\xBF" "a: x\ty\nb:\n  a: 1\nc:\n  a: 2\n");
  // The byte-order mark is its own literal because the a after it is a hex digit and would be
  // taken into the \xBF escape.
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(fine->get("a")->text, "x\ty");
  EXPECT_EQ(fine->get("c")->get("a")->text, "2");
}

// --- loading -------------------------------------------------------------------

TEST(Project, DefaultsWithoutFile) {
  // Values left in opts by an earlier test would override the folder search, as FindingTheFile
  // shows.
  opts = Options{};
  std::string dir = tmpRoot() + "/none/a/b";
  // ensureParent makes the folders above the last path element, so the dummy leaf x is what gets
  // dir itself created.
  ASSERT_FALSE(ensureParent(dir + "/x"));
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  std::string p = projectFile();
  // The working folder belongs to the whole process, so it is put back before any check on the
  // result can leave the test.
  ASSERT_EQ(::chdir(old), 0);
  // Nothing up to the root (unless the host has one; then it must end in a known name).
  if (p != "vellumar.yaml") GTEST_SKIP() << "a project file exists above the test folder: " << p;
  // A file that is not there yields the defaults and no error, unlike a path that exists but
  // cannot be read (see UnreadableFileKeepsDefaults).
  auto [cfg, err] = LoadProject(dir + "/vellumar.yaml");
  EXPECT_FALSE(err);
  EXPECT_EQ(cfg.SchemaVersion, 1);
  EXPECT_EQ(cfg.Platform, "IOS");
  EXPECT_EQ(cfg.MetadataDir, "metadata");
  EXPECT_EQ(cfg.OutputDir, ".vellumar");
  EXPECT_EQ(cfg.Release.Steps, defaultReleaseSteps());
}

TEST(Project, FindingTheFile) {
  opts = Options{};
  std::string root = tmpRoot() + "/find";
  // The file to be found lies two levels above the start, so the search has to climb from one/two
  // through one. There it meets a folder named vellumar.yaml and must pass over it.
  writeFile(root + "/brindlecart.yml", "project: old\n");
  writeFile(root + "/one/two/keep", "");
  ASSERT_FALSE(ensureParent(root + "/one/vellumar.yaml/x"));  // a folder with the file's name
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir((root + "/one/two").c_str()), 0);
  std::string found = projectFile();
  ASSERT_EQ(::chdir(old), 0);
#ifdef _WIN32  // the search starts from the working folder, which wine spells Z:\...
  // Compares which file the two paths lead to, not how they are spelled.
  EXPECT_TRUE(std::filesystem::equivalent(found, root + "/brindlecart.yml")) << found;
#else
  EXPECT_EQ(found, root + "/brindlecart.yml");
#endif

  writeFile(root + "/pref/brindlecart.yaml", "");
  writeFile(root + "/pref/vellumar.yml", "");
  // The vellumar name beats brindlecart even with the .yml ending. Once vellumar.yaml exists as
  // well, it beats vellumar.yml.
  EXPECT_EQ(findConfigInDir(root + "/pref"), root + "/pref/vellumar.yml");
  writeFile(root + "/pref/vellumar.yaml", "");
  EXPECT_EQ(findConfigInDir(root + "/pref"), root + "/pref/vellumar.yaml");

  // Neither of the next two paths exists, so the spelling decides: without a YAML ending the value
  // is taken as a folder and the file name is added, while .YML in any case marks a file and is
  // returned unchanged.
  opts.Project = root + "/missing-folder";
  EXPECT_EQ(projectFile(), root + "/missing-folder/vellumar.yaml");
  opts.Project = root + "/X.YML";
  EXPECT_EQ(projectFile(), root + "/X.YML");
  opts.Project = root + "/pref";
  EXPECT_EQ(projectFile(), root + "/pref/vellumar.yaml");
  // opts.Project is still set here, which shows that opts.Config wins over it and is returned as
  // given.
  opts.Config = "given.yaml";
  EXPECT_EQ(projectFile(), "given.yaml");
  // Cleared so that the forced path does not reach tests that run later in this process.
  opts = Options{};
}

TEST(Project, AliasKeys) {
  // Each value is written under an alternative section or key name and must arrive in the same
  // field as under the usual name.
  auto cfg = load(
      "name: Demo\n"
      "apple:\n  engine: http://127.0.0.1:9000\n  apple_id: me@example.com\n  fallback-account: fb\n  team_id: T1\n"
      "ios:\n  bundle_id: com.example.app\n  platform: ios\n"
      "app:\n  sku: SKU1\n  id: '123'\n  version_string: 2.0\n  build_number: \"42\"\n  locale: zh-Hans\n"
      "paths:\n  build: out/app.ipa\n  metadata: meta\n  screenshots: shots\n  output: build/out\n"
      "signing:\n  profile_type: ad-hoc\n  certificate: apple-dev\n"
      "compliance:\n  encryption: no\n  state: done\n");
  EXPECT_EQ(cfg.Project, "Demo");
  EXPECT_EQ(cfg.Engine, "http://127.0.0.1:9000");
  EXPECT_EQ(cfg.Account, "me@example.com");
  EXPECT_EQ(cfg.FallbackAccount, "fb");
  EXPECT_EQ(cfg.Team, "T1");
  EXPECT_EQ(cfg.BundleID, "com.example.app");
  EXPECT_EQ(cfg.Platform, "ios");  // kept as written
  EXPECT_EQ(cfg.SKU, "SKU1");
  EXPECT_EQ(cfg.AppID, "123");
  // Scalars stay text, so 2.0 is not turned into a number and shortened to 2.
  EXPECT_EQ(cfg.Version, "2.0");
  EXPECT_EQ(cfg.Build, "42");
  EXPECT_EQ(cfg.PrimaryLocale, "zh-Hans");
  EXPECT_EQ(cfg.IPA, "out/app.ipa");
  EXPECT_EQ(cfg.MetadataDir, "meta");
  EXPECT_EQ(cfg.ScreenshotsDir, "shots");
  EXPECT_EQ(cfg.OutputDir, "build/out");
  // The short name ad-hoc becomes a full type name, while apple-dev on the next line comes out
  // merely upper-cased with its dash made an underscore.
  EXPECT_EQ(cfg.ProfileType, "IOS_APP_ADHOC");
  EXPECT_EQ(cfg.CertType, "APPLE_DEV");
  // The optional separates an explicit no, which gives false, from a key that is absent, which
  // gives no value.
  EXPECT_EQ(cfg.Compliance.UsesNonExemptEncryption, std::optional<bool>(false));
  EXPECT_EQ(cfg.Compliance.State, "done");
  // A dotted top-level key is the same as the nested form.
  auto dotted = load("app.bundle_id: com.dotted\n");
  EXPECT_EQ(dotted.BundleID, "com.dotted");
}

TEST(Project, SchemaVersionAndVersion) {
  struct Case {
    const char* text;
    int64_t schema;
    const char* version;
  };
  // A top-level version has two meanings. A bare 1 is the file format and leaves the app version
  // empty, while 1.4.2 or 11 is the app's version. When app.version is present it wins over the
  // top-level one, so the fourth case gives 2.1 and not 1.0.
  std::vector<Case> cases = {
      {"version: 1\n", 1, ""},
      {"version: 1.4.2\n", 1, "1.4.2"},
      {"version: 11\n", 1, "11"},
      {"version: 1.0\napp:\n  version: 2.1\n", 1, "2.1"},
      {"schema_version: 1\nversion: 3.0\n", 1, "3.0"},
      {"schema_version: \"1\"\n", 1, ""},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.text);
    EXPECT_EQ(cfg.SchemaVersion, c.schema) << c.text;
    EXPECT_EQ(cfg.Version, c.version) << c.text;
  }
}

// A value the reader cannot take as written is refused with its line and
// key, and nothing of the file is used.
TEST(Project, RefusesWhatItCannotReadWithLineAndKey) {
  struct Case {
    const char* text;
    const char* err;
  };
  std::vector<Case> cases = {
      {"bundle_id: com.x\nuses_non_exempt_encryption: perhaps\n",
       "第 2 行 uses_non_exempt_encryption: 无法识别的是非值 \"perhaps\""},
      {"compliance:\n  uses_non_exempt_encryption: Perhaps\n",
       "第 2 行 compliance.uses_non_exempt_encryption: 无法识别的是非值 \"Perhaps\""},
      {"release:\n  build_wait: maybe\n", "第 2 行 release.build_wait: 无法识别的是非值 \"maybe\""},
      {"testflight:\n  enabled: sometimes\n", "第 2 行 testflight.enabled: 无法识别的是非值"},
      {"app:\n  bundle_id: com.x\n  version:\n    - 1.0\n    - 2.0\n", "第 3 行 app.version 应为单个值，不能是列表"},
      {"version: [1.0, 2.0]\n", "第 1 行 version 应为单个值，不能是列表"},
      {"a: 1\nbuild:\n  number: 5\n", "第 2 行 build 应为单个值，不能是映射"},
      {"app.bundle_id:\n  - com.x\n", "第 1 行 app.bundle_id 应为单个值，不能是列表"},
      {"schema_version: 2\n", "第 1 行 schema_version: 不支持的项目文件格式版本 \"2\"（只支持 1）"},
      {"schema_version: -1\n", "第 1 行 schema_version: 不支持的项目文件格式版本 \"-1\""},
      {"schema_version: one\n", "第 1 行 schema_version: 不支持的项目文件格式版本 \"one\""},
      {"bundle_id: com.x\nversion: 2\n", "第 2 行 version: 2 被读作项目文件格式版本，只支持 1；App 的版本号请写在 app.version"},
      {"bundle_id: com.x\nbundle_id: com.y\n", "第 2 行键 bundle_id 重复"},
  };
  for (const auto& c : cases) {
    static int n = 0;
    std::string p = tmpRoot() + "/refused" + std::to_string(++n) + "/vellumar.yaml";
    writeFile(p, c.text);
    auto [cfg, err] = LoadProject(p);
    ASSERT_TRUE(err) << c.text;
    // The message starts with the path, so each case gets its own folder to tie the error to the
    // file just written.
    EXPECT_TRUE(base::HasPrefix(err.message(), p + ": ")) << err.message();
    EXPECT_TRUE(base::Contains(err.message(), c.err)) << c.text << " -> " << err.message();
    // Several cases put a good bundle_id above the bad line. Finding it empty shows that values
    // read before the error are not handed back.
    EXPECT_EQ(cfg.BundleID, "") << c.text;
  }
  // Every spelling of yes and no still reads, and an empty value is unset.
  auto ok = load("uses_non_exempt_encryption: NO\nrelease:\n  submit: On\n  testflight:\n");
  EXPECT_EQ(ok.Compliance.UsesNonExemptEncryption, std::optional<bool>(false));
  EXPECT_EQ(ok.Release.Submit, std::optional<bool>(true));
  EXPECT_FALSE(ok.Release.TestFlight.has_value());
}

TEST(Project, ReleaseSteps) {
  struct Case {
    const char* text;
    StringList want;
  };
  // A lone all, in any letter case and as a scalar or a list, expands to every step. Next to
  // another step it is kept literally, as the third case shows. A missing value and an empty list
  // both fall back to the default steps.
  std::vector<Case> cases = {
      {"release:\n  steps: ALL\n", allReleaseSteps()},
      {"release:\n  steps:\n    - All\n", allReleaseSteps()},
      {"release:\n  steps: [all, submit]\n", {"all", "submit"}},
      {"release:\n  steps:\n", defaultReleaseSteps()},
      {"release:\n  steps: []\n", defaultReleaseSteps()},
      {"release.steps: upload, submit\n", {"upload", "submit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.text).Release.Steps, c.want) << c.text;
  auto cfg = load("release:\n  build_wait: \"\"\n  wait_build: true\n  submit: off\n  notes: hi\n");
  // The empty build_wait counts as unset, so its alias wait_build supplies the value.
  EXPECT_EQ(cfg.Release.BuildWait, std::optional<bool>(true));
  EXPECT_EQ(cfg.Release.Submit, std::optional<bool>(false));
  EXPECT_EQ(cfg.Release.Notes, "hi");
}

TEST(Project, Sections) {
  auto cfg = load(
      "assets:\n"
      "  iphone_duo: [a.png, b.png]\n"
      "  header-artwork: h.png\n"
      "  items:\n"
      "    - locale: en-US\n      slot: hero\n      file: x.png\n"
      "    - locale: fr-FR\n"
      "    - plain\n"
      "custom-pages:\n"
      "  pages:\n"
      "    - name: Summer\n      visible: yes\n      localizations:\n        - locale: en-US\n          promo: Hot\n        - promo: none\n"
      "    - deep_link: x\n"
      "gamecenter:\n"
      "  enabled: true\n"
      "  leaderboards:\n    - name: Top\n      points: 5\n"
      "  achievements:\n    - reference: ach1\n      points: 10\n      localizations:\n        - locale: en\n          name: A\n        - locale: fr\n"
      "    - points: 3\n"
      "    - name: Bad\n      points: ten\n"
      "iap:\n  product_id: com.x.coins\n  name: Coins\n  groups: [g1]\n  localizations:\n    - locale: en\n      name: Coins\n    - locale: fr\n"
      "pricing:\n  price-point: p1\n  new_territories: yes\n  territories: USA, CHN\n"
      "privacy:\n  collected: true\n  items:\n    - category: EMAIL\n      purposes: [A, B]\n      linked-to-user: yes\n    - purposes: [C]\n"
      "review_info:\n  email: a@b.c\n  phone: '+1 555'\n  demo_account_password: pw\n"
      "testflight:\n  groups:\n  group: QA\n  submit_beta: \"\"\n  submit: yes\n");
  EXPECT_EQ(cfg.Assets.Duo, (StringList{"a.png", "b.png"}));
  EXPECT_EQ(cfg.Assets.Header, "h.png");
  // Of the three items only the first is kept: the second has a locale but neither slot nor file,
  // and the third is plain text instead of a mapping.
  ASSERT_EQ(cfg.Assets.Placements.size(), 1u);
  EXPECT_EQ(cfg.Assets.Placements[0].SlotType, "hero");
  EXPECT_EQ(cfg.Assets.Placements[0].Files, (StringList{"x.png"}));
  // The second page has a link but no name, so it is dropped. In the first page, the localization
  // without a locale goes the same way.
  ASSERT_EQ(cfg.CustomPages.size(), 1u);
  EXPECT_EQ(cfg.CustomPages[0].Visible, std::optional<bool>(true));
  ASSERT_EQ(cfg.CustomPages[0].Localizations.size(), 1u);
  EXPECT_EQ(cfg.CustomPages[0].Localizations[0].PromotionalText, "Hot");
  EXPECT_EQ(cfg.GameCenter.Enabled, std::optional<bool>(true));
  ASSERT_EQ(cfg.GameCenter.Leaderboards.size(), 1u);
  // The file says 5, but points are not taken from a leaderboard; the achievements below do take
  // theirs.
  EXPECT_EQ(cfg.GameCenter.Leaderboards[0].Points, 0);
  // The entry with only points: 3 has neither name nor reference and is dropped, leaving ach1 and
  // Bad.
  ASSERT_EQ(cfg.GameCenter.Achievements.size(), 2u);
  EXPECT_EQ(cfg.GameCenter.Achievements[0].Points, 10);
  EXPECT_EQ(cfg.GameCenter.Achievements[0].Localizations.size(), 1u);
  // The word ten is not a number and reads as 0, whereas an unreadable yes-or-no value fails the
  // whole load.
  EXPECT_EQ(cfg.GameCenter.Achievements[1].Points, 0);
  // A product_id directly under iap makes the section itself the single product, while its groups
  // still go to the subscription groups.
  ASSERT_EQ(cfg.IAP.Products.size(), 1u);
  EXPECT_EQ(cfg.IAP.Products[0].ReferenceName, "Coins");
  // The fr entry has a locale but no name, so only en counts.
  EXPECT_EQ(cfg.IAP.Products[0].Localizations.size(), 1u);
  EXPECT_EQ(cfg.IAP.SubscriptionGroups, (StringList{"g1"}));
  EXPECT_EQ(cfg.Pricing.PricePoint, "p1");
  EXPECT_EQ(cfg.Pricing.AvailableInNewTerritories, std::optional<bool>(true));
  EXPECT_EQ(cfg.Pricing.Territories, (StringList{"USA", "CHN"}));
  // An item without a category is dropped, even though it lists a purpose.
  ASSERT_EQ(cfg.Privacy.Items.size(), 1u);
  EXPECT_TRUE(cfg.Privacy.Items[0].LinkedToUser);
  EXPECT_FALSE(cfg.Privacy.Items[0].UsedForTracking);
  EXPECT_EQ(cfg.ReviewInfo.ContactEmail, "a@b.c");
  EXPECT_EQ(cfg.ReviewInfo.ContactPhone, "+1 555");
  EXPECT_EQ(cfg.ReviewInfo.DemoPass, "pw");
  EXPECT_TRUE(cfg.TestFlight.Groups.empty());  // an empty "groups" hides "group"
  // An empty submit_beta gives way to submit. The groups list just above does not work that way,
  // so the two kinds of alias need separate care.
  EXPECT_EQ(cfg.TestFlight.SubmitBeta, std::optional<bool>(true));

  auto list = load("iap:\n  - product_id: a\n  - name: no-id\n  - product_id: b\n");
  // Here iap is a list of products, and the entry without a product_id is left out, so three
  // become two.
  EXPECT_EQ(list.IAP.Products.size(), 2u);
  EXPECT_TRUE(list.IAP.SubscriptionGroups.empty());
  // The screenshots section is another name for assets, and duo another name for iphone_duo.
  auto shots = load("screenshots:\n  duo: [d1]\n");
  EXPECT_EQ(shots.Assets.Duo, (StringList{"d1"}));
  auto tf = load("testflight:\n  group: QA\n");
  EXPECT_EQ(tf.TestFlight.Groups, (StringList{"QA"}));
}

TEST(Project, JSONFormNeverShowsDemoPassword) {
  auto cfg = load("review_info:\n  demo_pass: hunter2\n  demo_user: u\n");
  auto text = json::Marshal(cfg);
  ASSERT_TRUE(text.ok());
  // Looks for the secret's value rather than its key, so it would also be caught under a different
  // name.
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  EXPECT_NE(text->find("\"demo_user\":\"u\""), std::string::npos);
  // An empty page list is left out entirely, while compliance below stays as an empty object with
  // its unset fields missing.
  EXPECT_EQ(text->find("\"custom_pages\""), std::string::npos);
  EXPECT_NE(text->find("\"compliance\":{}"), std::string::npos);
  // Position 0 means the output must begin with this text, which fixes the order of the first
  // fields and shows that an empty project is still written.
  EXPECT_EQ(text->find("{\"schema_version\":1,\"project\":\"\",\"platform\":\"IOS\""), 0u) << *text;
}

TEST(Project, SyntaxErrorKeepsDefaultsAndNamesTheLine) {
  std::string p = tmpRoot() + "/bad/vellumar.yaml";
  // The first line is valid, so the empty Project checked below proves that nothing before the bad
  // line is kept.
  writeFile(p, "project: x\nteam T\n");
  auto [cfg, err] = LoadProject(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), p + ": 第 2 行无法解析: team T");
  EXPECT_EQ(cfg.Project, "");
  EXPECT_EQ(cfg.Release.Steps, defaultReleaseSteps());
}

TEST(Project, UnreadableFileKeepsDefaults) {
  std::string d = tmpRoot() + "/isdir/vellumar.yaml";
  // Creates a folder at the very path of the file. It exists, so it is not treated as missing, and
  // reading it fails even for a user who ignores file permissions.
  ASSERT_FALSE(ensureParent(d + "/x"));
  auto [cfg, err] = LoadProject(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read " + d + ": is a directory");
  EXPECT_EQ(cfg.OutputDir, ".vellumar");
}

// Keys nested n deep, each one column right of its parent.
std::string nestedKeys(int n) {
  std::string text;
  // For n = 3 this gives k0: at column 0, k1: at column 1 and k2: at column 2, so key ki stands on
  // line i + 1.
  for (int i = 0; i < n; ++i) text += std::string(static_cast<size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
  return text;
}

TEST(Yaml, NestingIsCapped) {
  auto atLimit = parseYAMLTree(nestedKeys(kMaxYAMLDepth));
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  const YamlValue* v = &*atLimit;
  // Stops one key short, on the mapping that holds the last key. With a cap of 3 it follows k0 and
  // k1, and k2 is then checked as text because nothing is nested below it.
  for (int i = 0; i + 1 < kMaxYAMLDepth; ++i) v = v->get("k" + std::to_string(i));
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->get("k" + std::to_string(kMaxYAMLDepth - 1))->isText());

  // Past the cap, and far past it, the read fails on the line that goes
  // too deep.
  for (int n : {kMaxYAMLDepth + 1, 1500}) {
    // Both sizes must give the same message, since the first key past the cap is on line cap + 1
    // whatever follows it. That shows the parser stops there instead of descending through all
    // 1500 levels.
    auto r = parseYAMLTree(nestedKeys(n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), fmt::format("第 {} 行嵌套超过 {} 层: k{}:", kMaxYAMLDepth + 1, kMaxYAMLDepth,
                                               kMaxYAMLDepth));
  }
  // Lists and list items count as levels too.
  std::string lists;
  // Each dash stands two columns further right, in the same column as the a of the line before, so
  // every list becomes the value of the key above it.
  for (int i = 0; i < 1500; ++i) lists += std::string(static_cast<size_t>(2 * i), ' ') + "- a:\n";
  auto r = parseYAMLTree("x:\n" + lists);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("嵌套超过"), std::string::npos);
}

TEST(Yaml, MappingItemsReadLikeTheirOwnBlock) {
  // The item's lines stop at the first line back at the dash's column;
  // lines between the dash and the item's keys end its mapping and are lost.
  auto r = parseYAMLTree("items:\n  - a: 1\n    b:\n      - x\n   lost: 1\n    gone: 2\n  - c: 3\nafter: 4\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const YamlValue* items = r->get("items");
  ASSERT_TRUE(items && items->isList());
  ASSERT_EQ(items->list.size(), 2u);
  EXPECT_EQ(items->list[0].get("a")->text, "1");
  ASSERT_TRUE(items->list[0].get("b")->isList());
  EXPECT_EQ(items->list[0].get("b")->list[0].text, "x");
  // The dash is at column 2 and the item's keys at 4, so lost at column 3 ends the mapping. Though
  // gone is back at column 4, it comes after that end and is skipped too, without an error.
  EXPECT_EQ(items->list[0].get("lost"), nullptr);
  EXPECT_EQ(items->list[0].get("gone"), nullptr);
  EXPECT_EQ(items->list[1].get("c")->text, "3");
  EXPECT_EQ(r->get("after")->text, "4");
}

TEST(Project, OnlyRegularFilesOfBoundedSizeAreRead) {
  SKIP_ON_WINDOWS("makes a FIFO and reads /dev/zero");
  std::string dir = tmpRoot() + "/special";
  ASSERT_FALSE(ensureParent(dir + "/x"));

  // A FIFO nobody writes to: today's reader would wait for a writer for
  // ever. Should it block, a writer is opened after a while so the test
  // ends and fails instead of hanging.
  std::string fifo = dir + "/vellumar.yaml";
  ::unlink(fifo.c_str());
  // mkfifo fails on a path that already exists, hence the unlink before it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The load runs on its own thread so that this one can give up waiting. The future's destructor
  // waits for that thread, so leaving the test early would not get round a blocked read.
  auto pending = std::async(std::launch::async, [&] { return LoadProject(fifo); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "LoadProject blocked on a FIFO";
    // Opening the write end releases a reader stuck in open, and closing it again gives that
    // reader end of file, so the get below can return.
    int w = ::open(fifo.c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
  }
  auto [fifoCfg, fifoErr] = pending.get();
  ASSERT_TRUE(fifoErr);
  EXPECT_EQ(fifoErr.message(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(fifoCfg.OutputDir, ".vellumar");

  // A device that never ends.
  auto [zeroCfg, zeroErr] = LoadProject("/dev/zero");
  ASSERT_TRUE(zeroErr);
  EXPECT_EQ(zeroErr.message(), "read /dev/zero: not a regular file");

  // A regular file past the cap: a key, then one long comment line.
  std::string big = dir + "/big.yaml";
  // Padding with resize makes the file exactly size bytes long, all of it after the hash. The
  // temporary stream is closed at the end of its statement, so the data is on disk before the
  // load.
  auto fill = [&](size_t size) {
    std::string text = "project: x\n#";
    text.resize(size, 'c');
    std::ofstream(big, std::ios::binary | std::ios::trunc) << text;
  };
  // The limit is inclusive: one byte more is refused, and exactly the limit is read further down.
  fill(kMaxProjectFileBytes + 1);
  auto [bigCfg, bigErr] = LoadProject(big);
  ASSERT_TRUE(bigErr);
  EXPECT_EQ(bigErr.message(), fmt::format("read {}: file larger than {} bytes", big, kMaxProjectFileBytes));
  EXPECT_EQ(bigCfg.Project, "");
  // At the cap it is read.
  fill(kMaxProjectFileBytes);
  auto [capCfg, capErr] = LoadProject(big);
  EXPECT_FALSE(capErr) << capErr.message();
  EXPECT_EQ(capCfg.Project, "x");

  // A path through a regular file is a missing file: defaults, no error.
  auto [thruCfg, thruErr] = LoadProject(big + "/vellumar.yaml");
  // The system reports a path through a file as "not a directory" and not as "no such file", so
  // the loader has to count both as missing.
  EXPECT_FALSE(thruErr) << thruErr.message();
}

TEST(Project, FIFOFoundAboveTheWorkingFolderDoesNotHoldHelp) {
  SKIP_ON_WINDOWS("makes a FIFO");
  opts = Options{};
  std::string root = tmpRoot() + "/fifo_parent";
  std::string work = root + "/a/b";
  ASSERT_FALSE(ensureParent(work + "/x"));
  std::string fifo = root + "/vellumar.yaml";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // The thread started below shares this working folder, so it may only be changed back once that
  // thread has finished.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  auto pending = std::async(std::launch::async, [] {
    CaptureIO io;
    // Braces evaluate left to right, so io.out is read after mainArgs has filled it; with
    // parentheses that order would not be guaranteed.
    return std::pair{mainArgs({"vellumar", "help"}), io.out};
  });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "help blocked on a FIFO project file";
    int w = ::open(fifo.c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
  }
  auto [status, out] = pending.get();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(status, 0);
  // Output that equals the overview exactly shows that the unusable project file adds nothing to
  // what help prints.
  EXPECT_EQ(out, commandOverview());
}

TEST(Project, ValueFunctions) {
  struct SL {
    const char* in;
    StringList want;
  };
  // The brackets are optional and a missing closing one is tolerated. Blank entries vanish, so
  // ",,," is an empty list. Quotes only switch quoting on and off, so 'it''s' joins into its.
  std::vector<SL> lists = {
      {"[a, \"b, c\", , d]", {"a", "b, c", "d"}},
      {",,,", {}},
      {"[x, y", {"x", "y"}},
      {"'it''s', z", {"its", "z"}},
  };
  for (const auto& c : lists) EXPECT_EQ(splitList(c.in), c.want) << c.in;
  EXPECT_EQ(parseConfigBool("  On "), std::optional<bool>(true));
  EXPECT_EQ(parseConfigBool("OFF"), std::optional<bool>(false));
  // No value comes back for an unknown word or for empty text alike. A caller that treats an empty
  // value as unset but refuses an unknown one, as LoadProject does, must tell them apart itself.
  EXPECT_FALSE(parseConfigBool("y").has_value());
  EXPECT_FALSE(parseConfigBool("").has_value());
  // A short name without a platform means the iOS type. Surrounding spaces and letter case do not
  // matter, and blank input stays empty.
  EXPECT_EQ(normalizeConfigProfileType("app-store"), "IOS_APP_STORE");
  EXPECT_EQ(normalizeConfigProfileType(" Enterprise "), "IOS_APP_INHOUSE");
  EXPECT_EQ(normalizeConfigProfileType("mac-app-store"), "MAC_APP_STORE");
  EXPECT_EQ(normalizeConfigProfileType("  "), "");
  EXPECT_EQ(normalizeConfigCertType("dist"), "IOS_DISTRIBUTION");
  EXPECT_EQ(normalizeConfigCertType("mac-installer"), "MAC_INSTALLER");
}

// --- writer ----------------------------------------------------------------------

TEST(Project, SaveAndReadBack) {
  ProjectConfig cfg = defaultProjectConfig();
  cfg.Project = "Demo App";
  cfg.Engine = "http://127.0.0.1:8480";
  cfg.Account = "me@example.com";
  // Written bare, the space and hash would make the reader cut this to Team, so the writer must
  // quote it.
  cfg.Team = "Team #1";
  cfg.AppID = "123";
  cfg.BundleID = "com.example.app";
  cfg.SKU = "sku-1";
  // An empty platform is saved as IOS, whereas the empty build below is saved as a quoted empty
  // string.
  cfg.Platform = "";
  cfg.PrimaryLocale = "zh-Hans";
  cfg.Version = "1.2.0";
  cfg.Build = "";
  cfg.IPA = "build/App.ipa";
  cfg.ScreenshotsDir = "shots";
  cfg.ProfileType = "IOS_APP_STORE";
  cfg.Release.Steps = {"doctor", "upload"};
  // Holds a newline, quotes, brackets and a colon at once, so the value has to be quoted and
  // escaped to stay on one line; the Chinese characters are written as they are.
  cfg.Release.Notes = "line one\nsays \"hi\" [ok]: 中文";
  std::string p = tmpRoot() + "/save/new/dir/vellumar.yaml";
  ASSERT_FALSE(SaveProject(p, cfg));
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole file, so key order, indentation and the choice of which values get quotes
  // are all fixed here.
  EXPECT_EQ(text,
            "# Vellumar 韦拉姆项目配置，由 `vellumar init` 生成\n"
            "# 说明: vellumar init --help、vellumar help\n"
            "project: Demo App\n"
            "engine: \"http://127.0.0.1:8480\"\n"
            "account: me@example.com\n"
            "team: \"Team #1\"\n"
            "app:\n"
            "  id: 123\n"
            "  bundle_id: com.example.app\n"
            "  sku: sku-1\n"
            "  platform: IOS\n"
            "  primary_locale: zh-Hans\n"
            "  version: 1.2.0\n"
            "  build: \"\"\n"
            "paths:\n"
            "  ipa: build/App.ipa\n"
            "  metadata_dir: metadata\n"
            "  screenshots_dir: shots\n"
            "  output_dir: .vellumar\n"
            "signing:\n"
            "  type: IOS_APP_STORE\n"
            "release:\n"
            "  steps: [doctor, upload]\n"
            "  notes: \"line one\\nsays \\\"hi\\\" [ok]: 中文\"\n");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  auto [back, err] = LoadProject(p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(back.Project, cfg.Project);
  EXPECT_EQ(back.Engine, cfg.Engine);
  EXPECT_EQ(back.Account, cfg.Account);
  EXPECT_EQ(back.Team, cfg.Team);
  EXPECT_EQ(back.AppID, cfg.AppID);
  EXPECT_EQ(back.BundleID, cfg.BundleID);
  EXPECT_EQ(back.SKU, cfg.SKU);
  EXPECT_EQ(back.Platform, "IOS");
  EXPECT_EQ(back.PrimaryLocale, cfg.PrimaryLocale);
  EXPECT_EQ(back.Version, cfg.Version);
  EXPECT_EQ(back.Build, "");
  EXPECT_EQ(back.IPA, cfg.IPA);
  EXPECT_EQ(back.ScreenshotsDir, cfg.ScreenshotsDir);
  EXPECT_EQ(back.ProfileType, cfg.ProfileType);
  EXPECT_EQ(back.Release.Steps, cfg.Release.Steps);
  EXPECT_EQ(back.Release.Notes, cfg.Release.Notes);
  EXPECT_EQ(back.SchemaVersion, 1);

  // Written again from what was read, the file is the same.
  std::string p2 = tmpRoot() + "/save/again.yaml";
  ASSERT_FALSE(SaveProject(p2, back));
  std::ifstream in2(p2);
  std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text2, text);

  ProjectConfig bare = defaultProjectConfig();
  // An empty step list is written as [] but reads back as the default steps, so it does not
  // survive a save and load.
  bare.Release.Steps.clear();
  std::string p3 = tmpRoot() + "/save/bare.yaml";
  ASSERT_FALSE(SaveProject(p3, bare));
  std::ifstream in3(p3);
  std::string text3((std::istreambuf_iterator<char>(in3)), std::istreambuf_iterator<char>());
  // With no signing values set, the heading is left out as well.
  EXPECT_EQ(text3.find("signing:"), std::string::npos);
  EXPECT_NE(text3.find("  steps: []\n"), std::string::npos);
  EXPECT_EQ(LoadProject(p3).first.Release.Steps, defaultReleaseSteps());
}

TEST(Project, SaveFailsWhenTheFolderCannotBeMade) {
  std::string blocker = tmpRoot() + "/blocker";
  // A regular file stands where a folder is needed, so creating sub below it fails whatever rights
  // the user has.
  writeFile(blocker, "file");
  auto err = SaveProject(blocker + "/sub/vellumar.yaml", defaultProjectConfig());
  EXPECT_TRUE(err);
  struct stat st{};
  EXPECT_NE(::stat((blocker + "/sub/vellumar.yaml").c_str(), &st), 0);
}

}  // namespace
}  // namespace vellumar::cli
