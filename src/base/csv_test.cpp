// The CSV reader. The expected records of the first table are what
// Python's csv.reader(strict=True) gives for the same inputs, except that
// Python yields an empty record for a blank line, which this reader skips.
#include "base/csv.h"

#include <gtest/gtest.h>

namespace vellumar::base {
namespace {

using Records = std::vector<std::vector<std::string>>;

TEST(ReadCSV, QuotingAndVariableFields) {
  struct Case {
    std::string in;
    Records want;
  };
  const Case cases[] = {
      {"a,b\nc\n", {{"a", "b"}, {"c"}}},
      {"\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}},
      {"\"two\nlines\",x", {{"two\nlines", "x"}}},
      {"\n\na,,\n\n", {{"a", "", ""}}},
      {",\n", {{"", ""}}},
      {"\"\"", {{""}}},
      {" a , b ", {{" a ", " b "}}},
  };
  for (const auto& c : cases) {
    auto got = ReadCSV(c.in);
    ASSERT_TRUE(got.ok()) << c.in << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto tabs = ReadCSV("a\tb,c\n", '\t');
  ASSERT_TRUE(tabs.ok());
  EXPECT_EQ(*tabs, (Records{{"a", "b,c"}}));
}

TEST(ReadCSV, ErrorsNameLineAndColumn) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"ok\nab\"c\n", "parse error on line 2, column 3: bare \" in non-quoted field"},
      {"\"a\"b\n", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"x\n\"open\nstill", "record on line 2; parse error on line 3, column 6: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto got = ReadCSV(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace vellumar::base
