/*
 * Runs a table of names through AttachmentDisposition, compares the whole header value, then
 * checks that every byte of the result is printable ASCII.
 */
#include "net/content_disposition.h"

#include <gtest/gtest.h>

namespace vellumar::net {
namespace {

TEST(AttachmentDisposition, QuotesEveryNameSafely) {
  struct Case {
    std::string name, want;
  };
  // The two three-byte characters before the space give one underscore each but six percent
  // escapes. A quote is backslash-escaped in the quoted form and becomes %22 in the encoded one.
  const std::vector<Case> cases = {
      {"App.p12", R"(attachment; filename="App.p12")"},
      {"", R"(attachment; filename="")"},
      {R"(a"b\c.cer)", R"(attachment; filename="a\"b\\c.cer")"},
      {"x\r\nSet-Cookie: a=1.p8", R"(attachment; filename="xSet-Cookie: a=1.p8")"},
      {std::string("t\tn\x7f\x01", 5) + ".json", R"(attachment; filename="tn.json")"},
      {"证书 Ü.p12", R"(attachment; filename="__ _.p12"; filename*=UTF-8''%E8%AF%81%E4%B9%A6%20%C3%9C.p12)"},
      {"é\"\n.mobileprovision",
       R"(attachment; filename="_\".mobileprovision"; filename*=UTF-8''%C3%A9%22.mobileprovision)"},
  };
  for (const auto& c : cases) {
    std::string got = AttachmentDisposition(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    for (char ch : got) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f);
  }
}

}  // namespace
}  // namespace vellumar::net
