// Exact JSON forms of every record: the empty record (which keys are always
// written, which are omitted when empty) and a fully filled record read and
// written back byte for byte (key spelling, key order, nesting).
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/node.h"
#include "json/record.h"
#include "model/model.h"

namespace vellumar::model {
namespace {

#define ZERO "\"0001-01-01T00:00:00Z\""

struct RecordCase {
  std::string name;
  std::function<base::Result<std::string>()> marshalEmpty;
  std::function<base::Result<std::string>(std::string_view)> roundTrip;
  std::string json;  // expected text
};

template <class T>
base::Result<std::string> RoundTrip(std::string_view text) {
  auto v = TRY(json::Unmarshal<T>(text));
  return json::Marshal(v);
}

template <class T>
RecordCase Case(std::string name, std::string json) {
  return RecordCase{std::move(name), [] { return json::Marshal(T{}); }, &RoundTrip<T>,
                    std::move(json)};
}

// The JSON text of every record type marshalled from its default value.
std::vector<RecordCase> EmptyRecords() {
  return {
      Case<Account>("Account", R"({"id":"","mode":"","display_name":"","last_used_at":)" ZERO
                               R"(,"remember":false,"all_apps_visible":false})"),
      Case<AccountSecret>("AccountSecret", "{}"),
      Case<Team>("Team", R"({"id":"","name":"","type":"","status":"","free_account":false,)"
                         R"("all_apps_visible":false})"),
      Case<Settings>("Settings", R"({"upload_max_mb":0,"proxy":"","auto_accept":false,)"
                                 R"("advanced":{},"network":{}})"),
      Case<Certificate>("Certificate",
                        R"({"id":"","name":"","display_name":"","type":"","platform":"",)"
                        R"("status":"","serial_no":"","expires_at":)" ZERO
                        R"(,"created_at":)" ZERO
                        R"(,"has_p12":false,"has_cer":false,"cloud_backed_up":false})"),
      Case<CertificateType>("CertificateType", R"({"name":"","title":"","group":"",)"
                                               R"("platform":"","needsOwner":false})"),
      Case<Profile>("Profile", R"({"id":"","name":"","bundle_id_id":"","bundle_id":"",)"
                               R"("type":"","platform":"","status":"","uuid":"","expires_at":)" ZERO
                               R"(,"created_at":)" ZERO
                               R"(,"device_ids":[],"certificate_ids":[]})"),
      Case<Device>("Device", R"({"id":"","name":"","udid":"","platform":"","status":"",)"
                             R"("enabled":false,"created_at":)" ZERO "}"),
      Case<Bundle>("Bundle", R"({"id":"","identifier":"","name":"","capabilities":[],)"
                             R"("created_at":)" ZERO "}"),
      Case<App>("App", R"({"id":"","name":"","bundle_id":"","sku":"","primary_locale":"",)"
                       R"("platform":"","status":"","icon_checked_at":)" ZERO
                       R"(,"created_at":)" ZERO "}"),
      Case<Version>("Version", R"({"id":"","app_id":"","version_string":"","platform":"",)"
                               R"("state":"","release_type":"","created_at":)" ZERO "}"),
      Case<Localization>("Localization",
                         R"({"id":"","locale":"","name":"","subtitle":"","description":"",)"
                         R"("keywords":"","promotional_text":"","whats_new":"",)"
                         R"("support_url":""})"),
      Case<ScreenshotSet>("ScreenshotSet", R"({"id":"","display_type":"","screenshots":[]})"),
      Case<PreviewSet>("PreviewSet", R"({"id":"","display_type":"","previews":[]})"),
      Case<Screenshot>("Screenshot", R"({"id":"","file_name":"","size":0,"state":"",)"
                                     R"("created_at":)" ZERO "}"),
      Case<ReviewDetailInfo>("ReviewDetailInfo", R"({"demo_account_required":false})"),
      Case<ReviewAttachment>("ReviewAttachment", R"({"id":"","file_name":"","size":0,)"
                                                 R"("state":"","created_at":)" ZERO "}"),
      Case<Build>("Build", R"({"id":"","app_id":"","version":"","build_number":"",)"
                           R"("platform":"","processing_state":"","uploaded_at":)" ZERO
                           R"(,"expires_at":)" ZERO "}"),
      Case<AgeRating>("AgeRating",
                      R"({"alcohol_tobacco_or_drug_use":"","contests":"",)"
                      R"("gambling_simulated":"","horror_or_fear_themes":"",)"
                      R"("mature_or_suggestive_themes":"","medical_or_treatment_info":"",)"
                      R"("profanity_or_crude_humor":"","sexual_content_graphic_and_nudity":"",)"
                      R"("sexual_content_or_nudity":"","violence_cartoon_or_fantasy":"",)"
                      R"("violence_realistic":"",)"
                      R"("violence_realistic_prolonged_graphic_or_sadistic":"",)"
                      R"("gambling":false,"unrestricted_web_access":false,)"
                      R"("seventeen_plus":false})"),
      Case<AppInfo>("AppInfo",
                    R"({"app_id":"","name":"","subtitle":"","bundle_id":"","sku":"",)"
                    R"("primary_locale":"","primary_category":"","content_rights":"",)"
                    R"("privacy_policy_url":"","age_rating":{"alcohol_tobacco_or_drug_use":"",)"
                    R"("contests":"","gambling_simulated":"","horror_or_fear_themes":"",)"
                    R"("mature_or_suggestive_themes":"","medical_or_treatment_info":"",)"
                    R"("profanity_or_crude_humor":"","sexual_content_graphic_and_nudity":"",)"
                    R"("sexual_content_or_nudity":"","violence_cartoon_or_fantasy":"",)"
                    R"("violence_realistic":"",)"
                    R"("violence_realistic_prolonged_graphic_or_sadistic":"",)"
                    R"("gambling":false,"unrestricted_web_access":false,)"
                    R"("seventeen_plus":false},"updated_at":)" ZERO "}"),
      Case<AppPrice>("AppPrice", R"({"app_id":"","currency":"","price_point":"",)"
                                 R"("base_territory":"","customer_price":0,"proceeds":0,)"
                                 R"("updated_at":)" ZERO "}"),
      Case<AppAvailability>("AppAvailability",
                            R"({"app_id":"","available":false,)"
                            R"("available_in_new_territories":false,"territories":[],)"
                            R"("pre_order":false,"release_date":"","updated_at":)" ZERO "}"),
      Case<AppPrivacy>("AppPrivacy", R"({"app_id":"","collected":false,"tracking":false,)"
                                     R"("published":false,"items":[],"updated_at":)" ZERO "}"),
      Case<DataUsageItem>("DataUsageItem", R"({"category":"","purposes":[],)"
                                           R"("linked_to_user":false,"used_for_tracking":false})"),
      Case<AppAsset>("AppAsset", R"({"id":"","app_id":"","name":"","kind":"","size":0,)"
                                 R"("created_at":)" ZERO "}"),
      Case<IAP>("IAP", R"({"id":"","app_id":"","product_id":"","reference_name":"",)"
                       R"("type":"","state":"","created_at":)" ZERO "}"),
      Case<IAPLocalization>("IAPLocalization", R"({"locale":"","name":""})"),
      Case<SubscriptionGroup>("SubscriptionGroup", R"({"id":"","app_id":"",)"
                                                   R"("reference_name":"","created_at":)" ZERO
                                                   "}"),
      Case<BetaGroup>("BetaGroup", R"({"id":"","app_id":"","name":"","type":"",)"
                                   R"("public_link":"","public_link_enabled":false,)"
                                   R"("feedback_enabled":false,"testers":[],"created_at":)" ZERO
                                   "}"),
      Case<BetaTester>("BetaTester", R"({"id":"","email":"","state":"","added_at":)" ZERO "}"),
      Case<CustomProductPage>("CustomProductPage",
                              R"({"id":"","app_id":"","name":"","url":"","visible":false,)"
                              R"("state":"","created_at":)" ZERO "}"),
      Case<CustomProductPageLocalization>("CustomProductPageLocalization",
                                          R"({"id":"","locale":""})"),
      Case<AppExperiment>("AppExperiment",
                          R"({"id":"","app_id":"","name":"","platform":"",)"
                          R"("traffic_proportion":0,"state":"","treatments_count":0,)"
                          R"("created_at":)" ZERO "}"),
      Case<ExperimentTreatment>("ExperimentTreatment", R"({"id":"","name":""})"),
      Case<GameCenterConfig>("GameCenterConfig",
                             R"({"app_id":"","enabled":false,"challenges":false,)"
                             R"("leaderboards":[],"achievements":[],"updated_at":)" ZERO "}"),
      Case<GameCenterItem>("GameCenterItem", R"({"id":"","name":"","reference":""})"),
      Case<GameCenterLocalization>("GameCenterLocalization", R"({"locale":"","name":""})"),
      Case<CustomerReview>("CustomerReview", R"({"id":"","app_id":"","rating":0,)"
                                             R"("created_date":)" ZERO "}"),
      Case<CustomerReviewResponse>("CustomerReviewResponse",
                                   R"({"id":"","response_body":"","last_modified_date":)" ZERO
                                   "}"),
      Case<PushChannel>("PushChannel", R"({"id":"","name":"","env":"","bundle_id":"",)"
                                       R"("created_at":)" ZERO "}"),
      Case<PushDevice>("PushDevice", R"({"id":"","token":"","name":"","created_at":)" ZERO "}"),
      Case<PushRecord>("PushRecord", R"({"id":"","channel_id":"","device_id":"","token":"",)"
                                     R"("title":"","body":"","env":"","status":"",)"
                                     R"("created_at":)" ZERO "}"),
      Case<UDIDSession>("UDIDSession", R"({"id":"","code":"","state":"","created_at":)" ZERO
                                       R"(,"expires_at":)" ZERO "}"),
      Case<FileRecord>("FileRecord", R"({"id":"","name":"","kind":"","size":0,"created_at":)" ZERO
                                     "}"),
  };
}

TEST(RecordJSON, EmptyRecordKeySets) {
  for (const auto& c : EmptyRecords()) {
    SCOPED_TRACE(c.name);
    auto got = c.marshalEmpty();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.json);
  }
}

// Reading the empty form back and writing it again changes nothing: the
// zero time, empty lists and empty free-form objects survive a round trip.
TEST(RecordJSON, EmptyRecordsReadBack) {
  for (const auto& c : EmptyRecords()) {
    SCOPED_TRACE(c.name);
    auto got = c.roundTrip(c.json);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.json);
  }
}

