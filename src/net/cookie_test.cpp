/*
 * Feeds headers to ParseSetCookie and checks first whether a cookie came back, then its name,
 * value and Deletes().
 */
#include "net/cookie.h"

#include <gtest/gtest.h>

namespace vellumar::net {
namespace {

TEST(SetCookieTest, Table) {
  struct Case {
    const char* header;
    bool ok;
    const char* name;
    const char* value;
    bool deletes;
  };
  // The rows with ok false fail for different reasons: no equals sign, an empty name, a space in
  // the name, and a backslash in the value. Their other columns are never compared.
  const Case cases[] = {
      {"sid=abc; Max-Age=0", true, "sid", "abc", true},
      {"sid=abc; max-age=-5; Path=/", true, "sid", "abc", true},
      {"x=; Path=/", true, "x", "", false},
      {"a=\"quoted\"; Secure; HttpOnly", true, "a", "quoted", false},
      {"b=2; Max-Age=3600", true, "b", "2", false},
      {"b=2; Max-Age=05", true, "b", "2", false},  // malformed Max-Age ignored
      {"b=2; Max-Age=oops", true, "b", "2", false},
      {"  dslang=US-EN ; Domain=.example.test", true, "dslang", "US-EN", false},
      {"novalue", false, "", "", false},
      {"=v", false, "", "", false},
      {"bad name=v", false, "", "", false},
      {"n=v\\x", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseSetCookie(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    // Reached with an empty result only where one was expected, as the ASSERT ends the test on a
    // mismatch before got is dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name) << c.header;
    EXPECT_EQ(got->Value, c.value) << c.header;
    EXPECT_EQ(got->Deletes(), c.deletes) << c.header;
  }
}

}  // namespace
}  // namespace vellumar::net
