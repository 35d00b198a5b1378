/*
 * Checks that property-list values at the limits of 64-bit integers, and dates far from 1970, come
 * through Parse and the encoders unchanged. One binary sample feeds three of the tests: it is
 * parsed directly, sent through ToBinary and ToXML and parsed again, and turned into JSON. The
 * first two tests compare results through expectWideValues, so each route is held to the same list
 * of values. The last test builds its own inputs, in text and in binary, to show that the object
 * limit applies to both forms.
 */
#include "plist/property_list.h"

#include <gtest/gtest.h>

#include <climits>

#include "json/value.h"

namespace vellumar::plist {
namespace {

// Written by Python's plistlib (binary form) from
// {"big": 2**64-1, "top": 2**63, "neg": -1, "min": -2**63,
//  "late": 2100-01-01T00:00:00, "early": 1900-06-01T12:00:00,
//  "frac": 1990-01-01T00:00:00.25}.
const std::string kPlistlibBinary(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd7\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"
    "\x53\x62\x69\x67\x55\x65\x61\x72\x6c\x79\x54\x66\x72\x61\x63\x54\x6c\x61\x74\x65\x53\x6d\x69"
    "\x6e\x53\x6e\x65\x67\x53\x74\x6f\x70\x14\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff"
    "\xff\xff\xff\x33\xc1\xe7\xa6\x51\x78\x00\x00\x00\x33\xc1\xb4\xb1\x2a\xff\xc0\x00\x00\x33\x41"
    "\xe7\x46\xd1\xd0\x00\x00\x00\x13\x80\x00\x00\x00\x00\x00\x00\x00\x13\xff\xff\xff\xff\xff\xff"
    "\xff\xff\x14\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x08\x17\x1b\x21"
    "\x26\x2b\x2f\x33\x37\x48\x51\x5a\x63\x6c\x75\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00"
    "\x00\x00\x00\x0f\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x86",
    181);

// Holds the same keys and values as the binary sample except for frac, which has whole seconds
// because a date in the XML form carries no fraction.
const char* kXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
    "<key>big</key><integer>18446744073709551615</integer>"
    "<key>top</key><integer>9223372036854775808</integer>"
    "<key>neg</key><integer>-1</integer>"
    "<key>min</key><integer>-9223372036854775808</integer>"
    "<key>late</key><date>2100-01-01T00:00:00Z</date>"
    "<key>early</key><date>1900-06-01T12:00:00Z</date>"
    "<key>frac</key><date>1990-01-01T00:00:00Z</date>"
    "</dict></plist>";

// A failed ASSERT here returns only from this helper, not from the calling test, so what must name
// the route being checked. The fraction flag says whether that route can keep the quarter second
// of frac.
void expectWideValues(const Value& v, bool fraction, const std::string& what) {
  ASSERT_NE(v.asDict(), nullptr) << what;
  // These readers give 0 or an empty time when the key is missing or holds another type. No
  // expected value equals that fallback, so a lost value shows up as a failed comparison and not
  // as a null dereference.
  auto u = [&](const char* k) { auto p = v.find(k); return p && p->asUint() ? *p->asUint() : 0; };
  auto i = [&](const char* k) { auto p = v.find(k); return p && p->asInt() ? *p->asInt() : 0; };
  auto t = [&](const char* k) {
    auto p = v.find(k);
    return p && p->asDate() ? p->asDate()->time : base::Time();
  };
  EXPECT_EQ(u("big"), UINT64_MAX) << what;
  // 2^63 is one above INT64_MAX, so it has to arrive as unsigned; read as signed it would turn
  // into INT64_MIN.
  EXPECT_EQ(u("top"), uint64_t{1} << 63) << what;
  EXPECT_EQ(i("neg"), -1) << what;
  EXPECT_EQ(i("min"), INT64_MIN) << what;
  EXPECT_TRUE(t("late").Equal(base::Time::Date(2100, 1, 1, 0, 0, 0))) << what << " " << t("late").Format();
  EXPECT_TRUE(t("early").Equal(base::Time::Date(1900, 6, 1, 12, 0, 0))) << what << " " << t("early").Format();
  // 250000000 nanoseconds are the 0.25 seconds of the sample. A quarter is exact in binary
  // floating point, so an exact comparison holds.
  EXPECT_TRUE(t("frac").Equal(base::Time::Date(1990, 1, 1, 0, 0, 0, fraction ? 250000000 : 0)))
      << what << " " << t("frac").Format();
}

TEST(PropertyList, WideIntegersAndDatesFromOtherWriters) {
  auto bin = Parse(kPlistlibBinary);
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  expectWideValues(*bin, true, "binary");
  auto xml = Parse(kXML);
  ASSERT_TRUE(xml.ok()) << xml.error().message();
  expectWideValues(*xml, false, "xml");
}

TEST(PropertyList, WideValuesSurviveOurOwnEncoders) {
  auto v = Parse(kPlistlibBinary);
  ASSERT_TRUE(v.ok());
  // Both passes encode the same parsed value, so a loss in one format cannot carry over into the
  // other.
  for (bool binary : {true, false}) {
    auto enc = binary ? ToBinary(*v) : ToXML(*v);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    auto back = Parse(*enc);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // XML keeps whole seconds only.
    expectWideValues(*back, binary, binary ? "binary again" : "xml again");
  }
}

TEST(PropertyList, JSONKeepsEveryIntegerExactly) {
  auto v = Parse(kPlistlibBinary);
  ASSERT_TRUE(v.ok());
  json::Value j = ToJSON(*v);
  EXPECT_EQ(j.find("big")->asUint64(), UINT64_MAX);
  EXPECT_EQ(j.find("min")->asInt64(), INT64_MIN);
  EXPECT_EQ(j.find("late")->stringOr(""), "2100-01-01T00:00:00Z");
  EXPECT_EQ(j.find("early")->stringOr(""), "1900-06-01T12:00:00Z");
  auto text = json::Write(j);
  ASSERT_TRUE(text.ok());
  // The digits are searched in the written text because a detour through double would round 2^64-1
  // up to 18446744073709551616.
  EXPECT_NE(text->find("\"big\":18446744073709551615"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"min\":-9223372036854775808"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"top\":9223372036854775808"), std::string::npos) << *text;

  // 9007199254740993 is 2^53+1, the first positive integer a double cannot hold; it would come
  // back as 9007199254740992. The member d must stay real, while e, written without a fraction,
  // must become an integer.
  auto parsed = json::Parse(R"({"a":18446744073709551615,"b":9007199254740993,"c":-9007199254740993,"d":2.5,"e":3})");
  ASSERT_TRUE(parsed.ok());
  Value p = FromJSON(*parsed);
  ASSERT_NE(p.find("a")->asUint(), nullptr);
  EXPECT_EQ(*p.find("a")->asUint(), UINT64_MAX);
  ASSERT_NE(p.find("b")->asInt(), nullptr);
  EXPECT_EQ(*p.find("b")->asInt(), 9007199254740993);
  EXPECT_EQ(*p.find("c")->asInt(), -9007199254740993);
  ASSERT_NE(p.find("d")->asReal(), nullptr);
  EXPECT_EQ(*p.find("d")->asReal(), 2.5);
  EXPECT_EQ(*p.find("e")->asInt(), 3);
  EXPECT_EQ(ToJSON(p), *parsed);
}

// Lists that would decode into millions of objects are refused before the
// library builds them: many <true/>, and a binary list of shared arrays that
// nest into 2^40 copies.
TEST(PropertyList, TooManyObjectsAreRefused) {
  std::string many = "<plist><array>";
  // The loop bound is inclusive, so the booleans alone number one more than the limit, even before
  // the array around them is counted.
  for (uint64_t i = 0; i <= kMaxObjects; ++i) many += "<true/>";
  many += "</array></plist>";
  auto r = Parse(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "plist: more than 65536 objects");
  EXPECT_TRUE(r.error().Is(ErrTooLarge));

  // Object i is an array holding object i+1 twice; the last is a boolean.
  const int levels = 40;
  std::string bin = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(bin.size());
    // Each level takes three bytes, a marker for a two-element array and two one-byte object
    // numbers, so level i starts at byte 8 + 3 * i.
    bin += '\xA2';
    bin += static_cast<char>(i + 1);
    bin += static_cast<char>(i + 1);
  }
  offsets.push_back(bin.size());
  bin += '\x09';
  uint64_t table = bin.size();
  // One byte per offset is enough: the last object starts at 8 + 40 * 3 = 128 and the table itself
  // at 129.
  for (uint64_t o : offsets) bin += static_cast<char>(o);
  std::string trailer(32, '\0');
  // The trailer gives the width of an offset, the width of an object number, the object count (41)
  // and the table position, all big-endian. The top object number stays zero, which makes level 0
  // the root.
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(offsets.size());
  trailer[31] = static_cast<char>(table);
  bin += trailer;
  auto b = Parse(bin);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(ErrTooLarge)) << b.error().message();
  // The same shape a few levels deep decodes.
  std::string small = bin;
  // Make level 5 the boolean instead: the first five arrays give 63 objects.
  small[8 + 5 * 3] = '\x09';
  // Byte 23 is where level 5 starts. With a boolean there, 1+2+4+8+16 = 31 arrays and 32 booleans
  // are decoded, 63 in all; the deeper objects are still listed but no longer reached.
  auto ok = Parse(small);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

}  // namespace
}  // namespace vellumar::plist
