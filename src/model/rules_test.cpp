// The reading and writing rules as the records meet them: optional flags
// and records, times with offsets, case-folded and unknown keys, wrong JSON
// types, null and empty containers, and secret members kept out of JSON.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"
#include "json/value.h"
#include "model/model.h"

namespace vellumar::model {
namespace {

template <class T>
std::string MustMarshal(const T& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

template <class T>
T MustUnmarshal(std::string_view text) {
  auto r = json::Unmarshal<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? *r : T{};
}

bool HasKey(std::string_view json, std::string_view key) {
  return json.find("\"" + std::string(key) + "\":") != std::string_view::npos;
}

TEST(SettingsJSON, DemoModeAbsentFalseAndTrueAreDistinct) {
  Settings s;
  EXPECT_FALSE(HasKey(MustMarshal(s), "demo_mode"));
  s.DemoMode = false;
  EXPECT_EQ(MustMarshal(s), R"({"upload_max_mb":0,"proxy":"","auto_accept":false,)"
                            R"("demo_mode":false,"advanced":{},"network":{}})");
  s.DemoMode = true;
  EXPECT_TRUE(HasKey(MustMarshal(s), "demo_mode"));

  struct {
    const char* json;
    std::optional<bool> want;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"demo_mode":null})", std::nullopt},
      {R"({"demo_mode":false})", false},
      {R"({"demo_mode":true})", true},
      {R"({"Demo_Mode":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MustUnmarshal<Settings>(c.json).DemoMode, c.want);
  }
}

TEST(SettingsJSON, FreeFormObjectsKeepEveryValue) {
  auto s = MustUnmarshal<Settings>(
      R"({"advanced":{"concurrency":4,"translate_url":"https://t.example",)"
      R"("agreements":{"a1":"2024-01-01T00:00:00Z"},"custom":[1,"x",null]},)"
      R"("network":{"proxy_enabled":true}})");
  ASSERT_NE(s.Advanced.find("concurrency"), s.Advanced.end());
  EXPECT_EQ(s.Advanced.at("concurrency").numberOr(0), 4);
  EXPECT_EQ(s.Advanced.at("translate_url").stringOr(""), "https://t.example");
  const auto* agreements = s.Advanced.at("agreements").asObject();
  ASSERT_NE(agreements, nullptr);
  EXPECT_EQ(agreements->at("a1").stringOr(""), "2024-01-01T00:00:00Z");
  ASSERT_NE(s.Advanced.at("custom").asArray(), nullptr);
  EXPECT_EQ(s.Advanced.at("custom").asArray()->size(), 3u);
  EXPECT_TRUE(s.Network.at(std::string(kNetworkProxyEnabled)).boolOr(false));
  // Written back with keys in byte order, untouched otherwise.
  EXPECT_EQ(MustMarshal(s),
            R"({"upload_max_mb":0,"proxy":"","auto_accept":false,)"
            R"("advanced":{"agreements":{"a1":"2024-01-01T00:00:00Z"},"concurrency":4,)"
            R"("custom":[1,"x",null],"translate_url":"https://t.example"},)"
            R"("network":{"proxy_enabled":true}})");
}

TEST(TimeJSON, OffsetAndInstantSurviveARoundTrip) {
  struct {
    const char* text;
    int offset;
    int64_t unixSec;
    int32_t nanos;
  } cases[] = {
      {"2024-03-05T10:20:30+08:00", 8 * 3600, 1709605230, 0},
      {"2024-03-05T10:20:30.000000001+08:00", 8 * 3600, 1709605230, 1},
      {"2024-03-05T02:20:30Z", 0, 1709605230, 0},
      {"2024-03-04T20:50:30.25-05:30", -(5 * 3600 + 30 * 60), 1709605230, 250000000},
      {"9999-12-31T23:59:59.999999999Z", 0, 253402300799, 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string json = std::string(R"({"id":"acct_1","last_used_at":")") + c.text + "\"}";
    auto a = MustUnmarshal<Account>(json);
    EXPECT_EQ(a.LastUsedAt.Offset(), c.offset);
    EXPECT_EQ(a.LastUsedAt.UnixSeconds(), c.unixSec);
    EXPECT_EQ(a.LastUsedAt.Nanosecond(), c.nanos);
    auto again = MustUnmarshal<Account>(MustMarshal(a));
    EXPECT_EQ(again.LastUsedAt, a.LastUsedAt);  // same instant and same offset
    EXPECT_NE(MustMarshal(a).find(std::string("\"") + c.text + "\""), std::string::npos);
  }
}

TEST(TimeJSON, MissingOrNullTimeIsTheZeroTime) {
  for (const char* json : {R"({})", R"({"created_at":null})", R"({"created_at":"0001-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(MustUnmarshal<Device>(json).CreatedAt.IsZero());
  }
}

// Times under an "omitted when empty" key are still always written.
TEST(TimeJSON, UnsetTimesAreWrittenAsTheZeroTime) {
  App app;
  app.ID = "app_1";
  EXPECT_TRUE(HasKey(MustMarshal(app), "icon_checked_at"));
  CustomerReview r;
  r.Response = CustomerReviewResponse{.ID = "crr_1", .ResponseBody = "Thanks"};
  EXPECT_NE(MustMarshal(r).find(R"("response":{"id":"crr_1","response_body":"Thanks",)"
                                R"("last_modified_date":"0001-01-01T00:00:00Z"})"),
            std::string::npos);
}

TEST(RecordRead, KeysDifferingOnlyInCaseFillTheField) {
  auto a = MustUnmarshal<Account>(
      R"({"ID":"acct_1","Mode":"web","DISPLAY_NAME":"Me","Last_Used_At":"2024-01-02T03:04:05Z",)"
      R"("Has_API_Key":true})");
  EXPECT_EQ(a.ID, "acct_1");
  EXPECT_EQ(a.Mode, "web");
  EXPECT_EQ(a.DisplayName, "Me");
  EXPECT_EQ(a.LastUsedAt.UnixSeconds(), 1704164645);
  EXPECT_TRUE(a.HasAPIKey);

  auto t = MustUnmarshal<CertificateType>(R"({"NeedsOwner":true,"NAME":"IOS_PUSH"})");
  EXPECT_TRUE(t.NeedsOwner);
  EXPECT_EQ(t.Name, "IOS_PUSH");
  // The camel-case key itself also reads, and is the key that is written.
  EXPECT_TRUE(MustUnmarshal<CertificateType>(R"({"needsOwner":true})").NeedsOwner);
  EXPECT_TRUE(HasKey(MustMarshal(t), "needsOwner"));
  EXPECT_FALSE(HasKey(MustMarshal(t), "needs_owner"));

  // Nested records follow the same rule.
  auto app = MustUnmarshal<App>(R"({"Versions":[{"Version_String":"2.0"}]})");
  ASSERT_EQ(app.Versions.size(), 1u);
  EXPECT_EQ(app.Versions[0].VersionString, "2.0");
}

TEST(RecordRead, UnknownKeysAreSkipped) {
  auto t = MustUnmarshal<Team>(
      R"({"id":"T1","future":{"deep":[1,{"x":null}]},"name":"N","extra":[true],"n":-1.5e300,)"
      R"("roles":["ADMIN"],"s":"\u00e9"})");
  EXPECT_EQ(t.ID, "T1");
  EXPECT_EQ(t.Name, "N");
  EXPECT_EQ(t.Roles, std::vector<std::string>{"ADMIN"});
  EXPECT_EQ(MustMarshal(t).find("future"), std::string::npos);
}

TEST(RecordRead, NullEmptyAndMissingContainersReadAlike) {
  for (const char* json : {R"({})", R"({"device_ids":null,"certificate_ids":null})",
                           R"({"device_ids":[],"certificate_ids":[]})"}) {
    SCOPED_TRACE(json);
    auto p = MustUnmarshal<Profile>(json);
    EXPECT_TRUE(p.DeviceIDs.empty());
    EXPECT_TRUE(p.CertificateIDs.empty());
  }
  for (const char* json : {R"({})", R"({"beta_notes":null})", R"({"beta_notes":{}})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(MustUnmarshal<Build>(json).BetaNotes.empty());
  }
  for (const char* json : {R"({})", R"({"advanced":null,"network":null})"}) {
    SCOPED_TRACE(json);
    auto s = MustUnmarshal<Settings>(json);
    EXPECT_TRUE(s.Advanced.empty());
    EXPECT_TRUE(s.Network.empty());
  }
  // A null scalar leaves the field empty too.
  auto d = MustUnmarshal<Device>(R"({"id":null,"enabled":null,"model":null})");
  EXPECT_EQ(d, Device{});
}

// A value of the wrong JSON type anywhere fails the whole read.
TEST(RecordRead, WrongTypeFailsTheRead) {
  struct Case {
    const char* name;
    std::function<base::Error()> read;
  };
  auto read = [](auto tag, const char* json) {
    using T = typename decltype(tag)::type;
    return [json] { return json::Unmarshal<T>(json).error(); };
  };
  Case cases[] = {
      {"text for flag", read(std::type_identity<Account>{}, R"({"remember":"yes"})")},
      {"number for text", read(std::type_identity<Account>{}, R"({"id":7})")},
      {"number for time", read(std::type_identity<Account>{}, R"({"last_used_at":12})")},
      {"bad time text", read(std::type_identity<Account>{}, R"({"last_used_at":"yesterday"})")},
      {"date only for time", read(std::type_identity<Account>{}, R"({"last_used_at":"2024-01-02"})")},
      {"text for list", read(std::type_identity<Team>{}, R"({"roles":"ADMIN"})")},
      {"number in text list", read(std::type_identity<Team>{}, R"({"roles":["ADMIN",1]})")},
      {"text for integer", read(std::type_identity<Settings>{}, R"({"upload_max_mb":"512"})")},
      {"fraction for integer", read(std::type_identity<Screenshot>{}, R"({"size":1.5})")},
      {"list for free-form object", read(std::type_identity<Settings>{}, R"({"advanced":[]})")},
      {"text for optional flag", read(std::type_identity<Settings>{}, R"({"demo_mode":"true"})")},
      {"list for map", read(std::type_identity<Build>{}, R"({"beta_notes":["x"]})")},
      {"number in text map", read(std::type_identity<Build>{}, R"({"beta_notes":{"en-US":1}})")},
      {"text in number map", read(std::type_identity<AppPrice>{}, R"({"manual_prices":{"USA":"0.99"}})")},
      {"text for float", read(std::type_identity<AppPrice>{}, R"({"customer_price":"0.99"})")},
      {"object for list", read(std::type_identity<App>{}, R"({"versions":{}})")},
      {"wrong type deep inside", read(std::type_identity<App>{}, R"({"versions":[{"localizations":[{"screenshot_sets":[{"screenshots":[{"width":"9"}]}]}]}]})")},
      {"text for optional record", read(std::type_identity<Version>{}, R"({"review_info":"none"})")},
      {"list for nested record", read(std::type_identity<AppInfo>{}, R"({"age_rating":[]})")},
      {"number for optional time", read(std::type_identity<AppPrivacy>{}, R"({"published_at":0})")},
      {"list for record", read(std::type_identity<Team>{}, R"([])")},
      {"not JSON", read(std::type_identity<Team>{}, R"({"id":)")},
      {"case-folded key with wrong type", read(std::type_identity<Device>{}, R"({"ENABLED":"yes"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.read();
    EXPECT_TRUE(err) << "read succeeded";
    if (err) {
      EXPECT_FALSE(err.message().empty());
    }
  }
}

TEST(SecretMembers, NeverWrittenWhateverTheyHold) {
  Certificate c;
  c.ID = "cert_1";
  c.P12Base64 = "SECRET-P12";
  c.CerBase64 = "SECRET-CER";
  c.Password = "SECRET-PW";
  Profile p;
  p.ID = "profile_1";
  p.ContentBase64 = "SECRET-CONTENT";
  FileRecord f;
  f.ID = "file_1";
  f.Name = "App.ipa";
  f.Path = "/SECRET/PATH/file_1_App.ipa";
  ReviewDetailInfo review;
  review.DemoAccountName = "reviewer";
  review.DemoAccountPassword = "SECRET-DEMO";
  Version withReview;
  withReview.ID = "ver_1";
  withReview.ReviewInfo = review;
  const std::string texts[] = {MustMarshal(c), MustMarshal(p), MustMarshal(f), MustMarshal(review),
                               MustMarshal(withReview)};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find("SECRET"), std::string::npos);
    for (const char* key : {"p12", "cer", "password", "content", "path", "p8", "demo_account_password"}) {
      EXPECT_FALSE(HasKey(t, key)) << key;
    }
  }
  // has_p12 and has_cer are written whatever the secrets hold.
  EXPECT_TRUE(HasKey(texts[0], "has_p12"));
  EXPECT_TRUE(HasKey(texts[0], "has_cer"));
}

TEST(SecretMembers, NeverReadFromTheRecordObject) {
  auto c = MustUnmarshal<Certificate>(
      R"({"id":"cert_1","p12":"X","cer":"Y","password":"Z","P12Base64":"X","CerBase64":"Y",)"
      R"("Password":"Z","p12_base64":"X","cer_base64":"Y"})");
  EXPECT_EQ(c.ID, "cert_1");
  EXPECT_TRUE(c.P12Base64.empty());
  EXPECT_TRUE(c.CerBase64.empty());
  EXPECT_TRUE(c.Password.empty());

  auto p = MustUnmarshal<Profile>(
      R"({"id":"profile_1","content":"X","ContentBase64":"X","content_base64":"X",)"
      R"("profile_content":{"profile_1":"X"}})");
  EXPECT_TRUE(p.ContentBase64.empty());

  auto f = MustUnmarshal<FileRecord>(R"({"id":"file_1","path":"/etc/passwd","Path":"/x"})");
  EXPECT_TRUE(f.Path.empty());

  // The demo-account password is the one secret still read from its record
  // (documents written before its side map), and it is never written back.
  auto r = MustUnmarshal<ReviewDetailInfo>(R"({"demo_account_name":"n","demo_account_password":"pw"})");
  EXPECT_EQ(r.DemoAccountPassword, "pw");
  EXPECT_FALSE(HasKey(MustMarshal(r), "demo_account_password"));

  // An account carries no credential at all: secret keys inside an account
  // object are skipped and never come back out.
  auto a = MustUnmarshal<Account>(
      R"({"id":"acct_1","p8":"-----BEGIN PRIVATE KEY-----","portal_cookies":"c=1",)"
      R"("trust_tokens":"t"})");
  EXPECT_EQ(a.ID, "acct_1");
  const std::string out = MustMarshal(a);
  for (const char* key : {"p8", "portal_cookies", "trust_tokens"}) EXPECT_FALSE(HasKey(out, key));
}

TEST(AccountSecretJSON, OnlyFilledKeysAreWritten) {
  AccountSecret s;
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(MustMarshal(s), "{}");
  s.P8PEM = "key";
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(MustMarshal(s), R"({"p8":"key"})");
  s = AccountSecret{.PortalCookies = "c=1"};
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(MustMarshal(s), R"({"portal_cookies":"c=1"})");
  EXPECT_EQ(MustUnmarshal<AccountSecret>(R"({"trust_tokens":"t"})").TrustTokens, "t");
}

// Omission rules the record tables mark explicitly.
TEST(RecordWrite, OmissionCases) {
  struct Case {
    const char* name;
    std::string json;
    const char* key;
    bool present;
  };
  Team noRoles;
  Version noReview;
  Version emptyReview;
  emptyReview.ReviewInfo = ReviewDetailInfo{};
  Build unanswered;
  Build answeredNo;
  answeredNo.UsesNonExemptEncryption = false;
  Profile emptyBundle;
  Certificate emptyBundleCert;
  AppPrivacy unpublished;
  AppPrivacy published;
  published.PublishedAt = base::Time::Date(2024, 6, 1, 0, 0, 0);
  PushChannel certMode;
  certMode.AuthMode = std::string(kPushAuthCert);
  certMode.CertID = "cert_1";
  GameCenterItem leaderboard{.ID = "lb_1", .SortOrder = std::string(kSortHighToLow)};
  GameCenterItem achievement{.ID = "ach_1", .Points = 10};
  UDIDSession open{.ID = "udid_1", .Code = "A1B2C3", .State = std::string(kUDIDWaiting)};
  PushRecord delivered{.Status = std::string(kPushStatusDelivered)};
  Case cases[] = {
      {"team without roles", MustMarshal(noRoles), "roles", false},
      {"team keeps free_account false", MustMarshal(noRoles), "free_account", true},
      {"version without review info", MustMarshal(noReview), "review_info", false},
      {"version with empty review info", MustMarshal(emptyReview), "review_info", true},
      {"unanswered compliance", MustMarshal(unanswered), "uses_non_exempt_encryption", false},
      {"compliance answered false", MustMarshal(answeredNo), "uses_non_exempt_encryption", true},
      {"build without beta notes", MustMarshal(unanswered), "beta_notes", false},
      {"profile keeps empty bundle_id", MustMarshal(emptyBundle), "bundle_id", true},
      {"certificate drops empty bundle_id", MustMarshal(emptyBundleCert), "bundle_id", false},
      {"unpublished privacy", MustMarshal(unpublished), "published_at", false},
      {"published privacy", MustMarshal(published), "published_at", true},
      {"cert-mode channel key_id", MustMarshal(certMode), "key_id", false},
      {"cert-mode channel team_id", MustMarshal(certMode), "team_id", false},
      {"cert-mode channel has_key", MustMarshal(certMode), "has_key", false},
      {"leaderboard without points", MustMarshal(leaderboard), "points", false},
      {"achievement without sort order", MustMarshal(achievement), "sort_order", false},
      {"achievement points", MustMarshal(achievement), "points", true},
      {"open session udid", MustMarshal(open), "udid", false},
      {"open session device_name", MustMarshal(open), "device_name", false},
      {"open session product", MustMarshal(open), "product", false},
      {"open session serial", MustMarshal(open), "serial", false},
      {"open session version", MustMarshal(open), "version", false},
      {"delivered push error", MustMarshal(delivered), "error", false},
      {"review without response", MustMarshal(CustomerReview{}), "response", false},
      {"group without testers", MustMarshal(BetaGroup{}), "testers", true},
      {"group without builds", MustMarshal(BetaGroup{}), "distributed_build_ids", false},
      {"experiment traffic 0", MustMarshal(AppExperiment{}), "traffic_proportion", true},
      {"experiment treatments 0", MustMarshal(AppExperiment{}), "treatments_count", true},
      {"localization without sets", MustMarshal(Localization{}), "screenshot_sets", false},
      {"app info age rating", MustMarshal(AppInfo{}), "age_rating", true},
      {"app info kids band", MustMarshal(AppInfo{}), "kids_age_band", false},
      {"price without manual prices", MustMarshal(AppPrice{}), "manual_prices", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasKey(c.json, c.key), c.present) << c.json;
  }
  EXPECT_EQ(MustMarshal(emptyReview).substr(MustMarshal(emptyReview).find("\"review_info\"")),
            R"("review_info":{"demo_account_required":false}})");
}

TEST(RecordRead, OptionalRecordAbsentVersusPresent) {
  EXPECT_FALSE(MustUnmarshal<Version>(R"({"id":"ver_1"})").ReviewInfo.has_value());
  EXPECT_FALSE(MustUnmarshal<Version>(R"({"review_info":null})").ReviewInfo.has_value());
  auto v = MustUnmarshal<Version>(R"({"review_info":{}})");
  ASSERT_TRUE(v.ReviewInfo.has_value());
  EXPECT_EQ(*v.ReviewInfo, ReviewDetailInfo{});

  EXPECT_FALSE(MustUnmarshal<Build>(R"({})").UsesNonExemptEncryption.has_value());
  EXPECT_EQ(MustUnmarshal<Build>(R"({"uses_non_exempt_encryption":false})").UsesNonExemptEncryption,
            std::optional<bool>(false));
  EXPECT_FALSE(MustUnmarshal<CustomerReview>(R"({"response":null})").Response.has_value());
}

TEST(RecordWrite, PricesAreShortestNumbers) {
  AppPrice p;
  p.CustomerPrice = 0.99;
  p.Proceeds = 4;
  p.ManualPrices = {{"USA", 0.99}, {"CHN", 6}, {"AUS", 1.49}};
  const std::string out = MustMarshal(p);
  EXPECT_NE(out.find(R"("customer_price":0.99,"proceeds":4,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("manual_prices":{"AUS":1.49,"CHN":6,"USA":0.99})"), std::string::npos)
      << out;
  EXPECT_EQ(MustUnmarshal<AppPrice>(out), p);
}

TEST(RecordWrite, NonFiniteNumberFailsTheWrite) {
  AppPrice p;
  p.CustomerPrice = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::Marshal(p).ok());
  p.CustomerPrice = 0;
  p.ManualPrices["USA"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Marshal(p).ok());
}

// Whole records survive a marshal and unmarshal unchanged (member for
// member, secrets aside).
TEST(RecordJSON, NestedRecordsRoundTrip) {
  App app;
  app.ID = "app_1";
  app.CreatedAt = base::Time::Date(2024, 1, 2, 3, 4, 5, 6, 8 * 3600);
  Version v;
  v.ID = "ver_1";
  v.AppID = "app_1";
  v.ReviewInfo = ReviewDetailInfo{.ContactEmail = "a@example.com", .DemoAccountRequired = true};
  v.ReviewInfo->Attachments.push_back(ReviewAttachment{.ID = "revatt_1", .Size = 3});
  Localization loc;
  loc.Locale = "zh-Hans";
  loc.Description = "多行\n说明 <b> & \"quoted\"";
  ScreenshotSet set{.ID = "set_1", .DisplayType = "IPAD_PRO_3GEN_129"};
  set.Screenshots.push_back(Screenshot{.ID = "shot_1", .Size = 1, .Width = 2048, .Height = 2732});
  loc.ScreenshotSets.push_back(set);
  loc.PreviewSets.push_back(PreviewSet{.ID = "pset_1"});
  v.Localizations.push_back(loc);
  app.Versions.push_back(v);
  EXPECT_EQ(MustUnmarshal<App>(MustMarshal(app)), app);

  GameCenterConfig gc{.AppID = "app_1", .Enabled = true};
  gc.Leaderboards.push_back(GameCenterItem{.ID = "lb_1", .SortOrder = "LOW_TO_HIGH"});
  gc.Leaderboards[0].Localizations.push_back(
      GameCenterLocalization{.Locale = "en-US", .FormatterSuffix = " pts"});
  gc.Achievements.push_back(GameCenterItem{.ID = "ach_1", .Points = 100});
  EXPECT_EQ(MustUnmarshal<GameCenterConfig>(MustMarshal(gc)), gc);
}

}  // namespace
}  // namespace vellumar::model
