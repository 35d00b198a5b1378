/*
 * Checks the profile-type rules, the mapping of portal entries and the loose-value readers against
 * tables of literal inputs, and the remote-time parser in the same way. Portal entries are written
 * as JSON text and pass through a small helper that yields an object, so the cases take the path
 * of a decoded reply. The catalogue is tested from outside, by a request through the engine
 * harness that pins the envelope, the member order and the row order.
 */
#include "engine/signing/profile_types.h"

#include <gtest/gtest.h>

#include "engine/engine_testutil.h"
#include "base/strings.h"
#include "engine/core/remote_time.h"
#include "json/value.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Returns a copy, since the parsed value dies with the call. Text that does not parse is recorded
// as a failure and yields an empty object, so the test runs on.
json::Object obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() && v->asObject() ? *v->asObject() : json::Object();
}

TEST(ProfileTypes, PlatformDevicesAndDeviceClass) {
  // The tvOS rows hold the point where the two platform functions part: TV_OS as platform, IOS as
  // device class. "MAC_" and "TVOS" show that the prefix test needs the underscore and nothing
  // after it.
  struct Case {
    const char* type;
    const char* platform;
    bool devices;
    const char* deviceClass;
  } cases[] = {
      {" tvos_app_store ", "TV_OS", false, "IOS"},
      {"MAC_", "MAC_OS", false, "MAC_OS"},
      {"TVOS", "IOS", false, "IOS"},
      {"", "IOS", false, "IOS"},
      {"TVOS_APP_DEVELOPMENT", "TV_OS", true, "IOS"},
      {"ios_app_adhoc", "IOS", true, "IOS"},
      {"IOS_APP_INHOUSE", "IOS", false, "IOS"},
      {"MAC_CATALYST_APP_DEVELOPMENT", "MAC_OS", true, "MAC_OS"},
      {"TVOS_APP_ADHOC", "TV_OS", true, "IOS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profilePlatformForType(c.type), c.platform) << c.type;
    EXPECT_EQ(profileNeedsDevices(c.type), c.devices) << c.type;
    EXPECT_EQ(profileDevicePlatform(c.type), c.deviceClass) << c.type;
  }
}

TEST(ProfileTypes, CompatibleCertificateTypes) {
  using S = std::set<std::string>;
  EXPECT_EQ(compatibleCertTypesForProfile("MAC_CATALYST_APP_DIRECT"),
            (S{"DEVELOPER_ID_APPLICATION", "DEVELOPER_ID_APPLICATION_G2"}));
  EXPECT_EQ(compatibleCertTypesForProfile(" tvos_app_development "), (S{"DEVELOPMENT", "IOS_DEVELOPMENT"}));
  EXPECT_EQ(compatibleCertTypesForProfile("IOS_APP_INHOUSE"), (S{"DISTRIBUTION", "IOS_DISTRIBUTION"}));
  EXPECT_EQ(compatibleCertTypesForProfile("MAC_APP_STORE"), (S{"DISTRIBUTION", "MAC_APP_DISTRIBUTION"}));
  EXPECT_EQ(compatibleCertTypesForProfile("MAC_CATALYST_APP_DEVELOPMENT"), (S{"DEVELOPMENT", "MAC_APP_DEVELOPMENT"}));
  // The lookup wants the whole type; a mere prefix of known types finds no rule.
  EXPECT_TRUE(compatibleCertTypesForProfile("IOS_APP").empty());
}

TEST(ProfileTypes, PortalEntryType) {
  json::Object adhocInfo = obj(R"({"type":"Ad Hoc"})");
  json::Object paddedInfo = obj(R"({"type":" development"})");
  // "limited" appears twice on purpose of contrast: under profileType it lacks a platform prefix
  // and ends at the App Store default, under distributionType it is a method word and means
  // development.
  struct Case {
    const char* entry;
    const json::Object* info;
    const char* want;
  } cases[] = {
      {R"({"profileType":"ios_app_adhoc"})", nullptr, "IOS_APP_ADHOC"},
      {R"({"profileType":"limited"})", nullptr, "IOS_APP_STORE"},
      {R"({"type":"x","template":"mac_app_direct"})", nullptr, "MAC_APP_DIRECT"},
      {R"({"distributionMethod":"  Ad_Hoc "})", nullptr, "IOS_APP_ADHOC"},
      {R"({"distributionMethod":" ","distributionType":"limited"})", nullptr, "IOS_APP_DEVELOPMENT"},
      {R"({"distributionType":"enterprise"})", nullptr, "IOS_APP_INHOUSE"},
      {R"({"distributionType":"weird"})", &adhocInfo, "IOS_APP_ADHOC"},
      {R"({})", &paddedInfo, "IOS_APP_STORE"},  // the summary type is not trimmed
      {R"({"provisionsAllDevices":true})", nullptr, "IOS_APP_INHOUSE"},
      {R"({"provisionsAllDevices":"TRUE"})", nullptr, "IOS_APP_INHOUSE"},
      {R"({"provisionsAllDevices":false})", nullptr, "IOS_APP_STORE"},
      {R"({"profileType":42})", nullptr, "IOS_APP_STORE"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePortalProfileType(obj(c.entry), c.info), c.want) << c.entry;
}

TEST(AnyString, ValuesAndNumberForms) {
  // 999999 and 1000000 sit on either side of the upper switch to exponent form, 0.0001 and 0.00001
  // on either side of the lower one.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"false", "false"},      {"true", "true"},         {"42", "42"},           {"1500000", "1.5e+06"},
      {"100000", "100000"},    {"999999", "999999"},     {"1000000", "1e+06"},   {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},    {"-2.5", "-2.5"},         {"0.1", "0.1"},         {"123456.789", "123456.789"},
      {"1e21", "1e+21"},       {"12345678901", "1.2345678901e+10"},              {"null", ""},
      {"\" a \"", " a "},      {"[1,\"x\"]", "[1 x]"},   {"{\"b\":1,\"a\":true}", "map[a:true b:1]"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    // Fatal, because the next line dereferences v.
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(anyString(*v), c.want) << c.json;
  }
  EXPECT_EQ(anyString(nullptr), "");
  EXPECT_EQ(anyString(obj(R"({"a":1})"), "missing"), "");
}

TEST(ToStringSlice, ListsOnly) {
  // Covers the three ways an element is treated: "  " and null end up empty and are dropped, 5
  // goes through the number form, " b " loses its spaces.
  auto mixed = json::Parse(R"(["a", "  ", 5, null, " b "])");
  auto got = toStringSlice(&*mixed);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "5", "b"}));
  auto text = json::Parse(R"("a")");
  // A lone string is not wrapped into a list of one.
  EXPECT_FALSE(toStringSlice(&*text));
  auto empty = json::Parse("[]");
  EXPECT_FALSE(toStringSlice(&*empty));
  EXPECT_FALSE(toStringSlice(nullptr));
}

