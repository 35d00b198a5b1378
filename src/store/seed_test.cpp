// The demo seed, its profile documents, Open on an empty folder, Reset, and
// the demo fixtures.
#include <algorithm>
#include <regex>
#include <set>

#include <plist/plist.h>
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "certutil/certutil.h"
#include "json/record.h"
#include "base/file.h"
#include "store/seed.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A parsed property list, freed on scope exit.
struct Plist {
  // Stays null when the text does not parse. The destructor and get() test for that, and tests
  // assert on p before reading further.
  plist_t p = nullptr;
  explicit Plist(const std::string& xml) { plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p); }
  ~Plist() {
    if (p) plist_free(p);
  }
  // Returns a node that still belongs to the tree, so it must not be freed and is valid only while
  // this Plist lives. An unparsed document and a missing key both give null.
  plist_t get(const char* key) const { return p ? plist_dict_get_item(p, key) : nullptr; }
  // A null node or one of another type reads as "", so a missing key looks the same as an empty
  // string here. libplist hands out an allocated copy, which is freed after it is copied into out;
  // free(nullptr) does nothing.
  std::string str(plist_t n) const {
    char* v = nullptr;
    if (n && plist_get_node_type(n) == PLIST_STRING) plist_get_string_val(n, &v);
    std::string out = v ? v : "";
    free(v);
    return out;
  }
  // A missing key and an empty array both give an empty list. Where the difference matters, test
  // get(key) for null instead.
  std::vector<std::string> dataItems(const char* key) const {
    std::vector<std::string> out;
    plist_t arr = get(key);
    if (!arr) return out;
    for (uint32_t i = 0; i < plist_array_get_size(arr); ++i) {
      char* v = nullptr;
      uint64_t len = 0;
      plist_get_data_val(plist_array_get_item(arr, i), &v, &len);
      // The length is passed along because DER is binary: building the string from the pointer
      // alone would stop at the first zero byte.
      out.emplace_back(v, len);
      free(v);
    }
    return out;
  }
  // Keeps the array's order, and an item that is not a string becomes "" rather than being
  // dropped, so positions still match. As in dataItems, a missing key gives an empty list.
  std::vector<std::string> strings(const char* key) const {
    std::vector<std::string> out;
    plist_t arr = get(key);
    if (!arr) return out;
    for (uint32_t i = 0; i < plist_array_get_size(arr); ++i) out.push_back(str(plist_array_get_item(arr, i)));
    return out;
  }
  // A null dict, a missing key and a stored false all give false. A check that expects false
  // therefore does not prove that the key was written.
  bool flag(plist_t dict, const char* key) const {
    uint8_t b = 0;
    plist_t n = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (n) plist_get_bool_val(n, &b);
    return b != 0;
  }
};

// Holds two independently built demo states shared by the tests of this suite. Tests read them or
// work on a copy: a change made through the pointers would leak into whichever test runs next.
class SeedTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test, not once per test, which matters
  // because each seed() generates four RSA keys. The second state exists so that SameWorldNewKeys
  // can compare two separate builds.
  static void SetUpTestSuite() {
    first_ = new State(seed());
    second_ = new State(seed());
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }
  static State* first_;
  static State* second_;

  // Opens the certificate's PKCS#12 file with the default password and returns the DER of the
  // certificate inside. A failure at either step gives "", so a caller that needs a real
  // certificate has to check for an empty result.
  static std::string certDER(const model::Certificate& c) {
    auto p12 = base::Base64Decode(c.P12Base64);
    if (!p12.ok()) return "";
    auto d = certutil::decodeP12(*p12, certutil::DefaultP12Password());
    return d.ok() ? d->Cert.DER() : "";
  }
  // The reference points into st.Profiles, so the state must outlive it and the list must not be
  // changed while it is in use.
  static const model::Profile& profile(const State& st, std::string_view id) {
    auto it = std::find_if(st.Profiles.begin(), st.Profiles.end(), [&](auto& p) { return p.ID == id; });
    EXPECT_NE(it, st.Profiles.end()) << id;
    return *it;
  }
  // Content that is not valid Base64 gives "", which then fails to parse as a property list, so
  // the caller's check on Plist::p reports it.
  static std::string document(const model::Profile& p) {
    auto d = base::Base64Decode(p.ContentBase64);
    return d.ok() ? *d : "";
  }
};
// Static data members need a definition outside the class. Both pointers are null until
// SetUpTestSuite has run.
State* SeedTest::first_ = nullptr;
State* SeedTest::second_ = nullptr;

