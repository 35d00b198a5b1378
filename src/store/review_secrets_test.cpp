// The App Review demo-account passwords: kept out of every record's JSON,
// carried in the review_secrets side map, read back on open, and moved out
// of documents written before that map existed.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A document as an older release wrote it: the password inside review_info.
constexpr std::string_view kLegacyDoc = R"({
  "accounts": [], "active_account_id": "", "teams": [], "certificates": [], "profiles": [],
  "devices": [], "bundles": [],
  "apps": [{"id": "123", "name": "A", "bundle_id": "com.example.a", "sku": "A", "primary_locale": "en-US",
            "platform": "IOS", "status": "READY", "created_at": "2026-01-01T00:00:00Z",
            "versions": [
              {"id": "ver_1", "app_id": "123", "version_string": "1.0", "platform": "IOS", "state": "PREPARE_FOR_SUBMISSION",
               "release_type": "MANUAL", "created_at": "2026-01-01T00:00:00Z",
               "review_info": {"demo_account_name": "reviewer", "demo_account_password": "hunter2",
                               "demo_account_required": true}},
              {"id": "ver_2", "app_id": "123", "version_string": "1.1", "platform": "IOS", "state": "",
               "release_type": "MANUAL", "created_at": "2026-01-01T00:00:00Z"}]}],
  "push_channels": [], "push_records": [], "iaps": [], "udid_sessions": [], "files": [],
  "settings": {"upload_max_mb": 0, "proxy": "", "auto_accept": false}
})";

std::string passwordOf(const State& st, std::string_view versionID) {
  for (const auto& a : st.Apps)
    for (const auto& v : a.Versions)
      if (v.ID == versionID) return v.ReviewInfo ? v.ReviewInfo->DemoAccountPassword : "";
  return "<no version>";
}

// Opens the legacy text, saves once, and checks where the password went.
void ExpectMigrated(const TempDir& dir, const std::string& password) {
  {
    auto s = Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_EQ(passwordOf((*s)->Snapshot(), "ver_1"), password);
    // Nothing the engine answers carries it.
    std::string apps = json::Marshal((*s)->Snapshot().Apps).value_or("");
    EXPECT_EQ(apps.find("demo_account_password"), std::string::npos) << apps;
    EXPECT_EQ(apps.find("hunter"), std::string::npos);
    ASSERT_FALSE((*s)->Mutate([](State& st) {
      st.Settings.Proxy = "";
      return base::Error();
    }));
  }
  const std::string doc = ReadText(dir / "state.json");
  EXPECT_EQ(doc.find("demo_account_password"), std::string::npos) << doc;
  auto back = json::Unmarshal<persisted>(doc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ReviewSecrets, (std::map<std::string, std::string>{{"ver_1", password}}));
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  auto st = (*again)->Snapshot();
  EXPECT_EQ(passwordOf(st, "ver_1"), password);
  EXPECT_EQ(passwordOf(st, "ver_2"), "");
  EXPECT_EQ(st.Apps[0].Versions[0].ReviewInfo->DemoAccountName, "reviewer");
}

TEST(ReviewSecrets, LegacyPasswordMovesIntoTheSideMap) {
  TempDir dir;
  WriteText(dir / "state.json", kLegacyDoc);
  ExpectMigrated(dir, "hunter2");
}

// The same document as Python's json module writes it (its own spacing,
// non-ASCII escaped as \u sequences, surrogate pairs included).
TEST(ReviewSecrets, LegacyDocumentWrittenByPython) {
#ifdef _WIN32
  GTEST_SKIP() << "runs python3 through a POSIX shell; runs on Linux";
#endif
  TempDir dir;
  const std::string script = dir / "make.py";
  WriteText(script,
            "import json, sys\n"
            "doc = json.loads(sys.stdin.read())\n"
            "doc['apps'][0]['versions'][0]['review_info']['demo_account_password'] = 'hunter\\u00e4\\U0001d11e'\n"
            "open(sys.argv[1], 'w').write(json.dumps(doc, indent=1))\n");
  WriteText(dir / "legacy.json", kLegacyDoc);
  const std::string cmd = "python3 " + script + " " + (dir / "state.json") + " < " + (dir / "legacy.json") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0 && out.find("not found") != std::string::npos) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NE(ReadText(dir / "state.json").find("\\ud834\\udd1e"), std::string::npos);
  ExpectMigrated(dir, "hunter\xc3\xa4\xf0\x9d\x84\x9e");
}

// A password set through the store survives a reopen, a removed one leaves
// the map, and a copy made by Clone never has it.
TEST(ReviewSecrets, SetClearedAndNotCloned) {
  TempDir dir;
  WriteText(dir / "state.json", kLegacyDoc);
  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().what();
  ASSERT_FALSE((*s)->Mutate([](State& st) {
    auto& v2 = st.Apps[0].Versions[1];
    v2.ReviewInfo.emplace();
    v2.ReviewInfo->DemoAccountPassword = "second";
    st.Apps[0].Versions[0].ReviewInfo->DemoAccountPassword.clear();
    return base::Error();
  }));
  auto back = json::Unmarshal<persisted>(ReadText(dir / "state.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ReviewSecrets, (std::map<std::string, std::string>{{"ver_2", "second"}}));

  auto st = (*s)->Snapshot();
  model::Version copy = Clone(st.Apps[0].Versions[1]);
  ASSERT_TRUE(copy.ReviewInfo.has_value());
  EXPECT_EQ(copy.ReviewInfo->DemoAccountPassword, "");
  EXPECT_EQ(copy.ID, "ver_2");
  model::App app = Clone(st.Apps[0]);
  EXPECT_EQ(app.Versions[1].ReviewInfo->DemoAccountPassword, "");
  // The snapshot itself is a full copy and keeps it.
  EXPECT_EQ(passwordOf(st, "ver_2"), "second");
}

}  // namespace
}  // namespace vellumar::store
