/*
 * Checks the enrolment profile byte for byte and the reading of device replies, together with the
 * helpers both depend on. Most parsing and decoding tests are tables of input and expected output,
 * with the input or a case name printed on failure. Since each profile holds a random UUID, the
 * layout tests first read it out of the document and then build the expected text around it. The
 * environment is shared by the whole process, so the test that sets the identifier prefix also
 * clears it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "profile/service.h"
#include "profile/html_entities.h"

namespace vellumar::profile {
namespace {

// The whole document with the UUID, identifier, name and URL slots filled.
std::string Expected(const std::string& uuid, const std::string& id, const std::string& name,
                     const std::string& url) {
  // The values go in as they are, so callers pass them already escaped. That keeps the expectation
  // independent of EscapeXML.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>PayloadContent</key>\n"
         "\t<dict>\n"
         "\t\t<key>DeviceAttributes</key>\n"
         "\t\t<array>\n"
         "\t\t\t<string>UDID</string>\n"
         "\t\t\t<string>PRODUCT</string>\n"
         "\t\t\t<string>VERSION</string>\n"
         "\t\t\t<string>SERIAL</string>\n"
         "\t\t\t<string>DEVICE_NAME</string>\n"
         "\t\t</array>\n"
         "\t\t<key>Challenge</key>\n"
         "\t\t<string>" + uuid + "</string>\n"
         "\t\t<key>URL</key>\n"
         "\t\t<string>" + url + "</string>\n"
         "\t</dict>\n"
         "\t<key>PayloadOrganization</key>\n"
         "\t<string>Vellumar</string>\n"
         "\t<key>PayloadDisplayName</key>\n"
         "\t<string>" + name + "</string>\n"
         "\t<key>PayloadVersion</key>\n"
         "\t<integer>1</integer>\n"
         "\t<key>PayloadUUID</key>\n"
         "\t<string>" + uuid + "</string>\n"
         "\t<key>PayloadIdentifier</key>\n"
         "\t<string>" + id + "</string>\n"
         "\t<key>PayloadType</key>\n"
         "\t<string>Profile Service</string>\n"
         "</dict>\n"
         "</plist>";
}

std::string UUIDOf(const std::string& doc) {
  // The marker includes the line feed and tab between key and value, so a change in that layout
  // makes this return an empty string, and the length check in the first test then fails.
  const std::string marker = "<key>PayloadUUID</key>\n\t<string>";
  size_t at = doc.find(marker);
  if (at == std::string::npos) return {};
  return doc.substr(at + marker.size(), 36);
}

TEST(ServiceXML, ExactLayoutWithEscaping) {
  std::string doc = ServiceXML("com.example.udid.s1", "Name <\"x\"> & 'y'",
                               "https://10.0.0.2:8443/udid/cb?session=s1&x=<1>");
  // The UUID differs on each run, so it is taken from the output. Its length is asserted first,
  // because the full comparison would mean little with an empty one.
  std::string uuid = UUIDOf(doc);
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(doc, Expected(uuid, "com.example.udid.s1", "Name &lt;&#34;x&#34;&gt; &amp; &#39;y&#39;",
                          "https://10.0.0.2:8443/udid/cb?session=s1&amp;x=&lt;1&gt;"));
  // Challenge and PayloadUUID carry the same UUID.
  EXPECT_NE(doc.find("<key>Challenge</key>\n\t\t<string>" + uuid + "</string>"), std::string::npos);
}

TEST(ServiceXML, DefaultsForBlankTextsAndFreshUUIDs) {
  // Both accepted names of the setting are cleared, since either one in the caller's environment
  // would replace the shipped prefix expected below.
  unsetenv("VELLUMAR_ENROLMENT_PREFIX");
  unsetenv("BRINDLECART_ENROLMENT_PREFIX");
  std::string a = ServiceXML("  ", "\t", "http://h/cb");
  std::string ua = UUIDOf(a);
  EXPECT_EQ(a, Expected(ua, "com.vellumar.udid", "获取设备 UDID", "http://h/cb"));
  // A second profile must not reuse the UUID of the first.
  std::string b = ServiceXML("", " spaced  name ", "http://h/cb");
  EXPECT_NE(UUIDOf(b), ua);
  // A non-blank name keeps its own blanks; an identifier is not trimmed.
  EXPECT_NE(b.find("<string> spaced  name </string>"), std::string::npos);
  std::string c = ServiceXML(" id ", "n", "u");
  EXPECT_NE(c.find("<key>PayloadIdentifier</key>\n\t<string> id </string>"), std::string::npos);

  // Set after profiles have already been built, which also shows that the prefix is not cached
  // from an earlier call.
  setenv("VELLUMAR_ENROLMENT_PREFIX", "org.example.tool", 1);
  EXPECT_EQ(DefaultIdentifier(), "org.example.tool.udid");
  EXPECT_NE(ServiceXML("", "", "u").find("<string>org.example.tool.udid</string>"), std::string::npos);
  // Tests in this binary may share a process, so the setting must not outlast this one.
  unsetenv("VELLUMAR_ENROLMENT_PREFIX");
}

TEST(NewUUID, Version4UpperCaseAndFallback) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    // The hyphens of the 8-4-4-4-12 grouping fall at 8, 13, 18 and 23, which puts the version
    // digit at 14 and the variant digit at 19.
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(base::ToUpper(u), u);
    seen.insert(u);
  }
  // The set drops duplicates, so its size is 64 only if no UUID repeated.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(NewUUIDFrom([](unsigned char*, size_t) { return false; }),
            "00000000-0000-4000-8000-000000000000");
  // With every bit set, the only digits that are not F are those forced by the version and variant
  // masks: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  EXPECT_EQ(NewUUIDFrom([](unsigned char* p, size_t n) {
              for (size_t i = 0; i < n; ++i) p[i] = 0xFF;
              return true;
            }),
            "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

// One reply that covers several rules at once: a key outside the kept set, a lower-case key, a
// serial padded with blanks and line feeds, and named, decimal and hex references in the device
// name.
const char* kReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>CHALLENGE</key>\n\t<string>ABC</string>\n"
    "\t<key>DEVICE_NAME</key>\n\t<string>Jo &amp; Co&#39;s &#x4E2D; iPhone</string>\n"
    "\t<key>IMEI</key>\n\t<string>35 000000 000000 0</string>\n"
    "\t<key>PRODUCT</key>\n\t<string>iPhone15,2</string>\n"
    "\t<key>SERIAL</key>\n\t<string>\n   F2LXK0ABCD  \n</string>\n"
    "\t<key>udid</key>\n\t<string>00008120-001a2b3c4d5e6f70</string>\n"
    "\t<key>VERSION</key>\n\t<string>21A329</string>\n"
    "</dict>\n</plist>\n";

TEST(ParseDevicePost, ReadsBarePropertyList) {
  auto m = ParseDevicePost(kReply);
  // CHALLENGE is missing because it is not a kept key. The UDID stays in lower case, since only
  // its key is upper-cased and the value is not normalised here.
  std::map<std::string, std::string> want{
      {"DEVICE_NAME", "Jo & Co's 中 iPhone"}, {"IMEI", "35 000000 000000 0"},
      {"PRODUCT", "iPhone15,2"},              {"SERIAL", "F2LXK0ABCD"},
      {"UDID", "00008120-001a2b3c4d5e6f70"},  {"VERSION", "21A329"}};
  EXPECT_EQ(m, want);
}

TEST(ParseDevicePost, SignedEnvelopeGivesSameMap) {
  // The explicit length is needed because the bytes contain a zero, at which a plain C string
  // would end. The UDID entry here stands before the declaration and so outside the part that is
  // read.
  std::string body("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80\x00\xff<key>UDID</key><string>bogus</string>", 52);
  body += kReply;
  // This entry follows the closing plist tag, where the document is cut. Were it read, its value
  // would replace the real one, because a later key wins.
  body += std::string("\x00\x01\xa0\x82<key>UDID</key><string>after</string>\xff", 40);
  EXPECT_EQ(ParseDevicePost(body), ParseDevicePost(kReply));
}

TEST(ParseDevicePost, EdgeCases) {
  // Most bodies are bare fragments: the reader looks only for "<?xml" and for key and value pairs,
  // and does not require well-formed XML. In the dictionary case ICCID is not directly followed by
  // a text value, and the inner key that does match is not a kept one.
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no xml declaration", "<plist><dict><key>UDID</key><string>X</string></dict></plist>", {}},
      {"empty", "", {}},
      {"no closing plist", "<?xml?><key>SERIAL</key><string>S1</string>", {{"SERIAL", "S1"}}},
      {"later key replaces", "<?xml?><key>UDID</key><string>A</string><key>UDID</key><string>B</string></plist>",
       {{"UDID", "B"}}},
      {"non-text value skipped",
       "<?xml?><key>UDID</key><true/><key>SERIAL</key><data> c2Vy </data><key>VERSION</key><integer>7</integer>",
       {{"SERIAL", "c2Vy"}, {"VERSION", "7"}}},
      {"dict value yields nothing at that key",
       "<?xml?><key>ICCID</key><dict><key>inner</key><string>v</string></dict>", {}},
      {"key outside the set", "<?xml?><key>Challenge</key><string>c</string><key>iccid</key><real>1.5</real>",
       {{"ICCID", "1.5"}}},
      {"value up to first closing tag of any kind",
       "<?xml?><key>PRODUCT</key><string>a</integer>b</string>", {{"PRODUCT", "a"}}},
      {"raw UTF-8 kept", "<?xml?><key>DEVICE_NAME</key><string>张三的 iPhone</string>",
       {{"DEVICE_NAME", "张三的 iPhone"}}},
      {"multi-line value", "<?xml?><key>SERIAL</key><string>line1\nline2</string>", {{"SERIAL", "line1\nline2"}}},
      {"after plist end ignored", "<?xml?></plist><key>UDID</key><string>X</string>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDevicePost(c.body), c.want) << c.name;
}

TEST(UnescapeEntities, NamedAndNumeric) {
  // In "&#99999999999;" the seventh digit takes the value to 9999999, past the last code point, so
  // the eighth marks it as overflowing and U+FFFD results. "&notin;" is a full name, while
  // "&notit" falls back to the legacy "not" and leaves "it". "&unknown;" and a lone "&" stay as
  // written.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a &amp; b", "a & b"},        {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},  {"&nbsp;", "\u00A0"},
      {"&copy; 2024", "\u00A9 2024"}, {"&#128;", "\u20AC"},
      {"&#0;", "\uFFFD"},            {"&#xD800;", "\uFFFD"},
      {"&#99999999999;", "\uFFFD"},  {"&unknown; &", "&unknown; &"},
      {"&#;", "&#;"},                {"&amp", "&"},
      {"&ampx &lt3", "&x <3"},        {"&AMP;&COPY", "&\u00A9"},
      {"&notin; &notit", "\u2209 \u00ACit"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeEntities(c.in), c.out) << c.in;
}

// The whole HTML5 table is known, not only the common names: entities of
// two code points, long names, and names outside the Latin-1 set.
TEST(UnescapeEntities, FullHTML5Table) {
  // Some entities give two code points, so the result may be longer than one character. Names
  // without the legacy mark stay untouched when the semicolon is missing.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&fjlig;", "fj"},
      {"&Afr;&bopf;", "\U0001D504\U0001D553"},
      {"&rarrw; &check; &hearts;", "\u219D \u2713 \u2665"},
      {"&Oslash;&oslash;&Scaron;&scaron;", "\u00D8\u00F8\u0160\u0161"},
      {"&alpha;&Omega;&lambda;", "\u03B1\u03A9\u03BB"},
      // Only the legacy names read without ";": &check is not one of them.
      {"&check x", "&check x"},
      {"&hearts", "&hearts"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeEntities(c.in), c.out) << c.in;
  // Every name of the table decodes to its text.
  size_t n = 0;
  for (const auto& e : HtmlEntities()) {
    // A name longer than the decoder's limit of 32 characters, or one with a character other than
    // a letter or digit, would fail here. This makes the loop a check on that limit as well as on
    // the table.
    EXPECT_EQ(UnescapeEntities("&" + std::string(e.name) + ";"), e.text) << e.name;
    ++n;
  }
  // Guards against a loop that passes because the table is empty or cut short.
  EXPECT_GT(n, 2000u);
  // A device name with an entity beyond the common set.
  std::string body = std::string("<?xml version=\"1.0\"?><plist><dict><key>DEVICE_NAME</key>") +
                     "<string>Jo&apos;s &hearts; iPhone</string></dict></plist>";
  // Runs the same decoding through the whole reply reader. If the key were missing, at() would
  // throw and the test would fail.
  EXPECT_EQ(ParseDevicePost(body).at("DEVICE_NAME"), "Jo's \u2665 iPhone");
}

TEST(NormalizeUDID, Table) {
  // The rejected inputs each break one rule: 25 digits, a G among 24 characters, 39 digits, and an
  // underscore, which is not among the separators that are dropped. An input of blanks and hyphens
  // alone has nothing left and gives an empty string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"00008120-001a2b3c4d5e6f70", "00008120-001A2B3C4D5E6F70"},
      {"00008120001a2b3c4d5e6f70", "00008120-001A2B3C4D5E6F70"},
      {"  0000 8120\t001A-2B3C\n4D5E\r6F70 ", "00008120-001A2B3C4D5E6F70"},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789ABCDEF0123456789ABCDEF01234567"},
      {"00008120-001A2B3C4D5E6F701", ""},
      {"00008120-001A2B3C4D5E6F7G", ""},
      {"", ""},
      {" - ", ""},
      {"0123456789abcdef0123456789abcdef0123456", ""},
      {"00008120_001A2B3C4D5E6F70", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeUDID(c.in), c.out) << c.in;
}

TEST(EscapeXML, OnePass) {
  // The input already looks escaped, and its ampersand must still be escaped exactly once more. A
  // chain of replacements that handled "&" last would also alter the references it had just
  // written.
  EXPECT_EQ(EscapeXML("&amp;<'\">"), "&amp;amp;&lt;&#39;&#34;&gt;");
  EXPECT_EQ(EscapeXML("plain 文本"), "plain 文本");
}

}  // namespace
}  // namespace vellumar::profile