// Two builds must agree on what is fixed, such as ids and names, and differ in what is generated,
// such as serial numbers and PKCS#12 files.
TEST_F(SeedTest, SameWorldNewKeys) {
  const State& a = *first_;
  const State& b = *second_;
  // These are ASSERTs because the loop below indexes four entries in both lists. seed() leaves out
  // a certificate it could not make, so a shorter list is possible.
  ASSERT_EQ(a.Certificates.size(), 4u);
  ASSERT_EQ(b.Certificates.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(a.Certificates[i].ID, b.Certificates[i].ID);
    EXPECT_EQ(a.Certificates[i].Name, b.Certificates[i].Name);
    EXPECT_NE(a.Certificates[i].SerialNo, b.Certificates[i].SerialNo);
    EXPECT_NE(a.Certificates[i].P12Base64, b.Certificates[i].P12Base64);
  }
  // The documents embed the DER of freshly made certificates, so new keys alone are enough to
  // change the content of a profile.
  for (size_t i = 0; i < a.Profiles.size(); ++i) EXPECT_NE(a.Profiles[i].ContentBase64, b.Profiles[i].ContentBase64);
  EXPECT_EQ(a.ActiveAccountID, "acct_demo");
  std::vector<std::string> ids;
  for (const auto& c : a.Certificates) ids.push_back(c.ID);
  // The order is part of the check: other tests reach certificates by position, for example
  // Certificates[0] as cert_dev_01.
  EXPECT_EQ(ids, (std::vector<std::string>{"cert_dev_01", "cert_dist_01", "cert_push_01", "cert_mac_01"}));
  EXPECT_EQ(a.Teams.size(), 2u);
  EXPECT_EQ(a.Apps.size(), 2u);
  EXPECT_EQ(a.Apps[0].Versions.size(), 2u);
  EXPECT_EQ(a.Apps[0].Versions[0].Localizations.size(), 2u);
  EXPECT_EQ(a.Apps[0].Versions[0].Localizations[0].ScreenshotSets.size(), 2u);
  EXPECT_EQ(a.Settings.UploadMaxMB, 1024);
  // DemoMode is optional, and the seed must leave it unset, which is a different state from an
  // explicit false.
  EXPECT_FALSE(a.Settings.DemoMode.has_value());
  // Comparing the written text pins the key order and the number formatting as well as the values.
  EXPECT_EQ(json::Write(json::Value(a.Settings.Advanced)).value(),
            R"({"chunk_retries":3,"concurrency":4,"default_platform":"IOS"})");
  EXPECT_EQ(json::Write(json::Value(a.Settings.Network)).value(), R"({"proxy":"","proxy_enabled":false})");
}