#define T1 "\"2024-05-06T07:08:09Z\""
#define T2 "\"2024-05-06T07:08:09.123456789+08:00\""
#define T3 "\"2023-12-31T23:59:59.5-05:30\""

const char* const kScreenshot =
    R"({"id":"shot_1a2b3c4d","file_name":"home.png","size":123456,"state":"COMPLETE",)"
    R"("url":"/api/account/screenshots/shot_1a2b3c4d/file","width":1290,"height":2796,)"
    R"("created_at":)" T1 "}";
const char* const kReviewAttachment =
    R"({"id":"revatt_1","file_name":"notes.pdf","size":99,"state":"UPLOAD_COMPLETE",)"
    R"("created_at":)" T3 "}";
const char* const kAgeRating =
    R"({"alcohol_tobacco_or_drug_use":"NONE","contests":"INFREQUENT_OR_MILD",)"
    R"("gambling_simulated":"NONE","horror_or_fear_themes":"FREQUENT_OR_INTENSE",)"
    R"("mature_or_suggestive_themes":"NONE","medical_or_treatment_info":"NONE",)"
    R"("profanity_or_crude_humor":"NONE","sexual_content_graphic_and_nudity":"NONE",)"
    R"("sexual_content_or_nudity":"NONE","violence_cartoon_or_fantasy":"INFREQUENT_OR_MILD",)"
    R"("violence_realistic":"NONE",)"
    R"("violence_realistic_prolonged_graphic_or_sadistic":"NONE",)"
    R"("gambling":true,"unrestricted_web_access":true,"kids_age_band":"FIVE_AND_UNDER",)"
    R"("seventeen_plus":true})";