TEST(ProfileTypes, RouteAnswersTheCatalogue) {
  Harness h;
  auto rep = h.get("/api/account/profile-types");
  ASSERT_EQ(rep.status, 200);
  auto rows = rep.data();
  ASSERT_TRUE(rows.isArray());
  ASSERT_EQ(rows.asArray()->size(), 10u);
  // Compares raw text because the parsed rows would not show the order of the members; the closing
  // comma proves that another row follows.
  EXPECT_TRUE(base::HasPrefix(
      rep.body, R"({"data":[{"type":"IOS_APP_DEVELOPMENT","title":"iOS App Development","platform":"IOS","devices":true},)"))
      << rep.body;
  std::vector<std::string> types;
  for (auto r : *rows.asArray()) types.push_back(r["type"].stringOr(""));
  EXPECT_EQ(types, (std::vector<std::string>{"IOS_APP_DEVELOPMENT", "IOS_APP_ADHOC", "IOS_APP_STORE", "IOS_APP_INHOUSE",
                                             "MAC_APP_DEVELOPMENT", "MAC_APP_STORE", "MAC_APP_DIRECT",
                                             "TVOS_APP_DEVELOPMENT", "TVOS_APP_ADHOC", "TVOS_APP_STORE"}));
  // Index 6 is MAC_APP_DIRECT and index 8 is TVOS_APP_ADHOC.
  EXPECT_EQ((*rows.asArray())[6]["title"].stringOr(""), "Developer ID");
  EXPECT_EQ((*rows.asArray())[8]["devices"].boolOr(false), true);
}

TEST(ParseRemoteTime, Layouts) {
  // Offsets are subtracted to reach UTC: 05:06:07+08:00 is 21:06:07 the day before, and
  // 05:06:07.250-0700 is 12:06:07.25. A date with a time but no zone is refused, and 2026-02-29
  // gives the zero time instead of rolling into March.
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 in UTC; "" for the zero time
  } cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {" 2026-03-04T05:06:07.123456789Z ", "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04T05:06:07+08:00", "2026-03-03T21:06:07Z"},
      {"2026-03-04T05:06:07.250-0700", "2026-03-04T12:06:07.25Z"},
      {"2026-03-04T05:06:07+0130", "2026-03-04T03:36:07Z"},
      {"Mar 4, 2026", "2026-03-04T00:00:00Z"},
      {"mar 04, 2026", "2026-03-04T00:00:00Z"},
      {"DEC 31, 1999", "1999-12-31T00:00:00Z"},
      {"2026-03-04", "2026-03-04T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2026-02-29", ""},
      {"2026-03-04T05:06:07", ""},
      {"2026-03-04 05:06:07Z", ""},
      {"Mar 4 2026", ""},
      {"4 Mar 2026", ""},
      {"", ""},
      {"   ", ""},
      {"yesterday", ""},
      {"2026-13-01", ""},
  };
  for (const auto& c : cases) {
    base::Time t = parseRemoteTime(c.text);
    // An empty want marks a refused text, which is tested by IsZero and not by its printed form.
    if (c.want[0] == 0) {
      EXPECT_TRUE(t.IsZero()) << c.text << " gave " << t.Format();
      continue;
    }
    EXPECT_EQ(t.Format(), c.want) << c.text;
    // The result must itself be in UTC, not merely name the same instant in another zone.
    EXPECT_EQ(t.Offset(), 0) << c.text;
  }
}

}  // namespace
}  // namespace vellumar::engine