TEST_F(SeedTest, CertificatesAreRealAndDescribed) {
  for (const auto& c : first_->Certificates) {
    SCOPED_TRACE(c.ID);
    std::string der = certDER(c);
    ASSERT_FALSE(der.empty()) << "opens with the default password";
    EXPECT_EQ(c.Password, certutil::DefaultP12Password());
    ASSERT_EQ(c.SerialNo.size(), 16u);
    EXPECT_TRUE(std::all_of(c.SerialNo.begin(), c.SerialNo.end(),
                            [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
    // SerialNo is the start of the certificate's own SHA-1 fingerprint: 16 of its 40 hex digits,
    // that is 8 of 20 bytes. This ties the displayed number to the key material, so the two cannot
    // be changed separately.
    EXPECT_EQ(certutil::FingerprintSHA1(der).substr(0, 16), c.SerialNo);
    EXPECT_TRUE(c.HasP12);
    EXPECT_FALSE(c.HasCer);
    EXPECT_EQ(c.CerBase64, "");
    EXPECT_EQ(c.Status, "ISSUED");
  }
  // Goes through ParseP12, a different entry point from the decodeP12 used by certDER. The result
  // is searched as JSON text, so the check does not depend on which field carries the common name.
  auto p12 = base::Base64Decode(first_->Certificates[0].P12Base64);
  ASSERT_TRUE(p12.ok());
  auto info = certutil::ParseP12(*p12, certutil::DefaultP12Password());
  ASSERT_TRUE(info.ok()) << info.error().what();
  EXPECT_NE(json::Marshal(*info).value().find("Apple Development: Demo Developer (cert_dev_01)"), std::string::npos);
  EXPECT_TRUE(first_->Certificates[0].CloudBackedUp);
  EXPECT_FALSE(first_->Certificates[1].CloudBackedUp);
}

TEST_F(SeedTest, ProfileDocuments) {
  // One row per demo profile. Development rows expect get-task-allow true, while store and ad hoc
  // rows expect false; the store row is the one without devices.
  struct Case {
    const char* id;
    bool taskAllow;
    const char* certID;
    std::vector<std::string> devices;
    const char* appID;
  } cases[] = {
      {"profile_dev_01", true, "cert_dev_01", {"device_01", "device_02"}, "A1B2C3D4E5.com.example.demo"},
      {"profile_store_01", false, "cert_dist_01", {}, "A1B2C3D4E5.com.example.demo"},
      {"profile_adhoc_01", false, "cert_dist_01", {"device_01", "device_02"}, "A1B2C3D4E5.com.example.demo"},
      {"profile_shop_dev", true, "cert_dev_01", {"device_01"}, "A1B2C3D4E5.com.example.shop"},
  };
  // The expected DERs are taken out of the PKCS#12 files, so the loop below proves that a profile
  // embeds the same certificate that its signing file holds.
  std::map<std::string, std::string> ders;
  for (const auto& c : first_->Certificates) ders[c.ID] = certDER(c);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& p = profile(*first_, c.id);
    std::string xml = document(p);
    Plist doc(xml);
    ASSERT_TRUE(doc.p) << xml;
    EXPECT_EQ(doc.str(doc.get("UUID")), c.id);
    EXPECT_EQ(doc.str(doc.get("Name")), p.Name);
    EXPECT_EQ(doc.strings("ProvisionedDevices"), c.devices);
    // strings() cannot tell a missing key from an empty array, so this line checks the key itself:
    // with no devices, ProvisionedDevices must be absent and not merely empty.
    EXPECT_EQ(doc.get("ProvisionedDevices") != nullptr, !c.devices.empty());
    plist_t ent = doc.get("Entitlements");
    EXPECT_EQ(doc.flag(ent, "get-task-allow"), c.taskAllow);
    EXPECT_EQ(doc.str(plist_dict_get_item(ent, "application-identifier")), c.appID);
    // Comparing whole lists also fixes the count: exactly one certificate, byte for byte the
    // expected one.
    EXPECT_EQ(doc.dataItems("DeveloperCertificates"), std::vector<std::string>{ders[c.certID]});
    EXPECT_EQ(p.Status, "ACTIVE");
    EXPECT_EQ(p.UUID, p.ID);
    // Both come from the seed's one clock reading (the account's last use):
    // going back a month and forward again is not the identity at a month's
    // end, so the expiry is compared with that reading itself.
    const base::Time seedNow = first_->Accounts[0].LastUsedAt;
    EXPECT_EQ(p.ExpiresAt, seedNow.AddDate(0, 0, 365));
    EXPECT_EQ(p.CreatedAt, seedNow.AddDate(0, -1, 0));
  }
}

// The encryption answer has three states. The first build answered false and writes the key; the
// second has no answer, so the key must be missing rather than written as false.
TEST_F(SeedTest, BuildsWriteTheirComplianceAnswer) {
  ASSERT_EQ(first_->Builds.size(), 2u);
  std::string b100 = json::Marshal(first_->Builds[0]).value();
  std::string b110 = json::Marshal(first_->Builds[1]).value();
  EXPECT_NE(b100.find("\"uses_non_exempt_encryption\":false"), std::string::npos) << b100;
  EXPECT_EQ(b110.find("uses_non_exempt_encryption"), std::string::npos) << b110;
  // Measured from the account's LastUsedAt, the seed's own clock reading, so the comparison can be
  // exact and needs no tolerance for the time the build took.
  EXPECT_EQ(first_->Builds[1].ExpiresAt, first_->Accounts[0].LastUsedAt.AddDate(0, 3, -5));
  EXPECT_EQ(first_->Apps[0].IconURL, first_->Builds[0].IconURL);
  EXPECT_NE(first_->Apps[0].IconURL, first_->Apps[1].IconURL);
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // icon is carried inside the URL itself and needs no download.
  EXPECT_EQ(first_->Apps[0].IconURL.rfind("data:image/svg+xml", 0), 0u);
}

TEST(ProfileBuilder, UnknownBundleAndMissingCertificates) {
  // The row names a bundle that is not in the empty bundle list, and two certificates of which one
  // has no DER in the map.
  detail::DemoProfileRow row{"profile_x", "X", "bundle_none", "IOS_APP_STORE", {}, {"cert_gone", "cert_ok"}};
  std::map<std::string, std::string> ders{{"cert_ok", "DER-BYTES"}};
  // 31 March is chosen for its month end: one month back is 31 February, and as February 2025 has
  // 28 days, that rolls over to 3 March (31 - 28).
  base::Time now = base::Time::Date(2025, 3, 31, 12, 0, 0);
  auto p = detail::buildDemoProfile(row, {}, ders, now);
  EXPECT_EQ(p.BundleID, "*");
  // The record keeps both ids as given. Only the document leaves out the certificate that has no
  // DER.
  EXPECT_EQ(p.CertificateIDs, (std::vector<std::string>{"cert_gone", "cert_ok"}));
  EXPECT_EQ(p.CreatedAt, base::Time::Date(2025, 3, 3, 12, 0, 0)) << "31 March minus a month";
  auto xml = base::Base64Decode(p.ContentBase64).value();
  EXPECT_NE(xml.find("<string>A1B2C3D4E5.*</string>"), std::string::npos);
  // Including the closing array tag in the searched text proves that no further entry follows
  // cert_ok's data.
  EXPECT_NE(xml.find("    <data>" + base::Base64Encode("DER-BYTES") + "</data>\n  </array>"), std::string::npos);
}

TEST(ProfileBuilder, ExactLayout) {
  // The inputs aim at the edge cases: characters that XML must escape in the id, name and device,
  // an empty DER between two real ones, a lower-case profile type, and an expiry with a fraction
  // and an offset of 3600 seconds from UTC.
  std::string xml = buildProfilePlist("profile_<1>", "A & B", "com.example.app", "ios_app_development", "IOS",
                                      base::Time::Date(2026, 7, 8, 9, 10, 11, 500, 3600), {"device_01", "d\"2"},
                                      {"AB", "", "CD"});
  // The builder takes the creation date from the clock, so it is replaced by a fixed word before
  // comparing. The Platform key in the pattern keeps the replacement away from ExpirationDate,
  // which has the same form but is followed by Name.
  xml = std::regex_replace(xml, std::regex("<date>[0-9T:Z-]+</date>\n  <key>Platform"),
                           "<date>NOW</date>\n  <key>Platform");
  // Traced from the inputs: 09:10:11 at one hour ahead becomes 08:10:11Z with the fraction
  // dropped, "AB" and "CD" become QUI= and Q0Q= while the empty DER leaves no data element, and
  // the quote is written as &#34;.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>AppIDName</key><string>A &amp; B</string>\n"
      "  <key>ApplicationIdentifierPrefix</key><array><string>A1B2C3D4E5</string></array>\n"
      "  <key>CreationDate</key><date>NOW</date>\n"
      "  <key>Platform</key><array><string>IOS</string></array>\n"
      "  <key>DeveloperCertificates</key><array>\n"
      "    <data>QUI=</data>\n"
      "    <data>Q0Q=</data>\n"
      "  </array>\n"
      "  <key>Entitlements</key>\n"
      "  <dict>\n"
      "    <key>application-identifier</key><string>A1B2C3D4E5.com.example.app</string>\n"
      "    <key>get-task-allow</key><true/>\n"
      "  </dict>\n"
      "  <key>ExpirationDate</key><date>2026-07-08T08:10:11Z</date>\n"
      "  <key>Name</key><string>A &amp; B</string>\n"
      "  <key>ProvisionedDevices</key><array>\n"
      "    <string>device_01</string>\n"
      "    <string>d&#34;2</string>\n"
      "  </array>\n"
      "  <key>TeamIdentifier</key><array><string>A1B2C3D4E5</string></array>\n"
      "  <key>TeamName</key><string>Example Studio</string>\n"
      "  <key>TimeToLive</key><integer>365</integer>\n"
      "  <key>UUID</key><string>profile_&lt;1&gt;</string>\n"
      "  <key>Version</key><integer>1</integer>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(xml, want);
}

// --- Open on an empty folder, and Reset ------------------------------------------

TEST(OpenEmpty, SeedsFilesAndState) {
  TempDir dir;
  std::string doc;
  State opened;
  {
    // The inner block ends this store's life before the folder is opened a second time below. The
    // file text and the snapshot are copied out first, to be compared with what the second Open
    // finds.
    auto s = Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_TRUE(Exists(dir / "files"));
#ifndef _WIN32  // no such modes on Windows; the profile folder's ACL keeps others out
    // Read and write for the owner alone, since the file holds the certificate secrets checked
    // below.
    EXPECT_EQ(testing::ModeOf(dir / "state.json"), 0600u);
#endif
    doc = ReadText(dir / "state.json");
    opened = (*s)->Snapshot();
  }
  EXPECT_NE(doc.find("\"cert_secrets\""), std::string::npos);
  EXPECT_NE(doc.find("\"profile_content\""), std::string::npos);
  // The demo account brings no secret, and a section with nothing in it must be left out of the
  // file. Searching without quotes rejects the name anywhere in the text.
  EXPECT_EQ(doc.find("account_secrets"), std::string::npos);
  ASSERT_EQ(opened.Certificates.size(), 4u);

  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ(ReadText(dir / "state.json"), doc) << "reopening does not rewrite";
  State again = (*s)->Snapshot();
  EXPECT_EQ(again, opened);
  // Opening the files again after the round trip shows that the secrets, which the file keeps in
  // sections of their own, were put back into their certificates intact.
  for (const auto& c : again.Certificates) {
    auto p12 = base::Base64Decode(c.P12Base64);
    ASSERT_TRUE(p12.ok());
    EXPECT_TRUE(certutil::decodeP12(*p12, certutil::DefaultP12Password()).ok()) << c.ID;
  }
  for (const auto& p : again.Profiles) {
    auto xml = base::Base64Decode(p.ContentBase64);
    ASSERT_TRUE(xml.ok());
    Plist parsed(*xml);
    EXPECT_TRUE(parsed.p) << p.ID;
  }
  // An Error converts to true when something failed, so EXPECT_FALSE means success here and for
  // Reset below. The mutation changes nothing, which leaves the loaded state to be written out and
  // compared with the first file.
  EXPECT_FALSE((*s)->Mutate([](State&) { return base::Error(); }));
  EXPECT_EQ(ReadText(dir / "state.json"), doc) << "the loaded state writes the same bytes";
}

TEST(Reset, ReplacesStateSecretsFilesAndScreenshots) {
  TempDir dir;
  // Written before Open so that the store loads this document instead of seeding. It holds the
  // secrets of acct_1 and push_channel_x, which Reset has to remove.
  WriteText(dir / "state.json", testing::kSmallDoc);
  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(base::MkdirAll(dir / "screenshots/set", 0700).ok());
  WriteText(dir / "screenshots/set/a.png", "png");
  WriteText(dir / "files/file_ab12cd34_App.ipa", "ipa");

  ASSERT_FALSE((*s)->Reset());
  State st = (*s)->Snapshot();
  EXPECT_EQ(st.ActiveAccountID, "acct_demo");
  EXPECT_EQ(st.Certificates.size(), 4u);
  // Unknown ids read as an empty secret, which is how the removal shows through the getters. The
  // text searches below check the same for the file.
  EXPECT_EQ((*s)->AccountSecret("acct_1"), model::AccountSecret{});
  EXPECT_EQ((*s)->PushSecret("push_channel_x"), "");
  std::string doc = ReadText(dir / "state.json");
  EXPECT_EQ(doc.find("account_secrets"), std::string::npos);
  EXPECT_EQ(doc.find("push_secrets"), std::string::npos);
  EXPECT_NE(doc.find("\"acct_demo\""), std::string::npos);
  // The files folder must exist again but be emptied, while the screenshots folder goes away as a
  // whole.
  EXPECT_TRUE(Exists(dir / "files"));
  EXPECT_FALSE(Exists(dir / "files/file_ab12cd34_App.ipa"));
  EXPECT_FALSE(Exists(dir / "screenshots"));
  // Nothing moved aside is left behind.
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (auto* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  // Comparing the exact set makes any stray temporary file or renamed folder fail the test. The
  // entries "." and ".." come from readdir, and a failed opendir leaves the set empty, which fails
  // too.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "files", "state.json", "state.lock"}));

  // Without a screenshots folder Reset succeeds too.
  EXPECT_FALSE((*s)->Reset());
}

TEST(Reset, FailedSaveKeepsEveryFileAndTheOldState) {
  TempDir dir;
  WriteText(dir / "state.json", testing::kSmallDoc);
  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(base::MkdirAll(dir / "screenshots", 0700).ok());
  WriteText(dir / "screenshots/a.png", "png");
  WriteText(dir / "files/file_ab12cd34_App.ipa", "ipa");
  // Both the state in memory and the file's bytes are recorded, because a failed Reset must leave
  // the two unchanged.
  const State before = (*s)->Snapshot();
  const std::string file = ReadText(dir / "state.json");
  // A folder under the name state.json.tmp makes the save fail, as a folder cannot be opened for
  // writing like a file. It must be created after Open and just before Reset, so that nothing else
  // fails first.
  ASSERT_EQ(::mkdir((dir / "state.json.tmp").c_str(), 0700), 0);

  EXPECT_TRUE((*s)->Reset());
  EXPECT_EQ(ReadText(dir / "files/file_ab12cd34_App.ipa"), "ipa");
  EXPECT_EQ(ReadText(dir / "screenshots/a.png"), "png");
  EXPECT_EQ(ReadText(dir / "state.json"), file);
  EXPECT_EQ((*s)->Snapshot(), before);
  // Secrets are read through their own getters, so they are checked in addition to the snapshot
  // comparison.
  EXPECT_EQ((*s)->AccountSecret("acct_1").P8PEM, "KEY");
  EXPECT_EQ((*s)->PushSecret("push_channel_x"), "PUSHKEY");
}

// --- demo fixtures --------------------------------------------------------------

std::vector<std::string> idsOf(const auto& list) {
  // Keeps the list's order, so comparisons against the result check positions as well as
  // membership.
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ID);
  return out;
}

TEST_F(SeedTest, StripRemovesOnlyDemoRecords) {
  // A copy, because stripping would otherwise empty the state shared by the whole suite. One
  // record of the user's own is then added to several lists, and those must be what is left.
  State st = *first_;
  st.Accounts.push_back(model::Account{.ID = "acct_mine"});
  st.Teams.push_back(model::Team{.ID = "MYTEAM0001"});
  st.Certificates.push_back(model::Certificate{.ID = "cert_ab12cd34"});
  st.Apps.push_back(model::App{.ID = "app_mine"});
  st.IAPs.push_back(model::IAP{});
  st.Files.push_back(model::FileRecord{.ID = "file_1"});
  ASSERT_TRUE(StripDemoFixtures(&st));
  EXPECT_EQ(st.ActiveAccountID, "");
  EXPECT_EQ(idsOf(st.Accounts), std::vector<std::string>{"acct_mine"});
  EXPECT_EQ(idsOf(st.Teams), std::vector<std::string>{"MYTEAM0001"});
  EXPECT_EQ(idsOf(st.Certificates), std::vector<std::string>{"cert_ab12cd34"});
  EXPECT_EQ(idsOf(st.Apps), std::vector<std::string>{"app_mine"});
  // These lists got no record of the user's own, so removing the demo records must leave them
  // empty.
  for (bool empty : {st.Bundles.empty(), st.Devices.empty(), st.Profiles.empty(), st.Builds.empty(),
                     st.BetaGroups.empty(), st.PushChannels.empty()})
    EXPECT_TRUE(empty);
  EXPECT_EQ(st.IAPs.size(), 1u);
  EXPECT_EQ(st.Files.size(), 1u);
  EXPECT_EQ(st.Settings, first_->Settings);

  // The return value reports a change, so a second run on the same state gives false, as does a
  // null state.
  EXPECT_FALSE(StripDemoFixtures(&st)) << "nothing left to strip";
  EXPECT_FALSE(StripDemoFixtures(nullptr));
}

TEST(Strip, Cases) {
  State onlyActive;
  // No account record exists here. Clearing the active id alone already counts as a change.
  onlyActive.ActiveAccountID = "acct_demo";
  EXPECT_TRUE(StripDemoFixtures(&onlyActive));
  EXPECT_EQ(onlyActive.ActiveAccountID, "");

  State realTeam;
  realTeam.ActiveAccountID = "acct_x";
  // The first team has the demo team's id but another name. Records are recognised by id alone, so
  // it is removed, while T2 and the active account acct_x stay.
  realTeam.Teams = {model::Team{.ID = "A1B2C3D4E5", .Name = "Real"}, model::Team{.ID = "T2"}};
  EXPECT_TRUE(StripDemoFixtures(&realTeam));
  EXPECT_EQ(idsOf(realTeam.Teams), std::vector<std::string>{"T2"});
  EXPECT_EQ(realTeam.ActiveAccountID, "acct_x");
}

TEST_F(SeedTest, EnsureCases) {
  // Demo account and an app present: only the active account is set.
  {
    State st;
    st.Accounts = {model::Account{.ID = "acct_demo"}};
    st.Apps = {model::App{.ID = "app_mine"}};
    // Passing *first_ copies it into the optional parameter. The function takes over that copy's
    // lists, so the shared state stays whole for the cases below.
    EnsureDemoFixturesWithSeed(&st, *first_);
    EXPECT_EQ(st.ActiveAccountID, "acct_demo");
    EXPECT_TRUE(st.Certificates.empty());
    EXPECT_TRUE(st.Teams.empty());
  }
  // Demo account without apps: every empty list is filled, teams added, no
  // second demo account.
  {
    State st;
    st.Accounts = {model::Account{.ID = "acct_mine"}, model::Account{.ID = "acct_demo"}};
    st.ActiveAccountID = "acct_mine";
    // This id belongs to one of the two demo teams. The existing entry keeps its name and place,
    // and just the missing A1B2C3D4E5 is appended.
    st.Teams = {model::Team{.ID = "F6G7H8J9K0", .Name = "mine"}};
    EnsureDemoFixturesWithSeed(&st, *first_);
    EXPECT_EQ(idsOf(st.Accounts), (std::vector<std::string>{"acct_mine", "acct_demo"}));
    EXPECT_EQ(st.ActiveAccountID, "acct_mine") << "a chosen account stays active";
    EXPECT_EQ(idsOf(st.Teams), (std::vector<std::string>{"F6G7H8J9K0", "A1B2C3D4E5"}));
    EXPECT_EQ(st.Teams[0].Name, "mine");
    EXPECT_EQ(st.Apps.size(), 2u);
    EXPECT_EQ(st.Certificates.size(), 4u);
    EXPECT_FALSE(st.Certificates[0].P12Base64.empty()) << "secrets come along";
    EXPECT_FALSE(st.Profiles[0].ContentBase64.empty());
    EXPECT_EQ(st.Builds.size(), 2u);
    EXPECT_EQ(st.BetaGroups.size(), 1u);
    EXPECT_EQ(st.PushChannels.size(), 1u);
  }
  // User's own certificates stay; empty devices get the demo devices.
  {
    State st;
    // Lists are judged one by one: certificates are not empty and stay as they are, while devices
    // are empty and get filled. With no account present, the demo account is added and becomes
    // active.
    st.Certificates = {model::Certificate{.ID = "cert_ab12cd34"}};
    EnsureDemoFixturesWithSeed(&st, *first_);
    EXPECT_EQ(idsOf(st.Certificates), std::vector<std::string>{"cert_ab12cd34"});
    EXPECT_EQ(idsOf(st.Devices), (std::vector<std::string>{"device_01", "device_02", "device_03"}));
    EXPECT_EQ(st.Accounts.front().ID, "acct_demo");
    EXPECT_EQ(st.ActiveAccountID, "acct_demo");
  }
  // A null state must be accepted even when no seed is passed.
  EnsureDemoFixturesWithSeed(nullptr, std::nullopt);
}

TEST(Ensure, EmptyStateWithoutSeedBuildsOne) {
  State st;
  st.Accounts = {model::Account{.ID = "acct_mine"}};
  // With nullopt the function has to build a seed itself, including the slow key generation, which
  // is why the other cases hand one in.
  EnsureDemoFixturesWithSeed(&st, std::nullopt);
  // A newly added demo account goes to the front of the list, unlike in EnsureCases, where one
  // that is already present keeps its second place. It also becomes active, since no account had
  // been chosen.
  EXPECT_EQ(idsOf(st.Accounts), (std::vector<std::string>{"acct_demo", "acct_mine"}));
  EXPECT_EQ(st.ActiveAccountID, "acct_demo");
  EXPECT_EQ(st.Certificates.size(), 4u);
}

}  // namespace
}  // namespace vellumar::store