// Every member set: each key must be spelled and placed as the stored
// format has it, so the text must come back unchanged.
std::vector<RecordCase> FullRecords() {
  const std::string shot = kScreenshot;
  const std::string att = kReviewAttachment;
  const std::string age = kAgeRating;
  return {
      Case<Account>("Account",
                    R"({"id":"acct_1a2b3c4d","mode":"apikey","apple_id":"dev@example.com",)"
                    R"("display_name":"Dev","key_id":"KEY1234567","issuer_id":"iss-1",)"
                    R"("team_id":"ABCDE12345","team_name":"Example Ltd","last_used_at":)" T2
                    R"(,"remember":true,"developer_type":"Individual","all_apps_visible":true,)"
                    R"("has_api_key":true,"api_key_file":"AuthKey_KEY1234567.p8",)"
                    R"("has_portal_session":true,"has_free_team":true,)"
                    R"("fallback_account_id":"acct_99999999"})"),
      Case<AccountSecret>("AccountSecret",
                          R"({"p8":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----",)"
                          R"("portal_cookies":"myacinfo=abc; dqsid=def","trust_tokens":"tt1"})"),
      Case<Team>("Team", R"({"id":"ABCDE12345","name":"Example","type":"Company/Organization",)"
                         R"("status":"active","agent_email":"holder@example.com",)"
                         R"("roles":["ADMIN","DEVELOPER"],"membership":"ACCOUNT_HOLDER",)"
                         R"("free_account":true,"all_apps_visible":true})"),
      Case<Settings>(
          "Settings",
          R"({"upload_max_mb":2048,"proxy":"socks5h://127.0.0.1:1080","auto_accept":true,)"
          R"("demo_mode":true,"fallback_account_id":"acct_2",)"
          R"("advanced":{"agreements":{"terms-1":"2024-01-01T00:00:00Z"},"chunk_retries":3,)"
          R"("concurrency":4,"default_platform":"IOS","extra":[1.5,true,null,{"k":"v"}]},)"
          R"("network":{"device_reset_permission":"2024-02-02T00:00:00Z","proxy":"",)"
          R"("proxy_enabled":false}})"),
      Case<Certificate>(
          "Certificate",
          R"({"id":"cert_1","name":"Dev cert","display_name":"Apple Development: Jane Doe",)"
          R"("type":"IOS_DEVELOPMENT","platform":"IOS","status":"ISSUED","serial_no":"0A1B2C",)"
          R"("expires_at":)" T1 R"(,"created_at":)" T3
          R"(,"has_p12":true,"has_cer":true,"cloud_backed_up":true,)"
          R"("bundle_id":"com.example.push"})"),
      Case<CertificateType>("CertificateType",
                            R"({"name":"IOS_PUSH","title":"Push \u0026 Sandbox",)"
                            R"("group":"Services","platform":"IOS","needsOwner":true})"),
      Case<Profile>("Profile",
                    R"({"id":"profile_1","name":"Dev profile","bundle_id_id":"bundle_1",)"
                    R"("bundle_id":"com.example.demo","type":"IOS_APP_DEVELOPMENT",)"
                    R"("platform":"IOS","status":"ACTIVE",)"
                    R"("uuid":"9f1c2d3e-0000-4000-8000-000000000001","expires_at":)" T1
                    R"(,"created_at":)" T2
                    R"(,"device_ids":["device_1","device_2"],"certificate_ids":["cert_1"]})"),
      Case<Device>("Device", R"({"id":"device_1","name":"Jane iPhone",)"
                             R"("udid":"00008030-001A2B3C4D5E6F70","platform":"IOS",)"
                             R"("status":"ENABLED","enabled":true,"model":"iPhone 15 Pro",)"
                             R"("created_at":)" T1 "}"),
      Case<Bundle>("Bundle", R"({"id":"bundle_1","identifier":"com.example.demo","name":"Demo",)"
                             R"("capabilities":["PUSH_NOTIFICATIONS","IN_APP_PURCHASE"],)"
                             R"("created_at":)" T1 "}"),
      Case<Screenshot>("Screenshot", shot),
      Case<ScreenshotSet>("ScreenshotSet",
                          R"({"id":"set_1","display_type":"IPHONE_6_7","screenshots":[)" + shot +
                              "," + shot + "]}"),
      Case<PreviewSet>("PreviewSet",
                       R"({"id":"pset_1","display_type":"IPHONE_6_7","previews":[)"
                       R"({"id":"prev_1","file_name":"p.mp4","size":1,"state":"COMPLETE",)"
                       R"("created_at":)" T1 "}]}"),
      Case<Localization>(
          "Localization",
          R"({"id":"loc_1","locale":"en-US","name":"Demo","subtitle":"Sub",)"
          R"("description":"Line 1\nLine 2","keywords":"a,b","promotional_text":"Promo",)"
          R"("whats_new":"Fixes","support_url":"https://example.com/support",)"
          R"("screenshot_sets":[{"id":"set_1","display_type":"IPHONE_6_7","screenshots":[)" +
              shot +
              R"(]}],"preview_sets":[{"id":"pset_1","display_type":"IPHONE_6_7","previews":[]}]})"),
      Case<ReviewAttachment>("ReviewAttachment", att),
      Case<ReviewDetailInfo>(
          "ReviewDetailInfo",
          R"({"id":"rev_1","contact_first_name":"Jane","contact_last_name":"Doe",)"
          R"("contact_phone":"+1 555 0100","contact_email":"jane@example.com",)"
          R"("demo_account_name":"demo",)"
          R"("demo_account_required":true,"notes":"Notes","attachments":[)" +
              att + "]}"),
      Case<Version>(
          "Version",
          R"({"id":"ver_1","app_id":"app_1","version_string":"1.0.0","build_number":"100",)"
          R"("platform":"IOS","state":"PREPARE_FOR_SUBMISSION","release_type":"MANUAL",)"
          R"("copyright":"2024 Example","created_at":)" T1
          R"(,"localizations":[{"id":"loc_1","locale":"en-US","name":"","subtitle":"",)"
          R"("description":"","keywords":"","promotional_text":"","whats_new":"",)"
          R"("support_url":""}],"review_detail":"Review notes",)"
          R"("review_info":{"demo_account_required":false},"build_id":"build_1",)"
          R"("phased_release":"ACTIVE"})"),
      Case<App>("App",
                R"({"id":"app_1","name":"Demo","bundle_id":"com.example.demo","sku":"SKU1",)"
                R"("primary_locale":"en-US","platform":"IOS","status":"READY_FOR_SALE",)"
                R"("icon_url":"https://example.com/i.png","icon_checked_at":)" T3
                R"(,"created_at":)" T1
                R"(,"versions":[{"id":"ver_1","app_id":"app_1","version_string":"1.0.0",)"
                R"("platform":"IOS","state":"READY_FOR_SALE","release_type":"AFTER_APPROVAL",)"
                R"("created_at":)" ZERO "}]}"),
      Case<Build>("Build",
                  R"({"id":"build_1","app_id":"app_1","version":"1.1.0","build_number":"110",)"
                  R"("platform":"IOS","processing_state":"VALID",)"
                  R"("uses_non_exempt_encryption":false,"compliance_state":"EXEMPT",)"
                  R"("compliance_notes":"none","min_os_version":"15.0",)"
                  R"("icon_url":"https://example.com/b.png","file_id":"file_1",)"
                  R"("beta_notes":{"en-US":"Test login","zh-Hans":"测试登录"},)"
                  R"("beta_review_state":"WAITING_FOR_REVIEW","uploaded_at":)" T1
                  R"(,"expires_at":)" T2 "}"),
      Case<AgeRating>("AgeRating", age),
      Case<AppInfo>("AppInfo",
                    R"({"app_id":"app_1","name":"Demo","subtitle":"Sub",)"
                    R"("bundle_id":"com.example.demo","sku":"SKU1","primary_locale":"en-US",)"
                    R"("primary_category":"GAMES","secondary_category":"EDUCATION",)"
                    R"("content_rights":"DOES_NOT_USE_THIRD_PARTY_CONTENT",)"
                    R"("privacy_policy_url":"https://example.com/p",)"
                    R"("privacy_choices_url":"https://example.com/c","copyright":"2024 Ex",)"
                    R"("age_rating":)" +
                        age + R"(,"updated_at":)" T1 "}"),
      Case<AppPrice>("AppPrice",
                     R"({"app_id":"app_1","currency":"USD","price_point":"0.99",)"
                     R"("base_territory":"USA","customer_price":0.99,"proceeds":0.7,)"
                     R"("manual_prices":{"CHN":6,"JPN":160,"USA":0.99},"updated_at":)" T1 "}"),
      Case<AppAvailability>("AppAvailability",
                            R"({"app_id":"app_1","available":true,)"
                            R"("available_in_new_territories":true,"territories":["USA","CHN"],)"
                            R"("pre_order":true,"release_date":"2024-12-01","updated_at":)" T1
                            "}"),
      Case<DataUsageItem>("DataUsageItem",
                          R"({"category":"EMAIL_ADDRESS","purposes":["APP_FUNCTIONALITY",)"
                          R"("ANALYTICS"],"linked_to_user":true,"used_for_tracking":true})"),
      Case<AppPrivacy>("AppPrivacy",
                       R"({"app_id":"app_1","collected":true,"tracking":true,"published":true,)"
                       R"("published_at":)" T3
                       R"(,"items":[{"category":"EMAIL_ADDRESS","purposes":[],)"
                       R"("linked_to_user":false,"used_for_tracking":false}],"updated_at":)" T1
                       "}"),
      Case<AppAsset>("AppAsset", R"({"id":"asset_1","app_id":"app_1","name":"icon.png",)"
                                 R"("kind":"ICON","locale":"en-US","size":2048,)"
                                 R"("dimensions":"1024x1024","url":"/assets/asset_1",)"
                                 R"("created_at":)" T1 "}"),
      Case<IAPLocalization>("IAPLocalization",
                            R"({"id":"iaploc_1","locale":"en-US","name":"Coins",)"
                            R"("description":"100 coins"})"),
      Case<IAP>("IAP", R"({"id":"iap_1","app_id":"app_1","product_id":"com.example.coins",)"
                       R"("reference_name":"Coins","display_name":"Coins",)"
                       R"("description":"Some coins","type":"CONSUMABLE",)"
                       R"("state":"READY_TO_SUBMIT","price_point":"0.99","territory":"USA",)"
                       R"("localizations":[{"locale":"fr-FR","name":"Pieces"}],)"
                       R"("review_screenshot":"/api/account/screenshots/shot_2/file",)"
                       R"("created_at":)" T1 "}"),
      Case<SubscriptionGroup>("SubscriptionGroup",
                              R"({"id":"subgrp_1","app_id":"app_1","reference_name":"Premium",)"
                              R"("created_at":)" T1 "}"),
      Case<BetaTester>("BetaTester",
                       R"({"id":"tester_1","email":"t@example.com","first_name":"Tess",)"
                       R"("last_name":"Ter","state":"INVITED","added_at":)" T1 "}"),
      Case<BetaGroup>("BetaGroup",
                      R"({"id":"beta_1","app_id":"app_1","name":"Friends","type":"EXTERNAL",)"
                      R"("public_link":"https://testflight.example/join/x",)"
                      R"("public_link_enabled":true,"public_link_limit":100,)"
                      R"("feedback_enabled":true,"distributed_build_ids":["build_1"],)"
                      R"("testers":[{"id":"tester_1","email":"t@example.com",)"
                      R"("state":"ACCEPTED","added_at":)" T1 R"(}],"created_at":)" T2 "}"),
      Case<CustomProductPageLocalization>("CustomProductPageLocalization",
                                          R"({"id":"cpploc_1","locale":"en-US",)"
                                          R"("promotional_text":"Try it"})"),
      Case<CustomProductPage>(
          "CustomProductPage",
          R"({"id":"cpp_1","app_id":"app_1","name":"Spring",)"
          R"("url":"https://apps.example.com/app/id1?ppid=cpp_1","visible":true,)"
          R"("state":"READY_FOR_REVIEW","locale":"en-US","notes":"n","version_id":"cppver_1",)"
          R"("from_version_id":"ver_1","localizations":[{"id":"cpploc_1","locale":"en-US"}],)"
          R"("created_at":)" T1 "}"),
      Case<ExperimentTreatment>("ExperimentTreatment",
                                R"({"id":"trt_1","experiment_id":"exp_1","name":"B",)"
                                R"("app_icon_name":"AltIcon","promoted_date":"2024-07-01"})"),
      Case<AppExperiment>("AppExperiment",
                          R"({"id":"exp_1","app_id":"app_1","name":"Icon test",)"
                          R"("platform":"IOS","traffic_proportion":30,"state":"RUNNING",)"
                          R"("treatments_count":1,"treatments":[{"id":"trt_1","name":"B"}],)"
                          R"("start_date":"2024-06-01","end_date":"2024-07-01","created_at":)" T1
                          "}"),
      Case<GameCenterLocalization>(
          "GameCenterLocalization",
          R"({"id":"gcloc_1","locale":"en-US","name":"High score",)"
          R"("formatter_override":"INTEGER","formatter_suffix":" pts",)"
          R"("before_earned_description":"before","after_earned_description":"after"})"),
      Case<GameCenterItem>("GameCenterItem",
                           R"({"id":"lb_1","name":"Top","reference":"com.example.top",)"
                           R"("points":10,"sort_order":"HIGH_TO_LOW",)"
                           R"("localizations":[{"locale":"en-US","name":"Top"}]})"),
      Case<GameCenterConfig>(
          "GameCenterConfig",
          R"({"app_id":"app_1","enabled":true,"challenges":true,)"
          R"("leaderboards":[{"id":"lb_1","name":"Top","reference":"top",)"
          R"("sort_order":"LOW_TO_HIGH"}],"achievements":[{"id":"ach_1","name":"First",)"
          R"("reference":"first","points":5}],"updated_at":)" T1 "}"),
      Case<CustomerReviewResponse>("CustomerReviewResponse",
                                   R"({"id":"crr_1","response_body":"Thanks",)"
                                   R"("state":"PUBLISHED","last_modified_date":)" T2 "}"),
      Case<CustomerReview>("CustomerReview",
                           R"({"id":"rev_demo_1_app_1","app_id":"app_1","rating":5,)"
                           R"("title":"Great","body":"Love it","reviewer_nickname":"fan",)"
                           R"("territory":"USA","created_date":)" T1
                           R"(,"response":{"id":"crr_1","response_body":"Thanks",)"
                           R"("last_modified_date":)" ZERO "}}"),
      Case<PushDevice>("PushDevice",
                       R"({"id":"push_dev_1","token":"0123456789abcdef0123456789abcdef",)"
                       R"("name":"Phone","tags":["qa"],"created_at":)" T1 "}"),
      Case<PushChannel>("PushChannel",
                        R"({"id":"push_channel_1","name":"Demo","cert_id":"cert_2",)"
                        R"("auth_mode":"token","key_id":"K1","team_id":"ABCDE12345",)"
                        R"("has_key":true,"env":"sandbox","bundle_id":"com.example.demo",)"
                        R"("tags":["qa","beta"],"created_at":)" T1
                        R"(,"devices":[{"id":"push_dev_1","token":"ab","name":"P",)"
                        R"("created_at":)" T2 "}]}"),
      Case<PushRecord>("PushRecord",
                       R"({"id":"push_rec_1","channel_id":"push_channel_1",)"
                       R"("device_id":"push_dev_1","token":"abcd","title":"Hi",)"
                       R"("body":"Hello \u003cb\u003e","env":"production","status":"FAILED",)"
                       R"("error":"apns: HTTP 400: BadDeviceToken","created_at":)" T1 "}"),
      Case<UDIDSession>("UDIDSession",
                        R"({"id":"udid_1","code":"A1B2C3","state":"COMPLETED",)"
                        R"("udid":"00008030-001A2B3C4D5E6F70","device_name":"Phone",)"
                        R"("product":"iPhone15,2","serial":"F2LXK0ABCD","version":"17.2",)"
                        R"("created_at":)" T1 R"(,"expires_at":)" T2 "}"),
      Case<FileRecord>("FileRecord", R"({"id":"file_ab12cd34","name":"App.ipa","kind":"ipa",)"
                                     R"("size":1048576,"created_at":)" T1 "}"),
  };
}

TEST(RecordJSON, FullRecordsRoundTripByteForByte) {
  for (const auto& c : FullRecords()) {
    SCOPED_TRACE(c.name);
    auto got = c.roundTrip(c.json);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.json);
  }
}

// Both tables cover the same record kinds, so a new record type cannot get
// only half of the checks.
TEST(RecordJSON, TablesCoverTheSameRecords) {
  std::vector<std::string> empty, full;
  for (const auto& c : EmptyRecords()) empty.push_back(c.name);
  for (const auto& c : FullRecords()) full.push_back(c.name);
  std::sort(empty.begin(), empty.end());
  std::sort(full.begin(), full.end());
  EXPECT_EQ(empty, full);
}

}  // namespace
}  // namespace vellumar::model
