/*
 * Checks how a resource's JSON attributes turn into typed struct members. A probe struct reads one
 * key into nine members of different types, and a table gives the expected reading of each for one
 * JSON value. Each row is parsed, placed in a resource and read through Attrs, then compared with
 * the table and with the older lookups by name, so the two ways of reading cannot drift apart. A
 * second test reads whole replies into real resource structs, and compile-time checks cover the
 * field tables.
 */
#include <gtest/gtest.h>

#include <limits>

#include "apple/asc.h"
#include "apple/asc_resources.h"

namespace vellumar::apple {
namespace {

// Every member reads the same key, so one table row shows how each member
// type reads one value.
struct probeAttrs {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  std::optional<bool> MaybeFlag;
  std::optional<std::string> MaybeText;
  std::optional<int64_t> MaybeCount;
  ASCSent<int64_t> SentCount;
  json::Value Raw;
  AssetDeliveryStateAttrs Nested;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("v", &probeAttrs::Text),      json::Field("v", &probeAttrs::Flag),
                      json::Field("v", &probeAttrs::Count),     json::Field("v", &probeAttrs::MaybeFlag),
                      json::Field("v", &probeAttrs::MaybeText), json::Field("v", &probeAttrs::MaybeCount),
                      json::Field("v", &probeAttrs::SentCount), json::Field("v", &probeAttrs::Raw),
                      json::Field("v", &probeAttrs::Nested)};
  }
};

// One row: the JSON sent and what each probe member must hold afterwards. In the optional columns
// {} means unset, which differs from a set "", false or 0.
struct attrCase {
  const char* name;
  const char* attributes;  // the resource's attributes object
  std::string text;
  bool flag;
  int64_t count;
  std::optional<bool> maybeFlag;
  std::optional<std::string> maybeText;
  std::optional<int64_t> maybeCount;
  bool sent;
  std::string nestedState;
};

// A double such as 1e300 is far outside int64_t, and converting it directly is undefined behaviour
// in C++, so the reader must clamp to these limits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Reading a row: -3.7 is a number, so Count, MaybeCount and SentCount.value become -3 (toward
// zero, not -4), while the text and boolean members stay empty. Null counts as sent but leaves the
// optionals unset.
const attrCase kCases[] = {
    {"absent", R"({"other":"x"})", "", false, 0, {}, {}, {}, false, ""},
    {"null", R"({"v":null})", "", false, 0, {}, {}, {}, true, ""},
    {"string", R"({"v":"hello"})", "hello", false, 0, {}, "hello", {}, true, ""},
    {"empty string", R"({"v":""})", "", false, 0, {}, "", {}, true, ""},
    {"true", R"({"v":true})", "", true, 0, true, {}, {}, true, ""},
    {"false", R"({"v":false})", "", false, 0, false, {}, {}, true, ""},
    {"integer", R"({"v":42})", "", false, 42, {}, {}, 42, true, ""},
    {"real truncates", R"({"v":-3.7})", "", false, -3, {}, {}, -3, true, ""},
    {"huge clamps", R"({"v":1e300})", "", false, kMax, {}, {}, kMax, true, ""},
    {"huge negative clamps", R"({"v":-1e300})", "", false, kMin, {}, {}, kMin, true, ""},
    {"number as text", R"({"v":"42"})", "42", false, 0, {}, "42", {}, true, ""},
    {"boolean as text", R"({"v":"true"})", "true", false, 0, {}, "true", {}, true, ""},
    {"object", R"({"v":{"state":"COMPLETE"}})", "", false, 0, {}, {}, {}, true, "COMPLETE"},
    {"object of a mistyped member", R"({"v":{"state":7}})", "", false, 0, {}, {}, {}, true, ""},
    {"array", R"({"v":["a"]})", "", false, 0, {}, {}, {}, true, ""},
    {"letter case differs", R"({"V":"x"})", "", false, 0, {}, {}, {}, false, ""},
};

