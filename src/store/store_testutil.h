// Shared fixtures of the store tests: private temporary folders and small
// state documents written by hand, so most tests skip the slow demo seed.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "store/durable.h"
#include "store/store.h"
#include "testutil/temp_dir.h"

namespace vellumar::store::testing {

using testutil::TestTmpRoot;

// Owns one folder: made on construction, removed with its contents at the end of scope. Declare it
// before the store opened in it. Locals are destroyed in reverse order, so the store goes first
// and the folder outlives it.
class TempDir {
 public:
  TempDir() : path_(testutil::NewTestDir("store")) {}
  // A folder below parent rather than the tests' scratch root, which is
  // closed to other users: tests that drop to an unprivileged user need a
  // path that user can reach.
  explicit TempDir(const std::string& parent) {
    auto dir = base::MakeTempDir(parent, "store");
    if (!dir.ok()) ADD_FAILURE() << dir.error().message();
    path_ = dir.ok() ? *dir : parent;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  // Two copies would hold the same path, and the first one destroyed would delete the folder under
  // the other. With copying deleted there is no implicit move either, so helpers take it by
  // reference.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Only joins the text and creates nothing: for a folder /tmp/x, dir / "state.json" gives
  // "/tmp/x/state.json".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Returns void because the ASSERT macros leave the function with a plain return. They end this
// helper only: the failure is recorded, but the calling code runs on.
inline void WriteText(const std::string& path, std::string_view text) {
  // Earlier contents are dropped whole. The mode 0600 counts only when the file is created here;
  // an existing file keeps the mode it had.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Never fails the test itself: a file that can't be read yields a marker text, which then shows up
// in the caller's comparison. An empty file yields "", so the two cases stay apart.
inline std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string("<unreadable>");
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call reads as absent, including a parent folder that may not be searched.
inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, unlike Exists, and so reports the target's mode. A result of 0 means
// either that stat failed or that no permission bit is set.
inline unsigned ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
  // st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// A small document with records at several depths and no demo data.
inline constexpr std::string_view kSmallDoc = R"({
  "accounts":[{"id":"acct_1","mode":"apikey","display_name":"Me","last_used_at":"2025-01-02T03:04:05+08:00","remember":true,"all_apps_visible":false}],
  "active_account_id":"acct_1",
  "teams":[{"id":"T1","name":"Team","type":"Individual","status":"active","roles":["ADMIN"],"free_account":false,"all_apps_visible":true}],
  "certificates":[{"id":"cert_a","name":"a","display_name":"a","type":"IOS_DEVELOPMENT","platform":"IOS","status":"ISSUED","serial_no":"01","expires_at":"2026-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z","has_p12":true,"has_cer":false,"cloud_backed_up":false}],
  "profiles":[{"id":"profile_a","name":"p","bundle_id_id":"bundle_a","bundle_id":"com.x","type":"IOS_APP_DEVELOPMENT","platform":"IOS","status":"ACTIVE","uuid":"u","expires_at":"2026-01-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z","device_ids":["d1"],"certificate_ids":["cert_a"]}],
  "devices":[],
  "bundles":[{"id":"bundle_a","identifier":"com.x","name":"X","capabilities":["PUSH_NOTIFICATIONS"],"created_at":"2025-01-01T00:00:00Z"}],
  "apps":[{"id":"app_a","name":"A","bundle_id":"com.x","sku":"S","primary_locale":"en-US","platform":"IOS","status":"READY","created_at":"2025-01-01T00:00:00Z",
    "versions":[{"id":"ver_a","app_id":"app_a","version_string":"1.0","platform":"IOS","state":"READY","release_type":"MANUAL","created_at":"2025-01-01T00:00:00Z",
      "localizations":[{"id":"loc_a","locale":"en-US","name":"A","subtitle":"","description":"","keywords":"","promotional_text":"","whats_new":"","support_url":"",
        "screenshot_sets":[{"id":"set_a","display_type":"IPHONE_6_7","screenshots":[{"id":"shot_a","file_name":"one.png","size":10,"state":"COMPLETE","url":"","width":1,"height":2,"created_at":"2025-01-01T00:00:00Z"}]}]}],
      "review_info":{"contact_email":"r@example.com","demo_account_required":false,"attachments":[{"id":"revatt_a","file_name":"a.pdf","size":1,"state":"COMPLETE","created_at":"2025-01-01T00:00:00Z"}]}}]}],
  "builds":[{"id":"b1","app_id":"app_a","version":"1.0","build_number":"1","platform":"IOS","processing_state":"VALID","uses_non_exempt_encryption":false,"beta_notes":{"en-US":"try it"},"uploaded_at":"2025-01-01T00:00:00Z","expires_at":"2025-04-01T00:00:00Z"}],
  "beta_groups":[{"id":"beta_a","app_id":"app_a","name":"G","type":"INTERNAL","public_link":"","public_link_enabled":false,"feedback_enabled":true,"testers":[{"id":"tester_a","email":"t@example.com","state":"ACCEPTED","added_at":"2025-01-01T00:00:00Z"}],"created_at":"2025-01-01T00:00:00Z"}],
  "customer_reviews":[{"id":"cr_a","app_id":"app_a","title":"t","body":"b","reviewer_nickname":"n","territory":"USA","response":{"id":"crr_a","response_body":"thanks","state":"PUBLISHED"}}],
  "push_channels":[],"push_records":[],"iaps":[],"udid_sessions":[],
  "files":[{"id":"file_ab12cd34","name":"App.ipa","kind":"ipa","size":5,"created_at":"2025-01-01T00:00:00Z"}],
  "settings":{"upload_max_mb":0,"proxy":"","auto_accept":false,"advanced":{"nested":{"k":[1,{"deep":"v"}]}},"network":{}},
  "cert_secrets":{"cert_a":{"p12":"UDEy","password":"pw"}},
  "profile_content":{"profile_a":"UFJPRklMRQ=="},
  "account_secrets":{"acct_1":{"p8":"KEY","portal_cookies":"c=1"}},
  "push_secrets":{"push_channel_x":"PUSHKEY"}
})";

// Opens a store on the given document, written into dir as its state.
inline std::unique_ptr<Store> OpenDoc(const TempDir& dir, std::string_view doc = kSmallDoc) {
  // The document has to be in place before Open, which is handed only the folder.
  WriteText(dir / "state.json", doc);
  auto s = Open(dir.path());
  // An ASSERT can't be used in a function that returns a value, so a failed open is recorded here
  // and returned as null. Callers check the pointer before using it.
  EXPECT_TRUE(s.ok()) << s.error().what();
  return s.ok() ? std::move(s).value() : nullptr;
}

}  // namespace vellumar::store::testing
