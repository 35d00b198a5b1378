#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/record.h"
#include "model/model.h"

namespace vellumar::model {
namespace {

TEST(LocalIDs, NewIDIsPrefixUnderscoreAndEightHexDigits) {
  for (std::string_view prefix : {kPrefixAccount, kPrefixPushChannel, kPrefixIAPLocalization}) {
    SCOPED_TRACE(prefix);
    auto id = NewID(prefix);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_EQ(id->size(), prefix.size() + 1 + 8);
    EXPECT_EQ(id->substr(0, prefix.size() + 1), std::string(prefix) + "_");
    for (char ch : id->substr(prefix.size() + 1)) {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *id;
    }
    EXPECT_TRUE(HasLocalPrefix(*id, prefix));
  }
  auto a = NewID(kPrefixCertificate), b = NewID(kPrefixCertificate);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(LocalIDs, PrefixChecks) {
  struct {
    std::string_view id, prefix;
    bool want;
  } cases[] = {
      {"app_1a2b3c4d", kPrefixApp, true},
      {"app_", kPrefixApp, true},
      {"app", kPrefixApp, false},
      {"apple_1", kPrefixApp, false},
      {"6448923412", kPrefixApp, false},
      {"push_channel_ab12cd34", kPrefixPushChannel, true},
      {"push_dev_ab12cd34", kPrefixPushChannel, false},
      {"revatt_1", kPrefixReviewDetail, false},  // "rev" must be followed by "_"
      {"rev_1", kPrefixReviewDetail, true},
      {"", kPrefixApp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + std::string(c.prefix));
    EXPECT_EQ(HasLocalPrefix(c.id, c.prefix), c.want);
  }
}

TEST(LocalIDs, BuildAndGameCenterItemIDs) {
  struct {
    std::string_view id;
    bool want;
  } builds[] = {
      {"upload_file_ab12cd34", true},
      {"build_demo_1", true},
      {"c5a8e2f0-1111-2222-3333-444455556666", false},
      {"", false},
  };
  for (const auto& c : builds) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsLocalBuildID(c.id), c.want);
  }
  struct {
    std::string_view id;
    bool want;
  } items[] = {
      {"", true}, {"lb_ab12cd34", true}, {"ach_ab12cd34", true}, {"1234567890", false},
      {"lbx", false}, {"achieve_1", false},
  };
  for (const auto& c : items) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsLocalGameCenterItemID(c.id), c.want);
  }
}

TEST(RecordHelpers, ProfileUsableAndDeviceStatus) {
  struct {
    std::string_view status;
    bool usable;
  } profiles[] = {{"", true}, {"ACTIVE", true}, {"INVALID", false}, {"active", false}};
  for (const auto& c : profiles) {
    SCOPED_TRACE(c.status);
    Profile p;
    p.Status = std::string(c.status);
    EXPECT_EQ(ProfileUsable(p), c.usable);
  }
  Device d;
  SetDeviceEnabled(d, true);
  EXPECT_EQ(d.Status, "ENABLED");
  EXPECT_TRUE(d.Enabled);
  SetDeviceEnabled(d, false);
  EXPECT_EQ(d.Status, "DISABLED");
  EXPECT_FALSE(d.Enabled);
}

TEST(RecordHelpers, FreshAgeRatingAndPurchaseTypes) {
  auto out = json::Marshal(AppInfo{.AgeRating = NewAgeRating()});
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find(R"("age_rating":{"alcohol_tobacco_or_drug_use":"NONE","contests":"NONE",)"),
            std::string::npos);
  EXPECT_NE(out->find(R"("violence_realistic_prolonged_graphic_or_sadistic":"NONE",)"
                      R"("gambling":false,"unrestricted_web_access":false,"seventeen_plus":false})"),
            std::string::npos)
      << *out;
  for (std::string_view t : {"CONSUMABLE", "NON_CONSUMABLE", "NON_RENEWING_SUBSCRIPTION",
                             "AUTO_RENEWABLE_SUBSCRIPTION"}) {
    EXPECT_TRUE(IsIAPType(t)) << t;
  }
  for (std::string_view t : {"", "consumable", "SUBSCRIPTION"}) EXPECT_FALSE(IsIAPType(t)) << t;
  EXPECT_EQ(DefaultFileName(FileRecord{.ID = "file_ab12cd34", .Name = "App.ipa"}),
            "file_ab12cd34_App.ipa");
}

}  // namespace
}  // namespace vellumar::model