TEST(ASCAttrsTest, EachMemberTypeReadsAsTheLookupsDo) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.attributes);
    ASSERT_TRUE(parsed.ok());
    ASCResource r;
    // Every row must be a JSON object at the top level, since the result of asObject() is
    // dereferenced unchecked.
    r.Attributes = *parsed->asObject();
    auto a = r.Attrs<probeAttrs>();
    EXPECT_EQ(a.Text, c.text);
    EXPECT_EQ(a.Flag, c.flag);
    EXPECT_EQ(a.Count, c.count);
    EXPECT_EQ(a.MaybeFlag, c.maybeFlag);
    EXPECT_EQ(a.MaybeText, c.maybeText);
    EXPECT_EQ(a.MaybeCount, c.maybeCount);
    EXPECT_EQ(a.SentCount.sent, c.sent);
    // The wrapped value follows the same rules as a plain int64_t, so it shares the count column.
    EXPECT_EQ(a.SentCount.value, c.count);
    EXPECT_EQ(a.Nested.State, c.nestedState);
    // Raw has no column: it must equal the parsed value itself, or a default json::Value when the
    // key is missing.
    auto sent = r.Attributes.find("v");
    EXPECT_EQ(a.Raw, sent == r.Attributes.end() ? json::Value() : sent->second);
    // The lookups by name the unconverted readers still use agree.
    EXPECT_EQ(r.AttrString("v"), a.Text);
    EXPECT_EQ(r.AttrBool("v"), std::make_pair(a.MaybeFlag.value_or(false), a.MaybeFlag.has_value()));
    EXPECT_EQ(r.AttrInt("v"), a.Count);
  }
}

// A resource as App Store Connect sends it reads whole into its struct,
// and a reply's odd value costs that attribute alone.
TEST(ASCAttrsTest, ResourceStructsReadAReply) {
  // feedbackEnabled is sent as the string "yes", which is not a boolean, so it reads as false
  // while its neighbours keep their values.
  auto doc = json::Unmarshal<ASCSingle>(R"({"data":{"type":"betaGroups","id":"g1","attributes":{
      "name":"Friends","isInternalGroup":false,"publicLinkEnabled":true,"feedbackEnabled":"yes",
      "publicLink":"https://example.test/join/abc","publicLinkLimit":250,"createdDate":"2026-01-02T03:04:05Z"}}})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  auto g = doc->Data.Attrs<BetaGroupAttrs>();
  EXPECT_EQ(g.Name, "Friends");
  EXPECT_FALSE(g.IsInternalGroup);
  EXPECT_TRUE(g.PublicLinkEnabled);
  EXPECT_FALSE(g.FeedbackEnabled);
  EXPECT_EQ(g.PublicLink, "https://example.test/join/abc");
  EXPECT_EQ(g.PublicLinkLimit, 250);
  EXPECT_EQ(g.CreatedDate, "2026-01-02T03:04:05Z");

  auto shot = json::Unmarshal<ASCSingle>(R"({"data":{"type":"inAppPurchaseAppStoreReviewScreenshots","id":"s1",
      "attributes":{"fileName":"review.png","sourceFileChecksum":"abc","assetDeliveryState":{"state":"UPLOAD_COMPLETE"}}}})");
  ASSERT_TRUE(shot.ok());
  auto s = shot->Data.Attrs<IAPReviewScreenshotAttrs>();
  EXPECT_EQ(s.FileName, "review.png");
  EXPECT_EQ(s.AssetDeliveryState.State, "UPLOAD_COMPLETE");
}

// Evaluated at compile time, so a member added without a JsonFields() entry stops the build before
// a test runs.
static_assert(json::detail::recordComplete<probeAttrs>());
static_assert(json::detail::recordComplete<BetaGroupAttrs>());
static_assert(json::detail::recordComplete<IAPReviewScreenshotAttrs>());

}  // namespace
}  // namespace vellumar::apple
